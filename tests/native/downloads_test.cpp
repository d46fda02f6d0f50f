// A download's file next to what the user already has: whatever is at its
// name (a file, a link, another download of that name) is never written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/downloads.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("fern-downloads-" + std::to_string(::getpid()));
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string text_of(const fs::path &p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

} // namespace

// Two downloads of one name written at the same time each get their own part
// and their own final name, whichever completes first.
TEST(Downloads, TwoOfOneNameAtOnceKeepTheirOwnFiles) {
  TempDir dir;
  const auto a = shell::reserve_download_part(dir.path.string(), "report.csv");
  const auto b = shell::reserve_download_part(dir.path.string(), "report.csv");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::ofstream(*a) << "first";
  std::ofstream(*b) << "second";
  const auto b_done = shell::complete_download(*b, dir.path.string(), "report.csv");
  const auto a_done = shell::complete_download(*a, dir.path.string(), "report.csv");
  ASSERT_TRUE(a_done && b_done);
  EXPECT_EQ(*b_done, (dir.path / "report.csv").string());
  EXPECT_EQ(*a_done, (dir.path / "report (1).csv").string());
  EXPECT_EQ(text_of(*b_done), "second");
  EXPECT_EQ(text_of(*a_done), "first");
}

// A name held by a link (to a file, to a place that is not there yet, to a
// directory) is taken like any other: the link and what it points at stay.
TEST(Downloads, ALinkAtTheNameIsNeitherFollowedNorReplaced) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "kept.txt") << "theirs";
  // [where the link points]
  const std::vector<fs::path> targets = {elsewhere / "kept.txt", elsewhere / "absent.txt", elsewhere};
  for (const auto &target : targets) {
    SCOPED_TRACE(target.string());
    const fs::path at = dir.path / "a.txt";
    fs::remove(at);
    fs::remove(dir.path / "a (1).txt");
    fs::create_symlink(target, at);
    const auto part = shell::reserve_download_part(dir.path.string(), "a.txt");
    ASSERT_TRUE(part) << part.error();
    std::ofstream(*part) << "download";
    const auto done = shell::complete_download(*part, dir.path.string(), "a.txt");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (dir.path / "a (1).txt").string());
    EXPECT_EQ(text_of(*done), "download");
    EXPECT_TRUE(fs::is_symlink(at));
    EXPECT_EQ(fs::read_symlink(at), target);
    EXPECT_EQ(text_of(elsewhere / "kept.txt"), "theirs");
    EXPECT_FALSE(fs::exists(elsewhere / "absent.txt"));
    EXPECT_FALSE(fs::exists(elsewhere / "a.txt"));
  }
}
