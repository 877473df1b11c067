/*
 * Turns the page's commands into answers. invoke_handler matches the name exactly against eight
 * names and checks that the four that act on the application have a handle. It then answers at
 * once or spawns a coroutine that hands its result back through on_main, so every Responder still
 * runs on the main thread. Rejections are user texts built from Error values or from fixed
 * argument-error wording, and text the page sent goes through protocol::echoed. open_uninstaller
 * and uninstall_refusals cover the uninstall command's checks and refusal codes.
 */
#include "shell/commands.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "platform/open_url.hpp"
#include "protocol/action.hpp"
#include "updates/updates.hpp"

namespace shell {

namespace {

// A reader's message may quote what the page sent at any length; the
// program's own wording is far shorter than this, so only that part is cut.
constexpr std::size_t kMaxEchoedDetail = 512;

std::string not_managed_text(std::string_view name) {
  return "state not managed for field `state` on command `" + protocol::echoed(name) + "`";
}

std::string action_argument_error(std::string_view why) {
  return "invalid args `action` for command `sorn_action`: " + protocol::echoed(why, kMaxEchoedDetail);
}

std::string null_json() { return "null"; }

// Kept in the order of UninstallRefusal's codes 1 to 4, since uninstall_refusals() pairs each code
// with its text by position; reordering either list gives a refusal the wrong text.
constexpr std::string_view kUninstallTexts[] = {kNoInstallFolder, kNoUninstaller, kUnverifiedUninstaller,
                                                kUninstallerNotStarted};

// Builds the failure through fail with the refusal's code in the "shell.uninstall" category, so
// the user later reads that refusal's text.
std::unexpected<Error> uninstall_fail(UserErrorKind kind, ErrorCause cause, UninstallRefusal refusal) {
  return fail(kind, cause, uninstall_refusals().code(refusal));
}

// A page answer that rejects with the text the user reads for `error`.
CommandResult rejection(const Error& error) {
  return std::unexpected(std::string(user_error_text(error)));
}

// The arguments must be an object with an "action" member; a missing member and an action that
// does not deserialize both reject with the same "invalid args `action`" prefix.
void sorn_action(CommandContext& context, const nlohmann::json& args, Responder respond) {
  if (!args.is_object() || !args.contains("action")) {
    respond(std::unexpected(action_argument_error(protocol::ACTION_ARGUMENT_MISSING)));
    return;
  }
  auto action = protocol::deserialize_action(args.at("action"));
  if (!action) {
    respond(std::unexpected(action_argument_error(action.error())));
    return;
  }
  // The coroutine lambda captures nothing and takes everything as by-value parameters, because
  // parameters live in the coroutine frame while captures would die with the temporary lambda
  // before the task resumes.
  context.spawn([](application::Handle handle, protocol::Action action, Responder respond,
                   std::function<void(std::function<void()>)> on_main) -> runtime::Task<void> {
    auto reply = co_await application::dispatch_action(handle, std::move(action));
    // Success answers the JSON text null; a failed dispatch rejects with the error's user text.
    CommandResult result = reply ? CommandResult(null_json()) : CommandResult(rejection(reply.error()));
    on_main([respond = std::move(respond), result = std::move(result)]() mutable { respond(std::move(result)); });
  }(*context.handle, std::move(*action), std::move(respond), context.on_main));
}

// The release fetch runs on the blocking pool, off the main thread. The result has two layers: an
// empty outer result gives UPDATE_WORKER_FAILED, an inner error gives that error's user text, and
// only a fetched check is serialized as the answer.
void wicker_updates(CommandContext& context, Responder respond) {
  context.spawn([](runtime::BlockingPool* pool,
                   std::function<Result<protocol::UpdateCheck>()> fetch, Responder respond,
                   std::function<void(std::function<void()>)> on_main) -> runtime::Task<void> {
    auto joined = co_await runtime::spawn_blocking(*pool, std::move(fetch));
    CommandResult result;
    if (!joined) {
      result = std::unexpected(std::string(UPDATE_WORKER_FAILED));
    } else if (!*joined) {
      result = rejection(joined->error());
    } else {
      std::string json;
      protocol::serialize_update_check(**joined, json);
      result = std::move(json);
    }
    on_main([respond = std::move(respond), result = std::move(result)]() mutable { respond(std::move(result)); });
  }(context.pool, context.fetch_release, std::move(respond), context.on_main));
}

}  // namespace

std::string unreadable_message_text(const protocol::PageMessageError& error) {
  const std::string detail = protocol::echoed(error.detail, kMaxEchoedDetail);
  // The command-specific wording needs both names: an error with a command but an empty argument
  // falls back to the generic "could not be read" text.
  if (!error.command.empty() && !error.argument.empty())
    return "invalid args `" + protocol::echoed(error.argument) + "` for command `" + protocol::echoed(error.command) +
           "`: " + detail;
  return "the command could not be read: " + detail;
}

std::string unknown_command_text(std::string_view name) {
  return "command " + protocol::echoed(name) + " not found";
}

std::string website_error_text() {
  auto page = updates::product_page_url();
  constexpr std::string_view scheme = "https://";
  return "Wickerfrond could not open the website. Visit " + page.substr(scheme.size()) + " in your browser.";
}

bool invoke_handler(CommandContext& context, std::string_view name, const nlohmann::json& args,
                    Responder respond) {
  // Only these four reach context.handle, so only they are refused before setup has stored it.
  // They are still reported as known, so the caller does not add an unknown-command rejection.
  const bool needs_handle = name == "sorn_snapshot" || name == "sorn_action" || name == "crossing_fx_preview" ||
                            name == "crossing_fx_cancel_preview";
  const bool known = needs_handle || name == "sorn_uninstall" || name == "wicker_updates" ||
                     name == "sorn_website" || name == "wicker_feedback";
  if (!known) return false;
  if (needs_handle && context.handle == nullptr) {
    respond(std::unexpected(not_managed_text(name)));
    return true;
  }
  if (name == "sorn_snapshot") {
    std::string json;
    protocol::serialize_ui_state(build_ui_state(*context.handle), json);
    respond(std::move(json));
  } else if (name == "sorn_action") {
    sorn_action(context, args, std::move(respond));
  } else if (name == "sorn_uninstall") {
    auto opened = context.open_uninstaller();
    if (!opened) {
      respond(rejection(opened.error()));
      return true;
    }
    // Exit is requested only after the uninstaller has started; a refusal leaves the program
    // running.
    context.windows->request_exit(0);
    respond(null_json());
  } else if (name == "wicker_updates") {
    wicker_updates(context, std::move(respond));
  } else if (name == "sorn_website" || name == "wicker_feedback") {
    const auto url = name == "sorn_website" ? updates::product_page_url() : updates::feedback_page_url();
    if (context.open_url(url)) {
      respond(null_json());
    } else {
      respond(std::unexpected(website_error_text()));
    }
  } else if (name == "crossing_fx_preview") {
    std::optional<crossing_fx::ClientPreviewRegion> region;
    // The region is re-serialized and parsed as text. A missing member, a non-object argument and
    // an unparsable region all end in the same rejection.
    if (args.is_object() && args.contains("region")) region = crossing_fx::parse_preview_region(args.at("region").dump());
    if (!region) {
      respond(std::unexpected(std::string(
          "invalid args `region` for command `crossing_fx_preview`: the region is not a valid preview region")));
      return true;
    }
    crossing_fx::PreviewWindowFacts facts;
    facts.label = std::string(context.window_label);
    // Without a window_facts hook the facts hold only the label; with one, its result replaces
    // them whole, label included.
    if (context.window_facts) facts = context.window_facts(context.window_label);
    auto shown = crossing_fx::preview_command(facts, context.handle->fx_handle, *region);
    respond(shown ? CommandResult(null_json()) : CommandResult(rejection(shown.error())));
  } else {  // crossing_fx_cancel_preview
    crossing_fx::cancel_preview_command(context.handle->fx_handle);
    respond(null_json());
  }
  return true;
}

const RefusalCategory& uninstall_refusals() noexcept {
  // A function-local static is built once, even with concurrent first calls.
  static const RefusalCategory category("shell.uninstall", kUninstallTexts);
  return category;
}

VoidResult open_uninstaller() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The running program's path comes from the Linux /proc link; anything here not resolving means
  // no install folder can be found.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path())
    return uninstall_fail(UserErrorKind::Files, "program path", UninstallRefusal::NoInstallFolder);
  const fs::path folder = fs::canonical(program.parent_path(), ec);
  if (ec) return uninstall_fail(UserErrorKind::Files, "program folder", UninstallRefusal::NoInstallFolder);
  const fs::path uninstaller = fs::canonical(folder / "uninstall", ec);
  if (ec) return uninstall_fail(UserErrorKind::Files, "uninstaller path", UninstallRefusal::NoUninstaller);
  // Both paths are canonical, so an "uninstall" entry that resolves outside the program's folder,
  // for example through a symlink, is refused as unverified.
  if (!uninstaller.has_parent_path() || uninstaller.parent_path() != folder)
    return uninstall_fail(UserErrorKind::Permission, "uninstaller folder", UninstallRefusal::Unverified);
  if (!fs::is_regular_file(uninstaller, ec) || ec)
    return uninstall_fail(UserErrorKind::Permission, "uninstaller file", UninstallRefusal::Unverified);
  if (!platform::spawn_detached(uninstaller.string()))
    return uninstall_fail(UserErrorKind::Files, "uninstaller start", UninstallRefusal::NotStarted);
  return {};
}

}  // namespace shell
