#include "driver/runtime/block_assembler.h"

#include <algorithm>

namespace korvel::driver {

namespace {

std::size_t shortestBlockAt(std::uint32_t sampleRate) {
    const std::size_t tenMilliseconds = sampleRate / 100;
    if (tenMilliseconds == 0 || tenMilliseconds > AudioRing::kBlockSamples) {
        return AudioRing::kBlockSamples;
    }
    return tenMilliseconds;
}

}  // namespace

BlockAssembler::BlockAssembler(AudioRing& ring, std::uint32_t sampleRate)
    : ring_(ring), shortestBlock_(shortestBlockAt(sampleRate)) {}

std::size_t BlockAssembler::push(const float* samples, std::size_t count) {
    constexpr std::size_t kBlock = AudioRing::kBlockSamples;
    // A packet that alone makes a block is queued from where it lies, without a copy.
    if (carried_ == 0 && count >= shortestBlock_ && count <= kBlock) {
        return ring_.push(samples, count) ? 1 : 0;
    }
    std::size_t dropped = 0;
    while (count > 0) {
        const std::size_t n = std::min(kBlock - carried_, count);
        std::copy_n(samples, n, carry_ + carried_);
        carried_ += n;
        samples += n;
        count -= n;
        if (carried_ == kBlock) {
            dropped += queue();
        }
    }
    if (carried_ >= shortestBlock_) {
        dropped += queue();
    }
    return dropped;
}

std::size_t BlockAssembler::queue() {
    const bool dropped = ring_.push(carry_, carried_);
    carried_ = 0;
    return dropped ? 1 : 0;
}

}  // namespace korvel::driver
