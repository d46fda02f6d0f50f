#include "shell/plugins/opener.h"

#include <gio/gio.h>

#include <regex>

namespace shell {

bool openable_url(std::string_view url) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(url.begin(), url.end(), pattern);
}

std::vector<Command> OpenerPlugin::commands() {
  return {
      {"open", RunOn::pool,
       [](const Request &r, Reply reply) {
         const auto path = r.args.value("path", nlohmann::json());
         if (!path.is_string()) return reply(Response::fail("open needs the URL as `path`"));
         const std::string url = path.get<std::string>();
         if (!openable_url(url)) return reply(Response::fail("Not allowed to open url " + url));
         // Returns once the handler is started; we do not wait for it.
         g_autoptr(GError) error = nullptr;
         if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
           return reply(Response::fail("failed to open " + url + ": " + error->message));
         reply(Response::ok());
       }},
  };
}

std::string OpenerPlugin::page_script() const {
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
