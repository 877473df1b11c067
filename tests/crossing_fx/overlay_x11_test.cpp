// The engine on a real X server (Xvfb), with and without a compositor: a
// crossing maps a depth-32 override-redirect window of the effect's size whose
// pixels reach the screen; without a compositor nothing is mapped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crossing_fx/engine.hpp"
#include "png.hpp"

namespace crossing_fx {
namespace {

using namespace std::chrono_literals;

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// An Xvfb on a free display; the display's name, or none.
std::optional<std::string> start_xvfb(Child& server) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(fds[1]);
  server = Child(pid);
  std::string number;
  char ch = 0;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  if (number.empty()) return std::nullopt;
  return ":" + number;
}

Child start_program(const char* program) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp(program, program, nullptr);
    _exit(127);
  }
  return Child(pid);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~Connection() { xcb_disconnect(c); }

  bool compositor_running() {
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    if (atom == nullptr) return false;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool running = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    std::free(atom);
    return running;
  }

  struct Mapped {
    std::int32_t x, y;
    std::uint32_t width, height;
  };
  // Mapped override-redirect windows of depth 32 among the root's children.
  std::vector<Mapped> overlays() {
    std::vector<Mapped> found;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree == nullptr) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
      auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
      if (attributes != nullptr && geometry != nullptr && attributes->override_redirect &&
          attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->depth == 32)
        found.push_back({geometry->x, geometry->y, geometry->width, geometry->height});
      std::free(attributes);
      std::free(geometry);
    }
    std::free(tree);
    return found;
  }

  // The screen's pixels in a rectangle (0x00RRGGBB).
  std::vector<std::uint32_t> screen(const Mapped& area) {
    std::vector<std::uint32_t> pixels;
    auto* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0u),
        nullptr);
    if (image == nullptr) return pixels;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
    pixels.assign(data, data + xcb_get_image_data_length(image) / 4);
    for (auto& p : pixels) p &= 0xffffff;
    std::free(image);
    return pixels;
  }
};

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Desktop : ::testing::Test {
  Child server, compositor;
  std::string display;

  void start(bool with_compositor) {
    const auto name = start_xvfb(server);
    ASSERT_TRUE(name.has_value()) << "Xvfb did not start";
    display = *name;
    setenv("DISPLAY", display.c_str(), 1);
    // Settings in memory: no session bus is started for this display (one
    // started on it would end this process when the display goes away).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (with_compositor) {
      compositor = start_program("xcompmgr");
      Connection x(display);
      ASSERT_TRUE(eventually([&] { return x.compositor_running(); })) << "xcompmgr did not take the screen";
    }
  }
};

// Plays arriving crossings at (512, 384) until one look finds the overlay
// playing: an effect lasts 300 ms, and on a loaded machine a look may miss it.
// The overlay must have `expected`'s place and size and show the effect.
// With `strict` off an overlay of another size is passed over (a setting
// that changes it may reach the effects thread after a first play).
bool look_for_effect(CrossingFxHandle& fx, Connection& x, const Connection::Mapped& expected, bool strict,
                     std::vector<std::uint32_t>* shot_out = nullptr) {
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    fx.play_crossing_effect(true, protocol::ScreenSide::Left, 512, 384, std::nullopt);
    eventually(
        [&] {
          for (const auto& m : x.overlays()) {
            const bool placed = m.x == expected.x && m.y == expected.y && m.width == expected.width &&
                                m.height == expected.height;
            if (!strict && !placed) continue;
            EXPECT_EQ(m.x, expected.x);
            EXPECT_EQ(m.y, expected.y);
            EXPECT_EQ(m.width, expected.width);
            EXPECT_EQ(m.height, expected.height);
            const std::vector<std::uint32_t> shot = x.screen(m);
            if (shot.size() != std::size_t{m.width} * m.height) continue;
            // The effect never reaches the square's corner, which shows what
            // lies under it: drawn pixels differ from it.
            for (auto p : shot) seen = seen || p != shot.front();
            if (seen && shot_out != nullptr) *shot_out = shot;
          }
          return seen;
        },
        400ms);
  }
  return seen;
}

TEST_F(Desktop, ACrossingShowsAnOverlayWithTheEffectOnScreen) {
  start(true);
  auto fx = start_crossing_fx(platform::open_effects_desktop);
  ASSERT_TRUE(eventually([&] { return fx->shared()->running.load() && fx->shared()->allowed.load(); }));
  fx->set_peer_token(1);
  Connection x(display);
  std::vector<std::uint32_t> shot;
  EXPECT_TRUE(look_for_effect(*fx, x, {392, 264, 240, 240}, true, &shot)) << "no playing overlay was seen";
  EXPECT_TRUE(eventually([&] { return x.overlays().empty(); })) << "the overlay is hidden when the effect ends";
  if (const char* path = std::getenv("WF_FX_SCREENSHOT"); path != nullptr && !shot.empty()) {
    for (auto& p : shot) p |= 0xff000000;
    png::write(path, {240, 240, shot});
  }

  // A preview plays over its rectangle (420 ms for the portal).
  bool previewed = false;
  for (int attempt = 0; attempt < 20 && !previewed; ++attempt) {
    ASSERT_TRUE(fx->start_preview({100, 100, 400, 200, 1.0f}));
    previewed = eventually(
        [&] {
          const auto mapped = x.overlays();
          return mapped.size() == 1 && mapped[0].x == 100 && mapped[0].y == 100 && mapped[0].width == 400 &&
                 mapped[0].height == 200;
        },
        500ms);
  }
  EXPECT_TRUE(previewed) << "no preview overlay was seen";
  EXPECT_TRUE(eventually([&] { return x.overlays().empty(); }));

  // Xft.dpi 192 doubles the effect's size.
  const std::string xrdb = "echo 'Xft.dpi: 192' | DISPLAY=" + display + " xrdb -nocpp -merge";
  ASSERT_EQ(std::system(xrdb.c_str()), 0);
  EXPECT_TRUE(look_for_effect(*fx, x, {272, 144, 480, 480}, false)) << "no overlay at twice the size";
  fx->stop();
}

TEST_F(Desktop, WithoutACompositorNothingIsMapped) {
  start(false);
  // Stopped while its thread is still opening the display: the stop is not lost.
  start_crossing_fx(platform::open_effects_desktop)->stop();
  auto fx = start_crossing_fx(platform::open_effects_desktop);
  ASSERT_TRUE(eventually([&] { return fx->shared()->running.load(); }));
  EXPECT_FALSE(fx->shared()->allowed.load());
  EXPECT_EQ(user_error_text(fx->start_preview({100, 100, 400, 200, 1.0f}).error()), EFFECTS_PAUSED);
  fx->set_peer_token(1);
  Connection x(display);
  for (int i = 0; i < 10; ++i) {
    fx->play_crossing_effect(true, protocol::ScreenSide::Left, 512, 384, std::nullopt);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(x.overlays().empty());
  }
  // A compositor that starts later allows effects.
  compositor = start_program("xcompmgr");
  EXPECT_TRUE(eventually([&] { return fx->shared()->allowed.load(); }));
  fx->stop();
  EXPECT_FALSE(fx->shared()->disabled.load());
}

}  // namespace
}  // namespace crossing_fx
