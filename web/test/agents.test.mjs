// The agents page: adding an agent shows its key once in the install dialog, whose commands a
// shell runs exactly as shown whatever quotes the values hold; the list with the agent's state;
// rotation with a new key; deletion refused while servers use the agent, then confirmed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, unnamedControls, drawingFaults, VIEWPORTS, SOURCE_DIR } from "./lib.mjs";

let server;
let admin;
let api;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  admin = await openBrowser(server);
  await admin.goto("#/agents");
  await signIn(admin, ADMIN);
  assert.equal(await pageReady(admin.page), "Agents");
});
after(async () => {
  if (admin) await admin.close().catch(() => {});
  if (server) await server.stop();
});

// What a POSIX shell makes of a pasted command line: its words, as "brevane" would receive them.
function shellWords(command) {
  const out = execFileSync("bash", ["-c", 'brevane() { printf "%s\\0" "$@"; }\n' + command], { encoding: "utf8" });
  return out.split("\0").slice(0, -1);
}

// Runs the install command lines of the Linux block with the release's install.sh (beside a stand-in
// program) under a temporary root, the host's tools stood in for (tests/install-standins); returns
// the agent's env file it wrote.
function runInstall(block) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "brv-install-"));
  try {
    const dist = path.join(dir, "dist");
    fs.mkdirSync(dist);
    fs.copyFileSync(path.join(SOURCE_DIR, "scripts/install.sh"), path.join(dist, "install.sh"));
    fs.writeFileSync(path.join(dist, "brevane"), "#!/bin/sh\n", { mode: 0o755 });
    const script = block.replace(/^sudo \.\/install\.sh /m, `bash ${JSON.stringify(path.join(dist, "install.sh"))} `);
    execFileSync("bash", ["-c", script], {
      env: { ...process.env, PATH: path.join(SOURCE_DIR, "tests/install-standins") + ":" + process.env.PATH,
        BRV_INSTALL_CALLS: path.join(dir, "calls"), BREVANE_INSTALL_ROOT: path.join(dir, "root") },
      encoding: "utf8",
    });
    return fs.readFileSync(path.join(dir, "root/var/lib/brevane-agent/agent.env"), "utf8");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const row = (name) => `.agents-table tr:has(.name:text-is("${name}"))`;

// Opens the agent's "More" menu and picks an entry. The wide table scrolls sideways to bring the
// button into view; the pointer rests on it first, as a person's would, so that this scroll is
// over before the menu opens (a scroll closes an open menu).
async function menu(page, name, entry) {
  const button = page.locator(`${row(name)} [data-act="more"]`);
  await button.hover();
  await button.click();
  await page.click(`.dropdown-item:has-text("${entry}")`);
}
let firstKey = "";

test("without agents the page explains them and says who can reach a forwarded port", async () => {
  const { page, guard } = admin;
  assert.match(await page.textContent("[data-empty]"), /No agents yet\. Add one for a database host that Brevane cannot connect to directly\./);
  assert.match(await page.textContent('[data-note="loopback"]'), /listens on 127\.0\.0\.1 of this server's host\. Every local user of that host can connect to it; the database's own login still applies\./);
  // The explanation comes before the (empty) list.
  const order = await page.$$eval("#content .card h2, #content [data-list]", (l) => l.map((e) => (e.matches("[data-list]") ? "list" : e.textContent)));
  assert.deepEqual(order.slice(0, 2), ["How it works", "list"]);
  guard.check();
});

test("adding an agent shows its key once, in a dialog a click beside it does not close", async () => {
  const { page, guard } = admin;
  await page.click('button:has-text("Add agent")');
  await page.waitForSelector('.modal h2:text-is("Add agent")');
  await page.fill("#agent-name", "db-east");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.modal h2:text-is("Install agent: db-east")');
  firstKey = await page.inputValue("#agent-key");
  assert.match(firstKey, /^bva_[A-Za-z0-9_-]{43}$/);
  assert.match(await page.textContent(".modal"), /Copy the key now — it is shown only once\./);
  // The server is reached as 127.0.0.1 here, which a database host cannot use.
  assert.match(await page.textContent('[data-note="local"]'), /cannot reach http:\/\/127\.0\.0\.1:\d+/);
  assert.deepEqual(await unnamedControls(page), [], "agents-install");

  const words = shellWords(await page.textContent('[data-cmd="foreground"]'));
  assert.deepEqual(words, ["agent", "-server", server.url, "-key", firstKey]);
  // This build names no release server: the installers get no download line to a made-up address.
  assert.doesNotMatch(await page.textContent('[data-cmd="linux"]'), /curl/);
  assert.match(await page.textContent('[data-cmd="linux"]'), /^sudo \.\/install\.sh --agent --server http:\/\/127\.0\.0\.1:\d+ --key bva_/);
  // The Linux block runs as shown: the release's install.sh, under a temporary root with the host's
  // tools stood in for, installs the agent with this server and key.
  const installed = runInstall(await page.textContent('[data-cmd="linux"]'));
  assert.match(installed, new RegExp(`^BREVANE_AGENT_SERVER="${server.url}"$`, "m"));
  assert.match(installed, new RegExp(`^BREVANE_AGENT_KEY="${firstKey}"$`, "m"));

  // The SQL Server folder typed with a quote and blanks reaches the agent as typed.
  await page.check('.modal [data-opt="mssql"]');
  await page.fill("#agent-mssql-dir", "/srv/it's backups");
  await page.check('.modal [data-opt="physical"]');
  assert.deepEqual(shellWords(await page.textContent('[data-cmd="foreground"]')), [
    "agent", "-server", server.url, "-key", firstKey, "-allow-physical", "-allow", "127.0.0.1:1433", "-allow-mssql-dir", "/srv/it's backups",
  ]);
  assert.match(await page.textContent('[data-cmd="windows"]'), /-AllowPhysical -Allow 127\.0\.0\.1:1433 -AllowMSSQLDir '\/srv\/it''s backups'$/);
  await screenshots(page, "agents-install");

  await page.mouse.click(5, 5);
  assert.ok(await page.isVisible('.modal h2:text-is("Install agent: db-east")'), "a click beside the dialog leaves the key on screen");
  await page.click(".modal [data-close]");
  await page.waitForSelector(".modal", { state: "detached" });
  guard.check();
});

test("the list shows the agent offline with its key prefix and never the key", async () => {
  const { page, guard } = admin;
  await page.waitForSelector(row("db-east"));
  const text = await page.textContent(row("db-east"));
  assert.ok(text.includes(firstKey.slice(0, 12) + "…"), text);
  assert.ok(!text.includes(firstKey));
  assert.match(await page.textContent(`${row("db-east")} [data-col="status"]`), /Offline\s*never connected/);
  const list = await api.get("/agents");
  assert.equal(list.items.length, 1);
  assert.ok(!JSON.stringify(list).includes(firstKey));
  // With agents the list comes first, then the fleet's Updates card, then the explanation.
  const order = await page.$$eval("#content .card h2, #content [data-list]", (l) => l.map((e) => (e.matches("[data-list]") ? "list" : e.textContent)));
  assert.deepEqual(order.slice(0, 3), ["list", "Updates", "How it works"]);
  // An agent that never connected has no version to update from: no update is offered.
  assert.equal(await page.locator(`${row("db-east")} [data-update="available"]`).count(), 0);
  await page.click(`${row("db-east")} [data-act="more"]`);
  const items = await page.locator(".dropdown-item").allInnerTexts();
  assert.ok(!items.some((t) => /Update now/.test(t)), items.join(" | "));
  await page.keyboard.press("Escape");
  // At 1,280 px the page and its table fit the window (the user menu stays on screen), and the
  // drawing draws clean at both widths.
  for (const vp of VIEWPORTS) {
    await page.setViewportSize({ width: vp.width, height: vp.height });
    if (vp.name === "desktop") {
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "the page is no wider than the window");
      const wrap = await page.$eval(".agents-table", (t) => [t.scrollWidth, t.parentElement.clientWidth]);
      assert.ok(wrap[0] <= wrap[1], `the table is ${wrap[0]} px wide in ${wrap[1]} px`);
      assert.ok(await page.locator("#user-btn").isVisible());
    }
    assert.deepEqual(await drawingFaults(page), [], vp.name);
  }
  await screenshots(page, "agents-list");
  guard.check();
});

test("the install commands quote a server address that holds a single quote", async () => {
  const { page, guard } = admin;
  const base = "https://backup.example.test/it's";
  await api.put("/settings", { base_url: base });
  await page.reload();
  await page.waitForSelector(row("db-east"));
  await menu(page, "db-east", "Install commands");
  await page.waitForSelector('.modal h2:text-is("Install commands: db-east")');
  assert.equal(await page.$("#agent-key"), null);
  assert.match(await page.textContent(".modal"), /is not stored/);
  assert.equal(await page.$('[data-note="local"]'), null);
  assert.deepEqual(shellWords(await page.textContent('[data-cmd="foreground"]')), ["agent", "-server", base, "-key", "<agent key>"]);
  assert.match(await page.textContent('[data-cmd="windows"]'), /-Server 'https:\/\/backup\.example\.test\/it''s' -Key '<agent key>'/);
  // Without a key the dialog closes on a click beside it.
  await page.mouse.click(5, 5);
  await page.waitForSelector(".modal", { state: "detached" });
  await api.put("/settings", { base_url: "" });
  guard.check();
});

test("rotating the key asks first and shows the new key once", async () => {
  const { page, guard } = admin;
  await menu(page, "db-east", "Rotate key");
  await page.waitForSelector(".modal:has-text('The current key stops working at once')");
  await page.click('.modal button:has-text("Rotate key")');
  await page.waitForSelector('.modal h2:text-is("Install agent: db-east")');
  const fresh = await page.inputValue("#agent-key");
  assert.match(fresh, /^bva_/);
  assert.notEqual(fresh, firstKey);
  await page.click(".modal [data-close]");
  await page.waitForSelector(".modal", { state: "detached" });
  await page.waitForFunction((p) => document.querySelector(".agents-table")?.textContent.includes(p), fresh.slice(0, 12) + "…");
  guard.check();
});

test("deleting is refused while a server uses the agent, then confirmed", async () => {
  const { page, guard } = admin;
  const id = (await api.get("/agents")).items[0].agent.id;
  const srv = await api.post("/servers", { name: "behind-east", host: "127.0.0.1", port: 3306, username: "u", password: "x", tls_mode: "", agent_id: id });
  await page.reload();
  await page.waitForSelector(`${row("db-east")} .badge:has-text("behind-east")`);
  await menu(page, "db-east", "Delete");
  await page.waitForSelector('.toast:has-text("The agent is used by: behind-east — switch those servers to another connection first")');
  assert.equal(await page.$(".modal"), null);

  await api.del("/servers/" + (srv.server ? srv.server.id : srv.id));
  await page.reload();
  await page.waitForSelector(row("db-east"));
  await menu(page, "db-east", "Delete");
  await page.waitForSelector(".modal:has-text('Its key stops working at once.')");
  await page.click('.modal button:has-text("Delete")');
  await page.waitForSelector('.toast:has-text("Deleted")');
  await page.waitForSelector("[data-empty]");
  assert.equal((await api.get("/agents")).items.length, 0);
  guard.check();
});
