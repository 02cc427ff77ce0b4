// The job editor while the server's inspection answers: only the databases part (and the methods'
// readiness) is drawn again, so a number field being typed into keeps its value and caret. The
// inspection is held back in the browser until the user has begun typing, then let through.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, ApiClient, openBrowser, signIn, pageReady, ADMIN } from "./lib.mjs";
import { requireHarness, createDatabase, dropDatabase, addServer, shots } from "./jobs-lib.mjs";

let server, api, s, srv, db;

before(async () => {
  requireHarness();
  server = await startServer();
  api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  s = await openBrowser(server);
  await s.goto();
  await signIn(s, ADMIN);
  db = createDatabase();
  srv = await addServer(api);
});

after(async () => {
  if (s) await s.close();
  if (server) await server.stop();
  if (db) dropDatabase(db);
});

test("typing into a number field while the inspection answers keeps every key", async () => {
  const { page, guard } = s;
  let held = null;
  let release;
  const arrived = new Promise((resolve) => (release = resolve));
  await page.route(/\/api\/servers\/\d+\/info$/, (route) => {
    held = route;
    release();
  });
  await page.evaluate(() => (location.hash = "#/jobs/new"));
  await pageReady(page);
  await page.waitForSelector("#je-name");
  // The server and a choice of databases: its inspection is asked for and held back.
  await page.selectOption("#je-server_id", String(srv.id));
  await page.check("#je-db_mode-include");
  await arrived;
  assert.match(await page.textContent("#je-databases"), /Checking connection…/);

  // The first key, then the answer arrives and is drawn, then the second key.
  await page.focus("#je-timeout_minutes");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("3");
  await held.continue();
  await page.unroute(/\/api\/servers\/\d+\/info$/);
  await page.locator("#je-databases .je-db", { hasText: db }).waitFor();
  await page.keyboard.type("0");
  assert.equal(await page.inputValue("#je-timeout_minutes"), "30");
  assert.equal(await page.evaluate(() => document.activeElement.id), "je-timeout_minutes");
  // The drawn list is the server's, and the rest of the form kept what was chosen.
  assert.equal(await page.inputValue("#je-server_id"), String(srv.id));
  await shots(page, "jobedit-inspection");
  guard.check("job editor during the inspection");
});
