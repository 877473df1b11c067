// The handle and its mailbox, and the engine with its thread over the fake
// desktop.
#include "crossing_fx/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <thread>

#include "platform/fake/overlay.hpp"
#include "runtime/log.hpp"

namespace crossing_fx {
namespace {

using namespace std::chrono_literals;
using protocol::ScreenSide;

// The text the page is answered with; empty for a preview that plays.
std::string_view refusal(const VoidResult& r) { return r ? std::string_view() : user_error_text(r.error()); }

// Fixture for the handle alone: a mailbox whose clock reads the steady clock, a handle over it and
// a fake wake signal that counts raises, so each test reads the mailbox right after a handle call.
struct Mailbox : ::testing::Test {
  std::shared_ptr<CrossingFxShared> shared =
      std::make_shared<CrossingFxShared>([] { return std::chrono::steady_clock::now(); });
  CrossingFxHandle handle{shared, std::nullopt};
  std::shared_ptr<platform::fake::FakeWakeSignal> wake = std::make_shared<platform::fake::FakeWakeSignal>();

  // The handle raises wakes through this signal, so the counters below can watch wake->raises
  // move.
  Mailbox() { shared->wake_signal.store(wake); }
};

// Nothing is posted without a peer token and a playable settings word. Once both are set, a Play
// carries fresh sequence 1, the token, the current revision and the side. A seeded play carries
// the seed as its sequence instead.
TEST_F(Mailbox, PlayNeedsAPeerTokenAndAStyle) {
  handle.play_crossing_effect(true, ScreenSide::Left, 1, 2, std::nullopt);
  EXPECT_FALSE(shared->command.has_value());
  // A refused play consumes no number, so the first accepted play still gets seq 1.
  EXPECT_EQ(shared->sequence.load(), 0u) << "no sequence number consumed";

  handle.set_peer_token(5);
  // Play stays refused with this word, unlike with 0x0203 below.
  handle.set_effect_settings(0x0100);
  handle.play_crossing_effect(true, ScreenSide::Left, 1, 2, std::nullopt);
  EXPECT_FALSE(shared->command.has_value());
  EXPECT_EQ(shared->sequence.load(), 0u);

  handle.set_effect_settings(0x0203);
  handle.play_crossing_effect(false, ScreenSide::Below, 1, 2, std::nullopt);
  ASSERT_TRUE(shared->command.has_value());
  // std::get throws unless the posted alternative is a PlayCommand, so this line also checks the
  // command's kind.
  const auto& play = std::get<PlayCommand>(*shared->command);
  EXPECT_EQ(play.seq, 1u);
  EXPECT_TRUE(play.fresh_seq);
  EXPECT_EQ(play.token, 5u);
  EXPECT_EQ(play.revision, shared->effect_revision.load());
  EXPECT_EQ(play.side, ScreenSide::Below);

  // The seed 0xabc becomes the sequence, and fresh_seq false marks it as not drawn from the
  // counter.
  handle.play_crossing_effect(true, ScreenSide::Left, 1, 2, 0xabc);
  EXPECT_EQ(std::get<PlayCommand>(*shared->command).seq, 0xabcu);
  EXPECT_FALSE(std::get<PlayCommand>(*shared->command).fresh_seq);
  EXPECT_EQ(shared->sequence.load(), 1u) << "a seeded play does not advance the sequence";
}

// The expected revision and generation are running totals, because every step acts on the same
// handle.
TEST_F(Mailbox, CountersAndWakes) {
  struct Step {
    const char* name;
    std::function<void()> run;
    std::uint64_t revision, generation;
  };
  // The first two rows show the starting word is 0x0101 and the starting token 0, so storing a
  // value already held bumps nothing. A new settings word bumps both counters, a new token only
  // the revision, cancel_preview only the generation, and cancel_effects both.
  const Step steps[] = {
      {"same settings word", [&] { handle.set_effect_settings(0x0101); }, 0, 0},
      {"new settings word", [&] { handle.set_effect_settings(0x0201); }, 1, 1},
      {"same peer token", [&] { handle.set_peer_token(0); }, 1, 1},
      {"new peer token", [&] { handle.set_peer_token(9); }, 2, 1},
      {"cancel preview", [&] { handle.cancel_preview(); }, 2, 2},
      {"cancel effects", [&] { handle.cancel_effects(); }, 3, 3},
  };
  std::uint64_t raises = 0;
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(shared->effect_revision.load(), step.revision) << step.name;
    EXPECT_EQ(shared->preview_generation.load(), step.generation) << step.name;
    // A wake counts only if the raise counter moved; the sum is zero just for the first row, where
    // nothing changes.
    const bool changed = step.revision + step.generation != 0 && wake->raises != raises;
    // Rows named "same…" must raise no wake, and every other row must raise one.
    EXPECT_EQ(changed, std::string(step.name).rfind("same", 0) != 0) << step.name;
    raises = wake->raises;
    // Without this reset the next row's wake would merge into the pending one and the count would
    // not move.
    shared->wake_pending = false;  // the effects thread took the wake
  }
  // One wake stays queued until the effects thread takes it.
  handle.cancel_effects();
  // The first cancel left wake_pending set, so this one bumps the counters but raises no new wake.
  handle.cancel_effects();
  EXPECT_EQ(wake->raises, raises + 1);
  // A failed wake leaves no wake pending, so the next one is tried.
  shared->wake_pending = false;
  // With the raise failing, the handle clears wake_pending again, so the next change tries a fresh
  // raise.
  wake->fail = true;
  handle.cancel_effects();
  EXPECT_FALSE(shared->wake_pending.load());
}

// post_fx_command only tries the lock. While another holder keeps it, the post returns false at
// once, and once the lock is released the same post succeeds.
TEST_F(Mailbox, APosterNeverWaitsForTheLock) {
  std::unique_lock held(shared->command_lock);
  EXPECT_FALSE(post_fx_command(*shared, PreviewCommand{}));
  held.unlock();
  EXPECT_TRUE(post_fx_command(*shared, PreviewCommand{}));
}

// Each refusal's text is reached by opening one condition at a time. The test shows the off style
// is reported before the disabled flag, that flag before the desktop gates, and the gates before
// the busy lock.
TEST_F(Mailbox, PreviewAnswers) {
  // 80 by 60 is the smallest region accepted; a pixel less on either side, a NaN scale or the
  // far-right x below all get the same refusal.
  EXPECT_TRUE(handle.start_preview({0, 0, 80, 60, 0.5f}));
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 79, 60, 1.0f})), "The local preview area is not available.");
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 80, 59, 1.0f})), "The local preview area is not available.");
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 80, 60, NAN})), "The local preview area is not available.");
  // Here x plus width, 2147483392 + 400, lies past INT32_MAX.
  EXPECT_EQ(refusal(handle.start_preview({0x7fffff00, 0, 400, 60, 1.0f})), "The local preview area is not available.");

  shared->disabled = true;
  // Word 0 is what settings_word gives when effects are turned off, as FromPreferences shows.
  handle.set_effect_settings(0);
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 400, 200, 1.0f})), "Screen crossing effects are off.")
      << "the style comes first";
  // Once a playable style is stored, the disabled flag is the refusal reported.
  handle.set_effect_settings(settings_word({protocol::EffectStyle::Portal, protocol::EffectIntensity::Vivid, true}));
  EXPECT_EQ(shared->settings.load(), 0x0201u);
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 400, 200, 1.0f})),
            "Screen crossing effects are unavailable on this PC.");
  shared->disabled = false;

  // running alone is not enough: with allowed still false the gates' text comes back.
  shared->running = true;
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 400, 200, 1.0f})),
            "Your desktop's animation, high contrast, or power saver settings have paused effects.");
  shared->allowed = true;
  const auto generation = shared->preview_generation.load();
  // With the lock held the post fails, yet preview_generation was already bumped and is not rolled
  // back.
  std::unique_lock held(shared->command_lock);
  EXPECT_EQ(refusal(handle.start_preview({0, 0, 400, 200, 1.0f})), "The local preview is busy. Try again.");
  EXPECT_EQ(shared->preview_generation.load(), generation + 1) << "the increment stands";
}

// settings_word is checked against fixed words, and style_of and intensity_of are read back from
// them.
TEST(SettingsWord, FromPreferences) {
  using protocol::EffectIntensity, protocol::EffectStyle;
  EXPECT_EQ(settings_word({EffectStyle::Portal, EffectIntensity::Vivid, true}), 0x0201u);
  EXPECT_EQ(settings_word({EffectStyle::ParticleJump, EffectIntensity::Subtle, true}), 0x0003u);
  EXPECT_EQ(settings_word({EffectStyle::Ripple, EffectIntensity::Standard, false}), 0u);
  // Words settings_word never produces still read back as the style and intensity expected here.
  EXPECT_EQ(style_of(0x0004), 1);
  EXPECT_EQ(style_of(0x01ff), 1);
  EXPECT_EQ(intensity_of(0x0701), 1);
  EXPECT_EQ(intensity_of(0x0001), 0);
  EXPECT_EQ(intensity_of(0x0201), 2);
}

// The engine on its own thread over the fake desktop.
TEST(Engine, PlaysOnItsThreadAndStops) {
  // This counter is shared with the opener's desktop, which bumps it on the engine thread at every
  // present.
  auto presents = std::make_shared<std::atomic<int>>(0);
  // The opener runs on the engine's thread and builds one 1000 by 800 monitor at scale 1.
  auto fx = start_crossing_fx([presents]() -> Result<platform::EffectsDesktop> {
    auto fake = std::make_unique<platform::fake::FakeOverlay>();
    fake->monitors = {{0, 0, 1000, 800, 1.0f}};
    fake->on_present = [presents] { ++*presents; };
    return platform::EffectsDesktop{std::move(fake), std::make_unique<platform::fake::FakeSystemState>()};
  });
  // Polls at most 1000 times, 10 ms apart, then returns the last reading, so a timeout fails the
  // assertion rather than hanging.
  const auto wait_for = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return fx->shared()->running.load(); }));
  ASSERT_TRUE(fx->start_preview({100, 100, 400, 200, 1.0f}));
  EXPECT_TRUE(wait_for([&] { return *presents > 3; })) << "the preview's frames";
  // A play is refused without a peer token, so one is set first.
  fx->set_peer_token(3);
  const int before = *presents;
  fx->play_crossing_effect(false, ScreenSide::Left, 0, 400, std::nullopt);
  EXPECT_TRUE(wait_for([&] { return *presents > before; })) << "the play's frames";
  // After stop, running is false and the wake signal is gone, and later posts are refused.
  fx->stop();
  EXPECT_FALSE(fx->shared()->running.load());
  EXPECT_EQ(fx->shared()->wake_signal.load(), nullptr);
  fx->stop();  // a second stop finds no thread
  EXPECT_FALSE(post_fx_command(*fx->shared(), PreviewCommand{}));
}

// An opener that fails outright disables effects. Plays are then dropped without posting, previews
// answer unavailable, and the log carries the opener's message as the cause.
TEST(Engine, ADesktopThatCannotOpenDisablesEffects) {
  logging::CaptureSink log;
  auto fx = start_crossing_fx([]() -> Result<platform::EffectsDesktop> {
    return fail(UserErrorKind::State, "no display");
  });
  // Waits for the engine thread to record the failure.
  for (int i = 0; i < 1000 && !fx->shared()->disabled.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fx->shared()->disabled.load());
  fx->set_peer_token(3);
  fx->play_crossing_effect(true, ScreenSide::Left, 0, 400, std::nullopt);
  EXPECT_FALSE(fx->shared()->command.has_value());
  EXPECT_EQ(refusal(fx->start_preview({0, 0, 400, 200, 1.0f})), "Screen crossing effects are unavailable on this PC.");
  fx->stop();
  EXPECT_TRUE(log.contains("gromwellcap_sorn::crossing_fx: Crossing effects disabled; core sharing is unchanged cause=\"no display\""))
      << ::testing::PrintToString(log.lines());
}

// A desktop that refuses for now (an X server starting, or resetting as its
// last client leaves) is asked again; any other failure, or one that lasts,
// disables effects; a stop while waiting to ask again ends the thread at once.
TEST(Engine, ADesktopThatRefusesForNowIsAskedAgain) {
  // A refusal with resource_unavailable_try_again is the kind the engine asks about again, per the
  // table below.
  const auto busy = [] {
    return fail(UserErrorKind::State, "no display yet", std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  struct Case {
    const char* name;
    int refusals;  // refusals before it opens; -1 never opens
    bool retryable;
    bool runs;
    int calls;
  };
  // The first row opens on call 3 and runs. The second is a plain failure that disables after one
  // call. The third refuses for now on every call and disables after seven.
  const Case cases[] = {
      {"opens on the third try", 2, true, true, 3},
      {"refuses for good", -1, false, false, 1},
      {"refuses for now, for ever", -1, true, false, 7},
  };
  for (const Case& c : cases) {
    logging::CaptureSink log;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Each call counts itself and fails for its first c.refusals calls, or on every call when
    // refusals is negative.
    auto fx = start_crossing_fx([&c, calls, busy]() -> Result<platform::EffectsDesktop> {
      const int call = ++*calls;
      if (c.refusals >= 0 && call > c.refusals)
        return platform::EffectsDesktop{std::make_unique<platform::fake::FakeOverlay>(),
                                        std::make_unique<platform::fake::FakeSystemState>()};
      if (c.retryable) return busy();
      return fail(UserErrorKind::State, "no display");
    });
    // Waits until the engine either runs or disables, whichever comes first.
    for (int i = 0; i < 1000 && !fx->shared()->running.load() && !fx->shared()->disabled.load(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fx->shared()->running.load(), c.runs) << c.name;
    EXPECT_EQ(fx->shared()->disabled.load(), !c.runs) << c.name;
    EXPECT_EQ(calls->load(), c.calls) << c.name;
    fx->stop();
    EXPECT_EQ(log.contains("Crossing effects disabled"), !c.runs) << c.name;
  }

  // Stopped while it waits to ask again: the opener answers only once the
  // stop has begun.
  logging::CaptureSink log;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto engine = std::make_shared<std::atomic<CrossingFxShared*>>(nullptr);
  // The opener spins until the shared state is published and its closing flag set, so its one
  // refusal arrives only after stop has begun.
  auto fx = start_crossing_fx([calls, engine, busy]() -> Result<platform::EffectsDesktop> {
    ++*calls;
    while (engine->load() == nullptr || !engine->load()->closing.load()) std::this_thread::sleep_for(1ms);
    return busy();
  });
  // Publishing the pointer is what lets the opener see closing at all.
  engine->store(fx->shared().get());
  fx->stop();
  EXPECT_EQ(calls->load(), 1) << "no more tries after the stop";
  EXPECT_FALSE(fx->shared()->disabled.load()) << "a stop is not a failure";
  EXPECT_FALSE(log.contains("Crossing effects disabled"));
}

}  // namespace
}  // namespace crossing_fx
