// Benchmark programs run their Google Benchmark cases quietly and print each
// figure as a ratio to a reference measured in the same run, with the target
// beside it: these machines are too noisy for absolute figures to mean much.
//
//   int main(int argc, char** argv) {
//     auto runs = bench::run_all(argc, argv);
//     bench::print_ratio("channel round trip", runs.at("BM_Channel"), runs.at("BM_AsioChannel"),
//                        "Asio's channel", bench::AtMost{1.5});
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Measured {
  double seconds = 0;  // wall time per iteration
  std::map<std::string, double> counters;
};

// The runs of every benchmark the command line selects, by name.
inline std::map<std::string, Measured> run_all(int argc, char** argv) {
  struct Collector final : benchmark::BenchmarkReporter {
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) {
          if (r.error_occurred) std::printf("%s failed: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
          continue;
        }
        Measured m;
        m.seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
        for (const auto& [name, counter] : r.counters) m.counters[name] = counter.value;
        results[r.benchmark_name()] = m;
      }
    }
    std::map<std::string, Measured> results;
  };
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return std::move(collector.results);
}

struct AtMost {
  double value;
};

// "what  1.29 µs  = 1.33 × reference (0.97 µs)  target <= 1.50  met"
inline void print_line(const char* what, const std::string& value, double ratio, const char* reference,
                       const std::string& reference_value, const char* op, double target, bool met) {
  std::printf("%-34s %12s  = %6.2f x %s (%s)  target %s %.2f  %s\n", what, value.c_str(), ratio, reference,
              reference_value.c_str(), op, target, met ? "met" : "NOT MET");
}

inline std::string duration_text(double seconds) {
  char text[32];
  if (seconds < 1e-6) std::snprintf(text, sizeof text, "%.0f ns", seconds * 1e9);
  else if (seconds < 1e-3) std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  else if (seconds < 1) std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  else std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

inline void print_ratio(const char* what, double seconds, double reference_seconds, const char* reference,
                        AtMost target) {
  const double ratio = seconds / reference_seconds;
  print_line(what, duration_text(seconds), ratio, reference, duration_text(reference_seconds), "<=", target.value,
             ratio <= target.value);
}

// Time per iteration of `what` against that of `reference`.
inline void print_ratio(const char* what, const Measured& measured, const Measured& reference_run,
                        const char* reference, AtMost target) {
  print_ratio(what, measured.seconds, reference_run.seconds, reference, target);
}

// The runs named `measured` and `reference` against each other, when both
// ran (a command-line filter may have left one out).
inline void print_ratio(const std::map<std::string, Measured>& runs, const char* what, const char* measured,
                        const char* reference, const char* reference_name, AtMost target) {
  if (runs.contains(measured) && runs.contains(reference))
    print_ratio(what, runs.at(measured), runs.at(reference), reference_name, target);
}

// Any two quantities of one unit, for instance memory.
inline void print_ratio(const char* what, double value, double reference_value, const char* unit,
                        const char* reference, AtMost target) {
  char a[32], b[32];
  std::snprintf(a, sizeof a, "%.1f %s", value, unit);
  std::snprintf(b, sizeof b, "%.1f %s", reference_value, unit);
  const double ratio = value / reference_value;
  print_line(what, a, ratio, reference, b, "<=", target.value, ratio <= target.value);
}

}  // namespace bench
