// Reading pasted files through the FUSE mount against reading the staged file
// directly (both from the page cache), and how soon a reader waiting in the
// mount gets bytes that have just been reported. Needs FUSE; prints figures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "clipboard/listener.hpp"
#include "files/progressive.hpp"
#include "platform/fs.hpp"
#include "platform/virtual_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds since `t` on the steady clock, as a double, so spans shorter than a
// millisecond keep their fraction.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds a manifest for one transfer holding a single top-level regular file "big.bin" of `size`
// bytes, with file_count and total_bytes matching that one entry.
protocol::Manifest manifest_of(std::uint64_t size) {
  protocol::Manifest m;
  m.transfer_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  m.event_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.source_device = "gc_" + std::string(64, 'a');
  m.top_level = {"big.bin"};
  m.entries = {{"big.bin", protocol::EntryKind::File, size, std::nullopt}};
  m.file_count = 1;
  m.total_bytes = size;
  return m;
}

// Reads the whole file in 128 KiB reads; MB/s.
double read_rate(const std::string& path, std::uint64_t size) {
  // 128 << 10 = 131072 bytes per read call.
  std::vector<char> buf(128 << 10);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const auto start = Clock::now();
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
  const double s = seconds_since(start);
  ::close(fd);
  // A short read, where total differs from size, reports 0 MB/s instead of a rate over part of the
  // file.
  if (total != size) return 0;
  // Bytes divided by 2^20 gives MiB, then divided by seconds; for example, 256 MiB read in 0.5 s
  // gives 512.
  return static_cast<double>(size) / (1 << 20) / s;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("wf-paste-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "run");
  auto mount = platform::mount_paste_folder((root / "run/wickerfrond/paste").string());
  // Without a mount there is nothing to compare, so the bench removes its temporary root and exits
  // with 0.
  if (!mount) {
    std::printf("paste mount: FUSE cannot mount here, nothing measured\n");
    fs::remove_all(root);
    return 0;
  }
  // 256ull << 20 = 268435456 bytes, or 256 MiB.
  constexpr std::uint64_t kSize = 256ull << 20;
  runtime::CancellationToken token;
  auto receive = files::progressive::prepare_incoming_paste((root / "cache").string(), manifest_of(kSize), token);
  if (!receive) return 1;
  auto pr = *receive;
  // The offered entries and the source that serves their bytes both come from `pr`, so reads in
  // the mount are answered from this staged receive.
  auto folder = (*mount)->add_offer(clipboard::paste_entries(pr->manifest()), clipboard::paste_source(pr));
  if (!folder) return 1;

  // Latency: a reader waits in the mount for bytes not yet reported; the
  // writer appends and reports them.
  auto fd = platform::fs::open_beneath(pr->staging().root_fd(), "big.bin", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return 1;
  std::vector<char> chunk(1 << 20, 'x');
  std::vector<double> waits;
  const int reader = ::open((*folder + "/big.bin").c_str(), O_RDONLY);
  std::uint64_t written = 0;
  for (int i = 0; i < 50; ++i) {
    Clock::time_point reported;
    // The reader asks for the 4 KiB just past what has been reported, so it has to wait in the
    // mount until set_file_progress below covers that offset.
    std::thread t([&] {
      char b[4096];
      (void)::pread(reader, b, sizeof b, static_cast<off_t>(written));
    });
    // The 20 ms pause lets the reader thread reach pread and start waiting before those bytes
    // exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)platform::fs::write_all(fd->get(), chunk.data(), 4096);
    written += 4096;
    // The clock starts after the write but before the report, so each sample measures only the
    // delay from report to wakeup.
    reported = Clock::now();
    (void)pr->set_file_progress(0, written);
    t.join();
    // Microseconds from the report until the reader returned; there are 50 samples in all.
    waits.push_back(seconds_since(reported) * 1e6);
  }
  // The rest of the file, then completion.
  while (written < kSize) {
    // The rest goes in 1 MiB chunks, and the last chunk is cut to what remains, so written ends
    // exactly at kSize.
    const auto n = std::min<std::uint64_t>(chunk.size(), kSize - written);
    (void)platform::fs::write_all(fd->get(), chunk.data(), n);
    written += n;
  }
  (void)pr->set_file_progress(0, kSize);
  pr->mark_file_complete(0);
  (void)pr->mark_all_complete();
  ::close(reader);

  // Sorting puts the median at index size/2 and the worst case at back().
  std::sort(waits.begin(), waits.end());
  const std::string staged = pr->staging_root() + "/big.bin";
  (void)read_rate(staged, kSize);  // into the page cache
  // The second read of the staged file comes from the page cache, like the mounted read that
  // follows.
  const double direct = read_rate(staged, kSize);
  const double mounted = read_rate(*folder + "/big.bin", kSize);
  std::printf("paste mount read: %.0f MB/s (staged file read directly: %.0f MB/s, ratio %.2f)\n", mounted, direct,
              direct > 0 ? mounted / direct : 0.0);
  std::printf("waiting reader woken after a report: median %.0f us, worst %.0f us (of %zu)\n",
              waits[waits.size() / 2], waits.back(), waits.size());
  // The mount is released before the receive it reads from, and the temporary root is removed
  // last.
  mount->reset();
  pr.reset();
  fs::remove_all(root);
  return 0;
}
