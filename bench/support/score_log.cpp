/*
 * Records what the benchmark needs from the detector: ObservedDetector forwards every call
 * unchanged and, after each detect, hands the result to ScoreLog::scored, which advances the
 * sample clock and stores the block's terms in a 512-slot ring. The tap callback's pressed then
 * averages the newest blocks into a Press. The feeding thread blocks in waitForScored until a
 * count of blocks is reached. All of the log's state is under its one mutex.
 */
#include "bench/support/score_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvel::bench {
namespace {

using detection::DetectionResult;
using detection::INoiseDetector;
using detection::TrainingProfile;

class ObservedDetector final : public INoiseDetector {
  public:
    ObservedDetector(std::unique_ptr<INoiseDetector> detector, ScoreLog& log)
        : detector_(std::move(detector)), log_(log) {}

    void startTraining() override { detector_->startTraining(); }
    void addTrainingSample(const float* samples, std::size_t count) override {
        detector_->addTrainingSample(samples, count);
    }
    bool finishTraining() override { return detector_->finishTraining(); }
    bool isTraining() const override { return detector_->isTraining(); }
    DetectionResult detect(const float* samples, std::size_t count) override {
        const DetectionResult result = detector_->detect(samples, count);
        // A null sample pointer is logged as a block of zero samples, so it counts as scored but
        // stores no terms.
        log_.scored(result, samples == nullptr ? 0 : count, detector_->hasTrainingData());
        return result;
    }
    bool saveTrainingData(const std::filesystem::path& path) override {
        return detector_->saveTrainingData(path);
    }
    bool loadTrainingData(const std::filesystem::path& path) override {
        return detector_->loadTrainingData(path);
    }
    bool hasTrainingData() const override { return detector_->hasTrainingData(); }
    void setSensitivity(float sensitivity) override { detector_->setSensitivity(sensitivity); }
    float getSensitivity() const override { return detector_->getSensitivity(); }
    void setMinDuration(std::int32_t milliseconds) override {
        detector_->setMinDuration(milliseconds);
    }
    std::int32_t getMinDuration() const override { return detector_->getMinDuration(); }
    const TrainingProfile& getProfile() const override { return detector_->getProfile(); }

  private:
    std::unique_ptr<INoiseDetector> detector_;
    ScoreLog& log_;
};

}  // namespace

ScoreLog::ScoreLog(std::uint32_t sampleRate, std::int32_t minDurationMs)
    : clock_(sampleRate), minDurationMs_(minDurationMs) {}

void ScoreLog::scored(const DetectionResult& result, std::size_t count, bool profiled) {
    bool enough = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Advanced even for blocks that store no terms, so each block's duration follows the same
        // clock as the state machine.
        const std::chrono::milliseconds duration = clock_.advance(count);
        // Without a profile, or without samples, the detector scores nothing.
        if (profiled && count > 0) {
            // A skipped block leaves its slot's older entry in place, which pressed may still
            // average.
            recent_[scored_ % kRecent] = {
                {result.energyScore, result.stability, result.spectralMatch}, duration.count()};
        }
        // wanted_ is the maximum except during waitForScored, so the notify happens only while a
        // waiter wants this count.
        enough = ++scored_ >= wanted_;
    }
    if (enough) {
        // Notified after the lock is released, so the woken waiter need not block again on the
        // mutex.
        enoughScored_.notify_one();
    }
}

// The state machine pressed after the blocks following the one that began its run added up to
// the minimum duration; that first block counts as well.
void ScoreLog::pressed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ScoreTerms sum;
    std::size_t blocks = 0;
    std::int64_t held = 0;
    // Walks back from the newest block, at most 512 blocks. With 40 ms blocks and a 100 ms
    // minimum, the three newest bring held to 120, the fourth is added, and the loop stops: four
    // blocks are averaged.
    for (std::uint64_t b = scored_; b > 0 && blocks < kRecent; --b) {
        const Block& block = recent_[(b - 1) % kRecent];
        sum += block.terms;
        ++blocks;
        // The check follows the sum, so the oldest block averaged is never counted in held; at
        // least two blocks are taken when there are two.
        if (blocks >= 2 && held >= minDurationMs_) {
            break;
        }
        held += block.milliseconds;
    }
    // Clamped to 1 so the division is defined even with no blocks.
    const double n = static_cast<double>(std::max<std::size_t>(blocks, 1));
    presses_.push_back({scored_ - 1, {sum.energy / n, sum.steadiness / n, sum.match / n}});
}

void ScoreLog::waitForScored(std::uint64_t blocks, const std::function<void()>& wake) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = blocks;
    // The predicate is checked under the lock before each wait, so a count already reached returns
    // at once.
    while (!enoughScored_.wait_for(lock, std::chrono::milliseconds(1),
                                   [&] { return scored_ >= blocks; })) {
        // A wake-up that the runner missed between its look at the ring and its wait would
        // cost it 50 ms.
        wake();
    }
    // Restored so scored stops notifying once nobody waits.
    wanted_ = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t ScoreLog::scoredCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scored_;
}

std::vector<ScoreLog::Press> ScoreLog::presses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presses_;
}

std::unique_ptr<INoiseDetector> observedDetector(std::unique_ptr<INoiseDetector> detector,
                                                 ScoreLog& log) {
    // The wrapper keeps a reference to log, which must outlive the returned detector.
    return std::make_unique<ObservedDetector>(std::move(detector), log);
}

}  // namespace korvel::bench
