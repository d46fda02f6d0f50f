// The reference for the start-up bench: a plain GTK window with one web view on
// an empty page, and nothing else. It answers --automation as the app does, so
// one harness starts and reads both, and its page marks "drawn" as the app's
// first screen does: the frame after the content is in place.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

namespace {

constexpr const char *kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Plain</title></head><body>"
    "<script>requestAnimationFrame(() => setTimeout(() => performance.mark(\"fern:drawn\")));</script>"
    "</body></html>";

bool automation_requested(int argc, char **argv) {
  const char *env = std::getenv("FERN_PATH_AUTOMATION");
  if (!env || std::string_view(env) != "1") return false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

WebKitWebView *on_create_web_view(WebKitAutomationSession *, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer view) {
  WebKitApplicationInfo *info = webkit_application_info_new();
  // The harness asks for a browser of this name.
  webkit_application_info_set_name(info, "fern-path");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

} // namespace

int main(int argc, char **argv) {
  const bool automation = automation_requested(argc, argv);
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  auto *view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
