// Start-up of the store: everything the controller needs, loaded at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/identity.hpp"
#include "database/schema.hpp"
#include "database/settings.hpp"
#include "database/trusted_devices.hpp"
#include "protocol/preferences.hpp"
#include "runtime/error.hpp"

namespace platform {
class SecretProtector;
}
namespace runtime {
class BlockingPool;
}

namespace database {

struct StoredState {
  Database database;
  SharedIdentity identity;
  bool clipboard_sync = false;
  std::vector<TrustedDevice> trusted_devices;
  protocol::Settings desktop_preferences;
  std::string interface_language;
  protocol::InputPreferences input_preferences;
  protocol::EffectsPreferences crossing_effects;
};

// Creates the data folder (mode 0700, parents as needed), opens
// `sorn.sqlite3` in it at schema version 1, loads or creates the identity and
// loads the trusted devices and every setting. Blocking: run it on a worker
// of `pool`, which later store calls use too. Writes nothing to an existing
// store; a new store gets its schema and its identity row.
// Errors: Files (data folder), Database, Identity, Protocol.
Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool,
                                  platform::SecretProtector& protector);
// The same with the system's secret protector.
Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool);

}  // namespace database
