#include "state/token_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::state {
namespace {

TEST(TokenTableTest, StoreAddsAndReplacesTokensOfAnyLengthAndBytes) {
  // Lengths around those whose stored length takes one, two and three
  // bytes, replaced by shorter (in place) and longer ones.
  const std::string tokens[] = {"",
                                std::string("nul\0byte", 8),
                                std::string(127, 'a'),
                                std::string(128, 'b'),
                                std::string(16383, 'c'),
                                std::string(16384, 'd'),
                                std::string(3, '\xff')};
  const int64_t ids[] = {0, 1, -1, INT64_MIN, INT64_MAX, 7'000'000'001};
  TokenTable table;
  EXPECT_EQ(table.Load(1), std::nullopt);
  for (const std::string& first : tokens) {
    for (const std::string& second : tokens) {
      for (int64_t id : ids) table.Store(id, first);
      for (int64_t id : ids) ASSERT_EQ(table.Load(id), first);
      table.Store(ids[2], second);
      ASSERT_EQ(table.Load(ids[2]), second);
      ASSERT_EQ(table.Load(ids[1]), first);
    }
  }
  EXPECT_EQ(table.size(), std::size(ids));
  EXPECT_EQ(table.Load(2), std::nullopt);
}

TEST(TokenTableTest, FindsEveryEntryAcrossGrowth) {
  // Consecutive IDs and IDs that differ only in their high bits, each
  // stored twice (the second token wins), one at a time or in a batch, with
  // and without a reservation that covers them.
  struct Case {
    size_t reserve;
    bool batch;
  };
  for (const Case& c : {Case{0, false}, Case{50'000, false}, Case{0, true},
                        Case{50'000, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.reserve << (c.batch ? " batch" : ""));
    TokenTable table;
    table.Reserve(c.reserve);
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < 25'000; ++i) {
      ids.push_back(1'000'000'000 + i);
      ids.push_back(i << 40);
    }
    {
      std::optional<TokenTable::Batch> batch;
      if (c.batch) batch.emplace(table);
      for (const char* suffix : {"-old", ""}) {
        for (int64_t id : ids) {
          const std::string token = std::to_string(id) + suffix;
          if (batch) {
            batch->Store(id, token);
          } else {
            table.Store(id, token);
          }
        }
      }
    }
    EXPECT_EQ(table.size(), ids.size());
    for (int64_t id : ids) ASSERT_EQ(table.Load(id), std::to_string(id));
    EXPECT_EQ(table.Load(999'999'999), std::nullopt);
    EXPECT_EQ(table.Load(int64_t{25'000} << 40), std::nullopt);
  }
}

TEST(TokenTableTest, TokensOverManyBlocksAndLargerThanABlock) {
  // Some 5 MB of tokens, among them ones of a block's size and over, each
  // found where it was put, before and after the longer replacements of
  // half of them make the table repack its blocks.
  const auto token_of = [](int64_t id, size_t round) {
    const size_t size = id % 10000 == 7   ? (size_t{3} << 20) + id % 5
                        : id % 10000 == 8 ? size_t{1} << 20
                                          : 90 + id % 20 + round * 40;
    return std::string(size, static_cast<char>('a' + (id + round) % 26));
  };
  TokenTable table;
  for (int64_t id = 0; id < 40'000; ++id) table.Store(id, token_of(id, 0));
  for (int64_t id = 0; id < 40'000; id += 2) table.Store(id, token_of(id, 1));
  EXPECT_EQ(table.size(), 40'000u);
  for (int64_t id = 0; id < 40'000; ++id) {
    ASSERT_EQ(table.Load(id), token_of(id, id % 2 == 0 ? 1 : 0)) << id;
  }
}

TEST(TokenTableTest, ReplacedTokensDoNotAccumulate) {
  // A user who binds ever again with a token longer than the last leaves
  // the old bytes behind each time; they must be reclaimed, not kept.
  TokenTable table;
  table.Store(1, "kept");
  for (int i = 0; i < 40'000; ++i) {
    table.Store(2, std::string(500 + i % 2, 'x'));
  }
  EXPECT_EQ(table.Load(1), "kept");
  EXPECT_EQ(table.Load(2), std::string(501, 'x'));
  // 20,000 longer replacements would leave 10 MB behind.
  EXPECT_LT(table.ApproximateMemoryUsage(), size_t{3} << 20);
}

TEST(TokenTableTest, ConcurrentLoadsAndStoresSeeWholeTokens) {
  // Writers replace tokens in place, move them to longer ones and add
  // entries that grow the table, while readers look the same users up.
  TokenTable table;
  const std::string shorter(100, 'a');
  const std::string longer(1000, 'b');
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        if (t % 2 == 0) {
          table.Store(i % 10, (i % 3) ? shorter : longer);
          table.Store(1000 * (t + 1) + i, shorter);
        } else if (auto token = table.Load(i % 10)) {
          ASSERT_TRUE(*token == shorter || *token == longer);
        }
      }
    });
  }
}

}  // namespace
}  // namespace tarnwick::state
