// Offline cache of the browser target, run inside the service worker.
//
// Same-origin GET requests go to the network first, so an online page always runs
// the files the site serves now, and each good answer refreshes the cache; when
// the network fails the cached copy answers, and a page load of any in-app path
// falls back to the cached host page.

/**
 * @param {object} o
 * @param {string} o.version    cache generation; older generations are deleted on activation
 * @param {string} o.cacheName  cache family name; the cache is `${cacheName}-${version}`
 * @param {string[]} o.precache paths stored on install
 * @param {string[]} o.bypass   paths that never go through the cache
 */
export function runSW({ version, cacheName, precache = [], bypass = [] }) {
  const current = `${cacheName}-${version}`;
  const family = `${cacheName}-`;

  self.addEventListener("install", (event) => {
    event.waitUntil((async () => {
      const cache = await caches.open(current);
      await cache.addAll(precache);
      await self.skipWaiting();
    })());
  });

  self.addEventListener("activate", (event) => {
    event.waitUntil((async () => {
      for (const key of await caches.keys()) {
        if (key.startsWith(family) && key !== current) await caches.delete(key);
      }
      await self.clients.claim();
    })());
  });

  self.addEventListener("fetch", (event) => {
    const request = event.request;
    if (request.method !== "GET" || request.headers.has("range")) return;
    const url = new URL(request.url);
    if (url.origin !== self.location.origin) return;
    if (bypass.includes(url.pathname)) return;
    event.respondWith(networkFirst(request, current));
  });
}

async function networkFirst(request, cacheKey) {
  const cache = await caches.open(cacheKey);
  try {
    const response = await fetch(request);
    if (response.ok && response.type === "basic" && request.mode !== "navigate") {
      // Not awaited: the page gets its answer while the copy is stored.
      cache.put(request, response.clone()).catch(() => {});
    }
    return response;
  } catch (err) {
    const hit = await cache.match(request, { ignoreSearch: request.mode === "navigate" });
    if (hit) return hit;
    if (request.mode === "navigate") {
      const page = (await cache.match("/index.html")) ?? (await cache.match("/"));
      if (page) return page;
    }
    throw err;
  }
}
