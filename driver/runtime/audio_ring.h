// The lock-free hand-over of microphone blocks from the capture thread to the detection thread:
// a fixed ring of 16 blocks of up to 480 mono samples. It never allocates and never makes the
// producer wait; when the consumer falls behind, new blocks are dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvel::driver {

// One producer and one consumer only; drops() may be read on any thread. Both indices count
// blocks from 0 and only grow; the slot of index i is i modulo kSlots.
struct AudioRing {
    static constexpr std::size_t kSlots = 16;
    static constexpr std::size_t kBlockSamples = 480;  // 10 ms at 48 kHz

    // Queues one block of the first min(count, kBlockSamples) samples; an empty block still
    // takes a slot, with count 0. True when every slot was unread, so the block was dropped and
    // counted instead. Packets become blocks in BlockAssembler.
    bool push(const float* samples, std::size_t count);
    // Copies all kBlockSamples floats of the oldest block and its sample count; false, leaving
    // both outputs alone, when no block is unread.
    bool tryPop(float* block, std::uint64_t* count);
    bool hasData() const;
    std::uint32_t drops() const;

    // Each on a cache line of its own, so that producer and consumer never share one.
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};  // written by the producer only
    alignas(64) std::atomic<std::uint64_t> readIndex{0};   // written by the consumer only
    alignas(64) std::atomic<std::uint32_t> dropCount{0};   // written by the producer only
    float samples[kSlots][kBlockSamples]{};
    std::uint64_t counts[kSlots]{};
};

}  // namespace korvel::driver
