// Reading the largest manifest the file channel allows (100,000 entries,
// about 32 MiB of text) in one pass against nlohmann's tree parse of the same
// text, the peak of heap memory the read takes against the size of the record
// it returns, and writing it against nlohmann's dump of the tree.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/manifest.hpp"
#include "report.hpp"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_current.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in a header, so the heap in use and its
// peak can be followed.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  g_current.fetch_sub(*p, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

constexpr std::size_t kEntries = 100'000;

const std::string& manifest_text() {
  static const std::string text = [] {
    protocol::Manifest m;
    m.transfer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m.event_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    m.source_device = "gc_" + std::string(64, 'a');
    m.top_level = {"Projekte"};
    std::string folder = "Projekte/" + std::string(180, 'd');
    m.entries.push_back({"Projekte", protocol::EntryKind::Directory, 0, std::nullopt});
    m.entries.push_back({folder, protocol::EntryKind::Directory, 0, std::nullopt});
    for (std::size_t i = m.entries.size(); i < kEntries; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "/Datei-%06zu-é.bin", i);
      char digest[65];
      for (int k = 0; k < 64; ++k) digest[k] = "0123456789abcdef"[(i * 7 + k) & 15];
      digest[64] = 0;
      m.entries.push_back({folder + name, protocol::EntryKind::File, i * 4096 + 17, std::string(digest)});
      ++m.file_count;
      m.total_bytes += i * 4096 + 17;
    }
    return protocol::serialize_manifest(m);
  }();
  return text;
}

// Heap bytes the returned record itself holds.
std::size_t record_bytes(const protocol::Manifest& m) {
  auto s = [](const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 : 0; };
  std::size_t n = m.entries.capacity() * sizeof(protocol::Entry);
  for (const auto& e : m.entries) n += s(e.relative_path) + (e.sha256 ? s(*e.sha256) : 0);
  return n + s(m.transfer_id) + s(m.event_id) + s(m.source_device);
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  std::size_t peak = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    std::size_t base = g_current.load();
    g_peak.store(base);
    auto m = protocol::deserialize_manifest(text);
    if (!m || m->entries.size() != kEntries) state.SkipWithError("manifest did not read");
    peak = g_peak.load() - base;
    kept = m ? record_bytes(*m) : 0;
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["record_MiB"] = static_cast<double>(kept) / (1 << 20);
  state.counters["peak_over_record"] = kept ? static_cast<double>(peak) / static_cast<double>(kept) : 0;
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReferenceTreeParse(benchmark::State& state) {
  const std::string& text = manifest_text();
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t base = g_current.load();
    g_peak.store(base);
    auto tree = nlohmann::json::parse(text);
    peak = g_peak.load() - base;
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_ReferenceTreeParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WriteManifest(benchmark::State& state) {
  auto m = protocol::deserialize_manifest(manifest_text());
  for (auto _ : state) {
    std::string out = protocol::serialize_manifest(*m);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReferenceTreeDump(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(manifest_text());
  for (auto _ : state) {
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}
BENCHMARK(BM_ReferenceTreeDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const auto runs = bench::run_all(argc, argv);
  bench::print_ratio(runs, "read a 100,000-entry manifest", "BM_ReadManifest", "BM_ReferenceTreeParse",
                     "nlohmann tree parse", bench::AtMost{0.5});
  if (runs.contains("BM_ReadManifest")) {
    const auto& read = runs.at("BM_ReadManifest").counters;
    bench::print_ratio("peak heap of the read", read.at("peak_heap_MiB"), read.at("record_MiB"), "MiB",
                       "the record read", bench::AtMost{1.5});
  }
  bench::print_ratio(runs, "write it", "BM_WriteManifest", "BM_ReferenceTreeDump", "nlohmann dump", bench::AtMost{1.0});
}
