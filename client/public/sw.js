// Same-origin stub: a service worker must come from the site's own origin.
import { runSW } from "/platform/qvx/sw-core.js";

runSW({
  version: "v5",
  cacheName: "fern-path",
  precache: [
    "/",
    "/index.html",
    "/assets/tailwind.css",
    "/assets/stimulus.min.js",
    "/sqlite/index.mjs",
    "/sqlite/sqlite3.wasm",
    "/sqlite/sqlite3-opfs-async-proxy.js",
    "/sqlite/sqlite3-worker1.mjs",
  ],
  bypass: ["/auth.html", "/banks-link.html"],
});
