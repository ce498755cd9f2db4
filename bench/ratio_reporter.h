// The console reporter of the Google Benchmark programs that print ratios of their benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zkbench {

// Prints like the console reporter and keeps the real time of each benchmark, in its unit, by
// name ("Check"; with arguments "BM_LoadRegistry/1000").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options = OO_Tabular) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medianMs_[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                meanMs_[name] = r.GetAdjustedRealTime();
        }
    }
    // The median when the runs were repeated, else the mean; 0 when it did not run.
    double ms(const std::string& name) const {
        auto found = medianMs_.find(name);
        if (found != medianMs_.end())
            return found->second;
        found = meanMs_.find(name);
        return found == meanMs_.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> medianMs_, meanMs_;
};

}  // namespace zkbench
