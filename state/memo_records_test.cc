/*
 * Checks which records survive as a bounded MemoRecords fills, first in memory alone and then
 * through a state file. The memory tests store more keys than fit and compare what Lookup still
 * finds with what the ring should have kept. The file tests write through one object, destroy it
 * to let go of the file, then read the table with raw SQL or load it into a new object. The last
 * one makes writes fail, to show where memory and file part and that a reopening goes by the file.
 */
#include "state/memo_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/bindings.h"
#include "state/test_files.h"

namespace tarnwick::state {
namespace {

using testing::FileSizeLimit;
using testing::RawSql;
using testing::TempDir;

// The memo's name is made from the message ID, so a record returned under the wrong key compares
// unequal. The content stands in the digest field as plain text: the records only store and return
// that string, so no real hash is needed.
MemoRecord RecordOf(int64_t message_id, std::string content = "text") {
  return {"memos/" + std::to_string(message_id), 7, std::move(content)};
}

// The message IDs of chat 1 that `records` holds, among 1 to `up_to`.
std::vector<int64_t> HeldOf(const MemoRecords& records, int64_t up_to) {
  // Ascending by message ID whatever the order of storing, so the expected lists below say which
  // records are held, not which is older.
  std::vector<int64_t> held;
  for (int64_t m = 1; m <= up_to; ++m) {
    if (records.Lookup({1, m})) held.push_back(m);
  }
  return held;
}

// Each case replays its message IDs into a ring of three. In "replaced, then the oldest goes",
// storing 1 again leaves it in slot 0, so 4 pushes it out and 2, 3, 4 stay. In "stored again after
// it went", 4 takes the slot of 1, then 1 returns as a new key and takes the slot of 2, which
// leaves 1, 3, 4.
TEST(MemoRecordsTest, TheOldestGoFirstAndAReplacedRecordKeepsItsAge) {
  const struct {
    std::string name;
    std::vector<int64_t> stored;  // message IDs in chat 1, in order
    std::vector<int64_t> held;
  } cases[] = {
      {"below the bound", {1, 2}, {1, 2}},
      {"at the bound", {1, 2, 3}, {1, 2, 3}},
      {"one over", {1, 2, 3, 4}, {2, 3, 4}},
      {"around the ring twice", {1, 2, 3, 4, 5, 6, 7, 8}, {6, 7, 8}},
      {"replaced, then the oldest goes", {1, 2, 3, 1, 4}, {2, 3, 4}},
      {"replaced while full", {1, 2, 3, 4, 3, 5}, {3, 4, 5}},
      {"stored again after it went", {1, 2, 3, 4, 1}, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoRecords records(3);
    for (int64_t m : c.stored) ASSERT_TRUE(records.Store({1, m}, RecordOf(m)));
    EXPECT_EQ(HeldOf(records, 10), c.held);
    // HeldOf sees only the IDs it asks for; the size also shows that no displaced record stays
    // behind in the map.
    EXPECT_EQ(records.size(), c.held.size());
  }
}

TEST(MemoRecordsTest, KeysDifferByChatAndRecordsByEveryField) {
  MemoRecords records;
  ASSERT_TRUE(records.Store({1, 5}, {"memos/1", 11, "in chat 1"}));
  ASSERT_TRUE(records.Store({-1, 5}, {"memos/2", 22, "in chat -1"}));
  // The same two numbers as the first key the other way round: chat and message ID must not be
  // interchangeable, in the hash or in the comparison.
  ASSERT_TRUE(records.Store({5, 1}, {"memos/3", 33, "swapped"}));
  EXPECT_EQ(records.Lookup({1, 5}), (MemoRecord{"memos/1", 11, "in chat 1"}));
  EXPECT_EQ(records.Lookup({-1, 5}), (MemoRecord{"memos/2", 22, "in chat -1"}));
  EXPECT_EQ(records.Lookup({5, 1}), (MemoRecord{"memos/3", 33, "swapped"}));
  EXPECT_EQ(records.Lookup({2, 5}), std::nullopt);
  // Made again (a new memo for the same message), the record is replaced.
  ASSERT_TRUE(records.Store({1, 5}, {"memos/4", 11, "again"}));
  EXPECT_EQ(records.Lookup({1, 5}), (MemoRecord{"memos/4", 11, "again"}));
}

TEST(MemoRecordsTest, UpdateDigestChangesOnlyAKnownRecordsDigest) {
  MemoRecords records;
  ASSERT_TRUE(records.Store({1, 1}, RecordOf(1, "before")));
  ASSERT_TRUE(records.UpdateDigest({1, 1}, "after"));
  // An unknown key is a success that adds nothing, hence the size of 1 below.
  ASSERT_TRUE(records.UpdateDigest({1, 2}, "nobody's"));
  EXPECT_EQ(records.Lookup({1, 1}), RecordOf(1, "after"));
  EXPECT_EQ(records.Lookup({1, 2}), std::nullopt);
  EXPECT_EQ(records.size(), 1u);
}

// A forgotten record is found no more, yet keeps its place in the order: a
// record stored again under its key comes back at its old age.
TEST(MemoRecordsTest, AForgottenRecordNamesNothingAndAgesOutInItsTurn) {
  MemoRecords records(3);
  for (int64_t m : {1, 2, 3}) ASSERT_TRUE(records.Store({1, m}, RecordOf(m)));
  ASSERT_TRUE(records.Forget({1, 2}));
  // Message 9 was never stored, so forgetting it changes nothing and is no error.
  ASSERT_TRUE(records.Forget({1, 9}));
  EXPECT_EQ(HeldOf(records, 10), (std::vector<int64_t>{1, 3}));
  // The ring is still full, as 2 kept its slot: 4 displaces 1, the oldest, rather than filling the
  // place of the forgotten record.
  ASSERT_TRUE(records.Store({1, 4}, RecordOf(4)));
  EXPECT_EQ(HeldOf(records, 10), (std::vector<int64_t>{3, 4}));
  // The key is still in the map, so this replaces the emptied record in place and displaces
  // nothing.
  ASSERT_TRUE(records.Store({1, 2}, RecordOf(2, "again")));
  EXPECT_EQ(records.Lookup({1, 2}), RecordOf(2, "again"));
  // 2 is now the oldest in spite of its new content, so 5 displaces it and 3 and 4 stay.
  ASSERT_TRUE(records.Store({1, 5}, RecordOf(5)));
  EXPECT_EQ(HeldOf(records, 10), (std::vector<int64_t>{3, 4, 5}));
}

TEST(MemoRecordsTest, TheBotsBoundKeepsTheNewestTenThousand) {
  MemoRecords records;
  // Five more than fit: messages 1 to 5 are displaced, and 6 is the oldest left.
  const int64_t total = MemoRecords::kCapacity + 5;
  for (int64_t m = 1; m <= total; ++m) {
    ASSERT_TRUE(records.Store({-100, m}, RecordOf(m)));
  }
  EXPECT_EQ(records.size(), MemoRecords::kCapacity);
  for (int64_t m = 1; m <= 5; ++m) {
    EXPECT_EQ(records.Lookup({-100, m}), std::nullopt) << m;
  }
  EXPECT_EQ(records.Lookup({-100, 6}), RecordOf(6));
  EXPECT_EQ(records.Lookup({-100, total}), RecordOf(total));
}

// The records returned by Open hold the only reference to their StateFile, so destroying them lets
// go of the file. The tests do so, by a block's end or a reset, before they read the table or open
// the file again.
class MemoRecordsFileTest : public ::testing::Test {
 protected:
  // Records of capacity `capacity` kept in the file, as the bot opens it.
  std::unique_ptr<MemoRecords> Open(size_t capacity) {
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(path_);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return nullptr;
    auto records = std::make_unique<MemoRecords>(capacity);
    Result<void> opened = records->Open(std::move(*db));
    EXPECT_TRUE(opened) << opened.error().text();
    return records;
  }

  // Declared before path_, which is initialized from it.
  TempDir dir_;
  const std::string path_ = dir_.path() + "/bindings.db";
};

TEST_F(MemoRecordsFileTest, RecordsAndTheirOrderSurviveReopening) {
  {
    std::unique_ptr<MemoRecords> records = Open(3);
    ASSERT_TRUE(records);
    // 4 displaces 1, and the second 2 replaces its record without renewing its age. The order to
    // be kept is therefore 2, 3, 4, which is why storing 5 after the reopening displaces 2 and not
    // 3.
    for (int64_t m : {1, 2, 3, 4, 2}) {
      ASSERT_TRUE(records->Store({1, m}, RecordOf(m)));
    }
    ASSERT_TRUE(records->UpdateDigest({1, 3}, "edited"));
  }
  // The file holds what memory held, no more.
  EXPECT_EQ(RawSql(path_, "SELECT count(*) FROM memos"), "3");
  std::unique_ptr<MemoRecords> records = Open(3);
  ASSERT_TRUE(records);
  EXPECT_EQ(HeldOf(*records, 10), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(records->Lookup({1, 3}), RecordOf(3, "edited"));
  // The oldest before the restart is the oldest after it.
  ASSERT_TRUE(records->Store({1, 5}, RecordOf(5)));
  EXPECT_EQ(HeldOf(*records, 10), (std::vector<int64_t>{3, 4, 5}));
  records.reset();
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(message_id) FROM memos "
                   "ORDER BY seq"),
            "3,4,5");
}

// A memo's, a comment's and an answer's records come back as they were
// stored; a forgotten one does not come back at all.
TEST_F(MemoRecordsFileTest, ThreadsAndForgottenRecordsSurviveReopening) {
  const MemoRecord comment{
      .memo = "memos/2", .user_id = 7, .digest = "re", .root = "memos/1"};
  // An answer names no memo, only the root of its thread. Lookup goes by thread(), not by the
  // memo's name, so it still finds this record, while a forgotten one has neither name and is not
  // found.
  const MemoRecord answer{
      .memo = "", .user_id = 7, .digest = "", .root = "memos/1"};
  {
    std::unique_ptr<MemoRecords> records = Open(10);
    ASSERT_TRUE(records);
    ASSERT_TRUE(records->Store({1, 1}, RecordOf(1)));
    ASSERT_TRUE(records->Store({1, 2}, comment));
    ASSERT_TRUE(records->Store({1, 3}, answer));
    ASSERT_TRUE(records->Store({1, 4}, RecordOf(4)));
    ASSERT_TRUE(records->Forget({1, 4}));
  }
  // Four were stored; Forget deleted the row of the fourth, although its emptied record kept a
  // place in memory.
  EXPECT_EQ(RawSql(path_, "SELECT count(*) FROM memos"), "3");
  std::unique_ptr<MemoRecords> records = Open(10);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->Lookup({1, 1}), RecordOf(1));
  EXPECT_EQ(records->Lookup({1, 1})->thread(), "memos/1");
  EXPECT_EQ(records->Lookup({1, 2}), comment);
  EXPECT_EQ(records->Lookup({1, 3}), answer);
  EXPECT_EQ(records->Lookup({1, 3})->thread(), "memos/1");
  EXPECT_EQ(records->Lookup({1, 4}), std::nullopt);
}

TEST_F(MemoRecordsFileTest, ASmallerBoundDeletesTheOldestFromTheFile) {
  {
    std::unique_ptr<MemoRecords> records = Open(10);
    ASSERT_TRUE(records);
    for (int64_t m = 1; m <= 6; ++m) {
      ASSERT_TRUE(records->Store({1, m}, RecordOf(m)));
    }
  }
  { EXPECT_EQ(HeldOf(*Open(4), 10), (std::vector<int64_t>{3, 4, 5, 6})); }
  // Opening with a bound of 4 removed 1 and 2 from the table itself, rather than just leaving them
  // out of memory.
  EXPECT_EQ(RawSql(path_, "SELECT count(*) FROM memos"), "4");
}

TEST_F(MemoRecordsFileTest, BindingsAndRecordsShareOneFile) {
  {
    // Both objects share this one StateFile, and the block's end drops all three references before
    // the file is opened again.
    std::shared_ptr<StateFile> file = MustOpen(path_);
    ASSERT_TRUE(file);
    Bindings bindings;
    ASSERT_TRUE(bindings.Attach(file));
    MemoRecords records;
    ASSERT_TRUE(records.Open(file));
    ASSERT_TRUE(bindings.Store(7, "tok"));
    ASSERT_TRUE(records.Store({1, 1}, RecordOf(1)));
  }
  std::shared_ptr<StateFile> file = MustOpen(path_);
  ASSERT_TRUE(file);
  Bindings bindings;
  ASSERT_TRUE(bindings.Attach(file));
  MemoRecords records;
  ASSERT_TRUE(records.Open(file));
  EXPECT_EQ(bindings.Load(7), "tok");
  EXPECT_EQ(records.Lookup({1, 1}), RecordOf(1));
}

TEST_F(MemoRecordsFileTest, AFailedWriteKeepsTheRecordInMemory) {
  std::unique_ptr<MemoRecords> records = Open(3);
  ASSERT_TRUE(records);
  // Written while there is still room: this is the version of the record that the file keeps.
  ASSERT_TRUE(records->Store({1, 1}, RecordOf(1, "saved")));
  {
    // The disk is full: the log cannot grow.
    FileSizeLimit full(std::filesystem::file_size(path_ + "-wal"));
    // The long digest is there to make the write need more log than the limit leaves.
    Result<void> stored =
        records->Store({1, 2}, RecordOf(2, std::string(20000, 'x')));
    ASSERT_FALSE(stored);
    // Either message is accepted, as SQLite may report the refused write as a full disk or as a
    // failed write.
    EXPECT_TRUE(stored.error().text() == "database or disk is full" ||
                stored.error().text() == "disk I/O error")
        << stored.error().text();
    Result<void> updated =
        records->UpdateDigest({1, 1}, std::string(20000, 'y'));
    ASSERT_FALSE(updated);
  }
  EXPECT_EQ(records->Lookup({1, 2}), RecordOf(2, std::string(20000, 'x')));
  EXPECT_EQ(records->Lookup({1, 1}), RecordOf(1, std::string(20000, 'y')));
  // The limit is gone, so this write succeeds. It saves its own record only and does not retry the
  // two that failed.
  ASSERT_TRUE(records->Store({1, 3}, RecordOf(3)));
  // Needed before the assignment, which would otherwise open the file a second time while the old
  // object still held it.
  records.reset();
  records = Open(3);
  ASSERT_TRUE(records);
  // Message 2 never reached the file and is gone, and 1 is back to its last saved digest.
  EXPECT_EQ(HeldOf(*records, 10), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(records->Lookup({1, 1}), RecordOf(1, "saved"));
}

}  // namespace
}  // namespace tarnwick::state
