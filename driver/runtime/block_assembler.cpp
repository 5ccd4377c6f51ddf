#include "driver/runtime/block_assembler.h"

#include <algorithm>

namespace korvel::driver {

BlockAssembler::BlockAssembler(AudioRing& ring) : ring_(ring) {}

std::size_t BlockAssembler::push(const float* samples, std::size_t count) {
    constexpr std::size_t kBlock = AudioRing::kBlockSamples;
    if (carried_ == 0 && count <= kBlock) {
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
            dropped += ring_.push(carry_, kBlock) ? 1 : 0;
            carried_ = 0;
        }
    }
    return dropped;
}

}  // namespace korvel::driver
