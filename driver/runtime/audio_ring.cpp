/*
 * Implements the single-producer, single-consumer ring. Each side writes a slot and only then
 * moves its own index with a release store. The acquire load of the other side's index ensures
 * that a slot's samples are visible before they are read or overwritten.
 */
#include "driver/runtime/audio_ring.h"

#include <algorithm>

namespace korvel::driver {

bool AudioRing::push(const float* block, std::size_t count) {
    const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
    // Indices only grow, so their difference is the count of unread blocks; for example, w=20 and
    // r=4 means all 16 slots are full.
    if (w - readIndex.load(std::memory_order_acquire) == kSlots) {
        dropCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    const std::size_t n = std::min(count, kBlockSamples);
    const std::size_t slot = w % kSlots;
    std::copy_n(block, n, samples[slot]);
    counts[slot] = n;
    writeIndex.store(w + 1, std::memory_order_release);
    return false;
}

bool AudioRing::tryPop(float* block, std::uint64_t* count) {
    const std::uint64_t r = readIndex.load(std::memory_order_acquire);
    if (r == writeIndex.load(std::memory_order_acquire)) {
        return false;
    }
    const std::size_t slot = r % kSlots;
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
