// Capture and injection against a real X server (Xvfb). Xvfb's own "Xvfb
// mouse" and "Xvfb keyboard" devices, driven through XTestFakeDevice*, stand
// for hardware; xdotool's input comes from the XTEST devices like any
// injection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/capture.hpp"
#include "input/replay.hpp"
#include "runtime/log.hpp"
#include "../platform/silent_bus.hpp"
#include "../platform/xvfb.hpp"
#include "fake_logind.hpp"

// Xlib's macros (None, Bool, True) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using input::capture::CapturedInput;

// Polls `probe` until it gives `wanted`, for at most `limit`.
template <typename Value, typename Probe>
bool until(Value wanted, Probe probe, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (probe() != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The test's own Xlib connection: the "hardware" and the desktop's view.
class Desk {
 public:
  Desk() : d_(XOpenDisplay(nullptr)) {
    if (!d_) throw std::runtime_error("cannot open the test display");
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(devices[i].name, "Xvfb mouse") == 0) mouse_ = XOpenDevice(d_, devices[i].id);
      if (std::strcmp(devices[i].name, "Xvfb keyboard") == 0) keyboard_ = XOpenDevice(d_, devices[i].id);
    }
    XFreeDeviceList(devices);
    if (!mouse_ || !keyboard_) throw std::runtime_error("Xvfb's devices are missing");
  }
  ~Desk() {
    XCloseDevice(d_, mouse_);
    XCloseDevice(d_, keyboard_);
    XCloseDisplay(d_);
  }
  Display* display() { return d_; }

  void device_motion(int dx, int dy) {
    int axes[2] = {dx, dy};
    XTestFakeDeviceMotionEvent(d_, mouse_, True, 0, axes, 2, CurrentTime);
    XSync(d_, False);
  }
  void device_button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(d_, mouse_, button, down, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  void device_key(unsigned evdev, bool down) {
    XTestFakeDeviceKeyEvent(d_, keyboard_, evdev + 8, down, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  void warp(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  // Whether any key or button is down on the core devices.
  bool anything_pressed() {
    char keys[32];
    XQueryKeymap(d_, keys);
    for (char k : keys)
      if (k != 0) return true;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
  }
  // Waits, for at most `limit`, until nothing is down on the core devices: a
  // release that another connection (the capture's) has sent is read by the
  // server in its own time, maybe after this connection's next request.
  bool all_released(std::chrono::milliseconds limit = 5s) {
    return until(false, [this] { return anything_pressed(); }, limit);
  }
  // A focused window that counts the key presses reaching it.
  Window focused_window() {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(d_, w, KeyPressMask | KeyReleaseMask);
    XMapWindow(d_, w);
    XSync(d_, False);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
    return w;
  }
  // Presses of keys with symbols (the injector's spare key has none).
  int key_presses(Window w, unsigned keycode = 0) {
    XSync(d_, False);
    int n = 0;
    XEvent e;
    while (XCheckWindowEvent(d_, w, KeyPressMask, &e))
      if (keycode == 0 ? XLookupKeysym(&e.xkey, 0) != NoSymbol : e.xkey.keycode == keycode) ++n;
    return n;
  }
  // Every key press and release that reached the window, in order: (type,
  // keycode).
  std::vector<std::pair<int, unsigned>> key_events(Window w) {
    XSync(d_, False);
    std::vector<std::pair<int, unsigned>> seen;
    XEvent e;
    while (XCheckWindowEvent(d_, w, KeyPressMask | KeyReleaseMask, &e)) seen.emplace_back(e.type, e.xkey.keycode);
    return seen;
  }
  // The keyboard's settings as `xset q` shows them (repeat, delay, rate and
  // the per-key repeat bits among them).
  static std::string settings() {
    std::string out;
    FILE* p = ::popen("xset q", "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out.substr(0, out.find("Pointer Control"));
  }

 private:
  Display* d_;
  XDevice* mouse_ = nullptr;
  XDevice* keyboard_ = nullptr;
};

void run(const char* command) { ASSERT_EQ(std::system(command), 0) << command; }

class X11Input : public ::testing::Test {
 protected:
  X11Input() {
    auto started = input::capture::start_input_capture(
        runtime::real_clock(), generation,
        [](std::shared_ptr<platform::CaptureSink> sink) { return platform::start_x11_capture(std::move(sink)); });
    if (!started) throw std::runtime_error(describe(started.error()));
    capture = std::move(*started);
  }

  // Waits (generously) until `done` holds for what the capture queued.
  std::vector<CapturedInput> collect(const std::function<bool(const std::vector<CapturedInput>&)>& done) {
    std::vector<CapturedInput> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < until) {
      while (auto item = capture->events().try_recv()) got.push_back(std::move(*item));
      std::this_thread::sleep_for(2ms);
    }
    return got;
  }
  // Everything queued within a short quiet time.
  std::vector<CapturedInput> settle() {
    std::vector<CapturedInput> got;
    std::this_thread::sleep_for(150ms);
    while (auto item = capture->events().try_recv()) got.push_back(std::move(*item));
    return got;
  }
  void wait_grabbed(bool grabbed) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (capture->context().grabbed() != grabbed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(capture->context().grabbed(), grabbed);
  }

  test::Xvfb xvfb;
  Desk desk;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::unique_ptr<input::capture::CaptureHandle> capture;
};

template <class T>
int count_of(const std::vector<CapturedInput>& got) {
  int n = 0;
  for (const auto& c : got) n += std::holds_alternative<T>(c.event);
  return n;
}

TEST_F(X11Input, DeviceInputIsCapturedAndXdotoolsIsNot) {
  desk.warp(600, 400);
  desk.device_motion(7, -3);
  auto got = collect([](const auto& g) { return count_of<input::capture::Motion>(g) > 0; });
  ASSERT_EQ(count_of<input::capture::Motion>(got), 1);
  const auto& m = std::get<input::capture::Motion>(got[0].event);
  EXPECT_EQ(m.dx, 7);
  EXPECT_EQ(m.dy, -3);
  EXPECT_FALSE(got[0].capturing);

  desk.device_button(3, true);
  desk.device_button(3, false);
  desk.device_key(30, true);  // A
  desk.device_key(30, false);
  got = collect([](const auto& g) { return g.size() >= 4; });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].event, input::capture::InputEvent(input::capture::Button{2, true}));
  EXPECT_EQ(got[2].event, input::capture::InputEvent(input::capture::Key{false, true, 0x1E}));

  run("xdotool mousemove_relative 9 9 click 1 key ctrl+b");
  EXPECT_TRUE(settle().empty()) << "injected input passes untouched";
  EXPECT_EQ(capture->context().modifiers(), 0);
}

TEST_F(X11Input, MotionCarriesThePointerWhereItLanded) {
  // A window that takes pointer motion itself, so none reaches the root.
  Window w = XCreateSimpleWindow(desk.display(), DefaultRootWindow(desk.display()), 0, 0, 300, 200, 0, 0, 0);
  XSelectInput(desk.display(), w, PointerMotionMask);
  XMapWindow(desk.display(), w);
  XSync(desk.display(), False);
  const struct {
    const char* where;
    int x, y;
    bool grabbed;
  } cases[] = {
      {"over the bare root", 600, 400, false},
      {"over a window that takes the motion", 100, 100, false},
      {"while grabbed", 700, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    desk.warp(c.x, c.y);
    if (c.grabbed) {
      capture->context().set_capturing(true);
      wait_grabbed(true);
    }
    std::this_thread::sleep_for(20ms);  // past the motion interval: the next motion goes at once
    (void)settle();
    desk.device_motion(3, 2);
    auto got = collect([](const auto& g) { return count_of<input::capture::Motion>(g) > 0; });
    ASSERT_EQ(count_of<input::capture::Motion>(got), 1);
    const auto& m = std::get<input::capture::Motion>(got[0].event);
    EXPECT_EQ(m.dx, 3);
    EXPECT_EQ(m.dy, 2);
    const auto [px, py] = desk.pointer();
    EXPECT_EQ(std::pair(m.x, m.y), std::pair(px, py));
    if (c.grabbed) {
      EXPECT_EQ(std::pair(px, py), std::pair(c.x, c.y)) << "the grab holds the pointer";
      capture->context().set_capturing(false);
      wait_grabbed(false);
    }
  }
  XDestroyWindow(desk.display(), w);
  XSync(desk.display(), False);
}

TEST_F(X11Input, InjectionThroughADeviceAddedLaterIsIgnoredToo) {
  Display* d = desk.display();
  // A second master pointer and keyboard bring XTest slaves of their own.
  XIAddMasterInfo add{XIAddMaster, const_cast<char*>("wf-extra"), True, True};
  XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(d, False);
  int extra = -1, count = 0;
  XIDeviceInfo* masters = XIQueryDevice(d, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i)
    if (std::strcmp(masters[i].name, "wf-extra pointer") == 0) extra = masters[i].deviceid;
  XIFreeDeviceInfo(masters);
  ASSERT_GE(extra, 0);
  // This connection's core XTest input now goes through the new XTest slave.
  XISetClientPointer(d, None, extra);
  XTestFakeRelativeMotionEvent(d, 9, 4, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(settle().empty()) << "the new XTest device is known as one";

  XIRemoveMasterInfo remove{XIRemoveMaster, extra, XIAttachToMaster, 2, 3};
  XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
  XSync(d, False);
  desk.device_motion(3, 0);
  desk.device_key(30, true);
  desk.device_key(30, false);
  const auto got = collect([](const auto& g) { return g.size() >= 3; });
  EXPECT_EQ(got.size(), 3u) << "the devices that are left are still captured";
}

TEST_F(X11Input, WhileCapturingNothingReachesTheDesktopAndTheChordGivesItBack) {
  const Window w = desk.focused_window();
  desk.warp(599, 400);
  desk.device_motion(1, 0);  // the mouse was the last to move the pointer, as a user's is
  ASSERT_EQ(collect([](const auto& g) { return !g.empty(); }).size(), 1u);
  capture->context().set_capturing(true);
  wait_grabbed(true);
  desk.device_motion(50, 20);
  desk.device_key(30, true);
  desk.device_key(30, false);
  auto got = collect([](const auto& g) { return g.size() >= 3; });
  ASSERT_EQ(got.size(), 3u);
  for (const auto& c : got) EXPECT_TRUE(c.capturing);
  EXPECT_EQ(desk.pointer(), (std::pair{600, 400})) << "the pointer stays where it was";
  EXPECT_EQ(desk.key_presses(w), 0) << "the keys went to the capture, not the focused window";

  for (unsigned k : {29u, 56u, 42u}) desk.device_key(k, true);
  desk.device_key(1, true);
  got = collect([](const auto& g) { return count_of<input::capture::Release>(g) > 0; });
  EXPECT_EQ(count_of<input::capture::Release>(got), 1);
  wait_grabbed(false);
  EXPECT_FALSE(capture->context().capturing_wanted());
  desk.device_key(1, false);
  for (unsigned k : {29u, 56u, 42u}) desk.device_key(k, false);
  EXPECT_FALSE(desk.anything_pressed());
  desk.device_motion(10, 0);
  EXPECT_EQ(desk.pointer(), (std::pair{610, 400}))
      << "the pointer is the desktop's again and moves on from where it was, not by the motion the capture took";
}

TEST_F(X11Input, TheKeyboardsOwnRepeatsAreCapturedOnlyWhileCapturing) {
  // Not capturing: a held key is one press (the local desktop repeats it).
  desk.device_key(30, true);
  std::this_thread::sleep_for(900ms);
  desk.device_key(30, false);
  auto got = collect([](const auto& g) { return g.size() >= 2; });
  for (auto& c : settle()) got.push_back(std::move(c));
  int downs = 0;
  for (const auto& c : got) downs += c.event == input::capture::InputEvent(input::capture::Key{false, true, 0x1E});
  EXPECT_EQ(downs, 1);

  // Capturing: the keyboard's repeats (Xvfb: after 660 ms, 25 a second)
  // become further key-downs, in order, before the one key-up.
  desk.warp(600, 400);
  capture->context().set_capturing(true);
  wait_grabbed(true);
  const auto pressed = std::chrono::steady_clock::now();
  desk.device_key(30, true);
  std::this_thread::sleep_for(1300ms);
  desk.device_key(30, false);
  // However late this thread woke to let go.
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  got = collect([](const auto& g) { return count_of<input::capture::Key>(g) > 0 &&
                                           g.back().event == input::capture::InputEvent(
                                                                 input::capture::Key{false, false, 0x1E}); });
  downs = 0;
  for (const auto& c : got) {
    EXPECT_TRUE(c.capturing);
    downs += c.event == input::capture::InputEvent(input::capture::Key{false, true, 0x1E});
  }
  EXPECT_GE(downs, 6) << "a press and its repeats";
  EXPECT_LE(downs, 1 + (held - 660ms) / 40ms + 3) << "held " << held.count() << " ms";
  EXPECT_EQ(got.back().event, input::capture::InputEvent(input::capture::Key{false, false, 0x1E}));
}

TEST_F(X11Input, WhileCapturingOtherProgramsInjectionStillReachesTheDesktop) {
  const Window w = desk.focused_window();
  desk.warp(600, 400);
  // A key and a button held before the crossing and let go during it.
  desk.device_key(29, true);  // left Ctrl
  desk.device_button(1, true);
  capture->context().set_capturing(true);
  wait_grabbed(true);
  desk.device_key(29, false);
  desk.device_button(1, false);
  // The capture takes the presses and, grabbed, both releases, on its own
  // thread.
  const auto both_released = [](const std::vector<CapturedInput>& g) {
    return std::ranges::count(g, input::capture::InputEvent(input::capture::Key{false, false, 0x1D}),
                              &CapturedInput::event) == 1 &&
           std::ranges::count(g, input::capture::InputEvent(input::capture::Button{1, false}),
                              &CapturedInput::event) == 1;
  };
  ASSERT_TRUE(both_released(collect(both_released))) << "the releases made during the capture are the capture's";
  (void)desk.key_presses(w);  // the Ctrl press from before the crossing
  run("xdotool key b mousemove_relative 7 5");
  EXPECT_EQ(desk.key_presses(w), 1) << "xdotool's key reached the focused window";
  EXPECT_EQ(desk.pointer(), (std::pair{607, 405})) << "xdotool's motion moved the pointer";
  EXPECT_TRUE(settle().empty()) << "the capture took none of xdotool's input";
  desk.device_motion(40, 0);
  EXPECT_EQ(desk.pointer(), (std::pair{607, 405})) << "the devices' motion did not move it";
  capture->context().set_capturing(false);
  wait_grabbed(false);
  EXPECT_TRUE(desk.all_released()) << "what was let go during the capture is up on the desktop too";
}

TEST_F(X11Input, WhileCapturingAKeyWithoutARowReachesTheDesktop) {
  const Window w = desk.focused_window();
  capture->context().set_capturing(true);
  wait_grabbed(true);
  (void)settle();
  (void)desk.key_presses(w);
  desk.device_key(155, true);  // mail: the key table has no row for it
  desk.device_key(155, false);
  desk.device_key(30, true);  // a: the peer's
  desk.device_key(30, false);
  // The capture hands both on from its own thread: the mail key through its
  // own connection to the server, the a to its queue.
  auto got = collect([](const auto& g) { return g.size() >= 2; });
  int mail = 0;
  EXPECT_TRUE(until(true, [&] {
    mail += desk.key_presses(w, 155 + 8);
    return mail > 0;
  })) << "the mail key reached the focused window";
  for (auto& late : settle()) got.push_back(std::move(late));
  EXPECT_EQ(mail + desk.key_presses(w, 155 + 8), 1) << "the mail key reached the focused window once";
  EXPECT_EQ(got.size(), 2u) << "only the a was captured, its press and release";
  capture->context().set_capturing(false);
  wait_grabbed(false);
  EXPECT_TRUE(desk.all_released());
}

// A file of a process in /proc (its command line, its stat), empty once the
// process has gone (a read of a process that ends meanwhile fails, and a
// stream would throw).
std::string proc_text(const std::filesystem::path& process, const char* file) {
  const int fd = ::open((process / file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

std::string command_line_of(const std::filesystem::path& process) { return proc_text(process, "cmdline"); }

// Calls `visit` with each process's id and its folder in /proc.
template <typename Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename();
    if (id.find_first_not_of("0123456789") == std::string::npos) visit(std::stoi(id), it->path());
  }
}

// The input guards serving `display`: their process ids. A guard's command
// line is its name and its display.
std::vector<pid_t> input_guards_of(const std::string& display) {
  std::vector<pid_t> found;
  const std::string wanted = std::string("wf-input-guard") + '\0' + display + '\0';
  for_each_process([&](pid_t pid, const std::filesystem::path& process) {
    const std::string cmdline = command_line_of(process);
    const auto slash = cmdline.rfind('/', cmdline.find('\0'));
    if (cmdline.compare(slash == std::string::npos ? 0 : slash + 1, wanted.size(), wanted) == 0)
      found.push_back(pid);
  });
  return found;
}

// What a kill by name (`pkill -9 NAME`, `pkill -9 -f NAME`, `killall -9
// NAME`, `kill -9 $(pidof NAME)`) finds among this test's own processes (its
// descendants, never anyone else's), in the order of their ids: the process
// name or the command line (its arguments joined by spaces) holds `name`, or
// the file it runs is named `name`.
std::vector<pid_t> killed_by_name(const std::string& name) {
  struct Process {
    pid_t parent;
    std::string comm, cmdline, file;
  };
  std::map<pid_t, Process> all;
  for_each_process([&](pid_t pid, const std::filesystem::path& process) {
    const std::string stat = proc_text(process, "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) return;
    Process p;
    p.comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &p.parent) != 2) return;
    p.cmdline = command_line_of(process);
    while (!p.cmdline.empty() && p.cmdline.back() == '\0') p.cmdline.pop_back();
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    std::error_code ec;
    p.file = std::filesystem::read_symlink(process / "exe", ec).filename();
    all.emplace(pid, std::move(p));
  });
  const auto ours = [&](pid_t pid) {
    for (int hops = 0; hops < 64; ++hops) {
      const auto found = all.find(pid);
      if (found == all.end() || found->second.parent <= 1) return false;
      if (found->second.parent == ::getpid()) return true;
      pid = found->second.parent;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const auto& [pid, p] : all) {
    if (!ours(pid)) continue;
    if (p.comm.find(name) != std::string::npos || p.cmdline.find(name) != std::string::npos || p.file == name)
      found.push_back(pid);
  }
  return found;
}

TEST(X11Replay, InjectedInputReachesTheDesktopAndIsReleased) {
  test::Xvfb xvfb;
  Desk desk;
  const Window w = desk.focused_window();
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  auto replay = std::make_unique<input::Replay>(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay->inject(Body{Body::InputBegin{1, 0, 32768}}), input::InjectStatus::Applied);
  EXPECT_EQ(desk.pointer(), (std::pair{0, 399})) << "the entry edge of a right-side crossing";
  EXPECT_EQ(replay->inject(Body{Body::InputMove{30, 5}}), input::InjectStatus::Applied);
  const auto at = replay->cursor_position();
  ASSERT_TRUE(at);
  EXPECT_GT(at->x, 0);
  EXPECT_TRUE(input_guards_of(xvfb.display()).empty()) << "no input guard before anything is held";
  EXPECT_EQ(replay->inject(Body{Body::InputKey{0x1D, false, true}}), input::InjectStatus::Applied);  // left Ctrl
  EXPECT_EQ(replay->inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
  EXPECT_EQ(replay->inject(Body{Body::InputMouseButton{1, true}}), input::InjectStatus::Applied);
  EXPECT_GE(desk.key_presses(w), 2);
  EXPECT_TRUE(desk.anything_pressed());
  const auto guards = input_guards_of(xvfb.display());
  ASSERT_EQ(guards.size(), 1u) << "one input guard while input is held";
  // A stop asked of every process of the program is not the guard's: it
  // ends when the program's replay has.
  for (int stop : {SIGHUP, SIGINT, SIGTERM}) ::kill(guards[0], stop);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(input_guards_of(xvfb.display()), guards) << "the input guard outlives a stop meant for the program";
  EXPECT_EQ(replay->release_all(), input::InjectStatus::Applied);
  EXPECT_FALSE(desk.anything_pressed()) << "nothing stays pressed after the release";
  replay.reset();
  EXPECT_TRUE(input_guards_of(xvfb.display()).empty()) << "the input guard ends with the replay";
}

// A guard that cannot take up its work (here its display cannot be reached)
// is told in the log once, and the replay goes on without it.
TEST(X11Replay, AnInputGuardThatCannotReachTheDisplayIsToldInTheLogOnce) {
  test::Xvfb xvfb;
  Desk desk;
  const Window w = desk.focused_window();
  logging::CaptureSink log;
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Applied);
  // The replay has its connection; the guard it starts is given a display
  // that nobody serves (Xvfb's -displayfd takes the lowest free numbers).
  int number = 5000 + ::getpid() % 1000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string unserved = ":" + std::to_string(number);
  const char* const line =
      "The input guard cannot be used: keys held for the other PC are let go only while Wickerfrond runs";
  ::setenv("DISPLAY", unserved.c_str(), 1);
  EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // The replay hears of it at a press or release after the guard has ended
  // (its end is over only once its outputs are closed, a while after it is
  // no longer seen in /proc). The user goes on typing meanwhile.
  int presses = 1;
  const bool heard = until(true, [&] {
    EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, false}}), input::InjectStatus::Applied);
    if (log.contains(line)) return true;
    EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
    ++presses;
    return false;
  }, 10s);
  EXPECT_TRUE(heard) << "the log says the guard cannot be used";
  EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
  EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, false}}), input::InjectStatus::Applied);
  EXPECT_EQ(desk.key_presses(w, 38), presses + 1) << "the replay went on without the guard";
  EXPECT_FALSE(desk.anything_pressed());
  std::vector<std::string> told;
  for (const auto& logged : log.lines())
    if (logged.find(line) != std::string::npos) told.push_back(logged);
  ASSERT_EQ(told.size(), 1u) << "the log says so once";
  // With what the guard could not do (the display), or -1 when the guard had
  // not been reaped in time to tell.
  EXPECT_TRUE(told[0].find("guard_exit=3") != std::string::npos || told[0].find("guard_exit=-1") != std::string::npos)
      << told[0];
}

TEST(X11Replay, WheelClicksAndSideButtonsReachTheDesktopAsXButtons) {
  test::Xvfb xvfb;
  Desk desk;
  Display* d = desk.display();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(d, w, ButtonPressMask | ButtonReleaseMask);
  XMapWindow(d, w);
  XSync(d, False);
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 100}}), input::InjectStatus::Applied);  // over the window
  EXPECT_EQ(replay.inject(Body{Body::InputWheel{-240, 120}}), input::InjectStatus::Applied);
  EXPECT_EQ(replay.inject(Body{Body::InputMouseButton{4, true}}), input::InjectStatus::Applied);
  EXPECT_EQ(replay.inject(Body{Body::InputMouseButton{4, false}}), input::InjectStatus::Applied);
  XSync(d, False);
  std::vector<std::pair<int, unsigned>> seen;
  XEvent e;
  while (XCheckWindowEvent(d, w, ButtonPressMask | ButtonReleaseMask, &e))
    seen.emplace_back(e.type, e.xbutton.button);
  EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 5},
                                                         {ButtonRelease, 5}, {ButtonPress, 7}, {ButtonRelease, 7},
                                                         {ButtonPress, 8}, {ButtonRelease, 8}}));
}

TEST(X11Replay, AHeldKeyRepeatsOnlyWhenThePeerSaysSoAndNoSettingChanges) {
  test::Xvfb xvfb;
  Desk desk;
  const std::string before = Desk::settings();
  ASSERT_NE(before.find("auto repeat:  on"), std::string::npos) << before;
  const Window w = desk.focused_window();
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Applied);
  ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
  // Well past Xvfb's repeat delay (660 ms): the server has not repeated it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(desk.key_presses(w, 38), 1) << "a silent peer's held key does not repeat";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(desk.key_presses(w, 38), 5) << "each repeat the peer sends, and nothing after";
  EXPECT_TRUE(desk.anything_pressed());
  // A modifier held for a long time neither repeats nor is let go.
  ASSERT_EQ(replay.inject(Body{Body::InputKey{0x2A, false, true}}), input::InjectStatus::Applied);
  ASSERT_EQ(replay.inject(Body{Body::InputKey{0x2A, false, true}}), input::InjectStatus::Applied);
  EXPECT_EQ(desk.key_presses(w, 50), 1);
  EXPECT_EQ(replay.release_all(), input::InjectStatus::Applied);
  EXPECT_FALSE(desk.anything_pressed());
  EXPECT_EQ(Desk::settings(), before) << "the keyboard's settings are as they were";
}

// A replay killed at any moment lets go of everything it held for the peer:
// its input guard, a process of the program's own, releases it once the
// server has closed the killed replay's connection, and nothing the replay
// sent goes on repeating; then the guard itself ends. Each round starts a
// replay (wf-held-key, run as `wickerfrond`, the program's name) that holds
// the row's input and goes on sending, and kills it at a moment of its own:
// by its process id, or, as a user ends a program that hangs, by name (what
// `pkill -9 wickerfrond` and the like find among the test's processes).
struct KilledReplay {
  const char* name;
  const char* mode;  // wf-held-key's argument
  bool by_name;
  const char* held;
  friend void PrintTo(const KilledReplay& row, std::ostream* out) { *out << row.name; }
};

class X11ReplayKilled : public ::testing::TestWithParam<KilledReplay> {};

TEST_P(X11ReplayKilled, LeavesNothingHeldAndNothingRepeating) {
  test::Xvfb xvfb;
  Desk desk;
  const Window w = desk.focused_window();
  struct Folder {
    char path[32] = "/tmp/wf-killed-XXXXXX";
    ~Folder() { std::filesystem::remove_all(path); }
  } folder;
  ASSERT_NE(::mkdtemp(folder.path), nullptr);
  const std::string program = std::string(folder.path) + "/wickerfrond";
  ASSERT_EQ(::symlink(WF_HELD_KEY, program.c_str()), 0);
  int left_down = 0, repeating = 0, guard_left = 0, unguarded = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(program.c_str(), program.c_str(), GetParam().mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    pollfd said{out[0], POLLIN, 0};
    char line[16] = {};
    const bool underway = ::poll(&said, 1, 20000) == 1 && ::read(out[0], line, sizeof line - 1) > 0;
    // The guard was started with the first press, before it went out.
    unguarded += underway && input_guards_of(xvfb.display()).empty();
    // Killed somewhere within the next 40 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 * round));
    bool found_program = true;
    if (GetParam().by_name) {
      const auto found = killed_by_name("wickerfrond");
      for (pid_t pid : found) ::kill(pid, SIGKILL);
      found_program = std::find(found.begin(), found.end(), child) != found.end();
    }
    if (!found_program || !GetParam().by_name) ::kill(child, SIGKILL);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(underway) << "the replay got under way";
    ASSERT_TRUE(found_program) << "the kill by name found the replay";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the replay was killed";
    // Let go within the deadline; then nothing repeats, past the server's
    // repeat delay (660 ms) and two of its repeats (25 a second).
    bool down = !desk.all_released(10s);
    (void)desk.key_presses(w, 38);
    std::this_thread::sleep_for(750ms);
    if (desk.key_presses(w, 38) > 0) ++repeating;
    down = down || desk.anything_pressed();
    left_down += down;
    if (!until(true, [&] { return input_guards_of(xvfb.display()).empty(); }, 10s)) ++guard_left;
    // A round that failed leaves the next one as it found it.
    for (unsigned keycode : {38u, 50u}) XTestFakeKeyEvent(desk.display(), keycode, False, CurrentTime);
    XTestFakeButtonEvent(desk.display(), 1, False, CurrentTime);
    XSync(desk.display(), False);
    (void)desk.key_presses(w, 38);
  }
  // The verdict is what the kills left; a round with no guard seen running
  // is told beside it.
  const std::string seen = " (rounds with no input guard seen running before the kill: " +
                           std::to_string(unguarded) + " of 20)";
  EXPECT_EQ(left_down, 0) << "rounds that left " << GetParam().held << " down after the kill" << seen;
  EXPECT_EQ(repeating, 0) << "rounds whose key the server repeated after the kill" << seen;
  EXPECT_EQ(guard_left, 0) << "rounds whose input guard went on running" << seen;
}

INSTANTIATE_TEST_SUITE_P(
    X11Replay, X11ReplayKilled,
    ::testing::Values(KilledReplay{"key", "key", false, "a repeated key"},
                      KilledReplay{"modifier", "modifier", false, "Shift or a repeated key"},
                      KilledReplay{"button", "button", false, "a button held through motion"},
                      KilledReplay{"by_name", "modifier", true, "Shift or a repeated key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys the server does not repeat get no spare tap after their press: a
// modifier tapped alone reaches the desktop as its press and its release and
// nothing else, whichever key came before it.
TEST(X11Replay, AModifierTappedAloneArrivesAsExactlyItsPressAndRelease) {
  test::Xvfb xvfb;
  Desk desk;
  const Window w = desk.focused_window();
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Applied);
  struct Case {
    const char* name;
    std::uint16_t scan;
    bool extended;
    unsigned keycode;
  };
  const Case cases[] = {{"Super_L", 0x5B, true, 133},   {"Alt_L", 0x38, false, 64},
                        {"Control_L", 0x1D, false, 37}, {"Shift_L", 0x2A, false, 50},
                        {"Control_R", 0x1D, true, 105}, {"Alt_R", 0x38, true, 108}};
  for (const Case& c : cases) {
    // A letter typed first: its press takes the spare tap.
    ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
    ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, false}}), input::InjectStatus::Applied);
    (void)desk.key_events(w);
    ASSERT_EQ(replay.inject(Body{Body::InputKey{c.scan, c.extended, true}}), input::InjectStatus::Applied);
    ASSERT_EQ(replay.inject(Body{Body::InputKey{c.scan, c.extended, false}}), input::InjectStatus::Applied);
    EXPECT_EQ(desk.key_events(w), (std::vector<std::pair<int, unsigned>>{{KeyPress, c.keycode}, {KeyRelease, c.keycode}}))
        << c.name;
  }
  EXPECT_FALSE(desk.anything_pressed());
}

// A mapping the desktop changes during remote control is followed at once: a
// letter key turned into Super is a lone modifier from its next press.
TEST(X11Replay, AKeyboardMappingChangedDuringControlIsFollowed) {
  test::Xvfb xvfb;
  Desk desk;
  const Window w = desk.focused_window();
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Applied);
  run("xmodmap -e 'keycode 38 = Super_L'");
  ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Applied);
  ASSERT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, false}}), input::InjectStatus::Applied);
  EXPECT_EQ(desk.key_events(w), (std::vector<std::pair<int, unsigned>>{{KeyPress, 38}, {KeyRelease, 38}}));
}

TEST(X11Replay, NothingIsInjectedWhileLogindSaysTheSessionIsLockedAndNoInjectionWaitsForIt) {
  // logind answers two seconds late, and says the session is locked.
  test::FakeLogind logind(true, 2000);
  test::Xvfb xvfb;
  Desk desk;
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  // While its first answer is awaited nothing is injected (a look at the
  // lock is a value read, not a call).
  EXPECT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Failed);
  const auto until = [&](input::InjectStatus wanted, const Body& body) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (replay.inject(body) != wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  std::this_thread::sleep_for(3s);  // logind has answered: locked
  EXPECT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Failed);
  logind.answer_delay_ms = 0;
  logind.set_locked(false);
  ASSERT_TRUE(until(input::InjectStatus::Applied, Body{Body::InputBegin{1, 0, 0}}));
  logind.set_locked(true);
  ASSERT_TRUE(until(input::InjectStatus::Failed, Body{Body::InputMove{0, 0}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Failed);
    EXPECT_EQ(replay.inject(Body{Body::InputMove{5, 5}}), input::InjectStatus::Failed);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(desk.anything_pressed());
  logind.set_locked(false);
  ASSERT_TRUE(until(input::InjectStatus::Applied, Body{Body::InputMove{0, 0}}));
  // Another user's session shown (this one not active) counts as locked.
  logind.set_active(false);
  EXPECT_TRUE(until(input::InjectStatus::Failed, Body{Body::InputMove{0, 0}}));
}

// An answer from logind that cannot be read counts as locked until a readable
// one says otherwise: each row starts the replay against a stand-in of its
// own, makes logind's answer unreadable (from the first answer on, or after a
// readable "unlocked"), and ends with a readable "unlocked" change.
TEST(X11Replay, AnAnswerThatCannotBeReadCountsAsLockedUntilAReadableOneSaysOtherwise) {
  using Hint = test::FakeLogind::Hint;
  using protocol::Body;
  using input::InjectStatus;
  struct Case {
    const char* name;
    Hint first;                                    // how GetAll answers LockedHint
    std::function<void(test::FakeLogind&)> later;  // what then makes it unreadable
  };
  const Case cases[] = {
      {"LockedHint as a string", Hint::String, nullptr},
      {"LockedHint inside a second variant", Hint::Nested, nullptr},
      {"no LockedHint", Hint::Missing, nullptr},
      {"a change of LockedHint to a string", Hint::Boolean,
       [](test::FakeLogind& logind) { logind.change_hint(g_variant_new_string("no")); }},
      {"a re-read that fails", Hint::Boolean,
       [](test::FakeLogind& logind) {
         logind.hint = Hint::Failed;
         logind.invalidate_hint();
       }},
      {"logind back without LockedHint", Hint::Boolean,
       [](test::FakeLogind& logind) {
         logind.hint = Hint::Missing;
         logind.restart();
       }},
  };
  test::Xvfb xvfb;
  const auto check = [](const Case& c) {
    test::FakeLogind logind;  // unlocked and active
    logind.hint = c.first;
    auto backend = platform::open_xtest_injection();
    ASSERT_TRUE(backend) << backend.error();
    input::Replay replay(std::move(*backend));
    // Each look begins control afresh.
    const auto begin = [&] {
      (void)replay.release_all();
      return replay.inject(Body{Body::InputBegin{1, 0, 0}});
    };
    if (c.later) {
      ASSERT_TRUE(until(InjectStatus::Applied, begin)) << "a readable unlocked answer";
      c.later(logind);
      ASSERT_TRUE(until(InjectStatus::Failed, begin));
    } else {
      ASSERT_TRUE(until(InjectStatus::Failed, [&] {
        return logind.odd_reads.load() > 0 ? InjectStatus::Failed : InjectStatus::Applied;
      })) << "logind answers";
    }
    // Whatever logind says meanwhile, it stays locked.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(begin(), InjectStatus::Failed);
      std::this_thread::sleep_for(20ms);
    }
    logind.set_locked(false);
    EXPECT_TRUE(until(InjectStatus::Applied, begin)) << "a readable unlocked change";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// What logind said before never outlives what it says now: a readable Active
// alone does not end a lock that cannot be read, an answer to a read that a
// newer value has overtaken changes nothing, a read or a lookup of the
// session that fails, or a call left unanswered, is asked again without
// waiting for logind's next change (whatever came between), a logind that
// comes back counts as unknown until it has answered, and one that has gone
// is not asked (its last word stands). Each row starts from a readable
// "unlocked" against a stand-in of its own.
TEST(X11Replay, WhatLogindSaidBeforeNeverOutlivesWhatItSaysNow) {
  using Hint = test::FakeLogind::Hint;
  using protocol::Body;
  using input::InjectStatus;
  test::Xvfb xvfb;
  struct Rig {
    test::FakeLogind logind;  // unlocked and active
    std::optional<input::Replay> replay;
    Rig() {
      auto backend = platform::open_xtest_injection();
      if (!backend) throw std::runtime_error("XTest injection cannot be opened");
      replay.emplace(std::move(*backend));
    }
    // Each look begins control afresh.
    InjectStatus begin() {
      (void)replay->release_all();
      return replay->inject(Body{Body::InputBegin{1, 0, 0}});
    }
    // Whether every look for `span` gives `wanted`.
    bool stays(InjectStatus wanted, std::chrono::milliseconds span) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        if (begin() != wanted) return false;
        std::this_thread::sleep_for(50ms);
      }
      return true;
    }
  };
  const struct {
    const char* name;
    std::function<void(Rig&)> run;
  } cases[] = {
      {"a change that cannot be read, its re-read failing, then Active alone",
       [](Rig& rig) {
         rig.logind.hint = Hint::Failed;
         rig.logind.emit_unreadable_change();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         rig.logind.set_active(true);
         EXPECT_TRUE(rig.stays(InjectStatus::Failed, 1500ms)) << "Active alone says nothing of the lock";
         rig.logind.hint = Hint::Boolean;
         rig.logind.set_locked(false);
         EXPECT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }));
       }},
      {"a re-read left unanswered, overtaken by a readable unlocked",
       [](Rig& rig) {
         rig.logind.reads_to_leave = 1;
         rig.logind.invalidate_hint();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         std::this_thread::sleep_for(1s);
         rig.logind.set_locked(false);
         ASSERT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }));
         EXPECT_TRUE(rig.stays(InjectStatus::Applied, 6s)) << "the late read's timeout changed the lock";
       }},
      {"a re-read that fails once",
       [](Rig& rig) {
         rig.logind.reads_to_fail = 1;
         rig.logind.invalidate_hint();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         EXPECT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }))
             << "asked again, with no change from logind";
       }},
      {"a re-read that fails, then logind back and refusing the session at first",
       [](Rig& rig) {
         rig.logind.reads_to_fail = 1;
         rig.logind.invalidate_hint();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         // Before the read is asked again, logind restarts and refuses its
         // first lookup at once (by the pid, then the "auto" session's id).
         rig.logind.no_session = true;
         rig.logind.restart();
         ASSERT_TRUE(until(true, [&] { return rig.logind.refusals.load() >= 2; }));
         rig.logind.no_session = false;
         EXPECT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }))
             << "the session looked up again, with no change from logind";
       }},
      {"re-reads left unanswered, then answered",
       [](Rig& rig) {
         rig.logind.reads_to_leave = 2;
         rig.logind.invalidate_hint();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         EXPECT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }, 40s))
             << "asked again after each read left unanswered, with no change from logind";
         EXPECT_EQ(rig.logind.reads_to_leave.load(), 0) << "both reads left unanswered were asked";
       }},
      {"a re-read that fails, overtaken by a readable unlocked, then logind gone",
       [](Rig& rig) {
         rig.logind.reads_to_fail = 1;
         rig.logind.invalidate_hint();
         ASSERT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }));
         rig.logind.set_locked(false);
         ASSERT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); }));
         rig.logind.leave();
         EXPECT_TRUE(rig.stays(InjectStatus::Applied, 3s)) << "logind's last word, unlocked, stands";
       }},
      {"logind back and silent",
       [](Rig& rig) {
         rig.logind.silent = true;
         rig.logind.restart();
         EXPECT_TRUE(until(InjectStatus::Failed, [&] { return rig.begin(); }, 2s))
             << "replayed on logind's word from before it left";
         EXPECT_TRUE(rig.stays(InjectStatus::Failed, 7s)) << "a silent logind's timeouts unlocked it";
         rig.logind.silent = false;
         EXPECT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); })) << "asked again once it answers";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(until(InjectStatus::Applied, [&] { return rig.begin(); })) << "a readable unlocked answer";
    c.run(rig);
  }
}

// When the lock cannot be known: no logind on the bus, or no session of ours,
// leaves it to the X screen saver (off here); once logind has answered and
// gone away, its last answer stands.
TEST(X11Replay, WithoutLogindTheScreenSaverDecidesAndItsLastAnswerStandsOnceItHasGone) {
  using protocol::Body;
  using input::InjectStatus;
  test::Xvfb xvfb;
  // `before` runs before the replay opens; `after` once input is replayed.
  const auto check = [](const std::function<void(test::FakeLogind&)>& before,
                        const std::function<void(test::FakeLogind&)>& after, InjectStatus wanted) {
    test::FakeLogind logind;  // unlocked and active
    before(logind);
    auto backend = platform::open_xtest_injection();
    ASSERT_TRUE(backend) << backend.error();
    input::Replay replay(std::move(*backend));
    const auto begin = [&] {
      (void)replay.release_all();
      return replay.inject(Body{Body::InputBegin{1, 0, 0}});
    };
    ASSERT_TRUE(until(InjectStatus::Applied, begin));
    after(logind);
    ASSERT_TRUE(until(wanted, begin));
    logind.leave();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(begin(), wanted);
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto nothing = [](test::FakeLogind&) {};
  {
    SCOPED_TRACE("no logind on the bus");
    check([](test::FakeLogind& logind) { logind.leave(); }, nothing, InjectStatus::Applied);
  }
  {
    SCOPED_TRACE("no session of ours");
    check([](test::FakeLogind& logind) { logind.no_session = true; }, nothing, InjectStatus::Applied);
  }
  {
    SCOPED_TRACE("logind gone after saying unlocked");
    check(nothing, nothing, InjectStatus::Applied);
  }
  {
    SCOPED_TRACE("logind gone after saying locked");
    check(nothing, [](test::FakeLogind& logind) { logind.set_locked(true); }, InjectStatus::Failed);
  }
}

// The whole-program harness with the X11 services, in a network namespace of
// its own and with a home of its own: `environment` runs in the child before
// the harness starts, and `ready` is polled (20 s at most) before the quit
// goes. The guard only keeps a hang from holding up the run.
struct HarnessEnd {
  bool ended = false;
  int status = -1;
  std::string last_line;
  std::chrono::milliseconds after_quit{0};
};
HarnessEnd quit_harness(const std::string& name, const std::function<void()>& environment,
                        const std::function<bool()>& ready) {
  HarnessEnd end;
  const std::string ns = "wf-" + name + "-" + std::to_string(getpid());
  if (std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()) != 0) {
    ADD_FAILURE() << "no namespace";
    return end;
  }
  struct Namespace {
    std::string name;
    ~Namespace() { (void)std::system(("ip netns del " + name).c_str()); }
  } namespace_{ns};
  const auto home = std::filesystem::temp_directory_path() / ("wf-" + name + "-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return end;
  }
  const pid_t harness = ::fork();
  if (harness == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    environment();
    ::execlp("ip", "ip", "netns", "exec", ns.c_str(), WF_HEADLESS, "--desktop", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* output = ::fdopen(out[0], "r");
  char line[1 << 16];
  const bool started = std::fgets(line, sizeof line, output) != nullptr;
  EXPECT_TRUE(started) << "the harness started";
  if (started) {
    EXPECT_TRUE(until(input::InjectStatus::Applied,
                      [&] { return ready() ? input::InjectStatus::Applied : input::InjectStatus::Failed; }));
  }
  const std::string quit = "{\"quit\":true}\n";
  EXPECT_EQ(::write(in[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  const auto quitted = std::chrono::steady_clock::now();
  const auto guard = quitted + 10s;
  while (::waitpid(harness, &end.status, WNOHANG) == 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(20ms);
  end.after_quit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitted);
  end.ended = WIFEXITED(end.status) || WIFSIGNALED(end.status);
  if (!end.ended) {
    ::kill(harness, SIGKILL);
    ::waitpid(harness, &end.status, 0);
  }
  while (std::fgets(line, sizeof line, output) != nullptr) end.last_line = line;
  std::fclose(output);
  ::close(in[1]);
  std::filesystem::remove_all(home);
  return end;
}

// The harness stops on a quit while logind never answers.
TEST(X11Replay, TheHarnessStopsWhileLogindNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the harness runs in a network namespace, which needs root";
  test::FakeLogind logind;
  logind.silent = true;
  test::Xvfb xvfb;
  // The controller is up and the session watch has asked logind, in vain.
  const auto end = quit_harness("silent-logind", [] {}, [&] { return logind.calls.load() > 0; });
  EXPECT_TRUE(end.ended) << "the harness did not end after the quit while logind was silent";
  if (end.ended) {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    EXPECT_EQ(end.last_line, "{\"stopped\":true}\n");
  }
}

// With a system bus that takes the connection and never speaks (a hung bus
// daemon), and with a display but no session bus (where GLib would start one
// of its own), the harness with the X11 services, effects included, still
// stops on a quit, and no session bus is ever started for it.
TEST(X11Replay, TheHarnessStopsOnASilentSystemBusAndStartsNoSessionBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the harness runs in a network namespace, which needs root";
  const auto folder = std::filesystem::temp_directory_path() / ("wf-silent-system-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "bin");
  // GLib starts a session bus with the dbus-launch it finds first on the
  // search path: this one says it was asked, and keeps its caller waiting a
  // while as a slow one would.
  const auto launched = folder / "launched";
  std::ofstream(folder / "bin" / "dbus-launch") << "#!/bin/sh\ntouch '" << launched.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(folder / "bin" / "dbus-launch", std::filesystem::perms::owner_all);
  test::SilentBus silent((folder / "bus").string());
  test::Xvfb xvfb;
  const std::string system_bus = silent.address();
  const std::string path = (folder / "bin").string() + ":" + std::getenv("PATH");
  // The session watch and the effects have both reached for the system bus
  // (the effects after their settings, where GLib would start a session bus).
  const auto end = quit_harness(
      "silent-system-bus",
      [&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("PATH", path.c_str(), 1);
      },
      [&] { return silent.connections() >= 2; });
  EXPECT_TRUE(end.ended) << "the harness did not end after the quit on a silent system bus";
  if (end.ended) {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    EXPECT_EQ(end.last_line, "{\"stopped\":true}\n");
    std::printf("the harness ended %lld ms after the quit\n", static_cast<long long>(end.after_quit.count()));
  }
  EXPECT_FALSE(std::filesystem::exists(launched)) << "a session bus was started";
  std::filesystem::remove_all(folder);
}

TEST(X11Replay, NothingIsInjectedWhileTheScreenSaverHoldsTheScreen) {
  test::Xvfb xvfb;
  Desk desk;
  auto backend = platform::open_xtest_injection();
  ASSERT_TRUE(backend) << backend.error();
  input::Replay replay(std::move(*backend));
  using protocol::Body;
  ASSERT_EQ(replay.inject(Body{Body::InputBegin{1, 0, 0}}), input::InjectStatus::Applied);
  XForceScreenSaver(desk.display(), ScreenSaverActive);
  XSync(desk.display(), False);
  std::this_thread::sleep_for(300ms);  // past the injector's look at the lock
  EXPECT_EQ(replay.inject(Body{Body::InputKey{0x1E, false, true}}), input::InjectStatus::Failed);
  EXPECT_FALSE(desk.anything_pressed());
}

}  // namespace
