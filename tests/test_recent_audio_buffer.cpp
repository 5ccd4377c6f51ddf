/*
 * Checks RecentAudioBuffer against a deque model that appends each packet and then drops the
 * oldest samples beyond that packet's capacity. A seeded random run mixes capacity changes, takes
 * and appends, and compares every take with the model. A fixed case checks that shrinking the
 * capacity keeps the newest samples.
 */
#include "audio/recent_audio_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace korvel::audio {
namespace {

using ::testing::ElementsAre;

// The obvious form of the same semantics: append, then drop the oldest beyond the capacity.
class ReferenceBuffer {
  public:
    void append(const std::vector<float>& samples, size_t capacity) {
        held_.insert(held_.end(), samples.begin(), samples.end());
        // Trimming after the insert means a packet longer than the capacity keeps only its last
        // capacity samples, and capacity 0 empties the model.
        while (held_.size() > capacity) {
            held_.pop_front();
        }
    }
    std::vector<float> take() {
        std::vector<float> out(held_.begin(), held_.end());
        held_.clear();
        return out;
    }

  private:
    std::deque<float> held_;
};

TEST(RecentAudioBufferTest, MatchesTheReferenceForRandomPacketsAndCapacities) {
    std::mt19937 random(7);
    RecentAudioBuffer buffer;
    ReferenceBuffer reference;
    float next = 0.0f;
    size_t capacity = 100;
    for (int step = 0; step < 5000; ++step) {
        // Of 20 values, 0 changes the capacity and 1 takes, so about nine steps in ten append.
        const int action = std::uniform_int_distribution<int>(0, 19)(random);
        if (action == 0) {
            capacity = std::uniform_int_distribution<size_t>(0, 150)(random);
        } else if (action == 1) {
            // The -1 sentinel shows that a take with nothing held leaves out untouched.
            std::vector<float> out{-1.0f};
            const std::vector<float> expected = reference.take();
            ASSERT_EQ(buffer.take(out), !expected.empty());
            if (!expected.empty()) {
                ASSERT_EQ(out, expected);
            } else {
                ASSERT_THAT(out, ElementsAre(-1.0f));
            }
        } else {
            std::vector<float> packet(std::uniform_int_distribution<size_t>(0, 180)(random));
            for (float& s : packet) {
                // Rising values make any misordered or repeated sample show up as a mismatch.
                s = next++;
            }
            buffer.append(packet.data(), packet.size(), capacity);
            reference.append(packet, capacity);
            ASSERT_LE(buffer.size(), capacity);
        }
    }
}

TEST(RecentAudioBufferTest, KeepsTheNewestWhenTheCapacityShrinks) {
    RecentAudioBuffer buffer;
    const float samples[] = {1, 2, 3, 4, 5, 6};
    buffer.append(samples, 4, 5);
    buffer.append(samples + 4, 2, 5);  // wraps: 2 3 4 5 6
    // An empty append with capacity 3 must still trim 2 3 4 5 6 to the newest three.
    buffer.append(samples, 0, 3);
    std::vector<float> out;
    ASSERT_TRUE(buffer.take(out));
    EXPECT_THAT(out, ElementsAre(4.0f, 5.0f, 6.0f));
    EXPECT_FALSE(buffer.take(out));
}

}  // namespace
}  // namespace korvel::audio
