// The start-up screen for a database that another tab of the app holds open.
export function storeInUse() {
  return `<div class="min-h-full font-mono">` +
    `<div class="bg-black px-4 sm:px-6"><div class="flex h-14 items-center">` +
      `<span class="text-yellow-400 font-black text-xl tracking-widest">FERN PATH</span></div></div>` +
    `<main class="mx-auto max-w-xl px-4 py-12 sm:px-6">` +
      `<div class="card p-6" role="alert">` +
        `<h1 class="text-lg font-black uppercase tracking-wide">Fern Path is open in another tab</h1>` +
        `<p class="mt-3 text-sm">Your budget can be open in one tab at a time. ` +
          `Close Fern Path in the other tab, then try again.</p>` +
        `<button type="button" id="store-retry" class="btn-primary mt-6">Try Again</button>` +
      `</div>` +
    `</main></div>`;
}
