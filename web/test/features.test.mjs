// The UI asks only for what this build serves: /api/auth/status names the features, this build
// serves them all and walking every page logs no console error; told by the status that a feature
// is missing, the UI neither lists nor loads its page and asks for none of its endpoints. The
// Settings page keeps every tool-path override: it shows all twenty and sends back those it has no
// field for.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady } from "./lib.mjs";

const TOOLS = ["mysqldump", "mariadb-dump", "mysql", "mariadb", "mydumper", "myloader", "xtrabackup", "xbstream",
  "mariabackup", "mbstream", "mysqlbinlog", "mariadb-binlog", "pg_dump", "pg_restore", "pg_dumpall", "pg_basebackup",
  "pg_receivewal", "postgres", "pg_ctl", "rclone"];

let server;
let api;
let b;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  b = await openBrowser(server);
});
after(async () => {
  if (b) await b.close().catch(() => {});
  if (server) await server.stop();
});

test("the status names the features and the UI asks for none that is missing", async () => {
  const st = await fetch(`${server.url}/api/auth/status`).then((r) => r.json());
  assert.deepEqual(st.features, { agents: true, wireguard: true, update: true, mcp: true });

  const { page, guard } = b;
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  await b.goto("#/dashboard");
  await signIn(b, ADMIN);
  await pageReady(page);

  const nav = await page.$$eval(".nav .nav-item", (els) => els.map((e) => e.getAttribute("data-path")));
  for (const shown of ["/dashboard", "/servers", "/agents", "/wireguard", "/storages", "/settings", "/system", "/api"])
    assert.ok(nav.includes(shown), `${shown} is missing`);

  // Every listed page, the profile, and the server form (which would ask for agents and peers).
  for (const path of [...nav, "/profile"]) {
    await page.evaluate((p) => (location.hash = "#" + p), path);
    await pageReady(page);
  }
  await page.evaluate(() => (location.hash = "#/servers"));
  await pageReady(page);
  const add = page.locator("button", { hasText: "Add server" }).first();
  if (await add.count()) {
    await add.click();
    await page.waitForSelector(".modal form");
    await page.keyboard.press("Escape");
  }
  // Every feature of this build is served: no listed page is "not found" or a failed module.
  for (const path of nav) {
    await page.evaluate((p) => (location.hash = "#" + p), path);
    await pageReady(page);
    assert.notEqual((await page.textContent("#page-title")).trim(), "Not found", path);
  }
  assert.deepEqual(consoleErrors, [], "console errors");
  guard.check("pages");
});

test("a feature the status calls missing is neither listed nor asked for", async () => {
  const { page, guard } = b;
  // The status of a build without the optional features, on the same server.
  await page.route("**/api/auth/status", async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.features = { agents: false, wireguard: false, update: false, mcp: false };
    await route.fulfill({ response: res, json: body });
  });
  const optional = /^\/api\/(agents|wireguard|update|mcp)(\/|$)/;
  const asked = [];
  const onRequest = (r) => {
    const u = new URL(r.url());
    if (optional.test(u.pathname)) asked.push(`${r.method()} ${u.pathname}`);
  };
  page.on("request", onRequest);
  try {
    await page.reload();
    await pageReady(page);
    const nav = await page.$$eval(".nav .nav-item", (els) => els.map((e) => e.getAttribute("data-path")));
    for (const hidden of ["/agents", "/wireguard", "/api"]) assert.ok(!nav.includes(hidden), `${hidden} is listed`);
    for (const path of [...nav, "/profile", "/servers"]) {
      await page.evaluate((p) => (location.hash = "#" + p), path);
      await pageReady(page);
    }
    // The server form would ask for agents and peers.
    const add = page.locator("button", { hasText: "Add server" }).first();
    if (await add.count()) {
      await add.click();
      await page.waitForSelector(".modal form");
      await page.keyboard.press("Escape");
    }
    for (const path of ["/agents", "/wireguard", "/api"]) {
      await page.evaluate((p) => (location.hash = "#" + p), path);
      await pageReady(page);
      assert.equal((await page.textContent("#page-title")).trim(), "Not found", path);
    }
    assert.deepEqual(asked, [], "requests for features the status calls missing");
  } finally {
    page.off("request", onRequest);
    await page.unroute("**/api/auth/status");
  }
  guard.check("missing features");
});

test("saving the Settings page keeps all twenty tool paths and the ones it does not show", async () => {
  const paths = Object.fromEntries(TOOLS.map((t) => [t, "/usr/bin/env"]));
  paths["some-future-tool"] = "/usr/bin/env";
  await api.put("/settings", { tool_paths: paths });

  const { page, guard } = b;
  await page.evaluate(() => (location.hash = "#/settings"));
  assert.equal(await pageReady(page), "Settings");
  const form = page.locator("form.settings-form");
  for (const t of TOOLS) assert.equal(await form.locator(`input[name="tool_${t}"]`).inputValue(), "/usr/bin/env", t);
  await form.getByLabel("Time zone").fill("UTC");
  await form.locator('input[name="tool_pg_ctl"]').fill("/bin/sh");
  await form.getByRole("button", { name: "Save settings" }).click();
  await page.waitForSelector('.toast:has-text("Settings saved")');
  const saved = await api.get("/settings");
  assert.deepEqual(saved.tool_paths, { ...paths, pg_ctl: "/bin/sh" });
  guard.check("settings");
});
