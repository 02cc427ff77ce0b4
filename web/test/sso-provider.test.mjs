// Single sign-on through the real program against the harness's real OpenID Connect provider
// (oidc-provider), driven over plain HTTP: discovery when the settings are saved, the
// authorisation-code flow with PKCE and nonce through the provider's own login page, the token
// exchange, the session, the pending second factor, role mapping from the groups claim, sign-out,
// the refusals of unverified addresses and the interactive settings test.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, ApiClient, ADMIN, totp } from "./lib.mjs";
import { provider, Visitor } from "./sso-lib.mjs";

const idp = provider();
let server;
let api;

before(async () => {
  if (!idp) return;
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
});
after(async () => {
  if (server) await server.stop();
});

const skip = idp ? false : "the OpenID Connect harness is not running (tests/harness/oidc.sh)";
const settings = (extra = {}) => ({
  enabled: true,
  issuer: idp.issuer,
  client_id: idp.clientId,
  client_secret: idp.secret,
  auto_create: false,
  role_claim: "",
  scopes: "openid email profile groups",
  ...extra,
});

// A sign-in through the provider; answers the server's answer to the callback and the visitor.
async function ssoSignIn(login, query = "") {
  const v = new Visitor();
  const r = await v.throughProvider(`${server.url}/api/auth/sso/start${query}`, server.url, login);
  return { r, v, jar: v.jar(server.url) };
}

async function status(v) {
  const r = await v.request(`${server.url}/api/auth/status`);
  return JSON.parse(r.text);
}

test("settings discover the provider and never send the secret back", { skip }, async () => {
  const saved = await api.put("/settings/sso", settings());
  assert.equal(saved.client_secret, "__SECRET_UNCHANGED__");
  assert.equal(saved.redirect_url, `${server.url}/api/auth/sso/callback`);
  const raw = await fetch(`${server.url}/api/settings/sso`, { headers: { Cookie: api.cookie } }).then((r) => r.text());
  assert.ok(!raw.includes(idp.secret), "the secret is not in the answer");
  assert.equal(JSON.parse(raw).client_secret, "__SECRET_UNCHANGED__");
  // A kept secret cannot follow the settings to another client.
  await assert.rejects(api.put("/settings/sso", { client_id: "someone-else" }), /re-enter the client secret/);
  // A wrong issuer is refused by the live discovery.
  await assert.rejects(
    api.put("/settings/sso", { issuer: idp.issuer + "/nowhere", client_secret: idp.secret }),
    /the identity provider cannot be used: discovery: .*HTTP 404/,
  );
  assert.equal((await api.get("/settings/sso")).issuer, idp.issuer);
  const st = await fetch(`${server.url}/api/auth/status`).then((r) => r.json());
  assert.deepEqual(st.sso, { enabled: true, label: "Sign in with SSO" });
});

test("the code flow signs a verified address into its account and signs out", { skip }, async () => {
  await api.put("/settings/sso", settings());
  await api.post("/users", { username: "alice-local", email: "alice@example.test", role: "operator", password: "Alice-pass-1234" });
  // An account with a password is not taken over by its address alone…
  const refused = await ssoSignIn("alice");
  assert.equal(refused.r.status, 403);
  assert.match(refused.r.text, /the account alice-local with the email address alice@example\.test has a password or is an admin, so it is not linked by its email address alone/);
  assert.equal((await status(refused.v)).authenticated, false);
  // …until the admin opts in to linking by address.
  await api.put("/settings/sso", settings({ link_by_email: true }));
  const { r, v, jar } = await ssoSignIn("alice", "?remember=1");
  assert.equal(r.status, 302, r.text);
  assert.equal(r.location, "/");
  assert.ok(jar.cookies.get("brevane_session"), "a session cookie was set");
  const st = await status(v);
  assert.equal(st.authenticated, true);
  assert.equal(st.user.username, "alice-local");
  assert.equal(st.user.sso, true);
  const users = await api.get("/users");
  const alice = (users.users || users).find((u) => u.username === "alice-local");
  assert.equal(alice.sso, true);

  const out = await v.request(`${server.url}/api/auth/logout`, { method: "POST", headers: { "X-CSRF-Token": st.csrf } });
  assert.equal(out.status, 200);
  assert.equal((await status(v)).authenticated, false);

  // The provider's session is still open: a second sign-in goes straight back, found by the link.
  const again = await ssoSignIn("alice");
  assert.equal(again.r.status, 302);
  assert.equal((await status(again.v)).user.username, "alice-local");
});

test("unverified or unconfirmed addresses neither link nor create accounts", { skip }, async () => {
  await api.put("/settings/sso", settings({ auto_create: true }));
  await api.post("/users", { username: "bob-local", email: "bob@example.test", role: "viewer", password: "Bob-pass-12345" });
  await api.post("/users", { username: "carol-local", email: "carol@example.test", role: "viewer", password: "Carol-pass-1234" });
  const bob = await ssoSignIn("bob");
  assert.equal(bob.r.status, 403);
  assert.match(bob.r.text, /the email address bob@example\.test is not verified at the identity provider/);
  const carol = await ssoSignIn("carol");
  assert.equal(carol.r.status, 403);
  assert.match(carol.r.text, /does not confirm the email address carol@example\.test/);
  const fresh = await ssoSignIn("unconfirmed-newcomer");
  assert.equal(fresh.r.status, 403);
  const names = (await api.get("/users")).users || (await api.get("/users"));
  assert.ok(!names.some((u) => u.email === "newcomer@example.test"), "no account was created");
  const audit = await api.get("/audit?q=sso_login_failed");
  assert.ok(audit.items.length >= 3);
});

test("roles follow the groups claim; new accounts are created with the mapped role", { skip }, async () => {
  await api.put("/settings/sso", settings({ auto_create: true, role_claim: "groups", admin_values: "backup admins", viewer_values: "staff" }));
  const dana = await ssoSignIn("adm-dana");
  assert.equal(dana.r.status, 302, dana.r.text);
  const st = await status(dana.v);
  assert.equal(st.user.username, "adm-dana");
  assert.equal(st.user.role, "admin");
  assert.equal(st.user.has_password, false);
  const ops = await ssoSignIn("ops-olga");
  assert.equal(ops.r.status, 403);
  assert.match(ops.r.text, /olga@example\.test is in none of the groups allowed to sign in \(claim &#34;groups&#34;\)/);
});

test("an account with a second factor finishes with its code", { skip }, async () => {
  await api.put("/settings/sso", settings({ link_by_email: true }));
  const pw = "Erin-pass-12345";
  await api.post("/users", { username: "erin", email: "erin@example.test", role: "viewer", password: pw });
  const erin = new ApiClient(server);
  await erin.login("erin", pw);
  const { secret } = await erin.post("/me/totp/setup", { password: pw });
  await erin.post("/me/totp/enable", { code: totp(secret) });

  const { r, v, jar } = await ssoSignIn("erin");
  assert.equal(r.status, 302);
  assert.equal(jar.cookies.get("brevane_session"), undefined, "no session before the code");
  let st = await status(v);
  assert.equal(st.authenticated, false);
  assert.equal(st.sso_totp, true);
  const post = (code) =>
    fetch(`${server.url}/api/auth/sso/totp`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Cookie: jar.header() },
      body: JSON.stringify({ totp: code }),
    });
  const bad = await post("000000");
  assert.equal(bad.status, 401);
  assert.equal((await bad.json()).error, "incorrect two-factor code");
  const good = await post(totp(secret, Date.now() + 30000));
  const body = await good.json();
  assert.equal(good.status, 200, JSON.stringify(body));
  assert.equal(body.user.username, "erin");
  assert.ok(body.csrf);
});

test("the settings test signs in at the provider and shows what a sign-in would do", { skip }, async () => {
  await api.put("/settings/sso", settings({ enabled: false }));
  const started = await api.post("/settings/sso/test", settings({ role_claim: "groups", admin_values: "Backup Admins", auto_create: true }));
  assert.ok(started.url.startsWith(idp.issuer + "/auth?"), started.url);
  const v = new Visitor();
  // The test's flow cookie was set on the admin's answer: the visitor carries it like the browser.
  v.jar(server.url).cookies.set("brevane_sso", new URL(started.url).searchParams.get("state"));
  const page = await v.throughProvider(started.url, server.url, "adm-tess");
  assert.equal(page.status, 200);
  assert.match(page.text, /<h2>SSO test passed<\/h2>/);
  assert.match(page.text, /creates the account adm-tess with the role admin/);
  assert.match(page.text, /<th>Email verified<\/th><td>true<\/td>/);
  assert.match(page.text, /<th>Claim groups<\/th><td>Backup Admins<\/td>/);
  assert.match(page.text, /Nobody was signed in\. You can close this tab\./);
  assert.equal(v.jar(server.url).cookies.get("brevane_session"), undefined);
  const users = (await api.get("/users")).users || (await api.get("/users"));
  assert.ok(!users.some((u) => u.username === "adm-tess"), "the test created nobody");
  assert.equal((await api.get("/settings/sso")).enabled, false, "the test saved nothing");
});

test("settings saved without scopes ask for the default ones and still bring the e-mail address", { skip }, async () => {
  const saved = await api.put("/settings/sso", settings({ scopes: "", link_by_email: true }));
  const { r, v } = await ssoSignIn("alice");
  assert.equal(r.status, 302, r.text);
  assert.equal((await status(v)).user.username, "alice-local");
  assert.equal(saved.scopes, "openid email profile");
});
