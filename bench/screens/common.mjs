// What the screens and start-up benches share: the history's size, their
// statistics, and a signed-in home that holds a copy of a history file.
import { chmodSync, copyFileSync, mkdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { signedInHome } from "../../tests/support/desktop.js";

export const PER_MONTH = 834; // ten years of this is about 100,000 transactions

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

export const load = () => loadavg().map((x) => x.toFixed(1)).join(" ");

// A HOME the start-up gate lets in, with `file` as the app's database.
export function homeWithDatabase(file, prefix) {
  const home = signedInHome(prefix);
  const dbDir = join(home, ".config", "com.fernpath.app");
  mkdirSync(dbDir, { recursive: true });
  chmodSync(dbDir, 0o700);
  copyFileSync(file, join(dbDir, "fern-path.db"));
  return home;
}
