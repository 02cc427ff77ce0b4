// The jobs list and the job editor against a real server and the MariaDB harness: a job made
// with the keyboard alone, the API's refusals beside their fields, cron descriptions and
// previews, a backup started from the list, markup in a job name, pausing, deleting with typed
// confirmation, duplicates without the passphrase, and what operators and viewers may do.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN, SOURCE_DIR, uniq } from "./lib.mjs";
import { requireHarness, createDatabase, dropDatabase, addServer, addDeadServer, addStorage, jobBody, waitRun, shots } from "./jobs-lib.mjs";

const XSS = "<img src=x onerror=alert(1)>";
let server, api, s, srv, dead, store, db;

before(async () => {
  requireHarness();
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
  db = createDatabase();
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  if (db) dropDatabase(db);
});

// The run page belongs to another area of the UI. Where its script is not in this tree, a fake
// page stands in for it, so that the shell does not reload the whole page on the way there.
async function fakeRunPageIfMissing(page) {
  if (fs.existsSync(path.join(SOURCE_DIR, "web/assets/js/pages/rundetail.js"))) return;
  await page.route(/\/js\/pages\/rundetail\.js$/, (route) =>
    route.fulfill({ contentType: "text/javascript", body: "export function render(ctx) { ctx.el.textContent = 'run ' + ctx.params.id; }" }),
  );
}

// Goes to a hash; a question about unsaved changes in the editor being left is answered "leave".
async function go(hash) {
  const { page } = s;
  await page.evaluate((h) => (location.hash = h), hash);
  const dialog = page.locator(".modal", { hasText: "Unsaved changes" });
  await Promise.race([dialog.waitFor(), page.waitForFunction((h) => location.hash === h, hash)]);
  if (await dialog.count()) await dialog.getByRole("button", { name: "Leave page" }).click();
  await page.waitForFunction((h) => location.hash === h, hash);
  await pageReady(page);
}

// A fresh editor: by way of the list, so that the same hash twice still draws the page again.
async function openEditor(hash = "#/jobs/new") {
  await go("#/jobs");
  await go(hash);
  await s.page.waitForSelector("#je-name");
  // Typing starts once the server's inspection has answered and its part of the form is drawn.
  await s.page.waitForFunction(() => !document.body.textContent.includes("Checking connection…"));
}

const toastSaying = (page, text) => page.locator(".toast", { hasText: text }).waitFor();

// A number field's new value, typed over the old one with the keyboard as a user would.
async function setNumber(page, sel, value) {
  await page.focus(sel);
  await page.keyboard.press("Control+A");
  await page.keyboard.type(value);
  assert.equal(await page.inputValue(sel), value);
}

// Leaves the edited editor through Cancel, which asks first about the unsaved changes.
async function leaveEditor() {
  const { page } = s;
  await page.click(".save-bar a.btn");
  const dialog = page.getByRole("dialog", { name: "Unsaved changes" });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /This job has unsaved changes\. Leave without saving\?/);
  assert.match(page.url(), /#\/jobs\/new(\?clone=\d+)?$/, "the editor's address stays while the question is open");
  await dialog.getByRole("button", { name: "Leave page" }).click();
  await page.waitForFunction(() => location.hash === "#/jobs");
  await pageReady(page);
}

test("the jobs page and the editor before any server or storage exists", async () => {
  const { page, guard } = s;
  await s.goto("#/jobs");
  assert.equal(await pageReady(page), "Backup jobs");
  await page.waitForSelector('[data-part="list"] .empty');
  assert.match(await page.innerText('[data-part="list"]'), /No backup jobs yet\. A job defines which server to back up, how, where to store it and how long to keep it\./);
  assert.equal(await page.getAttribute('[data-part="list"] a.btn', "href"), "#/jobs/new");
  await shots(page, "jobs-empty");
  await openEditor();
  assert.match(await page.innerText("#content .alert.warn"), /at least one database server and one storage/);
  await shots(page, "jobedit-empty");
  guard.check("empty pages");
  // Named so that the reachable server comes first in the editor's list.
  srv = await addServer(api, uniq("a_primary"));
  dead = await addDeadServer(api, uniq("z_dead"));
  store = await addStorage(api, server);
});

test("a job is created with the keyboard alone, and every control of the editor is reachable", async () => {
  const { page, guard } = s;
  await openEditor();
  const name = uniq("keyboard");
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("href") || document.activeElement?.tagName);
  const visited = new Set();
  const tabTo = async (id, limit = 120) => {
    for (let i = 0; i < limit; i++) {
      const f = await focused();
      visited.add(f);
      if (f === id) return;
      await page.keyboard.press("Tab");
    }
    throw new Error(`Tab never reached ${id}; visited ${[...visited].join(" ")}`);
  };
  await tabTo("je-name");
  await page.keyboard.type(name);
  assert.match(await page.locator("#je-server_id option:checked").innerText(), new RegExp(`^${srv.name} — MySQL / MariaDB · 127\\.0\\.0\\.1:\\d+`));
  await tabTo("je-check-server");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-check-result] span");
  assert.match(await page.innerText("[data-check-result]"), /^Connected: \S+/);
  assert.equal(await focused(), "je-check-server", "focus stays on the button after the check");
  // After the check every method card says whether it can run against this server.
  assert.equal(await page.locator(".method-card .method-card-head .badge").count(), 3);
  await tabTo("je-method-mysqldump");
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.activeElement?.id === "je-method-mydumper");
  await page.keyboard.press("ArrowLeft");
  await page.waitForFunction(() => document.activeElement?.id === "je-method-mysqldump" && document.activeElement.checked);
  await tabTo("je-db_mode-all");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.activeElement?.id === "je-db_mode-include");
  await page.waitForSelector(`input[name="databases"][value="${db}"]`);
  for (let i = 0; i < 200 && (await page.evaluate(() => document.activeElement?.value)) !== db; i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Space");
  assert.ok(await page.isChecked(`input[name="databases"][value="${db}"]`));
  await tabTo("je-schedule-preset");
  await page.keyboard.type("Every 6"); // the list's type-to-select picks "Every 6 hours"
  await page.waitForFunction(() => document.getElementById("je-schedule").value === "0 */6 * * *");
  assert.equal(await page.innerText('[data-desc="schedule"]'), "Every 6 hours (minute 0)");
  await tabTo("je-encrypt");
  await page.keyboard.press("Space");
  await page.waitForSelector("#je-passphrase");
  await tabTo("je-passphrase");
  await page.keyboard.type("correct horse battery");
  await tabTo(`je-tkl-${store.id}`);
  await page.keyboard.type("3");
  await tabTo("je-adv-summary");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("details[data-sec=advanced]").open);
  await tabTo("je-verify_mode");
  await tabTo("je-notify_success");
  await page.keyboard.press("Space");
  await tabTo("je-save");
  await shots(page, "jobedit-filled");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => location.hash === "#/jobs");
  await toastSaying(page, "Job created");
  for (const id of ["je-jump-general", "je-jump-notifications", "je-server_id", "je-schedule", "je-compression", "je-save-run", "#/jobs"])
    assert.ok(visited.has(id), `${id} is reachable with Tab`);

  const job = (await api.get("/jobs")).map((v) => v.job).find((j) => j.name === name);
  assert.ok(job, "the job is stored");
  assert.equal(job.method, "mysqldump");
  assert.equal(job.db_mode, "include");
  assert.deepEqual(job.databases, [db]);
  assert.equal(job.schedule, "0 */6 * * *");
  assert.equal(job.encrypt, true);
  assert.equal(job.has_passphrase, true);
  assert.deepEqual(job.targets.map((t) => [t.storage_id, t.retention && t.retention.keep_last]), [[store.id, 3]]);
  assert.equal(job.notify_success, true);
  assert.equal(job.options.verify_mode, "one");
  guard.check("keyboard job");
});

test("the API's refusals are shown beside the field they concern", async () => {
  const { page, guard } = s;
  const taken = await api.post("/jobs", jobBody({ server_id: srv.id, targets: [{ storage_id: store.id }] }));
  const cases = [
    { field: "name", message: /^a job with this name already exists$/, fill: async () => page.fill("#je-name", taken.job.name.toUpperCase()) },
    { field: "schedule", message: /^full schedule: invalid cron expression: /, fill: async () => page.fill("#je-schedule", "61 * * * *") },
    {
      field: "passphrase",
      message: /^the encryption passphrase must be at least 8 characters$/,
      fill: async () => {
        await page.check("#je-encrypt");
        await page.fill("#je-passphrase", "short");
      },
    },
    { field: "targets", message: /^select at least one target storage$/, fill: async () => page.uncheck(`#je-target-${store.id}`) },
    { field: "exclude_tables", message: /^excluded tables must be in database\.table form: orders$/, fill: async () => page.fill("#je-exclude_tables", "orders") },
    {
      field: "databases",
      message: /^no databases selected$/,
      fill: async () => {
        await page.check("#je-db_mode-include");
        await page.waitForSelector(`input[name="databases"][value="${db}"]`);
      },
    },
  ];
  for (const c of cases) {
    await openEditor();
    await page.fill("#je-name", uniq("refused"));
    await c.fill();
    guard.expect("POST", "/api/jobs", 400);
    await page.click("#je-save");
    const err = page.locator(`#je-err-${c.field}`);
    await err.waitFor();
    assert.match((await err.innerText()).trim(), c.message, c.field);
    // The message sits inside the field's own block, the control points at it, and the box at
    // the top says the same.
    assert.equal(await err.evaluate((e) => !!e.closest(".field, fieldset")), true);
    const described = await page.locator(`[aria-describedby~="je-err-${c.field}"]`).count();
    assert.ok(described >= 1, `${c.field}: a control is described by the message`);
    assert.match(await page.innerText(".form-error"), c.message);
    assert.match(page.url(), /#\/jobs\/new$/);
    if (c.field === "passphrase") await shots(page, "jobedit-refused");
    await leaveEditor();
  }
  guard.check("refusals");
});

test("cron expressions are described, previewed and set by presets", async () => {
  const { page, guard } = s;
  await openEditor();
  const desc = () => page.innerText('[data-desc="schedule"]');
  const preview = () => page.innerText('[data-preview="schedule"]');
  for (const [expr, text] of [
    ["0 3 * * 1-5", "Mon–Fri weekly at 03:00"],
    ["*/15 * * * *", "Every 15 minutes"],
    ["0 1,13 * * *", "Daily at 01:00, 13:00"],
    ["5 */6 * * *", "Every 6 hours (minute 5)"],
    ["0 0 1 1 * 2026", "0 0 1 1 * 2026"],
  ]) {
    await page.fill("#je-schedule", expr);
    assert.equal(await desc(), text, expr);
  }
  await page.fill("#je-schedule", "*/15 * * * *");
  await page.waitForFunction(() => /^Next runs: /.test(document.querySelector('[data-preview="schedule"]').textContent));
  assert.equal((await preview()).replace("Next runs: ", "").split(", ").length, 3);
  await page.fill("#je-schedule", "61 * * * *");
  await page.waitForSelector('[data-preview="schedule"] .text-bad');
  assert.match(await preview(), /^invalid cron expression: /);
  // The max-age help follows the schedule's preview.
  await page.selectOption("#je-schedule-preset", { label: "Daily at 02:00" });
  assert.equal(await page.inputValue("#je-schedule"), "0 2 * * *");
  await page.waitForFunction(() => /^0 = automatic: 37h 00m with this schedule \(1\.5 × the time between two runs \+ 1h 00m grace from Settings\)/.test(document.querySelector("[data-maxage-help]").textContent));
  await page.selectOption("#je-schedule-preset", { label: "Manual only" });
  assert.equal(await page.inputValue("#je-schedule"), "");
  assert.equal(await desc(), "Manual only");
  assert.equal((await preview()).trim(), "");
  assert.match(await page.innerText("[data-maxage-help]"), /^This job has no schedule: set a max age/);
  // A method with incremental backups has a second schedule with its own presets.
  await page.check("#je-method-physical");
  await page.waitForSelector("#je-incr_schedule");
  assert.match(await page.innerText('label[for="je-schedule"]'), /^FULL backup schedule \(cron\)/);
  assert.equal(await page.innerText('label[for="je-incr_schedule"]'), "Incremental schedule");
  await page.selectOption("#je-incr_schedule-preset", { label: "Every 2 hours (08:00–20:00)" });
  assert.equal(await page.inputValue("#je-incr_schedule"), "0 8-20/2 * * *");
  assert.equal(await page.locator("#je-sec-databases input").count(), 0, "a physical backup has no database choice");
  await leaveEditor();
  guard.check("cron");
});

test("a backup started from the jobs list opens its run; a failed run and a markup name are shown as such", async () => {
  const { page, guard } = s;
  const good = await api.post("/jobs", jobBody({ server_id: srv.id, db_mode: "include", databases: [db], targets: [{ storage_id: store.id }] }));
  const bad = await api.post("/jobs", jobBody({ name: XSS, server_id: dead.id, targets: [{ storage_id: store.id }] }));
  const phys = await api.post("/jobs", jobBody({ method: "physical", server_id: srv.id, schedule: "", targets: [{ storage_id: store.id }] }));
  const failed = await waitRun(api, (await api.post(`/jobs/${bad.job.id}/run`, {})).id);
  assert.equal(failed.status, "failed");

  await s.goto("#/jobs");
  await pageReady(page);
  const row = (id) => page.locator(`tr[data-job="${id}"]`);
  await row(bad.job.id).waitFor();
  assert.equal(await row(bad.job.id).locator(".jobs-name a").first().innerText(), XSS);
  assert.equal(await row(bad.job.id).locator(".badge.bad", { hasText: "Failed" }).count(), 1);
  assert.equal(await row(bad.job.id).locator(`a[href="#/runs/${failed.id}"]`).count(), 1);
  assert.match(await row(bad.job.id).innerText(), /Daily at 02:00/);
  assert.match(await row(phys.job.id).innerText(), /Manual only[\s\S]*never run/);
  assert.equal(await page.locator("#content img").count(), 0);
  await shots(page, "jobs");

  // The physical job asks which backup; Escape closes the menu again.
  await row(phys.job.id).getByRole("button", { name: `Run ${phys.job.name}` }).click();
  const menu = page.locator(".dropdown-menu");
  assert.deepEqual((await menu.locator(".dropdown-item").allInnerTexts()).map((t) => t.trim()), ["Full backup", "Incremental backup"]);
  await page.keyboard.press("Escape");
  assert.equal(await menu.count(), 0);

  await fakeRunPageIfMissing(page);
  await row(good.job.id).getByRole("button", { name: `Run ${good.job.name}` }).click();
  await page.waitForFunction(() => /^#\/runs\/\d+$/.test(location.hash));
  const runId = Number((await page.evaluate(() => location.hash)).split("/")[2]);
  await page.waitForSelector(".toast", { hasText: `Started full backup — #${runId}` });
  const run = await waitRun(api, runId);
  assert.equal(run.job_id, good.job.id);
  assert.equal(run.trigger, "manual");
  assert.equal(run.status, "success", run.error);

  // "Save & run now" stores the change and starts a full backup at once.
  await openEditor(`#/jobs/${good.job.id}/edit`);
  await setNumber(page, "#je-timeout_minutes", "30");
  await page.click("#je-save-run");
  await page.waitForFunction((prev) => /^#\/runs\/\d+$/.test(location.hash) && location.hash !== prev, `#/runs/${runId}`);
  const second = Number((await page.evaluate(() => location.hash)).split("/")[2]);
  await toastSaying(page, "Job saved");
  assert.equal((await api.get(`/jobs/${good.job.id}`)).job.timeout_minutes, 30);
  const again = await waitRun(api, second);
  assert.deepEqual([again.job_id, again.type, again.status], [good.job.id, "full", "success"]);

  // The editor of the markup-named job shows the name as text in its title and field.
  await openEditor(`#/jobs/${bad.job.id}/edit`);
  assert.equal(await page.inputValue("#je-name"), XSS);
  assert.equal((await page.innerText("#page-title")).trim().split("\n").pop().replace(/^.*›\s*/, ""), `Edit job: ${XSS}`);
  assert.equal(await page.locator("#content img, #page-title img").count(), 0);
  await shots(page, "jobedit-edit");
  guard.check("run from list");
});

test("pausing the schedule, and deleting a job with its backups after typing its name", async () => {
  const { page, guard } = s;
  const job = await api.post("/jobs", jobBody({ server_id: srv.id, db_mode: "include", databases: [db], targets: [{ storage_id: store.id }] }));
  await waitRun(api, (await api.post(`/jobs/${job.job.id}/run`, {})).id);
  await waitRun(api, (await api.post(`/jobs/${job.job.id}/run`, {})).id);
  await s.goto("#/jobs");
  await pageReady(page);
  const row = page.locator(`tr[data-job="${job.job.id}"]`);
  await row.waitFor();
  const menu = async () => {
    await row.getByRole("button", { name: `More actions for ${job.job.name}` }).click();
    const m = page.locator(".dropdown-menu");
    await m.waitFor().catch(async () => {
      await page.screenshot({ path: "/tmp/uij-pw/menu-fail.png" });
      console.log("menu not open; rows:", await page.locator("tr[data-job]").count(), await page.evaluate(() => [scrollY, innerHeight, document.activeElement?.outerHTML.slice(0, 120)]));
    });
    return m;
  };
  await (await menu()).getByRole("menuitem", { name: "Pause schedule" }).click();
  await toastSaying(page, "Schedule paused");
  await row.locator(".badge", { hasText: "Disabled" }).waitFor();
  assert.equal((await row.locator('td[data-label="Next run"]').innerText()).trim(), "—");
  assert.equal((await api.get(`/jobs/${job.job.id}`)).job.enabled, false);

  await (await menu()).getByRole("menuitem", { name: "Delete job" }).click();
  const dlg = page.getByRole("dialog", { name: "Delete job" });
  assert.match(await dlg.innerText(), new RegExp(`Delete job ${job.job.name}\\? Its schedule will stop\\.`));
  await dlg.locator('input[name="delete_backups"]').check();
  await dlg.getByRole("button", { name: "Delete job" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete all backups" });
  assert.match(await confirm.innerText(), new RegExp(`This cannot be undone\\. Every backup of ${job.job.name} will be deleted from storage\\.`));
  const permanent = confirm.getByRole("button", { name: "Delete permanently" });
  const typed = confirm.locator('input[name="confirm_text"]');
  for (const wrong of ["", job.job.name.slice(0, -1), job.job.name.toUpperCase(), job.job.name + "x"]) {
    await typed.fill(wrong);
    assert.equal(await permanent.isDisabled(), true, `"${wrong}" keeps the button disabled`);
  }
  await typed.fill(`  ${job.job.name} `);
  assert.equal(await permanent.isDisabled(), false);
  await permanent.click();
  await toastSaying(page, "Job deleted along with 2 backups");
  await row.waitFor({ state: "detached" });
  assert.equal((await api.get("/jobs")).some((v) => v.job.id === job.job.id), false);
  const runs = await api.get(`/runs?job_id=${job.job.id}`).catch(() => ({ items: [] }));
  assert.ok((runs.items || []).every((r) => r.status === "deleted"), "its backups are gone");
  guard.check("pause and delete");
});

test("a duplicate never carries the passphrase, and encryption without one is refused beside the field", async () => {
  const { page, guard } = s;
  const job = await api.post("/jobs", jobBody({ server_id: srv.id, encrypt: true, passphrase: "long enough secret", targets: [{ storage_id: store.id }] }));
  await s.goto("#/jobs");
  await pageReady(page);
  await page.locator(`tr[data-job="${job.job.id}"]`).getByRole("button", { name: `More actions for ${job.job.name}` }).click();
  await page.locator(".dropdown-menu").getByRole("menuitem", { name: "Duplicate" }).click();
  await page.waitForSelector("#je-name");
  assert.equal(await page.inputValue("#je-name"), `${job.job.name} (copy)`);
  assert.equal(await page.isChecked("#je-encrypt"), false);
  await page.check("#je-encrypt");
  await page.waitForSelector("#je-passphrase");
  assert.equal(await page.getAttribute("#je-passphrase", "placeholder"), "at least 8 characters");
  guard.expect("POST", "/api/jobs", 400);
  await page.click("#je-save");
  await page.locator("#je-err-passphrase").waitFor();
  assert.equal((await page.innerText("#je-err-passphrase")).trim(), "a passphrase is required when encryption is enabled");
  await leaveEditor();
  guard.check("duplicate");
});

test("an operator saves a job whose commands an admin set; a viewer only reads", async () => {
  const job = await api.post("/jobs", jobBody({ server_id: srv.id, targets: [{ storage_id: store.id }], options: { pre_command: "echo before", extra_args: " --quick " } }));
  const op = { username: uniq("op"), password: "Operator-pass-1", role: "operator" };
  const viewer = { username: uniq("viewer"), password: "Viewer-pass-1", role: "viewer" };
  for (const u of [op, viewer]) await api.post("/users", { username: u.username, email: "", role: u.role, password: u.password });

  const o = await openBrowser(server);
  try {
    await o.goto();
    await signIn(o, op);
    await o.goto(`#/jobs/${job.job.id}/edit`);
    await pageReady(o.page);
    await o.page.waitForSelector("#je-name");
    await o.page.click("#je-adv-summary");
    assert.equal(await o.page.isDisabled("#je-pre_command"), true);
    assert.equal(await o.page.inputValue("#je-pre_command"), "echo before");
    assert.match(await o.page.innerText('label[for="je-extra_args"]'), /— admin only/);
    await setNumber(o.page, "#je-timeout_minutes", "45");
    await o.page.click("#je-save");
    await o.page.waitForFunction(() => location.hash === "#/jobs");
    await toastSaying(o.page, "Job saved");
    const saved = (await api.get(`/jobs/${job.job.id}`)).job;
    assert.equal(saved.timeout_minutes, 45);
    assert.equal(saved.options.pre_command, "echo before");
    assert.equal(saved.options.extra_args, " --quick ");
    o.guard.check("operator");
  } finally {
    await o.close();
  }

  const v = await openBrowser(server);
  try {
    await v.goto();
    await signIn(v, viewer);
    await v.goto("#/jobs");
    await pageReady(v.page);
    await v.page.locator(`tr[data-job="${job.job.id}"]`).waitFor();
    assert.equal(await v.page.locator("#content button", { hasText: "Run" }).count(), 0);
    assert.equal(await v.page.locator("#content a", { hasText: "New job" }).count(), 0);
    await v.goto(`#/jobs/${job.job.id}/edit`);
    await pageReady(v.page);
    await v.page.waitForSelector("#content .alert");
    assert.equal((await v.page.innerText("#content")).trim(), "You have read-only access.");
    v.guard.check("viewer");
  } finally {
    await v.close();
  }
});
