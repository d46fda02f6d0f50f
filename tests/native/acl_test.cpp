// The grant gate against the real embedded manifest.
#include <gtest/gtest.h>

#include "shell/acl.h"
#include "shell/bridge.h"
#include "shell/catalogue.h"
#include "shell/context.h"
#include "shell/plugins/fs.h"

namespace {

const shell::Acl &embedded() {
  static const shell::Acl acl = shell::Acl::from_manifest(shell::build_app_context(shell::Catalogue::builtin()).capabilities);
  return acl;
}

shell::Caller from(const std::string &url, const std::string &label) { return shell::caller_for(url, label, label); }

} // namespace

TEST(Acl, GrantTablesOfTheTwoWindows) {
  const std::string app = "fernpath-app://localhost/";
  struct Case {
    const char *command;
    std::string url;
    const char *label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:sql|select", app, "main", true},
      // The link window runs the bank's script: only what its own page calls.
      {"plugin:sql|select", app + "plaid_link_window.html#flow=1", "plaid-link", false},
      {"plugin:sql|execute", app, "plaid-link", false},
      {"plugin:sql|load", app, "plaid-link", false},
      {"plugin:fs|read_file", app, "plaid-link", false},
      {"plugin:fs|write_file", app, "plaid-link", false},
      {"plugin:path|resolve_directory", app, "plaid-link", false},
      {"plugin:webview|create_webview_window", app, "plaid-link", false},
      {"plugin:deep-link|get_current", app, "plaid-link", false},
      {"plugin:event|listen", app, "plaid-link", false},
      {"plugin:dialog|message", app, "plaid-link", false},
      {"plugin:event|emit", app, "plaid-link", true},
      {"plugin:local-server|hand_off_code", app, "plaid-link", true},
      {"plugin:local-server|hand_off_code", app, "main", false},
      {"plugin:local-server|take_link_result", app, "main", true},
      {"plugin:local-server|take_link_result", app, "plaid-link", false},
      {"plugin:dialog|message", app, "main", true},
      {"plugin:dialog|confirm", app, "main", false},
      {"plugin:dialog|confirm", app, "plaid-link", false},
      {"plugin:window|close", app, "plaid-link", true},
      {"plugin:window|set_title", app, "main", false},
      {"plugin:window|minimize", app, "main", false},
      {"plugin:window|set_size", app, "main", false},
      {"plugin:window|internal_toggle_maximize", app, "main", true},
      {"plugin:webview|create_webview_window", app, "main", true},
      {"plugin:event|listen", app, "main", true},
      {"plugin:deep-link|get_current", app, "main", true},
      {"plugin:shell|open", app, "plaid-link", true},
      {"plugin:fs|write_file", app, "main", true},
      {"plugin:path|resolve_directory", app, "main", true},
      {"plugin:nope|thing", app, "main", false},
      // Labels are exact: no prefix, no case folding.
      {"plugin:sql|select", app, "plaid-link-2", false},
      {"plugin:sql|select", app, "plaid-link-x", false},
      {"plugin:sql|select", app, "Main", false},
      {"plugin:sql|select", app, "", false},
      // Every entry is local: any other origin is refused, even our loopback server.
      {"plugin:sql|select", "https://example.com/", "main", false},
      {"plugin:sql|select", "http://127.0.0.1:47629/index.html", "main", false},
      {"plugin:sql|select", "fernpath-app://evil.example/", "main", false},
      {"plugin:sql|select", "fernpath-app://localhost:8080/", "main", false},
      {"plugin:sql|select", "about:blank", "main", false},
      {"plugin:sql|select", "", "main", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.label + " at " + c.url);
    const auto d = embedded().check(c.command, from(c.url, c.label));
    EXPECT_EQ(d.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(d.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Acl, GrantsCountAndFsScope) {
  EXPECT_EQ(embedded().size(), 130u);
  // The gate keeps no scopes: the file service reads its own from the manifest.
  const auto capabilities = shell::build_app_context(shell::Catalogue::builtin()).capabilities;
  std::vector<nlohmann::json> fs_scopes;
  for (const auto &m : capabilities.is_array() ? capabilities : nlohmann::json::array({capabilities})) {
    const auto scopes = m.value("scopes", nlohmann::json::object());
    EXPECT_FALSE(scopes.contains("sql"));
    if (scopes.contains("fs")) fs_scopes.push_back(scopes["fs"]);
  }
  ASSERT_EQ(fs_scopes.size(), 1u);
  const auto &fs = fs_scopes[0];
  ASSERT_TRUE(fs.contains("allow"));
  EXPECT_EQ(fs["allow"].size(), 10u);
  EXPECT_EQ(fs["allow"][1]["path"], "$APPCONFIG/**");
  EXPECT_TRUE(fs["deny"].empty());

  const shell::AppDirs dirs{"/nowhere/config", "/nowhere/data", "/nowhere/data", "/nowhere/cache",
                            "/nowhere/data/logs"};
  const auto scope = shell::FsScope::from_capabilities(capabilities, dirs);
  EXPECT_TRUE(scope.admits("/nowhere/config/settings.json"));
  EXPECT_FALSE(scope.admits("/nowhere/elsewhere.json"));
}

TEST(Acl, ManifestFeatures) {
  const auto acl = shell::Acl::from_manifest(nlohmann::json::parse(R"([
    {"local": true, "windows": ["tool-*"], "webviews": ["inspector"], "commands": {"a": ["x", "y"]},
     "denied": {"a": ["y"]}},
    {"local": false, "remote": {"urls": ["https://*.example.com"]}, "windows": ["main"], "commands": {"a": ["z"]}}
  ])"));
  const auto local = [](const std::string &w, const std::string &v) {
    return shell::caller_for("fernpath-app://localhost/", w, v);
  };
  EXPECT_TRUE(acl.allows("plugin:a|x", local("tool-1", "tool-1")));
  EXPECT_TRUE(acl.allows("plugin:a|x", local("other", "inspector")));  // a web-view pattern alone suffices
  EXPECT_FALSE(acl.allows("plugin:a|x", local("other", "other")));
  EXPECT_FALSE(acl.allows("plugin:a|y", local("tool-1", "tool-1")));  // denied wins
  EXPECT_TRUE(acl.allows("plugin:a|z", shell::caller_for("https://pay.example.com/x", "main", "main")));
  EXPECT_FALSE(acl.allows("plugin:a|z", shell::caller_for("https://example.org/", "main", "main")));
  EXPECT_FALSE(acl.allows("plugin:a|z", local("main", "main")));  // a remote entry does not admit local pages
}

TEST(Acl, GlobMatch) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "mai", false},  {"*", "", true},
      {"plaid-*", "plaid-link", true}, {"plaid-*", "plaid", false}, {"a?c", "abc", true}, {"a?c", "ac", false},
      {"*link*", "plaid-link-x", true}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto &c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Acl, OriginOfUrls) {
  EXPECT_EQ(shell::origin_of("fernpath-app://localhost/a/b?c#d"), "fernpath-app://localhost");
  EXPECT_EQ(shell::origin_of("FERNPATH-APP://localhost"), "fernpath-app://localhost");
  EXPECT_EQ(shell::origin_of("http://127.0.0.1:47629/x"), "http://127.0.0.1:47629");
  EXPECT_EQ(shell::origin_of("about:blank"), "about:");
  EXPECT_EQ(shell::origin_of("not a url"), "");
  EXPECT_EQ(shell::origin_of("http://127.0.0.1:8080@evil.test/"), "http://evil.test");
  EXPECT_EQ(shell::origin_of("HTTP://[0:0::1]:8080/p"), "http://[::1]:8080");
  EXPECT_FALSE(shell::caller_for("fernpath-app://user@localhost/", "main", "main").local);
  EXPECT_FALSE(shell::caller_for("fernpath-app://:x@localhost/", "main", "main").local);
}

// A remote grant on loopback origins: what stands before an "@" is user info,
// never the host, so these pages are evil.test's and get nothing.
TEST(Acl, RemoteGrantReadsTheHostAfterUserInfo) {
  const auto acl = shell::Acl::from_manifest(nlohmann::json::parse(R"({"local": false,
    "remote": {"urls": ["http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"]},
    "windows": ["main"], "commands": {"sql": ["select"]}})"));
  struct Case {
    const char *url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:80/", false},  // the default port is no port: the pattern wants one
      {"http://[::1]:8080/", true},
      {"http://127.0.0.1:8080@evil.test/", false},
      {"http://localhost:1@evil.test/", false},
      {"http://[::1]:80@evil.test/", false},
      {"http://127.0.0.1:8080@evil.test:8080/", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(acl.allows("plugin:sql|select", shell::caller_for(c.url, "main", "main")), c.allowed) << c.url;
}
