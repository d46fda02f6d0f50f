import { dbExec, dbRun } from "../../db.js";
import { roundCents } from "../../money.js";

// Column names end up in SQL text, so only plain snake_case identifiers pass.
const IDENTIFIER = /^[a-z_][a-z0-9_]*$/;

export function assertIdentifier(name) {
  if (typeof name !== "string" || !IDENTIFIER.test(name)) {
    throw new Error(`Invalid column name: ${JSON.stringify(name)}`);
  }
  return name;
}

// The desktop SQL service binds `true` as the text "true", which never equals
// 1, and sends `undefined` as null; normalise so both targets store the same.
function bindValue(value) {
  if (value === true) return 1;
  if (value === false) return 0;
  if (value === undefined) return null;
  return value;
}

// Columns that hold money. Their values must be finite numbers of dollars
// (or null, where the column allows no value): SQLite would keep text as text
// and count it as 0, and the two back ends store Infinity differently.
const MONEY_COLUMNS = new Set([
  "amount",
  "planned_amount",
  "total_income",
  "goal_amount",
  "current_amount",
  "available_balance",
  "current_balance",
]);

const shown = (value) => (typeof value === "string" ? JSON.stringify(value) : String(value));

export function assertMoney(column, value) {
  if (value === null || value === undefined) return value;
  if (typeof value !== "number" || !Number.isFinite(value)) {
    throw new RangeError(`Amount must be a finite number, got ${shown(value)} for ${column}`);
  }
  return value;
}

function assertMoneyIn(record) {
  for (const [key, value] of Object.entries(record)) {
    if (MONEY_COLUMNS.has(key)) assertMoney(key, value);
  }
}

function whereClause(conditions) {
  const keys = Object.keys(conditions ?? {}).map(assertIdentifier);
  if (keys.length === 0) return { sql: "", values: [] };
  return {
    sql: " WHERE " + keys.map((k) => `${k} = ?`).join(" AND "),
    values: keys.map((k) => conditions[k]),
  };
}

export class ApplicationModel {
  static get tableName() {
    throw new Error("tableName must be defined on subclass");
  }

  static now() {
    return new Date().toISOString();
  }

  static async exec(sql, bind = []) {
    return dbExec(sql, (bind ?? []).map(bindValue));
  }

  static async run(sql, bind = []) {
    return dbRun(sql, (bind ?? []).map(bindValue));
  }

  static async all() {
    return this.exec(`SELECT * FROM ${this.tableName} ORDER BY id`);
  }

  static async find(id) {
    const rows = await this.exec(`SELECT * FROM ${this.tableName} WHERE id = ?`, [id]);
    return rows[0] ?? null;
  }

  static async where(conditions = {}) {
    const table = this.tableName;
    const where = whereClause(conditions);
    if (!where.sql) return this.all();
    return this.exec(`SELECT * FROM ${table}${where.sql}`, where.values);
  }

  static async create(attrs = {}) {
    const stamp = this.now();
    // Spreading keeps the caller's key order; stamps already present keep their place.
    const record = { ...attrs, created_at: stamp, updated_at: stamp };
    assertMoneyIn(record);
    const table = this.tableName;
    const keys = Object.keys(record).map(assertIdentifier);
    const sql =
      `INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`;
    const result = await this.run(sql, keys.map((k) => record[k]));
    // The insert's own answer names its row where the back end gives one. Else
    // the id query, which must follow the insert directly (it is answered from memory).
    const id = result?.lastInsertId ?? (await this.exec("SELECT last_insert_rowid() AS id"))[0]?.id;
    return id == null ? null : this.find(id);
  }

  static async update(id, attrs = {}) {
    const record = { ...attrs, updated_at: this.now() };
    assertMoneyIn(record);
    const table = this.tableName;
    const keys = Object.keys(record).map(assertIdentifier);
    const sql = `UPDATE ${table} SET ${keys.map((k) => `${k} = ?`).join(", ")} WHERE id = ?`;
    await this.run(sql, [...keys.map((k) => record[k]), id]);
    return this.find(id);
  }

  static async destroy(id) {
    await this.run(`DELETE FROM ${this.tableName} WHERE id = ?`, [id]);
  }

  static async sum(column, conditions = {}) {
    assertIdentifier(column);
    const table = this.tableName;
    const where = whereClause(conditions);
    const rows = await this.exec(`SELECT SUM(${column}) AS total FROM ${table}${where.sql}`, where.values);
    return roundCents(rows[0]?.total);
  }

  static async count(conditions = {}) {
    const table = this.tableName;
    const where = whereClause(conditions);
    const rows = await this.exec(`SELECT COUNT(*) AS n FROM ${table}${where.sql}`, where.values);
    return rows[0]?.n ?? 0;
  }
}
