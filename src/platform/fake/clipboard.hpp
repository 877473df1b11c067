// A clipboard backend in memory for tests: its own thread, a
// clipboard of formats, other applications' copies on request, reads that
// finish on a later turn of the loop, and reads or writes that fail N times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.hpp"

namespace platform::fake {

class MemoryClipboard final : public platform::ClipboardBackend {
 public:
  using Forms = std::map<ClipboardFormat, std::string>;
  using Clock = std::chrono::steady_clock;

  ~MemoryClipboard() override { stop(); }

  VoidResult start(platform::ClipboardHost& host) override {
    if (fail_start) return fail(UserErrorKind::Permission);
    host_ = &host;
    thread_ = std::thread([this] { loop(); });
    return {};
  }
  bool wake() override {
    return post([this] { host_->on_wake(); });
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !thread_.joinable()) return;
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // ---- from the test's thread ----

  // Another application copies `forms` (the owner also owns the manager's
  // selection when `manager`).
  void copy(Forms forms, bool manager = false) {
    post([this, forms = std::move(forms), manager] {
      forms_ = forms;
      manager_ = manager;
      own_files_ = false;
      ++sequence_;
      notify_changed();
    });
  }
  // A notice for the current content again (the sequence does not move).
  void renotify() {
    post([this] { host_->on_clipboard_changed(); });
  }
  void resume() {
    post([this] { host_->on_resumed(); });
  }
  // These two take effect before they return: a command already queued may
  // be served before a later posted task runs.
  void busy_reads(int n) {
    on_thread([this, n] { busy_reads_ = n; return 0; });
  }
  void busy_writes(int n) {
    on_thread([this, n] { busy_writes_ = n; return 0; });
  }
  // Waits until nothing is left to do: no notice or read result queued and no
  // retry armed.
  void settle() {
    while (!on_thread([this] { return queue_.empty() && !retry_at_; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Runs `f` on the backend's thread and waits for it.
  template <class F>
  auto on_thread(F f) -> decltype(f()) {
    std::promise<decltype(f())> done;
    auto future = done.get_future();
    post([&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return future.get();
  }
  Forms forms() {
    return on_thread([this] { return forms_; });
  }
  std::uint32_t current_sequence() {
    return on_thread([this] { return sequence_; });
  }
  int reads_started() {
    return on_thread([this] { return reads_; });
  }

  bool fail_start = false;

  // ---- thread only ----

  std::uint32_t sequence() override { return sequence_; }

  void start_read(const platform::ClipboardRead& read) override {
    ++reads_;
    const std::uint64_t id = ++read_id_;
    platform::ClipboardData data;
    if (busy_reads_ > 0) {
      --busy_reads_;
    } else {
      data = answer(read);
    }
    // Finishes on a later turn, as a conversion would.
    queue_.push_back([this, id, data = std::move(data)]() mutable {
      if (read_id_ == id) host_->on_read_done(std::move(data));
    });
  }
  void cancel_read() override { ++read_id_; }
  void set_retry_timer(std::chrono::milliseconds after) override { retry_at_ = Clock::now() + after; }
  void kill_retry_timer() override { retry_at_.reset(); }
  void set_check_timer(std::optional<std::chrono::milliseconds> every) override {
    check_every_ = every;
    check_at_ = every ? std::optional(Clock::now() + *every) : std::nullopt;
  }
  std::optional<std::uint32_t> write_text(const std::string& utf8) override {
    if (busy_writes_ > 0) {
      --busy_writes_;
      return std::nullopt;
    }
    forms_ = {{ClipboardFormat::Utf8Text, utf8}};
    own_files_ = false;
    manager_ = false;
    ++sequence_;
    notify_changed();
    return sequence_;
  }
  std::optional<std::uint32_t> write_files(const std::string& uri_list, const std::string& gnome_files,
                                           const std::string& origin) override {
    if (busy_writes_ > 0) {
      --busy_writes_;
      return std::nullopt;
    }
    forms_ = {{ClipboardFormat::UriList, uri_list},
              {ClipboardFormat::GnomeFiles, gnome_files},
              {ClipboardFormat::RemoteOrigin, origin}};
    own_files_ = true;
    manager_ = false;
    ++sequence_;
    notify_changed();
    return sequence_;
  }
  void release_files() override {
    if (!own_files_) return;
    forms_.clear();
    own_files_ = false;
    ++sequence_;
    notify_changed();
  }

 private:
  platform::ClipboardData answer(const platform::ClipboardRead& read) const {
    platform::ClipboardData data;
    data.ok = true;
    data.manager_owned = manager_;
    auto pick = [&](std::initializer_list<ClipboardFormat> order) -> bool {
      for (auto f : order) {
        auto it = forms_.find(f);
        if (it == forms_.end()) continue;
        const bool text = f == ClipboardFormat::Utf8Text || f == ClipboardFormat::Latin1Text;
        if (it->second.size() > (text ? read.text_cap : read.list_cap)) {
          data.ok = false;
          return true;
        }
        data.format = f;
        data.bytes = it->second;
        return true;
      }
      return false;
    };
    if (read.files_only) {
      pick({ClipboardFormat::UriList, ClipboardFormat::GnomeFiles});
      return data;
    }
    if (forms_.contains(ClipboardFormat::RemoteOrigin)) {
      data.format = ClipboardFormat::RemoteOrigin;
      return data;
    }
    if (!pick({ClipboardFormat::UriList, ClipboardFormat::GnomeFiles}))
      pick({ClipboardFormat::Utf8Text, ClipboardFormat::Latin1Text});
    return data;
  }

  // Owner-change notices reach the host after the call that caused them.
  void notify_changed() {
    queue_.push_back([this] { host_->on_clipboard_changed(); });
  }

  bool post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      posted_.push_back(std::move(f));
    }
    changed_.notify_all();
    return true;
  }

  void loop() {
    for (;;) {
      // Local work first (read results, notices), then posted work, then timers.
      while (!queue_.empty()) {
        auto f = std::move(queue_.front());
        queue_.pop_front();
        f();
      }
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        auto deadline = Clock::now() + std::chrono::seconds(1);
        if (retry_at_) deadline = std::min(deadline, *retry_at_);
        if (check_at_) deadline = std::min(deadline, *check_at_);
        changed_.wait_until(lock, deadline, [&] { return stopping_ || !posted_.empty(); });
        if (stopping_) break;
        if (!posted_.empty()) {
          next = std::move(posted_.front());
          posted_.pop_front();
        }
      }
      if (next) {
        next();
        continue;
      }
      const auto now = Clock::now();
      if (retry_at_ && now >= *retry_at_) {
        retry_at_.reset();
        host_->on_retry_due();
      }
      if (check_at_ && now >= *check_at_) {
        check_at_ = now + *check_every_;
        host_->on_check_due();
      }
    }
    host_->on_stopping();
  }

  platform::ClipboardHost* host_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  bool stopping_ = false;

  // Thread only.
  std::deque<std::function<void()>> queue_;
  Forms forms_;
  bool manager_ = false;
  bool own_files_ = false;
  std::uint32_t sequence_ = 1;
  int busy_reads_ = 0;
  int busy_writes_ = 0;
  int reads_ = 0;
  std::uint64_t read_id_ = 0;
  std::optional<Clock::time_point> retry_at_;
  std::optional<Clock::time_point> check_at_;
  std::optional<std::chrono::milliseconds> check_every_;
};

}  // namespace platform::fake
