/*
 * A fixed ring of sample blocks between one writer and one reader. push splits a packet into
 * blocks of up to kBlockSamples, each stored in slot index % kSlots with its length. tryPop copies
 * out the oldest block. The indices only ever count up: their difference is the fill level, and
 * each release store publishes a slot to the other side's acquire load. push loads its own index
 * relaxed, so it must be the only writer.
 */
#include "driver/audio_ring.h"

#include <algorithm>

namespace korvel::driver {

std::size_t AudioRing::push(const float* packet, std::size_t count) {
    std::size_t offset = 0;
    std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
    // do-while, so even a count of 0 stores one empty block.
    do {
        const std::uint64_t r = readIndex.load(std::memory_order_acquire);
        // Full. Blocks already stored from this packet stay; the rest is counted by ceiling
        // division, with a minimum of 1.
        if (w - r == kSlots) {
            const std::size_t rest = count - offset;
            const std::size_t dropped =
                std::max<std::size_t>(1, (rest + kBlockSamples - 1) / kBlockSamples);
            dropCount.fetch_add(static_cast<std::uint32_t>(dropped), std::memory_order_relaxed);
            return dropped;
        }
        const std::size_t n = std::min(count - offset, kBlockSamples);
        const std::size_t slot = w % kSlots;
        std::copy_n(packet + offset, n, samples[slot]);
        counts[slot] = n;
        writeIndex.store(++w, std::memory_order_release);
        offset += n;
    } while (offset < count);
    return 0;
}

bool AudioRing::tryPop(float* block, std::uint64_t* count) {
    const std::uint64_t r = readIndex.load(std::memory_order_acquire);
    if (r == writeIndex.load(std::memory_order_acquire)) {
        return false;
    }
    const std::size_t slot = r % kSlots;
    // The whole slot is copied whatever its length; only the first *count samples belong to this
    // block.
    std::copy_n(samples[slot], kBlockSamples, block);
    *count = counts[slot];
    readIndex.store(r + 1, std::memory_order_release);
    return true;
}

bool AudioRing::hasData() const {
    return readIndex.load(std::memory_order_acquire) != writeIndex.load(std::memory_order_acquire);
}

std::uint32_t AudioRing::drops() const {
    return dropCount.load(std::memory_order_relaxed);
}

}  // namespace korvel::driver
