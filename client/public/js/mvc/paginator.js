// Offset paging of long lists, and a one-shot watch that loads the next page
// before the end of the list scrolls into view.
import { dbExec } from "/js/db.js";
import { report } from "/js/report.js";

export class Paginator {
  #page = 0;

  constructor({ sql, countSql, bind = [], perPage = 30 }) {
    this.sql = sql;
    this.countSql = countSql;
    this.bind = bind ?? [];
    this.perPage = perPage;
    this.total = 0;
    this.loaded = 0;
    this.hasMore = true;
  }

  async next() {
    if (!this.hasMore) return [];
    const page = ++this.#page;
    const first = page === 1;
    const [countRows, rows] = await Promise.all([
      first ? dbExec(this.countSql, this.bind) : null,
      dbExec(`${this.sql} LIMIT ? OFFSET ?`, [...this.bind, this.perPage, (page - 1) * this.perPage]),
    ]);
    if (first) this.total = countRows?.[0]?.n ?? 0;
    this.loaded += rows.length;
    this.hasMore = this.loaded < this.total;
    return rows;
  }

  get countLabel() {
    if (this.total === 0) return "No results";
    return `1\u2013${this.loaded} of ${this.total.toLocaleString()}`;
  }
}

export function watchScrollSentinel(sentinelId, onLoadMore) {
  const sentinel = document.getElementById(sentinelId);
  if (!sentinel) return null;
  const observer = new IntersectionObserver(
    async (entries) => {
      if (!entries[0]?.isIntersecting) return;
      // Stop before loading, so scrolling cannot start a second load of the same page.
      observer.disconnect();
      await onLoadMore();
    },
    { rootMargin: "300px" },
  );
  observer.observe(sentinel);
  return observer;
}

/**
 * The infinite scroll of a list drawn from `paginator`: each time the sentinel
 * nears the view, the next page's rows (`rowsHtml(rows)`, which may be async)
 * are appended to the list, the count label follows, and the sentinel is
 * watched again while rows remain, else removed. A page that arrives after the
 * list left the page belongs to an old screen and is dropped; a page that
 * fails to load is logged with `tag` and loading stops until the next render.
 */
export function watchNextPages(paginator, rowsHtml, { tag, listId = "transactions-list", countId = "tx-count", sentinelId = "scroll-sentinel" }) {
  const list = document.getElementById(listId);
  const arm = () => watchScrollSentinel(sentinelId, async () => {
    try {
      const rows = await paginator.next();
      if (rows.length === 0) return;
      const html = await rowsHtml(rows);
      if (!list?.isConnected) return;
      list.insertAdjacentHTML("beforeend", html);
      const count = document.getElementById(countId);
      if (count) count.textContent = paginator.countLabel;
      const sentinel = document.getElementById(sentinelId);
      if (!sentinel) return;
      if (paginator.hasMore) {
        list.after(sentinel);
        arm();
      } else {
        sentinel.remove();
      }
    } catch (err) {
      report(tag, "next page failed", err);
    }
  });
  arm();
}
