#include "database/store.hpp"

#include "platform/app_data_dir.hpp"
#include "platform/secret_protector.hpp"

namespace database {

Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool,
                                  platform::SecretProtector& protector) {
  if (data_folder.empty() || !platform::create_private_directories(data_folder)) {
    return fail(UserErrorKind::Files);
  }
  auto connection = migrate_schema(data_folder / STORE_FILE_NAME);
  if (!connection) return fail(connection.error());

  const std::string default_name = default_device_name();
  auto identity = load_or_create_identity(*connection, default_name, protector);
  if (!identity) return fail(identity.error());
  SharedIdentity shared_identity = std::make_shared<const DeviceIdentity>(std::move(*identity));

  auto clipboard_sync = load_clipboard_sync(*connection);
  if (!clipboard_sync) return fail(clipboard_sync.error());
  auto trusted = list_trusted_devices(*connection);
  if (!trusted) return fail(trusted.error());
  auto desktop = load_desktop_preferences(*connection);
  if (!desktop) return fail(desktop.error());
  auto language = load_interface_language(*connection);
  if (!language) return fail(language.error());
  auto input = load_input_preferences(*connection);
  if (!input) return fail(input.error());
  auto effects = load_crossing_effects(*connection);
  if (!effects) return fail(effects.error());

  return StoredState{
      .database = Database(std::move(*connection), pool),
      .identity = std::move(shared_identity),
      .clipboard_sync = *clipboard_sync,
      .trusted_devices = std::move(*trusted),
      .desktop_preferences = *desktop,
      .interface_language = std::move(*language),
      .input_preferences = std::move(*input),
      .crossing_effects = *effects,
  };
}

Result<StoredState> open_database(const std::filesystem::path& data_folder, runtime::BlockingPool& pool) {
  auto protector = platform::make_system_secret_protector();
  return open_database(data_folder, pool, *protector);
}

}  // namespace database
