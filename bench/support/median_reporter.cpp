/*
 * Keeps, per benchmark function name, the time and counters of the run it quotes, and hands every
 * run on to the console reporter to print as usual. The lookups read that table, returning 0 for
 * names never quoted.
 */
#include "bench/support/median_reporter.h"

namespace korvel::bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// Repeated benchmarks report each repetition, then the aggregates; only the median is quoted.
bool isQuoted(const Run& run) {
    if (run.error_occurred) {
        return false;
    }
    if (run.run_type == Run::RT_Aggregate) {
        return run.aggregate_name == "median";
    }
    // The separate repetitions of a repeated benchmark are skipped, so only its median aggregate
    // is stored.
    return run.repetitions <= 1;
}

}  // namespace

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (isQuoted(run)) {
            // Adjusted real time is per iteration in run.time_unit: 250 in microseconds divides to
            // 250e-6 s, then 250000 ns. A later quoted run of the same name replaces the earlier
            // one.
            quoted_[run.run_name.function_name] = {
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit),
                run.counters};
            // The last quoted run's repetition count is the one basis reports.
            repetitions_ = run.repetitions;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double MedianReporter::nanosecondsPerIteration(const std::string& function) const {
    const auto it = quoted_.find(function);
    return it == quoted_.end() ? 0.0 : it->second.nanosecondsPerIteration;
}

double MedianReporter::counter(const std::string& function, const std::string& name) const {
    const auto it = quoted_.find(function);
    if (it == quoted_.end()) {
        return 0.0;
    }
    const auto counter = it->second.counters.find(name);
    return counter == it->second.counters.end() ? 0.0 : counter->second.value;
}

std::string MedianReporter::basis() const {
    return repetitions_ > 1 ? ", medians of " + std::to_string(repetitions_) + " repetitions" : "";
}

}  // namespace korvel::bench
