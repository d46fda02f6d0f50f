// The engine's half of a page's download: its signals, wired to the portable
// rules of downloads.h, and the pages told where the file went or why it failed.
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/dirs.h"
#include "shell/downloads.h"
#include "shell/log.h"
#include "shell/runtime_impl.h"

namespace shell {

void App::Impl::on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

namespace {

// The local path of a download's destination URI, or the text as it stands.
std::string destination_path(WebKitDownload *download) {
  const char *dest = webkit_download_get_destination(download);
  if (!dest) return {};
  g_autofree gchar *path = g_str_has_prefix(dest, "file:") ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  return path ? path : dest;
}

} // namespace

// "finished" also follows "failed"; a download that failed has already said so.
void App::Impl::on_download_finished(WebKitDownload *download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), "fern-failed")) return;
  auto *events = static_cast<Impl *>(data)->events;
  // Written under a temporary name; the user's name is given only to the whole file.
  std::string path = destination_path(download);
  if (const auto *name = static_cast<const char *>(g_object_get_data(G_OBJECT(download), "fern-name"))) {
    g_autofree gchar *dir = g_path_get_dirname(path.c_str());
    auto done = complete_download(path, dir, name);
    if (!done) {
      discard_download_part(path);
      shell_warning("download failed: " + done.error());
      if (events) events->emit(kDownloadFailedEvent, {{"error", done.error()}});
      return;
    }
    path = *done;
  }
  // The pages otherwise never learn where the file went: the name may have been numbered.
  if (events) events->emit(kDownloadFinishedEvent, {{"path", path}});
}

gboolean App::Impl::on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
  auto name = download_base_name(suggested ? suggested : "");
  if (!name) {
    shell_warning("download refused: unusable file name");
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::string dir = user_download_dir();
  g_mkdir_with_parents(dir.c_str(), 0755);
  auto path = reserve_download_part(dir, *name);
  if (!path) {
    shell_warning("download refused: " + path.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), "fern-name", g_strdup(name->c_str()), g_free);
  // The empty file we reserved is ours to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_autofree gchar *uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path->c_str());
  return TRUE;
}

void App::Impl::on_download_failed(WebKitDownload *download, GError *error, gpointer data) {
  const char *dest = webkit_download_get_destination(download);
  // Drop the temporary file it was being written to: nothing partial stays.
  if (dest && g_object_get_data(G_OBJECT(download), "fern-name")) discard_download_part(destination_path(download));
  const std::string why = gerror_error("", error).message;
  shell_warning(std::string("download failed") + (dest ? std::string(" to ") + dest : "") + ": " + why);
  g_object_set_data(G_OBJECT(download), "fern-failed", GINT_TO_POINTER(1));
  if (auto *events = static_cast<Impl *>(data)->events) events->emit(kDownloadFailedEvent, {{"error", why}});
}

} // namespace shell
