// Browser test of the System page's tool installer card against the real program, whose package
// tools are fakes first on its PATH: an install runs as a job
// with its log, Cancel ends it, and a second install succeeds; the hand-install advice runs no
// downloaded script.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startServer, ApiClient, openBrowser, signIn, ADMIN, screenshots } from "./lib.mjs";

let server;
let api;
let session;
let page;
let fakes;
let percona; // a stand-in of Percona's repository site

// Serves Percona's release package (any bytes: the fake apt-get takes it) on loopback.
function perconaSite() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      if (req.url !== "/apt/percona-release_latest.generic_all.deb") return res.writeHead(404).end("not found");
      res.writeHead(200, { "Content-Length": 9 }).end("a package");
    });
    srv.listen(0, "127.0.0.1", () => resolve({ srv, url: `http://127.0.0.1:${srv.address().port}` }));
  });
}

function writeFake(name, body) {
  const p = path.join(fakes, "bin", name);
  fs.writeFileSync(p, `#!/bin/bash\necho "${name} $*" >> '${fakes}/calls.log'\n${body}\nexit 0\n`);
  fs.chmodSync(p, 0o755);
}

// apt-get installs block while the file "hold" exists and print a line for each package.
function fakeTools() {
  fs.mkdirSync(path.join(fakes, "bin"), { recursive: true });
  writeFake(
    "apt-get",
    `if [ "$1" = install ]; then echo "Setting up \${@: -1} ..."; while [ -e '${fakes}/hold' ]; do sleep 0.2; done; fi`,
  );
  for (const n of ["apt-cache", "dpkg", "dnf", "rpm", "percona-release", "systemd-run", "systemctl"]) writeFake(n, "");
}

before(async () => {
  fakes = fs.mkdtempSync("/tmp/brv-tools-fakes-");
  fakeTools();
  percona = await perconaSite();
  server = await startServer({
    env: { PATH: `${fakes}/bin:${process.env.PATH}`, INVOCATION_ID: "", BREVANE_TOOLS_SITE_PERCONA: percona.url },
  });
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  session = await openBrowser(server);
  page = session.page;
  page.setDefaultTimeout(20000);
  await session.goto("#/system");
  await signIn(session, ADMIN);
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (server) await server.stop();
  if (percona) percona.srv.close();
  fs.rmSync(fakes, { recursive: true, force: true });
});

test("the install card runs a job with its log, cancels it and installs", async () => {
  await page.goto(server.url + "/#/system");
  const card = page.locator("[data-tool-install]");
  await card.getByRole("heading", { name: "Install tools" }).waitFor();
  assert.match(await card.textContent(), /distribution's package manager, run as root/);
  // Every component of the list has a row; the MariaDB client can be chosen.
  await card.locator('tr[data-component="mariadb-client"]').waitFor();
  assert.equal(await card.locator("tbody tr").count(), 7);
  for (const box of await card.locator("[data-pick]:checked").all()) await box.uncheck();
  await card.getByRole("checkbox", { name: "Install MariaDB client" }).check();
  await card.getByRole("checkbox", { name: "Install MySQL client" }).check();
  const install = card.getByRole("button", { name: "Install selected (2)" });
  assert.equal(await install.isEnabled(), true);

  fs.writeFileSync(path.join(fakes, "hold"), "");
  await install.click();
  const dialog = page.locator(".modal", { hasText: "Install backup tools" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Backups and restores keep running meanwhile\./);
  await dialog.getByRole("button", { name: "Install" }).click();
  const job = card.locator("[data-tool-job].running");
  await job.waitFor();
  assert.match(await job.textContent(), /Installing/);
  assert.match(await job.textContent(), /by admin/);
  // The components go in the list's order: the MySQL client first.
  await page.waitForFunction(() => /\$ apt_install mysql-client/.test(document.querySelector("[data-tool-log]")?.textContent || ""));
  await page.waitForFunction(() => /Setting up mysql-client/.test(document.querySelector("[data-tool-log]")?.textContent || ""));
  assert.equal(await card.getByRole("checkbox", { name: "Install MariaDB client" }).isDisabled(), true);
  await screenshots(page, "tools-running");

  await job.getByRole("button", { name: "Cancel" }).click();
  const done = card.locator("[data-tool-job].done");
  await done.waitFor();
  assert.match(await done.textContent(), /The installation failed/);
  assert.match(await done.textContent(), /cancelled/);
  await page.locator(".toast", { hasText: "The installation of the tools failed: see its log." }).waitFor();
  await screenshots(page, "tools-cancelled");
  const audit = await api.get("/audit?q=tools_install");
  assert.ok(audit.items.some((e) => e.action === "tools_install_cancel"));

  // Again without the hold: both install, the toast says so and the selection empties.
  fs.rmSync(path.join(fakes, "hold"));
  await card.getByRole("button", { name: "Install selected (2)" }).click();
  await page.locator(".modal", { hasText: "Install backup tools" }).getByRole("button", { name: "Install" }).click();
  await page.locator(".toast", { hasText: "Tools installed." }).waitFor();
  const ok = card.locator("[data-tool-job].done");
  await ok.waitFor();
  assert.match(await ok.textContent(), /Installed/);
  assert.match(await ok.textContent(), /Installation log \(\d+ lines\)/);
  await card.getByRole("button", { name: "Install selected (0)" }).waitFor();
  const calls = fs.readFileSync(path.join(fakes, "calls.log"), "utf8");
  assert.match(calls, /apt-get install -y --no-install-recommends --no-remove mariadb-client/);
  await screenshots(page, "tools-installed");
});

// XtraBackup needs Percona's release package, which nothing published checks: the card says so
// beside its checkbox, a job without the allowance fails naming that reason, and with it (confirmed
// and audited) the package is downloaded, the log says it went unverified, and the install goes on.
test("the install card allows an unverified download per component", async () => {
  fs.rmSync(path.join(fakes, "bin", "percona-release"));
  // Installing the release package provides percona-release.
  writeFake(
    "apt-get",
    `if [ "$1" = install ]; then case "$*" in *percona-release.deb*) printf '#!/bin/sh\\nexit 0\\n' > '${fakes}/bin/percona-release'; chmod 755 '${fakes}/bin/percona-release';; esac; fi`,
  );
  await page.goto(server.url + "/#/system");
  const card = page.locator("[data-tool-install]");
  const row = card.locator('tr[data-component="xtrabackup-8.4"]');
  await row.waitFor();
  assert.match(await row.locator("[data-unverified]").textContent(), /Installs only with a download that nothing published checks: Percona publishes no checksum or signature for its percona-release package/);
  for (const box of await card.locator("[data-pick]:checked").all()) await box.uncheck();

  // Without the allowance the job fails and says why.
  await card.getByRole("checkbox", { name: /^Install Percona XtraBackup 8\.4/ }).check();
  await card.getByRole("button", { name: "Install selected (1)" }).click();
  let dialog = page.locator(".modal", { hasText: "Install backup tools" });
  assert.equal(await dialog.locator("[data-confirm-unverified]").count(), 0);
  await dialog.getByRole("button", { name: "Install", exact: true }).click();
  await page.locator(".toast", { hasText: "The installation of the tools failed: see its log." }).waitFor();
  const failed = card.locator("[data-tool-job].done");
  assert.match(await failed.locator(".tool-results").textContent(), /Percona publishes no checksum or signature for its percona-release package: it is not installed unchecked/);
  assert.doesNotMatch(await failed.locator(".tool-results").textContent(), /see the log above/);

  // Allowed: the confirmation names the component and the reason; the log says it went unverified.
  await row.getByRole("checkbox", { name: "Allow an unverified download" }).check();
  await card.getByRole("button", { name: "Install selected (1)" }).click();
  dialog = page.locator(".modal", { hasText: "Install backup tools" });
  assert.match(await dialog.locator("[data-confirm-unverified]").textContent(), /Percona XtraBackup 8\.4 \(physical backups of MySQL\): Percona publishes no checksum/);
  await dialog.getByRole("button", { name: "Install, allowing unverified downloads" }).click();
  await page.locator(".toast", { hasText: "Tools installed." }).waitFor();
  const ok = card.locator("[data-tool-job].done");
  assert.match(await ok.textContent(), /Installed/);
  assert.match(await ok.locator("[data-tool-log]").textContent(), /SHA-256 [0-9a-f]{64} of percona-release\.deb \(the vendor publishes no checksum for this file; an admin allowed the download unverified\)/);
  const calls = fs.readFileSync(path.join(fakes, "calls.log"), "utf8");
  assert.match(calls, /apt-get install -y --no-install-recommends --no-remove \S+\/percona-release\.deb gnupg2 lsb-release\n(.*\n)*apt-get install -y --no-install-recommends --no-remove percona-xtrabackup-84/);
  const audit = await api.get("/audit?q=tools_install_unverified");
  assert.ok(audit.items.some((e) => e.action === "tools_install_unverified" && /xtrabackup-8\.4/.test(e.details || "")), JSON.stringify(audit.items));
});

test("the hand-install advice pipes no download into a shell", async () => {
  await page.goto(server.url + "/#/system");
  await page.getByRole("heading", { name: "Installing the tools by hand" }).waitFor();
  for (const block of await page.locator("pre[data-cmd]").all()) {
    const text = await block.textContent();
    assert.doesNotMatch(text, /\|\s*(sudo\s+)?(ba|z|da)?sh\b/, text);
    assert.doesNotMatch(text, /install\.sh/, text);
  }
});
