// The app's own scheme: a request's path answered from the built-in catalogue.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/assets.h"
#include "shell/origin.h"
#include "shell/runtime_impl.h"

namespace shell {

void App::Impl::on_scheme_request(WebKitURISchemeRequest *request, gpointer) {
  const Catalogue &catalogue = Catalogue::builtin();
  const char *path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(catalogue, path ? path : "/");
  if (!asset) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const gsize size = asset->bytes.size();
  auto *owned = new Bytes(std::move(asset->bytes));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<Bytes *>(p); }, owned);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  // Every window loads from this one origin; name it so module workers and
  // fetches between our own pages pass CORS.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

} // namespace shell
