// The engine's half of a page's download: its signals, wired to the portable
// rules of downloads.h, and the pages told where the file went or why it failed.
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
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

constexpr const char *kNameKey = "fern-name";
constexpr const char *kErrorKey = "fern-error";  // why we cancelled it ourselves

// Bytes the download will take, as far as the engine knows them.
std::uint64_t expected_size(WebKitDownload *download) {
  std::uint64_t size = webkit_download_get_received_data_length(download);
  if (WebKitURIResponse *response = webkit_download_get_response(download))
    size = std::max<std::uint64_t>(size, webkit_uri_response_get_content_length(response));
  return size;
}

// Cancels a download with our own reason, which its "failed" reports instead
// of the engine's "cancelled".
void refuse(WebKitDownload *download, const std::string &why) {
  shell_warning("download refused: " + why);
  g_object_set_data_full(G_OBJECT(download), kErrorKey, g_strdup(why.c_str()), g_free);
  webkit_download_cancel(download);
}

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
  if (const auto *name = static_cast<const char *>(g_object_get_data(G_OBJECT(download), kNameKey))) {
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
    refuse(download, "unusable file name");
    return TRUE;
  }
  const std::string dir = user_download_dir();
  g_mkdir_with_parents(dir.c_str(), 0755);
  // A folder that is full or closed is said so now, not as the engine's "cancelled" later.
  if (const auto problem = folder_write_problem(dir, expected_size(download))) {
    refuse(download, *problem);
    return TRUE;
  }
  auto path = reserve_download_part(dir, *name);
  if (!path) {
    refuse(download, path.error());
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), kNameKey, g_strdup(name->c_str()), g_free);
  // The empty file we reserved is ours to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_autofree gchar *uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path->c_str());
  return TRUE;
}

void App::Impl::on_download_failed(WebKitDownload *download, GError *error, gpointer data) {
  const char *dest = webkit_download_get_destination(download);
  std::string why;
  if (const auto *ours = static_cast<const char *>(g_object_get_data(G_OBJECT(download), kErrorKey))) why = ours;
  if (dest && g_object_get_data(G_OBJECT(download), kNameKey)) {
    // Drop the temporary file it was being written to: nothing partial stays.
    const std::string part = destination_path(download);
    discard_download_part(part);
    // The engine says only "cancelled" when a write fails: the folder tells why.
    g_autofree gchar *dir = g_path_get_dirname(part.c_str());
    if (why.empty())
      if (const auto problem = folder_write_problem(dir, expected_size(download))) why = *problem;
  }
  if (why.empty()) why = gerror_error("", error).message;
  shell_warning(std::string("download failed") + (dest ? std::string(" to ") + dest : "") + ": " + why);
  g_object_set_data(G_OBJECT(download), "fern-failed", GINT_TO_POINTER(1));
  if (auto *events = static_cast<Impl *>(data)->events) events->emit(kDownloadFailedEvent, {{"error", why}});
}

} // namespace shell
