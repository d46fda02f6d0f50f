// The router and the pure halves of the shell services, without a display.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <glib.h>

#include "shell/bridge.h"
#include "shell/catalogue.h"
#include "shell/context.h"
#include "shell/downloads.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/event.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/webview.h"
#include "shell/plugins/window.h"
#include "shell/runtime.h"

namespace {

// Builds a router gated by the ACL derived from the built-in catalogue's app context. Its
// dispatcher records where each command asked to run, then runs the task inline, so every reply
// arrives before dispatch returns.
struct Harness {
  shell::Acl acl = shell::Acl::from_manifest(shell::build_app_context(shell::Catalogue::builtin()).capabilities);
  // One entry per task handed to the dispatcher, in order; a call refused at the gate adds none,
  // which is how the tests show that the check ran first.
  std::vector<shell::RunOn> ran_on;
  shell::Router router{acl, [this](shell::RunOn where, std::function<void()> task) {
                         ran_on.push_back(where);
                         task();
                       }};
  // Counts command bodies that actually executed.
  int runs = 0;

  Harness() {
    // Three sql commands: select echoes its arguments from the pool, execute throws, and close
    // returns without calling its reply, so the router's own answers for both failures can be
    // checked.
    const auto sql = router.add("sql", {{"select", shell::RunOn::pool,
                                         [this](const shell::Request &r, shell::Reply reply) {
                                           ++runs;
                                           reply(shell::Response::ok(r.args));
                                         }},
                                        {"execute", shell::RunOn::pool,
                                         [](const shell::Request &, shell::Reply) {
                                           throw std::runtime_error("database sqlite:x not loaded");
                                         }},
                                        {"close", shell::RunOn::main, [](const shell::Request &, shell::Reply) {
                                           // forgets to answer
                                         }}});
    // confirm is registered, but the main window is not granted it, as the refused table below
    // shows.
    const auto dialog =
        router.add("dialog", {{"confirm", shell::RunOn::main, [this](const shell::Request &, shell::Reply reply) {
                                 ++runs;
                                 reply(shell::Response::ok("Ok"));
                               }}});
    // add reports a status; both registrations must succeed, or the later expectations would test
    // an incomplete router.
    EXPECT_TRUE(sql.ok() && dialog.ok());
  }

  // Dispatches one command with the fixed arguments {"q":1}, as the given label and page URL. The
  // test fails unless the reply fired exactly once; a missing reply becomes a fail Response, so
  // callers still get a value to compare.
  shell::Response call(const std::string &command, const std::string &label = "main",
                       const std::string &url = "fernpath-app://localhost/") {
    shell::Request r;
    r.command = command;
    r.args = {{"q", 1}};
    r.caller = shell::caller_for(url, label, label);
    std::optional<shell::Response> out;
    int answers = 0;
    router.dispatch(r, [&](shell::Response resp) {
      ++answers;
      out = std::move(resp);
    });
    EXPECT_EQ(answers, 1) << command;
    return out.value_or(shell::Response::fail("<no answer>"));
  }
};

} // namespace

TEST(Router, GateRunsBeforeTheCommand) {
  Harness h;
  // Granted to main at the app's origin: the echoed args come back as JSON, and one pool task is
  // recorded.
  const auto ok = h.call("plugin:sql|select", "main");
  EXPECT_EQ(ok.kind, shell::Response::Kind::json);
  EXPECT_EQ(ok.value["q"], 1);
  EXPECT_EQ(h.ran_on, std::vector{shell::RunOn::pool});

  struct Case {
    const char *command, *label, *url, *error;
  };
  // Each row is refused before any task is posted: a command main lacks, other window labels, a
  // page outside the app's origin and an unknown plugin all share one ACL text. Only menu|new,
  // which is granted but has no handler, reports not found instead.
  const Case refused[] = {
      {"plugin:dialog|confirm", "main", "fernpath-app://localhost/", "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:sql|select", "plaid-link-x", "fernpath-app://localhost/", "Command plugin:sql|select not allowed by ACL"},
      {"plugin:sql|select", "plaid-link", "fernpath-app://localhost/", "Command plugin:sql|select not allowed by ACL"},
      {"plugin:sql|select", "main", "https://example.com/", "Command plugin:sql|select not allowed by ACL"},
      {"plugin:nothing|here", "main", "fernpath-app://localhost/", "Command plugin:nothing|here not allowed by ACL"},
      // Granted but not built: named, never left hanging.
      {"plugin:menu|new", "main", "fernpath-app://localhost/", "command plugin:menu|new not found"},
  };
  for (const auto &c : refused) {
    const auto r = h.call(c.command, c.label, c.url);
    EXPECT_EQ(r.kind, shell::Response::Kind::error) << c.command;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(h.runs, 1);  // the refused confirm never ran
  // Only the first, granted call reached the dispatcher.
  EXPECT_EQ(h.ran_on.size(), 1u);
}

TEST(Router, EveryCallIsAnsweredOnce) {
  Harness h;
  EXPECT_EQ(h.call("plugin:sql|execute").error, "database sqlite:x not loaded");  // a throw becomes the text
  // A command that returns without replying still yields exactly one answer, which names it.
  EXPECT_EQ(h.call("plugin:sql|close").error, "command plugin:sql|close did not answer");
  // select already exists under sql, so this fails before the null handler matters.
  EXPECT_EQ(h.router.add("sql", {{"select", shell::RunOn::main, nullptr}}).error(),
            "command plugin:sql|select is registered twice");
  // A name that already carries the plugin: prefix is found as given, not under the fs group's
  // name.
  EXPECT_TRUE(h.router.add("fs", {{"plugin:path|join", shell::RunOn::main, nullptr}}).ok());
  EXPECT_TRUE(h.router.has("plugin:path|join"));

  int answers = 0;
  // The wrapped reply passes on only its first call; the second ok never reaches the counter.
  auto reply = shell::guard_reply([&](shell::Response) { ++answers; }, "x");
  reply(shell::Response::ok());
  reply(shell::Response::ok());
  EXPECT_EQ(answers, 1);
}

// The depth count skips strings, so it must know where a string ends: an
// escaped quote does not end one, and a count that takes it for the end reads
// the nesting after it as string text and lets it through.
TEST(DecodeArgs, NestingAfterAnEscapedQuoteIsCounted) {
  // 200 opening brackets take the depth far past 64, so both of the first two rows must be refused
  // whatever the string before them holds.
  const std::string refused = "the arguments of plugin:sql|select nest deeper than 64 levels";
  struct Case {
    std::string text;
    bool refused;
  };
  // In the third row the brackets inside the string are text; 63 real levels plus the outer object
  // make 64, which is at the limit and runs.
  const Case cases[] = {
      {R"({"s":"\"","v":)" + std::string(200, '[') + std::string(200, ']') + "}", true},
      {R"({"s":"\\","v":)" + std::string(200, '[') + std::string(200, ']') + "}", true},  // an escaped backslash
      {R"({"s":"\"[[[[","v":)" + std::string(63, '[') + std::string(63, ']') + "}", false},
  };
  for (const auto &c : cases) {
    const auto args = shell::decode_args(c.text, "plugin:sql|select");
    // decode_args returns a value or an error; either the error text or "ran" is compared, and the
    // message shows only the first 24 characters.
    EXPECT_EQ(args ? "ran" : args.error(), c.refused ? refused : "ran") << c.text.substr(0, 24);
  }
}

TEST(Window, OnlyTheMainWindowClosesAnother) {
  const auto caller = [](std::string label) {
    return shell::caller_for("fernpath-app://localhost/", label, label);
  };
  // main may close any window, itself included; another window may close only itself, and the
  // refusal names both labels.
  EXPECT_TRUE(shell::close_refusal(caller("main"), "plaid-link").ok());
  EXPECT_TRUE(shell::close_refusal(caller("main"), "main").ok());
  EXPECT_TRUE(shell::close_refusal(caller("plaid-link"), "plaid-link").ok());
  EXPECT_EQ(shell::close_refusal(caller("plaid-link"), "main").error(), "window plaid-link may close only itself, not main");
  // A label that matches no window is refused the same way for a caller other than main.
  EXPECT_FALSE(shell::close_refusal(caller("plaid-link"), "other").ok());
}

TEST(Events, NameRuleAndTargets) {
  for (const char *good : {"plaid-link-result", "deep-link://new-url", "a_b:c/d-1"})
    EXPECT_TRUE(shell::valid_event_name(good)) << good;
  for (const char *bad : {"", "has space", "semi;colon", "quote'", "dot.name", "ünï"})
    EXPECT_FALSE(shell::valid_event_name(bad)) << bad;

  shell::EventHub hub;
  // The last field is the handler number that recipients reports back; listen returns a distinct
  // id for each listener.
  const auto a = hub.listen({0, "ping", "main", "main", {}, 7});
  const auto b = hub.listen({0, "ping", "plaid-link", "plaid-link", {}, 3});
  hub.listen({0, "other", "main", "main", {}, 4});
  EXPECT_NE(a, b);
  // With no target, every listener of the name receives it (two for ping; the other event's
  // listener is not counted); an any_label target narrows that to listeners of the given label.
  EXPECT_EQ(hub.recipients("ping", std::nullopt).size(), 2u);
  const auto only = hub.recipients("ping", shell::EventTarget{shell::EventTarget::Kind::any_label, "plaid-link"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].handler, 3u);
  // unlisten succeeds once; a second call, or a call with the wrong event name, removes nothing
  // and says so.
  EXPECT_TRUE(hub.unlisten("ping", a));
  EXPECT_FALSE(hub.unlisten("ping", a));
  EXPECT_FALSE(hub.unlisten("other", b));  // the name must match too
  // Dropping the other label's webview removes b; a is already gone, so ping has no listeners
  // left.
  hub.drop_webview("plaid-link");
  EXPECT_TRUE(hub.recipients("ping", std::nullopt).empty());

  // An AnyLabel target needs its label, and a Window kind without one is refused too.
  const auto t = shell::parse_event_target(nlohmann::json::parse(R"({"kind":"AnyLabel","label":"main"})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->label, "main");
  EXPECT_FALSE(shell::parse_event_target(nlohmann::json::parse(R"({"kind":"AnyLabel"})")).ok());
  EXPECT_FALSE(shell::parse_event_target(nlohmann::json::parse(R"({"kind":"Window"})")).ok());

  // A payload crosses as data inside JSON text, whatever it holds.
  const auto text = shell::event_message({9, "ping", "main", "main", {}, 2}, "</script>\"); alert(1); //");
  // Parsing the text back shows that the payload stayed a JSON string value and that the id is the
  // record's first field.
  const auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["payload"], "</script>\"); alert(1); //");
  EXPECT_EQ(back["id"], 9);
}

TEST(Opener, UrlPattern) {
  struct Case {
    const char *url;
    bool ok;
  };
  // Only lower-case http, https, mailto and tel addresses with something after the scheme pass; a
  // one-word host, a leading space, an empty mailto, a missing host, other schemes and a fernpath:
  // address are all refused.
  const Case cases[] = {
      {"https://example.com", true},     {"http://a.b/c?d", true},        {"mailto:someone@example.com", true},
      {"tel:5551234", true},             {"https://x", false},            {"ftp://example.com", false},
      {"file:///etc/passwd", false},     {"javascript:alert(1)", false},  {"https:///x", false},
      {"HTTPS://example.com", false},    {" https://example.com", false}, {"fernpath://plaid-link-exit", false},
      {"mailto:", false},                {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(shell::openable_url(c.url), c.ok) << c.url;
}

// What reaches the desktop's handler is rebuilt from the address's parts:
// nothing after an accepted start rides along.
TEST(Opener, HandsOnARebuiltAddress) {
  struct Case {
    const char *url;
    std::optional<std::string> opened;
  };
  // For mailto, only subject and body survive, their names lower-cased and written in that order.
  // The first subject wins, and values are re-escaped, so y%26z=1 becomes y%26z%3D1. A fragment is
  // dropped, and an escaped ? or = in the address stays text.
  const Case cases[] = {
      {"mailto:a@b.example?attach=/home/u/.config/com.fernpath.app/fern-path.db", "mailto:a@b.example"},
      {"mailto:a@b.example?subject=Hi%20there&attach=x&body=Line%0A2&cc=c@d.example",
       "mailto:a@b.example?subject=Hi%20there&body=Line%0A2"},
      {"mailto:a@b.example?BODY=x&Subject=y%26z=1&subject=second", "mailto:a@b.example?subject=y%26z%3D1&body=x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:a@b.example,c@d.example#frag", "mailto:a@b.example,c@d.example"},
      {"mailto:a%20b@x.example%3Fattach=y", "mailto:a%20b@x.example%3Fattach%3Dy"},  // escaped stays text
      {"tel:1;phone-context=--help", "tel:1"},
      {"tel:1-555-0100", "tel:15550100"},
      {"tel:00 (44) +20", "tel:0044+20"},
      {"tel:5551234?x=1", "tel:5551234"},
      {"tel:abc;x=1", std::nullopt},  // no number left
      {"https://example.com", "https://example.com/"},
      {"https://example.com/a b?q=1#top", "https://example.com/a%20b?q=1#top"},
      {"http://a.b/c?d", "http://a.b/c?d"},
      {"https://user@example.com/x", "https://user@example.com/x"},
      {"ftp://example.com", std::nullopt},
      {"https://x", std::nullopt},  // the pattern's own refusal
  };
  // tel keeps the digits and + before any ; or ?, so "00 (44) +20" becomes 0044+20, and none left
  // gives nothing; http and https come back normalized, with a root path added and spaces escaped.
  for (const auto &c : cases) EXPECT_EQ(shell::address_to_open(c.url), c.opened) << c.url;
}

TEST(Dialog, MessageArguments) {
  // The second argument is the title used when the message gives none, as the second case shows.
  auto parsed = shell::parse_message(nlohmann::json::parse(R"({"message":"Delete \"Rent\"?","title":"Fern Path",
      "kind":"warning","buttons":"OkCancel"})"), "Default");
  ASSERT_TRUE(parsed.ok());
  shell::MessageSpec m = *parsed;
  EXPECT_EQ(m.message, "Delete \"Rent\"?");
  EXPECT_EQ(m.kind, shell::MessageSpec::Kind::warning);
  // OkCancel gives two buttons with Ok at index 1, and dismissing the dialog does not answer Ok.
  ASSERT_EQ(m.buttons.size(), 2u);
  EXPECT_EQ(m.buttons[1].answer, "Ok");
  EXPECT_NE(m.dismissed, "Ok");

  // Format-like text is kept literally, the title falls back to the default, and with no buttons
  // key a single button is made.
  parsed = shell::parse_message(nlohmann::json::parse(R"({"message":"%s%n%x"})"), "Default");
  ASSERT_TRUE(parsed.ok());
  m = *parsed;
  EXPECT_EQ(m.message, "%s%n%x");
  EXPECT_EQ(m.title, "Default");
  ASSERT_EQ(m.buttons.size(), 1u);

  // Custom labels replace the answers: the first becomes the accepting button at index 1, and the
  // second is what dismissal answers.
  parsed = shell::parse_message(nlohmann::json::parse(R"({"message":"?","buttons":{"OkCancelCustom":["Go","Stop"]}})"), "");
  ASSERT_TRUE(parsed.ok());
  m = *parsed;
  EXPECT_EQ(m.buttons[1].answer, "Go");
  EXPECT_EQ(m.dismissed, "Stop");
  // An unknown buttons name fails the whole parse.
  EXPECT_FALSE(shell::parse_message(nlohmann::json::parse(R"({"message":"?","buttons":"Maybe"})"), "").ok());
}

// Return presses the default button: whatever a question offers, it is the way out.
TEST(Dialog, DefaultButtonIsTheWayOut) {
  // For each question the default is its negative choice: Cancel, No, or the last custom label
  // (Stop of Replace, Merge, Stop). Only a one-button message defaults to that button.
  const struct {
    const char *buttons, *answer;
  } cases[] = {
      {R"("OkCancel")", "Cancel"},
      {R"("YesNo")", "No"},
      {R"("YesNoCancel")", "Cancel"},
      {R"({"OkCancelCustom":["Delete","Keep"]})", "Keep"},
      {R"({"YesNoCancelCustom":["Replace","Merge","Stop"]})", "Stop"},
      {R"("Ok")", "Ok"},  // a notice has only its OK
      {R"({"OkCustom":"Fine"})", "Fine"},
  };
  for (const auto &c : cases) {
    // Each case's buttons text is spliced into an otherwise fixed message object.
    const auto m = shell::parse_message(nlohmann::json::parse(std::string(R"({"message":"?","buttons":)") + c.buttons + "}"), "");
    ASSERT_TRUE(m.ok()) << c.buttons;
    EXPECT_EQ(shell::safe_default(*m).answer, c.answer) << c.buttons;
  }
}

TEST(Webview, WindowOptions) {
  // Given options are copied, and unset ones take defaults: resizable stays true and there is no
  // minimum width.
  auto parsed = shell::window_from_options(
      nlohmann::json::parse(R"({"label":"plaid-link","url":"/plaid_link_window.html#flow=ab","title":"Connect a Bank",
                               "width":500,"height":700})"));
  ASSERT_TRUE(parsed.ok());
  shell::WindowConfig w = *parsed;
  EXPECT_EQ(w.label, "plaid-link");
  EXPECT_EQ(w.width, 500);
  EXPECT_FALSE(w.min_width.has_value());
  EXPECT_TRUE(w.resizable);
  // A relative URL is placed under the app scheme's localhost origin, fragment kept.
  EXPECT_EQ(shell::page_url(w.url), "fernpath-app://localhost/plaid_link_window.html#flow=ab");

  // With only a label, the size defaults to 800 by 600 and the page to the origin's root.
  parsed = shell::window_from_options(nlohmann::json::parse(R"({"label":"x"})"));
  ASSERT_TRUE(parsed.ok());
  w = *parsed;
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(shell::page_url(w.url), "fernpath-app://localhost/");

  // A missing, empty or spaced label, a non-numeric or zero width, and a non-object are each
  // refused.
  for (const char *bad : {R"({})", R"({"label":""})", R"({"label":"a b"})", R"({"label":"x","width":"wide"})",
                          R"({"label":"x","width":0})", R"([])"})
    EXPECT_FALSE(shell::window_from_options(nlohmann::json::parse(bad)).ok()) << bad;
}

TEST(Downloads, NamesAndNoOverwrite) {
  EXPECT_EQ(shell::download_base_name("fern-path.sqlite3"), "fern-path.sqlite3");
  EXPECT_EQ(shell::download_base_name("../../.bashrc"), ".bashrc");
  EXPECT_EQ(shell::download_base_name("a/b\\c.txt"), "c.txt");
  for (const char *bad : {"", ".", "..", "dir/", "x/.."}) EXPECT_FALSE(shell::download_base_name(bad)) << bad;
  // The number goes before the last extension; with no extension, or when the only dot starts the
  // name, it goes at the end.
  EXPECT_EQ(shell::numbered_name("fern-path.sqlite3", 1), "fern-path (1).sqlite3");
  EXPECT_EQ(shell::numbered_name("README", 2), "README (2)");
  EXPECT_EQ(shell::numbered_name(".hidden", 1), ".hidden (1)");

  namespace fs = std::filesystem;
  // The process id keeps concurrent runs in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("fern-dl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "first";
  // a.txt exists, and each reservation creates the file it returns, so the second call finds (1)
  // taken and gets (2).
  for (const char *expected : {"a (1).txt", "a (2).txt"}) {
    const auto path = shell::reserve_download_path(dir, "a.txt");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir / expected).string());
  }
  // The file that was already there keeps its contents.
  std::ifstream in(dir / "a.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "first");
  // A directory that does not exist gives an error naming the path tried and the system's reason.
  const auto missing = shell::reserve_download_path((dir / "missing").string(), "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot create " + (dir / "missing/a.txt").string() + ": No such file or directory");
  fs::remove_all(dir);
}

// A download is written under a hidden temporary name beside its place; the
// user's name appears only for the complete file, and never over another.
TEST(Downloads, WrittenAsideAndNamedOnlyWhenComplete) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fern-dl-part-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Sorted so that comparisons do not depend on directory order.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto text = [](const fs::path &p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };

  // [what is there already, the name the file gets]
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "fern-path.sqlite3"},
      {{"fern-path.sqlite3"}, "fern-path (1).sqlite3"},
      {{"fern-path.sqlite3", "fern-path (1).sqlite3"}, "fern-path (2).sqlite3"},
  };
  // Each case starts from a fresh directory holding only the listed files, so the chosen number
  // depends on them alone.
  for (const auto &[there, expected] : cases) {
    SCOPED_TRACE(expected);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto &n : there) std::ofstream(dir / n) << "theirs";
    // The part sits in the target directory, named with a leading dot, then the download name,
    // then further text.
    const auto part = shell::reserve_download_part(dir.string(), "fern-path.sqlite3");
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(fs::path(*part).parent_path(), dir);
    EXPECT_TRUE(fs::path(*part).filename().string().starts_with(".fern-path.sqlite3.")) << *part;
    std::ofstream(*part) << "half";
    // While it is written, only the hidden part is new.
    auto during = there;
    during.push_back(fs::path(*part).filename().string());
    std::sort(during.begin(), during.end());
    EXPECT_EQ(names(), during);

    std::ofstream(*part, std::ios::app) << " and the rest";
    // The final name is the first free one, among the files already there, when the download
    // completes; those files keep their contents.
    const auto done = shell::complete_download(*part, dir.string(), "fern-path.sqlite3");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (dir / expected).string());
    EXPECT_EQ(text(*done), "half and the rest");
    for (const auto &n : there) EXPECT_EQ(text(dir / n), "theirs") << n;
    auto after = there;
    after.push_back(expected);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(names(), after);
  }

  // A download that fails leaves nothing under any name.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto part = shell::reserve_download_part(dir.string(), "fern-path.sqlite3");
  ASSERT_TRUE(part) << part.error();
  std::ofstream(*part) << "half";
  // Discarding removes the part, and since no final name was ever taken, the directory is empty.
  shell::discard_download_part(*part);
  EXPECT_EQ(names(), std::vector<std::string>{});
  // Reserving in a directory that does not exist fails, as with reserve_download_path.
  EXPECT_FALSE(shell::reserve_download_part((dir / "missing").string(), "a.txt"));
  // The pages are told why, in the system's words.
  const auto gone = shell::complete_download(*part, dir.string(), "fern-path.sqlite3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "cannot move " + *part + " to " + (dir / "fern-path.sqlite3").string() + ": No such file or directory");
  EXPECT_EQ(names(), std::vector<std::string>{});
  fs::remove_all(dir);
}

// Answers from workers wait for the main loop, also when nobody runs it (as
// while the app exits): a page's reply must never be built on a worker thread.
TEST(Post, AWorkerHandsItsTaskToTheMainThread) {
  // From a worker, App::post only queues the task; it runs when the main thread iterates the
  // default main context.
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  std::thread([&] { shell::App::post([&] { ran_on.push_back(std::this_thread::get_id()); }); }).join();
  EXPECT_TRUE(ran_on.empty());
  // Dispatches every pending source without blocking, until none is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{main_thread});

  shell::App::post([&] { ran_on.push_back(std::this_thread::get_id()); });  // the main thread runs it at once
  // Counted at once, with no loop iteration needed.
  EXPECT_EQ(ran_on.size(), 2u);
}
