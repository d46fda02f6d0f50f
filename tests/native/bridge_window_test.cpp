// The shell in this process, in a real window: page calls through the bridge
// into the dialog service, with the native dialog answered from the test.
#include <dlfcn.h>
#include <sys/random.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/catalogue.h"
#include "shell/catalogue_data.h"
#include "shell/context.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/opener.h"
#include "shell/downloads.h"
#include "shell/random.h"
#include "shell/runtime.h"
#include "src/hand_off.h"
#include "tests/native/support/temp_tree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// While set, the kernel's random source fails, as on a system without one.
// This program's getrandom stands in front of the C library's (the
// executable's definition wins at link time).
std::atomic<bool> no_random_source{false};

extern "C" ssize_t getrandom(void *buf, size_t length, unsigned int flags) {
  if (no_random_source) {
    errno = ENOSYS;
    return -1;
  }
  static const auto next = reinterpret_cast<ssize_t (*)(void *, size_t, unsigned int)>(dlsym(RTLD_NEXT, "getrandom"));
  return next(buf, length, flags);
}

namespace {

// Spins the main loop until `done` or the time-out, generous for a loaded
// machine where the web engine's processes start slowly.
bool spin_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Awaits an async function body in the page; its result as JSON, or "throw: <text>".
std::string page(WebKitWebView *view, const std::string &body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject *src, GAsyncResult *res, gpointer data) {
        auto *o = static_cast<Out *>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (!v) {
          o->text = std::string("throw: ") + (error ? error->message : "?");
        } else {
          g_autofree char *json = jsc_value_to_json(v, 0);
          o->text = json ? json : "undefined";
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; })) return "timeout";
  return out.text;
}

nlohmann::json J(const std::string &text) { return nlohmann::json::parse(text, nullptr, false); }
nlohmann::json pageJ(WebKitWebView *view, const std::string &body) { return J(page(view, body)); }

GtkMessageDialog *open_dialog() {
  GtkMessageDialog *found = nullptr;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(tops);
  return found;
}

std::string dialog_text(GtkMessageDialog *d) {
  g_autofree gchar *text = nullptr;
  g_object_get(d, "text", &text, nullptr);
  return text ? text : "";
}

// Runs `steps` inside the real shell's loop, on its main window once loaded.
// Answers the raw body it gets as raw bytes, and its headers and arguments as JSON.
class EchoPlugin : public shell::Plugin {
public:
  std::string name() const override { return "echo"; }
  std::vector<shell::Command> commands() override {
    return {{"bytes", shell::RunOn::pool,
             [](const shell::Request &r, shell::Reply reply) {
               shell::Bytes out(r.body.rbegin(), r.body.rend());
               reply(shell::Response::raw(std::move(out)));
             }},
            {"json", shell::RunOn::main, [](const shell::Request &r, shell::Reply reply) {
               reply(shell::Response::ok({{"args", r.args}, {"headers", r.headers}, {"bytes", r.body.size()}}));
             }}};
  }
};

shell::AppContext context_with_echo() {
  auto caps = nlohmann::json::parse(shell::generated::capabilities_json);
  caps["commands"]["echo"] = {"bytes", "json"};
  // The bank-link window's own grants, as the app's context carries them.
  const auto all = nlohmann::json::array({caps, nlohmann::json::parse(shell::generated::link_capabilities_json)});
  return shell::build_app_context(shell::Catalogue::builtin(), shell::generated::app_config_json, all.dump());
}

void with_shell(const std::function<void(shell::App &, WebKitWebView *)> &steps) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // The web view keeps its data under HOME and the XDG directories.
  const fern_test::TempTree home("fern-bridge");
  home.use_here();
  shell::App app(context_with_echo());
  app.add_plugin(std::make_unique<shell::DialogPlugin>());
  app.add_plugin(std::make_unique<shell::OpenerPlugin>());
  app.add_plugin(std::make_unique<EchoPlugin>());
  app.set_setup([&](shell::App &a) -> shell::Status {
    WebKitWebView *view = a.webview("main");
    EXPECT_TRUE(view);
    if (!view) return {};
    // A quiet page of the catalogue: the bridge without the app's own start-up.
    webkit_web_view_load_uri(view, "fernpath-app://localhost/robots.txt");
    EXPECT_TRUE(spin_until([&] {
      const char *uri = webkit_web_view_get_uri(view);
      return !webkit_web_view_is_loading(view) && uri && std::string(uri).ends_with("/robots.txt");
    }));
    steps(a, view);
    while (GtkMessageDialog *d = open_dialog())
      gtk_widget_destroy(GTK_WIDGET(d));
    (void)a.close_window("main"); // the steps may have closed it already
    return {};
  });
  char arg0[] = "fern-path";
  char *argv[] = {arg0, nullptr};
  EXPECT_EQ(app.run(1, argv), 0);
}

} // namespace

TEST(BridgeWindow, ConfirmAnswersTrueOnlyForOk) {
  with_shell([](shell::App &, WebKitWebView *view) {
    struct Case {
      int response;
      const char *expect;
    };
    for (const Case c : {Case{GTK_RESPONSE_OK, "true"}, Case{GTK_RESPONSE_CANCEL, "false"},
                         Case{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
      page(view, R"(window.__answer = undefined;
        import("/js/vendor/shell-bindings.js")
          .then((m) => m.dialogConfirm('Delete "Rent" %s%n?', { title: "Fern Path", kind: "warning" }))
          .then((v) => { window.__answer = v; }, (e) => { window.__answer = "rejected: " + e; });
        return null;)");
      GtkMessageDialog *d = nullptr;
      ASSERT_TRUE(spin_until([&] { return (d = open_dialog()) != nullptr; }));
      // Shown as given (no format expansion), modal to the window, with the title asked for.
      EXPECT_EQ(dialog_text(d), "Delete \"Rent\" %s%n?");
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Fern Path");
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
      // The focus and Return start on Cancel: the yes of a deletion takes a deliberate choice.
      GtkWidget *cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      ASSERT_TRUE(cancel);
      EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(d)), cancel);
      EXPECT_TRUE(gtk_widget_has_default(cancel));
      // The loop keeps serving the page while the dialog waits.
      EXPECT_EQ(page(view, "return 1 + 1;"), "2");
      EXPECT_EQ(page(view, "return window.__answer === undefined;"), "true");
      gtk_dialog_response(GTK_DIALOG(d), c.response);
      std::string answer;
      ASSERT_TRUE(spin_until([&] { return (answer = page(view, "return window.__answer;")) != "null" && answer != "undefined" && !answer.empty(); }));
      EXPECT_EQ(answer, c.expect) << "response " << c.response;
    }
  });
}

TEST(BridgeWindow, AlertReturnsAtOnceAndConfirmRejects) {
  with_shell([](shell::App &, WebKitWebView *view) {
    // alert hands the message over and returns before anyone answers the dialog.
    EXPECT_EQ(page(view, R"(const r = alert("Sync failed: <b>x</b>"); return r === undefined;)"), "true");
    GtkMessageDialog *d = nullptr;
    ASSERT_TRUE(spin_until([&] { return (d = open_dialog()) != nullptr; }));
    EXPECT_EQ(dialog_text(d), "Sync failed: <b>x</b>");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Fern Path");
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);

    // confirm cannot answer synchronously; it is a call that no window is granted.
    EXPECT_EQ(page(view, R"(try { await window.confirm("Sure?"); return "resolved"; }
                           catch (e) { return [typeof e, e]; })"),
              R"(["string","Command plugin:dialog|confirm not allowed by ACL"])");
    EXPECT_FALSE(open_dialog());
    // prompt stays the web view's own.
    EXPECT_EQ(page(view, "return window.prompt.toString().includes('[native code]');"), "true");
  });
}

TEST(BridgeWindow, BytesAndJsonCrossTheBridge) {
  with_shell([](shell::App &, WebKitWebView *view) {
    // Raw bytes go out as the body and come back as an ArrayBuffer, every byte value intact.
    EXPECT_EQ(page(view, R"(const sent = new Uint8Array(256).map((_, i) => i);
        const back = await window.__FERN_BRIDGE__.invoke("plugin:echo|bytes", sent.subarray(1),
                                                         { headers: { path: "%2Ftmp%2Fx", options: "{}" } });
        const got = new Uint8Array(back);
        return [back instanceof ArrayBuffer, got.length, got[0], got[254], sent[0]];)"),
              "[true,255,255,1,0]");
    EXPECT_EQ(pageJ(view, R"(return await window.__FERN_BRIDGE__.invoke("plugin:echo|json", new Uint8Array([1, 2, 3]),
                                                                     { headers: { path: "%2Fa%20b" } });)"),
              J(R"({"args":{},"headers":{"path":"%2Fa%20b"},"bytes":3})"));
    // JSON arguments arrive as sent, with text that would be dangerous as script left as data.
    EXPECT_EQ(pageJ(view, R"(return await window.__FERN_BRIDGE__.invoke("plugin:echo|json",
                                  { q: "');alert(1)//", n: 2.5, list: [null, true] });)"),
              J(R"({"args":{"list":[null,true],"n":2.5,"q":"');alert(1)//"},"headers":{},"bytes":0})"));
    EXPECT_EQ(pageJ(view, R"(return await window.__FERN_BRIDGE__.invoke("plugin:echo|json");)"),
              J(R"({"args":{},"headers":{},"bytes":0})"));
    // An unknown-but-granted command still answers, and a not-granted one names itself.
    EXPECT_EQ(page(view, R"(try { await window.__FERN_BRIDGE__.invoke("plugin:menu|new"); } catch (e) { return e; })"),
              R"("command plugin:menu|new not found")");
    EXPECT_EQ(page(view, R"(const b = window.__FERN_BRIDGE__;
        return [typeof b.invoke, typeof b.transformCallback, typeof b.unregisterCallback, b.metadata.currentWindow.label,
                b.metadata.currentWebview.label, typeof window.__FERN_EVENTS__.unregisterListener,
                Object.keys(window).includes("__FERN_BRIDGE__")];)"),
              R"(["function","function","function","main","main","function",false])");
    // A page cannot swap the bridge out from under the bindings.
    EXPECT_EQ(page(view, R"(window.__FERN_BRIDGE__ = null; return window.__FERN_BRIDGE__ !== null;)"), "true");
  });
}

TEST(BridgeWindow, DeeplyNestedArgumentsAreRefusedBeforeAnyCommandRuns) {
  with_shell([](shell::App &, WebKitWebView *view) {
    const std::string refused = R"("the arguments of plugin:echo|json nest deeper than 64 levels")";
    // Past what the page's own JSON.stringify gives up on: the raw message, as any script could post it.
    EXPECT_EQ(page(view, R"(const n = 100000;
        const r = await window.webkit.messageHandlers.fern.postMessage(
          { cmd: "plugin:echo|json", headers: {}, args: "[".repeat(n) + "]".repeat(n) });
        return r.v;)"),
              refused);
    // Through the bridge with its token, the limit holds for nesting in objects and arrays alike.
    EXPECT_EQ(page(view, R"(let a = 1; for (let i = 0; i < 65; i++) a = i % 2 ? [a] : { a };
        try { await window.__FERN_BRIDGE__.invoke("plugin:echo|json", a); return "ran"; } catch (e) { return e; })"),
              refused);
    // At the limit it runs, with "[" and "{" inside strings not counted; and the shell is still there.
    EXPECT_EQ(page(view, R"(let a = "[[[{{{"; for (let i = 0; i < 63; i++) a = [a];
        const r = await window.__FERN_BRIDGE__.invoke("plugin:echo|json", { a });
        let d = 0; for (let v = r.args.a; Array.isArray(v); v = v[0]) d++;
        return d;)"),
              "63");
  });
}

// Opens the window "plaid-link" on a small built-in file; its view once loaded and shown, else null.
WebKitWebView *open_link_window(shell::App &a) {
  shell::WindowConfig config;
  config.label = "plaid-link";
  config.url = "robots.txt";
  if (!a.create_window(config)) return nullptr;
  WebKitWebView *link = a.webview("plaid-link");
  const bool ready = spin_until([&] {
    const char *uri = webkit_web_view_get_uri(link);
    return !webkit_web_view_is_loading(link) && uri && std::string(uri).ends_with("/robots.txt") &&
           gtk_widget_get_realized(GTK_WIDGET(a.window("plaid-link")));
  });
  return ready ? link : nullptr;
}

TEST(BridgeWindow, ADialogInOneWindowLeavesTheOtherFreeToAnswerAndClose) {
  with_shell([](shell::App &a, WebKitWebView *main_view) {
    WebKitWebView *link = open_link_window(a);
    ASSERT_TRUE(link);
    page(main_view, R"(alert("Sync failed"); return null;)");
    GtkMessageDialog *d = nullptr;
    ASSERT_TRUE(spin_until([&] { return (d = open_dialog()) != nullptr; }));
    // The dialog's grab covers its own window only.
    EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(a.window("main"))), GTK_WIDGET(d));
    EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(a.window("plaid-link"))), nullptr);
    EXPECT_EQ(page(link, "return 1 + 1;"), "2");
    // The window under its dialog says it stays open, rather than answering success.
    EXPECT_EQ(page(main_view, R"(try { await window.__FERN_BRIDGE__.invoke("plugin:window|close"); return "closed"; }
                                 catch (e) { return e; })"),
              R"("window main did not close: a dialog of its own is open")");
    EXPECT_TRUE(a.window("main"));
    // The other one closes itself.
    page(link, R"(window.__FERN_BRIDGE__.invoke("plugin:window|close"); return null;)");
    EXPECT_TRUE(spin_until([&] { return a.window("plaid-link") == nullptr; }));
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    EXPECT_TRUE(spin_until([&] { return open_dialog() == nullptr; }));
    const auto closed = a.close_window("main");
    EXPECT_TRUE(closed) << closed.error();
  });
}

TEST(BridgeWindow, TheLinkWindowClosesItselfButNotTheMainWindow) {
  with_shell([](shell::App &a, WebKitWebView *main_view) {
    WebKitWebView *link = open_link_window(a);
    ASSERT_TRUE(link);
    EXPECT_EQ(page(link, R"(try { await window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "main" }); return "closed"; }
                            catch (e) { return e; })"),
              R"("window plaid-link may close only itself, not main")");
    EXPECT_EQ(page(main_view, "return 1 + 1;"), "2");
    ASSERT_TRUE(a.window("main"));
    // Named or not, its own label closes it.
    page(link, R"(window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "plaid-link" }); return null;)");
    EXPECT_TRUE(spin_until([&] { return a.window("plaid-link") == nullptr; }));
    EXPECT_TRUE(a.window("main"));
    // The main window may still close the link window.
    ASSERT_TRUE(open_link_window(a));
    EXPECT_EQ(page(main_view, R"(await window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "plaid-link" });
                                 return "closed";)"),
              R"("closed")");
    EXPECT_EQ(a.window("plaid-link"), nullptr);
  });
}

// Every road that needs a fresh random value at run time answers a failure
// without one; none ends the program, and nothing is left half made.
TEST(BridgeWindow, WithoutARandomSourceEachRoadRefusesAndTheProgramGoesOn) {
  const fern_test::TempTree downloads("fern-random");
  no_random_source = true;
  const auto hex = shell::random_hex(16);
  const auto part = shell::reserve_download_part(downloads.data.string(), "fern-path.sqlite3");
  const auto code = app_lib::local_server::issue_hand_off_code({"link-1", ""});
  no_random_source = false;
  for (const std::string &error : {hex.error(), part.error(), code.error()}) EXPECT_EQ(error, "no random source");
  EXPECT_TRUE(fs::is_empty(downloads.data));

  with_shell([](shell::App &a, WebKitWebView *main_view) {
    // Armed around the call alone: the web engine in this process draws on the
    // same source, and the loop must not run while it fails.
    shell::WindowConfig config;
    config.label = "plaid-link";
    config.url = "robots.txt";
    no_random_source = true;
    const shell::Status created = a.create_window(config);
    no_random_source = false;
    EXPECT_EQ(created.error(), "no random source for the page bridge");
    EXPECT_EQ(a.window("plaid-link"), nullptr);
    EXPECT_EQ(page(main_view, "return 1 + 1;"), "2");
    ASSERT_TRUE(open_link_window(a));  // and once there is one again, the window opens
    EXPECT_TRUE(a.close_window("plaid-link"));
  });
}
