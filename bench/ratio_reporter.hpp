#pragma once
// A console reporter that also keeps every run's time, so a benchmark can print the ratio of
// two of its runs (our code against the peer tool) from the median over repetitions, which a
// busy machine disturbs least.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vumo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred)
        errors[r.run_name.function_name] = r.error_message;
      else
        samples[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }
  // Whether the benchmark ran at all (a filter may leave it out).
  bool ran(const std::string& name) const { return samples.contains(name) || errors.contains(name); }
  std::optional<double> median(const std::string& name) const {
    auto it = samples.find(name);
    if (it == samples.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> samples;
  // The last error of each benchmark that failed.
  std::map<std::string, std::string> errors;
};

// Starts Google Benchmark with the rounds of all benchmarks interleaved at random, so that a busy
// spell of a shared machine falls on both sides of a ratio. False when an argument is unknown.
inline bool initialize_interleaved(int argc, char** argv) {
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace vumo::bench
