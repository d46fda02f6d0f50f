// A folder inside the scope swapped for a link to outside between the file
// service's check and its act. The swap is made from inside the check itself:
// this program's lstat stands in front of the C library's (the executable's
// definition wins at link time), so every command meets the worst timing
// rather than hoping a racing thread finds it.
#include <dlfcn.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "shell/dirs.h"
#include "shell/plugins/fs.h"
#include "tests/native/support/temp_tree.h"

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Response;

namespace {

// While armed: "d" is the folder whenever the check looks at it, and the link
// to outside as soon as the check has looked inside it.
std::string armed;  // the folder's path, empty when disarmed
int swaps = 0;

int real_lstat(const char *path, struct stat *st) {
  static const auto next = reinterpret_cast<int (*)(const char *, struct stat *)>(dlsym(RTLD_NEXT, "lstat"));
  return next(path, st);
}

bool is_link(const std::string &path) {
  struct stat st{};
  return real_lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void make_folder() {
  if (!is_link(armed)) return;
  std::rename(armed.c_str(), (armed + "-link").c_str());
  std::rename((armed + "-real").c_str(), armed.c_str());
}

void make_link() {
  if (is_link(armed)) return;
  std::rename(armed.c_str(), (armed + "-real").c_str());
  std::rename((armed + "-link").c_str(), armed.c_str());
  ++swaps;
}

std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// While armed: the file at this path, which becomes a link to `file_link_to`
// once the check has looked at it twice (as the entry and as what it names).
std::string armed_file;
std::string file_link_to;
int file_looks = 0;

void file_seen(const std::string &p) {
  if (p != armed_file || ++file_looks != 2) return;
  std::remove(armed_file.c_str());
  if (symlink(file_link_to.c_str(), armed_file.c_str()) == 0) ++swaps;
}

extern "C" int lstat(const char *path, struct stat *st) noexcept {
  if (!armed_file.empty()) {
    const int r = real_lstat(path, st);
    file_seen(path);
    return r;
  }
  if (armed.empty()) return real_lstat(path, st);
  const std::string p = path;
  if (p == armed) make_folder();
  const int r = real_lstat(path, st);
  if (p.starts_with(armed + "/")) make_link();
  return r;
}

class FsRace : public ::testing::TestWithParam<bool> {
protected:
  const fern_test::TempTree tree{"fern-fs-race"};
  fs::path root = tree.path, outside, d;
  shell::AppDirs dirs;
  std::unique_ptr<shell::FsPlugin> plugin;

  void SetUp() override {
    const std::string app = (root / "config/com.fernpath.app").string();
    dirs.config = dirs.data = dirs.local_data = dirs.cache = app;
    dirs.log = app + "/logs";
    plugin = std::make_unique<shell::FsPlugin>(
        shell::FsScope(json::parse(R"({"allow": [{"path": "$APPCONFIG"}, {"path": "$APPCONFIG/**"}]})"), dirs));
    shell::FsPlugin::use_component_walk(GetParam());
    outside = root / "outside";
    d = fs::path(app) / "d";
    fs::create_directories(outside);
    fs::create_directories(d);
    fs::create_symlink(outside, app + "/d-link");
  }
  void TearDown() override {
    armed.clear();
    armed_file.clear();
    shell::FsPlugin::use_component_walk(false);
  }

  static shell::Request args(json a) {
    shell::Request r;
    r.args = std::move(a);
    return r;
  }
  Response write(const std::string &path) {
    shell::Request r;
    g_autofree gchar *encoded = g_uri_escape_string(path.c_str(), nullptr, FALSE);
    r.headers = {{"path", encoded}, {"options", "{}"}};
    r.body = {'x'};
    return plugin->write_file(r);
  }
  std::set<std::string> outside_entries() const {
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(outside)) out.insert(e.path().string() + "=" + read_text(e.path()));
    return out;
  }
};

TEST_P(FsRace, AFolderSwappedForALinkAfterTheCheckLeadsNowhereOutside) {
  std::ofstream(outside / "secret") << "theirs";
  std::ofstream(outside / "victim") << "v";
  std::ofstream(outside / "old") << "o";
  std::ofstream(d / "secret") << "ours";
  std::ofstream(d / "victim") << "ours";
  std::ofstream(d / "old") << "ours";
  const auto before = outside_entries();
  const std::string in = d.string() + "/";

  armed = d.string();
  swaps = 0;
  std::vector<std::pair<std::string, Response>> answers;
  answers.emplace_back("write", write(in + "new"));
  answers.emplace_back("write over", write(in + "secret"));
  answers.emplace_back("read", plugin->read_file(args({{"path", in + "secret"}})));
  answers.emplace_back("exists", plugin->exists(args({{"path", in + "victim"}})));
  answers.emplace_back("mkdir", plugin->mkdir(args({{"path", in + "m"}})));
  answers.emplace_back("mkdir -p", plugin->mkdir(args({{"path", in + "r/x"}, {"options", {{"recursive", true}}}})));
  answers.emplace_back("remove", plugin->remove(args({{"path", in + "victim"}})));
  answers.emplace_back("rename", plugin->rename(args({{"oldPath", in + "old"}, {"newPath", in + "moved"}})));
  const int swapped = swaps;
  make_folder();
  armed.clear();

  // Every command met the link in place of the folder it had checked.
  EXPECT_GE(swapped, static_cast<int>(answers.size()));
  EXPECT_EQ(outside_entries(), before);
  for (const auto &[what, r] : answers) {
    SCOPED_TRACE(what);
    // Refused as a path outside, or failed: never an answer from outside.
    EXPECT_EQ(r.kind, Response::Kind::error);
    EXPECT_TRUE(r.error.starts_with("forbidden path: ")) << r.error;
  }
  EXPECT_EQ(read_text(d / "secret"), "ours");
}

// The file itself swapped for a link after the check: the write replaces the
// link with a new regular file, whose bits are not the link's 0777.
TEST_P(FsRace, AFileSwappedForALinkAfterTheCheckIsReplacedWithTheDefaultMode) {
  const fs::path target = d / "auth.json";
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(outside / "theirs") << "theirs";
  fs::permissions(outside / "theirs", fs::perms::owner_read | fs::perms::owner_write);
  const mode_t before = ::umask(022);

  armed_file = target.string();
  file_link_to = (outside / "theirs").string();
  file_looks = 0;
  swaps = 0;
  const Response r = write(target.string());
  armed_file.clear();
  ::umask(before);

  ASSERT_EQ(swaps, 1) << "the check never looked at the file twice";
  ASSERT_EQ(r.kind, Response::Kind::json) << r.error;
  struct stat st{};
  ASSERT_EQ(real_lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(target), "x");
  EXPECT_EQ(read_text(outside / "theirs"), "theirs");
  EXPECT_EQ(fs::status(outside / "theirs").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Walks, FsRace, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ComponentWalk" : "Openat2"; });
