// A local stand-in of the proxy service for development and tests: accounts with
// rotating refresh tokens, capability calls charged against a balance in cents,
// quotes and a usage log. Everything lives in memory, or in one JSON file when a
// data directory is given. Not for production: it sends no mail and moves no money.
import { createHash, createHmac, createPublicKey, randomBytes, randomUUID, scryptSync, timingSafeEqual, verify } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

import { CAPABILITIES, runCapability } from "./capabilities.js";

const APP_ORIGIN = "fernpath-app://localhost";
const LOOPBACK_ORIGIN = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;
const MAX_BODY = 1 << 20;
const PAGE_SIZE = 25;

const b64url = (data) => Buffer.from(data).toString("base64url");
const sha256 = (text) => createHash("sha256").update(text).digest("hex");

class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export function isAllowedOrigin(origin) {
  return origin === APP_ORIGIN || LOOPBACK_ORIGIN.test(origin ?? "");
}

function emptyState() {
  return { secret: randomBytes(32).toString("hex"), nextUserId: 1, users: [], refreshTokens: {}, usage: [], items: {}, resets: [] };
}

export async function startDevService(options = {}) {
  const {
    host = "127.0.0.1",
    port = 0,
    dataDir = null,
    accessTtlSeconds = 15 * 60,
    refreshTtlSeconds = 30 * 24 * 3600,
    startingBalanceCents = 1000,
    control = false,
    publishableKey = "",
    log = () => {},
  } = options;

  const stateFile = dataDir ? join(dataDir, "dev-service.json") : null;
  let state = emptyState();
  if (stateFile) {
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    try {
      state = { ...emptyState(), ...JSON.parse(readFileSync(stateFile, "utf8")) };
    } catch (err) {
      if (err.code !== "ENOENT") throw err;
    }
  }

  function save() {
    if (!stateFile) return;
    const tmp = `${stateFile}.${process.pid}.tmp`;
    writeFileSync(tmp, JSON.stringify(state), { mode: 0o600 });
    renameSync(tmp, stateFile);
  }
  save();

  // ---- scripted answers and the request log (for tests) ----
  const scripts = [];
  const requests = [];

  function script(entry) {
    scripts.push({ times: 1, ...entry, method: (entry.method ?? "POST").toUpperCase() });
  }

  // An entry with a `capability` answers only capability calls of that name.
  function takeScript(method, path, body) {
    const index = scripts.findIndex((s) => s.method === method && s.path === path && (!s.capability || s.capability === body?.capability));
    if (index < 0) return null;
    const entry = scripts[index];
    if (--entry.times <= 0) scripts.splice(index, 1);
    return entry;
  }

  // ---- tokens ----
  function signJwt(payload) {
    const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const body = b64url(JSON.stringify(payload));
    const mac = createHmac("sha256", state.secret).update(`${head}.${body}`).digest("base64url");
    return `${head}.${body}.${mac}`;
  }

  function verifyJwt(token) {
    const [head, body, mac] = String(token).split(".");
    if (!head || !body || !mac) return null;
    const expected = createHmac("sha256", state.secret).update(`${head}.${body}`).digest();
    const given = Buffer.from(mac, "base64url");
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
    try {
      return JSON.parse(Buffer.from(body, "base64url").toString("utf8"));
    } catch {
      return null;
    }
  }

  function issueTokens(user, { ttlSeconds = accessTtlSeconds } = {}) {
    const now = Math.floor(Date.now() / 1000);
    const token = signJwt({ sub: String(user.id), actor_id: user.id, email: user.email, iat: now, exp: now + ttlSeconds, jti: randomUUID() });
    const refreshToken = randomBytes(32).toString("base64url");
    // Only a digest is kept, so the state file holds no usable refresh token.
    state.refreshTokens[sha256(refreshToken)] = { user_id: user.id, expires_at: now + refreshTtlSeconds };
    save();
    return { token, refresh_token: refreshToken };
  }

  function hashPassword(password, salt = randomBytes(16).toString("hex")) {
    return { salt, hash: scryptSync(password, salt, 32).toString("hex") };
  }

  function passwordMatches(user, password) {
    const { hash } = hashPassword(password, user.salt);
    return timingSafeEqual(Buffer.from(hash, "hex"), Buffer.from(user.hash, "hex"));
  }

  const findUser = (email) => state.users.find((u) => u.email === String(email).trim().toLowerCase());
  const userById = (id) => state.users.find((u) => u.id === id);

  function createUser(email, password, { balanceCents = startingBalanceCents } = {}) {
    const user = {
      id: state.nextUserId++,
      email: String(email).trim().toLowerCase(),
      ...hashPassword(String(password)),
      balance_cents: balanceCents,
      created_at: new Date().toISOString(),
    };
    state.users.push(user);
    save();
    return user;
  }

  function authenticate(req) {
    const header = req.headers.authorization ?? "";
    const match = /^Bearer (.+)$/.exec(header);
    if (!match) throw new HttpError(401, "Not signed in", { code: "unauthorized" });
    const claims = verifyJwt(match[1]);
    if (!claims) throw new HttpError(401, "Invalid token", { code: "invalid_token" });
    if (!(claims.exp * 1000 > Date.now())) throw new HttpError(401, "Token expired", { code: "token_expired" });
    const user = userById(claims.actor_id);
    if (!user) throw new HttpError(401, "Unknown account", { code: "invalid_token" });
    return user;
  }

  // ---- signatures ----
  function checkSignature(capability, payload, signature) {
    const fail = () => {
      throw new HttpError(400, "Invalid signature", { code: "invalid_signature" });
    };
    if (!signature || signature.algorithm !== "ed25519") fail();
    try {
      const raw = Buffer.from(String(signature.public_key), "base64");
      if (raw.length !== 32) fail();
      const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: b64url(raw) }, format: "jwk" });
      const message = Buffer.from(`${capability}:${JSON.stringify(payload)}`, "utf8");
      if (!verify(null, message, key, Buffer.from(String(signature.value), "base64"))) fail();
    } catch (err) {
      if (err instanceof HttpError) throw err;
      fail();
    }
  }

  // ---- endpoints ----
  function record(user, capability, price, status) {
    state.usage.push({
      id: state.usage.length + 1,
      user_id: user.id,
      capability,
      provider: price.provider,
      raw_cost_cents: status === "success" ? price.raw_cost_cents : 0,
      markup_cents: status === "success" ? price.markup_cents : 0,
      total_charged_cents: status === "success" ? price.raw_cost_cents + price.markup_cents : 0,
      status,
      invoked_at: new Date().toISOString(),
    });
  }

  const routes = {
    "POST /api/auth/register": (req, body) => {
      const errors = [];
      const email = String(body.email ?? "").trim();
      const password = String(body.password ?? "");
      if (!/^[^@\s]+@[^@\s]+$/.test(email)) errors.push("Email is invalid");
      else if (findUser(email)) errors.push("Email has already been taken");
      if (password.length < 8) errors.push("Password is too short (minimum is 8 characters)");
      if (password !== String(body.password_confirmation ?? "")) errors.push("Password confirmation doesn't match Password");
      if (errors.length) throw new HttpError(422, errors.join(", "), { errors });
      return [201, issueTokens(createUser(email, password))];
    },

    "POST /api/auth/login": (req, body) => {
      const user = findUser(body.email ?? "");
      if (!user || !passwordMatches(user, String(body.password ?? ""))) throw new HttpError(401, "Invalid email or password");
      return [200, issueTokens(user)];
    },

    "POST /api/auth/refresh": (req, body) => {
      if (typeof body.refresh_token !== "string" || !body.refresh_token) throw new HttpError(400, "refresh_token is required");
      const digest = sha256(body.refresh_token);
      const entry = state.refreshTokens[digest];
      // Single use: the token is spent whatever happens next.
      delete state.refreshTokens[digest];
      save();
      const user = entry && entry.expires_at * 1000 > Date.now() ? userById(entry.user_id) : null;
      if (!user) throw new HttpError(401, "Invalid refresh token", { code: "invalid_refresh_token" });
      return [200, issueTokens(user)];
    },

    "POST /api/auth/logout": (req, body) => {
      const user = authenticate(req);
      const digest = sha256(String(body.refresh_token ?? ""));
      if (state.refreshTokens[digest]?.user_id === user.id) {
        delete state.refreshTokens[digest];
        save();
      }
      return [200, { ok: true }];
    },

    "POST /api/auth/forgot_password": (req, body) => {
      const email = String(body.email ?? "").trim();
      if (!email) throw new HttpError(422, "Email is required");
      // The same answer whether or not the account exists.
      state.resets.push({ email: email.toLowerCase(), requested_at: new Date().toISOString() });
      save();
      return [200, { message: "If that account exists, a reset link is on its way." }];
    },

    "POST /api/capability": (req, body) => {
      const user = authenticate(req);
      const { capability, payload = {} } = body;
      const price = CAPABILITIES[capability];
      if (!price) throw new HttpError(404, `Unknown capability: ${capability}`, { code: "unknown_capability" });
      if ("signature" in body) checkSignature(capability, payload, body.signature);
      const total = price.raw_cost_cents + price.markup_cents;
      if (user.balance_cents < total) {
        record(user, capability, price, "insufficient_balance");
        save();
        throw new HttpError(402, "Insufficient balance", { code: "insufficient_balance" });
      }
      let result;
      try {
        result = runCapability(capability, payload, { user, state, publishableKey });
      } catch (err) {
        record(user, capability, price, "failed");
        save();
        throw err.status ? new HttpError(err.status, err.message, { code: err.code ?? null }) : err;
      }
      user.balance_cents -= total;
      record(user, capability, price, "success");
      save();
      return [200, { ...result, raw_cost_cents: price.raw_cost_cents, markup_cents: price.markup_cents, total_charged_cents: total }];
    },

    // Prices are public: a quote needs no sign-in, so an expired token never stops one.
    "GET /api/capability/quote": (req, body, url) => {
      const capability = url.searchParams.get("capability");
      const price = CAPABILITIES[capability];
      if (!price) throw new HttpError(404, `Unknown capability: ${capability}`);
      const { raw_cost_cents, markup_cents, provider } = price;
      return [200, { capability, provider, raw_cost_cents, markup_cents, total_charged_cents: raw_cost_cents + markup_cents }];
    },

    "GET /api/usage/log": (req, body, url) => {
      const user = authenticate(req);
      const q = url.searchParams;
      let records = state.usage.filter((r) => r.user_id === user.id);
      for (const field of ["capability", "provider", "status"]) {
        if (q.has(field)) records = records.filter((r) => r[field] === q.get(field));
      }
      if (q.has("start_date")) records = records.filter((r) => r.invoked_at >= q.get("start_date"));
      records = records.reverse();
      const pages = Math.max(1, Math.ceil(records.length / PAGE_SIZE));
      const page = Math.min(Math.max(1, Number.parseInt(q.get("page") ?? "1", 10) || 1), pages);
      const slice = records.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE).map(({ user_id, ...r }) => r);
      return [200, { records: slice, total: records.length, page, pages }];
    },

    "GET /api/usage/summary": (req) => {
      const user = authenticate(req);
      const mine = state.usage.filter((r) => r.user_id === user.id && r.status === "success");
      const month = new Date().toISOString().slice(0, 7);
      const thisMonth = mine.filter((r) => r.invoked_at.startsWith(month));
      const sum = (rows, field) => rows.reduce((n, r) => n + r[field], 0);
      const breakdown = (field) => {
        const out = {};
        for (const r of thisMonth) out[r[field]] = (out[r[field]] ?? 0) + r.total_charged_cents;
        return out;
      };
      const months = [];
      for (let i = 11; i >= 0; i--) {
        const d = new Date();
        d.setUTCDate(1);
        d.setUTCMonth(d.getUTCMonth() - i);
        const key = d.toISOString().slice(0, 7);
        months.push({ month: key, total_cents: sum(mine.filter((r) => r.invoked_at.startsWith(key)), "total_charged_cents") });
      }
      return [200, {
        this_month_total_cents: sum(thisMonth, "total_charged_cents"),
        this_month_raw_cost_cents: sum(thisMonth, "raw_cost_cents"),
        this_month_markup_cents: sum(thisMonth, "markup_cents"),
        all_time_total_cents: sum(mine, "total_charged_cents"),
        call_count_this_month: thisMonth.length,
        breakdown_by_capability: breakdown("capability"),
        breakdown_by_provider: breakdown("provider"),
        last_12_months: months,
      }];
    },
  };

  if (control) {
    // Lets a test in another process script answers; only with --control.
    routes["POST /__dev/script"] = (req, body) => {
      for (const entry of Array.isArray(body) ? body : [body]) script(entry);
      return [200, { ok: true }];
    };
    routes["POST /__dev/reset"] = () => {
      reset();
      return [200, { ok: true }];
    };
    routes["GET /__dev/requests"] = () => [200, requests];
  }

  function reset() {
    scripts.length = 0;
    requests.length = 0;
  }

  // ---- HTTP plumbing ----
  function corsHeaders(origin) {
    if (!isAllowedOrigin(origin)) return {};
    return {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
      "Access-Control-Allow-Headers": "Content-Type, Authorization, Accept",
      "Access-Control-Max-Age": "600",
      Vary: "Origin",
    };
  }

  function send(res, status, body, headers = {}) {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    const type = typeof body === "string" ? "text/plain; charset=utf-8" : "application/json";
    res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", ...headers });
    res.end(text);
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on("data", (chunk) => {
        size += chunk.length;
        if (size > MAX_BODY) {
          reject(new HttpError(413, "Request too large"));
          req.destroy();
        } else chunks.push(chunk);
      });
      req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
      req.on("error", reject);
    });
  }

  async function handle(req, res) {
    const url = new URL(req.url, "http://dev-service");
    const cors = corsHeaders(req.headers.origin);
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    try {
      const raw = await readBody(req);
      let body = {};
      let parsed = raw;
      try {
        parsed = raw ? JSON.parse(raw) : null;
        body = parsed && typeof parsed === "object" ? parsed : {};
      } catch {
        body = {};
      }
      if (!url.pathname.startsWith("/__dev/")) {
        requests.push({ method: req.method, path: url.pathname + url.search, headers: { ...req.headers }, body: parsed });
      }

      const scripted = takeScript(req.method, url.pathname, body);
      if (scripted?.delayMs) await new Promise((r) => setTimeout(r, scripted.delayMs));
      if (scripted?.drop) return req.socket.destroy();
      if (scripted?.status) return send(res, scripted.status, scripted.body ?? {}, { ...cors, ...scripted.headers });

      const route = routes[`${req.method} ${url.pathname}`];
      if (!route) throw new HttpError(404, "Not found");
      if (req.method === "POST" && raw && parsed === raw) throw new HttpError(400, "Body is not JSON");
      const [status, answer] = await route(req, body, url);
      send(res, status, answer, cors);
    } catch (err) {
      if (err instanceof HttpError) {
        send(res, err.status, { error: err.message, ...err.extra }, cors);
      } else {
        log(`[dev-service] ${req.method} ${url.pathname} failed: ${err?.message ?? err}`);
        send(res, 500, { error: "Internal error" }, cors);
      }
    }
  }

  const server = createServer((req, res) => {
    handle(req, res);
  });
  // A client reuses an idle connection until shortly before the time the server
  // announces; on a busy machine that margin is missed and the request meets a
  // closed socket. A long idle time makes such a late reuse rare.
  server.keepAliveTimeout = 60_000;
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  const shownHost = address.family === "IPv6" ? `[${address.address}]` : address.address;
  const url = `http://${shownHost}:${address.port}`;

  return {
    url,
    port: address.port,
    requests,
    script,
    reset,
    state: () => state,
    createUser,
    issueTokens,
    user: (email) => findUser(email),
    setBalance(email, cents) {
      findUser(email).balance_cents = cents;
      save();
    },
    setPaymentMethods(email, methods) {
      findUser(email).payment_methods = methods;
      save();
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
