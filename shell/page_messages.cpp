// The page's side of the command channel: a script message read into a
// request for the router, its reply handed back to the page's promise, and
// events delivered to a page.
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "shell/runtime_impl.h"

namespace shell {

namespace {

// What a command's reply needs on the main loop: the page's promise and the
// script context its answer is built in. Released however the reply ends.
struct PendingReply {
  WebKitScriptMessageReply *reply;
  JSCContext *context;
  PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply &) = delete;
  PendingReply &operator=(const PendingReply &) = delete;
};

// A reply as the page script reads it: its kind and its text. Made on the
// thread that answers, so the main loop only hands the text over.
struct PageAnswer {
  const char *kind;
  std::string text;
};

PageAnswer page_answer(Response r) {
  switch (r.kind) {
  case Response::Kind::json:
    return {"json", r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  case Response::Kind::bytes: {
    g_autofree gchar *b64 = g_base64_encode(r.bytes.data(), r.bytes.size());
    return {"bytes", b64};
  }
  case Response::Kind::error:
    break;
  }
  return {"error", std::move(r.error)};
}

void answer_page(PendingReply &p, const PageAnswer &a) {
  g_autoptr(JSCValue) result = jsc_value_new_object(p.context, nullptr, nullptr);
  const auto set = [&](const char *key, JSCValue *v) {
    jsc_value_object_set_property(result, key, v);
    g_object_unref(v);
  };
  set("k", jsc_value_new_string(p.context, a.kind));
  set("v", jsc_value_new_string(p.context, a.text.c_str()));
  webkit_script_message_reply_return_value(p.reply, result);
}

// A string property's length in UTF-16 units, read without copying the text.
std::size_t string_length(JSCValue *object, const char *name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (!v || !jsc_value_is_string(v)) return 0;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(v, "length");
  const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string string_property(JSCValue *object, const char *name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (!v || !jsc_value_is_string(v)) return {};
  g_autofree char *s = jsc_value_to_string(v);
  return s ? s : "";
}

} // namespace

gboolean App::Impl::on_script_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                                      gpointer data) {
  auto *link = static_cast<ViewLink *>(data);
  Impl *impl = link->impl;
  // Released on the main loop whichever thread drops the last copy.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(message)),
                                        [](PendingReply *p) { App::post([p] { delete p; }); });
  Reply answer = [pending](Response r) {
    App::post([pending, a = page_answer(std::move(r))] { answer_page(*pending, a); });
  };

  auto it = impl->windows.find(link->label);
  if (it == impl->windows.end() || !jsc_value_is_object(message)) {
    answer(Response::fail("the shell cannot place this call"));
    return TRUE;
  }
  Window &w = it->second;

  Request request;
  request.command = string_property(message, "cmd");
  // The committed address, not the view's current one: while a page navigates,
  // the view already reports the new address but the old page still runs.
  request.caller = caller_for(w.committed_uri, w.config.label, w.config.label);
  // Only the bridge script of the top frame knows the token; anything else that
  // reaches the channel (a remote iframe, a page's own postMessage) is not ours.
  if (string_property(message, "token") != w.token) {
    request.caller.local = false;
    request.caller.origin.clear();
  }

  // Bounded before any text is copied out of the page's message.
  g_autoptr(JSCValue) headers = jsc_value_object_get_property(message, "headers");
  std::size_t header_chars = 0;
  g_auto(GStrv) header_names =
      headers && jsc_value_is_object(headers) ? jsc_value_object_enumerate_properties(headers) : nullptr;
  for (gchar **n = header_names; n && *n; ++n)
    header_chars += std::strlen(*n) + string_length(headers, *n);
  if (const auto size = check_message_size(request.command, string_length(message, "args"),
                                           string_length(message, "body"), header_chars);
      !size) {
    answer(Response::fail(size));
    return TRUE;
  }

  g_autoptr(JSCValue) body = jsc_value_object_get_property(message, "body");
  if (body && jsc_value_is_string(body)) {
    g_autofree char *b64 = jsc_value_to_string(body);
    gsize length = 0;
    g_autofree guchar *raw = g_base64_decode(b64 ? b64 : "", &length);
    if (raw) request.body.assign(raw, raw + length);
  } else {
    auto args = decode_args(string_property(message, "args"), request.command);
    if (!args) {
      answer(Response::fail(args));
      return TRUE;
    }
    request.args = std::move(*args);
  }

  for (gchar **n = header_names; n && *n; ++n)
    request.headers[*n] = string_property(headers, *n);

  impl->router->dispatch(std::move(request), std::move(answer));
  return TRUE;
}

void App::send_to_page(const std::string &webview, const std::string &message) {
  auto it = impl_->windows.find(webview);
  if (it == impl_->windows.end()) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(message.c_str()));
  const std::string body(kDeliverEventBody);
  webkit_web_view_call_async_javascript_function(it->second.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

} // namespace shell
