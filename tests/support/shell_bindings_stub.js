// Used by the Node tests only while client/public/js/vendor/shell-bindings.js
// lacks its SQL, file and path exports: everything it has, plus those over the bridge object.
export * from "../../client/public/js/vendor/shell-bindings.js";

const invoke = (cmd, args = {}, options) => window.__FERN_BRIDGE__.invoke(cmd, args, options);

export class SqlDatabase {
  constructor(path) {
    this.path = path;
  }
  static async load(path) {
    return new SqlDatabase(await invoke("plugin:sql|load", { db: path }));
  }
  static get(path) {
    return new SqlDatabase(path);
  }
  async select(query, values) {
    return invoke("plugin:sql|select", { db: this.path, query, values: values ?? [] });
  }
  async execute(query, values) {
    const [rowsAffected, lastInsertId] = await invoke("plugin:sql|execute", { db: this.path, query, values: values ?? [] });
    return { rowsAffected, lastInsertId };
  }
  async close(db) {
    return invoke("plugin:sql|close", db === undefined ? {} : { db });
  }
}

export const appConfigDir = () => invoke("plugin:path|resolve_directory", { directory: 13 });
export const appDataDir = () => invoke("plugin:path|resolve_directory", { directory: 14 });
export const join = (...paths) => invoke("plugin:path|join", { paths });
export const exists = (path, options) => invoke("plugin:fs|exists", { path, options });
export const readFile = async (path, options) => new Uint8Array(await invoke("plugin:fs|read_file", { path, options }));
export const writeFile = (path, data, options) =>
  invoke("plugin:fs|write_file", data, {
    headers: { path: encodeURIComponent(path), options: JSON.stringify(options ?? {}) },
  });
export const mkdir = (path, options) => invoke("plugin:fs|mkdir", { path, options });
export const remove = (path, options) => invoke("plugin:fs|remove", { path, options });
export const rename = (oldPath, newPath, options) => invoke("plugin:fs|rename", { oldPath, newPath, options });
