#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kafka/FetchWakeup.h"

namespace {

// The client's defaults: 100,000 messages, 64 MiB.
const size_t kMessages = 100000;
const size_t kBytes = 64u << 20;

// Takes of 1,000 messages of `size` bytes from a queue that holds `queued`
// before each; returns the queue lengths before the takes after which a
// wake-up was due.
std::vector<size_t> wakesAlong(const std::vector<size_t> &queued, size_t size) {
  QueueFillWatch watch(kMessages, kBytes);
  std::vector<size_t> wakes;
  for (size_t before : queued) {
    const size_t taken = std::min<size_t>(before, 1000);
    if (watch.wakeDue(before - taken, taken, taken * size)) {
      wakes.push_back(before);
    }
  }
  return wakes;
}

TEST(FetchWakeup, WakesOnceTheQueueHasDrainedToHalfAfterNearingALimit) {
  // Large packets: the byte limit is near at about 5,400 of them.
  const size_t large = 11000;
  EXPECT_EQ(wakesAlong({6000, 5000, 4000, 3000, 2000, 1000}, large),
            std::vector<size_t>({4000}));
  // Small packets: the message limit.
  EXPECT_EQ(wakesAlong({95000, 80000, 60000, 51000, 40000}, 20),
            std::vector<size_t>({51000}));
}

TEST(FetchWakeup, ABatchThatTakesAFullQueueWholeWakesAtOnce) {
  // A limit of 1 MiB, set with -X, and 950 medium packets in the queue.
  QueueFillWatch watch(kMessages, 1u << 20);
  EXPECT_TRUE(watch.wakeDue(0, 950, 950 * 2200));
  EXPECT_FALSE(watch.wakeDue(0, 100, 100 * 2200));
}

TEST(FetchWakeup, NoWakeWithoutTheQueueNearingALimit) {
  EXPECT_TRUE(wakesAlong({5000, 4000, 3000, 1000, 0}, 11000).empty());
  EXPECT_TRUE(wakesAlong({85000, 50000, 1000}, 20).empty());
}

TEST(FetchWakeup, OneWakeForEachTimeTheQueueFills) {
  const size_t large = 11000;
  EXPECT_EQ(wakesAlong({6000, 3000, 2000, 6000, 5000, 3000, 1000}, large),
            std::vector<size_t>({3000, 3000}));
}

TEST(FetchWakeup, AnEmptyTakeSaysNothing) {
  QueueFillWatch watch(kMessages, kBytes);
  EXPECT_FALSE(watch.wakeDue(100000, 0, 0));
  EXPECT_FALSE(watch.wakeDue(0, 0, 0));
}

} // namespace
