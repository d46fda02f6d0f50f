// Offset paging of long lists, and a one-shot watch that loads the next page
// before the end of the list scrolls into view.
import { dbExec } from "/js/db.js";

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
