/*
 * Tests the queue's drop-oldest rule and its count of drops. push returns true only when it had to
 * discard the oldest command to make room, and tryPop returns an empty optional once nothing is
 * left. One test fills the queue past its capacity of eight. Another runs four producers against
 * one consumer and checks that every push is either popped, left in the queue or reported as
 * dropped.
 */
#include "driver/control_api/tap_command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvel::driver {
namespace {

// Pops until the queue is empty and returns how many commands it held.
std::size_t drain(TapCommandQueue& queue) {
    std::size_t count = 0;
    // tryPop's optional converts to false when the queue is empty, which ends the loop.
    while (queue.tryPop()) {
        ++count;
    }
    return count;
}

TEST(TapCommandQueueTest, EmptyQueuePopsNothing) {
    TapCommandQueue queue;
    EXPECT_FALSE(queue.tryPop().has_value());
    // false means no command was dropped, because an empty queue has room.
    EXPECT_FALSE(queue.push(TapCommand{}));
    EXPECT_TRUE(queue.tryPop().has_value());
    EXPECT_FALSE(queue.tryPop().has_value());
}

TEST(TapCommandQueueTest, KeepsTheEightMostRecentCommands) {
    TapCommandQueue queue;
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(queue.push(TapCommand{})) << "push " << i;
    }
    EXPECT_FALSE(queue.push(TapCommand{})) << "the eighth command fits";
    EXPECT_TRUE(queue.push(TapCommand{})) << "the ninth drops the oldest";
    EXPECT_TRUE(queue.push(TapCommand{}));
    // Ten pushes with two reported drops leave eight, which equals kCapacity.
    EXPECT_EQ(drain(queue), TapCommandQueue::kCapacity);
    EXPECT_FALSE(queue.push(TapCommand{})) << "a drained queue has room again";
}

// Every command pushed is either popped or reported dropped, and none is counted twice.
TEST(TapCommandQueueTest, ConcurrentProducersAndConsumerLoseNothingUnreported) {
    constexpr int kProducers = 4;
    constexpr int kPushesEach = 5000;
    TapCommandQueue queue;
    std::atomic<int> dropped{0};
    std::atomic<int> producersLeft{kProducers};
    std::atomic<std::size_t> popped{0};

    std::thread consumer([&] {
        // The consumer stops once every producer has finished, so commands pushed after its last
        // pop stay queued and are counted by drain below.
        while (producersLeft.load() > 0) {
            if (queue.tryPop()) {
                popped.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> producers;
    producers.reserve(kProducers);
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPushesEach; ++i) {
                if (queue.push(TapCommand{})) {
                    dropped.fetch_add(1);
                }
            }
            producersLeft.fetch_sub(1);
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    consumer.join();
    const std::size_t left = drain(queue);

    EXPECT_LE(left, TapCommandQueue::kCapacity);
    // 4 × 5000 = 20000 pushes must all be accounted for exactly once.
    EXPECT_EQ(popped.load() + left + static_cast<std::size_t>(dropped.load()),
              static_cast<std::size_t>(kProducers * kPushesEach));
}

}  // namespace
}  // namespace korvel::driver
