// Every shared record of the program with its JSON form.
#pragma once

#include "protocol/action.hpp"
#include "protocol/advertisement.hpp"
#include "protocol/body.hpp"
#include "protocol/common.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "protocol/preferences.hpp"
#include "protocol/release.hpp"
#include "protocol/rules.hpp"
#include "protocol/ui_state.hpp"
