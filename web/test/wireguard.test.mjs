// The WireGuard page: the endpoint turned on from its settings form, a peer added through the
// dialog with its configuration handed out once in a dialog a click beside it does not close, the
// peers table with the peer's routes and handshake state, and settings typing that survives the
// page's refresh.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, unnamedControls, drawingFaults, VIEWPORTS } from "./lib.mjs";

let server;
let admin;
let api;

async function freeUdpPort() {
  const s = dgram.createSocket("udp6");
  await new Promise((r) => s.bind(0, r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  admin = await openBrowser(server);
  await admin.goto("#/wireguard");
  await signIn(admin, ADMIN);
  assert.equal(await pageReady(admin.page), "WireGuard");
});
after(async () => {
  if (admin) await admin.close().catch(() => {});
  if (server) await server.stop();
});

test("off at first, with the explanation before the peers and the loopback note", async () => {
  const { page, guard } = admin;
  assert.match(await page.textContent('[data-state="off"]'), /WireGuard is off\./);
  assert.match(await page.textContent("[data-empty]"), /No peers yet\. Add one for each database host that should join the VPN\./);
  assert.match(await page.textContent('[data-note="loopback"]'), /listens on 127\.0\.0\.1 of this server's host\. Every local user of that host can connect to it/);
  assert.equal(await page.inputValue("#wg-address"), "10.66.0.1/24");
  assert.deepEqual(await unnamedControls(page), [], "wireguard-settings");
  guard.check();
});

test("saving the settings turns the endpoint on", async () => {
  const { page, guard } = admin;
  const port = await freeUdpPort();
  await page.check('input[name="enabled"]');
  await page.fill("#wg-port", String(port));
  await page.click('form[data-settings] button[type="submit"]');
  await page.waitForSelector('[data-state="running"]');
  assert.match(await page.textContent('[data-state="running"]'), new RegExp(`WireGuard is running on UDP port ${port}`));
  assert.match(await page.textContent("[data-public-key]"), /^[A-Za-z0-9+/]{43}=$/);
  const st = await api.get("/wireguard");
  assert.equal(st.state.running, true);
  assert.equal(st.config.listen_port, port);
  guard.check();
});

test("adding a peer hands out its configuration once", async () => {
  const { page, guard } = admin;
  await page.click('button:has-text("Add peer")');
  await page.waitForSelector('.modal h2:text-is("Add peer")');
  await page.fill("#wg-peer-name", "db-east");
  await page.fill("#wg-peer-networks", "192.168.10.7/24");
  assert.deepEqual(await unnamedControls(page), [], "wireguard-peer-form");
  await page.click('.modal button:has-text("Save")');
  await page.waitForSelector('.modal h2:text-is("WireGuard peer: db-east")');
  assert.match(await page.textContent('[data-note="once"]'), /Copy the configuration now — it holds the peer's private key and is shown only once\./);
  const config = await page.textContent("[data-config]");
  assert.match(config, /^# Brevane WireGuard peer "db-east" — install as \/etc\/wireguard\/brevane\.conf\n\[Interface\]\nPrivateKey = [A-Za-z0-9+/]{43}=\nAddress = 10\.66\.0\.2\/32\n/);
  assert.match(config, /AllowedIPs = 10\.66\.0\.1\/32\nPersistentKeepalive = 25\n$/);
  assert.match(await page.textContent("[data-cmd]"), /systemctl enable --now wg-quick@brevane/);
  // The endpoint derived from the address this browser used is this host itself.
  assert.ok(await page.isVisible('[data-note="local"]'));
  await screenshots(page, "wireguard-handout");
  await page.mouse.click(5, 5);
  assert.ok(await page.isVisible('.modal h2:text-is("WireGuard peer: db-east")'), "a click beside the dialog leaves the configuration on screen");
  const priv = config.match(/PrivateKey = (\S+)/)[1];
  await page.click(".modal [data-close]");
  await page.waitForSelector(".modal", { state: "detached" });

  // The list shows the peer with its routes and without its private key.
  const row = '.wg-table tr:has(.name:text-is("db-east"))';
  await page.waitForSelector(row);
  const text = await page.textContent(row);
  assert.match(text, /10\.66\.0\.2\s*\+ 192\.168\.10\.0\/24/);
  assert.match(text, /Not connected\s*no handshake yet/);
  assert.ok(!JSON.stringify(await api.get("/wireguard")).includes(priv));
  // The drawing names the port and addresses that are set (drawn with the page, which now has its
  // first peer), and draws clean at both widths.
  const set = (await api.get("/wireguard")).config;
  await page.reload();
  await pageReady(page);
  await page.waitForSelector("[data-how] .topo.wide");
  assert.match(await page.textContent("[data-how] .topo.wide"), new RegExp(`UDP ${set.listen_port}[\\s\\S]*10\\.66\\.0\\.1[\\s\\S]*10\\.66\\.0\\.2`));
  for (const vp of VIEWPORTS) {
    await page.setViewportSize({ width: vp.width, height: vp.height });
    assert.deepEqual(await drawingFaults(page), [], vp.name);
    // The Peers card holds its title inside like every other card.
    const inset = await page.$eval("[data-peers] h2", (h) => h.getBoundingClientRect().left - h.closest(".card").getBoundingClientRect().left);
    const other = await page.$eval("[data-how] h2", (h) => h.getBoundingClientRect().left - h.closest(".card").getBoundingClientRect().left);
    assert.ok(Math.abs(inset - other) <= 4, `the Peers title is ${inset} px in, other cards' ${other} px`);
  }
  await screenshots(page, "wireguard-list");
  guard.check();
});

test("typing in the settings survives the refresh of the peers", async () => {
  const { page, guard } = admin;
  await page.fill("#wg-endpoint", "vpn.example.com");
  await page.waitForResponse((r) => r.url().endsWith("/api/wireguard") && r.request().method() === "GET", { timeout: 20000 });
  await page.waitForFunction(() => document.querySelector(".wg-table"));
  assert.equal(await page.inputValue("#wg-endpoint"), "vpn.example.com");
  guard.check();
});
