// The users page: the list, adding and editing in one dialog with the server's refusals next to
// their fields, the second-factor reset and deletion, and an operator who sees only what the
// role may.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, totp, uniq, unnamedControls } from "./lib.mjs";

let server;
let admin; // the admin's browser
let api; // the admin's API session
const browsers = [];
const operator = { username: uniq("op"), password: "Operator-pass-1" };
const EVIL = "<img src=x onerror=alert(1)>";

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  admin = await openBrowser(server);
  browsers.push(admin);
  await admin.goto("#/users");
  await signIn(admin, ADMIN);
  assert.equal(await pageReady(admin.page), "Users");
});
after(async () => {
  for (const b of browsers) await b.close().catch(() => {});
  if (server) await server.stop();
});

const row = (name) => `.users-table tr:has(.name:text-is("${name}"))`;

test("the list marks the signed-in admin's own row and lists the roles", async () => {
  const { page, guard } = admin;
  assert.match(await page.textContent(".page-head"), /Sign-in accounts and permissions/);
  const mine = row(ADMIN.username);
  assert.equal((await page.textContent(`${mine} .badge.accent`)).trim(), "you");
  assert.equal(await page.$(`${mine} [data-act="delete"]`), null);
  assert.ok(await page.$(`${mine} [data-act="edit"]`));
  assert.equal(await page.$(`${mine} [data-act="reset2fa"]`), null);
  assert.match(await page.textContent(mine), /Admin\s*Off\s*Active/);
  assert.match(await page.textContent(`${mine} td:nth-child(5)`), /just now|min ago/);
  assert.deepEqual(await page.$$eval(".role-list dt", (l) => l.map((e) => e.textContent)), ["Admin", "Operator", "Viewer"]);
  assert.match(await page.textContent(".role-list"), /Read-only: dashboard, history, logs/);
  guard.check();
});

test("adding a user: the browser stops a missing password, the server's refusal shows next to its field, then the operator is created", async () => {
  const { page, guard } = admin;
  const posts = [];
  const onReq = (r) => r.method() === "POST" && r.url().endsWith("/api/users") && posts.push(r);
  page.on("request", onReq);
  await page.click('button:has-text("Add user")');
  await page.waitForSelector('.modal h2:text-is("Add user")');
  // The first field has the focus and every control is named by its label.
  assert.equal(await page.evaluate(() => document.activeElement.name), "username");
  assert.equal(await page.inputValue(".modal select[name=role]"), "operator");
  assert.ok(await page.getByLabel("Password (min. 8 characters)").isVisible());
  assert.deepEqual(await unnamedControls(page), [], "users-add");
  await screenshots(page, "users-add");

  await page.keyboard.type("ab");
  await page.keyboard.press("Enter");
  assert.equal(posts.length, 0, "a required password stops the form in the browser");

  guard.expect("POST", "/api/users", 400);
  await page.getByLabel("Password (min. 8 characters)").fill(operator.password);
  await page.keyboard.press("Enter");
  await page.waitForSelector(".modal .field-error");
  assert.equal((await page.textContent(".modal #u-username ~ .field-error, .modal .field:has(#u-username) + .field-error")).trim(), "username must be 3-64 characters: letters, digits, _ . @ -");
  assert.equal(await page.getAttribute("#u-username", "aria-invalid"), "true");
  assert.equal(posts.length, 1);
  assert.ok(await page.isVisible(".modal"));

  await page.fill("#u-username", operator.username);
  await page.fill("#u-email", "op@example.test");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.toast:has-text("Saved")');
  await page.waitForSelector(".modal", { state: "detached" });
  await page.waitForSelector(row(operator.username));
  assert.match(await page.textContent(row(operator.username)), /op@example\.test\s*Operator\s*Off\s*Active\s*never/);
  page.off("request", onReq);
  guard.check();
});

test("catalogue text shows as text: an e-mail address holding markup fires nothing", async () => {
  const { page, guard } = admin;
  const list = await api.get("/users");
  const op = list.find((u) => u.username === operator.username);
  await api.put(`/users/${op.id}`, { email: EVIL });
  await page.reload();
  await pageReady(page);
  assert.equal((await page.textContent(`${row(operator.username)} .small`)).trim(), EVIL);
  assert.equal(await page.$(`${row(operator.username)} img`), null);
  await api.put(`/users/${op.id}`, { email: "op@example.test" });
  await page.reload();
  await pageReady(page);
  guard.check();
});

test("editing: locking one's own account and demoting the last admin are refused inside the dialog", async () => {
  const { page, guard } = admin;
  await page.click(`${row(ADMIN.username)} [data-act="edit"]`);
  await page.waitForSelector(`.modal h2:text-is("Edit: ${ADMIN.username}")`);
  assert.equal(await page.getAttribute("#u-username", "readonly"), "");
  assert.ok(await page.getByLabel("New password (leave blank to keep)").isVisible());
  assert.equal(await page.$("#u-unlink"), null, "no unlink box for an account without single sign-on");
  assert.deepEqual(await unnamedControls(page), [], "users-edit");
  await screenshots(page, "users-edit");

  guard.expect("PUT", /^\/api\/users\/\d+$/, 400);
  await page.check("#u-disabled");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.modal .field-error:has-text("you cannot lock your own account")');
  await page.uncheck("#u-disabled");

  guard.expect("PUT", /^\/api\/users\/\d+$/, 400);
  await page.selectOption(".modal select[name=role]", "viewer");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.modal :text("there must be at least one active admin")');
  assert.ok(await page.isVisible(".modal"));
  await page.keyboard.press("Escape");
  await page.waitForSelector(".modal", { state: "detached" });
  assert.match(await page.textContent(row(ADMIN.username)), /Admin/);
  guard.check();
});

test("the operator signs in and sees only what the role may", async () => {
  const op = await openBrowser(server);
  browsers.push(op);
  await op.goto("#/profile");
  await signIn(op, operator);
  assert.equal(await pageReady(op.page), "Profile & security");
  assert.match(await op.page.textContent("#content .page-head .sub"), new RegExp(`${operator.username} · operator`));
  const entries = await op.page.$$eval(".nav-item", (l) => l.map((e) => e.textContent.trim()));
  for (const hidden of ["Notifications", "Users", "Settings", "Audit log"]) assert.ok(!entries.includes(hidden), hidden);
  assert.ok(entries.includes("Database servers") && entries.includes("System"));
  // Opening the users page by hand shows the server's refusal in the content area.
  op.guard.expect("GET", "/api/users", 403);
  op.guard.expect("GET", "/api/settings/sso", 403);
  await op.page.evaluate(() => (location.hash = "#/users"));
  await op.page.waitForSelector("#content .alert.bad");
  assert.match(await op.page.textContent("#content .alert.bad"), /admin/i);
  assert.equal(await op.page.$('button:has-text("Add user")'), null);
  assert.deepEqual(await unnamedControls(op.page), [], "users-forbidden");
  await screenshots(op.page, "users-forbidden");
  op.guard.check();
});

test("reset 2FA appears only for a user with TOTP on, and asks before it acts", async () => {
  const { page, guard } = admin;
  assert.equal(await page.$(`${row(operator.username)} [data-act="reset2fa"]`), null);
  const opApi = new ApiClient(server);
  await opApi.login(operator.username, operator.password);
  const { secret } = await opApi.post("/me/totp/setup", { password: operator.password });
  await opApi.post("/me/totp/enable", { code: totp(secret) });
  await page.reload();
  await pageReady(page);
  assert.match(await page.textContent(`${row(operator.username)} td:nth-child(3)`), /On/);
  await page.click(`${row(operator.username)} [data-act="reset2fa"]`);
  await page.waitForSelector('.modal h2:text-is("Reset 2FA")');
  assert.equal((await page.textContent(".modal .confirm-msg")).trim(), `Disable two-factor authentication for ${operator.username}? (e.g. if they lost their phone)`);
  assert.equal((await page.textContent(".modal .confirm-msg strong")).trim(), operator.username);
  await page.click('.modal button:has-text("Cancel")');
  assert.match(await page.textContent(`${row(operator.username)} td:nth-child(3)`), /On/);
  await page.click(`${row(operator.username)} [data-act="reset2fa"]`);
  await page.click('.modal button:has-text("Disable 2FA")');
  await page.waitForSelector('.toast:has-text("2FA disabled")');
  await page.waitForSelector(`${row(operator.username)} td:nth-child(3):has-text("Off")`);
  assert.equal(await page.$(`${row(operator.username)} [data-act="reset2fa"]`), null);
  assert.equal((await api.get("/users")).find((u) => u.username === operator.username).totp_enabled, false);
  guard.check();
});

test("locking a user ends its sessions; deleting asks in a danger box", async () => {
  const { page, guard } = admin;
  const opApi = new ApiClient(server);
  await opApi.login(operator.username, operator.password);
  await page.click(`${row(operator.username)} [data-act="edit"]`);
  await page.check("#u-disabled");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.toast:has-text("Saved")');
  await page.waitForSelector(`${row(operator.username)} .badge.bad:has-text("Locked")`);
  await assert.rejects(opApi.get("/me"), (e) => e.status === 401);
  assert.deepEqual(await unnamedControls(page), [], "users");
  await screenshots(page, "users");

  await page.click(`${row(operator.username)} [data-act="delete"]`);
  await page.waitForSelector('.modal h2:text-is("Delete user")');
  assert.equal((await page.textContent(".modal .confirm-msg")).trim(), `Delete account ${operator.username}?`);
  assert.ok(await page.$eval('.modal button:has-text("Delete")', (b) => b.classList.contains("danger")));
  await page.click('.modal button:has-text("Delete")');
  await page.waitForSelector('.toast:has-text("Deleted")');
  await page.waitForSelector(row(operator.username), { state: "detached" });
  assert.equal((await api.get("/users")).length, 1);
  guard.check();
});
