// The file service against real files, confined by the grant manifest's scope.
#include <glib.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/dirs.h"
#include "shell/plugins/fs.h"
#include "tests/native/support/temp_tree.h"

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Bytes;
using shell::FsPlugin;
using shell::FsScope;
using shell::Request;
using shell::Response;

namespace {

// Reads the whole file as bytes. A missing file gives "".
std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes `text` byte for byte.
void write_text(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Keeps the permission bits plus setuid, setgid and sticky. stat follows links. A failed stat
// gives 0, which no test expects.
unsigned mode_of(const fs::path &p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test gets a fresh tree. The scope is built from the shipped capabilities manifest, so these
// tests check the real grant rather than one made up here.
class Fs : public ::testing::Test {
protected:
  const fern_test::TempTree tree{"fern-fs"};
  fs::path root = tree.path;
  shell::AppDirs dirs;
  FsScope scope;
  FsPlugin plugin;

  void SetUp() override {
    // AppDirs::from_env is called only after use_here, and the manifest is read from the source
    // tree at FERN_SOURCE_DIR.
    tree.use_here();
    dirs = shell::AppDirs::from_env("com.fernpath.app");
    const json manifest = json::parse(read_text(fs::path(FERN_SOURCE_DIR) / "config/capabilities/default.json"));
    scope = FsScope::from_capabilities(manifest, dirs);
    plugin = FsPlugin(scope);
    // Only config and data are created here. The cache is left for the recursive mkdir test, which
    // checks the mode the service gives it.
    fs::create_directories(dirs.config);
    fs::create_directories(dirs.data);
  }

  static Request args(json a) {
    Request r;
    r.args = std::move(a);
    return r;
  }
  // Flattens any Response into one string. Errors get the "error: " prefix, bytes become raw
  // characters and JSON is dumped. A success with no value reads "null", and exists answers "true"
  // or "false".
  static std::string text(const Response &r) {
    if (r.kind == Response::Kind::error) return "error: " + r.error;
    if (r.kind == Response::Kind::bytes) return std::string(r.bytes.begin(), r.bytes.end());
    return r.value.dump();
  }
  // The path goes escaped in the "path" header and the options as JSON text in "options". Every
  // reserved character is escaped, so "a b%#?" travels as "a%20b%25%23%3F" and "/" as "%2F".
  Response write(const std::string &path, const Bytes &bytes, json options = json::object()) {
    Request r;
    g_autofree gchar *encoded = g_uri_escape_string(path.c_str(), nullptr, FALSE);
    r.headers = {{"path", encoded}, {"options", options.dump()}};
    r.body = bytes;
    return plugin.write_file(r);
  }
  // Passes null options, the way a caller with no options would.
  Response exists(const std::string &path) { return plugin.exists(args({{"path", path}, {"options", nullptr}})); }
};

TEST_F(Fs, ScopeAdmitsTheAppDirectoriesAndNothingBesideThem) {
  const std::string cfg = dirs.config, data = dirs.data;
  fs::create_directories(root / "outside");
  write_text(root / "outside/secret", "s");
  fs::create_directories(cfg + "-evil");
  fs::create_directories(cfg + "/inner");
  fs::create_symlink(root / "outside/secret", cfg + "/link-out");
  fs::create_symlink(root / "outside", cfg + "/dir-out");
  fs::create_symlink(root / "outside/not-yet", cfg + "/dangling-out");
  fs::create_symlink(cfg + "/inner", cfg + "/link-in");
  // Relative to `inner`, "../../outside" climbs out of config, to its parent's "outside".
  fs::create_symlink("../../outside", cfg + "/inner/up");

  struct Case {
    std::string path;
    bool admitted;
  };
  // After a name that does not exist, ".." is taken by the text alone. So "nope/../inner/x" stays
  // inside, while "nope/../dir-out/secret" still meets the link. The last case keeps an embedded
  // NUL in an 11-character string and must be refused, even though the part before the NUL names a
  // place inside.
  const Case cases[] = {
      {cfg, true},                                // the directory itself
      {cfg + "/", true},
      {cfg + "/fern-path.db", true},              // need not exist
      {cfg + "/a/b/c.txt", true},
      {cfg + "/./inner/../x", true},
      {data + "/auth.json", true},
      {dirs.cache + "/x", true},
      {dirs.log + "/today.log", true},
      {cfg + "/link-in/x", true},                 // a link that stays inside
      {cfg + "/..", false},
      {cfg + "/../com.fernpath.app-evil/x", false},
      {cfg + "/../../home/.bashrc", false},
      {cfg + "-evil", false},                     // only starts like ours
      {cfg + "-evil/x", false},
      {cfg + ".db", false},
      {cfg + "/link-out", false},                 // links leading out
      {cfg + "/dir-out/secret", false},
      {cfg + "/dangling-out", false},
      {cfg + "/inner/up/secret", false},
      {cfg + "/dir-out/../x", false},             // ".." after a link climbs from its target
      {cfg + "/nope/../dir-out/secret", false},   // a link after a missing name and ".."
      {cfg + "/nope/../inner/x", true},
      {(root / "home/notes.txt").string(), false},
      {"com.fernpath.app/x", false},              // relative
      {"", false},
      {cfg + std::string("/a\0/../../x", 11), false},
  };
  // The path is printed on failure, because the cases differ only by path.
  for (const auto &c : cases) EXPECT_EQ(scope.admits(c.path), c.admitted) << c.path;
}

// A fifo, a device or a link under one of the app's names is seen and moved by
// its name, and never read: the read answers at once, and what a link names
// is left alone.
TEST_F(Fs, AnEntryThatIsNoRegularFileIsSeenAndMovedButNeverRead) {
  const std::string cfg = dirs.config;
  write_text(root / "outside", "theirs");
  fs::create_directories(cfg + "/dir");
  ASSERT_EQ(mkfifo((cfg + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "outside", cfg + "/link-out");
  fs::create_symlink(root / "not-yet", cfg + "/dangling");
  // A link to /dev/zero: a read that followed it would never end, and the expected answer is an
  // immediate refusal.
  fs::create_symlink("/dev/zero", cfg + "/zero");
  write_text(cfg + "/inside", "ours");
  fs::create_symlink(cfg + "/inside", cfg + "/link-in");
  // [name, what the read answers after the path]
  const std::pair<std::string, std::string> cases[] = {
      {"fifo", " with error: not a regular file"},     {"link-out", " with error: not a regular file"},
      {"dangling", " with error: not a regular file"}, {"zero", " with error: not a regular file"},
      {"link-in", " with error: not a regular file"},  {"dir", " with error: Is a directory"},
  };
  // For every kind, exists sees the entry itself (true even for the dangling link), read is
  // refused, and rename and remove act on the entry rather than on what a link names.
  for (const auto &[name, answer] : cases) {
    SCOPED_TRACE(name);
    const std::string path = cfg + "/" + name;
    EXPECT_EQ(text(exists(path)), "true");
    EXPECT_EQ(text(plugin.read_file(args({{"path", path}}))), "error: failed to open file at path: " + path + answer);
    ASSERT_EQ(text(plugin.rename(args({{"oldPath", path}, {"newPath", path + ".aside"}}))), "null");
    EXPECT_EQ(text(exists(path)), "false");
    EXPECT_EQ(text(exists(path + ".aside")), "true");
    ASSERT_EQ(text(plugin.remove(args({{"path", path + ".aside"}}))), "null");
    // symlink_status does not follow links, so "not found" means the entry itself is gone, not
    // just its target.
    EXPECT_FALSE(fs::symlink_status(path + ".aside").type() != fs::file_type::not_found);
  }
  // Link targets keep their contents after all the renames and removals.
  EXPECT_EQ(read_text(root / "outside"), "theirs");
  EXPECT_EQ(read_text(cfg + "/inside"), "ours");
  // A link's target outside is still out of reach of the commands that follow it.
  fs::create_symlink(root / "outside", cfg + "/link-out");
  EXPECT_EQ(text(write(cfg + "/link-out", {'x'})), "error: forbidden path: " + cfg + "/link-out");
  EXPECT_EQ(read_text(root / "outside"), "theirs");
}

// What a write cut short by a kill leaves beside its target goes at the next
// start; nothing else does.
TEST_F(Fs, StaleTemporariesOfWritesGoAtStartAndNothingElse) {
  const std::string cfg = dirs.config, data = dirs.data;
  // A stale temporary is a hidden copy of the target's name, then exactly 16 lowercase hex digits,
  // then ".tmp".
  const std::vector<std::string> stale = {cfg + "/.import_check.db.0123456789abcdef.tmp",
                                          data + "/.auth.json.fedcba9876543210.tmp"};
  // Each kept name breaks one part of that pattern (no digits, uppercase digits, not hidden), is a
  // real file, or lies in `root`. `root` is passed below, yet its file must stay.
  const std::vector<std::string> kept = {cfg + "/.import_check.db.tmp", cfg + "/.x.0123456789ABCDEF.tmp",
                                         cfg + "/import_check.db.0123456789abcdef.tmp", cfg + "/fern-path.db",
                                         root.string() + "/.outside.0123456789abcdef.tmp"};
  for (const auto &p : stale) write_text(p, "copy");
  for (const auto &p : kept) write_text(p, "keep");
  // A link and a folder under the matching name must both survive: only regular files are removed.
  fs::create_symlink(root / ".outside.0123456789abcdef.tmp", cfg + "/.link.0123456789abcdef.tmp");
  fs::create_directories(cfg + "/.dir.0123456789abcdef.tmp");

  // The cache folder is in the list although SetUp never creates it.
  plugin.remove_stale_temporaries({cfg, data, dirs.cache, root.string()});
  for (const auto &p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto &p : kept) EXPECT_EQ(read_text(p), "keep") << p;
  EXPECT_TRUE(fs::is_symlink(cfg + "/.link.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_directory(cfg + "/.dir.0123456789abcdef.tmp"));
}

TEST_F(Fs, EveryCommandRefusesAPathOutside) {
  const std::string in = dirs.data + "/in";
  write_text(root / "home/x", "theirs");
  write_text(in, "ours");
  fs::create_symlink(root / "home", dirs.config + "/escape");
  // Straight out, and out through a link that a missing name and ".." lead back to.
  for (const std::string &out : {(root / "home/x").string(), dirs.config + "/nope/../escape/x",
                                dirs.config + "/nope/more/../../escape/x"}) {
    SCOPED_TRACE(out);
    const std::string refused = "error: forbidden path: " + out;
    EXPECT_EQ(text(exists(out)), refused);
    EXPECT_EQ(text(plugin.read_file(args({{"path", out}}))), refused);
    EXPECT_EQ(text(write(out, {'x'})), refused);
    // mkdir is tried both recursive and plain. The later check that "xd" does not exist shows
    // neither made anything.
    EXPECT_EQ(text(plugin.mkdir(args({{"path", out + "d"}, {"options", {{"recursive", true}}}}))),
              "error: forbidden path: " + out + "d");
    EXPECT_EQ(text(plugin.mkdir(args({{"path", out + "d"}}))), "error: forbidden path: " + out + "d");
    EXPECT_EQ(text(plugin.remove(args({{"path", out}}))), refused);
    EXPECT_EQ(text(plugin.rename(args({{"oldPath", out}, {"newPath", in}}))), refused);
    EXPECT_EQ(text(plugin.rename(args({{"oldPath", in}, {"newPath", out}}))), refused);
    EXPECT_EQ(read_text(root / "home/x"), "theirs");
    EXPECT_EQ(read_text(in), "ours");
    EXPECT_FALSE(fs::exists(root / "home/xd"));
  }
  // A scope that was never configured admits nothing.
  EXPECT_EQ(text(FsPlugin().exists(args({{"path", in}}))), "error: forbidden path: " + in);
}

TEST_F(Fs, BinaryBytesRoundTripWithTheRequestedMode) {
  Bytes bytes;
  // Every byte value 0..255, three times over, to catch any text conversion of the body.
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 256));
  const std::string path = dirs.data + "/a b%#?.bin";  // percent-encoded on the way
  // 0600 is octal here, so the options carry 384.
  ASSERT_EQ(text(write(path, bytes, {{"mode", 0600}})), "null");
  EXPECT_EQ(mode_of(path), 0600u);
  const Response back = plugin.read_file(args({{"path", path}, {"options", nullptr}}));
  ASSERT_EQ(back.kind, Response::Kind::bytes) << back.error;
  EXPECT_EQ(back.bytes, bytes);

  // Replacing a file: the mode asked for applies to an existing file too;
  // without one the file keeps its own. Nothing temporary is left behind.
  const std::string token = dirs.data + "/auth.json";
  write_text(token, "old");
  fs::permissions(token, fs::perms(0644));
  // A mode given in the options also changes a file that already exists.
  ASSERT_EQ(text(write(token, {'{', '}'}, {{"mode", 0600}})), "null");
  EXPECT_EQ(mode_of(token), 0600u);
  fs::permissions(token, fs::perms(0640));
  // An empty body with no mode truncates the file to nothing and keeps its 0640.
  ASSERT_EQ(text(write(token, {}, json::object())), "null");
  EXPECT_EQ(mode_of(token), 0640u);
  EXPECT_EQ(read_text(token), "");
  int entries = 0;
  // Each entry adds 1 when its name ends in ".tmp", so a temporary left by the writes above would
  // show.
  for (const auto &e : fs::directory_iterator(dirs.data)) entries += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(text(exists(token)), "true");
  EXPECT_EQ(text(exists(dirs.data + "/nope")), "false");
}

TEST_F(Fs, DirectoriesRemovalAndRenaming) {
  const std::string nested = dirs.cache + "/a/b";
  ASSERT_EQ(text(plugin.mkdir(args({{"path", nested}, {"options", {{"recursive", true}}}}))), "null");
  EXPECT_TRUE(fs::is_directory(nested));
  // The recursive mkdir created the cache folder itself, and expects it with mode 0700.
  EXPECT_EQ(mode_of(dirs.cache), 0700u);
  // A recursive mkdir of a folder that already exists still succeeds.
  EXPECT_EQ(text(plugin.mkdir(args({{"path", nested}, {"options", {{"recursive", true}}}}))), "null");

  const std::string a = dirs.config + "/pending_import.db", b = dirs.config + "/fern-path.db";
  write_text(a, "new");
  write_text(b, "old");
  // The rename replaces the existing target: `b` ends with `a`'s contents.
  ASSERT_EQ(text(plugin.rename(args({{"oldPath", a}, {"newPath", b}, {"options", nullptr}}))), "null");
  EXPECT_EQ(read_text(b), "new");
  EXPECT_FALSE(fs::exists(a));
  ASSERT_EQ(text(plugin.remove(args({{"path", b}}))), "null");
  EXPECT_FALSE(fs::exists(b));
  // Removing an empty folder succeeds with plain remove.
  ASSERT_EQ(text(plugin.remove(args({{"path", nested}}))), "null");
  EXPECT_FALSE(fs::exists(nested));
}

TEST_F(Fs, FailuresNameTheOperationThePathAndTheSystemsMessage) {
  const std::string cfg = dirs.config;
  fs::create_directories(cfg + "/full");
  write_text(cfg + "/full/f", "x");
  struct Case {
    Response response;
    std::string error;
  };
  // Every command runs while the array is built. Each message names the operation, the path(s) and
  // the system's error text.
  const Case cases[] = {
      {plugin.read_file(args({{"path", cfg + "/missing"}})),
       "failed to open file at path: " + cfg + "/missing with error: No such file or directory"},
      {plugin.read_file(args({{"path", cfg}})), "failed to open file at path: " + cfg + " with error: Is a directory"},
      {write(cfg + "/no/such/dir.txt", {'x'}),
       "failed to open file at path: " + cfg + "/no/such/dir.txt with error: No such file or directory"},
      {write(cfg + "/full", {'x'}), "failed to open file at path: " + cfg + "/full with error: Is a directory"},
      {plugin.mkdir(args({{"path", cfg}, {"options", nullptr}})),
       "failed to create directory at path: " + cfg + " with error: File exists"},
      {plugin.mkdir(args({{"path", cfg + "/full/f/sub"}, {"options", {{"recursive", true}}}})),
       "failed to create directory at path: " + cfg + "/full/f/sub with error: Not a directory"},
      {plugin.remove(args({{"path", cfg + "/missing"}})),
       "failed to remove path: " + cfg + "/missing with error: No such file or directory"},
      {plugin.remove(args({{"path", cfg + "/full"}})),
       "failed to remove path: " + cfg + "/full with error: Directory not empty"},
      {plugin.rename(args({{"oldPath", cfg + "/missing"}, {"newPath", cfg + "/b"}})),
       "failed to rename old path: " + cfg + "/missing to new path: " + cfg + "/b with error: No such file or directory"},
      {plugin.exists(args({{"path", 5}})), "invalid args `path` for command `exists`: expected a string"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.response.kind, Response::Kind::error) << c.error;
    EXPECT_EQ(c.response.error, c.error);
  }
}

} // namespace

// No shipped scope uses them, but a pattern's "*" and "?" stay within one name.
TEST(FsPattern, SingleStarAndQuestionMarkDoNotCrossASlash) {
  const fern_test::TempTree tree("fern-fs-glob");
  const std::string root = tree.path.string();
  shell::AppDirs dirs;
  dirs.config = dirs.data = dirs.local_data = dirs.cache = root;
  dirs.log = root + "/logs";
  const FsScope scope(json::parse(R"({"allow": [{"path": "$APPDATA/*.json"}, {"path": "$APPDATA/a?b"}]})"), dirs);
  struct Case {
    std::string rest;
    bool admitted;
  };
  // "*" matches an empty name, so "/.json" is admitted. Neither "*" nor "?" matches "/", so "/a/b"
  // and anything in a subfolder are refused.
  for (const auto &c : {Case{"/auth.json", true}, Case{"/.json", true}, Case{"/sub/auth.json", false},
                        Case{"/a/b/c.json", false}, Case{"/acb", true}, Case{"/a/b", false}})
    EXPECT_EQ(scope.admits(root + c.rest), c.admitted) << c.rest;
}
