// What a path named that does not exist: the text, and a way back.
import { escape } from "slabwork-js";

export function notFound(text, { href, label } = {}) {
  const back = href
    ? `<p class="mt-4"><a href="${escape(href)}" data-navigate="${escape(href)}" class="btn-secondary text-xs">← ${escape(label)}</a></p>`
    : "";
  return `<p class="text-sm font-bold text-gray-500">${escape(text)}</p>${back}`;
}
