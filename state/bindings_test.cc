/*
 * Exercises Bindings with and without a state file, using a temporary directory for each test that
 * touches the disk. A second object attached to the same path plays the restarted process. The
 * failure cases cover a file that cannot be opened and a save that does not fit.
 */
#include "state/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/test_files.h"

namespace tarnwick::state {
namespace {

// Bindings attached to the state file at `path`, which must open.
void MustAttach(Bindings& bindings, const std::string& path) {
  Result<std::unique_ptr<StateFile>> file = StateFile::Open(path);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(bindings.Attach(std::move(*file)));
}

using testing::FileSizeLimit;
using testing::TempDir;

TEST(BindingsTest, WithoutDatabaseBindingsLiveInMemoryOnly) {
  Bindings bindings;
  EXPECT_EQ(bindings.Load(1), std::nullopt);
  EXPECT_TRUE(bindings.Store(1, "first"));
  EXPECT_TRUE(bindings.Store(1, "second"));
  EXPECT_EQ(bindings.Load(1), "second");
  EXPECT_EQ(bindings.Load(2), std::nullopt);
}

TEST(BindingsTest, OpenLoadsWhatAnEarlierProcessStored) {
  TempDir dir;
  const std::string path = dir.path() + "/bindings.db";
  {
    // The block destroys `earlier`, and with it its hold on the state file, before `later` opens
    // the same path.
    Bindings earlier;
    MustAttach(earlier, path);
    ASSERT_TRUE(earlier.Store(11, "tok-alice"));
    ASSERT_TRUE(earlier.Store(22, "tok bob"));
    // A second store for 11 must replace the first in the file too, so the reload finds only the
    // newer token.
    ASSERT_TRUE(earlier.Store(11, "tok-alice-2"));
  }
  Bindings later;
  MustAttach(later, path);
  EXPECT_EQ(later.Load(11), "tok-alice-2");
  EXPECT_EQ(later.Load(22), "tok bob");
  EXPECT_EQ(later.Load(33), std::nullopt);
}

TEST(BindingsTest, OpenFailureIsTheDatabasesError) {
  TempDir dir;
  Result<std::unique_ptr<StateFile>> opened =
      StateFile::Open(dir.path() + "/none/bindings.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "directory \"" + dir.path() + "/none\" does not exist");
}

TEST(BindingsTest, FailedSaveKeepsTheBindingInMemory) {
  TempDir dir;
  const std::string path = dir.path() + "/bindings.db";
  Bindings bindings;
  MustAttach(bindings, path);
  ASSERT_TRUE(bindings.Store(1, "saved"));
  {
    // The limit is the log's present size, so the next commit, which has to append to the log,
    // finds no room.
    FileSizeLimit full(std::filesystem::file_size(path + "-wal"));
    Result<void> stored = bindings.Store(1, "unsaved");
    EXPECT_FALSE(stored);
  }
  // Memory has moved on to the new token although the save of it failed.
  EXPECT_EQ(bindings.Load(1), "unsaved");
}

}  // namespace
}  // namespace tarnwick::state
