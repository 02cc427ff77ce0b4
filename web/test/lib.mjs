// Shared helpers of the browser tests: a real `brevane serve` on a free loopback port with a
// fresh data folder, Debian's chromium through playwright-core, guards that fail a test on any
// console error, page error, browser dialog, failed request or unexpected HTTP error answer, and
// screenshots at both viewports and both themes.

import { chromium } from "playwright-core";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.BRV_SOURCE_DIR || path.resolve(here, "../..");
export const BREVANE_BIN = process.env.BRV_BREVANE_BIN || path.join(SOURCE_DIR, "build/cmd/brevane/brevane");
export const SCREENSHOT_DIR = process.env.BRV_SCREENSHOT_DIR || path.join(SOURCE_DIR, "build/web-screenshots");
export const CHROMIUM = process.env.BRV_CHROMIUM || "/usr/bin/chromium";

export const VIEWPORTS = [
  { name: "desktop", width: 1280, height: 800 },
  { name: "phone", width: 390, height: 844 },
];
export const THEMES = ["light", "dark"];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let counter = 0;
// A name unique to this process, for databases, users, folders and ids of a test.
export function uniq(prefix = "t") {
  counter++;
  return `${prefix}_${process.pid}_${counter}`;
}

// The variables the harness scripts wrote into $BRV_HARNESS_DIR/env.sh (empty when none).
// They are written env.sh with shell quoting (printf %q: a password may hold blanks, quotes and
// backslashes), so bash itself reads it back; variables already in the environment win.
export function harnessEnv() {
  const dir = process.env.BRV_HARNESS_DIR;
  const out = {};
  if (dir && fs.existsSync(path.join(dir, "env.sh"))) {
    const text = execFileSync("bash", ["-c", 'source "$1/env.sh" && env -0', "bash", dir], { encoding: "utf8" });
    for (const kv of text.split("\0")) {
      const i = kv.indexOf("=");
      if (i > 0 && kv.startsWith("BRV_")) out[kv.slice(0, i)] = kv.slice(i + 1);
    }
  }
  return { ...out, ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith("BRV_MARIADB") || k.startsWith("BRV_PG"))) };
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function serverEnv(env) {
  const out = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("BREVANE_")) out[k] = v;
  return Object.assign(out, env);
}

// Runs `brevane serve` on the port; resolves once /api/auth/status answers, else rejects.
async function launch(tmp, dataDir, port, env, bin = BREVANE_BIN) {
  const logPath = path.join(tmp, "server.log");
  const out = fs.openSync(logPath, "a");
  const proc = spawn(bin, ["serve", "-config", path.join(tmp, "none.env"), "-data-dir", dataDir, "-listen", `127.0.0.1:${port}`], {
    env: serverEnv(env),
    stdio: ["ignore", out, out],
  });
  fs.closeSync(out);
  const state = { exited: null };
  proc.on("exit", (code, sig) => (state.exited = { code, sig }));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 300 && !state.exited; i++) {
    try {
      const r = await fetch(url + "/api/auth/status");
      if (r.ok) {
        await r.text();
        return { proc, state };
      }
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  if (!state.exited) proc.kill("SIGKILL");
  throw new Error(`brevane serve did not start on port ${port}:\n${fs.readFileSync(logPath, "utf8")}`);
}

async function halt(run) {
  if (!run || run.state.exited) return;
  const done = new Promise((r) => run.proc.once("exit", r));
  run.proc.kill("SIGTERM");
  const t = setTimeout(() => run.proc.kill("SIGKILL"), 15000);
  await done;
  clearTimeout(t);
}

// Each server's folder (its catalogue, its log, the browser's profile: tens of MB) is removed when
// the test file's process ends with every test passed; after a failure it stays for the person who
// looks into it.
const serverFolders = [];
process.on("exit", (code) => {
  if (code !== 0 || (process.exitCode ?? 0) !== 0) return;
  for (const dir of serverFolders) fs.rmSync(dir, { recursive: true, force: true });
});

// Starts the built server (or the program file `bin`) with a fresh data folder. Returns { url,
// port, tmp, dataDir, setupToken(), restart(env), stop(), log() }; restart keeps the port and the
// data folder.
export async function startServer({ env = {}, bin = BREVANE_BIN } = {}) {
  if (!fs.existsSync(bin)) throw new Error(`the server program ${bin} is not built`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `brv-web-${process.pid}-`));
  serverFolders.push(tmp);
  const dataDir = path.join(tmp, "data");
  fs.mkdirSync(dataDir, { recursive: true });
  let run = null;
  let port = 0;
  let lastErr = null;
  for (let attempt = 0; attempt < 5 && !run; attempt++) {
    port = await freePort();
    try {
      run = await launch(tmp, dataDir, port, env, bin);
    } catch (e) {
      lastErr = e;
    }
  }
  if (!run) throw lastErr;
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    tmp,
    dataDir,
    log: () => fs.readFileSync(path.join(tmp, "server.log"), "utf8"),
    setupToken: () => fs.readFileSync(path.join(dataDir, "setup-token"), "utf8").trim(),
    async restart(newEnv = env) {
      await halt(run);
      run = await launch(tmp, dataDir, port, newEnv, bin);
    },
    async stop() {
      await halt(run);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// A small API client with its own session, for seeding data and checking what the UI did.

export class ApiClient {
  constructor(server) {
    this.server = server;
    this.cookie = "";
    this.csrf = "";
  }
  async call(method, p, body) {
    const headers = { Accept: "application/json" };
    if (this.cookie) headers.Cookie = this.cookie;
    if (method !== "GET") headers["X-CSRF-Token"] = this.csrf;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const r = await fetch(this.server.url + "/api" + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const set = r.headers.getSetCookie ? r.headers.getSetCookie() : [];
    for (const c of set) {
      const m = /^brevane_session=([^;]*)/.exec(c);
      if (m) this.cookie = m[1] ? "brevane_session=" + m[1] : "";
    }
    const text = await r.text();
    let data;
    try {
      data = text ? JSON.parse(text) : {};
    } catch {
      data = { error: text };
    }
    if (!r.ok) {
      const e = new Error(`${method} ${p}: ${r.status} ${data.error || text}`);
      e.status = r.status;
      e.data = data;
      throw e;
    }
    if (data && data.csrf) this.csrf = data.csrf;
    return data;
  }
  get(p) {
    return this.call("GET", p);
  }
  post(p, b = {}) {
    return this.call("POST", p, b);
  }
  put(p, b = {}) {
    return this.call("PUT", p, b);
  }
  del(p) {
    return this.call("DELETE", p);
  }
  async login(username, password, totpCode) {
    const body = { username, password, remember: false };
    if (totpCode) body.totp = totpCode;
    return this.post("/auth/login", body);
  }
  async setup(username, password, email = "") {
    return this.post("/auth/setup", { setup_token: this.server.setupToken(), username, password, email });
  }
}

// ---------------------------------------------------------------------------------------------
// TOTP (RFC 6238: HMAC-SHA1, 30-second steps, six digits)

function base32Decode(s) {
  const alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const clean = String(s).toUpperCase().replace(/[\s=-]/g, "");
  let bits = 0,
    value = 0;
  const out = [];
  for (const ch of clean) {
    const i = alpha.indexOf(ch);
    if (i < 0) throw new Error("not base32: " + ch);
    value = (value << 5) | i;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export function totp(secret, timeMs = Date.now()) {
  const step = Math.floor(timeMs / 1000 / 30);
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const h = crypto.createHmac("sha1", base32Decode(secret)).update(msg).digest();
  const off = h[h.length - 1] & 0x0f;
  const n = ((h[off] & 0x7f) << 24) | (h[off + 1] << 16) | (h[off + 2] << 8) | h[off + 3];
  return String(n % 1000000).padStart(6, "0");
}

// ---------------------------------------------------------------------------------------------
// Browser

export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

// Routes that the route table declares but that have no handler in this build answer 404 "API
// endpoint not found"; pages that call them ignore the failure by design. Read from the table
// itself, so each route leaves this list as soon as it gets its handler.
function unbuiltRoutes() {
  let text = "";
  try {
    text = fs.readFileSync(path.join(SOURCE_DIR, "internal/api/routes_table.cc"), "utf8");
  } catch {
    return [];
  }
  const out = [];
  for (const m of text.matchAll(/\{"(GET|POST|PUT|DELETE) (\/api\/[^"]*)",\s*"[^"]*",\s*nullptr\}/g)) {
    const re = "^" + m[2].replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\\?\{[^}]*\\?\}/g, "[^/]+") + "$";
    out.push({ method: m[1], path: new RegExp(re), status: 404, sticky: true });
  }
  return out;
}
const DEFAULT_ALLOWED = unbuiltRoutes();

// A browser of its own (fresh profile folder) with one page and its guards.
// `args` are more Chromium switches (such as host resolver rules that give the server another name).
export async function openBrowser(server, { viewport = VIEWPORTS[0], colorScheme = "light", args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(server ? server.tmp : os.tmpdir(), "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport: { width: viewport.width, height: viewport.height },
    colorScheme,
    acceptDownloads: true,
  });
  const page = context.pages()[0] || (await context.newPage());
  const guard = watch(page);
  const session = {
    context,
    page,
    guard,
    server,
    async close() {
      await context.close();
    },
    goto: (hash = "") => page.goto(server.url + "/" + (hash ? (hash.startsWith("#") ? hash : "#" + hash) : "")),
  };
  return session;
}

// Runs the action and waits for a toast that says `text`. Toasts of earlier actions are dismissed
// first, and one that is still showing does not count: only a toast that comes after the action.
export async function withToast(p, text, action) {
  for (const x of await p.locator(".toast .toast-x").all()) await x.click({ timeout: 1000 }).catch(() => {});
  await p.locator(".toast").first().waitFor({ state: "detached", timeout: 3000 }).catch(() => {});
  await p.$$eval(".toast", (l) => l.forEach((e) => (e.dataset.seen = "1")));
  await action();
  await p.locator(".toast:not([data-seen])", { hasText: text }).first().waitFor({ timeout: 60000 });
}

// What is wrong with the "How it works" drawing as drawn at this width: texts that overlap one
// another or stick out of the drawing, and moving dots that are not on their line (a dot that waits
// for its start at the drawing's corner).
export async function drawingFaults(page) {
  return page.$$eval(".topology svg", (svgs) => {
    const faults = [];
    for (const svg of svgs) {
      const box = svg.getBoundingClientRect();
      if (!box.width) continue;
      const texts = [...svg.querySelectorAll("text")].map((t) => ({ t: t.textContent, r: t.getBoundingClientRect() }));
      for (const { t, r } of texts)
        if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1) faults.push(`"${t}" sticks out of the drawing`);
      for (let i = 0; i < texts.length; i++)
        for (let j = i + 1; j < texts.length; j++) {
          const a = texts[i].r, b = texts[j].r;
          if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) faults.push(`"${texts[i].t}" overlaps "${texts[j].t}"`);
        }
      const line = svg.querySelector(".topo-line").getBoundingClientRect();
      for (const d of svg.querySelectorAll(".topo-dot")) {
        const r = d.getBoundingClientRect();
        const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        if (x < line.left - 8 || x > line.right + 8 || y < line.top - 8 || y > line.bottom + 8) faults.push(`a dot at ${Math.round(x - box.left)},${Math.round(y - box.top)} is off its line`);
      }
    }
    return faults;
  });
}

// Collects every fault the page shows; check() throws when there is one.
export function watch(page) {
  const problems = [];
  const allowed = DEFAULT_ALLOWED.map((a) => ({ ...a }));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    // HTTP error answers are judged by the response guard below, which knows what was expected.
    if (/^Failed to load resource: the server responded with a status of \d+/.test(m.text())) return;
    problems.push(`console error: ${m.text()} (${m.location().url || "?"})`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", async (d) => {
    problems.push(`browser dialog (${d.type()}): ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
  page.on("requestfailed", (r) => {
    const f = r.failure();
    const text = f ? f.errorText : "failed";
    // Chromium ends a request that the page itself gives up as aborted: a download handed to the
    // browser, or a read still on its way when the page reloads or leaves (the activity poll). No
    // answer of the server looks like that. A write given up that way is still a fault.
    if (text === "net::ERR_ABORTED" && (r.url().includes("/download") || r.isNavigationRequest() || r.method() === "GET")) return;
    problems.push(`request failed: ${r.method()} ${r.url()} ${text}`);
  });
  page.on("response", (r) => {
    const status = r.status();
    if (status < 400) return;
    const u = new URL(r.url());
    const method = r.request().method();
    const i = allowed.findIndex((a) => (!a.method || a.method === method) && a.path.test(u.pathname) && (!a.status || a.status === status));
    if (i >= 0) {
      if (!allowed[i].sticky) allowed.splice(i, 1);
      return;
    }
    problems.push(`HTTP ${status}: ${method} ${u.pathname}${u.search}`);
  });
  return {
    problems,
    // Allows one error answer (or every one, with sticky) that the test provokes on purpose.
    expect(method, pathRe, status, sticky = false) {
      allowed.push({ method, path: pathRe instanceof RegExp ? pathRe : new RegExp("^" + pathRe.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"), status, sticky });
    },
    check(label = "") {
      if (problems.length) {
        const list = problems.splice(0);
        throw new Error(`${label ? label + ": " : ""}the page showed faults:\n  ` + list.join("\n  "));
      }
    },
  };
}

// Screenshots of the current screen at both viewports in both themes, into build/web-screenshots/.
// The theme is set on the document directly so the stored choice of the user is left alone.
export async function screenshots(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const before = page.viewportSize();
  const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const files = [];
  for (const vp of VIEWPORTS) {
    await page.setViewportSize({ width: vp.width, height: vp.height });
    for (const t of THEMES) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), t);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const file = path.join(SCREENSHOT_DIR, `${name}-${vp.name}-${t}.png`);
      await page.screenshot({ path: file, fullPage: true, animations: "disabled" });
      files.push(file);
    }
  }
  await page.evaluate((t) => (t ? document.documentElement.setAttribute("data-theme", t) : document.documentElement.removeAttribute("data-theme")), theme);
  if (before) await page.setViewportSize(before);
  return files;
}

// ---------------------------------------------------------------------------------------------
// Screens

export const ADMIN = { username: "admin", password: "Admin-pass-1234", email: "admin@example.test" };

// First-run setup through the UI with the token from the data folder; ends signed in.
export async function setupThroughUI(s, admin = ADMIN) {
  const { page, server } = s;
  await s.goto();
  await page.waitForSelector("#setup-form");
  await page.fill("#setup-token", server.setupToken());
  await page.fill("#setup-user", admin.username);
  await page.fill("#setup-email", admin.email || "");
  await page.fill("#setup-pass", admin.password);
  await page.fill("#setup-pass2", admin.password);
  await page.click('#setup-form button[type="submit"]');
  await page.waitForSelector(".layout #content");
}

// Signs in through the sign-in screen (which must be showing); answers the second step when asked.
export async function signIn(s, user, { totpSecret, remember = false } = {}) {
  const { page } = s;
  await page.waitForSelector("#login-form");
  await page.fill("#login-user", user.username);
  await page.fill("#login-pass", user.password);
  if (remember) await page.check("#login-remember");
  await page.click('#login-form button[type="submit"]');
  if (totpSecret) {
    await page.waitForSelector("#login-totp", { state: "visible" });
    // The code of the next step is accepted too, and is always later than any code used before.
    await page.fill("#login-totp", totp(totpSecret, Date.now() + 30000));
    await page.click('#login-form button[type="submit"]');
  }
  // A refusal shows on the form: report it, and what the page shows when nothing comes, rather
  // than only that the signed-in layout did not appear.
  let got;
  try {
    const h = await page.waitForFunction(() => {
      if (document.querySelector(".layout #content")) return "in";
      const e = document.querySelector("#login-form .form-error");
      return e ? "refused: " + e.textContent.trim() : false;
    });
    got = await h.jsonValue();
  } catch (e) {
    const shown = await page.evaluate(() => document.body.innerText.slice(0, 400)).catch(() => "");
    throw new Error(`sign-in of ${user.username}: ${e.message.split("\n")[0]}; the page shows: ${JSON.stringify(shown)}`);
  }
  if (got !== "in") throw new Error(`sign-in of ${user.username} ${got}`);
  await page.waitForSelector(".layout #content");
}

// Waits until the router has drawn a page (the spinner is gone) and returns the page title.
export async function pageReady(page) {
  await page.waitForFunction(() => {
    const c = document.getElementById("content");
    return c && !c.querySelector(".page-spin") && c.children.length > 0;
  });
  return (await page.textContent("#page-title")).trim();
}

export async function signOutThroughUI(page) {
  await page.click("#user-btn");
  await page.click('.dropdown-item:has-text("Sign out")');
  await page.waitForSelector("#login-form");
}

// Visible form controls that have no accessible name (no label, aria-label or aria-labelledby
// naming them); each is described by its tag, type and name.
export async function unnamedControls(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("input, select, textarea")) {
      if (el.type === "hidden" || !el.getClientRects().length || getComputedStyle(el).visibility === "hidden") continue;
      const byLabel = el.labels && Array.from(el.labels).some((l) => l.textContent.trim());
      const byAria = (el.getAttribute("aria-label") || "").trim();
      const byRef = (el.getAttribute("aria-labelledby") || "").split(/\s+/).some((id) => id && document.getElementById(id)?.textContent.trim());
      const byTitle = (el.getAttribute("title") || "").trim();
      if (!byLabel && !byAria && !byRef && !byTitle) out.push(`${el.tagName.toLowerCase()}[type=${el.type || ""}][name=${el.name || ""}]#${el.id || ""}`);
    }
    return out;
  });
}
