// The path service: the application directories from the environment, and join.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell/plugins/path.h"

using nlohmann::json;
using shell::PathPlugin;
using shell::Response;

namespace {

// Sets or clears a process environment variable. A null value unsets the name, so a test can tell
// the unset case apart from empty and relative values.
struct Env {
  // Restores nothing: each test sets every variable it reads.
  static void set(const char *name, const char *value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
};

// Renders a response as a page would see it: the value's JSON text, or the error message after
// "error: ". One string comparison then checks either outcome.
std::string text(const Response &r) { return r.kind == Response::Kind::error ? "error: " + r.error : r.value.dump(); }

TEST(Path, ResolvesTheApplicationDirectoriesFromXdgOrHome) {
  PathPlugin path("com.fernpath.app");
  // Each call passes an object whose directory field is the integer code under test.
  auto dir = [&](int code) { return text(path.resolve_directory({{"directory", code}})); };

  Env::set("HOME", "/home/ann");
  Env::set("XDG_CONFIG_HOME", "/xdg/config");
  // The data root's trailing slash does not reach the result: code 14 still gives
  // /xdg/data/com.fernpath.app with a single slash.
  Env::set("XDG_DATA_HOME", "/xdg/data/");
  Env::set("XDG_CACHE_HOME", "/xdg/cache");
  EXPECT_EQ(dir(13), "\"/xdg/config/com.fernpath.app\"");
  EXPECT_EQ(dir(14), "\"/xdg/data/com.fernpath.app\"");
  EXPECT_EQ(dir(15), "\"/xdg/data/com.fernpath.app\"");
  EXPECT_EQ(dir(16), "\"/xdg/cache/com.fernpath.app\"");
  // Code 17 puts a logs folder under the same data root that codes 14 and 15 answer.
  EXPECT_EQ(dir(17), "\"/xdg/data/com.fernpath.app/logs\"");

  // Unset, empty or relative values fall back to the home directory.
  Env::set("XDG_CONFIG_HOME", nullptr);
  // An empty value counts as unset, and the relative cache value is passed over, so codes 14 and
  // 16 fall back under /home/ann.
  Env::set("XDG_DATA_HOME", "");
  Env::set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(dir(13), "\"/home/ann/.config/com.fernpath.app\"");
  EXPECT_EQ(dir(14), "\"/home/ann/.local/share/com.fernpath.app\"");
  EXPECT_EQ(dir(16), "\"/home/ann/.cache/com.fernpath.app\"");

  EXPECT_EQ(dir(99), "error: unknown directory code 99");
  // The code must be a JSON number; the string "13" is refused, not converted.
  EXPECT_EQ(text(path.resolve_directory({{"directory", "13"}})),
            "error: invalid args `directory` for command `resolve_directory`: expected a directory code");
  // Resolving only computes the path; no directory is created.
  EXPECT_FALSE(std::filesystem::exists("/home/ann/.config/com.fernpath.app"));  // named, not made
}

TEST(Path, JoinsWithOneSlashAndNormalises) {
  PathPlugin path("com.fernpath.app");
  struct Case {
    json parts;
    const char *joined;
  };
  // The cases show these rules: three .. steps from /a/b stop at the root. A relative start keeps
  // one leading .. (a and ../../b give ../b). A later absolute part such as /b is appended rather
  // than starting over.
  const Case cases[] = {
      {{"/cfg/com.fernpath.app", "fern-path.db"}, "\"/cfg/com.fernpath.app/fern-path.db\""},
      {{"/cfg/", "auth.json"}, "\"/cfg/auth.json\""},
      {{"/a", "./b", "../c"}, "\"/a/c\""},
      {{"/a/b", "..", "..", ".."}, "\"/\""},
      {{"/a", "", "b/"}, "\"/a/b\""},
      {{"/a", "/b"}, "\"/a/b\""},
      {{"a", "../../b"}, "\"../b\""},
      {{"/it's here", "x y.db"}, "\"/it's here/x y.db\""},
  };
  for (const auto &c : cases) EXPECT_EQ(text(path.join({{"paths", c.parts}})), c.joined) << c.parts.dump();
  // One non-string element fails the whole call.
  EXPECT_EQ(text(path.join({{"paths", {"/a", 1}}})), "error: invalid args `paths` for command `join`: expected an array of strings");
}

} // namespace
