// wf-input-guard: lets go of what the program's replay held down on the X
// server once the program has ended without letting go itself (see
// input_guard.hpp). Started by the program with the pipe as its standard
// input, the shared page as descriptor 3 and the display's name as its
// argument. It writes one byte on its standard output once it has taken up
// its work; one that cannot ends at once, with an exit status that says why:
//   2  the page cannot be read, or is of another layout
//   3  the display cannot be reached
//   4  the display has no XTEST
//   5  the program's window cannot be followed
//
//   wf-input-guard DISPLAY
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/linux/input_guard_page.hpp"

namespace {

using platform::x11::GuardPage;

// How long the guard waits, once the pipe has ended, for the server to close
// the program's connection before it lets go regardless (a connection the
// server keeps open past the program's end: the program's socket held by
// another process).
constexpr auto kCloseWait = std::chrono::seconds(3);
// How long it may take to take up its work, and its whole life after the
// pipe has ended: a server that does not answer does not keep it for ever.
constexpr unsigned kFirstSeconds = 10;
constexpr unsigned kLastSeconds = 10;

enum Exit : int { kPageUnreadable = 2, kNoDisplay = 3, kNoXTest = 4, kCannotFollow = 5 };

// What the page marks, read once the program has gone.
struct Marked {
  std::uint8_t spare = 0;
  std::uint8_t keys[32] = {};
  std::uint8_t buttons[32] = {};
  bool any_key = false;
  bool anything = false;

  explicit Marked(const GuardPage& page) : spare(page.spare.load(std::memory_order_acquire)) {
    for (int i = 0; i < 32; ++i) {
      keys[i] = page.keys[i].load(std::memory_order_acquire);
      buttons[i] = page.buttons[i].load(std::memory_order_acquire);
      any_key = any_key || keys[i] != 0;
      anything = anything || keys[i] != 0 || buttons[i] != 0;
    }
  }
};

class Guard {
 public:
  Guard(xcb_connection_t* c, const GuardPage& page) : c_(c), page_(page) {}

  // Follows the end of the program's window: its destruction comes as the
  // server closes the program's connection. A window that no longer exists
  // means it has closed; any other error leaves the guard unable to tell,
  // and false.
  bool watch() {
    watched_ = page_.window;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_change_window_attributes_checked(c_, watched_, XCB_CW_EVENT_MASK, &mask));
    const bool gone = error != nullptr && error->error_code == XCB_WINDOW;
    const bool followed = error == nullptr || gone;
    std::free(error);
    closed_ = gone;
    return followed && !xcb_connection_has_error(c_);
  }

  // Waits until the pipe ends (the program has gone), or until the server
  // has gone (and what it held with it).
  void follow() {
    for (;;) {
      take_events();
      if (xcb_connection_has_error(c_)) return;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c_), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char ignored[64];
        const ssize_t n = ::read(STDIN_FILENO, ignored, sizeof ignored);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      }
    }
  }

  // Once the program has gone: waits for the server to close its
  // connection, then lets go of what the page marks.
  void let_go() {
    const Marked marked(page_);
    if (!marked.anything || xcb_connection_has_error(c_)) return;
    ::alarm(kLastSeconds);
    const auto until = std::chrono::steady_clock::now() + kCloseWait;
    while (!closed_ && !xcb_connection_has_error(c_)) {
      take_events();
      if (closed_) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
    // The spare key may be down too, from a tap whose release the server
    // dropped; releasing a key that is not down does nothing.
    if (marked.any_key && marked.spare != 0) fake(XCB_KEY_RELEASE, marked.spare);
    for (int code = 1; code < 256; ++code) {
      if (marked.keys[code / 8] & (1u << (code % 8))) fake(XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
    }
    for (int button = 1; button < 256; ++button) {
      if (marked.buttons[button / 8] & (1u << (button % 8)))
        fake(XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
    }
    // Done once the server has run them.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  void take_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
          reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == watched_)
        closed_ = true;
      std::free(event);
    }
  }

  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  xcb_connection_t* c_;
  const GuardPage& page_;
  xcb_window_t watched_ = 0;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Stop requests come blocked from the program; pending ones are dropped.
  for (int stop : platform::x11::kGuardIgnoredSignals) ::signal(stop, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(kFirstSeconds);
  void* mapped = ::mmap(nullptr, sizeof(GuardPage), PROT_READ, MAP_SHARED, platform::x11::kGuardPageFd, 0);
  if (mapped == MAP_FAILED) return kPageUnreadable;
  ::close(platform::x11::kGuardPageFd);
  const auto& page = *static_cast<const GuardPage*>(mapped);
  if (page.layout != platform::x11::kGuardPageLayout) return kPageUnreadable;
  const char* display = argc > 1 && argv[1][0] != '\0' ? argv[1] : nullptr;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) {
    // Nothing can be let go from here.
    xcb_disconnect(c);
    return kNoDisplay;
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || !xtest->present) {
    xcb_disconnect(c);
    return kNoXTest;
  }
  Guard guard(c, page);
  if (!guard.watch()) {
    xcb_disconnect(c);
    return kCannotFollow;
  }
  ::alarm(0);
  const char ready = platform::x11::kGuardReady;
  (void)!::write(STDOUT_FILENO, &ready, 1);
  ::close(STDOUT_FILENO);
  guard.follow();
  guard.let_go();
  xcb_disconnect(c);
  ::munmap(mapped, sizeof(GuardPage));
  return 0;
}
