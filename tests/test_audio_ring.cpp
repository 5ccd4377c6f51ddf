/*
 * Tests of AudioRing, a fixed ring of sixteen sample blocks between one producer and one consumer.
 * push copies up to a slot of samples and returns true when the ring was full, in which case the
 * block is dropped and counted. tryPop copies out the oldest block with its sample count, or
 * returns false and writes nothing. Samples are tagged so their values tell each block's origin,
 * and the last test runs a producer thread and a consumer thread at full speed.
 */
#include "driver/runtime/audio_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace korvel::driver {
namespace {

constexpr std::size_t kBlock = AudioRing::kBlockSamples;

// Samples first, first + 1, ...: every sample says where it came from.
std::vector<float> ramp(std::size_t count, float first = 0.0f) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// A popped block: a slot-sized buffer and the count of its valid samples.
struct Block {
    std::vector<float> samples = std::vector<float>(kBlock);
    std::uint64_t count = 0;
};

// Pops until the ring is empty, copying each block, so the result holds them oldest first.
std::vector<Block> drain(AudioRing& ring) {
    std::vector<Block> blocks;
    Block block;
    while (ring.tryPop(block.samples.data(), &block.count)) {
        blocks.push_back(block);
    }
    return blocks;
}

std::vector<float> valid(const Block& block) {
    return {block.samples.begin(), block.samples.begin() + static_cast<long>(block.count)};
}

TEST(AudioRingTest, HoldsSixteenBlocksThenDropsAndCounts) {
    auto ring = std::make_unique<AudioRing>();
    const std::vector<float> packet = ramp(kBlock);
    for (int i = 0; i < 16; ++i) {
        EXPECT_FALSE(ring->push(packet.data(), packet.size())) << "push " << i;
    }
    // The seventeenth push finds every slot taken: it returns true and the drop count rises
    // instead of a block being stored.
    EXPECT_TRUE(ring->push(packet.data(), packet.size()));
    EXPECT_EQ(ring->drops(), 1u);

    Block block;
    ASSERT_TRUE(ring->tryPop(block.samples.data(), &block.count));
    // A single pop lets exactly one more push in, and the next one is dropped again.
    EXPECT_FALSE(ring->push(packet.data(), packet.size())) << "one pop frees exactly one slot";
    EXPECT_TRUE(ring->push(packet.data(), packet.size()));
    EXPECT_EQ(ring->drops(), 2u);
    // Sixteen remain because the two dropped blocks were never stored.
    EXPECT_EQ(drain(*ring).size(), 16u);
}

TEST(AudioRingTest, BlocksComeOutInOrderWithTheirOwnCounts) {
    auto ring = std::make_unique<AudioRing>();
    // Each packet ramps from 1000 above the last one, so a block mixed up with another or cut
    // wrong shows in its values. The sizes include a single sample and an empty packet.
    const std::size_t sizes[] = {kBlock, 1, 0, 240, kBlock};
    float first = 0.0f;
    for (const std::size_t size : sizes) {
        const std::vector<float> packet = ramp(size, first);
        ASSERT_FALSE(ring->push(packet.data(), packet.size()));
        first += 1000.0f;
    }
    EXPECT_TRUE(ring->hasData());
    const std::vector<Block> blocks = drain(*ring);
    EXPECT_FALSE(ring->hasData());
    ASSERT_EQ(blocks.size(), std::size(sizes));
    first = 0.0f;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].count, sizes[i]) << "block " << i;
        EXPECT_EQ(valid(blocks[i]), ramp(sizes[i], first)) << "block " << i;
        first += 1000.0f;
    }
}

TEST(AudioRingTest, AnEmptyPacketQueuesABlockOfCountZero) {
    auto ring = std::make_unique<AudioRing>();
    // A nullptr with count zero is a valid push, and the block it queues counts as data.
    EXPECT_FALSE(ring->push(nullptr, 0));
    EXPECT_TRUE(ring->hasData());
    Block block;
    // The count starts at 7, so the pop is seen to write zero.
    block.count = 7;
    ASSERT_TRUE(ring->tryPop(block.samples.data(), &block.count));
    EXPECT_EQ(block.count, 0u);
}

TEST(AudioRingTest, PopOnAnEmptyRingLeavesTheOutputsAlone) {
    auto ring = std::make_unique<AudioRing>();
    // Sentinel values show whether a failed pop wrote anything.
    std::vector<float> block(kBlock, 3.5f);
    std::uint64_t count = 42;
    EXPECT_FALSE(ring->hasData());
    EXPECT_FALSE(ring->tryPop(block.data(), &count));
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(block, std::vector<float>(kBlock, 3.5f));
}

// Packets become blocks of at most a slot before they reach the ring (BlockAssembler); the
// ring itself never writes past a slot.
TEST(AudioRingTest, ABlockLongerThanASlotKeepsItsFirstSamples) {
    auto ring = std::make_unique<AudioRing>();
    const std::vector<float> packet = ramp(2 * kBlock);
    EXPECT_FALSE(ring->push(packet.data(), packet.size()));
    const std::vector<Block> blocks = drain(*ring);
    ASSERT_EQ(blocks.size(), 1u);
    // Only the first slot's worth of the 2 × kBlock samples is kept, and its count is capped to
    // match.
    EXPECT_EQ(blocks[0].count, kBlock);
    EXPECT_EQ(valid(blocks[0]), ramp(kBlock));
}

// The capture thread and the detection thread at full speed: every block that was not counted
// as dropped arrives, whole and in order.
TEST(AudioRingTest, OneProducerAndOneConsumerOnTheirOwnThreads) {
    auto ring = std::make_unique<AudioRing>();
    constexpr std::size_t kPackets = 20000;
    std::vector<std::uint64_t> accepted;
    std::thread producer([&] {
        std::vector<float> packet(kBlock);
        for (std::size_t i = 0; i < kPackets; ++i) {
            // Each packet has size 1 + i % kBlock and every sample equal to i, so the consumer can
            // check both count and content from the first sample alone.
            const std::size_t size = 1 + i % kBlock;
            std::fill(packet.begin(), packet.begin() + static_cast<long>(size),
                      static_cast<float>(i));
            if (!ring->push(packet.data(), size)) {
                accepted.push_back(i);
            }
        }
    });
    std::vector<std::uint64_t> received;
    bool intact = true;
    std::vector<float> block(kBlock);
    std::uint64_t count = 0;
    for (;;) {
        if (ring->tryPop(block.data(), &count)) {
            const float tag = block[0];
            const auto index = static_cast<std::uint64_t>(tag);
            intact = intact && count == 1 + index % kBlock &&
                     std::all_of(block.begin(), block.begin() + static_cast<long>(count),
                                 [tag](float s) { return s == tag; });
            received.push_back(index);
        } else if (received.size() + ring->drops() == kPackets) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(intact);
    // accepted is read only after join; every block the producer saw stored arrived, in push
    // order.
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(received.size() + ring->drops(), kPackets);
}

}  // namespace
}  // namespace korvel::driver
