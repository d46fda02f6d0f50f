// The Data screen: download the database file, or replace it with one.
import { pageHeader, cardWithHeader } from "slabwork-js";

const NOTE = "text-sm text-gray-600 mb-6";

export function show() {
  const exportCard = cardWithHeader("Export Database",
    `<div class="p-8" data-controller="data">` +
      `<p class="${NOTE}">Downloads a copy of your local SQLite database. Keep it as a backup or open it in any SQLite-compatible tool.</p>` +
      `<button type="button" class="btn-primary" data-data-target="downloadBtn" data-action="click->data#download">Download fern-path.sqlite3</button>` +
      `<p class="text-xs text-gray-600 mt-3 break-all" data-data-target="downloadStatus"></p>` +
    `</div>`);

  const importCard = cardWithHeader("Import Database",
    `<div class="p-8" data-controller="data">` +
      `<p class="${NOTE}">Replaces your current data with a previously exported ` +
        `<code class="font-mono bg-gray-100 px-1">.sqlite3</code> file. The app will reload automatically after import.</p>` +
      `<input type="file" accept=".sqlite3,.db" class="hidden" data-data-target="fileInput" data-action="change->data#onFileChange">` +
      `<div class="flex gap-2 items-center mb-3">` +
        `<button type="button" class="btn-secondary text-sm" data-action="click->data#pickFile">Choose File</button>` +
        `<span class="text-sm text-gray-500 font-mono" data-data-target="fileName">No file chosen</span>` +
      `</div>` +
      `<button type="button" class="btn-primary text-sm disabled:opacity-40 disabled:cursor-not-allowed" disabled ` +
        `data-data-target="importBtn" data-action="click->data#import">Import &amp; Reload</button>` +
      `<p class="text-xs text-red-600 font-bold mt-3" data-data-target="importStatus"></p>` +
    `</div>`);

  return pageHeader("Save Data") + `<div class="space-y-4 max-w-lg">${exportCard}${importCard}</div>`;
}
