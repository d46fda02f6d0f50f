// A download's file next to what the user already has: whatever is at its
// name (a file, a link, another download of that name) is never written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/dirs.h"
#include "shell/downloads.h"

namespace fs = std::filesystem;

namespace {

// What reached the disk, in order: "sync <path>" for each fsync, "rename <from>
// <to>" for each rename. Recorded by the calls below, which stand in for the C
// library's in this program and pass each call on to the kernel.
std::vector<std::string> disk_log;

std::string path_of_fd(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

} // namespace

extern "C" int fsync(int fd) {
  disk_log.push_back("sync " + path_of_fd(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  disk_log.push_back(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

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

// The engine writes the part with the default bits and closes it unsynced: the
// saved file is the owner's alone, and its data is on the disk before it gets
// the user's name, and the name before the download counts as done.
TEST(Downloads, TheSavedFileIsPrivateAndSyncedBeforeItIsNamed) {
  TempDir dir;
  const auto part = shell::reserve_download_part(dir.path.string(), "fern-path.sqlite3");
  ASSERT_TRUE(part) << part.error();
  // As the engine does: its own file, with the process's default bits.
  fs::remove(*part);
  const int fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "budget", 6), 6);
  ::close(fd);

  disk_log.clear();
  const auto done = shell::complete_download(*part, dir.path.string(), "fern-path.sqlite3");
  ASSERT_TRUE(done) << done.error();
  const std::vector<std::string> expected = {
      "sync " + *part,
      "rename " + *part + " " + *done,
      "sync " + dir.path.string(),
  };
  EXPECT_EQ(disk_log, expected);
  EXPECT_EQ(fs::status(*done).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(text_of(*done), "budget");
}

// Only what this app names a part file goes at a start; anything else of the
// user's stays, however close its name.
TEST(Downloads, AStartRemovesOnlyTheAppsOwnUnfinishedParts) {
  TempDir dir;
  const auto part = shell::reserve_download_part(dir.path.string(), "fern-path.sqlite3");
  ASSERT_TRUE(part) << part.error();
  std::ofstream(*part) << "a whole copy of the budget";
  const std::string own = fs::path(*part).filename().string();
  EXPECT_TRUE(shell::is_download_part_name(own)) << own;
  const std::vector<std::string> ours = {own, ".report.csv.0123456789abcdef.part", "..bashrc.0123456789abcdef.part"};
  // [a name of the user's that looks like ours]
  const std::vector<std::string> theirs = {
      "fern-path.sqlite3.0123456789abcdef.part",  // not hidden
      ".0123456789abcdef.part",                   // no name
      ".fern-path.sqlite3.0123456789ABCDEF.part", // not our digits
      ".fern-path.sqlite3.0123456789abcde.part",  // one digit short
      ".fern-path.sqlite3.0123456789abcdef0.part",
      ".fern-path.sqlite3-0123456789abcdef.part",
      ".fern-path.sqlite3.0123456789abcdef.part.txt",
      "fern-path.sqlite3.part",
      ".fern-path.sqlite3.part",
  };
  for (const auto &name : ours) EXPECT_TRUE(shell::is_download_part_name(name)) << name;
  for (const auto &name : theirs) {
    EXPECT_FALSE(shell::is_download_part_name(name)) << name;
    std::ofstream(dir.path / name) << "theirs";
  }
  for (std::size_t i = 1; i < ours.size(); ++i) std::ofstream(dir.path / ours[i]) << "ours";
  // A link or a folder under our kind of name is not a part we wrote.
  const std::string link = ".a.1111111111111111.part", folder = ".b.2222222222222222.part";
  fs::create_symlink(dir.path / theirs[0], dir.path / link);
  fs::create_directory(dir.path / folder);

  auto removed = shell::remove_stale_download_parts(dir.path.string());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected;
  for (const auto &name : ours) expected.push_back((dir.path / name).string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto &name : theirs) EXPECT_EQ(text_of(dir.path / name), "theirs") << name;
  EXPECT_TRUE(fs::is_symlink(dir.path / link));
  EXPECT_TRUE(fs::is_directory(dir.path / folder));
  EXPECT_TRUE(shell::remove_stale_download_parts((dir.path / "missing").string()).empty());
}

// A failure that lies with the folder is told in words that name it, not in
// the engine's "cancelled".
TEST(Downloads, AFolderThatCannotTakeTheFileIsNamedWithItsCause) {
  TempDir dir;
  const std::string d = dir.path.string();
  // [errno, the words]
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOSPC, "the folder " + d + " is full"},
      {EDQUOT, "the folder " + d + " is full"},
      {EROFS, "the folder " + d + " cannot be written (Read-only file system)"},
      {EACCES, "the folder " + d + " cannot be written (Permission denied)"},
  };
  for (const auto &[err, words] : cases) EXPECT_EQ(shell::folder_words(d, err), words) << err;
  EXPECT_EQ(shell::folder_words(d, ENOENT), std::nullopt);

  EXPECT_EQ(shell::folder_write_problem(d, 1), std::nullopt);
  EXPECT_EQ(shell::folder_write_problem(d, UINT64_MAX / 2), "the folder " + d + " is full");
  EXPECT_EQ(shell::folder_write_problem(d + "/missing", 0),
            "the folder " + d + "/missing cannot be used (No such file or directory)");
}
