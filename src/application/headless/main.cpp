// wickerfrond-headless [--desktop]: the real controller with display-less
// doubles of the clipboard, keyboard-and-mouse sharing and effects (or, with
// --desktop, the X11 ones on $DISPLAY), driven by JSON lines on standard
// input and reporting JSON lines on standard output. It runs real discovery,
// so it refuses to start outside a network namespace of its own.
//
// Input, one object per line:
//   {"action": A}    A goes through the same path as the page's action command
//   {"copy": "text"} the clipboard double reports a local copy of the text
//   {"copy_files": ["/abs/path", ...]} the clipboard double reports a local
//                    copy of those files and folders
//   {"paste": "/abs/dest"} the files on offer are pasted into that folder
//                    through the progressive source, each read from offset 0
//                    as its bytes arrive
//   {"quit": true}   (or end of input, or SIGTERM) the orderly stop; one that
//                    has not finished within 4 s ends the process with exit
//                    code 1 (the stores closed first), without "stopped"
// The clipboard double holds the files it offers until a received text
// replaces them, the next files are offered, or sync is turned off.
// Output, one object per line:
//   {"state": S} for every published state, {"reply": null|"error text"},
//   {"clipboard": "text"} when a received text is written,
//   {"virtual_files": {"transfer_id": T, "entries": N}} when received files are
//   put on the clipboard, {"pasted": {"files": n, "bytes": b, "first_byte_ms":
//   t1, "ms": t2}} or {"paste_failed": "why"} after a paste, and
//   {"stopped": true} last.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "application/application.hpp"
#include "application/desktop.hpp"
#include "application/services.hpp"
#include "application/stop_bound.hpp"
#include "clipboard/fake_clipboard.hpp"
#include "crossing_fx/fake_crossing_fx.hpp"
#include "files/progressive.hpp"
#include "input/fake_input.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/session_bus.hpp"
#include "platform/stop_signals.hpp"
#include "protocol/action.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;

std::mutex output_mutex;

void emit(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_state(const protocol::UiState& state) {
  std::string line = "{\"state\":";
  protocol::serialize_ui_state(state, line);
  line += '}';
  emit(line);
}

void emit_reply(const VoidResult& result) {
  nlohmann::json reply = nullptr;
  if (!result) reply = std::string(user_error_message(result.error()));
  emit(nlohmann::json{{"reply", reply}}.dump());
}

// True unless this process provably runs in a network namespace other than
// the machine's initial one: /proc/self/ns/net differs from /proc/1/ns/net,
// or, where the first process cannot be inspected (some containers hide it),
// this namespace is one that `ip netns` made (it is bound under /run/netns).
bool in_initial_network_namespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return true;
  struct stat init {};
  if (::stat("/proc/1/ns/net", &init) == 0) return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_dev == self.st_dev && named.st_ino == self.st_ino)
      return false;
  }
  return true;
}

// Reports a local copy of files and folders, as the clipboard thread does
// while sync is on.
void copy_files(clipboard::FakeClipboard& fake, std::vector<std::string> paths) {
  const auto sequence = fake.with_script([&](clipboard::FakeClipboard::Script& s) -> std::optional<std::uint32_t> {
    if (!s.sync_enabled) return std::nullopt;
    s.files.paths = paths;
    return ++s.files.sequence;
  });
  if (!sequence) return;
  using clipboard::ClipboardEvent;
  fake.report(ClipboardEvent{ClipboardEvent::LocalFiles{runtime::new_uuid_v4(), std::move(paths), *sequence}});
}

struct PasteFailure {
  std::string why;
};

// Writes all of `data` to `fd`.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PasteFailure{"cannot write a pasted file"};
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Pastes every entry of the offered files below `dest`, reading each file
// from offset 0 while it arrives, as a file manager does. Blocking.
void paste_files(const std::shared_ptr<files::ProgressiveReceive>& receive, const std::filesystem::path& dest) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> first_byte_ms;
  std::uint64_t file_count = 0;
  std::uint64_t byte_count = 0;
  try {
    if (!receive) throw PasteFailure{"no files are on offer"};
    if (!dest.is_absolute()) throw PasteFailure{"the paste folder must be an absolute path"};
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    if (ec) throw PasteFailure{"cannot create the paste folder"};
    std::vector<std::uint8_t> buffer(files::FILE_CHUNK_SIZE);
    const auto& entries = receive->manifest().entries;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const auto& entry = entries[index];
      // Relative paths were checked against the path rule when the manifest
      // was accepted: no absolute path, no "..", no empty component.
      const auto target = dest / entry.relative_path;
      if (entry.kind == protocol::EntryKind::Directory) {
        std::filesystem::create_directories(target, ec);
        if (ec) throw PasteFailure{"cannot create a pasted folder"};
        continue;
      }
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) throw PasteFailure{"cannot create a pasted folder"};
      if (!receive->wait_file(index)) throw PasteFailure{"the transfer ended before the files arrived"};
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw PasteFailure{"cannot create a pasted file"};
      std::uint64_t offset = 0;
      try {
        for (;;) {
          auto got = receive->read_at(index, offset, buffer);
          if (!got) throw PasteFailure{"the transfer ended before the files arrived"};
          if (*got == 0) break;
          write_all(fd, buffer.data(), *got);
          if (!first_byte_ms) first_byte_ms = Ms(std::chrono::steady_clock::now() - start).count();
          offset += *got;
        }
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (::close(fd) != 0) throw PasteFailure{"cannot write a pasted file"};
      ++file_count;
      byte_count += offset;
    }
  } catch (const PasteFailure& failure) {
    emit(nlohmann::json{{"paste_failed", failure.why}}.dump());
    return;
  }
  const double total_ms = Ms(std::chrono::steady_clock::now() - start).count();
  emit(nlohmann::json{{"pasted",
                       {{"files", file_count},
                        {"bytes", byte_count},
                        {"first_byte_ms", first_byte_ms ? nlohmann::json(*first_byte_ms) : nlohmann::json(nullptr)},
                        {"ms", total_ms}}}}
           .dump());
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// The one option, --desktop; nothing for a command line it does not know.
std::optional<bool> desktop_option(int argc, char** argv) {
  bool desktop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--desktop") return std::nullopt;
    desktop = true;
  }
  return desktop;
}

// The clipboard double: it reports what it writes and the files put on it.
std::shared_ptr<clipboard::FakeClipboard> harness_clipboard(const runtime::Executor& executor) {
  auto clipboard = std::make_shared<clipboard::FakeClipboard>(executor);
  clipboard->on_write = [](const std::string& text) { emit(nlohmann::json{{"clipboard", text}}.dump()); };
  clipboard->with_script([](clipboard::FakeClipboard::Script& s) { s.offer_reply = status::kSuccess; });
  clipboard->on_offer = [](const std::shared_ptr<files::ProgressiveReceive>& receive) {
    if (!receive) return;
    emit(nlohmann::json{{"virtual_files",
                         {{"transfer_id", receive->manifest().transfer_id},
                          {"entries", receive->manifest().entries.size()}}}}
             .dump());
  };
  return clipboard;
}

// The doubles in place of the desktop's clipboard, input and effects, and
// every published state on standard output.
void use_doubles(application::Services& services, std::shared_ptr<clipboard::FakeClipboard> clipboard) {
  services.start_clipboard_worker = [clipboard](runtime::Sender<clipboard::ClipboardEvent> events)
      -> Result<clipboard::ClipboardWorker> { return clipboard->start(std::move(events)); };
  services.create_input_controller = [](protocol::CrossingFeel feel,
                                        runtime::Sender<input::controller::OutboundInput> queue,
                                        crossing_fx::CrossingFx fx) -> input::controller::SharedInputController {
    return std::make_shared<input::FakeInputController>(feel, std::move(queue), std::move(fx));
  };
  services.make_injector = [] { return std::make_unique<input::FakeInputInjector>(); };
  services.start_crossing_fx = [] { return std::make_shared<crossing_fx::FakeCrossingFx>(); };
  services.on_publish = emit_state;
}

// The orderly stop, once: cancel, wait until the controller has finished,
// then report and leave the loop.
std::function<void()> orderly_stop(asio::io_context& io, WorkGuard& work, const application::Handle& handle) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  return [&io, &work, handle, stopping] {
    if (stopping->exchange(true)) return;
    asio::co_spawn(
        io,
        [handle, &work, &io]() mutable -> asio::awaitable<void> {
          handle.stop_token.cancel();
          auto flag = handle.stopped_flag;
          while (!flag.borrow_and_update().get()) {
            if (!co_await flag.changed()) break;
          }
          emit("{\"stopped\":true}");
          // Nothing else needs to finish: the reader may still wait on
          // standard input and the signal wait is still armed.
          work.reset();
          io.stop();
        },
        asio::detached);
  };
}

// Actions reach the controller one after another, in the order read.
runtime::Sender<protocol::Action> action_queue(asio::io_context& io, const application::Handle& handle) {
  auto [actions_tx, actions_rx] = runtime::channel<protocol::Action>(64);
  asio::co_spawn(
      io,
      [handle, actions = std::move(actions_rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto action = co_await actions.recv();
          if (!action) break;
          const auto reply = co_await application::dispatch_action(handle, std::move(*action));
          emit_reply(reply);
        }
      },
      asio::detached);
  return std::move(actions_tx);
}

// One line of input; false for a quit.
bool handle_line(const std::string& line, clipboard::FakeClipboard& clipboard, runtime::Sender<protocol::Action>& actions) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(line);
  } catch (const std::exception&) {
    std::fprintf(stderr, "wickerfrond-headless: not a JSON line: %s\n", line.c_str());
    return true;
  }
  if (!message.is_object()) return true;
  if (message.contains("action")) {
    auto action = protocol::deserialize_action(message["action"]);
    if (!action) {
      emit(nlohmann::json{{"reply", "invalid args `action` for command `sorn_action`: " + action.error()}}.dump());
      return true;
    }
    // Waits for room while 64 actions are queued.
    auto pending = std::move(*action);
    for (;;) {
      auto r = actions.try_send(std::move(pending));
      if (r || r.error().reason == runtime::SendFailure::Closed) break;
      pending = std::move(r.error().value);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (message.contains("copy") && message["copy"].is_string()) {
    clipboard.copy(message["copy"].get<std::string>());
  } else if (message.contains("copy_files") && message["copy_files"].is_array()) {
    std::vector<std::string> paths;
    for (const auto& path : message["copy_files"])
      if (path.is_string()) paths.push_back(path.get<std::string>());
    copy_files(clipboard, std::move(paths));
  } else if (message.contains("paste") && message["paste"].is_string()) {
    // The paste reads while the transfer arrives: on its own thread, so
    // later lines (a new copy, a quit) are still read meanwhile.
    auto receive = clipboard.with_script([](clipboard::FakeClipboard::Script& s) { return s.offered; });
    std::thread([receive, dest = std::filesystem::path(message["paste"].get<std::string>())] {
      paste_files(receive, dest);
    }).detach();
  } else if (message.contains("quit")) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto desktop = desktop_option(argc, argv);
  if (!desktop) {
    std::fprintf(stderr, "usage: wickerfrond-headless [--desktop]\n");
    return 2;
  }
  if (in_initial_network_namespace()) {
    std::fprintf(stderr,
                 "wickerfrond-headless runs real discovery and starts only inside a network namespace of its own "
                 "(see scripts/netns-*)\n");
    return 2;
  }
  // Whatever the harness creates is the user's alone, as in the program, and
  // like the program it uses a session bus the X display publishes but starts
  // none.
  platform::keep_created_files_private();
  platform::never_autolaunch_a_session_bus();
  const auto data_folder = platform::app_data_dir();
  if (!data_folder) {
    std::fprintf(stderr, "wickerfrond-headless: %s\n", std::string(user_error_message(data_folder.error())).c_str());
    return 1;
  }
  if (platform::create_private_directories(*data_folder)) platform::narrow_private_tree(*data_folder);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  runtime::BlockingPool pool(4);
  const runtime::Executor executor = io.get_executor();

  auto services = std::make_shared<application::Services>(
      application::default_services(executor, runtime::real_clock(), runtime::os_random(), pool));
  auto clipboard = harness_clipboard(executor);
  use_doubles(*services, clipboard);
  if (*desktop) {
    if (auto used = application::use_desktop_services(*services); !used) {
      std::fprintf(stderr, "wickerfrond-headless: %s\n", describe(used.error()).c_str());
      return 1;
    }
  }

  const application::Handle handle = application::start_application(*data_folder, services);
  emit_state(handle.ui_state.borrow().get());

  // A quit or a signal stops the controller in order, within a bound: the
  // stop is begun from the thread that heard it, so no thread of the runtime
  // (nor one that code outside the harness holds) stands in its way.
  application::BoundedStop bounded_stop;
  bounded_stop.attach(handle);
  auto stop = orderly_stop(io, work, handle);
  // The orderly stop is posted before the bound's threads are made (which
  // can take seconds on a busy machine), so it starts at once.
  auto stop_now = [&io, &stop, &bounded_stop] {
    asio::post(io, stop);
    bounded_stop.begin();
  };
  platform::hear_stop_signals([stop_now](int) { stop_now(); });

  std::thread reader([&stop_now, clipboard, actions = action_queue(io, handle)]() mutable {
    std::string line;
    while (std::getline(std::cin, line))
      if (!handle_line(line, *clipboard, actions)) break;
    stop_now();
  });
  reader.detach();

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // The reader thread may still wait on standard input, or a line on standard
  // output that nobody reads: leave without running destructors that it could
  // race with, and without waiting on the stream (every line was flushed as
  // it was written).
  std::_Exit(0);
}
