// The least of a page that a page controller touches in Node: the content and
// modal hosts and the history. Listeners are recorded, not run.
export function stubPage(path = "/") {
  const hosts = { "main-content": { innerHTML: "" }, modal: { innerHTML: "", addEventListener() {} } };
  const pushed = [];
  globalThis.document = { getElementById: (id) => hosts[id] ?? null };
  globalThis.location = new URL(`http://app.test${path}`);
  globalThis.history = {
    pushState: (_s, _t, p) => pushed.push(["push", p]),
    replaceState: (_s, _t, p) => pushed.push(["replace", p]),
  };
  return {
    get html() { return hosts["main-content"].innerHTML; },
    get modal() { return hosts.modal.innerHTML; },
    pushed,
  };
}
