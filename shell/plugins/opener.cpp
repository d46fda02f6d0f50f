/*
 * Turns an address that a page asks to open into a rebuilt form and launches it with the desktop's
 * default handler through GIO. The `open` command checks its argument and passes it to
 * address_to_open, which first gates on openable_url and then rebuilds a mailto, tel or web
 * address from its parts. page_script supplies the click handler that sends a page's new-window
 * outside links to that command.
 */
#include "shell/plugins/opener.h"

#include <gio/gio.h>

#include <glib.h>

#include <cctype>
#include <regex>

#include "shell/url.h"

namespace shell {

bool openable_url(std::string_view url) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(url.begin(), url.end(), pattern);
}

namespace {

std::string unescape(std::string_view text) {
  g_autofree char *out = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  // A null result becomes an empty string, and for the recipient part mail_address then opens
  // nothing.
  return out ? out : std::string();  // text that decodes to a NUL is dropped
}

// Every byte but the unreserved ones (and those in `keep`) percent-encoded.
std::string escape(std::string_view text, std::string_view keep = {}) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low one, so a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> mail_address(std::string_view rest) {
  const auto end = rest.find_first_of("?#");
  const std::string to = escape(unescape(rest.substr(0, end)), "@+,!$'*");
  if (to.empty()) return std::nullopt;
  // Only the subject and the body: "attach", "cc" and the like would let a
  // page add files or recipients the user never sees in the address.
  std::optional<std::string> subject, body;
  if (end != std::string_view::npos && rest[end] == '?') {
    std::string_view query = rest.substr(end + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      // Pairs are split on '&' one at a time. A key without '=' gets an empty value, and only the
      // first subject and the first body count, matched regardless of ASCII case.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const auto eq = pair.find('=');
      const std::string key = unescape(pair.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
      if (g_ascii_strcasecmp(key.c_str(), "subject") == 0 && !subject) subject = value;
      else if (g_ascii_strcasecmp(key.c_str(), "body") == 0 && !body) body = value;
    }
  }
  std::string out = "mailto:" + to;
  if (subject) out += "?subject=" + escape(*subject);
  if (body) out += std::string(subject ? "&" : "?") + "body=" + escape(*body);
  return out;
}

std::optional<std::string> phone_number(std::string_view rest) {
  // The number ends where its parameters (";phone-context=...") begin.
  rest = rest.substr(0, rest.find_first_of(";?#"));
  std::string digits;
  // Only digits and '+' are kept, so "+1 (234) 56-7;ext=2" becomes "+1234567" once the cut above
  // has removed the parameter.
  for (const char c : rest)
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+') digits += c;
  // A number made of '+' alone has nothing to dial, so it opens nothing.
  if (digits.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  return "tel:" + digits;
}

} // namespace

std::optional<std::string> address_to_open(std::string_view url) {
  if (!openable_url(url)) return std::nullopt;
  if (url.starts_with("mailto:")) return mail_address(url.substr(7));
  if (url.starts_with("tel:")) return phone_number(url.substr(4));
  // Anything that passed the pattern without being mailto or tel must parse as http or https with
  // a non-empty host. What opens is the parser's own serialisation, not the page's text.
  const auto parsed = url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
    return std::nullopt;
  return parsed->href();
}

std::vector<Command> OpenerPlugin::commands() {
  return {
      {"open", RunOn::pool,
       [](const Request &r, Reply reply) {
         // A missing `path` reads as JSON null, so it fails the string check and gets the usage
         // error.
         const auto path = r.args.value("path", nlohmann::json());
         if (!path.is_string()) return reply(Response::fail("open needs the URL as `path`"));
         const std::string url = path.get<std::string>();
         const auto address = address_to_open(url);
         if (!address) return reply(Response::fail("Not allowed to open url " + url));
         // Returns once the handler is started; we do not wait for it.
         g_autoptr(GError) error = nullptr;
         if (!g_app_info_launch_default_for_uri(address->c_str(), nullptr, &error))
           return reply(Response::fail(gerror_error("failed to open " + url + ": ", error)));
         reply(Response::ok());
       }},
  };
}

std::string OpenerPlugin::page_script() const {
  // The script does nothing when the bridge is absent. Otherwise one click listener on the body
  // starts from a text node's parent and uses closest("a") to find the link. Only a link whose
  // target is "_blank" and whose href starts with http(s), mailto: or tel: is stopped and sent to
  // `open`.
  return R"JS((() => {
  const bridge = window.__FERN_BRIDGE__;
  if (!bridge) return;
  const outside = /^(https?:\/\/|mailto:|tel:)/;
  const onClick = (event) => {
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    const link = start && start.closest("a");
    if (!link) return;
    const href = typeof link.href === "string" ? link.href : link.getAttribute("href") || "";
    const target = typeof link.target === "string" ? link.target : link.getAttribute("target") || "";
    if (!href || !outside.test(href) || target !== "_blank") return;
    event.preventDefault();
    bridge.invoke("plugin:shell|open", { path: href }).catch((e) => console.error("[shell] could not open", href, e));
  };
  const attach = () => document.body && document.body.addEventListener("click", onClick);
  if (document.readyState === "interactive" || document.readyState === "complete") attach();
  else document.addEventListener("DOMContentLoaded", attach, { once: true });
})();
)JS";
}

} // namespace shell
