#include "shell/bridge.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "shell/origin.h"
#include "shell/url.h"

namespace shell {

std::string origin_of(std::string_view url) {
  // The project's URL parser, not a cut at the first "/": "http://127.0.0.1:8080@evil.test/"
  // is a page of evil.test, its "127.0.0.1:8080" only user info.
  const auto parsed = url::parse(url);
  if (!parsed) return {};
  if (parsed->has_opaque_path || !parsed->host) return parsed->scheme + ":";  // about:, data:
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

Caller caller_for(std::string_view page_url, std::string window, std::string webview) {
  Caller c;
  c.window = std::move(window);
  c.webview = std::move(webview);
  c.origin = origin_of(page_url);
  // Only the exact origin of the built-in catalogue counts as ours, and only
  // without user info: no page of ours is ever addressed with one.
  const auto parsed = url::parse(page_url);
  c.local = c.origin == kOrigin && parsed && parsed->username.empty() && parsed->password.empty();
  return c;
}

namespace {

// Nesting depth of JSON text, strings skipped; exact for valid JSON, and any
// other text fails to parse whatever this says. Stops counting past `limit`.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

struct ReplyState {
  Reply reply;
  std::string command;
  std::atomic<bool> done{false};
  ~ReplyState() {
    if (!done.exchange(true) && reply) reply(Response::fail("command " + command + " did not answer"));
  }
};

} // namespace

Status check_message_size(const std::string &command, std::size_t args_chars, std::size_t body_chars,
                          std::size_t header_chars) {
  if (body_chars > kMaxBodyChars)
    return Error{"the data sent to " + command + " is larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB"};
  if (args_chars + header_chars > kMaxArgsChars)
    return Error{"the arguments of " + command + " are larger than " + std::to_string(kMaxArgsChars >> 20) + " MiB"};
  return {};
}

Result<nlohmann::json> decode_args(std::string_view text, const std::string &command) {
  // Checked before parsing: the parser copes with any depth, but what the
  // commands do with the value afterwards recurses once per level.
  if (nesting_depth(text, kMaxArgsDepth) > kMaxArgsDepth)
    return Error{"the arguments of " + command + " nest deeper than " + std::to_string(kMaxArgsDepth) + " levels"};
  nlohmann::json args = nlohmann::json::parse(text.empty() ? std::string_view("{}") : text, nullptr, false);
  if (args.is_discarded()) return Error{"the arguments of " + command + " are not valid JSON"};
  if (args.is_null()) return nlohmann::json::object();
  return args;
}

Reply guard_reply(Reply reply, std::string command) {
  auto state = std::make_shared<ReplyState>();
  state->reply = std::move(reply);
  state->command = std::move(command);
  return [state](Response r) {
    if (!state->done.exchange(true)) state->reply(std::move(r));
  };
}

Status Router::add(const std::string &plugin, const std::vector<Command> &commands) {
  for (const Command &c : commands) {
    const std::string key = c.name.starts_with("plugin:") ? c.name : "plugin:" + plugin + "|" + c.name;
    if (commands_.contains(key)) return Error{"command " + key + " is registered twice"};
    commands_.emplace(key, c);
  }
  return {};
}

void Router::dispatch(Request request, Reply reply) const {
  Reply answer = guard_reply(std::move(reply), request.command);
  // The gate comes first: a refused call learns nothing about what exists.
  if (const Status granted = acl_.check(request.command, request.caller); !granted) {
    answer(Response::fail(granted));
    return;
  }
  auto it = commands_.find(request.command);
  if (it == commands_.end()) {
    answer(Response::fail("command " + request.command + " not found"));
    return;
  }
  const Command &command = it->second;
  auto run = command.run;
  executor_(command.where, [run, request = std::move(request), answer]() mutable {
    try {
      run(request, answer);
    } catch (const std::exception &e) {
      answer(Response::fail(e.what()));
    } catch (...) {
      answer(Response::fail("command " + request.command + " failed"));
    }
  });
}

std::string bridge_script(const std::string &token, const std::string &window_label,
                          const std::string &webview_label) {
  const auto lit = [](const std::string &s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string js = R"JS((() => {
  if (window.__FERN_BRIDGE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS";
  js += kBridgeChannel;
  js += R"JS(;
  if (!channel) return;
  // Only a page of our own address sends the token: a page elsewhere, still
  // running while the view commits one of ours, must never pass for ours.
  const token = location.protocol === )JS" + lit(std::string(kScheme) + ":") + R"JS( && location.host === )JS" +
                lit(std::string(kOrigin.substr(kScheme.size() + 3))) + R"JS( ? )JS" + lit(token) + R"JS( : "";
  const windowLabel = )JS" + lit(window_label) + R"JS(;
  const webviewLabel = )JS" + lit(webview_label) + R"JS(;
  const callbacks = new Map();
  const removed = new Set();
  let nextCallback = 1;
  const text = (e) => (typeof e === "string" ? e : e && e.message !== undefined ? String(e.message) : String(e));
  // Refused here already, so a call past the shell's bounds costs no transfer.
  const maxArgs = )JS" + std::to_string(kMaxArgsChars) + R"JS(;
  const maxBody = )JS" + std::to_string(kMaxBodyBytes) + R"JS(;
  const tooLarge = (cmd, body) =>
    body ? `the data sent to ${cmd} is larger than ${maxBody / 1048576} MiB` : `the arguments of ${cmd} are larger than ${maxArgs / 1048576} MiB`;

  const bytesOf = (v) => {
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  };
  // Raw bytes cross the message channel as base64 text: typed arrays do not survive it.
  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const fromBase64 = (b64) => {
    const s = atob(b64);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  };

  const invoke = (cmd, args = {}, options = {}) =>
    new Promise((resolve, reject) => {
      const message = { token, cmd: String(cmd), headers: {} };
      const headers = options && options.headers;
      if (headers) {
        const entries = typeof headers.entries === "function" && !Array.isArray(headers) ? headers.entries() : Object.entries(headers);
        for (const [k, v] of entries) message.headers[String(k)] = String(v);
      }
      let headerChars = 0;
      for (const v of Object.values(message.headers)) headerChars += v.length;
      const bytes = bytesOf(args);
      if (bytes && bytes.length > maxBody) {
        reject(tooLarge(message.cmd, true));
        return;
      }
      if (bytes) {
        message.body = toBase64(bytes);
      } else {
        try {
          message.args = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(text(e));
          return;
        }
        if (message.args === undefined) message.args = "{}";
        if (message.args.length + headerChars > maxArgs) {
          reject(tooLarge(message.cmd, false));
          return;
        }
      }
      channel.postMessage(message).then(
        (r) => {
          if (!r || r.k === "error") reject(r ? String(r.v) : "no answer from the shell");
          else if (r.k === "bytes") resolve(fromBase64(r.v));
          else resolve(r.v === undefined || r.v === "" ? null : JSON.parse(r.v));
        },
        (e) => reject(text(e)),
      );
    });

  const transformCallback = (callback, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: !!once });
    return id;
  };
  const unregisterCallback = (id) => {
    callbacks.delete(id);
  };

  const freeze = (o) => Object.freeze(o);
  Object.defineProperty(window, "__FERN_BRIDGE__", {
    value: freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      metadata: freeze({ currentWindow: freeze({ label: windowLabel }), currentWebview: freeze({ label: webviewLabel }) }),
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__FERN_EVENTS__", {
    value: freeze({
      // Dropped here first, so an event already on its way is not handed over.
      unregisterListener(event, eventId) {
        removed.add(Number(eventId));
      },
      deliver(json) {
        let m;
        try {
          m = JSON.parse(json);
        } catch {
          return;
        }
        if (removed.has(m.id)) return;
        const entry = callbacks.get(m.handler);
        if (!entry) return;
        if (entry.once) callbacks.delete(m.handler);
        try {
          entry.callback({ event: m.event, id: m.id, payload: m.payload });
        } catch (e) {
          console.error("[shell] event listener failed", m.event, e);
        }
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
  return js;
}

} // namespace shell
