// The API & MCP page: a token created in its dialog fills the setup snippets, a copied snippet
// holds it, the connection test reaches the MCP endpoint with it, and a revoked token is refused
// by the test afterwards. A viewer sees the tools it cannot use dimmed with their role. Reached by
// a name the server does not know as its own, the page builds every address from the browser's.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowser, ApiClient, ADMIN, signIn, pageReady, screenshots, unnamedControls } from "./lib.mjs";

let server;
let s;
let api;

before(async () => {
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  s = await openBrowser(server);
  await s.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await s.goto("#/profile");
  await signIn(s, ADMIN);
  await pageReady(s.page);
});
after(async () => {
  if (s) await s.close().catch(() => {});
  if (server) await server.stop();
});

const clipboard = () => s.page.evaluate(() => navigator.clipboard.readText());

test("the profile leads here; a new token fills the snippets, passes the connection test and is revoked", async () => {
  const { page, guard } = s;
  await page.click('#content a[href="#/api"]');
  // The profile stays drawn until the router takes the new address: wait for the page it leads to.
  await page.waitForFunction(() => document.getElementById("page-title")?.textContent.trim() === "API & MCP");
  assert.equal(await pageReady(page), "API & MCP");
  assert.equal((await page.textContent("#content h1")).trim(), "API & MCP");
  assert.match(await page.textContent(".mcp-count"), /^31 tools · 31 for your role$/);
  assert.match(await page.textContent(".rest-count"), /^\d+ documented routes$/);
  assert.equal((await page.textContent(".no-tokens")).trim(), "No tokens yet. Create one for each assistant or script, so you can revoke it on its own.");
  // No token typed: the example token is shown and the test cannot run.
  assert.ok(await page.locator('[data-act="test"]').isDisabled());
  assert.match(await page.textContent(".snippets pre"), /Bearer vq_xxxxxxxx/);
  await screenshots(page, "api-mcp-empty");

  await page.click('[data-act="new"]');
  await page.getByLabel("Name", { exact: true }).fill("laptop");
  await page.locator('input[name="access"][value="full"]').check();
  await page.getByLabel("Your current password").fill(ADMIN.password);
  await page.click(".modal [data-save]");
  const shown = page.locator(".modal pre.new-token");
  await shown.waitFor();
  const token = (await shown.textContent()).trim();
  assert.match(token, /^vq_\S{20,}$/);
  await page.click(".modal [data-close]:has-text('Done')");
  await page.locator(".tokens-table tbody tr").first().waitFor();
  const cells = await page.$$eval(".tokens-table tbody tr:first-child td", (l) => l.map((e) => e.textContent.trim()));
  assert.deepEqual(cells.slice(0, 2), ["laptop", "Full access"]);
  assert.equal(cells[2], token.slice(0, cells[2].length - 1) + "…");
  assert.equal(cells[4], "never");
  assert.match(cells[5], /^\d{4}-\d\d-\d\d/);
  assert.equal(await page.inputValue("#mcp-token"), token);

  // The Claude Code tab's command, copied, names the endpoint and the new token.
  await page.click('.snippets [data-copy="0"]');
  assert.equal(await clipboard(), `claude mcp add --transport http brevane ${server.url}/api/mcp --header "Authorization: Bearer ${token}"`);
  // Another tab: the desktop configuration starts the program with the token in its settings.
  await page.click('[data-tab="Claude Desktop"]');
  await page.locator('input[name="os"][value="linux"]').check({ force: true });
  await page.click('.snippets [data-copy="0"]');
  const desktop = JSON.parse(await clipboard());
  assert.deepEqual(desktop.mcpServers.brevane, { command: "/usr/local/bin/brevane", args: ["mcp"], env: { BREVANE_MCP_URL: server.url, BREVANE_MCP_TOKEN: token } });

  await page.click('[data-act="test"]');
  const result = page.locator(".mcp-test-result");
  await result.waitFor();
  const text = (await result.textContent()).replace(/\s+/g, " ");
  assert.match(text, /^Connected\. Brevane \S+, MCP 2025-11-25, signed in as admin \(admin\), full access\./);
  assert.match(text, /23 tools: get_overview, get_monitoring, .*test_storage/);
  assert.deepEqual(await unnamedControls(page), [], "api & mcp");
  await screenshots(page, "api-mcp-connected");

  await page.click("[data-revoke]");
  await page.click(".modal [data-ok]");
  await page.locator(".no-tokens").waitFor();
  // The token is still in the field; the test now says it is not valid.
  guard.expect("POST", "/api/mcp", 401);
  await page.click('[data-act="test"]');
  await page.locator(".mcp-test-result.bad").waitFor();
  assert.equal((await page.textContent(".mcp-test-result")).trim(), "The token is not valid: it may be mistyped, revoked or expired.");
  // Typing another token clears the last result and refills the snippets at once.
  await page.fill("#mcp-token", "vq_typed");
  assert.equal(await page.$(".mcp-test-result"), null);
  assert.match(await page.textContent(".snippets pre"), /vq_typed/);
  guard.check();
});

test("a viewer sees the tools it cannot use dimmed with the role they need", async () => {
  await api.post("/users", { username: "vic", password: "Viewer-pass-1234", role: "viewer", email: "vic@example.test" });
  const v = await openBrowser(server);
  try {
    await v.goto("#/api");
    await signIn(v, { username: "vic", password: "Viewer-pass-1234" });
    assert.equal(await pageReady(v.page), "API & MCP");
    const dimmed = await v.page.$$eval(".tool-list li.dim", (l) => l.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
    assert.ok(dimmed.some((t) => /^run_backup .* needs operator$/.test(t)), dimmed.join("\n"));
    assert.ok(dimmed.some((t) => /^create_job .* needs operator$/.test(t)), dimmed.join("\n"));
    assert.match(await v.page.textContent(".mcp-count"), /^31 tools · 18 for your role$/);
    await screenshots(v.page, "api-mcp-viewer");
    v.guard.check();
  } finally {
    await v.close();
  }
});

test("reached by a name the server does not know, the snippets and the test use the browser's own address", async () => {
  // A LAN name for the same server: no base URL is set, so the server names no origin for it.
  const lan = `http://brevane-nas.test:${new URL(server.url).port}`;
  const b = await openBrowser(server, { args: ["--host-resolver-rules=MAP brevane-nas.test 127.0.0.1"] });
  try {
    await b.page.goto(lan + "/#/api");
    await signIn(b, ADMIN);
    assert.equal(await pageReady(b.page), "API & MCP");
    await api.login(ADMIN.username, ADMIN.password);
    const { token } = await api.post("/me/tokens", { name: "nas", access: "read", password: ADMIN.password });
    await b.page.fill("#mcp-token", token);
    assert.equal((await b.page.textContent(".snippets pre")).trim(),
      `claude mcp add --transport http brevane ${lan}/api/mcp --header "Authorization: Bearer ${token}"`);
    await b.page.click('[data-tab="Other MCP clients"]');
    assert.match(await b.page.textContent(".snippets pre"), new RegExp(`^Transport: .*\\nURL: ${lan}/api/mcp\\n`, "s"));
    const fetchLine = await b.page.locator("pre.code", { hasText: "-o brevane-api.md" }).textContent();
    assert.equal(fetchLine.trim(), `curl -H "Authorization: Bearer ${token}" ${lan}/api/docs.md -o brevane-api.md`);

    const calls = [];
    b.page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/mcp") calls.push(r.url());
    });
    await b.page.click('[data-act="test"]');
    await b.page.locator(".mcp-test-result").waitFor();
    assert.match((await b.page.textContent(".mcp-test-result")).replace(/\s+/g, " "), /^Connected\. .*read-only token\./);
    assert.deepEqual(calls, [`${lan}/api/mcp`, `${lan}/api/mcp`]);
    b.guard.check();
  } finally {
    await b.close();
  }
});
