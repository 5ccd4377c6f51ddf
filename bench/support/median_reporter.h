// The console reporter of the benchmark programs, which also keeps the figures that a program's
// closing line quotes: per benchmark function, the median of its repetitions when
// --benchmark_repetitions asks for several, or its one run otherwise. Aggregates other than the
// median (mean, standard deviation, coefficient of variation) are printed but never quoted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvel::bench {

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // The benchmark function's real time per iteration, in nanoseconds; 0 when it has no
    // quoted run (it did not run, or it failed).
    double nanosecondsPerIteration(const std::string& function) const;
    // The benchmark function's user counter; 0 when it has no quoted run or no such counter.
    double counter(const std::string& function, const std::string& name) const;
    // ", medians of N repetitions" when the quoted runs are medians, else empty: the end of a
    // closing line.
    std::string basis() const;

  private:
    struct Quoted {
        double nanosecondsPerIteration = 0.0;
        benchmark::UserCounters counters;
    };

    std::map<std::string, Quoted> quoted_;
    std::int64_t repetitions_ = 1;
};

}  // namespace korvel::bench
