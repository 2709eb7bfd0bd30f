#include "telegram/update_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::telegram {
namespace {

constexpr size_t kCapacity = 1024;

Taken WithId(int64_t id) {
  Taken taken;
  taken.update.update_id = id;
  return taken;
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
    const std::optional<Taken> update = queue.Pop({});
    ASSERT_TRUE(update);
    ASSERT_EQ(update->update.update_id, want);
  }
  producer.join();
  EXPECT_EQ(queue.size(), 0u);
}

// Runs `body` on a thread of its own and tells whether it is asleep in the
// kernel before returning, which for a thread that only calls a queue
// operation means that the operation waits.
class Blocker {
 public:
  explicit Blocker(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_.store(::gettid());
          body();
          returned_.store(true);
        }) {}
  ~Blocker() { Join(); }

  // True once the thread sleeps without having returned from `body`; false
  // when `body` returns first.
  bool WaitUntilAsleep() {
    for (;;) {
      if (returned_.load()) return false;
      if (const pid_t tid = tid_.load(); tid != 0 && State(tid) == 'S') {
        return !returned_.load();
      }
      std::this_thread::yield();
    }
  }
  bool returned() const { return returned_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The scheduler state letter of thread `tid` of this process.
  static char State(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size()
               ? '?'
               : line[paren + 2];
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// A full queue takes nothing more: the push stays blocked, the queue full,
// until a pop makes room; a stop ends the wait without pushing.
TEST(UpdateQueueTest, PushWaitsWhileFull) {
  UpdateQueue queue(kCapacity);
  Fill(queue, kCapacity);
  bool pushed = false;
  Blocker producer([&] { pushed = queue.Push(WithId(kCapacity + 1), {}); });
  ASSERT_TRUE(producer.WaitUntilAsleep());
  EXPECT_EQ(queue.size(), kCapacity);
  const std::optional<Taken> first = queue.Pop({});
  producer.Join();
  EXPECT_TRUE(pushed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->update.update_id, 1);
  EXPECT_EQ(queue.size(), kCapacity);

  std::stop_source stop;
  pushed = true;
  Blocker stopped(
      [&] { pushed = queue.Push(WithId(kCapacity + 2), stop.get_token()); });
  ASSERT_TRUE(stopped.WaitUntilAsleep());
  stop.request_stop();
  stopped.Join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.size(), kCapacity);
}

// A waiting push goes through once the consumer takes one.
TEST(UpdateQueueTest, PopLetsWaitingPushIn) {
  UpdateQueue queue(kCapacity);
  Fill(queue, kCapacity);
  std::thread producer(
      [&] { EXPECT_TRUE(queue.Push(WithId(kCapacity + 1), {})); });
  const std::optional<Taken> first = queue.Pop({});
  producer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->update.update_id, 1);
  EXPECT_EQ(queue.size(), kCapacity);
  std::optional<Taken> last;
  while (queue.size() > 0) last = queue.Pop({});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->update.update_id, static_cast<int64_t>(kCapacity + 1));
}

// An empty queue gives nothing: the pop stays blocked until a push; a stop
// ends the wait empty-handed.
TEST(UpdateQueueTest, PopWaitsWhileEmpty) {
  UpdateQueue queue(kCapacity);
  std::optional<Taken> got;
  Blocker consumer([&] { got = queue.Pop({}); });
  ASSERT_TRUE(consumer.WaitUntilAsleep());
  EXPECT_FALSE(got);
  ASSERT_TRUE(queue.Push(WithId(5), {}));
  consumer.Join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->update.update_id, 5);
  EXPECT_EQ(queue.size(), 0u);

  std::stop_source stop;
  got = WithId(99);
  Blocker stopped([&] { got = queue.Pop(stop.get_token()); });
  ASSERT_TRUE(stopped.WaitUntilAsleep());
  stop.request_stop();
  stopped.Join();
  EXPECT_FALSE(got);
}

// A spilled run waits behind the updates held, beyond the capacity, in
// order: seqs missing from the run come out too (the worker skips them).
// While one waits, a push waits for the run to drain; a full run keeps the
// poller waiting for room.
TEST(UpdateQueueTest, SpilledRunWaitsBehindInOrder) {
  UpdateQueue queue(2);
  ASSERT_TRUE(queue.Push(WithId(1), {}));
  EXPECT_FALSE(queue.Crowded());
  ASSERT_TRUE(queue.Push(WithId(2), {}));
  EXPECT_TRUE(queue.Crowded());
  queue.PushSpilled(10);
  queue.PushSpilled(11);
  queue.PushSpilled(13);
  EXPECT_EQ(queue.spilled(), 4u);
  EXPECT_EQ(queue.size(), 6u);
  EXPECT_TRUE(queue.WaitForSpillRoom(5, {}));

  std::stop_source stop;
  bool room = true;
  Blocker waiting([&] { room = queue.WaitForSpillRoom(4, stop.get_token()); });
  ASSERT_TRUE(waiting.WaitUntilAsleep());
  bool pushed = false;
  Blocker producer([&] { pushed = queue.Push(WithId(20), {}); });
  ASSERT_TRUE(producer.WaitUntilAsleep());

  std::vector<std::pair<int64_t, uint64_t>> got;  // (id, seq) of each
  for (int i = 0; i < 2; ++i) {
    const std::optional<Taken> t = queue.Pop({});
    ASSERT_TRUE(t && !t->spilled);
    got.push_back({t->update.update_id, 0});
  }
  stop.request_stop();
  waiting.Join();
  EXPECT_FALSE(room);
  for (int i = 0; i < 4; ++i) {
    const std::optional<Taken> t = queue.Pop({});
    ASSERT_TRUE(t && t->spilled && t->kept);
    got.push_back({0, t->seq});
  }
  producer.Join();
  EXPECT_TRUE(pushed);
  const std::optional<Taken> last = queue.Pop({});
  ASSERT_TRUE(last && !last->spilled);
  got.push_back({last->update.update_id, 0});
  EXPECT_EQ(got,
            (std::vector<std::pair<int64_t, uint64_t>>{
                {1, 0}, {2, 0}, {0, 10}, {0, 11}, {0, 12}, {0, 13}, {20, 0}}));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::telegram
