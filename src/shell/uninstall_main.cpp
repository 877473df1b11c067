// The uninstaller the install places beside the program. It removes what the
// install put in its prefix and the user's autostart entry that starts this
// copy; when asked, also the user's data: trusted PCs, settings, logs, pasted
// files and the identity with its key.
//
// What the install put in the prefix is listed, relative to the prefix, in
// the file "installed-files" beside it: the files, and, each ending in "/",
// the folders that did not exist before the install. Only those folders are
// removed, and only once they are empty; folders that were there before (a
// user's ~/.local/bin, the system's /usr/local/share) stay.
//
// The user's data goes only where it is: a data folder or identity-key
// folder that is a symbolic link leads out of the user's folders, so nothing
// is removed, the user is told which path it is, and the exit code is 1.
// Nothing of the user's data goes until every identity key can go: first the
// key folder is checked and the keyring asked for the keys (through its unlock
// prompt when it is locked; the store says whether the key is there, for a
// keyring that cannot be reached). When a key cannot go, nothing is removed,
// what stays is named, and the exit code is 1; otherwise the data folder goes,
// then the keys, and a key that still cannot go is named, the program is left
// in place, and the exit code is 1.
//
// It says its outcome where it asked: on standard error (in English) always,
// and, when it asked in a dialog, in a dialog in the interface's language.
//
//   uninstall                   asks first: a dialog on the display, else on
//                               the terminal (standard input)
//   uninstall --yes             removes the program without asking
//   uninstall ... --remove-data also removes the user's data
//
// Exit codes: 0 removed (or the user cancelled), 1 it could not finish (what
// remains is said on standard error), 2 a wrong argument.
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "database/sqlite.hpp"
#include "localization/localization.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/autostart.hpp"
#include "platform/secret_protector.hpp"
#include "platform/session_bus.hpp"
#include "platform/single_instance.hpp"
#include "runtime/error.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "installed-files";
constexpr const char* kProgramName = "Wickerfrond";
constexpr auto kWaitForExit = std::chrono::seconds(30);

struct Choice {
  bool proceed = false;
  bool remove_data = false;
};

void usage() {
  std::fprintf(stderr, "usage: uninstall [--yes] [--remove-data]\n");
}

// What could not be done: each thing that stays goes to standard error in
// English as it is found, and, when the uninstaller asked in a dialog, into
// the outcome dialog in the language of its question.
class Report {
 public:
  using Params = std::initializer_list<std::pair<std::string_view, std::string>>;

  explicit Report(std::optional<std::string> dialog_language) : language_(std::move(dialog_language)) {}

  // `english` follows "uninstall: " on standard error; the dialog shows the
  // table text of `key` with `params` filled in.
  void stays(const std::string& english, std::string_view key, Params params = {}) {
    std::fprintf(stderr, "uninstall: %s\n", english.c_str());
    failed_ = true;
    if (!language_) return;
    std::string text = localization::translate(*language_, key);
    for (const auto& [name, value] : params) {
      const std::string placeholder = "{" + std::string(name) + "}";
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    }
    lines_.push_back(std::move(text));
  }

  void stays(const platform::KeptKey& key) {
    using Reason = platform::KeptKey::Reason;
    const std::string english = "not removed: " + key.describe();
    if (key.place == platform::KeptKey::Place::KeyFolder) {
      const char* table_key = key.reason == Reason::Link         ? "uninstallKeyFolderLink"
                              : key.reason == Reason::Unreadable ? "uninstallKeyFolderUnreadable"
                                                                 : "uninstallKeyFolderStays";
      stays(english, table_key, {{"path", key.subject}, {"reason", key.detail}});
      return;
    }
    switch (key.reason) {
      case Reason::KeyringUnreachable:
        stays(english, "uninstallKeyringUnreachable");
        break;
      case Reason::KeyringNoAnswer:
        stays(english, "uninstallKeyringNoAnswer");
        break;
      case Reason::KeyringLocked:
        stays(english, "uninstallKeyringLocked");
        break;
      default:
        stays(english, "uninstallKeyringRefused", {{"reason", key.detail}});
        break;
    }
  }

  // The closing line on standard error: what to do.
  void advise(const char* english) { std::fprintf(stderr, "uninstall: %s\n", english); }

  bool failed() const { return failed_; }

  // The outcome dialog, when the uninstaller asked in one.
  void show_outcome() const {
    if (!language_) return;
    auto text = [this](const char* key) { return localization::translate(*language_, key); };
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, failed_ ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", text(failed_ ? "uninstallNotRemoved" : "uninstallRemoved").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kProgramName);
    if (failed_) {
      std::string details;
      for (const auto& line : lines_) details += line + "\n\n";
      details += text("uninstallRunAgain");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), text("close").c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
  }

 private:
  std::optional<std::string> language_;
  std::vector<std::string> lines_;
  bool failed_ = false;
};

// The prefix the manifest's paths are relative to: `folder` with as many
// trailing components taken off as the manifest's own entry has folders.
std::optional<fs::path> prefix_of(const fs::path& folder, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const fs::path relative(entry);
    if (relative.filename() != kManifestName) continue;
    fs::path prefix = folder;
    fs::path rest = relative.parent_path();
    for (auto it = rest.end(); it != rest.begin();) {
      --it;
      if (prefix.filename() != *it) return std::nullopt;
      prefix = prefix.parent_path();
    }
    return prefix;
  }
  return std::nullopt;
}

// A manifest entry: a relative path without "." or ".." that stays inside
// the prefix.
bool safe_entry(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative)
    if (part == "." || part == "..") return false;
  return true;
}

// Removes the listed files and links, then the listed folders (those the
// install made) that are left empty, deepest first.
bool remove_installed(const fs::path& prefix, const std::vector<std::string>& entries, Report& report) {
  bool ok = true;
  std::vector<fs::path> folders;
  for (const auto& entry : entries) {
    const bool folder = entry.ends_with('/');
    const fs::path relative(folder ? entry.substr(0, entry.size() - 1) : entry);
    if (!safe_entry(relative)) {
      std::fprintf(stderr, "uninstall: skipping %s (not a path inside the installation)\n", entry.c_str());
      continue;
    }
    const fs::path target = prefix / relative;
    if (folder) {
      folders.push_back(target);
      continue;
    }
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (status.type() == fs::file_type::directory) continue;  // a folder is never listed as a file
    if (!fs::remove(target, ec) || ec) {
      report.stays("could not remove " + target.string() + ": " + ec.message(), "uninstallFileStays",
                   {{"path", target.string()}, {"reason", ec.message()}});
      ok = false;
    }
  }
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& folder : folders) {
    // A folder that still holds anything stays (remove takes only an empty
    // one); a link that took the folder's place is not the install's.
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) fs::remove(folder, ec);
  }
  return ok;
}

// The autostart entry goes when it starts this copy (it would start nothing
// once the program is gone); an entry of another copy stays.
void remove_autostart_entry(const fs::path& program) {
  const auto entry = platform::autostart_entry_path();
  if (!entry) return;
  const auto expected = platform::autostart_entry_text(program.string());
  std::ifstream in(*entry);
  if (!in || !expected) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto exec_line = expected->substr(expected->find("\nExec="));
  const auto line_end = exec_line.find('\n', 1);
  if (text.find(exec_line.substr(0, line_end + 1)) == std::string::npos) return;
  std::error_code ec;
  fs::remove(*entry, ec);
}

// The user's data folders that are symbolic links: the data folder, the
// identity keys' folder and the folder that holds it. Their data is
// elsewhere, outside the user's folders, and stays; the uninstaller says so.
std::vector<fs::path> linked_data_folders(const fs::path& data, const std::optional<fs::path>& key_folder) {
  std::vector<fs::path> linked;
  std::vector<fs::path> folders{data};
  if (key_folder) folders.insert(folders.end(), {key_folder->parent_path(), *key_folder});
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) linked.push_back(folder);
  }
  return linked;
}

// The installations whose identity key the store in the data folder says is
// kept in the keyring (the key source byte of its sealed private key), read
// without changing anything; nothing when there is no store or no identity.
Result<std::vector<std::string>> keyring_keys_in_store(const fs::path& store) {
  std::error_code ec;
  const auto status = fs::symlink_status(store, ec);
  if (status.type() == fs::file_type::not_found) return std::vector<std::string>{};
  if (ec) return fail(UserErrorKind::Database, "symlink_status", ec);
  auto connection = WF_TRY(database::Connection::open(store, SQLITE_OPEN_READONLY));
  auto has_identity =
      WF_TRY(connection.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='identity'"));
  auto stepped = has_identity.step();
  if (!stepped || !*stepped) return fail(UserErrorKind::Database, "its tables cannot be read");
  const auto tables = WF_TRY(has_identity.column_int(0));
  std::vector<std::string> in_keyring;
  if (tables == 0) return in_keyring;
  auto rows = WF_TRY(connection.prepare("SELECT installation_id,protected_private_key FROM identity"));
  for (;;) {
    const bool row = WF_TRY(rows.step());
    if (!row) break;
    auto id = rows.column_text(0);
    auto sealed = rows.column_blob(1);
    if (!id || !sealed) return fail(UserErrorKind::Database, "its identity cannot be read");
    if (sealed->size() >= 2 && (*sealed)[1] == platform::KEY_SOURCE_SECRET_SERVICE) in_keyring.push_back(*id);
  }
  return in_keyring;
}

// The reason a person reads for `error`, in words: the system's or the
// library's message when there is one, else what the uninstaller found;
// never the call's name or the error's number (those are describe()'s, for a
// log).
std::string reason_in_words(const Error& error) {
  if (const std::error_code code = error.code()) return code.message();
  if (!error.cause().empty()) return std::string(error.cause());
  return std::string(user_error_text(error));
}

// Removes the user's data and identity keys, or nothing: everything is
// checked first (links, the program still running, the keys), and only when
// everything can go does the data folder go, then the keys. False when
// something stays (named on `report`).
bool remove_user_data(Report& report) {
  const auto data = platform::app_data_dir();
  const auto base = platform::data_base_dir();
  if (!data || !base) {
    report.stays("the data folder cannot be found (no home folder)", "uninstallNoHome");
    return false;
  }
  const auto linked = linked_data_folders(*data, platform::default_key_file_dir());
  for (const auto& link : linked) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    report.stays("your data at " + link.string() + " was not removed: it is a symbolic link (to " +
                     (ec ? std::string("an unreadable target") : target.string()) +
                     "), and the uninstaller removes nothing outside your own folders",
                 "uninstallDataLink", {{"path", link.string()}});
  }
  if (!linked.empty()) {
    report.advise(
        "Wickerfrond was not removed; remove that data yourself (or the link, to keep it), then run the uninstaller "
        "again");
    return false;
  }

  const auto runtime_dir = platform::runtime_dir_from_environment();
  // The program exits in order after it starts the uninstaller; its data
  // goes only once it has.
  const auto until = std::chrono::steady_clock::now() + kWaitForExit;
  while (platform::instance_running(*base, runtime_dir, *data)) {
    if (std::chrono::steady_clock::now() > until) {
      report.stays("Wickerfrond is still running; exit it, then remove its data again", "uninstallStillRunning");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Every key must be able to go before anything does: otherwise the
  // trusted PCs and settings would go while a key stays, and the next start
  // would make a fresh identity beside the old key.
  const fs::path store = *data / "sorn.sqlite3";
  const auto in_keyring = keyring_keys_in_store(store);
  if (!in_keyring) {
    const std::string reason = reason_in_words(in_keyring.error());
    report.stays("your data at " + data->string() + " was not removed: its store " + store.string() +
                     " cannot be read to find where the identity key is kept (" + reason + ")",
                 "uninstallStoreUnreadable", {{"path", store.string()}, {"reason", reason}});
    report.advise("Wickerfrond was not removed; remove that data yourself, then run the uninstaller again");
    return false;
  }
  const auto removal = platform::prepare_identity_key_removal({.keyring_installations = *in_keyring});
  for (const auto& key : removal.staying) report.stays(key);
  if (!removal.staying.empty()) {
    report.advise(
        "Wickerfrond was not removed, nor any of your data; unlock the keyring or remove what remains yourself, "
        "then run the uninstaller again");
    return false;
  }

  std::error_code ec;
  fs::remove_all(*data, ec);
  if (ec) {
    report.stays("could not remove " + data->string() + ": " + ec.message(), "uninstallDataStays",
                 {{"path", data->string()}, {"reason", ec.message()}});
    return false;
  }
  // Removal is never reported while a key remains: the program stays too, so
  // the same uninstaller can be run again.
  const auto remaining = platform::forget_identity_keys(removal);
  for (const auto& key : remaining) report.stays(key);
  if (remaining.empty()) return true;
  report.advise(
      "Wickerfrond was not removed; unlock the keyring or remove what remains yourself, then run the uninstaller "
      "again");
  return false;
}

// Asks on the terminal; an answer other than yes is no.
Choice ask_on_terminal(bool remove_data) {
  auto yes = [](const char* question) {
    std::cout << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  };
  Choice choice;
  choice.proceed = yes("Remove Wickerfrond from this PC?");
  if (choice.proceed) choice.remove_data = remove_data || yes("Also remove your trusted PCs and settings?");
  return choice;
}

// Asks in a dialog in `language`.
Choice ask_in_dialog(const std::string& language, bool remove_data) {
  auto text = [&language](const char* key) { return localization::translate(language, key); };
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             text("uninstallTitle").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kProgramName);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text("uninstallData").c_str());
  GtkWidget* data = gtk_check_button_new_with_label(text("uninstallRemoveData").c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(data), remove_data);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), data, FALSE, FALSE, 0);
  gtk_widget_show(data);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text("cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text("uninstall").c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  Choice choice;
  choice.proceed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  choice.remove_data = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(data));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return choice;
}

}  // namespace

int main(int argc, char** argv) {
  // The keyring is reached on the session bus the desktop has, or one its X
  // display publishes; neither the dialog nor the keyring starts one.
  platform::never_autolaunch_a_session_bus();
  bool assume_yes = false;
  bool remove_data = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--yes") {
      assume_yes = true;
    } else if (arg == "--remove-data") {
      remove_data = true;
    } else {
      usage();
      return 2;
    }
  }

  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "uninstall: cannot find its own folder: %s\n", ec.message().c_str());
    return 1;
  }
  const fs::path folder = self.parent_path();
  std::ifstream manifest(folder / kManifestName);
  std::vector<std::string> entries;
  for (std::string line; std::getline(manifest, line);)
    if (!line.empty()) entries.push_back(line);
  const auto prefix = prefix_of(folder, entries);
  if (!manifest.eof() || !prefix) {
    std::fprintf(stderr, "uninstall: this copy of Wickerfrond was not installed (no %s beside it)\n", kManifestName);
    return 1;
  }

  Choice choice{true, remove_data};
  std::optional<std::string> dialog_language;
  if (!assume_yes) {
    if (gtk_init_check(&argc, &argv)) {
      g_set_application_name(kProgramName);
      // The interface's language, as the program shows it.
      dialog_language = localization::normalize_locale("automatic", localization::system_ui_language());
      choice = ask_in_dialog(*dialog_language, remove_data);
    } else if (platform::standard_input_is_terminal()) {
      choice = ask_on_terminal(remove_data);
    } else {
      std::fprintf(stderr, "uninstall: nothing to ask with (no display, no terminal); run it with --yes\n");
      return 2;
    }
    if (!choice.proceed) return 0;
  }

  // Data first: when it cannot go (the program still runs, a data folder is
  // a link, a key cannot go), nothing is removed, so the same uninstaller can
  // be run again.
  Report report(dialog_language);
  if (!choice.remove_data || remove_user_data(report)) {
    remove_autostart_entry(folder / "wickerfrond");
    if (remove_installed(*prefix, entries, report)) std::printf("Wickerfrond was removed from %s\n", prefix->c_str());
  }
  report.show_outcome();
  return report.failed() ? 1 : 0;
}
