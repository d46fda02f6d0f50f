// Same-origin worker stub: the store's worker core over the SQLite WASM build.
import { runWorker } from "/platform/qvx/db-worker-core.js";
import sqlite3InitModule from "/sqlite/index.mjs";

runWorker({ sqlite3InitModule });
