// What a benchmark learns from the detection runner's detector: the terms of every block's
// score, as the detector reports them, and which blocks made a press.
//
// The detection thread writes it (through observedDetector and the tap callback); the feeding
// thread waits on it for blocks to be scored, and reads the presses once the last one was.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "detection/noise_detector.h"
#include "driver/runtime/sample_clock.h"

namespace korvel::bench {

struct ScoreTerms {
    double energy = 0.0;
    double steadiness = 0.0;
    double match = 0.0;

    ScoreTerms& operator+=(const ScoreTerms& other) {
        energy += other.energy;
        steadiness += other.steadiness;
        match += other.match;
        return *this;
    }
};

class ScoreLog {
  public:
    struct Press {
        std::uint64_t block;  // the block that pressed, counted from 0 in scoring order
        ScoreTerms terms;     // averaged over the blocks that held the confidence up to it
    };

    // minDurationMs: the state machine's minimum duration, which says how many blocks held the
    // confidence before a press.
    ScoreLog(std::uint32_t sampleRate, std::int32_t minDurationMs);

    // On the detection thread, for every block scored; without a profile there are no terms.
    void scored(const detection::DetectionResult& result, std::size_t count, bool profiled);
    // On the detection thread, from the tap callback: the block scored last pressed.
    void pressed();

    // Returns once `blocks` blocks have been scored; wake is called at every millisecond that
    // passes without it.
    void waitForScored(std::uint64_t blocks, const std::function<void()>& wake);
    std::uint64_t scoredCount() const;
    std::vector<Press> presses() const;

  private:
    struct Block {
        ScoreTerms terms;
        std::int64_t milliseconds = 0;  // as the runner advances the state machine
    };
    static constexpr std::size_t kRecent = 512;

    driver::SampleClock clock_;  // the runner's, advanced by every block scored
    std::int32_t minDurationMs_;
    mutable std::mutex mutex_;
    std::condition_variable enoughScored_;
    std::uint64_t scored_ = 0;
    std::uint64_t wanted_ = std::numeric_limits<std::uint64_t>::max();
    std::array<Block, kRecent> recent_{};
    std::vector<Press> presses_;
};

// The detector, wrapped so that every block it scores is reported to the log.
std::unique_ptr<detection::INoiseDetector> observedDetector(
    std::unique_ptr<detection::INoiseDetector> detector, ScoreLog& log);

}  // namespace korvel::bench
