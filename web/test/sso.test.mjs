// Single sign-on in the browser: the admin fills the single sign-on card of the settings page and
// tests it in a new tab, people sign in with the sign-in screen's button through the real
// provider's own pages (tests/harness/oidc.sh), and an account with a second factor finishes on
// the second-factor screen.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, totp, unnamedControls } from "./lib.mjs";
import { provider } from "./sso-lib.mjs";

const idp = provider();
const skip = idp ? false : "the OpenID Connect harness is not running (tests/harness/oidc.sh)";
let server;
let api;
const browsers = [];

before(async () => {
  if (!idp) return;
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  await api.post("/users", { username: "alice-local", email: "alice@example.test", role: "viewer", password: "Alice-pass-1234" });
});
after(async () => {
  for (const b of browsers) await b.close().catch(() => {});
  if (server) await server.stop();
});

async function browser() {
  const b = await openBrowser(server);
  browsers.push(b);
  // The provider's pages ask for a favicon it does not have and for a web font this machine
  // cannot reach: neither is a fault of ours.
  b.guard.expect("GET", /favicon/, 404, true);
  const check = b.guard.check.bind(b.guard);
  b.guard.check = (label) => {
    const mine = b.guard.problems.filter((p) => !p.includes("fonts.googleapis.com"));
    b.guard.problems.splice(0, b.guard.problems.length, ...mine);
    check(label);
  };
  return b;
}

// On the provider's login page any password signs in as the login; its consent page follows.
async function providerLogin(page, login, shots = "") {
  await page.waitForSelector('input[name="login"]');
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', "any-password");
  await page.click('button[type="submit"]');
  await page.waitForSelector('input[name="prompt"][value="consent"]', { state: "attached" });
  if (shots) await screenshots(page, shots);
  await page.click('button[type="submit"]');
}

test("the admin configures single sign-on on the settings page and tests it", { skip }, async () => {
  const b = await browser();
  const { page, guard } = b;
  await b.goto("#/settings");
  await signIn(b, ADMIN);
  assert.equal(await pageReady(page), "Settings");
  const card = page.locator("[data-sso]");
  assert.match(await card.locator("h2").textContent(), /Authentication: single sign-on \(OpenID Connect\)/);
  assert.equal(await card.locator("#sso-redirect").inputValue(), `${server.url}/api/auth/sso/callback`);
  await page.check('input[name="sso_enabled"]');
  await page.fill('input[name="sso_issuer"]', idp.issuer);
  await page.fill('input[name="sso_client_id"]', idp.clientId);
  await page.fill('input[name="sso_button_label"]', "Sign in with Example ID");
  await page.fill('input[name="sso_scopes"]', "openid email profile groups");
  // alice-local has a password: she is linked by her address only with the opt-in.
  assert.equal(await page.isChecked('input[name="sso_link_by_email"]'), false);
  await page.check('input[name="sso_link_by_email"]');
  // A refused save shows the server's reason and writes nothing.
  guard.expect("PUT", "/api/settings/sso", 400);
  await page.fill('input[name="sso_client_secret"]', "wrong-and-short");
  await page.fill('input[name="sso_email_claim"]', "e mail");
  await page.click("[data-save]");
  await page.waitForSelector('.form-error:has-text("Single sign-on: invalid claim name")');
  await page.fill('input[name="sso_email_claim"]', "");
  await page.fill('input[name="sso_client_secret"]', idp.secret);
  await page.click("[data-save]");
  await page.waitForSelector('.toast:has-text("Settings saved")');
  assert.equal(await page.inputValue('input[name="sso_client_secret"]'), "");
  assert.equal(await page.getAttribute('input[name="sso_client_secret"]', "placeholder"), "•••••• saved — leave blank to keep");
  const saved = await api.get("/settings/sso");
  assert.equal(saved.enabled, true);
  assert.equal(saved.link_by_email, true);
  assert.equal(saved.client_secret, "__SECRET_UNCHANGED__");
  assert.deepEqual(await unnamedControls(page), []);
  await card.scrollIntoViewIfNeeded();
  await screenshots(page, "sso-settings");

  // Test SSO opens a new tab at the provider; it ends on the test page.
  const [tab] = await Promise.all([b.context.waitForEvent("page"), page.click('[data-act="test-sso"]')]);
  await page.waitForSelector('.toast:has-text("Sign in at the provider in the new tab")');
  await tab.waitForURL(new RegExp("^" + idp.issuer.replace(/[.]/g, "\\.")));
  await providerLogin(tab, "alice");
  await tab.waitForSelector(".sso-page h2");
  assert.equal(await tab.textContent(".sso-page h2"), "SSO test passed");
  assert.match(await tab.textContent(".alert.good"), /uses the account alice-local \(found by its email address, linked from now on\)/);
  assert.match(await tab.textContent(".sso-page"), /Nobody was signed in\. You can close this tab\./);
  await screenshots(tab, "sso-test-page");
  await tab.close();
  assert.equal((await api.get("/users")).find((u) => u.username === "alice-local").sso, false, "the test linked nothing");
  guard.check("settings");
});

test("people sign in with the button through the provider's own pages", { skip }, async () => {
  await api.put("/settings/sso", { enabled: true, button_label: "Sign in with Example ID", client_secret: "__SECRET_UNCHANGED__" });
  const b = await browser();
  const { page, guard } = b;
  await b.goto();
  await page.waitForSelector("#sso-btn");
  assert.equal((await page.textContent("#sso-btn")).trim(), "Sign in with Example ID");
  await screenshots(page, "sso-signin");
  await page.check("#login-remember");
  await page.click("#sso-btn");
  await page.waitForURL(new RegExp("^" + idp.issuer.replace(/[.]/g, "\\.") + "/interaction/"));
  await screenshots(page, "sso-provider-login");
  await providerLogin(page, "alice", "sso-provider-consent");
  await page.waitForSelector(".layout #content");
  assert.equal(await pageReady(page), "Dashboard");
  const me = await page.evaluate(() => fetch("/api/me").then((r) => r.json()));
  assert.equal(me.user.username, "alice-local");
  const cookies = await b.context.cookies(server.url);
  const session = cookies.find((c) => c.name === "brevane_session");
  assert.ok(session && session.expires > Date.now() / 1000 + 86400, "a remembered session");
  guard.check("sign-in");
});

test("a refused sign-in ends on the failure page with its reason", { skip }, async () => {
  const b = await browser();
  const { page, guard } = b;
  await b.goto();
  await page.waitForSelector("#sso-btn");
  guard.expect("GET", "/api/auth/sso/callback", 403);
  await page.click("#sso-btn");
  await providerLogin(page, "bob");
  await page.waitForSelector(".sso-page h2");
  assert.equal(await page.textContent(".sso-page h2"), "Sign-in failed");
  assert.match(await page.textContent(".sso-page"), /the email address bob@example\.test is not verified at the identity provider/);
  await screenshots(page, "sso-failed");
  await page.click('.sso-page a:has-text("Back to sign in")');
  await page.waitForSelector("#login-form");
  guard.check("refused");
});

test("an account with a second factor finishes on the second-factor screen", { skip }, async () => {
  const pw = "Erin-pass-12345";
  await api.post("/users", { username: "erin", email: "erin@example.test", role: "operator", password: pw });
  const erin = new ApiClient(server);
  await erin.login("erin", pw);
  const { secret } = await erin.post("/me/totp/setup", { password: pw });
  await erin.post("/me/totp/enable", { code: totp(secret) });

  const b = await browser();
  const { page, guard } = b;
  await b.goto();
  await page.click("#sso-btn");
  await providerLogin(page, "erin");
  await page.waitForSelector("#sso-totp-form");
  assert.equal(await page.textContent(".auth-card h1"), "Two-factor code");
  await screenshots(page, "sso-totp");
  guard.expect("POST", "/api/auth/sso/totp", 401);
  await page.fill("#sso-code", "000000");
  await page.click('#sso-totp-form button[type="submit"]');
  await page.waitForSelector('#sso-totp-form .form-error:has-text("incorrect two-factor code")');
  await page.fill("#sso-code", totp(secret, Date.now() + 30000));
  await page.click('#sso-totp-form button[type="submit"]');
  await page.waitForSelector(".layout #content");
  const me = await page.evaluate(() => fetch("/api/me").then((r) => r.json()));
  assert.equal(me.user.username, "erin");
  guard.check("second factor");
});
