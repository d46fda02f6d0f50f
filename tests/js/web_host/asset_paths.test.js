import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { startWebHost } from "../../../tools/web-host/host.js";

const table = JSON.parse(await readFile(new URL("../../support/asset_paths.json", import.meta.url), "utf8"));

// The web host answers the table every server of the built-in files shares,
// from a root holding its files and the front end's own rewrite to the host page.
test("the web host answers the shared path table as every server does", async (t) => {
  const root = await mkdtemp(join(tmpdir(), "fern-web-host-"));
  t.after(() => rm(root, { recursive: true, force: true }));
  for (const [key, text] of Object.entries(table.files)) {
    await mkdir(dirname(join(root, key)), { recursive: true });
    await writeFile(join(root, key), text);
  }
  await writeFile(join(root, "_redirects"), await readFile(new URL("../../../client/public/_redirects", import.meta.url)));
  const host = await startWebHost({ root });
  t.after(() => host.close());
  for (const c of table.cases) {
    const answer = await fetch(host.url(c.path));
    assert.equal(answer.status, 200, c.path);
    assert.equal(answer.headers.get("content-type"), c.type, c.path);
    assert.equal(await answer.text(), table.files[c.key], c.path);
  }
});
