// The new user's journey through the web UI, every step by hand in the browser: first-run setup,
// sign-in, TOTP enrolment and a second sign-in, a MariaDB server and a local storage added and
// tested, a job made in the editor and run with its log followed live, the backup opened and a
// file downloaded, a restore under new names, a restore drill, an e-mail channel tested against
// a real SMTP server on loopback, and a second user as operator who sees only what the role may.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { startServer, openBrowser, signIn, signOutThroughUI, pageReady, screenshots, totp, uniq, harnessEnv, sleep, unnamedControls } from "./lib.mjs";

const env = harnessEnv();
const skip = env.BRV_MARIADB_PORT ? false : "the MariaDB harness is not running";
const EVIL = "<img src=x onerror=alert(1)>";
const LONG = { timeout: 180000 };

const admin = { username: "owner", password: "Owner-pass-2468", email: "owner@example.test" };
const operator = { username: uniq("ops"), password: "Ops-pass-13579" };
const shop = uniq("jrn_shop");
const restored = shop + "_restore";
const serverName = "Primary " + EVIL;
const storageName = uniq("disk");
const jobName = "Nightly " + EVIL;

let server, s, smtp, smtpPort, smtpOut = "";
let totpSecret = "";
const state = {};

function sql(statement) {
  return execFileSync("/usr/bin/mariadb", ["-h", env.BRV_MARIADB_HOST || "127.0.0.1", "-P", String(env.BRV_MARIADB_PORT),
    "-u", env.BRV_MARIADB_ROOT_USER, "-p" + env.BRV_MARIADB_ROOT_PASSWORD, "-N", "-B", "-e", statement], { encoding: "utf8" }).trim();
}

async function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function startSMTP() {
  smtpPort = await freePort();
  smtp = spawn("/usr/bin/python3", ["-m", "aiosmtpd", "-n", "-l", `127.0.0.1:${smtpPort}`, "-c", "aiosmtpd.handlers.Debugging"], { stdio: ["ignore", "pipe", "pipe"] });
  smtp.stdout.on("data", (d) => (smtpOut += d));
  smtp.stderr.on("data", (d) => (smtpOut += d));
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const c = net.connect(smtpPort, "127.0.0.1", () => (c.end(), resolve(true)));
      c.on("error", () => resolve(false));
    });
    if (up) return;
    await sleep(100);
  }
  throw new Error("aiosmtpd did not start: " + smtpOut);
}

// Screenshots of a screen, which must also name every form control it shows.
async function shots(page, name) {
  assert.deepEqual(await unnamedControls(page), [], `unnamed form controls on ${name}`);
  await screenshots(page, name);
}

// Every step needs the ones before it; a failed step makes the rest report why they cannot run.
function step(name, fn) {
  test(name, { skip }, async () => {
    if (state.failed) throw new Error(`an earlier step failed (${state.failed})`);
    try {
      await fn();
      s.guard.check(name);
    } catch (e) {
      state.failed = name;
      throw e;
    }
  });
}

before(async () => {
  if (skip) return;
  sql(`CREATE DATABASE ${shop}; USE ${shop}; CREATE TABLE orders (id INT PRIMARY KEY, item VARCHAR(60));
    INSERT INTO orders SELECT seq, CONCAT('item-', seq) FROM seq_1_to_3000;
    CREATE TABLE notes (id INT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, '${EVIL.replace(/'/g, "''")}');`);
  await startSMTP();
  server = await startServer();
  s = await openBrowser(server);
});
after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
  if (smtp) smtp.kill("SIGTERM");
  if (!skip) {
    try {
      sql(`DROP DATABASE IF EXISTS ${shop}; DROP DATABASE IF EXISTS ${restored};`);
    } catch {
      // The harness folder goes away with the run anyway.
    }
  }
});

step("setup with the token from the data folder, then sign out and in again", async () => {
  const { page } = s;
  await s.goto();
  await page.waitForSelector("#setup-form");
  await page.getByLabel("Setup token").fill(server.setupToken());
  await page.getByLabel("Admin username").fill(admin.username);
  await page.getByLabel("Email").fill(admin.email);
  await page.getByLabel("Password", { exact: true }).fill(admin.password);
  await page.getByLabel("Confirm password").fill(admin.password);
  await page.getByRole("button", { name: "Create admin account" }).click();
  await page.waitForSelector('.toast:has-text("Admin account created")');
  assert.equal(new URL(page.url()).hash, "#/servers");
  assert.equal(await pageReady(page), "Database servers");
  await signOutThroughUI(page);
  await signIn(s, admin);
  assert.equal(new URL(page.url()).hash, "#/servers");
});

step("TOTP enrolment on the profile page and a second sign-in with a code", async () => {
  const { page } = s;
  await page.click("#user-btn");
  await page.click('.dropdown-item:has-text("Profile & security")');
  assert.equal(await pageReady(page), "Profile & security");
  await page.getByRole("button", { name: "Enable 2FA" }).click();
  await page.locator("#totp-on-pass").fill(admin.password);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.waitForSelector(".modal img.qr");
  totpSecret = (await page.textContent(".modal .totp-secret")).trim();
  await page.getByLabel("Verification code").fill(totp(totpSecret));
  await page.getByRole("button", { name: "Enable", exact: true }).click();
  await page.waitForSelector('.toast:has-text("2FA enabled")');
  await signOutThroughUI(page);
  await page.fill("#login-user", admin.username);
  await page.fill("#login-pass", admin.password);
  await page.keyboard.press("Enter");
  await page.waitForSelector("#login-totp", { state: "visible" });
  assert.equal(await page.isVisible("#login-user"), false);
  await page.fill("#login-totp", totp(totpSecret, Date.now() + 30000));
  await page.keyboard.press("Enter");
  assert.equal(await pageReady(page), "Profile & security");
  assert.equal((await page.textContent(".card-head .badge")).trim(), "Enabled");
});

step("a MariaDB server is added and its connection tested", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Database servers")');
  await pageReady(page);
  await page.getByRole("button", { name: "Add server" }).click();
  const dlg = page.locator(".modal");
  const field = (n) => dlg.locator(`[name="${n}"]`);
  await field("name").fill(serverName);
  await field("engine").selectOption("mysql");
  await field("host").fill("127.0.0.1");
  await field("port").fill(String(env.BRV_MARIADB_PORT));
  await field("username").fill(env.BRV_MARIADB_ROOT_USER);
  await field("password").fill(env.BRV_MARIADB_ROOT_PASSWORD);
  await dlg.getByRole("button", { name: "Test connection" }).click();
  await dlg.locator("[data-test-result]").getByText("MariaDB").first().waitFor(LONG);
  await shots(page, "journey-server-test");
  await dlg.getByRole("button", { name: "Save" }).click();
  await page.waitForSelector('.toast:has-text("Server saved")');
  await page.getByText(serverName, { exact: true }).first().waitFor();
  assert.equal(await page.locator("#content img").count(), 0);
});

step("a local storage is added and tested", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Storage")');
  await pageReady(page);
  await page.getByRole("button", { name: "Add storage" }).click();
  await page.locator('.modal [data-type="local"]').click();
  const dlg = page.locator(".modal");
  await dlg.locator('[name="name"]').fill(storageName);
  state.storeDir = path.join(server.tmp, "store");
  fs.mkdirSync(state.storeDir, { recursive: true });
  await dlg.locator('[name="path"]').fill(state.storeDir);
  await dlg.getByRole("button", { name: "Test" }).click();
  await dlg.locator("[data-test-result] .alert.good").waitFor(LONG);
  await dlg.getByRole("button", { name: "Save" }).click();
  await page.waitForSelector('.toast:has-text("Storage saved")');
  await page.getByText(storageName, { exact: true }).first().waitFor();
});

step("a job is made in the editor and run; its log is followed live until success", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Backup jobs")');
  await pageReady(page);
  await s.goto("#/jobs/new");
  await pageReady(page);
  await page.getByLabel("Job name").fill(jobName);
  await page.locator('input[name="db_mode"][value="include"]').check();
  await page.locator(`input[name="databases"][value="${shop}"]`).check(LONG);
  await page.locator('input[name="target"]').first().check();
  await shots(page, "journey-job-editor");
  await page.locator("#je-save-run").click();
  await page.waitForFunction(() => /^#\/runs\/\d+$/.test(location.hash), null, LONG);
  state.runId = Number(new URL(page.url()).hash.split("/")[2]);
  assert.equal(await pageReady(page) !== "", true);
  // The log grows on the open page, without a reload, until the run has ended well.
  const marker = await page.evaluate(() => (window.__sameDocument = Math.random()));
  await page.locator("#content .badge.good:has-text('Success')").first().waitFor(LONG);
  await page.waitForFunction(() => /SUCCESS|success|completed/i.test(document.getElementById("run-log")?.textContent || ""), null, LONG);
  assert.equal(await page.evaluate(() => window.__sameDocument), marker);
  const logText = await page.textContent("#run-log");
  assert.match(logText, new RegExp(shop));
  await shots(page, "journey-run");
});

step("the finished backup is opened and a file downloaded", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Backups")');
  await pageReady(page);
  await page.locator(`a[href="#/runs/${state.runId}"]`).first().click();
  await pageReady(page);
  const link = page.locator('a[download]:has-text(".sql")').first();
  const [dl] = await Promise.all([page.waitForEvent("download"), link.click()]);
  const file = path.join(server.tmp, "download.sql");
  await dl.saveAs(file);
  const text = fs.readFileSync(file, "utf8");
  assert.match(text, /CREATE TABLE `orders`/);
  assert.match(text, /item-3000/);
  // The file as stored: zstd, and the same dump once decompressed.
  const [raw] = await Promise.all([page.waitForEvent("download"), page.locator('a[download]:has-text("Download")').first().click()]);
  const rawFile = path.join(server.tmp, "download.sql.zst");
  await raw.saveAs(rawFile);
  assert.ok(fs.readFileSync(rawFile).subarray(0, 4).equals(Buffer.from([0x28, 0xb5, 0x2f, 0xfd])), "zstd frame");
  assert.equal(execFileSync("zstd", ["-dc", rawFile], { encoding: "utf8" }), text);
});

step("a restore under new names is started and finishes", async () => {
  const { page } = s;
  await page.locator(`a[href="#/runs/${state.runId}/restore"]`).first().click();
  await pageReady(page);
  await page.locator("#rs-suffix").click();
  assert.equal(await page.inputValue(`.rs-as[data-db="${shop}"]`), restored);
  await shots(page, "journey-restore");
  await page.locator("#rs-start").click();
  // The page asks once more, naming what goes where.
  const confirm = page.locator('.modal:has-text("Confirm restore")');
  await confirm.waitFor();
  assert.match(await confirm.textContent(), new RegExp(`${shop} → ${restored}`));
  await confirm.getByRole("button", { name: "Restore", exact: true }).click();
  await page.waitForFunction(() => /^#\/restores\/\d+$/.test(location.hash) || document.querySelector(".toast.bad, .modal"), null, LONG);
  if (await page.$(".toast.bad, .modal")) {
    await page.screenshot({ path: path.join(server.tmp, "restore-stuck.png") });
    throw new Error("the restore did not start: " + (await page.textContent(".toast.bad, .modal")));
  }
  await pageReady(page);
  await page.locator("#content .badge.good:has-text('Success')").first().waitFor(LONG);
  assert.equal(sql(`SELECT COUNT(*) FROM ${restored}.orders`), "3000");
  assert.equal(sql(`SELECT body FROM ${restored}.notes WHERE id = 1`), EVIL);
});

step("a restore drill is defined and run", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Restore drills")');
  await pageReady(page);
  await s.goto("#/drills/new");
  await pageReady(page);
  await page.locator("#de-name").fill(uniq("drill"));
  await page.locator("#de-sandbox").selectOption({ index: 0 });
  await shots(page, "journey-drill-editor");
  await page.locator("#de-save-run").click();
  await page.waitForFunction(() => /^#\/drill-runs\/\d+$/.test(location.hash), null, LONG);
  await pageReady(page);
  await page.locator("#content .badge.good:has-text('Passed')").first().waitFor(LONG);
  await shots(page, "journey-drill-run");
});

step("an e-mail channel is added and tested against the SMTP server on loopback", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Notifications")');
  await pageReady(page);
  await page.getByRole("button", { name: "Add channel" }).click();
  await page.locator('.modal [data-type="email"]').click();
  const dlg = page.locator(".modal");
  const field = (n) => dlg.locator(`[name="${n}"]`);
  await field("name").fill("Ops mail");
  await field("host").fill("127.0.0.1");
  await field("port").fill(String(smtpPort));
  await field("security").selectOption("none");
  await field("from").fill("brevane@example.test");
  await field("to").fill("ops@example.test");
  await dlg.getByRole("button", { name: "Send test" }).click();
  await page.waitForSelector('.toast:has-text("Test notification sent")', LONG);
  for (let i = 0; i < 100 && !smtpOut.includes("END MESSAGE"); i++) await sleep(100);
  assert.match(smtpOut, /MESSAGE FOLLOWS[\s\S]*To: ops@example\.test[\s\S]*END MESSAGE/);
  await dlg.getByRole("button", { name: "Save" }).click();
  await page.waitForSelector('.toast:has-text("Saved")');
  await page.getByText("Ops mail", { exact: true }).first().waitFor();
});

step("a second user joins as operator and sees only what the role may", async () => {
  const { page } = s;
  await page.click('.nav-item:has-text("Users")');
  await pageReady(page);
  await page.getByRole("button", { name: "Add user" }).click();
  await page.getByLabel("Username").fill(operator.username);
  await page.getByLabel("Role").selectOption("operator");
  await page.getByLabel("Password (min. 8 characters)").fill(operator.password);
  await page.getByRole("button", { name: "Save" }).click();
  // The channel's "Saved" of the step before may still show: the user exists once the dialog has
  // closed and the list shows it.
  await page.waitForSelector(".modal", { state: "detached" });
  await page.waitForSelector('.toast:has-text("Saved")');
  await page.getByText(operator.username, { exact: true }).first().waitFor();

  const op = await openBrowser(server);
  try {
    await op.goto("#/jobs");
    await signIn(op, operator);
    assert.equal(await pageReady(op.page), "Backup jobs");
    const entries = await op.page.$$eval(".nav-item", (l) => l.map((e) => e.textContent.trim()));
    for (const hidden of ["Notifications", "Users", "Settings", "Audit log"]) assert.ok(!entries.includes(hidden), hidden);
    // The job made by the admin is there, its name as text.
    await op.page.getByText(jobName, { exact: true }).first().waitFor();
    op.guard.expect("GET", "/api/users", 403);
    op.guard.expect("GET", "/api/settings/sso", 403);
    await op.page.evaluate(() => (location.hash = "#/users"));
    await op.page.waitForSelector("#content .alert.bad");
    await shots(op.page, "journey-operator");
    op.guard.check("operator");
  } finally {
    await op.close();
  }
});
