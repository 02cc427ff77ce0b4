// The profile page: password change, TOTP enrolment and a second sign-in with a code, removal of
// the second factor, other sessions, and a session that expires while the page is open.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, signOutThroughUI, pageReady, screenshots, totp, unnamedControls } from "./lib.mjs";

let server;
let s;
const admin = { ...ADMIN };

before(async () => {
  server = await startServer();
  await new ApiClient(server).setup(admin.username, admin.password, admin.email);
  s = await openBrowser(server);
  await s.goto("#/profile");
  await signIn(s, admin);
  assert.equal(await pageReady(s.page), "Profile & security");
});
after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
});

test("profile shows the account, its second factor state and the token pointer", async () => {
  const { page, guard } = s;
  assert.equal((await page.textContent("#content .page-head .sub")).trim(), `${admin.username} · admin`);
  assert.equal((await page.textContent("#totp-head + .badge, .card-head .badge")).trim(), "Not enabled");
  // The pointer to the API & MCP page is there once this build serves that page.
  const { features } = await fetch(`${server.url}/api/auth/status`).then((r) => r.json());
  assert.equal(await page.$$eval('#content a[href="#/api"]', (l) => l.length), features.mcp ? 1 : 0);
  assert.equal(await page.$(".tokens-count"), null);
  // A token made elsewhere is counted after the next load.
  const api = new ApiClient(server);
  await api.login(admin.username, admin.password);
  await api.post("/me/tokens", { name: "ci", access: "read", expires_days: 0, password: admin.password });
  await page.reload();
  await pageReady(page);
  assert.equal((await page.textContent(".tokens-count")).trim(), "You have 1 API token.");
  // Every field is reachable by its label.
  for (const label of ["Current password", "New password (min. 8 characters)", "Confirm new password"]) {
    assert.ok(await page.getByLabel(label, { exact: true }).isVisible(), label);
  }
  assert.deepEqual(await unnamedControls(page), [], "profile");
  await screenshots(page, "profile");
  guard.check();
});

test("password change: differing entries never reach the server, a wrong current password is refused, success signs out the other sessions", async () => {
  const { page, guard } = s;
  const other = new ApiClient(server);
  await other.login(admin.username, admin.password);
  const posts = [];
  const onReq = (r) => r.url().endsWith("/api/me/password") && posts.push(r);
  page.on("request", onReq);

  await page.fill("#pw-current", admin.password);
  await page.fill("#pw-new", "New-pass-5678");
  await page.fill("#pw-confirm", "New-pass-0000");
  await page.click('#pw-form button[type="submit"]');
  await page.waitForSelector('.toast.bad:has-text("Passwords do not match")');
  assert.equal(posts.length, 0);
  await page.click('.toast.bad:has-text("Passwords do not match") .toast-x');

  guard.expect("POST", "/api/me/password", 400);
  await page.fill("#pw-current", "not-my-password");
  await page.fill("#pw-confirm", "New-pass-5678");
  await page.click('#pw-form button[type="submit"]');
  await page.waitForSelector('.toast.bad:has-text("current password is incorrect")');
  assert.equal((await page.textContent("#pw-current ~ .field-error")).trim(), "current password is incorrect");
  assert.equal(posts.length, 1);
  await page.click('.toast.bad:has-text("current password is incorrect") .toast-x');

  await page.fill("#pw-current", admin.password);
  await page.click('#pw-form button[type="submit"]');
  await page.waitForSelector('.toast:has-text("Password changed. Other sessions have been signed out.")');
  assert.equal(await page.inputValue("#pw-current"), "");
  admin.password = "New-pass-5678";
  await assert.rejects(other.get("/me"), (e) => e.status === 401);
  // This session goes on.
  assert.equal((await new ApiClient(server).login(admin.username, admin.password)).user.username, admin.username);
  page.off("request", onReq);
  guard.check();
});

test("TOTP enrolment: a wrong code keeps the dialog open, the right one enables it, and the next sign-in asks for a code", async () => {
  const { page, guard } = s;
  await page.click('button:has-text("Enable 2FA")');
  // The current password comes first; a wrong one is refused next to its field.
  await page.waitForSelector('.modal:has-text("Confirm it is you")');
  guard.expect("POST", "/api/me/totp/setup", 400);
  await page.getByLabel("Current password", { exact: true }).last().fill("wrong-password");
  await page.click('.modal button:has-text("Continue")');
  await page.waitForSelector('.modal .field-error:has-text("current password is incorrect")');
  await page.click(".toast.bad .toast-x");
  await page.locator(".modal #totp-on-pass").fill(admin.password);
  await page.keyboard.press("Enter");
  await page.waitForSelector('.modal:has-text("Scan the QR code")');
  assert.match(await page.textContent(".modal .steps"), /Scan the QR code with your authenticator app\.\s*Enter the 6-digit code it shows to confirm\./);
  assert.match(await page.getAttribute(".modal img.qr", "src"), /^data:image\/png;base64,/);
  const secret = (await page.textContent(".modal .totp-secret")).trim();
  assert.match(secret, /^[A-Z2-7]{16,}$/);
  const code = page.getByLabel("Verification code");
  assert.equal(await code.getAttribute("inputmode"), "numeric");
  assert.equal(await code.getAttribute("autocomplete"), "one-time-code");
  assert.equal(await code.getAttribute("maxlength"), "6");
  assert.deepEqual(await unnamedControls(page), [], "profile-enable-2fa");
  await screenshots(page, "profile-enable-2fa");

  guard.expect("POST", "/api/me/totp/enable", 400);
  const wrong = String((Number(totp(secret)) + 1) % 1000000).padStart(6, "0");
  await code.fill(wrong);
  await page.keyboard.press("Enter");
  await page.waitForSelector(`.toast.bad:has-text("incorrect code — check that your phone's clock is correct")`);
  assert.ok(await page.isVisible(".modal"));
  await page.click(".toast.bad .toast-x");

  await code.fill(totp(secret));
  await page.click('.modal button:has-text("Enable")');
  await page.waitForSelector('.toast:has-text("2FA enabled")');
  await page.waitForSelector(".modal", { state: "detached" });
  // The page reads the account again after the dialog closed: its badge follows a moment later.
  await page.waitForFunction(() => document.querySelector(".card-head .badge")?.textContent.trim() === "Enabled");
  assert.match(await page.textContent("#content"), /Signing in requires a 6-digit code from your authenticator app\./);

  await signOutThroughUI(page);
  await signIn(s, admin, { totpSecret: secret });
  assert.equal(await pageReady(page), "Profile & security");
  s.totpSecret = secret;
  guard.check();
});

test("removing the second factor asks for the password; a wrong one is refused", async () => {
  const { page, guard } = s;
  await page.click('button:has-text("Disable 2FA")');
  await page.waitForSelector('.modal:has-text("Disable two-factor authentication")');
  guard.expect("POST", "/api/me/totp/disable", 400);
  await page.getByLabel("Enter your password to confirm").fill("wrong-password");
  await page.click('.modal button:has-text("Disable 2FA")');
  await page.waitForSelector('.toast.bad:has-text("incorrect password")');
  assert.ok(await page.isVisible(".modal"));
  await page.getByLabel("Enter your password to confirm").fill(admin.password);
  await page.click('.modal button:has-text("Disable 2FA")');
  await page.waitForSelector('.toast.warn:has-text("2FA disabled")');
  await page.waitForFunction(() => document.querySelector(".card-head .badge")?.textContent.trim() === "Not enabled");
  guard.check();
});

test("a session that expires while the page is open leads to sign-in and back to the same page", async () => {
  const { page, guard } = s;
  await page.evaluate(() => (location.hash = "#/users"));
  assert.equal(await pageReady(page), "Users");
  await page.click('button:has-text("Add user")');
  await page.getByLabel("Username").fill("late_user");
  await page.getByLabel("Password (min. 8 characters)").fill("Late-pass-123");
  // Another session of the same account signs out every other one, this browser's included,
  // while the form is open. (Signed out first, a slow machine's page could notice it on a
  // background request before the form was filled, and show the sign-in form instead.)
  const other = new ApiClient(server);
  await other.login(admin.username, admin.password);
  guard.expect("GET", "/api/users", 401);
  guard.expect("GET", /^\/api\/(settings\/sso|activity)$/, 401, true);
  await other.post("/me/logout-others");
  guard.expect("POST", "/api/users", 401);
  // The save is what finds the session gone, unless a background request of the page already did.
  if ((await page.$("#login-form")) === null) await page.click('.modal button:has-text("Save")');
  await page.waitForSelector("#login-form");
  assert.equal((await page.textContent(".notice")).trim(), "Your session has expired. Please sign in again.");
  assert.equal(await page.$(".modal"), null);
  assert.deepEqual(await unnamedControls(page), [], "signin-expired");
  await screenshots(page, "signin-expired");
  await signIn(s, admin);
  assert.equal(new URL(page.url()).hash, "#/users");
  assert.equal(await pageReady(page), "Users");
  guard.check();
});

test("signing out the other sessions from the profile page", async () => {
  const { page, guard } = s;
  await page.evaluate(() => (location.hash = "#/profile"));
  await pageReady(page);
  const other = new ApiClient(server);
  await other.login(admin.username, admin.password);
  await page.click('button:has-text("Sign out all other sessions")');
  await page.waitForSelector('.toast:has-text("Other sessions signed out")');
  await assert.rejects(other.get("/me"), (e) => e.status === 401);
  assert.equal((await new ApiClient(server).login(admin.username, admin.password)).user.role, "admin");
  guard.check();
});
