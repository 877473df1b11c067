/*
 * Opens the store at start-up. It creates the private data folder, migrates the store file, loads
 * or creates the device identity, then reads the trusted devices and each setting into one
 * StoredState. Every step goes through WF_TRY, so the first failure returns at once and the
 * connection is closed on the way out. On success the connection moves into a Database bound to
 * `pool`.
 */
#include "database/store.hpp"

#include "platform/app_data_dir.hpp"
#include "platform/secret_protector.hpp"

namespace database {

Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool,
                                  platform::SecretProtector& protector) {
  // An empty path is refused up front; otherwise it would resolve against the working directory.
  if (data_folder.empty() || !platform::create_private_directories(data_folder)) {
    return fail(UserErrorKind::Files, "create the data folder");
  }
  Connection connection = WF_TRY(migrate_schema(data_folder / STORE_FILE_NAME));

  const std::string default_name = default_device_name();
  // The identity is wrapped as shared and const so later holders read one copy and cannot change
  // it.
  SharedIdentity shared_identity =
      std::make_shared<const DeviceIdentity>(WF_TRY(load_or_create_identity(connection, default_name, protector)));

  // The loaders run in sequence on the same connection; a missing row yields each setting's
  // default, not an error.
  const bool clipboard_sync = WF_TRY(load_clipboard_sync(connection));
  auto trusted = WF_TRY(list_trusted_devices(connection));
  const protocol::Settings desktop = WF_TRY(load_desktop_preferences(connection));
  std::string language = WF_TRY(load_interface_language(connection));
  protocol::InputPreferences input = WF_TRY(load_input_preferences(connection));
  const protocol::EffectsPreferences effects = WF_TRY(load_crossing_effects(connection));

  return StoredState{
      .database = Database(std::move(connection), pool),
      .identity = std::move(shared_identity),
      .clipboard_sync = clipboard_sync,
      .trusted_devices = std::move(trusted),
      .desktop_preferences = desktop,
      .interface_language = std::move(language),
      .input_preferences = std::move(input),
      .crossing_effects = effects,
  };
}

Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool) {
  // The system protector serves only the identity load inside the overload it is passed to.
  auto protector = platform::make_system_secret_protector();
  return open_database(data_folder, pool, *protector);
}

}  // namespace database
