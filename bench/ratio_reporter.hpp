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
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        samples[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
  }
  std::optional<double> median(const std::string& name) const {
    auto it = samples.find(name);
    if (it == samples.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> samples;
};

}  // namespace vumo::bench
