// The windows: each a GTK toplevel holding one web view on a page of the
// app, with the bridge and the plugins' scripts in it, and its closing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "shell/random.h"
#include "shell/runtime_impl.h"

namespace shell {

// Linear search by view pointer; gives nullptr for a view not found in windows.
Window *App::Impl::find_view(WebKitWebView *view) {
  for (auto &[label, w] : windows)
    if (w.view == view) return &w;
  return nullptr;
}

void App::Impl::on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  // Earlier load events belong to a load that may still fail or be replaced; only a commit changes
  // what is shown.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Window *w = impl->find_view(view);
  if (!w) return;
  const char *uri = webkit_web_view_get_uri(view);
  w->committed_uri = uri ? uri : "";
  // A page that goes away takes its listeners with it.
  if (impl->events) impl->events->drop_webview(w->config.label);
}

gboolean App::Impl::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // Returning FALSE leaves every other decision to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A file dropped on the window would replace the app with the file's page.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Each view gets its own content manager, which listens on the bridge channel for messages that
// expect a reply. The ViewLink tells on_script_message which window sent a message; it is deleted
// by the closure's destroy notify. Every script is added for the top frame only and runs at
// document start, before the page's own scripts.
WebKitWebView *App::Impl::create_view(const WindowConfig &config, const std::string &token) {
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  const std::string channel(kBridgeChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_script_message),
      new ViewLink{this, config.label}, [](gpointer d, GClosure *) { delete static_cast<ViewLink *>(d); },
      G_CONNECT_DEFAULT);
  // The bridge first: the plugins' page scripts use it.
  {
    const std::string script = bridge_script(token, config.label, config.label);
    g_autoptr(WebKitUserScript) user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
  }
  for (const auto &plugin : plugins) {
    const std::string script = plugin->page_script();
    if (script.empty()) continue;
    g_autoptr(WebKitUserScript) user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
  }
  auto *view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  // Page scripts are not allowed to read the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  return view;
}

Status App::Impl::create_window(const WindowConfig &config) {
  // The label is checked and the token made before any widget exists, so a failure leaves nothing
  // to tear down.
  if (windows.contains(config.label)) return Error{"a webview with label `" + config.label + "` already exists"};
  // A later window's page asks for one at run time: without one it is refused, not the program ended.
  auto token = random_hex(16);
  if (!token) return Error{"no random source for the page bridge"};

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A group of its own: a modal dialog of one window must not take the input
  // and the close requests of the others.
  GtkWindowGroup *group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(window));
  // Adding the window to the group gives the window a reference to it, so the local reference can
  // be dropped.
  g_object_unref(group);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GdkGeometry hints{};
  int mask = 0;
  // Hints are set only when a bound is given. A missing side falls back to 0 for the minimum and
  // G_MAXINT16 for the maximum. For example, max_width 800 alone gives a maximum of 800 × 32767.
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));

  const Icon &icon = context.default_icon;
  g_autoptr(GBytes) pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);

  WebKitWebView *view = create_view(config, *token);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // Lets on_window_destroy find the entry from the widget alone. The copy of the label is freed
  // with the widget.
  g_object_set_data_full(G_OBJECT(window), "fern-label", g_strdup(config.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  // A page's close request destroys the toplevel, which ends in on_window_destroy.
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);

  // The entry exists before the load starts, so the load's signals can find it through find_view.
  windows[config.label] = Window{config, window, view, std::move(*token), {}};
  webkit_web_view_load_uri(view, page_url(config.url).c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) gtk_widget_show_all(window);
  if (config.visible && config.focus) gtk_window_present(GTK_WINDOW(window));
  return {};
}

// Removes the entry and the page listeners for that label; once the last window is gone, the GTK
// loop is told to quit.
void App::Impl::on_window_destroy(GtkWidget *widget, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  const char *label = static_cast<const char *>(g_object_get_data(G_OBJECT(widget), "fern-label"));
  if (label) {
    if (impl->events) impl->events->drop_webview(label);
    impl->windows.erase(label);
  }
  if (impl->windows.empty()) gtk_main_quit();
}

void App::Impl::on_view_close(WebKitWebView *, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

Status App::create_window(const WindowConfig &config) { return impl_->create_window(config); }

Status App::close_window(const std::string &label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return Error{"window not found: " + label};
  GtkWidget *window = it->second.window;
  // Keeps the widget alive even if the close destroys it, so its pointer can still be compared
  // below.
  g_object_ref(window);
  if (GdkWindow *surface = gtk_widget_get_window(window)) {
    // The close button's request, handled now rather than from an idle, so the
    // answer can say whether the window went. A grab of another window of its
    // group (its own modal dialog) or a delete handler may keep it open.
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    // The event takes its own reference to the surface, which gdk_event_free gives up.
    event->any.window = GDK_WINDOW(g_object_ref(surface));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  } else {
    // A window that was never realised has no surface, so there is no delete request to send.
    gtk_widget_destroy(window); // never shown: nothing to ask
  }
  const auto now = impl_->windows.find(label);
  // Also counts as closed when a handler destroyed the window and a new window with the same label
  // took its place.
  const bool closed = now == impl_->windows.end() || now->second.window != window;
  g_object_unref(window);
  if (!closed) return Error{"window " + label + " did not close: a dialog of its own is open"};
  return {};
}

// Labels come out in the map's sorted order.
std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto &[label, w] : impl_->windows)
    out.push_back(label);
  return out;
}

// nullptr when no window has that label; the same holds for window().
WebKitWebView *App::webview(const std::string &label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.view;
}

GtkWindow *App::window(const std::string &label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : GTK_WINDOW(it->second.window);
}

} // namespace shell
