// The file service's write as the kernel sees it: this program's own fsync and
// rename calls stand in front of the C library's (the executable's definitions win
// at link time), note each call and pass it on.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "shell/dirs.h"
#include "shell/plugins/fs.h"
#include "tests/native/support/temp_tree.h"

namespace fs = std::filesystem;

namespace {

// Guards `calls`. Each wrapper appends under this lock, so calls made from more than one thread
// cannot interleave inside the vector.
std::mutex calls_mutex;
// The intercepted calls in the order they happened, as "fsync <path>", "rename <from> <to>" or
// "remove <path>". Each test clears it just before the command under test, then reads order from
// the positions of entries.
std::vector<std::string> calls;

void note(std::string call) {
  std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(call));
}

// Turns a descriptor into its path through the /proc/self/fd link. The readlink length is used
// instead of a terminator. A failed or empty read gives "?", which matches no expected entry.
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

// Finds the definition of `name` that comes after this executable in lookup order, which is the C
// library's. Each wrapper can then record the call and still carry it out.
template <typename Fn> Fn next(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

// The file service with every application directory at `root`, all of it in scope.
shell::FsPlugin service_in(const std::string &root) {
  shell::AppDirs dirs;
  dirs.config = dirs.data = dirs.local_data = dirs.cache = root;
  dirs.log = root + "/logs";
  return shell::FsPlugin(shell::FsScope(nlohmann::json::parse(R"({"allow": [{"path": "$APPDATA/**"}]})"), dirs));
}

} // namespace

// A directory's descriptor resolves to that directory's path, so "fsync <folder>" is how the
// folder syncs are recognised.
extern "C" int fsync(int fd) {
  note("fsync " + fd_path(fd));
  return next<int (*)(int)>("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
  note("fsync " + fd_path(fd));  // as good for the data
  return next<int (*)(int)>("fdatasync")(fd);
}

// Paths passed to plain rename are logged as given. The tests build them from absolute, canonical
// roots so they compare as strings.
extern "C" int rename(const char *from, const char *to) {
  note(std::string("rename ") + from + " " + to);
  return next<int (*)(const char *, const char *)>("rename")(from, to);
}

// The service renames within the folder it opened: named here by that folder's path.
extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  // A relative name is joined to its directory descriptor's resolved path. Absolute names, and
  // names relative to AT_FDCWD, are kept as given. Either way a renameat call logs the same full
  // paths as a plain rename.
  const auto name = [](int dir, const char *p) {
    return p[0] == '/' || dir == AT_FDCWD ? std::string(p) : fd_path(dir) + "/" + p;
  };
  note("rename " + name(from_dir, from) + " " + name(to_dir, to));
  return next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

// The last removal case expects a folder's removal to appear as "remove <path>" too, so that
// removal must pass through unlinkat.
extern "C" int unlinkat(int dir, const char *name, int flags) {
  note("remove " + (name[0] == '/' || dir == AT_FDCWD ? std::string(name) : fd_path(dir) + "/" + name));
  return next<int (*)(int, const char *, int)>("unlinkat")(dir, name, flags);
}

// Writes "{}" to auth.json with mode 384 (0600). The test expects a rename of some temporary onto
// the target, with the temporary synced before the rename and `root` synced after it.
TEST(FsDurability, WriteSyncsTheNewFileBeforeTheRenameAndTheFolderAfter) {
  const fern_test::TempTree tree("fern-fs-sync");
  const std::string root = tree.path.string();
  const shell::FsPlugin plugin = service_in(root);

  const std::string target = root + "/auth.json";
  shell::Request r;
  // The path travels percent-escaped in a header, as write_file reads it.
  g_autofree gchar *encoded = g_uri_escape_string(target.c_str(), nullptr, FALSE);
  r.headers = {{"path", encoded}, {"options", R"({"mode": 384})"}};
  r.body = {'{', '}'};
  // Cleared after setup so only the write's own calls are searched.
  calls.clear();
  const shell::Response answer = plugin.write_file(r);
  ASSERT_EQ(answer.kind, shell::Response::Kind::json) << answer.error;

  // One rename of a temporary file onto the target...
  std::string tmp;
  // `calls.size()` stands for "no rename found". The loop keeps the last rename onto the target.
  std::size_t renamed = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].starts_with("rename ") && calls[i].ends_with(" " + target)) {
      renamed = i;
      // Strips "rename " (7 characters) and the trailing " <target>". For example, "rename /r/t
      // /r/auth.json" (24 characters) with a 12-character target gives substr(7, 24-7-12-1) =
      // "/r/t".
      tmp = calls[i].substr(7, calls[i].size() - 7 - target.size() - 1);
    }
  ASSERT_LT(renamed, calls.size()) << testing::PrintToString(calls);
  // ...whose bytes were on disk before it, and the folder's entry after it.
  bool synced_before = false, folder_after = false;
  // Only syncs before the rename count. With a later one, the name could point at data that is not
  // yet on disk.
  for (std::size_t i = 0; i < renamed; ++i) synced_before |= calls[i] == "fsync " + tmp;
  for (std::size_t i = renamed + 1; i < calls.size(); ++i) folder_after |= calls[i] == "fsync " + root;
  EXPECT_TRUE(synced_before) << testing::PrintToString(calls);
  EXPECT_TRUE(folder_after) << testing::PrintToString(calls);
}

// The canonical path makes `root` equal to what /proc reports for its descriptors, even when the
// temp folder is reached through a link.
TEST(FsDurability, RenameSyncsTheFolderOfEachNameAfterIt) {
  g_autofree gchar *dir = g_dir_make_tmp("fern-fs-sync-XXXXXX", nullptr);
  const std::string root = fs::canonical(dir).string();
  const shell::FsPlugin plugin = service_in(root);
  fs::create_directories(root + "/sub");

  // [from, to, the folders that must be synced after the rename]
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {root + "/fern-path.db", root + "/fern-path.db.replaced", {root}},
      {root + "/sub/a", root + "/b", {root, root + "/sub"}},
      {root + "/c", root + "/sub/d", {root + "/sub", root}},
  };
  // Each case needs every listed folder synced somewhere after the rename. For a cross-folder move
  // that is both folders; their order among themselves is not checked.
  for (const auto &[from, to, folders] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    std::FILE *f = std::fopen(from.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    shell::Request r;
    r.args = {{"oldPath", from}, {"newPath", to}};
    calls.clear();
    const shell::Response answer = plugin.rename(r);
    ASSERT_EQ(answer.kind, shell::Response::Kind::json) << answer.error;
    ASSERT_TRUE(fs::exists(to));

    // The exact full-path entry must exist. The folder searches below start from it, so syncs made
    // before the rename do not count.
    const auto renamed = std::find(calls.begin(), calls.end(), "rename " + from + " " + to);
    ASSERT_NE(renamed, calls.end()) << testing::PrintToString(calls);
    for (const auto &folder : folders)
      EXPECT_NE(std::find(renamed, calls.end(), "fsync " + folder), calls.end()) << folder << testing::PrintToString(calls);
  }
  // Removed by hand because this folder came from g_dir_make_tmp, not a TempTree.
  fs::remove_all(root);
}

TEST(FsDurability, RemoveSyncsTheFolderAfterIt) {
  const fern_test::TempTree tree("fern-fs-sync");
  const std::string root = tree.path.string();
  const shell::FsPlugin plugin = service_in(root);
  fs::create_directories(root + "/sub/empty");
  // Creates the two empty files the first two cases remove.
  for (const std::string name : {"/fern-path.db-wal", "/sub/fern-path.db-shm"}) std::fclose(std::fopen((root + name).c_str(), "w"));

  // [what is removed, the folder that must be synced after it]
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root + "/fern-path.db-wal", root},
      {root + "/sub/fern-path.db-shm", root + "/sub"},
      {root + "/sub/empty", root + "/sub"},  // a folder, too
  };
  for (const auto &[path, folder] : cases) {
    SCOPED_TRACE(path);
    shell::Request r;
    r.args = {{"path", path}};
    calls.clear();
    const shell::Response answer = plugin.remove(r);
    ASSERT_EQ(answer.kind, shell::Response::Kind::json) << answer.error;
    ASSERT_FALSE(fs::exists(path));
    // Searches from the end, so the last removal of `path` is the reference point.
    const auto removed = std::find(calls.rbegin(), calls.rend(), "remove " + path);
    ASSERT_NE(removed, calls.rend()) << testing::PrintToString(calls);
    // For a reverse iterator at index i, rend minus it is i + 1, the first index after the
    // removal. For example, with three calls and the removal at index 1 the search starts at index
    // 2.
    EXPECT_NE(std::find(calls.begin() + (calls.rend() - removed), calls.end(), "fsync " + folder), calls.end())
        << testing::PrintToString(calls);
  }
}
