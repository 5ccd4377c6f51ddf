#include "driver/runtime/block_assembler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "driver/runtime/audio_ring.h"

namespace korvel::driver {
namespace {

constexpr std::size_t kBlock = AudioRing::kBlockSamples;

std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

std::size_t total(const std::vector<std::size_t>& sizes) {
    return std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
}

// The ring is large, and the assembler refers to it: both live on the heap, together.
struct Producer {
    std::unique_ptr<AudioRing> ring = std::make_unique<AudioRing>();
    BlockAssembler assembler{*ring};

    // Packets of the sizes given, cut from one ramp 0, 1, 2, ... from the sample given on, so
    // that every sample says where in the sound it lies. Returns the blocks dropped.
    std::size_t play(const std::vector<std::size_t>& sizes, float first = 0.0f) {
        std::size_t dropped = 0;
        for (const std::size_t size : sizes) {
            const std::vector<float> packet = ramp(size, first);
            first += static_cast<float>(size);
            dropped += assembler.push(packet.data(), packet.size());
        }
        return dropped;
    }

    // The queued blocks' valid samples, oldest first.
    std::vector<std::vector<float>> drain() {
        std::vector<std::vector<float>> blocks;
        std::vector<float> block(kBlock);
        std::uint64_t count = 0;
        while (ring->tryPop(block.data(), &count)) {
            blocks.emplace_back(block.begin(), block.begin() + static_cast<long>(count));
        }
        return blocks;
    }
};

std::vector<std::size_t> repeated(std::size_t size, std::size_t times) {
    return std::vector<std::size_t>(times, size);
}

// Whatever the packets, the queued blocks are the sound in order, without a gap or a repeat,
// and only what fills no block waits for the next packet.
TEST(BlockAssemblerTest, PacketsOfAnySizeBecomeWholeBlocks) {
    struct Case {
        const char* name;
        std::vector<std::size_t> packets;
        std::vector<std::size_t> blocks;
        std::size_t carried;
    };
    const Case cases[] = {
        {"480", repeated(480, 15), repeated(480, 15), 0},
        {"512 fifteen times", repeated(512, 15), repeated(480, 16), 0},
        {"512 once", {512}, {480}, 32},
        {"960", {960}, {480, 480}, 0},
        {"441 stays 441", repeated(441, 3), repeated(441, 3), 0},
        {"a short packet alone", {300}, {300}, 0},
        {"an empty packet alone", {0}, {0}, 0},
        {"1000", {1000}, {480, 480}, 40},
        {"481", {481}, {480}, 1},
        {"short packets fill the carry first", {512, 300, 0, 200}, {480, 480}, 52},
        {"a short first packet, then a long one", {300, 512}, {300, 480}, 32},
        {"a packet that completes the carry exactly", {512, 448, 441}, {480, 480, 441}, 0},
    };
    for (const Case& c : cases) {
        Producer producer;
        EXPECT_EQ(producer.play(c.packets), 0u) << c.name;
        EXPECT_EQ(producer.assembler.carried(), c.carried) << c.name;
        const std::vector<std::vector<float>> blocks = producer.drain();
        std::vector<std::size_t> sizes;
        std::vector<float> joined;
        for (const std::vector<float>& block : blocks) {
            sizes.push_back(block.size());
            joined.insert(joined.end(), block.begin(), block.end());
        }
        EXPECT_EQ(sizes, c.blocks) << c.name;
        EXPECT_EQ(joined, ramp(total(c.packets) - c.carried, 0.0f)) << c.name;
    }
}

// A block that meets a full ring is dropped with what it carried; what follows it fills the
// next block, so the sound inside every queued block stays unbroken.
TEST(BlockAssemblerTest, AFullRingDropsWholeBlocksAndKeepsTheRestForTheNext) {
    struct Case {
        const char* name;
        std::vector<std::size_t> filling;  // packets that leave all 16 slots unread
        std::size_t packet;                // then this one, sample 100000 on
        std::size_t fits;                  // its blocks that still find a slot
        std::size_t carried;
    };
    std::vector<std::size_t> carrying{512};
    carrying.resize(16, 480);
    const Case cases[] = {
        {"nothing carried", repeated(480, 16), 512, 0, 32},
        {"a long packet, one block fits", repeated(10, 15), 1000, 1, 40},
        {"the carry goes with its block", carrying, 480, 0, 32},
    };
    constexpr float kFirst = 100000.0f;
    for (const Case& c : cases) {
        Producer producer;
        ASSERT_EQ(producer.play(c.filling), 0u) << c.name;
        const std::size_t filled = total(c.filling) - producer.assembler.carried();

        EXPECT_EQ(producer.play({c.packet}, kFirst), 1u) << c.name;
        EXPECT_EQ(producer.ring->drops(), 1u) << c.name;
        EXPECT_EQ(producer.assembler.carried(), c.carried) << c.name;
        std::vector<float> queued;
        for (const std::vector<float>& block : producer.drain()) {
            queued.insert(queued.end(), block.begin(), block.end());
        }
        std::vector<float> expected = ramp(filled, 0.0f);
        const std::vector<float> fitting = ramp(c.fits * kBlock, kFirst);
        expected.insert(expected.end(), fitting.begin(), fitting.end());
        EXPECT_EQ(queued, expected) << c.name;

        // The next packet completes the carried samples into one block of unbroken sound.
        const float end = kFirst + static_cast<float>(c.packet);
        EXPECT_EQ(producer.play({kBlock - c.carried}, end), 0u) << c.name;
        const std::vector<std::vector<float>> next = producer.drain();
        ASSERT_EQ(next.size(), 1u) << c.name;
        EXPECT_EQ(next[0], ramp(kBlock, end - static_cast<float>(c.carried))) << c.name;
    }
}

// The capture thread and the detection thread at full speed, with packets of every size from 0
// to three blocks: every block that arrives holds consecutive samples, the blocks follow each
// other in order, no sample arrives twice, and every dropped block is counted.
TEST(BlockAssemblerTest, BlocksStayWholeAndInOrderWhileTheConsumerFallsBehind) {
    auto ring = std::make_unique<AudioRing>();
    constexpr std::size_t kPackets = 10000;
    std::size_t dropped = 0;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        BlockAssembler assembler(*ring);
        std::vector<float> packet(3 * kBlock);
        float first = 0.0f;
        for (std::size_t i = 0; i < kPackets; ++i) {
            const std::size_t size = (i * 97) % (3 * kBlock + 1);
            std::iota(packet.begin(), packet.begin() + static_cast<long>(size), first);
            first += static_cast<float>(size);
            dropped += assembler.push(packet.data(), size);
        }
        done = true;
    });
    bool whole = true;
    bool ordered = true;
    float next = 0.0f;  // no sample below this may arrive any more
    std::size_t received = 0;
    std::vector<float> block(kBlock);
    std::uint64_t count = 0;
    for (bool finished = false; !finished;) {
        finished = done.load();  // read before the last look at the ring
        while (ring->tryPop(block.data(), &count)) {
            ++received;
            if (count == 0) {
                continue;
            }
            ordered = ordered && block[0] >= next;
            for (std::size_t i = 1; i < count; ++i) {
                whole = whole && block[i] == block[i - 1] + 1.0f;
            }
            next = block[count - 1] + 1.0f;
        }
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(ring->drops(), dropped);
    EXPECT_EQ(ring->writeIndex.load(), received);
}

}  // namespace
}  // namespace korvel::driver
