// The producer side of the audio ring: turns packets of any size into the blocks the detector
// scores. The detector cannot score a short remainder, so the samples that do not fill a block
// are carried into the next one instead of being queued on their own.
#pragma once

#include <cstddef>

#include "driver/runtime/audio_ring.h"

namespace korvel::driver {

// Used by the ring's one producer only. It never allocates, locks or waits.
class BlockAssembler {
  public:
    explicit BlockAssembler(AudioRing& ring);
    BlockAssembler(const BlockAssembler&) = delete;
    BlockAssembler& operator=(const BlockAssembler&) = delete;

    // With nothing carried, a packet of at most one block is queued as one block of its own size
    // (an empty packet as a block of count 0). Otherwise the carried samples and the packet are
    // queued as whole blocks in order, and the rest is carried. A block that finds the ring full
    // is dropped and counted together with the carried samples it holds, and the rest is carried
    // as always: every queued block holds unbroken sound, and no sample is queued twice.
    // Returns the number of blocks dropped.
    std::size_t push(const float* samples, std::size_t count);
    // The samples waiting for the next packet to fill their block.
    std::size_t carried() const { return carried_; }

  private:
    AudioRing& ring_;
    float carry_[AudioRing::kBlockSamples]{};
    std::size_t carried_ = 0;
};

}  // namespace korvel::driver
