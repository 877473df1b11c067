// The page's commands: the dispatcher over the eight command names and what
// each answers. Answers are JSON texts; rejections are plain texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "application/application.hpp"
#include "crossing_fx/preview.hpp"
#include "protocol/page_message.hpp"
#include "protocol/release.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "shell/rules.hpp"

namespace shell {

inline constexpr std::string_view UPDATE_WORKER_FAILED = "Couldn't check for updates.";

// open_uninstaller's failures.
inline constexpr std::string_view kNoInstallFolder = "Wickerfrond could not find its installation folder.";
inline constexpr std::string_view kNoUninstaller =
    "This copy does not have an uninstaller. Remove Wickerfrond the way you installed it, or delete the folder it "
    "runs from.";
inline constexpr std::string_view kUnverifiedUninstaller = "Wickerfrond could not verify its uninstaller.";
inline constexpr std::string_view kUninstallerNotStarted =
    "Wickerfrond could not start its uninstaller. Run uninstall from Wickerfrond's installation folder instead.";
// The codes of uninstall_refusals(), whose texts are the four above, in order.
enum class UninstallRefusal { NoInstallFolder = 1, NoUninstaller, Unverified, NotStarted };
const RefusalCategory& uninstall_refusals() noexcept;

// A JSON text, or the text that rejects the request.
using CommandResult = std::expected<std::string, std::string>;
// Answers one request; called once, on the main thread.
using Responder = std::function<void(CommandResult)>;

// What the commands reach. Main thread.
struct CommandContext {
  const application::Handle* handle = nullptr;  // null until setup stored it
  Windows* windows = nullptr;
  std::string_view window_label;
  std::function<void(runtime::Task<void>)> spawn;               // onto the runtime
  std::function<void(std::function<void()>)> on_main;           // onto the main thread
  runtime::BlockingPool* pool = nullptr;
  std::function<Result<protocol::UpdateCheck>()> fetch_release;
  std::function<bool(const std::string&)> open_url;
  std::function<VoidResult()> open_uninstaller;
  // What the shell knows of a window, for the effect preview.
  std::function<crossing_fx::PreviewWindowFacts(std::string_view label)> window_facts;
};

// Runs the command `name` (compared exactly) with its JSON arguments. False
// when the name is not one of the eight: the caller rejects the request.
bool invoke_handler(CommandContext& context, std::string_view name, const nlohmann::json& args,
                    Responder respond);

// The shell's rejection of a message it could not read: the argument error
// of the command when the fault lies in one of its arguments.
std::string unreadable_message_text(const protocol::PageMessageError& error);

// The shell's own rejection for a name it does not handle.
std::string unknown_command_text(std::string_view name);

// The website text: "Wickerfrond could not open the website. Visit <host>/wickerfrond/ in your browser."
std::string website_error_text();

// Starts the uninstaller that sits beside the running program, after
// checking that it is a regular file in the program's own folder.
VoidResult open_uninstaller();

}  // namespace shell
