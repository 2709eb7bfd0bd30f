#include "telegram/update_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnwick::telegram {
namespace {

constexpr size_t kCapacity = 1024;

Update WithId(int64_t id) {
  Update update;
  update.update_id = id;
  return update;
}

void Fill(UpdateQueue& queue, int64_t count) {
  for (int64_t id = 1; id <= count; ++id) {
    ASSERT_TRUE(queue.Push(WithId(id), {}));
  }
}

TEST(UpdateQueueTest, KeepsOrderAcrossThreads) {
  constexpr int64_t kCount = 20000;
  UpdateQueue queue(kCapacity);
  std::thread producer([&] { Fill(queue, kCount); });
  for (int64_t want = 1; want <= kCount; ++want) {
    const std::optional<Update> update = queue.Pop({});
    ASSERT_TRUE(update);
    ASSERT_EQ(update->update_id, want);
  }
  producer.join();
  EXPECT_EQ(queue.size(), 0u);
}

// A full queue takes nothing more: the push waits until stopped.
TEST(UpdateQueueTest, PushWaitsWhileFull) {
  UpdateQueue queue(kCapacity);
  Fill(queue, kCapacity);
  std::stop_source stop;
  bool pushed = true;
  std::thread producer(
      [&] { pushed = queue.Push(WithId(kCapacity + 1), stop.get_token()); });
  stop.request_stop();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.size(), kCapacity);
}

// A waiting push goes through once the consumer takes one.
TEST(UpdateQueueTest, PopLetsWaitingPushIn) {
  UpdateQueue queue(kCapacity);
  Fill(queue, kCapacity);
  std::thread producer(
      [&] { EXPECT_TRUE(queue.Push(WithId(kCapacity + 1), {})); });
  const std::optional<Update> first = queue.Pop({});
  producer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->update_id, 1);
  EXPECT_EQ(queue.size(), kCapacity);
  std::optional<Update> last;
  while (queue.size() > 0) last = queue.Pop({});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->update_id, static_cast<int64_t>(kCapacity + 1));
}

TEST(UpdateQueueTest, PopWaitsWhileEmpty) {
  UpdateQueue queue(kCapacity);
  std::stop_source stop;
  std::optional<Update> got = WithId(99);
  std::thread consumer([&] { got = queue.Pop(stop.get_token()); });
  stop.request_stop();
  consumer.join();
  EXPECT_FALSE(got);

  std::thread waiter([&] { got = queue.Pop({}); });
  ASSERT_TRUE(queue.Push(WithId(5), {}));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->update_id, 5);
}

}  // namespace
}  // namespace tarnwick::telegram
