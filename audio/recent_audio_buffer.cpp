/*
 * Keeps a fixed-capacity ring of floats. append overwrites the oldest entries once the ring is
 * full, and take copies everything out in order. Both rely on copyOut to unwrap the ring where it
 * passes its end.
 */
#include "audio/recent_audio_buffer.h"

#include <algorithm>

namespace korvel::audio {

void RecentAudioBuffer::append(const float* samples, std::size_t count, std::size_t capacity) {
    if (capacity != ring_.size()) {
        resize(capacity);
    }
    if (capacity == 0) {
        return;
    }
    // A packet at least as long as the ring replaces it outright with its newest capacity samples:
    // count 5 with capacity 3 copies samples 2 to 4.
    if (count >= capacity) {
        std::copy(samples + (count - capacity), samples + count, ring_.begin());
        start_ = 0;
        size_ = capacity;
        return;
    }
    // Example: capacity 8, start 6, size 7 and count 3 give overflow 2, start 0, size 5, end 5 and
    // first 3. All three samples land at 5 to 7, and size becomes 8.
    const std::size_t overflow = size_ + count > capacity ? size_ + count - capacity : 0;
    start_ = (start_ + overflow) % capacity;
    size_ -= overflow;
    const std::size_t end = (start_ + size_) % capacity;
    const std::size_t first = std::min(count, capacity - end);
    std::copy(samples, samples + first, ring_.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(samples + first, samples + count, ring_.begin());
    size_ += count;
}

bool RecentAudioBuffer::take(std::vector<float>& out) {
    if (size_ == 0) {
        return false;
    }
    out.resize(size_);
    copyOut(out.data());
    start_ = 0;
    size_ = 0;
    return true;
}

void RecentAudioBuffer::resize(std::size_t capacity) {
    // Unwraps the held samples before reallocating, then keeps only the newest that fit at the
    // front.
    std::vector<float> held(size_);
    copyOut(held.data());
    const std::size_t kept = std::min(size_, capacity);
    ring_.assign(capacity, 0.0f);
    std::copy(held.end() - static_cast<std::ptrdiff_t>(kept), held.end(), ring_.begin());
    start_ = 0;
    size_ = kept;
}

void RecentAudioBuffer::copyOut(float* out) const {
    // first counts the samples from start to the ring's end; the rest wrap around to index 0.
    const std::size_t first = std::min(size_, ring_.size() - start_);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(start_), first, out);
    std::copy_n(ring_.begin(), size_ - first, out + first);
}

}  // namespace korvel::audio
