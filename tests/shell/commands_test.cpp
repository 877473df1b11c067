/*
 * Drives the shell's command handlers through shell::invoke_handler against CommandRig, a context
 * made of doubles: a rig handle whose controller queue the test answers by hand, fake windows, a
 * queued main thread, a one-thread blocking pool, and stubbed update, page-opening and uninstaller
 * hooks. CommandRig::call invokes a command, then turns the io_context, answers any controller
 * request with the chosen status and runs the queued main-thread work until the page's answer
 * arrives. The tests pin which names are handled, how long quoted text is cut, rejection before
 * setup, and the exact answers and refusal texts of the snapshot, action, update, website,
 * uninstall and preview commands.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "../runtime/support.hpp"
#include "handle_rig.hpp"
#include "platform/open_url.hpp"
#include "shell/commands.hpp"
#include "shell/fake_windows.hpp"
#include "updates/updates.hpp"

namespace {

using shell::CommandResult;
using shell::FakeWindows;
using shell_test::HandleRig;

// Members are initialised in declaration order, so rig exists before handle is taken from it, and
// io and pool exist before the context lambdas that use them are set up in the constructor.
struct CommandRig {
  boost::asio::io_context io;
  runtime::BlockingPool pool{1};
  HandleRig rig;
  application::Handle handle = rig.handle();
  FakeWindows windows;
  std::vector<std::function<void()>> main_queue;
  std::vector<std::string> opened;
  bool open_succeeds = true;
  // Starts as a refusal carrying the Unverified code, so sorn_uninstall is refused until a test
  // assigns a success.
  VoidResult uninstall_result = fail(UserErrorKind::Permission, "uninstaller file",
                                    shell::uninstall_refusals().code(shell::UninstallRefusal::Unverified));
  // Empty until a test assigns it; each updates test sets it before calling wicker_updates.
  std::function<Result<protocol::UpdateCheck>()> fetch;
  shell::CommandContext context;

  // Every hook captures this, so the rig must stay where it was built while commands run.
  CommandRig() {
    context.handle = &handle;
    context.windows = &windows;
    context.window_label = "main";
    // Spawned tasks are detached on io, which nothing runs in the background; they only advance
    // inside call().
    context.spawn = [this](runtime::Task<void> task) {
      boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    };
    // Queues the work instead of running it, so main-thread steps happen only when call() drains
    // the queue, after the io work of the same round.
    context.on_main = [this](std::function<void()> fn) { main_queue.push_back(std::move(fn)); };
    context.pool = &pool;
    context.fetch_release = [this] { return fetch(); };
    context.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return open_succeeds;
    };
    context.open_uninstaller = [this] { return uninstall_result; };
  }

  // Runs the command to its answer; nothing when it was not handled.
  std::optional<CommandResult> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    // Returns nullopt only when invoke_handler reports the name as unhandled; otherwise it gives
    // whatever the responder stored, which stays empty if no answer came within the rounds.
    std::optional<CommandResult> answer;
    if (!shell::invoke_handler(context, name, args, [&](CommandResult r) { answer = std::move(r); })) return std::nullopt;
    // At most 2000 rounds, each sleeping 1 ms while no answer has come, so a command that never
    // answers costs roughly two seconds and then yields an empty optional.
    for (int i = 0; i < 2000 && !answer; ++i) {
      test::settle(io);
      // Once the controller is marked gone, a Closed failure is built in place instead of reading
      // the moved-from receiver. Only a request that was really received is recorded and answered
      // with reply.
      if (auto request = controller_alive ? rig.actions.second.try_recv()
                                          : std::expected<application::ActionRequest, runtime::RecvFailure>(
                                                std::unexpected(runtime::RecvFailure::Closed))) {
        actions.push_back(request->action);
        request->reply.send(reply);
      }
      // std::exchange empties the queue before its work runs, so work queued during this pass
      // waits for the next round.
      for (auto& fn : std::exchange(main_queue, {})) fn();
      if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answer;
  }

  // Every action the controller received, in order, across all calls on this rig.
  std::vector<protocol::Action> actions;
  // The status sent back to each action request; tests change it to make the controller refuse.
  std::uint8_t reply = status::kSuccess;
  bool controller_alive = true;
};

// Names that differ only by case, by a trailing space, or by being empty, as well as unrelated
// names, are all left unhandled, so call() yields nullopt.
TEST(Commands, OnlyTheEightExactNamesAreHandled) {
  CommandRig r;
  for (const char* name : {"SORN_SNAPSHOT", "sorn_Action", "sorn_snapshot ", "", "tauri", "sorn-state"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(r.call(name));
  }
  EXPECT_EQ(shell::unknown_command_text("x"), "command x not found");
}

// What a refusal quotes of the page's own text is cut: a name after 64
// characters, a reader's message (with the value it quotes) after 512.
TEST(Commands, RefusalsQuoteOnlyTheStartOfALongName) {
  // A one-million-character name is cut to 64 characters plus an ellipsis in both texts. The
  // action refusal quotes the reader's message, which is cut after 512 characters, so it stays
  // under 700 and ends in n and the ellipsis.
  CommandRig r;
  const std::string name(1'000'000, 'n');
  const std::string cut = std::string(64, 'n') + "\u2026";
  EXPECT_EQ(shell::unknown_command_text(name), "command " + cut + " not found");
  EXPECT_EQ(shell::unreadable_message_text({name, name, "duplicate field `x`"}),
            "invalid args `" + cut + "` for command `" + cut + "`: duplicate field `x`");
  auto refused = r.call("sorn_action", {{"action", {{"type", name}}}});
  ASSERT_TRUE(refused && !*refused);
  const std::string& text = refused->error();
  EXPECT_LT(text.size(), 700u);
  EXPECT_TRUE(text.starts_with("invalid args `action` for command `sorn_action`: unknown variant `nnnn")) << text;
  EXPECT_TRUE(text.ends_with("n\u2026")) << text;
}

// With no handle, each of the four commands answers the same text naming itself instead of
// reaching the controller.
TEST(Commands, CommandsThatNeedTheHandleAreRejectedBeforeSetup) {
  CommandRig r;
  r.context.handle = nullptr;
  for (const char* name : {"sorn_snapshot", "sorn_action", "crossing_fx_cancel_preview", "crossing_fx_preview"}) {
    SCOPED_TRACE(name);
    auto answer = r.call(name);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "state not managed for field `state` on command `" + std::string(name) + "`");
  }
}

// The expected text is built by serialising the very state the rig published, so the answer must
// match it byte for byte.
TEST(Commands, SnapshotAnswersTheCurrentStateAsJson) {
  CommandRig r;
  r.rig.publish([](protocol::UiState& s) { s.phase = "ready"; });
  auto answer = r.call("sorn_snapshot");
  ASSERT_TRUE(answer && *answer);
  std::string expected;
  protocol::serialize_ui_state(r.rig.state.first.borrow().get(), expected);
  EXPECT_EQ(**answer, expected);
}

// Both refusals come from argument reading, which is why no action reaches the controller. The
// bad-type text is taken from protocol::deserialize_action itself, not written out here.
TEST(Commands, ActionArgumentErrorsAreRejectedWithTheExactTextBeforeTheController) {
  CommandRig r;
  const std::string prefix = "invalid args `action` for command `sorn_action`: ";
  auto missing = r.call("sorn_action", nlohmann::json::object());
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), prefix + "command sorn_action missing required key action");
  auto bad = r.call("sorn_action", {{"action", {{"type", "teleport"}}}});
  ASSERT_TRUE(bad && !*bad);
  const auto reader = protocol::deserialize_action(nlohmann::json{{"type", "teleport"}});
  ASSERT_FALSE(reader);
  EXPECT_EQ(bad->error(), prefix + reader.error());
  EXPECT_TRUE(r.actions.empty());
}

// A success status resolves to the JSON text null and records one Sync action. A ListenPort status
// answers that kind's user message.
TEST(Commands, ActionResolvesNullOrIsRejectedWithTheKindsText) {
  CommandRig r;
  const nlohmann::json args = {{"action", {{"type", "sync"}, {"enabled", true}}}};
  auto ok = r.call("sorn_action", args);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "null");
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0], (protocol::Action{protocol::Action::Sync{true}}));
  r.reply = status::from_kind(UserErrorKind::ListenPort);
  auto refused = r.call("sorn_action", args);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), user_error_message(UserErrorKind::ListenPort));
  {
    // The controller has ended: its queue is closed.
    auto gone = std::move(r.rig.actions.second);
    r.controller_alive = false;
  }
  auto ended = r.call("sorn_action", args);
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error(), "This device cannot connect in its current state.");
}

// A check answers its JSON form. A TooLarge refusal code maps to updates::kTooLarge. An exception
// thrown by the fetch is answered with a generic text instead of escaping.
TEST(Commands, UpdatesAnswerTheCheckOrItsTextAndAFailedWorkerHasItsOwnText) {
  CommandRig r;
  r.fetch = [] { return protocol::UpdateCheck{"Wickerfrond is up to date.", false}; };
  auto ok = r.call("wicker_updates");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, R"({"message":"Wickerfrond is up to date.","available":false})");
  r.fetch = []() -> Result<protocol::UpdateCheck> {
    return fail(UserErrorKind::Network, "release download",
                updates::update_refusals().code(updates::UpdateRefusal::TooLarge));
  };
  auto large = r.call("wicker_updates");
  ASSERT_TRUE(large && !*large);
  EXPECT_EQ(large->error(), updates::kTooLarge);
  r.fetch = []() -> Result<protocol::UpdateCheck> { throw std::runtime_error("worker died"); };
  auto died = r.call("wicker_updates");
  ASSERT_TRUE(died && !*died);
  EXPECT_EQ(died->error(), "Couldn't check for updates.");
}

// Both commands open their own page, in call order. When opening fails they answer the same text,
// built from updates::maker_host().
TEST(Commands, WebsiteAndFeedbackOpenTheirPagesAndShareOneErrorText) {
  CommandRig r;
  EXPECT_EQ(r.call("sorn_website"), CommandResult("null"));
  EXPECT_EQ(r.call("wicker_feedback"), CommandResult("null"));
  EXPECT_EQ(r.opened, (std::vector<std::string>{updates::product_page_url(), updates::feedback_page_url()}));
  r.open_succeeds = false;
  const std::string text = "Wickerfrond could not open the website. Visit " + std::string(updates::maker_host()) +
                           "/wickerfrond/ in your browser.";
  EXPECT_EQ(r.call("sorn_website"), CommandResult(std::unexpected(text)));
  EXPECT_EQ(r.call("wicker_feedback"), CommandResult(std::unexpected(text)));
}

// A refused uninstaller answers kUnverifiedUninstaller and asks for no exit. After a success,
// exactly one exit request with code 0 is recorded.
TEST(Commands, UninstallAsksForTheOrderlyExitOnlyWhenTheWizardStarted) {
  CommandRig r;
  EXPECT_EQ(r.call("sorn_uninstall"), CommandResult(std::unexpected(std::string(shell::kUnverifiedUninstaller))));
  EXPECT_TRUE(r.windows.exit_requests.empty());
  r.uninstall_result = {};
  EXPECT_EQ(r.call("sorn_uninstall"), CommandResult("null"));
  EXPECT_EQ(r.windows.exit_requests, std::vector<int>{0});
}

// Calls the real open_uninstaller, which looks beside the test binary and finds no uninstall file
// there.
TEST(Commands, ThisCopyWithoutAnUninstallerSaysSo) {
  // The test program's folder has no "uninstall" beside it.
  auto result = shell::open_uninstaller();
  ASSERT_FALSE(result);
  EXPECT_EQ(user_error_text(result.error()),
            "This copy does not have an uninstaller. Remove Wickerfrond the way you installed it, or delete the "
            "folder it runs from.");
}

// The script writes to a .part file and then renames it, so the output file appears only once it
// is complete.
TEST(Commands, TheUninstallerReadsThisProgramsStandardInput) {
  // A program that copies its standard input to a file, started the way the
  // uninstaller is, while this process's standard input is a pipe.
  char folder_pattern[] = "/tmp/wf-spawn-XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable array in place.
  const std::filesystem::path folder = ::mkdtemp(folder_pattern);
  const auto script = folder / "uninstall";
  const auto out = folder / "out";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\ncat > '" << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string()
      << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Standard input is swapped for the pipe's read end only while spawn_detached runs, so the child
  // inherits it; the saved descriptor then restores it.
  const int saved_stdin = ::dup(0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  ::close(pipe_fds[0]);
  const bool started = platform::spawn_detached(script.string());
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
  ASSERT_TRUE(started);
  // With no reader left, the write fails (EPIPE) rather than ending the test.
  const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  // After the restore, the child holds the only open read end. The write succeeds only if the
  // child kept it, and with SIGPIPE ignored a missing reader gives -1 instead of killing the test.
  const auto written = ::write(pipe_fds[1], "yes\n", 4);
  std::signal(SIGPIPE, old_handler);
  EXPECT_EQ(written, 4) << "nobody reads this program's standard input";
  ::close(pipe_fds[1]);
  // Waits up to 500 × 10 ms, that is five seconds, for the renamed file.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "yes\n");
  std::filesystem::remove_all(folder);
}

// The window facts describe a visible 800 × 600 area, so the first preview gets past the window
// checks and is refused by the engine. Setting visible to false then yields the window check's
// text, so that check answers first.
TEST(Commands, APreviewThatCannotPlayIsRejectedWithItsRefusalsText) {
  CommandRig r;
  crossing_fx::PreviewWindowFacts facts{"main", true, true, crossing_fx::ClientArea{0, 0, 800, 600}};
  r.context.window_facts = [&facts](std::string_view) { return facts; };
  const auto preview = [&] {
    return r.call("crossing_fx_preview", {{"region", nlohmann::json::array({10, 10, 400, 200, 1.0})}});
  };
  // The engine without a thread refuses; then the shell's own window checks.
  EXPECT_EQ(preview(),
            CommandResult(std::unexpected(std::string("Screen crossing effects are unavailable on this PC."))));
  facts.visible = false;
  EXPECT_EQ(preview(), CommandResult(std::unexpected(std::string("The local preview area is not available."))));
}

// A cancel with no preview running still resolves null and changes the engine's preview
// generation.
TEST(Commands, CancelPreviewStopsAPreviewAndResolvesNull) {
  CommandRig r;
  const auto before = r.rig.fx->preview_generation.load();
  EXPECT_EQ(r.call("crossing_fx_cancel_preview"), CommandResult("null"));
  EXPECT_NE(r.rig.fx->preview_generation.load(), before);
}

}  // namespace
