/*
 * Cuts capture packets into ring blocks. A packet that fills a block alone is queued in place.
 * Otherwise its samples go into the carry buffer, which is queued when full and, at the packet's
 * end, once it holds the shortest block.
 */
#include "driver/runtime/block_assembler.h"

#include <algorithm>

namespace korvel::driver {

namespace {

std::size_t shortestBlockAt(std::uint32_t sampleRate) {
    const std::size_t tenMilliseconds = sampleRate / 100;
    // A rate below 100 Hz gives 0, and a rate above 48 kHz gives more than a block; both fall back
    // to a whole block. For example, 44100 Hz gives 441, while 96000 Hz gives 480.
    if (tenMilliseconds == 0 || tenMilliseconds > AudioRing::kBlockSamples) {
        return AudioRing::kBlockSamples;
    }
    return tenMilliseconds;
}

void tally(BlockAssembler::PushResult& result, bool dropped) {
    ++(dropped ? result.dropped : result.queued);
}

}  // namespace

BlockAssembler::BlockAssembler(AudioRing& ring, std::uint32_t sampleRate)
    : ring_(ring), shortestBlock_(shortestBlockAt(sampleRate)) {}

BlockAssembler::PushResult BlockAssembler::push(const float* samples, std::size_t count) {
    constexpr std::size_t kBlock = AudioRing::kBlockSamples;
    PushResult result;
    // A packet that alone makes a block is queued from where it lies, without a copy.
    if (carried_ == 0 && count >= shortestBlock_ && count <= kBlock) {
        tally(result, ring_.push(samples, count));
        return result;
    }
    while (count > 0) {
        const std::size_t n = std::min(kBlock - carried_, count);
        std::copy_n(samples, n, carry_ + carried_);
        carried_ += n;
        samples += n;
        count -= n;
        if (carried_ == kBlock) {
            queue(result);
        }
    }
    if (carried_ >= shortestBlock_) {
        queue(result);
    }
    return result;
}

void BlockAssembler::queue(PushResult& result) {
    tally(result, ring_.push(carry_, carried_));
    // carried_ is reset even when the ring refused the block, so a dropped sample is never queued
    // again.
    carried_ = 0;
}

}  // namespace korvel::driver
