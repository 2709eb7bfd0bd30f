/*
 * Checks ReadLocalFile against a real directory tree: what it reads, and the exact error for what
 * it refuses. A fresh temporary tree is built for each test, with one file under the served
 * directory and one beside it, and removed afterwards. The tests add links, a FIFO and a sibling
 * directory of their own, then compare the returned bytes or the error text and its too_big flag.
 */
#include "telegram/local_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnwick::telegram {
namespace {

namespace fs = std::filesystem;

// A Bot API server's directory as mounted for the bot, and a place beside
// it that is not part of it.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "local-file-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // ReadLocalFile compares resolved paths with the directory's text, so a temporary directory
    // reached through a symbolic link would make it refuse even the files inside.
    top_ = fs::canonical(tmpl);
    dir_ = top_ / "server";
    fs::create_directories(dir_ / "bot" / "documents");
    Write(dir_ / "bot" / "documents" / "a.pdf", "inside");
    Write(top_ / "secret.txt", "outside");
  }
  // remove_all deletes symbolic links without following them, so the link back to top_ that one
  // test makes causes no loop.
  void TearDown() override { fs::remove_all(top_); }

  static void Write(const fs::path& path, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // a test reads them.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path top_, dir_;
};

TEST_F(LocalFileTest, AFileUnderTheDirectoryIsReadWhole) {
  // The limit equals the file's 6 bytes: only a larger file is refused.
  DownloadResult read =
      ReadLocalFile(dir_.string(), (dir_ / "bot/documents/a.pdf").string(), 6);
  ASSERT_TRUE(read.has_value()) << read.error().error.text();
  EXPECT_EQ(*read, "inside");
  // ".." that stays inside, and a link that does, are followed.
  fs::create_symlink(dir_ / "bot/documents/a.pdf", dir_ / "bot/link.pdf");
  for (const char* path :
       {"bot/documents/../documents/a.pdf", "bot/link.pdf"}) {
    read = ReadLocalFile(dir_.string(), (dir_ / path).string(), 100);
    ASSERT_TRUE(read.has_value()) << path << ": " << read.error().error.text();
    EXPECT_EQ(*read, "inside") << path;
  }
}

TEST_F(LocalFileTest, WhatLeadsOutsideOrIsNoFileIsRefused) {
  fs::create_symlink(top_ / "secret.txt", dir_ / "bot/out.pdf");
  fs::create_symlink(top_, dir_ / "bot/up");
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test;
  // ReadLocalFile opens with O_NONBLOCK and then refuses it by its type.
  ASSERT_EQ(mkfifo((dir_ / "bot/fifo").c_str(), 0600), 0);
  const std::string secret = "\"" + (top_ / "secret.txt").string() + "\"";
  const struct {
    std::string path;
    std::string error;
    bool too_big = false;
  } cases[] = {
      {(dir_ / "../secret.txt").string(),
       "file path is outside TELEGRAM_FILES_DIR: " + secret},
      {(dir_ / "bot/out.pdf").string(),
       "file path is outside TELEGRAM_FILES_DIR: " + secret},
      {(dir_ / "bot/up/secret.txt").string(),
       "file path is outside TELEGRAM_FILES_DIR: " + secret},
      // A sibling whose name begins with the directory's.
      {(top_ / "server-other").string(), "open \"" +
                                             (top_ / "server-other").string() +
                                             "\": no such file or directory"},
      {(dir_ / "bot/missing.pdf").string(),
       "open \"" + (dir_ / "bot/missing.pdf").string() +
           "\": no such file or directory"},
      {(dir_ / "bot/fifo").string(),
       "\"" + (dir_ / "bot/fifo").string() + "\" is not a regular file"},
      {(dir_ / "bot/documents").string(),
       "\"" + (dir_ / "bot/documents").string() + "\" is not a regular file"},
      {(dir_ / "bot/documents/a.pdf").string(),
       "file is 6 bytes, over the limit of 5 bytes", true},
  };
  fs::create_directory(top_ / "server-otherdir");
  for (const auto& c : cases) {
    // One byte less than a.pdf holds; the other cases fail before the size is compared.
    DownloadResult read = ReadLocalFile(dir_.string(), c.path, 5);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().error.text(), c.error) << c.path;
    EXPECT_EQ(read.error().too_big, c.too_big) << c.path;
  }
  // A sibling whose name begins with the directory's is not under it.
  Write(top_ / "server-otherdir" / "x", "outside");
  // The "/" that ReadLocalFile appends to the directory decides this: "server-otherdir/x" begins
  // with "server" but not with "server/". The limit of 100 rules out a refusal for size.
  DownloadResult read = ReadLocalFile(
      dir_.string(), (top_ / "server-otherdir" / "x").string(), 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().error.text().starts_with(
      "file path is outside TELEGRAM_FILES_DIR: "));
}

}  // namespace
}  // namespace tarnwick::telegram
