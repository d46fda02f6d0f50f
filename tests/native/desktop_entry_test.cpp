// The desktop entry that makes the program the handler of fernpath:// URLs,
// written with fake desktop commands on PATH that record how they were called.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/desktop_entry.h"
#include "tests/native/support/app_sandbox.h"

namespace fs = std::filesystem;
namespace de = shell::desktop_entry;

namespace {

// Reads the whole file as bytes; a missing file yields an empty string, which later checks use to
// tell that nothing was written.
std::string read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories are created first so writes can go into fresh trees; the stream closes at the
// end of the statement, so the file is complete when this returns.
void write(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a temporary tree with fake update-desktop-database and xdg-mime in a bin
// directory that is the whole PATH, and a target whose data directory lies inside that tree.
class DesktopEntry : public ::testing::Test {
protected:
  const fern_test::TempTree tree{"fern-entry"};
  // calls is the log that the fake commands append to; entry is where the handler's desktop file
  // is expected.
  fs::path root, bin, data, apps, entry, calls;
  // PATH as it was before the test, restored in TearDown so later tests find the real commands.
  std::string saved_path;
  de::Target target;

  void SetUp() override {
    root = tree.path;
    bin = root / "bin";
    data = tree.data;
    apps = data / "applications";
    entry = apps / "fern-path-handler.desktop";
    calls = root / "calls.log";
    fs::create_directories(bin);
    fake("update-desktop-database");
    fake("xdg-mime");
    // g_getenv returns null for an unset PATH, which is kept here as an empty string.
    saved_path = g_getenv("PATH") ? g_getenv("PATH") : "";
    // With only the fake bin on PATH, the code under test can reach no real desktop command.
    g_setenv("PATH", bin.c_str(), TRUE);
    // The program path appears twice and the data directory is the temporary tree's, so every
    // write stays inside it.
    target = {"/opt/fern/fern-path", "/opt/fern/fern-path", data.string(), "Fern Path"};
  }

  void TearDown() override { g_setenv("PATH", saved_path.c_str(), TRUE); }

  // Records its name and arguments, one call a line, fields split by "|".
  void fake(const std::string &name) {
    // The script prints its own base name, then each argument prefixed by "|", then a newline,
    // appending to the log; a call "xdg-mime a b" logs "xdg-mime|a|b".
    write(bin / name, "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; "
                      "printf '\\n'; } >> '" +
                          calls.string() + "'\n");
    // owner_all makes the script executable, which PATH lookup needs.
    fs::permissions(bin / name, fs::perms::owner_all);
  }

  // One string per logged call, in call order; an absent log gives an empty list.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }

  // A registration must run update-desktop-database on the applications directory and then
  // xdg-mime to make the entry the default for x-scheme-handler/fernpath, in exactly this order.
  std::vector<std::string> expected_calls() const {
    return {"update-desktop-database|" + apps.string(),
            "xdg-mime|default|fern-path-handler.desktop|x-scheme-handler/fernpath"};
  }
};

// The full entry written when none exists or the old one cannot be read as a key file; Exec quotes
// the program path and passes the URL as %u.
const std::string kNewEntry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Fern Path\n"
                              "Exec=\"/opt/fern/fern-path\" %u\n"
                              "Terminal=false\n"
                              "MimeType=x-scheme-handler/fernpath\n"
                              "NoDisplay=true\n";

} // namespace

TEST_F(DesktopEntry, WritesOrUpdatesTheEntryAndRunsBothCommands) {
  struct Case {
    const char *name;
    std::optional<std::string> before; // nullopt: no file
    std::string after;                 // "" : the file must be byte-for-byte as before
  };
  const Case cases[] = {
      {"no file: exactly the seven lines", std::nullopt, kNewEntry},
      {"current file, odd layout and all: untouched",
       "# mine\n[Desktop Entry]\nName = Fern Path\nExec=\"/opt/fern/fern-path\" %u\n\n"
       "MimeType=text/plain;x-scheme-handler/fernpath;image/png\n[Desktop Action x]\nExec=other\n",
       ""},
      {"stale Exec replaced, the rest kept",
       "[Desktop Entry]\n# note\nType=Application\nName=Mine\nName[fr]=Le mien\nExec=/old/place/fern-path %u\n"
       "MimeType=x-scheme-handler/fernpath;\nX-Extra=1\n\n[Desktop Action "
       "open]\nName=Open\nExec=/old/place/fern-path\n",
       "[Desktop Entry]\n# note\nType=Application\nName=Mine\nName[fr]=Le mien\nExec=\"/opt/fern/fern-path\" %u\n"
       "MimeType=x-scheme-handler/fernpath;\nX-Extra=1\n\n[Desktop Action "
       "open]\nName=Open\nExec=/old/place/fern-path\n"},
      {"MimeType without ours gets it in front",
       "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" "
       "%u\nMimeType=text/plain;x-scheme-handler/fernpath2;\n[Other]\nK=v\n",
       "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" %u\n"
       "MimeType=x-scheme-handler/fernpath;text/plain;x-scheme-handler/fernpath2;\n\n[Other]\nK=v\n"},
      {"no MimeType at all", "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" %u\n",
       "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" %u\nMimeType=x-scheme-handler/fernpath;\n"},
      {"not a desktop entry group: someone else's file, untouched", "[Something Else]\nExec=/bin/false\n", ""},
      {"unreadable as a key file: written anew", "this is not a key file\n", kNewEntry},
      {"MimeType that is not text, though it lists ours: rebuilt from what reads",
       "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" %u\nMimeType=text/pl\xe4in;x-scheme-handler/fernpath;image/png\n",
       "[Desktop Entry]\nExec=\"/opt/fern/fern-path\" %u\nMimeType=x-scheme-handler/fernpath;image/png;\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clearing the applications directory and the log resets each case, so no file or recorded
    // call carries over from the one before.
    fs::remove_all(apps, ec);
    fs::remove(calls, ec);
    if (c.before) {
      write(entry, *c.before);
      // An old time stamp, so a rewrite cannot hide within the same second.
      fs::last_write_time(entry, fs::last_write_time(entry) - std::chrono::hours(1));
    }
    // Cases without a file keep a default stamp that is never compared.
    const auto stamp = c.before ? fs::last_write_time(entry) : fs::file_time_type{};

    const auto registered = de::register_scheme(target, "fernpath");
    // On failure, error() gives the reason, which is printed with the check.
    EXPECT_TRUE(registered) << registered.error();
    // Keeping the old stamp shows the file was left alone, not rewritten with the same text.
    if (c.after.empty()) {
      EXPECT_EQ(read(entry), *c.before);
      EXPECT_EQ(fs::last_write_time(entry), stamp);
    } else {
      EXPECT_EQ(read(entry), c.after);
    }
    // Both commands run in every case, even when the entry was left untouched.
    EXPECT_EQ(recorded(), expected_calls());
  }
}

TEST_F(DesktopEntry, NameFallsBackToTheFileNameAndDirectoriesAreCreated) {
  // An empty product name makes Name fall back to the program's file name, and the data directory
  // is three levels that do not exist yet.
  target.product_name = "";
  target.data_dir = (root / "deep" / "er" / "data").string();
  const auto registered = de::register_scheme(target, "fernpath");
  ASSERT_TRUE(registered) << registered.error();
  const std::string text = read(root / "deep/er/data/applications/fern-path-handler.desktop");
  // Surrounding newlines make only a whole Name line match, not a localised Name[..] key or a
  // longer value.
  EXPECT_NE(text.find("\nName=fern-path\n"), std::string::npos) << text;
}

// Exec's field codes as GLib's launcher expands them, before any quoting is
// read: "%%" a literal "%", "%u" the URL (quoted), any other code dropped.
std::string expand_fields(const std::string &exec, const std::string &url) {
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // A "%" as the last character has no code after it and is kept as it stands.
    if (exec[i] != '%' || i + 1 == exec.size()) {
      line += exec[i];
      continue;
    }
    // Consumes the code character; codes other than "%" and "u" add nothing, so "a %f b %u" with
    // URL U gives "a  b 'U'".
    const char code = exec[++i];
    if (code == '%') line += '%';
    if (code == 'u') {
      // g_shell_quote wraps the URL in single quotes, so its "&" and "$" reach the argv parser
      // literally.
      g_autofree gchar *quoted = g_shell_quote(url.c_str());
      line += quoted;
    }
  }
  return line;
}

std::vector<std::string> parse_argv(const std::string &line) {
  gint argc = 0;
  g_auto(GStrv) argv = nullptr;
  // Splits by shell quoting rules without running a shell; a line that cannot be parsed gives an
  // empty vector, which fails the comparison.
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return {};
  return {argv, argv + argc};
}

// Whatever the path holds, a desktop launcher must get back exactly that path.
TEST_F(DesktopEntry, ExecQuotesThePathSoLaunchersReadItBack) {
  // Paths with spaces, double quotes, backquotes, backslashes, dollar expansions, "%" including
  // "%u" and "%%", a tab and non-ASCII letters, all of which Exec must carry so the launcher
  // rebuilds the same path.
  const std::string names[] = {
      "plain/fern-path",
      "a user/Fern Path/fern-path",
      "we\"ird/`x`/back\\slash/fern-path",
      "$HOME/${USER}/fern-path",
      "100%/50%u off/%%/fern-path",
      "tab\there/\u00fcn\u00efcode/fern-path",
  };
  // The URL carries "&" and "$x", which a shell running the line must leave alone.
  const std::string url = "fernpath://plaid-link-exit?a=1&b=$x";
  for (const auto &name : names) {
    const std::string path = (root / name).string();
    SCOPED_TRACE(path);
    write(path, "#!/bin/sh\n"); // the desktop's reader wants the program to exist
    fs::permissions(path, fs::perms::owner_all);
    std::error_code ec;
    // Removing the last entry makes each path produce a fresh entry rather than an update.
    fs::remove_all(apps, ec);
    target.launch_path = path;
    const auto registered = de::register_scheme(target, "fernpath");
    ASSERT_TRUE(registered) << registered.error();

    g_autoptr(GKeyFile) keys = g_key_file_new();
    // Reading through GKeyFile undoes the key file's own escapes before the field codes are
    // expanded.
    ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree gchar *exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    ASSERT_TRUE(exec);
    const std::string line = expand_fields(exec, url);
    // Expected argv: the path and then the URL, neither split nor altered.
    EXPECT_EQ(parse_argv(line), (std::vector<std::string>{path, url}));

    // A launcher that hands the line to a shell (the format's quoting is the
    // shell's: "$" and "`" escaped within the quotes) reads the same.
    const std::string script = "printf '%s\\n' " + line;
    // printf prints each argument on its own line, so the shell's own expansion of the line is
    // tested too.
    const gchar *sh[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    g_autofree gchar *out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(sh), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                             &out, nullptr, nullptr, nullptr));
    // Standard output must be exactly the path and the URL, each followed by a newline.
    EXPECT_EQ(std::string(out ? out : ""), path + "\n" + url + "\n");

    // And the desktop's own reader agrees (it looks for the program before
    // turning "%%" back into "%", so it cannot follow that one).
    if (path.find('%') != std::string::npos) continue;
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info);
    // The desktop reader's command line must equal the raw Exec value.
    EXPECT_STREQ(g_app_info_get_commandline(G_APP_INFO(info)), exec);
  }
}

TEST_F(DesktopEntry, APathNoEntryCanCarryIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string path, reason;
  };
  // A line break would spread the Exec value over two lines of the file, and bytes that are not
  // UTF-8 make the entry unreadable; either must fail with the reason in the message before any
  // file is written or command run.
  const Case cases[] = {
      {"/tmp/evil\nExec=/bin/sh -c boom/fern-path", "line break"},
      {"/home/jos\xe9/fern-path", "not valid UTF-8"},  // Latin-1 bytes: the desktop's reader refuses the entry
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    target.launch_path = c.path;
    const auto registered = de::register_scheme(target, "fernpath");
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().find(c.reason), std::string::npos) << registered.error();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(recorded().empty());
  }
}

TEST_F(DesktopEntry, AMissingCommandOrDirectoryIsAnError) {
  // Without xdg-mime the registration fails and the error names that command.
  fs::remove(bin / "xdg-mime");
  auto registered = de::register_scheme(target, "fernpath");
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("xdg-mime"), std::string::npos) << registered.error();
  EXPECT_EQ(read(entry), kNewEntry); // the entry is in place all the same

  // With update-desktop-database also gone, the error must name it.
  fs::remove(bin / "update-desktop-database");
  registered = de::register_scheme(target, "fernpath");
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("update-desktop-database"), std::string::npos) << registered.error();

  write(root / "plain-file", "x");
  // A data directory that is a regular file makes creating applications under it fail, and the
  // error gives the path and the system's message.
  target.data_dir = (root / "plain-file").string();
  registered = de::register_scheme(target, "fernpath");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(),
            "failed to create " + (root / "plain-file/applications").string() + ": Not a directory");
}

TEST_F(DesktopEntry, AnAppImageCountsOnlyAsAnAbsolutePathToARegularFile) {
  // The only value in the cases below that is an existing regular file at an absolute path.
  write(root / "Fern.AppImage", "x");
  const std::string exe = "/opt/fern/fern-path";
  const std::string image = (root / "Fern.AppImage").string();
  struct Case {
    const char *env;
    std::string expected;
  };
  // The environment value is null when unset; only an absolute path to an existing regular file
  // replaces exe, so empty, relative, missing and directory values all give exe.
  const Case cases[] = {
      {nullptr, exe},
      {"", exe},
      {image.c_str(), image},
      {"Fern.AppImage", exe},                     // relative
      {(root / "missing.AppImage").c_str(), exe}, // not there
      {root.c_str(), exe},                        // a directory
  };
  for (const auto &c : cases)
    EXPECT_EQ(de::launch_path(exe, c.env), c.expected) << (c.env ? c.env : "(unset)");
}

// The real program: registration runs in the set-up hook, after the main window is up.
TEST(StartUp, WithoutXdgMimeItEndsWith101AfterTheWindowAppeared) {
  // The fake command queries X windows, so the test cannot run without a display.
  if (!fern_test::has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  fern_test::Sandbox sandbox;
  // The only desktop command on PATH: it notes which windows its caller had open when it ran.
  const fs::path seen = sandbox.root / "seen.txt";
  // The fake records _NET_WM_PID for each window whose title matches the main window's, then
  // appends its parent's PID; it writes a .part file and renames it, so seen.txt only ever appears
  // complete.
  write(sandbox.bin / "update-desktop-database",
        "#!/bin/sh\n"
        "for id in $(/usr/bin/xwininfo -root -tree | /usr/bin/awk '/\"Fern Path\":/ {print $1}'); do\n"
        "  /usr/bin/xprop -id \"$id\" _NET_WM_PID\n"
        "done > '" +
            seen.string() +
            ".part'\n"
            "echo \"caller = $PPID\" >> '" +
            seen.string() +
            ".part'\n"
            "/bin/mv '" +
            seen.string() + ".part' '" + seen.string() + "'\n");
  fs::permissions(sandbox.bin / "update-desktop-database", fs::perms::owner_all);

  g_autoptr(GSubprocessLauncher) l = sandbox.launcher(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  // PATH holds only the sandbox bin, so xdg-mime cannot be found and registration fails after
  // update-desktop-database has run.
  g_subprocess_launcher_setenv(l, "PATH", sandbox.bin.c_str(), TRUE);
  GSubprocess *p = sandbox.spawn(l, {FERN_PATH_BIN});
  ASSERT_TRUE(p);
  g_autofree gchar *err = nullptr;
  // Waits for the program to exit and collects its standard error.
  ASSERT_TRUE(g_subprocess_communicate_utf8(p, nullptr, nullptr, nullptr, &err, nullptr));
  ASSERT_TRUE(g_subprocess_get_if_exited(p));
  // Exit status 101 together with the message shows that the set-up failure ended the program.
  EXPECT_EQ(g_subprocess_get_exit_status(p), 101);
  const std::string text = err ? err : "";
  EXPECT_NE(text.find("Failed to setup app: "), std::string::npos) << text;
  EXPECT_NE(text.find("xdg-mime"), std::string::npos) << text;

  const std::string windows = read(seen);
  ASSERT_NE(windows, "") << "update-desktop-database never ran";
  // The text after the last "caller = " is the caller's PID with its newline, so matching it
  // against a _NET_WM_PID line shows that process had a window, and the newline keeps 12 from
  // matching 123.
  const std::string caller = windows.substr(windows.rfind("caller = ") + 9);
  EXPECT_NE(windows.find("_NET_WM_PID(CARDINAL) = " + caller), std::string::npos)
      << "no window of the program was up when it registered the scheme:\n"
      << windows;
  // The entry is written even though registration failed.
  EXPECT_TRUE(fs::exists(sandbox.data / "applications/fern-path-handler.desktop"));
}
