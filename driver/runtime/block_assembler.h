// The producer side of the audio ring: turns packets of any size into the blocks the detector
// scores. The detector scores a block right-aligned under the falling end of its window, so a
// block shorter than 10 ms carries little of the sound: short packets gather into longer blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/runtime/audio_ring.h"

namespace korvel::driver {

// Used by the ring's one producer only. It never allocates, locks or waits.
class BlockAssembler {
  public:
    // sampleRate is the capture's; 0 when unknown, which queues only whole blocks.
    BlockAssembler(AudioRing& ring, std::uint32_t sampleRate);
    BlockAssembler(const BlockAssembler&) = delete;
    BlockAssembler& operator=(const BlockAssembler&) = delete;

    // What one packet made of its blocks. A block that found the ring full is dropped, not queued.
    struct PushResult {
        std::size_t queued = 0;
        std::size_t dropped = 0;
    };

    // Gathers the packet's samples into blocks: a block is queued once it holds
    // AudioRing::kBlockSamples, and at the packet's end once it holds 10 ms of the capture's rate
    // (at most a whole block), so that 10 ms packets stay one block each at rates up to 48 kHz;
    // above it they become whole blocks of less than 10 ms. Anything shorter waits for the next
    // packet. A block that finds the ring full is dropped and counted with all it holds: every
    // queued block holds unbroken sound, and no sample is queued twice.
    PushResult push(const float* samples, std::size_t count);
    // The samples waiting for the next packet.
    std::size_t carried() const { return carried_; }
    // What a block at a packet's end needs: 10 ms of the capture's rate, at most a whole block.
    std::size_t shortestBlock() const { return shortestBlock_; }

  private:
    void queue(PushResult& result);

    AudioRing& ring_;
    std::size_t shortestBlock_;  // 10 ms of the capture's rate, at most a whole block
    float carry_[AudioRing::kBlockSamples]{};
    std::size_t carried_ = 0;
};

}  // namespace korvel::driver
