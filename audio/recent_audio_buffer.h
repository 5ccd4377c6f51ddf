// The last stretch of mono samples (one second at the stream's rate), kept in a ring so that
// appending a packet costs in proportion to the packet, however long nobody takes them.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::audio {

// Not synchronised; the capture guards it with its buffer lock.
class RecentAudioBuffer {
  public:
    // Appends the samples and keeps only the newest capacity of everything held. A new
    // capacity keeps the newest samples that fit.
    void append(const float* samples, std::size_t count, std::size_t capacity);
    // Moves every held sample, oldest first, into out (replacing its contents) and empties
    // the buffer; false, leaving out unchanged, when nothing is held.
    bool take(std::vector<float>& out);
    std::size_t size() const { return size_; }

  private:
    void resize(std::size_t capacity);
    void copyOut(float* out) const;

    std::vector<float> ring_;  // its size is the capacity
    std::size_t start_ = 0;    // index of the oldest sample
    std::size_t size_ = 0;
};

}  // namespace korvel::audio
