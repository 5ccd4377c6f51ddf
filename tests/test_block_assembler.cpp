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
    explicit Producer(std::uint32_t rate) : assembler(*ring, rate) {}

    std::unique_ptr<AudioRing> ring = std::make_unique<AudioRing>();
    BlockAssembler assembler;

    // Packets of the sizes given, cut from one ramp 0, 1, 2, ... from the sample given on, so
    // that every sample says where in the sound it lies. Each packet's result is held against
    // what reached the ring; returns the packets' blocks queued and dropped, summed.
    BlockAssembler::PushResult play(const std::vector<std::size_t>& sizes, float first = 0.0f) {
        BlockAssembler::PushResult sum;
        for (const std::size_t size : sizes) {
            const std::vector<float> packet = ramp(size, first);
            first += static_cast<float>(size);
            const std::uint64_t written = ring->writeIndex.load();
            const std::uint32_t drops = ring->drops();
            const BlockAssembler::PushResult pushed = assembler.push(packet.data(), packet.size());
            EXPECT_EQ(pushed.queued, ring->writeIndex.load() - written) << "packet of " << size;
            EXPECT_EQ(pushed.dropped, ring->drops() - drops) << "packet of " << size;
            sum.queued += pushed.queued;
            sum.dropped += pushed.dropped;
        }
        return sum;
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

// Whatever the packets, the queued blocks are the sound in order, without a gap or a repeat.
// A block is queued once it is whole, or at the end of a packet once it holds 10 ms of the rate,
// so that 10 ms packets stay one block each; shorter packets gather into the next block.
TEST(BlockAssemblerTest, PacketsBecomeWholeBlocksOrBlocksOfTenMilliseconds) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<std::size_t> packets;
        std::vector<std::size_t> blocks;
        std::size_t carried;
    };
    const Case cases[] = {
        {"480", 48000, repeated(480, 15), repeated(480, 15), 0},
        {"441 at 44.1 kHz stays 441", 44100, repeated(441, 3), repeated(441, 3), 0},
        {"160 at 16 kHz stays 160", 16000, repeated(160, 3), repeated(160, 3), 0},
        {"220 and 221 at 22.05 kHz stay as they are", 22050, {220, 221, 220}, {220, 221, 220}, 0},
        {"512 fifteen times", 48000, repeated(512, 15), repeated(480, 16), 0},
        {"512 once", 48000, {512}, {480}, 32},
        {"960", 48000, {960}, {480, 480}, 0},
        {"1000", 48000, {1000}, {480, 480}, 40},
        {"481", 48000, {481}, {480}, 1},
        {"240 gathers in twos", 48000, repeated(240, 5), {480, 480}, 240},
        {"160 gathers in threes", 48000, repeated(160, 6), {480, 480}, 0},
        {"128 gathers across packets", 48000, repeated(128, 15), repeated(480, 4), 0},
        {"441 at 48 kHz gathers", 48000, repeated(441, 3), {480, 480}, 363},
        {"a mix with short packets alone", 48000, {480, 100, 380, 37, 443}, repeated(480, 3), 0},
        {"a short packet alone waits", 48000, {300}, {}, 300},
        {"an empty packet queues nothing", 48000, {0}, {}, 0},
        {"an empty packet leaves the carry alone", 48000, {300, 0}, {}, 300},
        {"short packets make 10 ms at 44.1 kHz", 44100, {300, 150}, {450}, 0},
        {"the carry and a 10 ms packet at 44.1 kHz", 44100, {512, 441}, {480, 473}, 0},
        {"a packet that completes the carry exactly", 44100, {512, 448, 441}, {480, 480, 441}, 0},
        {"short packets make 10 ms at 16 kHz", 16000, {100, 100, 100}, {200}, 100},
        {"a long packet at 16 kHz, 10 ms left", 16000, {640}, {480, 160}, 0},
        {"a long packet at 16 kHz, less left", 16000, {500}, {480}, 20},
        {"an unknown rate: whole blocks only", 0, {441, 441, 160}, {480, 480}, 82},
        {"above 48 kHz: whole blocks only", 96000, {441, 960}, {480, 480}, 441},
    };
    for (const Case& c : cases) {
        Producer producer(c.rate);
        const BlockAssembler::PushResult pushed = producer.play(c.packets);
        EXPECT_EQ(pushed.queued, c.blocks.size()) << c.name;
        EXPECT_EQ(pushed.dropped, 0u) << c.name;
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
        std::uint32_t rate;
        std::vector<std::size_t> filling;  // packets that leave all 16 slots unread
        std::vector<std::size_t> packets;  // then these, sample 100000 on
        std::size_t fits;                  // their blocks that still find a slot
        std::size_t carried;
    };
    std::vector<std::size_t> carrying{512};
    carrying.resize(16, 480);
    const Case cases[] = {
        {"nothing carried", 48000, repeated(480, 16), {512}, 0, 32},
        {"a long packet, one block fits", 48000, repeated(480, 15), {1000}, 1, 40},
        {"the carry goes with its block", 48000, carrying, {480}, 0, 32},
        {"short packets go with the block they fill", 48000, repeated(480, 16), {300, 200}, 0, 20},
        {"short packets go with their 10 ms block", 16000, repeated(160, 16), {100, 100}, 0, 0},
        {"a 10 ms packet at 44.1 kHz", 44100, repeated(441, 16), {441}, 0, 0},
    };
    constexpr float kFirst = 100000.0f;
    for (const Case& c : cases) {
        Producer producer(c.rate);
        ASSERT_EQ(producer.play(c.filling).dropped, 0u) << c.name;
        const std::size_t filled = total(c.filling) - producer.assembler.carried();

        const BlockAssembler::PushResult pushed = producer.play(c.packets, kFirst);
        EXPECT_EQ(pushed.queued, c.fits) << c.name;
        EXPECT_EQ(pushed.dropped, 1u) << c.name;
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
        const float end = kFirst + static_cast<float>(total(c.packets));
        EXPECT_EQ(producer.play({kBlock - c.carried}, end).queued, 1u) << c.name;
        const std::vector<std::vector<float>> next = producer.drain();
        ASSERT_EQ(next.size(), 1u) << c.name;
        EXPECT_EQ(next[0], ramp(kBlock, end - static_cast<float>(c.carried))) << c.name;
    }
}

// The capture thread and the detection thread at full speed, with packets of every size from 0
// to three blocks: every block that arrives holds consecutive samples, at least 10 ms of them,
// the blocks follow each other in order, no sample arrives twice, and every dropped block is
// counted.
TEST(BlockAssemblerTest, BlocksStayWholeAndInOrderWhileTheConsumerFallsBehind) {
    for (const std::uint32_t rate : {48000u, 16000u}) {
        auto ring = std::make_unique<AudioRing>();
        constexpr std::size_t kPackets = 10000;
        std::size_t queued = 0;
        std::size_t dropped = 0;
        std::atomic<bool> done{false};
        std::thread producer([&] {
            BlockAssembler assembler(*ring, rate);
            std::vector<float> packet(3 * kBlock);
            float first = 0.0f;
            for (std::size_t i = 0; i < kPackets; ++i) {
                const std::size_t size = (i * 97) % (3 * kBlock + 1);
                std::iota(packet.begin(), packet.begin() + static_cast<long>(size), first);
                first += static_cast<float>(size);
                const BlockAssembler::PushResult pushed = assembler.push(packet.data(), size);
                queued += pushed.queued;
                dropped += pushed.dropped;
            }
            done = true;
        });
        bool whole = true;
        bool ordered = true;
        bool longEnough = true;
        float next = 0.0f;  // no sample below this may arrive any more
        std::size_t received = 0;
        std::vector<float> block(kBlock);
        std::uint64_t count = 0;
        for (bool finished = false; !finished;) {
            finished = done.load();  // read before the last look at the ring
            while (ring->tryPop(block.data(), &count)) {
                ++received;
                longEnough = longEnough && count >= rate / 100;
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
        EXPECT_TRUE(whole) << rate;
        EXPECT_TRUE(ordered) << rate;
        EXPECT_TRUE(longEnough) << rate;
        EXPECT_EQ(ring->drops(), dropped) << rate;
        EXPECT_EQ(ring->writeIndex.load(), received) << rate;
        EXPECT_EQ(queued, received) << rate;
    }
}

}  // namespace
}  // namespace korvel::driver
