// Every async primitive of the runtime in one include.
#pragma once

#include "runtime/awaitable.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
