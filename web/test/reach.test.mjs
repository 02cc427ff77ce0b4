// What a person must reach stays reachable: toasts never cover a dialog's buttons or a sticky save
// bar and go with the page they told of; the keyboard's focus goes where it is expected after a
// row menu's dialog, in the phone's menu drawer and through the skip link; on a phone the backup
// filters fold behind one button; the dashboard's warnings link to what they tell of and only new
// ones are announced.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, VIEWPORTS, THEMES, SCREENSHOT_DIR, uniq } from "./lib.mjs";
import { addDeadServer, addStorage, jobBody, sqlite, catalogue } from "./jobs-lib.mjs";

let server, api;
const browsers = [];
let storageName;
let failedJob;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  const srv = await addDeadServer(api, "db-reach");
  storageName = uniq("vault");
  const st = await addStorage(api, server, storageName);
  failedJob = await api.post("/jobs", jobBody({ name: "nightly-reach", server_id: srv.id, targets: [{ storage_id: st.id }] }));
  failedJob = failedJob.job || failedJob;
  // A failed last run gives the dashboard a warning about this job.
  await server.stop();
  sqlite(catalogue(server), `INSERT INTO runs (uuid, job_id, job_name, job_slug, server_id, server_name, method, type,
    status, "trigger", started_at, finished_at, size_bytes, dir_name, error) VALUES ('reach-1', ${failedJob.id},
    'nightly-reach', 'nightly-reach', ${srv.id}, 'db-reach', 'mysqldump', 'full', 'failed', 'schedule',
    strftime('%s','now') - 600, strftime('%s','now') - 590, 0, 'reach-1', 'access denied');`);
  await server.restart();
});

after(async () => {
  for (const b of browsers) await b.close().catch(() => {});
  if (server) await server.stop();
});

async function signedIn(route, viewport = VIEWPORTS[0]) {
  const s = await openBrowser(server, { viewport });
  browsers.push(s);
  await s.goto(route);
  await signIn(s, ADMIN);
  await pageReady(s.page);
  return s;
}

// Imports one of the UI's own modules inside the page (the instance the shell uses).
function ui(page) {
  return page.evaluateHandle(async () => {
    const src = document.querySelector('script[type="module"]').src;
    return await import(src.replace(/app\.js$/, "ui.js"));
  });
}

// The element at the middle of the locator's box: what a click there would reach.
async function topAt(page, locator) {
  const b = await locator.boundingBox();
  assert.ok(b, "the element is laid out");
  return page.evaluate(([x, y]) => {
    const e = document.elementFromPoint(x, y);
    return e ? e.closest("button, a, input, select, textarea, .toast")?.outerHTML.slice(0, 80) || e.tagName : "";
  }, [b.x + b.width / 2, b.y + b.height / 2]);
}

const overlap = (a, b) => a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test("toasts stay clear of a dialog's buttons and a sticky save bar, do not stack, and go with their page", async () => {
  for (const viewport of VIEWPORTS) {
    const s = await signedIn("#/storages", viewport);
    const { page, guard } = s;
    const m = await ui(page);
    // A dialog opens while toasts show: they move into it, above its buttons, and cover none of them.
    await page.evaluate((m) => {
      m.toast("Admin account created. Start by adding a database server and a storage.", "good", 60000);
      m.toast("A second message that is long enough to take two lines in a toast on a phone screen", "info", 60000);
    }, m);
    await page.getByRole("button", { name: /Add storage/ }).first().click();
    await page.locator(".modal").last().getByText("Local directory / NFS").first().click();
    const dlg = page.locator(".modal").last();
    await dlg.locator(".modal-foot").waitFor();
    await page.locator(".modal .toasts .toast").first().waitFor();
    for (const b of await dlg.locator(".modal-foot button, .modal-head button").all()) {
      const hit = await topAt(page, b);
      assert.ok(!/toast/.test(hit), `a toast covers a dialog button at ${viewport.name}: ${hit}`);
    }
    const foot = await dlg.locator(".modal-foot").boundingBox();
    for (const t of await page.locator(".toast").all()) assert.ok(!overlap(await t.boundingBox(), foot), "no toast over the footer");
    if (viewport === VIEWPORTS[0]) await screenshots(page, "reach-toast-in-dialog");
    await page.keyboard.press("Escape");
    await dlg.waitFor({ state: "detached" });
    // Back on the page the toasts are where they were, still showing.
    assert.equal(await page.locator("body > .toasts .toast").count(), 2);

    // The same message twice is shown once.
    await page.evaluate((m) => {
      m.toast("Server saved", "good", 60000);
      m.toast("Server saved", "good", 60000);
    }, m);
    assert.equal(await page.locator(".toast", { hasText: "Server saved" }).count(), 1);

    // A toast about the page (a run that finished) goes when the page is left; others stay.
    await page.evaluate((m) => m.toast("Backup #1 finished successfully", "good", 60000, { page: true }), m);
    await s.goto("#/jobs/new");
    await pageReady(page);
    assert.equal(await page.locator(".toast", { hasText: "Backup #1 finished" }).count(), 0);
    assert.equal(await page.locator(".toast", { hasText: "Server saved" }).count(), 1);

    // The job editor's sticky save bar at the bottom edge: toasts sit above it.
    const bar = page.locator(".save-bar");
    await bar.waitFor();
    await page.evaluate((m) => m.toast("Saved", "good", 60000), m);
    const barBox = await bar.boundingBox();
    for (const t of await page.locator(".toast").all()) assert.ok(!overlap(await t.boundingBox(), barBox), `a toast covers the save bar at ${viewport.name}`);
    for (const b of await bar.locator("button").all()) assert.ok(!/toast/.test(await topAt(page, b)), "the save bar's buttons are reachable");
    if (viewport === VIEWPORTS[1]) await screenshots(page, "reach-toast-save-bar");
    guard.check();
  }
});

test("a storage saved right after a passing test is not sent back to test it", async () => {
  const s = await signedIn("#/storages");
  const { page, guard } = s;
  const dir = server.tmp + "/" + storageName;
  async function open(name) {
    await page.getByRole("button", { name: /Add storage/ }).first().click();
    const pick = page.locator(".modal").last();
    await pick.getByText("Local directory / NFS").first().click();
    const dlg = page.locator(".modal").last();
    await dlg.getByLabel("Name").fill(name);
    await dlg.getByLabel("Path").fill(dir);
    return dlg;
  }
  let dlg = await open(uniq("tested"));
  await dlg.getByRole("button", { name: "Test", exact: true }).click();
  await dlg.locator("[data-test-result] .alert.good").waitFor({ timeout: 60000 });
  await dlg.getByRole("button", { name: "Save" }).click();
  await page.locator(".toast", { hasText: /^Storage saved$/ }).waitFor();
  // Changed after the test: the advice to test again stands.
  dlg = await open(uniq("changed"));
  await dlg.getByRole("button", { name: "Test", exact: true }).click();
  await dlg.locator("[data-test-result] .alert.good").waitFor({ timeout: 60000 });
  await dlg.getByLabel("Path").fill(dir + "/sub");
  await dlg.getByRole("button", { name: "Save" }).click();
  await page.locator(".toast", { hasText: "Storage saved — click Test to check it" }).waitFor();
  guard.check();
});

test("the keyboard: a row menu's dialog gives the focus back to the menu button, the drawer holds it, the skip link leads to the page", async () => {
  const s = await signedIn("#/storages");
  const { page, guard } = s;
  const more = page.getByRole("button", { name: `More actions for ${storageName}` });
  await more.focus();
  await page.keyboard.press("Enter");
  await page.locator(".dropdown-menu").waitFor();
  // Down to the item that opens a dialog, chosen by the keyboard.
  const items = await page.locator(".dropdown-item").allInnerTexts();
  const at = items.findIndex((t) => /Import backup catalog/.test(t));
  assert.ok(at >= 0, items.join(" | "));
  for (let i = 0; i < at; i++) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.locator(".modal").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".modal").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `More actions for ${storageName}`);

  // The first Tab of a page reaches the skip link, which moves the focus to the page's content.
  await s.goto("#/dashboard");
  await page.reload();
  await pageReady(page);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Skip to content");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "content");
  assert.match(page.url(), /#\/dashboard$/, "the skip link is no route");

  // At phone width the drawer takes the focus, keeps Tab inside and gives it back on Escape.
  await page.setViewportSize({ width: VIEWPORTS[1].width, height: VIEWPORTS[1].height });
  await page.locator("#menu-btn").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.classList.contains("drawer-open"));
  const inDrawer = () => page.evaluate(() => !!document.activeElement && document.getElementById("sidebar").contains(document.activeElement));
  assert.ok(await inDrawer(), "the focus moved into the drawer");
  const stops = await page.locator("#sidebar a[href], #sidebar button").count();
  for (let i = 0; i < stops + 3; i++) {
    await page.keyboard.press(i % 4 === 3 ? "Shift+Tab" : "Tab");
    assert.ok(await inDrawer(), `Tab ${i + 1} left the drawer for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
  }
  // The drawer exists only at this width: its screenshots are taken here, in both themes.
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const t of THEMES) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), t);
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `reach-drawer-phone-${t}.png`), animations: "disabled" });
  }
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.body.classList.contains("drawer-open"));
  assert.equal(await page.evaluate(() => document.activeElement?.id), "menu-btn");
  assert.equal(await page.evaluate(() => document.querySelector(".layout > .main").inert), false, "the page is usable again");
  // Picking a page in the drawer lands the focus on that page.
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.classList.contains("drawer-open"));
  await page.locator("#sidebar .nav-item", { hasText: "Storage" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => location.hash === "#/storages" && !document.body.classList.contains("drawer-open"));
  assert.equal(await page.evaluate(() => document.activeElement?.id), "content");
  guard.check();
});

test("on a phone the backup filters fold behind one button that counts them; the dashboard's warnings link and announce only news", async () => {
  const s = await signedIn("#/runs?status=failed", VIEWPORTS[1]);
  const { page, guard } = s;
  const toggle = page.locator("#runs-filters-toggle");
  await toggle.waitFor();
  assert.equal(await page.locator("#runs-filters").isVisible(), false, "folded at first");
  assert.equal(await page.locator("#runs-filter-count").textContent(), "1");
  const firstRow = await page.locator(".runs-table tbody tr, .runs-page .empty").first().boundingBox();
  assert.ok(firstRow.y < VIEWPORTS[1].height / 2, `the list starts in the first half of the screen (at ${firstRow.y})`);
  await screenshots(page, "reach-runs-folded");
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-expanded"), "true");
  await page.locator("#runs-type").selectOption("full");
  await page.waitForFunction(() => document.getElementById("runs-filter-count").textContent === "2");
  assert.equal(await toggle.getAttribute("aria-label"), "Filters, 2 set");
  await screenshots(page, "reach-runs-unfolded");
  // At a desktop width the filters show as a row with no button.
  await page.setViewportSize({ width: VIEWPORTS[0].width, height: VIEWPORTS[0].height });
  assert.equal(await toggle.isVisible(), false);
  assert.equal(await page.locator("#runs-q").isVisible(), true);

  await s.goto("#/dashboard");
  await pageReady(page);
  const box = page.locator(".dash-warning", { hasText: 'Job "nightly-reach": last run FAILED' });
  await box.waitFor();
  assert.equal(await box.locator("a").getAttribute("href"), `#/runs?job_id=${failedJob.id}`);
  assert.equal(await box.getAttribute("role"), "alert", "a warning new to the page is announced");
  // At the next refresh the same warning is no news.
  await page.waitForFunction(() => !document.querySelector(".dash-warning").hasAttribute("role"), null, { timeout: 30000 });
  await screenshots(page, "reach-dashboard-warning");
  await box.locator("a").click();
  await page.waitForFunction((id) => location.hash === `#/runs?job_id=${id}`, failedJob.id);
  guard.check();
});
