// The log-archiving and point-in-time pages before any job archives its server's log: each says
// what to turn on, and neither asks for anything it cannot have.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN } from "./lib.mjs";

let server, s;

before(async () => {
  server = await startServer();
  const api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
});

test("without archiving jobs both pages explain how to start", async () => {
  const { page, guard } = s;
  await s.goto("#/binlogs");
  assert.equal(await pageReady(page), "Log archiving & point-in-time recovery");
  await page.locator("#bl-list .empty").waitFor();
  assert.match(await page.locator("#bl-list").innerText(), /No job archives its server's log yet\. Turn on continuous log archiving in a job: binary logs for MySQL and MariaDB jobs, WAL for PostgreSQL pg_basebackup jobs, scheduled log backups for SQL Server jobs\./);
  assert.equal(await page.locator(".bl-card").count(), 0);

  await s.goto("#/pitr");
  assert.equal(await pageReady(page), "Point-in-time recovery");
  assert.match(await page.textContent("#content"), /No job archives its server's log yet: turn on continuous log archiving in a job first\./);
  assert.equal(await page.locator("#pt-form").count(), 0, "no form without a job");
  guard.check("empty pages");
});
