// The shell: first-run setup, sign-in, the router, navigation by role, themes, the leave guard,
// the new-build banner, and the client library's safe HTML, toasts, dialogs and form helpers.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn, execFileSync } from "node:child_process";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, uniq, SOURCE_DIR, unnamedControls, harnessEnv } from "./lib.mjs";

let server;
const browsers = [];
async function browser(opts) {
  const b = await openBrowser(server, opts);
  browsers.push(b);
  return b;
}

// Imports one of the UI's own modules inside the page (the same instance the shell uses).
function mod(page, name) {
  return page.evaluateHandle(async (name) => {
    const src = document.querySelector('script[type="module"]').src;
    return await import(src.replace(/app\.js$/, name));
  }, name);
}

before(async () => {
  server = await startServer();
});
after(async () => {
  for (const b of browsers) await b.close().catch(() => {});
  if (server) await server.stop();
});

// A browser page signed in as who, on route, with the page drawn.
async function signedIn(route, who = ADMIN) {
  const s = await browser();
  await s.goto(route);
  await signIn(s, who);
  await pageReady(s.page);
  return s;
}

test("setup: differing passwords never reach the server, a wrong token is refused in the form, a second setup leads to sign-in", async () => {
  const s = await browser();
  const { page, guard } = s;
  const setupPosts = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/auth/setup")) setupPosts.push(r);
  });
  await s.goto("#/profile");
  await page.waitForSelector("#setup-form");
  assert.equal(await page.textContent("h1"), "Initial setup");
  assert.equal(await page.inputValue("#setup-user"), "admin");
  assert.match(await page.textContent("#setup-token-help"), /sudo brevane setup-token/);
  assert.deepEqual(await unnamedControls(page), [], "setup");
  await screenshots(page, "setup");

  // A second tab that still shows the setup screen when the first one completes it.
  const late = await s.context.newPage();
  const lateGuard = (await import("./lib.mjs")).watch(late);
  await late.goto(server.url + "/");
  await late.waitForSelector("#setup-form");

  await page.fill("#setup-token", server.setupToken());
  await page.fill("#setup-pass", ADMIN.password);
  await page.fill("#setup-pass2", ADMIN.password + "x");
  await page.click('#setup-form button[type="submit"]');
  await page.waitForSelector(".field:has(#setup-pass2) .field-error");
  assert.equal((await page.textContent(".field:has(#setup-pass2) .field-error")).trim(), "Passwords do not match");
  assert.equal(setupPosts.length, 0);

  guard.expect("POST", "/api/auth/setup", 403);
  await page.fill("#setup-token", "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF");
  await page.fill("#setup-pass2", ADMIN.password);
  await page.click('#setup-form button[type="submit"]');
  await page.waitForSelector('.field:has(#setup-token) .field-error:has-text("incorrect setup token")');
  assert.equal(await page.getAttribute("#setup-token", "aria-invalid"), "true");
  assert.equal(setupPosts.length, 1);

  // The token is accepted in lower case and without its hyphens.
  await page.fill("#setup-token", server.setupToken().replace(/-/g, "").toLowerCase());
  await page.fill("#setup-user", ADMIN.username);
  await page.fill("#setup-email", ADMIN.email);
  await page.click('#setup-form button[type="submit"]');
  await page.waitForSelector(".layout");
  await page.waitForSelector('.toast:has-text("Admin account created. Start by adding a database server and a storage.")');
  assert.equal(new URL(page.url()).hash, "#/servers");
  assert.equal(await page.getAttribute('.nav-item[data-path="/servers"]', "aria-current"), "page");
  assert.equal((await page.textContent("#user-btn")).trim(), ADMIN.username);
  await pageReady(page);

  lateGuard.expect("POST", "/api/auth/setup", 409);
  await late.fill("#setup-token", "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF");
  await late.fill("#setup-pass", "whatever-123");
  await late.fill("#setup-pass2", "whatever-123");
  await late.click('#setup-form button[type="submit"]');
  await late.waitForSelector("#login-form");
  assert.equal((await late.textContent(".notice")).trim(), "The administrator account has already been created. Please sign in.");
  lateGuard.check("late tab");
  guard.check();
});

test("sign-in: a refused password shows in the form without the expiry notice; the hash survives the sign-in", async () => {
  const s = await browser();
  const { page, guard } = s;
  await s.goto("#/profile");
  await page.waitForSelector("#login-form");
  assert.equal(await page.textContent(".auth-card h1"), "Sign in");
  assert.match(await page.textContent(".auth-card"), /Database backup & restore management/);
  assert.match(await page.textContent('label[for="login-remember"], .checkbox'), /Remember me \(30 days\)/);
  assert.deepEqual(await unnamedControls(page), [], "signin");
  await screenshots(page, "signin");

  guard.expect("POST", "/api/auth/login", 401);
  await page.fill("#login-user", ADMIN.username);
  await page.fill("#login-pass", "wrong-password");
  await page.click('#login-form button[type="submit"]');
  await page.waitForSelector('.form-error:has-text("incorrect username or password")');
  assert.equal(await page.$(".notice"), null);
  assert.ok(await page.isVisible("#login-form"));

  await signIn(s, ADMIN);
  assert.equal(new URL(page.url()).hash, "#/profile");
  assert.equal(await pageReady(page), "Profile & security");
  guard.check();
});

test("router: routes and their parameters, an unknown hash, the active entry", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const app = await mod(page, "app.js");
  // A page of a feature this build does not serve has no route.
  const { features } = await fetch(`${server.url}/api/auth/status`).then((r) => r.json());
  const cases = [
    ["/jobs/12/edit", { page: "jobedit", params: { id: "12" } }],
    ["/jobs/new", { page: "jobedit", params: {} }],
    ["/runs/7/restore", { page: "restore", params: { id: "7" } }],
    ["/drill-runs/a%20b", { page: "drillrun", params: { id: "a b" } }],
    ["/api", features.mcp ? { page: "apimcp", params: {} } : null],
    ["/agents", features.agents ? { page: "agents", params: {} } : null],
    ["/runs/7/restore/extra", null],
    ["/nothing", null],
  ];
  for (const [p, want] of cases) {
    assert.deepEqual(await page.evaluate(([a, p]) => a.matchRoute(p), [app, p]), want, p);
  }
  await page.evaluate(() => (location.hash = "#/no/such/page"));
  await page.waitForSelector('#content:has-text("Page not found.")');
  assert.equal((await page.textContent("#page-title")).trim(), "Not found");
  assert.equal(await page.$$eval(".nav-item.active", (l) => l.length), 0);
  assert.equal(await page.getAttribute('#content a:has-text("Back to Dashboard")', "href"), "#/dashboard");
  // The users entry stays active on a deeper path of its own.
  await page.evaluate(() => (location.hash = "#/users"));
  await pageReady(page);
  assert.equal(await page.getAttribute('.nav-item[data-path="/users"]', "aria-current"), "page");
  guard.check();
});

test("navigation: an admin sees every entry this build serves, a viewer not the four admin ones", async () => {
  // Entries of features this build does not serve are left out.
  const { features } = await fetch(`${server.url}/api/auth/status`).then((r) => r.json());
  const built = (label) => ({ Agents: features.agents, WireGuard: features.wireguard, "API & MCP": features.mcp })[label] !== false;
  const api = new ApiClient(server);
  await api.login(ADMIN.username, ADMIN.password);
  const viewer = { username: uniq("viewer"), password: "Viewer-pass-123" };
  await api.post("/users", { ...viewer, email: "", role: "viewer" });

  const a = await browser();
  await a.goto("#/profile");
  await signIn(a, ADMIN);
  await pageReady(a.page);
  const adminEntries = await a.page.$$eval(".nav-item", (l) => l.map((e) => e.textContent.trim()));
  assert.deepEqual(adminEntries, [
    "Dashboard", "Backup jobs", "Backups", "Restores", "Restore drills", "Binlog / WAL & PITR",
    "Database servers", "Agents", "WireGuard", "Storage", "Notifications",
    "Users", "Settings", "System", "API & MCP", "Audit log",
  ].filter(built));
  assert.deepEqual(await a.page.$$eval(".nav-head", (l) => l.map((e) => e.textContent.trim())), ["Overview", "Backup", "Configuration", "Administration"]);

  const v = await browser();
  await v.goto("#/profile");
  await signIn(v, viewer);
  await pageReady(v.page);
  const viewerEntries = await v.page.$$eval(".nav-item", (l) => l.map((e) => e.textContent.trim()));
  assert.equal(viewerEntries.length, ["Agents", "WireGuard", "API & MCP"].filter(built).length + 9);
  for (const hidden of ["Notifications", "Users", "Settings", "Audit log"]) assert.ok(!viewerEntries.includes(hidden), hidden);
  a.guard.check();
  v.guard.check();
});

test("theme: the button cycles system, light, dark; a stored dark is applied before the first paint; auto follows the system", async () => {
  const s = await browser({ colorScheme: "dark" });
  const { page, guard } = s;
  await s.goto("#/profile");
  await signIn(s, ADMIN);
  await pageReady(page);
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const dark = await bg();
  await page.emulateMedia({ colorScheme: "light" });
  const light = await bg();
  assert.notEqual(dark, light, "auto follows the system preference");

  assert.equal(await page.getAttribute("#theme-btn", "aria-label"), "Theme: system (click to change)");
  const steps = [
    ["light", "Theme: light", "Theme: light (click to change)"],
    ["dark", "Theme: dark", "Theme: dark (click to change)"],
    [null, "Theme: system", "Theme: system (click to change)"],
  ];
  for (const [attr, toastText, label] of steps) {
    await page.click("#theme-btn");
    await page.waitForSelector(`.toast:has-text("${toastText}")`);
    assert.equal(await page.getAttribute("html", "data-theme"), attr);
    assert.equal(await page.getAttribute("#theme-btn", "aria-label"), label);
    assert.equal(await page.evaluate(() => localStorage.getItem("brevane-theme")), attr ?? "auto");
  }
  await page.click("#theme-btn");
  await page.click("#theme-btn");
  assert.equal(await page.evaluate(() => localStorage.getItem("brevane-theme")), "dark");
  // What the document looks like when the body first appears, before any module ran.
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.body) {
        window.__firstTheme = document.documentElement.getAttribute("data-theme");
        window.__firstBg = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await pageReady(page);
  assert.equal(await page.evaluate(() => window.__firstTheme), "dark");
  assert.equal(await page.evaluate(() => window.__firstBg), "#0d1320");
  guard.check();
});

test("leave guard: a page with unsaved changes asks before the hash changes; declining keeps the page", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const app = await mod(page, "app.js");
  await page.evaluate((a) => a.setLeaveGuard(() => "You have unsaved changes."), app);
  await page.click('.nav-item[data-path="/users"]');
  await page.waitForSelector('.modal:has-text("You have unsaved changes.")');
  assert.equal(new URL(page.url()).hash, "#/profile");
  await page.click('.modal button:has-text("Cancel")');
  await page.waitForSelector(".modal", { state: "detached" });
  assert.equal(new URL(page.url()).hash, "#/profile");
  assert.equal((await page.textContent("#page-title")).trim(), "Profile & security");

  await page.click('.nav-item[data-path="/users"]');
  await page.click('.modal button:has-text("Leave page")');
  await page.waitForFunction(() => location.hash === "#/users");
  assert.equal(await pageReady(page), "Users");
  // The guard belonged to the page that was left: the next navigation asks nothing.
  await page.evaluate(() => (location.hash = "#/profile"));
  assert.equal(await pageReady(page), "Profile & security");
  assert.equal(await page.$(".modal"), null);
  guard.check();
});

test("a server of another build shows the banner once, and the next navigation reloads the page", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const oldBuild = await page.getAttribute('meta[name="brevane-build"]', "content");

  // The same UI from a folder with one more file has another build id.
  const web = path.join(server.tmp, "web-next");
  fs.cpSync(path.join(SOURCE_DIR, "web"), web, { recursive: true, filter: (src) => !src.includes(`${path.sep}test`) });
  fs.writeFileSync(path.join(web, "assets", "next.txt"), "next build\n");
  await server.restart({ BREVANE_WEB_DIR: web });
  try {
    await page.evaluate(() => window.__marker = 1);
    await page.evaluate(async () => {
      const src = document.querySelector('script[type="module"]').src;
      const api = await import(src.replace(/app\.js$/, "api.js"));
      await api.get("/me");
      await api.get("/me");
    });
    await page.waitForSelector('.build-banner:has-text("Brevane was updated.")');
    assert.equal(await page.$$eval(".build-banner", (l) => l.length), 1);
    assert.match(await page.textContent(".build-banner"), /Reload to use the new version\./);
    assert.deepEqual(await unnamedControls(page), [], "build-banner");
    await screenshots(page, "build-banner");
    await Promise.all([page.waitForEvent("load"), page.click('.nav-item[data-path="/users"]')]);
    await pageReady(page);
    assert.equal(await page.evaluate(() => window.__marker), undefined, "the page was reloaded");
    assert.notEqual(await page.getAttribute('meta[name="brevane-build"]', "content"), oldBuild);
    assert.equal(await page.$(".build-banner"), null);
  } finally {
    await server.restart({});
  }
  guard.check();
});

test("client library: safe HTML, the query string, cron texts, toasts, the typed confirmation, secret fields, the CSRF header", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const ui = await mod(page, "ui.js");
  const api = await mod(page, "api.js");

  const escaped = await page.evaluate((ui) => {
    const evil = '<img src=x onerror=alert(1)>';
    const inner = ui.html`<b>${"a&b"}</b>`;
    return {
      text: ui.html`<p title="${evil}">${evil}</p>`.toString(),
      nested: ui.html`<div>${inner}${ui.raw("<i>r</i>")}${["<x>", inner]}${null}${false}${""}${0}</div>`.toString(),
      esc: ui.esc(`&<>"'`),
    };
  }, ui);
  assert.equal(escaped.text, '<p title="&lt;img src=x onerror=alert(1)&gt;">&lt;img src=x onerror=alert(1)&gt;</p>');
  assert.equal(escaped.nested, "<div><b>a&amp;b</b><i>r</i>&lt;x&gt;<b>a&amp;b</b>0</div>");
  assert.equal(escaped.esc, "&amp;&lt;&gt;&quot;&#39;");

  assert.equal(await page.evaluate((a) => a.qs({ a: "x y", b: "", c: null, d: 0, e: 5, f: undefined }), api), "?a=x%20y&e=5");
  assert.equal(await page.evaluate((a) => a.qs({ b: "", d: 0 }), api), "");

  const cron = [
    ["", "Manual only"],
    ["0 3 * * 1-5", "Mon–Fri weekly at 03:00"],
    ["*/15 * * * *", "Every 15 minutes"],
    ["0 0 3 * * *", "0 0 3 * * *"],
    ["5 * * * *", "Every hour (minute 5)"],
    ["30 */6 * * *", "Every 6 hours (minute 30)"],
    ["15 2,14 * * *", "Daily at 02:15, 14:15"],
    ["0 4 * * 0,6", "Sun, Sat weekly at 04:00"],
    ["0 1 15 * *", "Day 15 of every month at 01:00"],
    ["@weekly", "Weekly (Sun 00:00)"],
    ["@every 90m", "Every 90m"],
    ["0 3 * 1 *", "0 3 * 1 *"],
  ];
  for (const [e, want] of cron) assert.equal(await page.evaluate(([ui, e]) => ui.describeCron(e), [ui, e]), want, e);

  const fmt = await page.evaluate((ui) => [ui.fmtBytes(512), ui.fmtBytes(1536), ui.fmtBytes(150 * 1024 * 1024), ui.fmtBytes(-1), ui.fmtDur(3725), ui.fmtDur(65), ui.fmtDur(9), ui.fmtDur(null), ui.fmtAgo(new Date(Date.now() - 10000)), ui.fmtAgo(new Date(Date.now() - 3 * 86400000)), ui.fmtAgo(new Date(Date.now() + 2 * 3600000)), ui.fmtDate("1970-01-01T00:00:00Z")], ui);
  assert.deepEqual(fmt, ["512 B", "1.5 KB", "150 MB", "—", "1h 02m", "1m 05s", "9s", "—", "just now", "3 days ago", "in 2 h", "—"]);

  // A fourth toast removes the oldest; an error toast stays until dismissed.
  await page.evaluate((ui) => {
    ui.toast("first", "bad");
    ui.toast("second", "info", 60000);
    ui.toast("third", "good", 60000);
  }, ui);
  assert.equal(await page.$$eval(".toast", (l) => l.length), 3);
  await page.evaluate((ui) => ui.toast("fourth", "info", 60000), ui);
  assert.deepEqual(await page.$$eval(".toast .toast-msg", (l) => l.map((e) => e.textContent)), ["second", "third", "fourth"]);
  await page.evaluate((ui) => ui.toast("lasting error", "bad"), ui);
  assert.equal(await page.getAttribute('.toast:has-text("lasting error")', "role"), "alert");
  await page.click('.toast:has-text("lasting error") .toast-x');
  assert.equal(await page.$('.toast:has-text("lasting error")'), null);

  // A confirmation that asks to type a name keeps its button disabled until the text matches.
  const answer = page.evaluate((ui) => ui.confirmBox({ title: "Delete job", message: "Really?", button: "Delete", danger: true, typeText: "shop db" }), ui);
  await page.waitForSelector('.modal:has-text("Delete job")');
  const ok = '.modal button:has-text("Delete")';
  assert.ok(await page.isDisabled(ok));
  await page.fill('.modal input[name="confirm_text"]', "shop");
  assert.ok(await page.isDisabled(ok));
  await page.fill('.modal input[name="confirm_text"]', "Shop db");
  assert.ok(await page.isDisabled(ok));
  await page.fill('.modal input[name="confirm_text"]', "  shop db  ");
  assert.ok(!(await page.isDisabled(ok)));
  assert.ok(await page.$eval(ok, (b) => b.classList.contains("danger")));
  assert.deepEqual(await unnamedControls(page), [], "confirm-typed");
  await screenshots(page, "confirm-typed");
  await page.click(ok);
  assert.equal(await answer, true);
  const declined = page.evaluate((ui) => ui.confirmBox({ message: "Go on?" }), ui);
  await page.waitForSelector('.modal:has-text("Go on?")');
  await page.keyboard.press("Escape");
  assert.equal(await declined, false);

  // A stored secret comes back as the mask when its field is left empty; a typed one replaces it.
  const secrets = await page.evaluate((ui) => {
    const fields = [
      { key: "user", label: "User", type: "text", required: true },
      { key: "pass", label: "Password", type: "password", required: true, secret: true },
      { key: "tls", label: "TLS", type: "bool" },
      { key: "region", label: "Region", type: "select", options: [{ value: "eu", label: "Europe" }, { value: "us", label: "US" }], show_if: { tls: ["true"] } },
    ];
    const form = document.createElement("form");
    ui.setHTML(form, ui.fieldsHTML(fields, { user: "bob", pass: ui.SECRET_MASK, tls: "false", region: "us" }));
    document.body.appendChild(form);
    ui.bindShowIf(form);
    const pass = form.querySelector('[name="pass"]');
    const out = {
      hint: pass.placeholder,
      required: pass.required,
      value: pass.value,
      regionHidden: form.querySelector('[data-field="region"]').hidden,
      first: ui.readFields(form, fields),
    };
    form.querySelector('[name="tls"]').click();
    out.regionShown = !form.querySelector('[data-field="region"]').hidden;
    pass.value = "new-secret";
    out.second = ui.readFields(form, fields);
    form.remove();
    return out;
  }, ui);
  assert.equal(secrets.hint, "•••••• saved — leave blank to keep");
  assert.equal(secrets.required, false);
  assert.equal(secrets.value, "");
  assert.equal(secrets.regionHidden, true);
  assert.equal(secrets.regionShown, true);
  assert.deepEqual(secrets.first, { user: "bob", pass: "__SECRET_UNCHANGED__", tls: "false", region: "us" });
  assert.deepEqual(secrets.second, { user: "bob", pass: "new-secret", tls: "true", region: "us" });

  // A POST through the client carries the CSRF token, a GET does not; errors carry the status.
  const seen = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/me/logout-others") || r.url().endsWith("/api/me")) seen.push([r.method(), r.headers()["x-csrf-token"] || null]);
  });
  guard.expect("GET", "/api/no-such-endpoint", 404);
  const res = await page.evaluate(async (a) => {
    await a.get("/me");
    await a.post("/me/logout-others");
    try {
      await a.get("/no-such-endpoint");
      return null;
    } catch (e) {
      return { name: e.name, status: e.status, message: e.message };
    }
  }, api);
  assert.equal(seen.length, 2);
  assert.deepEqual(seen[0], ["GET", null]);
  assert.equal(seen[1][0], "POST");
  assert.match(seen[1][1] || "", /^.{16,}$/);
  assert.equal(res.name, "ApiError");
  assert.equal(res.status, 404);
  assert.ok(res.message.length > 0);

  // An answer that is not JSON gives its own text as the message.
  guard.expect("GET", "/assets/0123456789ab/app.css", 404);
  const plain = await page.evaluate(async (a) => {
    try {
      await a.get("/../assets/0123456789ab/app.css");
      return null;
    } catch (e) {
      return { status: e.status, message: e.message };
    }
  }, api);
  assert.deepEqual(plain, { status: 404, message: "this file belongs to another version of Brevane: reload the page" });
  guard.check();
});

test("form controls added to the page get an accessible name from their label, hint text, first option or name", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "naming";
    box.innerHTML = `<div class="field"><span class="label">Bucket region</span><input id="n-label"></div>
      <input id="n-hint" placeholder="e.g. 10M"><select id="n-opt"><option>Pick a server</option></select>
      <input id="n-name" name="retention_days"><input id="n-none">`;
    document.getElementById("content").appendChild(box);
  });
  await page.waitForFunction(() => document.getElementById("n-name").getAttribute("aria-label") === "retention_days");
  assert.equal(await page.getByLabel("Bucket region").getAttribute("id"), "n-label");
  assert.equal(await page.getByLabel("e.g. 10M").getAttribute("id"), "n-hint");
  assert.equal(await page.getByLabel("Pick a server").getAttribute("id"), "n-opt");
  // A control with nothing to be named by is what the tests' check reports.
  assert.deepEqual(await unnamedControls(page), ["input[type=text][name=]#n-none"]);
  guard.check();
});

test("dialogs stack, keep the focus inside, close on Escape from the top, and give the focus back", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const ui = await mod(page, "ui.js");
  await page.focus("#theme-btn");
  await page.evaluate((ui) => {
    window.__closed = [];
    ui.modal({ title: "First", body: ui.html`<input name="a"><input name="b">`, footer: ui.html`<button class="btn" data-close>Cancel</button><button class="btn primary">Go</button>`, onClose: () => window.__closed.push("first") });
  }, ui);
  assert.equal(await page.evaluate(() => document.activeElement.name), "a");
  for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
  assert.ok(await page.evaluate(() => !!document.activeElement.closest(".modal")), "Tab stays in the dialog");
  assert.equal(await page.evaluate(() => document.getElementById("app").inert), true);

  await page.evaluate((ui) => ui.modal({ title: "Second", body: ui.html`<p>no fields</p>`, footer: ui.html`<button class="btn" data-close>Cancel</button>`, onClose: () => window.__closed.push("second") }), ui);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  assert.equal(await page.evaluate(() => document.querySelectorAll(".modal-back")[0].inert), true, "the lower dialog is inert");
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => window.__closed), ["second"]);
  assert.equal(await page.evaluate(() => document.querySelectorAll(".modal-back")[0].inert), false);

  // A click on the backdrop closes it only while nothing has been typed.
  await page.fill('.modal input[name="a"]', "typed");
  await page.mouse.click(5, 5);
  assert.deepEqual(await page.evaluate(() => window.__closed), ["second"]);
  await page.click('.modal button:has-text("Cancel")');
  assert.deepEqual(await page.evaluate(() => window.__closed), ["second", "first"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "theme-btn");
  assert.equal(await page.evaluate(() => document.getElementById("app").inert), false);

  await page.evaluate((ui) => ui.modal({ title: "Third", body: ui.html`<input name="c">`, onClose: () => window.__closed.push("third") }), ui);
  await page.mouse.click(5, 5);
  assert.deepEqual(await page.evaluate(() => window.__closed), ["second", "first", "third"]);
  guard.check();
});

test("the user menu works from the keyboard; patch leaves a field being typed in alone", async () => {
  const s = await signedIn("#/users");
  const { page, guard } = s;
  await page.focus("#user-btn");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".dropdown-menu");
  assert.equal(await page.getAttribute("#user-btn", "aria-expanded"), "true");
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Profile & security");
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Sign out");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Profile & security");
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".dropdown-menu"), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), "user-btn");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => location.hash === "#/profile");
  assert.equal(await pageReady(page), "Profile & security");

  const ui = await mod(page, "ui.js");
  const drawn = await page.evaluate((ui) => {
    const el = document.createElement("div");
    document.getElementById("content").appendChild(el);
    const out = [];
    out.push(ui.patch(el, ui.html`<input id="p-in" value="a"><span>1</span>`));
    out.push(ui.patch(el, ui.html`<input id="p-in" value="a"><span>1</span>`));
    el.querySelector("#p-in").focus();
    out.push(ui.patch(el, ui.html`<input id="p-in" value="b"><span>2</span>`));
    out.push(el.querySelector("span").textContent);
    out.push(ui.patch(el, ui.html`<input id="p-in" value="c"><span>3</span>`, true));
    out.push(el.querySelector("span").textContent, document.activeElement.id);
    return out;
  }, ui);
  assert.deepEqual(drawn, [true, false, false, "1", true, "3", "p-in"]);
  guard.check();
});

test("a custom instance name brands the sidebar, the sign-in screen and the browser tab", async () => {
  const api = new ApiClient(server);
  await api.login(ADMIN.username, ADMIN.password);
  const settings = await api.get("/settings");
  const name = `Acme "Backup" & Co's`;
  await api.put("/settings", { ...settings, instance_name: name });
  try {
    const s = await browser();
    const { page, guard } = s;
    await s.goto("#/users");
    await page.waitForSelector("#login-form");
    assert.equal((await page.textContent(".auth-card .brand-name")).trim(), name);
    assert.equal(await page.title(), name);
    await signIn(s, ADMIN);
    assert.equal(await pageReady(page), "Users");
    assert.equal((await page.textContent(".sidebar .brand-name")).trim(), name);
    assert.equal(await page.title(), "Users · " + name);
    // setBrand with a logo points every brand block and the tab icon at it, and back again.
    const app = await mod(page, "app.js");
    const logo = "/api/branding/logo?v=0011223344556677";
    guard.expect("GET", "/api/branding/logo", 404, true);
    await page.evaluate(([a, logo, name]) => a.setBrand({ name, logo }), [app, logo, name]);
    assert.equal(await page.getAttribute(".sidebar .brand-logo", "src"), logo);
    assert.equal(await page.getAttribute('link[rel="icon"]', "href"), logo);
    assert.equal(await page.getAttribute('link[rel="icon"]', "type"), null);
    await page.evaluate(([a, name]) => a.setBrand({ name, logo: "" }), [app, name]);
    assert.match(await page.getAttribute('link[rel="icon"]', "href"), /favicon\.svg$/);
    assert.equal(await page.getAttribute('link[rel="icon"]', "type"), "image/svg+xml");
    assert.match(await page.getAttribute(".sidebar .brand-logo", "src"), /favicon\.svg$/);
    guard.check();
  } finally {
    await api.put("/settings", { ...settings, instance_name: settings.instance_name || "" });
  }
});

test("poll runs after each interval, survives a failing run, and stops when asked or when the page is left", async () => {
  const s = await signedIn("#/profile");
  const { page, guard } = s;
  const app = await mod(page, "app.js");
  await page.evaluate((a) => {
    window.__runs = 0;
    window.__left = 0;
    const ctx = { alive: () => location.hash === "#/profile", cleanup: () => {} };
    window.__stop = a.poll(ctx, () => {
      window.__runs++;
      if (window.__runs === 1) throw new Error("one failing run");
    }, 30);
    window.__atOnce = window.__runs;
    a.poll(ctx, () => window.__left++, 30);
  }, app);
  assert.equal(await page.evaluate(() => window.__atOnce), 0, "nothing runs at once");
  await page.waitForFunction(() => window.__runs >= 3 && window.__left >= 3);
  await page.evaluate(() => window.__stop());
  await page.evaluate(() => (location.hash = "#/users"));
  await pageReady(page);
  const [runs, left] = await page.evaluate(() => [window.__runs, window.__left]);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => [window.__runs, window.__left]), [runs, left]);
  guard.check();
});

test("on a phone the menu button opens the navigation drawer; Escape and a navigation close it", async () => {
  const s = await browser({ viewport: { width: 390, height: 844 } });
  const { page, guard } = s;
  await s.goto("#/profile");
  await signIn(s, ADMIN);
  await pageReady(page);
  const open = () => page.evaluate(() => document.body.classList.contains("drawer-open"));
  assert.equal(await page.isVisible('.nav-item[data-path="/users"]'), false);
  await page.click("#menu-btn");
  assert.equal(await open(), true);
  assert.equal(await page.getAttribute("#menu-btn", "aria-expanded"), "true");
  await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().left >= 0);
  assert.deepEqual(await unnamedControls(page), [], "drawer");
  await screenshots(page, "drawer");
  await page.keyboard.press("Escape");
  assert.equal(await open(), false);
  await page.click("#menu-btn");
  await page.click('.nav-item[data-path="/users"]');
  assert.equal(await pageReady(page), "Users");
  assert.equal(await open(), false);
  guard.check();
});

test("the running-task badge counts a backup while it runs and links to the dashboard", { skip: harnessEnv().BRV_MARIADB_PORT ? false : "the MariaDB harness is not running" }, async () => {
  const env = harnessEnv();
  const db = uniq("shell_busy");
  const my = ["-h", env.BRV_MARIADB_HOST || "127.0.0.1", "-P", String(env.BRV_MARIADB_PORT), "-u", env.BRV_MARIADB_ROOT_USER, "-p" + env.BRV_MARIADB_ROOT_PASSWORD];
  execFileSync("/usr/bin/mariadb", [...my, "-e", `CREATE DATABASE ${db}; CREATE TABLE ${db}.t (id INT PRIMARY KEY); INSERT INTO ${db}.t VALUES (1);`]);
  // A session that holds the table: the dump waits for it, so the backup stays running.
  const holder = spawn("/usr/bin/mariadb", [...my, "-e", `LOCK TABLES ${db}.t WRITE; SELECT SLEEP(300);`], { stdio: "ignore" });
  try {
    const api = new ApiClient(server);
    await api.login(ADMIN.username, ADMIN.password);
    const srv = await api.post("/servers", { name: uniq("busy"), engine: "mysql", host: "127.0.0.1", port: Number(env.BRV_MARIADB_PORT), username: env.BRV_MARIADB_ROOT_USER, password: env.BRV_MARIADB_ROOT_PASSWORD });
    const store = await api.post("/storages", { name: uniq("busy"), type: "local", config: { path: path.join(server.tmp, "busy-store") } });
    const job = (await api.post("/jobs", { name: uniq("busy"), server_id: srv.id, method: "mysqldump", db_mode: "include", databases: [db], compression: "zstd", targets: [{ storage_id: store.id }], enabled: true, options: { verify_mode: "off" } })).job;

    const s = await browser();
    const { page, guard } = s;
    await s.goto("#/profile");
    await signIn(s, ADMIN);
    await pageReady(page);
    assert.equal(await page.isVisible("#task-badge"), false);
    const run = await api.post(`/jobs/${job.id}/run`);
    await page.waitForSelector('#task-badge:has-text("1 task running")', { timeout: 60000 });
    await screenshots(page, "task-badge");
    await page.click("#task-badge");
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await pageReady(page);
    holder.kill("SIGKILL");
    await page.waitForSelector("#task-badge", { state: "hidden", timeout: 120000 });
    const done = await api.get("/runs/" + run.id);
    assert.notEqual(done.run.status, "running");
    guard.check();
  } finally {
    holder.kill("SIGKILL");
    execFileSync("/usr/bin/mariadb", [...my, "-e", `DROP DATABASE IF EXISTS ${db};`]);
  }
});
