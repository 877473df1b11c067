// What every component of the controller shares: the services, this device's
// identity and store, the stop token and the controller's child tasks.
#pragma once

#include <optional>

#include "application/services.hpp"

namespace application {

struct Context {
  Services* services = nullptr;
  database::SharedIdentity identity;
  std::optional<database::Database> database;
  // The stop token itself (not a child): every session and transfer token
  // is made below it.
  runtime::CancellationToken root_token;
  runtime::JoinSet<void> children;

  runtime::Clock& clock() const { return *services->clock; }
  runtime::TimePoint now() const { return services->clock->now(); }
};

}  // namespace application
