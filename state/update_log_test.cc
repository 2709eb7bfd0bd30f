#include "state/update_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/state_file.h"
#include "state/test_files.h"

namespace tarnwick::state {
namespace {

using telegram::KeptUpdate;
using testing::FileSizeLimit;
using testing::RawSql;
using testing::TempDir;

// A kept update, copied.
struct Row {
  uint64_t seq;
  int64_t update_id;
  std::string body;
  bool handled;
  bool operator==(const Row&) const = default;
};

std::vector<Row> Rows(StateFile& file) {
  std::vector<Row> rows;
  Result<void> read = file.updates().ForEach([&rows](const KeptUpdate& u) {
    rows.push_back({u.seq, u.update_id, std::string(u.body), u.handled});
  });
  EXPECT_TRUE(read) << read.error().text();
  return rows;
}

class UpdateLogTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string path_ = dir_.path() + "/state.db";
};

// What is kept and marked survives the process, the mark covering every
// update up to it; a handled update is forgotten once confirmed, an
// unhandled one never is, however far the confirmation reaches. Seqs go on
// past the mark even when the table is empty.
TEST_F(UpdateLogTest, KeptUpdatesSurviveAndLeaveOnceHandledAndConfirmed) {
  const std::string body = R"({"update_id":7,"message":{"text":"a\u0000b"}})";
  {
    std::unique_ptr<StateFile> file = MustOpen(path_);
    ASSERT_TRUE(file);
    const KeptUpdate batch[] = {
        {1, 7, body, false}, {2, 8, "{}", false}, {3, -9, "", false}};
    ASSERT_TRUE(file->updates().Keep(batch, 0));
    ASSERT_TRUE(file->updates().MarkHandled(2));
    // Killed: neither closed nor folded.
    std::filesystem::copy_file(path_, path_ + ".killed");
    std::filesystem::copy_file(path_ + "-wal", path_ + ".killed-wal");
    std::filesystem::copy_file(path_ + "-handled", path_ + ".killed-handled");
  }
  for (const std::string& path : {path_, path_ + ".killed"}) {
    SCOPED_TRACE(path);
    std::unique_ptr<StateFile> file = MustOpen(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(Rows(*file),
              (std::vector<Row>{
                  {1, 7, body, true}, {2, 8, "{}", true}, {3, -9, "", false}}));
    EXPECT_EQ(file->updates().HighestSeq(), 3u);
    const KeptUpdate next[] = {{4, 10, "{}", false}};
    ASSERT_TRUE(file->updates().Keep(next, 4));
    EXPECT_EQ(Rows(*file),
              (std::vector<Row>{{3, -9, "", false}, {4, 10, "{}", false}}));
    ASSERT_TRUE(file->updates().MarkHandled(4));
    ASSERT_TRUE(file->updates().Keep({}, 4));
    EXPECT_EQ(Rows(*file), std::vector<Row>{});
  }
  std::unique_ptr<StateFile> file = MustOpen(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->updates().HighestSeq(), 4u);
}

// A batch the file cannot take is not kept in part; the file still serves.
TEST_F(UpdateLogTest, ABatchIsKeptWholeOrNotAtAll) {
  std::unique_ptr<StateFile> file = MustOpen(path_);
  ASSERT_TRUE(file);
  const std::string big(64 * 1024, 'x');
  std::vector<KeptUpdate> batch;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    batch.push_back({seq, static_cast<int64_t>(seq), big, false});
  }
  {
    FileSizeLimit full(256 * 1024);
    EXPECT_FALSE(file->updates().Keep(batch, 0));
  }
  EXPECT_EQ(Rows(*file), std::vector<Row>{});
  ASSERT_TRUE(file->updates().Keep(std::span(batch).first(1), 0));
  EXPECT_EQ(Rows(*file).size(), 1u);
}

// A closed file holds its log's content on its own, and refuses later use
// rather than write to a closed handle.
TEST_F(UpdateLogTest, CloseLeavesOneSelfContainedFile) {
  std::unique_ptr<StateFile> file = MustOpen(path_);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->bindings().Save(5, "tok"));
  const KeptUpdate batch[] = {{1, 7, "{}", false}};
  ASSERT_TRUE(file->updates().Keep(batch, 0));
  ASSERT_TRUE(file->updates().MarkHandled(1));
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path_ + "-handled"));
  EXPECT_FALSE(file->updates().Keep({}, 1));
  EXPECT_FALSE(file->bindings().Save(6, "tok"));
  EXPECT_TRUE(file->Close());

  // The file alone, copied as a backup would copy it.
  const std::string copy = dir_.path() + "/copy.db";
  std::filesystem::copy_file(path_, copy);
  EXPECT_EQ(RawSql(copy, "SELECT count(*) FROM bindings"), "1");
  EXPECT_EQ(RawSql(copy, "SELECT handled FROM updates"), "1");
}

// Each batch kept folds the mark into the file: a kill that also loses
// the mark redoes only what was handled since the last batch. A mark file
// that holds something else stops the open with what to do.
TEST_F(UpdateLogTest, ALostMarkCostsNoMoreThanTheLastBatch) {
  {
    std::unique_ptr<StateFile> file = MustOpen(path_);
    ASSERT_TRUE(file);
    const KeptUpdate first[] = {
        {1, 7, "{}", false}, {2, 8, "{}", false}, {3, 9, "{}", false}};
    ASSERT_TRUE(file->updates().Keep(first, 0));
    ASSERT_TRUE(file->updates().MarkHandled(3));
    const KeptUpdate second[] = {{4, 10, "{}", false}, {5, 11, "{}", false}};
    ASSERT_TRUE(file->updates().Keep(second, 0));
    ASSERT_TRUE(file->updates().MarkHandled(4));
    // Killed, and the mark lost with it.
    std::filesystem::copy_file(path_, path_ + ".killed");
    std::filesystem::copy_file(path_ + "-wal", path_ + ".killed-wal");
  }
  {
    std::unique_ptr<StateFile> file = MustOpen(path_ + ".killed");
    ASSERT_TRUE(file);
    EXPECT_EQ(Rows(*file), (std::vector<Row>{{1, 7, "{}", true},
                                             {2, 8, "{}", true},
                                             {3, 9, "{}", true},
                                             {4, 10, "{}", false},
                                             {5, 11, "{}", false}}));
    EXPECT_EQ(file->updates().HighestSeq(), 5u);
  }
  for (const std::string& damaged :
       {std::string("short"), std::string(16, 'x')}) {
    std::ofstream(path_ + "-handled", std::ios::trunc) << damaged;
    Result<std::unique_ptr<StateFile>> file = StateFile::Open(path_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(),
              "\"" + path_ +
                  "-handled\" holds no mark of handled updates: remove it to "
                  "go on (what was handled since the last batch of updates "
                  "taken is handled again)");
  }
}

}  // namespace
}  // namespace tarnwick::state
