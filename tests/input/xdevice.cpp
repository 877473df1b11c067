// wf-xdevice: the hardware and the eyes of whole-program input tests and
// benchmarks on one X display ($DISPLAY). Xvfb's own "Xvfb mouse" and "Xvfb
// keyboard" devices are driven through XTestFakeDevice*, so the input arrives
// like a real device's, not as an injection.
//
//   wf-xdevice            reads commands on stdin, one a line; answers one line each:
//     motion DX DY        device motion                          -> ok T (CLOCK_MONOTONIC ns, just before)
//     button N 0|1        device button N up (0) or down (1)     -> ok
//     key EVDEV 0|1       device key                             -> ok T
//     pointer             -> pointer X Y
//     pressed             -> pressed N  (keys and buttons down on the core devices)
//     keys [EVDEV]        -> keys N     (presses of keys with symbols a focused window of ours got;
//                                        of that key alone when one is named)
//     window              maps a window, focuses it, counts key presses -> ok
//     stream HZ N DX DY   N device motions at HZ; -> sent T1 T2 … (CLOCK_MONOTONIC ns)
//   wf-xdevice observe    prints "raw T DX DY" for every XI2 raw motion (its
//                         unaccelerated motion), "key T" for every raw key
//                         press and "at T X Y" for every pointer motion on the
//                         root window (T: CLOCK_MONOTONIC ns), until stdin
//                         closes
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(long long t) {
  timespec ts{static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

int observe(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return 1;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_Motion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd fds[] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
        const long long t = now_ns();
        if (e.xcookie.evtype == XI_RawMotion) {
          const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
          double axis[2] = {0, 0};
          for (int i = 0, k = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i)
            if (XIMaskIsSet(raw->valuators.mask, i)) axis[i] = raw->raw_values[k++];
          std::printf("raw %lld %.0f %.0f\n", t, axis[0], axis[1]);
        }
        if (e.xcookie.evtype == XI_RawKeyPress) std::printf("key %lld\n", t);
        if (e.xcookie.evtype == XI_Motion) {
          const auto* m = static_cast<const XIDeviceEvent*>(e.xcookie.data);
          std::printf("at %lld %d %d\n", t, static_cast<int>(m->root_x), static_cast<int>(m->root_y));
        }
        XFreeEventData(d, &e.xcookie);
      }
    }
    std::fflush(stdout);
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "wf-xdevice: cannot open the display\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "observe") == 0) return observe(d);
  XDevice* mouse = nullptr;
  XDevice* keyboard = nullptr;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(devices[i].name, "Xvfb mouse") == 0) mouse = XOpenDevice(d, devices[i].id);
    if (std::strcmp(devices[i].name, "Xvfb keyboard") == 0) keyboard = XOpenDevice(d, devices[i].id);
  }
  XFreeDeviceList(devices);
  if (!mouse || !keyboard) {
    std::fprintf(stderr, "wf-xdevice: Xvfb's devices are missing\n");
    return 1;
  }
  Window window = None;
  int key_presses = 0;
  int presses_of[256] = {};  // by X keycode
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    if (window != None) {
      XSync(d, False);
      XEvent e;
      while (XCheckWindowEvent(d, window, KeyPressMask, &e))
        if (XLookupKeysym(&e.xkey, 0) != NoSymbol) {
          ++key_presses;
          ++presses_of[e.xkey.keycode & 0xff];
        }
    }
    if (cmd == "motion") {
      int axes[2] = {0, 0};
      in >> axes[0] >> axes[1];
      const long long t = now_ns();
      XTestFakeDeviceMotionEvent(d, mouse, True, 0, axes, 2, CurrentTime);
      XSync(d, False);
      out << "ok " << t;
    } else if (cmd == "button" || cmd == "key") {
      unsigned code = 0;
      int down = 0;
      in >> code >> down;
      const long long t = now_ns();
      if (cmd == "button") XTestFakeDeviceButtonEvent(d, mouse, code, down, nullptr, 0, CurrentTime);
      else XTestFakeDeviceKeyEvent(d, keyboard, code + 8, down, nullptr, 0, CurrentTime);
      XSync(d, False);
      out << "ok " << t;
    } else if (cmd == "pointer" || cmd == "pressed") {
      Window root, child;
      int rx = 0, ry = 0, wx, wy;
      unsigned mask = 0;
      XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
      if (cmd == "pointer") {
        out << "pointer " << rx << ' ' << ry;
      } else {
        char keys[32];
        XQueryKeymap(d, keys);
        int n = __builtin_popcount(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask));
        for (char k : keys) n += __builtin_popcount(static_cast<unsigned char>(k));
        out << "pressed " << n;
      }
    } else if (cmd == "window") {
      window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, 0), DisplayHeight(d, 0), 0, 0, 0);
      XSelectInput(d, window, KeyPressMask);
      XMapWindow(d, window);
      XSync(d, False);
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
      XSync(d, False);
      out << "ok";
    } else if (cmd == "keys") {
      unsigned code = 0;
      if (in >> code) out << "keys " << (code + 8 < 256 ? presses_of[code + 8] : 0);
      else out << "keys " << key_presses;
    } else if (cmd == "stream") {
      int hz = 125, n = 0;
      int axes[2] = {0, 0};
      in >> hz >> n >> axes[0] >> axes[1];
      std::vector<long long> sent;
      const long long period = 1000000000LL / (hz > 0 ? hz : 1);
      long long next = now_ns();
      for (int i = 0; i < n; ++i) {
        sleep_until_ns(next);
        sent.push_back(now_ns());
        XTestFakeDeviceMotionEvent(d, mouse, True, 0, axes, 2, CurrentTime);
        XFlush(d);
        next += period;
      }
      XSync(d, False);
      out << "sent";
      for (long long t : sent) out << ' ' << t;
    } else {
      out << "error unknown command";
    }
    std::cout << out.str() << std::endl;
  }
  XCloseDevice(d, mouse);
  XCloseDevice(d, keyboard);
  XCloseDisplay(d);
  return 0;
}
