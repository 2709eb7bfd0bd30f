/*
 * Checks the map's replace and lookup results on one thread, then has writers and readers share
 * ten keys to look for torn values.
 */
#include "syncmap/sync_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(SyncMapTest, StoreAddsAndReplaces) {
  SyncMap<int64_t, std::string> map;
  EXPECT_FALSE(map.Load(7).has_value());
  map.Store(7, "first");
  map.Store(-9007199254740993, "negative");
  EXPECT_EQ(map.Load(7), "first");
  map.Store(7, "second");
  EXPECT_EQ(map.Load(7), "second");
  EXPECT_EQ(map.Load(-9007199254740993), "negative");
}

TEST(SyncMapTest, ConcurrentLoadsAndStoresSeeWholeValues) {
  SyncMap<int64_t, std::string> map;
  const std::string a(1000, 'a');
  const std::string b(1000, 'b');
  // Declared after the map and strings, so destroyed first: the jthreads join before what they
  // capture by reference goes away.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          map.Store(i % 10, (i % 2) ? a : b);
        } else if (auto v = map.Load(i % 10)) {
          // A failure returns from the lambda only, ending this reader's loop.
          ASSERT_TRUE(*v == a || *v == b);
        }
      }
    });
  }
}

}  // namespace
}  // namespace tarnwick
