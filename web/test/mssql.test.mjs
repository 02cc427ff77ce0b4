// Browser test of SQL Server in the web UI against the real program and the SQL Server stand-in
// (the `mssql_standin` program of tests/mssqlstandin, started here): the server is added with its
// backup folder and tested, inspected, a native job is made in the editor with its SQL Server
// options, a full and a differential backup are run from the jobs list, the restore form of the
// differential shows its targets and restores it under new names, and a drill of it passes. The stand-in reports every statement it had no answer for
// when it stops; there must be none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { adminEnv, expectNoFaults, shootAll, startProcess } from './admin-lib.mjs';
import { BREVANE_BIN, pageReady, withToast } from './lib.mjs';

const STANDIN = process.env.BRV_MSSQL_STANDIN
  || path.resolve(path.dirname(BREVANE_BIN), '../../tests/mssqlstandin/mssql_standin');
const PASSWORD = 'Standin-pass-' + process.pid;

let env;
let page;
let standin;
let folder;
let port;

before(async () => {
  env = await adminEnv();
  folder = path.join(env.tmp, 'mssql-backup');
  fs.mkdirSync(folder, { recursive: true });
  standin = await startProcess(STANDIN, [
    '--login', 'sa:' + PASSWORD, '--backup-dir', folder, '--database', 'Sales', '--database', 'Stock',
    '--inspection', '--table', 'Sales.dbo.orders=12', '--table', 'Sales.sales.lines=30',
  ], { ready: /^ca .+$/m });
  port = Number(/^port (\d+)$/m.exec(standin.out)[1]);
  page = await env.signedInPage('#/servers');
});

after(async () => {
  if (page) expectNoFaults(page);
  if (env) await env.stop();
  if (standin) {
    const ended = new Promise((r) => standin.child.once('exit', r));
    standin.stop();
    await ended;
    assert.deepEqual(standin.out.split('\n').filter((l) => l.startsWith('UNEXPECTED')), [],
      'the stand-in was sent statements nobody scripted');
  }
  // The program's data, the storage and the backup folder of this run.
  if (env) fs.rmSync(env.tmp, { recursive: true, force: true });
});

// Screenshots of the whole page from its top (a page scrolled by a click would otherwise draw
// the fixed shell in its middle).
async function shoot(p, name) {
  await p.evaluate(() => window.scrollTo(0, 0));
  await shootAll(p, name);
}

async function waitRun(id) {
  for (let i = 0; i < 600; i++) {
    const v = await env.api.get('/runs/' + id);
    if (!v.task && v.run.status !== 'running') return v.run;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('run #' + id + ' did not end');
}

let serverName;
let jobName;

test('a SQL Server is added with its backup folder, tested and inspected', async () => {
  const p = page;
  await p.goto(env.url + '/#/servers');
  await p.getByRole('button', { name: 'Add server' }).first().click();
  const dlg = p.locator('.modal').last();
  serverName = 'sql-' + process.pid;
  await dlg.getByLabel('Display name').fill(serverName);
  await dlg.getByLabel('Database engine').selectOption('mssql');
  // The engine's own fields: no socket, the backup folder, the named-instance help.
  await dlg.getByLabel('As SQL Server sees it').waitFor();
  assert.equal(await dlg.getByLabel('Unix socket').isVisible(), false);
  assert.match(await dlg.locator('[data-connect-help]').textContent(), /host\\INSTANCE/);
  assert.equal(await dlg.getByLabel('Port').inputValue(), '1433');
  await dlg.getByLabel('Port').fill(String(port));
  await dlg.getByRole('textbox', { name: 'User', exact: true }).fill('sa');
  await dlg.getByRole('textbox', { name: 'Password', exact: true }).fill(PASSWORD);
  // SQL Server's default verifies the certificate; plain TDS is marked as insecure.
  assert.equal(await dlg.getByLabel('TLS').inputValue(), '');
  assert.equal(await dlg.locator('select[name=tls_mode] option[value=""]').textContent(), 'Default: required + verify certificate');
  assert.equal(await dlg.getByLabel('CA certificate (PEM)').isVisible(), true);
  assert.equal(await dlg.locator('[data-tls-insecure]').isVisible(), false);
  await dlg.getByLabel('TLS').selectOption({ label: 'Disabled (insecure)' });
  await dlg.locator('[data-tls-insecure]', { hasText: 'Insecure: the password and the data travel unencrypted' }).waitFor();
  assert.equal(await dlg.getByLabel('CA certificate (PEM)').isVisible(), false);
  // Back to the default, with the stand-in's own CA: encrypted, its certificate checked.
  await dlg.getByLabel('TLS').selectOption('');
  await dlg.getByLabel('CA certificate (PEM)').fill(fs.readFileSync(/^ca (.+)$/m.exec(standin.out)[1], 'utf8'));

  // A folder SQL Server could not name is refused: in the test's result, and beside its field
  // when saving.
  await dlg.getByLabel('As SQL Server sees it').fill('Backup');
  p.guard.expect('POST', '/api/servers/test', 400);
  await dlg.getByRole('button', { name: 'Test connection' }).click();
  await dlg.locator('[data-test-result] .alert.bad', { hasText: 'the backup folder must be an absolute path on the SQL Server host' }).waitFor();
  p.guard.expect('POST', '/api/servers', 400);
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.locator('[name="backup_dir"][aria-invalid="true"]').waitFor();
  assert.match(await dlg.textContent(), /the backup folder must be an absolute path on the SQL Server host, e\.g\. D:\\Backup\\Brevane/);

  await dlg.getByLabel('As SQL Server sees it').fill(folder);
  await dlg.getByLabel('As Brevane sees it').fill(folder);
  await dlg.getByLabel('As Brevane sees it').scrollIntoViewIfNeeded();
  await shootAll(p, 'mssql-server-fields');
  await dlg.getByRole('button', { name: 'Test connection' }).click();
  await dlg.getByText('Connected —').waitFor({ timeout: 60000 });
  const result = await dlg.locator('[data-test-result]').textContent();
  assert.match(result, /SQL Server/);
  assert.match(result, /Native backup \(BACKUP DATABASE\)/);
  await shootAll(p, 'mssql-server-form');
  await withToast(p, 'Server saved', () => dlg.getByRole('button', { name: 'Save' }).click());

  const row = p.locator('tbody tr').filter({ hasText: serverName });
  await row.waitFor();
  assert.match(await row.textContent(), /SQL Server/);
  assert.match(await row.textContent(), new RegExp(`127\\.0\\.0\\.1:${port}`));
  // The default mode encrypts: the list says so as for the explicit modes.
  assert.equal(await row.locator('.badge.good', { hasText: 'TLS' }).count(), 1);
  await row.getByRole('button', { name: 'Check' }).click();
  const chk = p.locator('.modal').last();
  await chk.getByText('Connected —').waitFor({ timeout: 60000 });
  const facts = await chk.textContent();
  assert.ok(facts.includes(folder), 'the inspection names the backup folder');
  assert.match(facts, /Sales/);
  assert.match(facts, /FULL/);
  await shootAll(p, 'mssql-server-check');
  await p.keyboard.press('Escape');
  await shootAll(p, 'mssql-servers');
});

test('a native job is made in the editor and runs a full and a differential backup', async () => {
  const p = page;
  const storeDir = path.join(env.tmp, 'store');
  fs.mkdirSync(storeDir, { recursive: true });
  const storage = await env.api.post('/storages', { name: 'local-' + process.pid, type: 'local', config: { path: storeDir } });
  const servers = await env.api.get('/servers');
  const server = servers.find((s) => s.name === serverName);
  assert.ok(server, 'the server is stored');

  await p.goto(env.url + '/#/jobs/new');
  await p.waitForSelector('#je-name');
  jobName = 'sql-job-' + process.pid;
  await p.fill('#je-name', jobName);
  await p.selectOption('#je-server_id', String(server.id));
  await p.locator('#je-method-mssql_native').waitFor();
  await p.check('#je-method-mssql_native');
  assert.equal(await p.locator('#je-exclude_tables').count(), 0, 'no excluded tables for SQL Server');
  await p.check('#je-db_mode-include');
  await p.locator('input[name="databases"][value="Sales"]').check({ timeout: 60000 });
  await p.check(`#je-target-${storage.id}`);
  assert.equal(await p.locator('#je-incr_schedule').count(), 1, 'a differential schedule is offered');
  await p.click('#je-adv-summary');
  await p.locator('#je-native_compression').selectOption('off');
  assert.equal(await p.locator('#je-low_priority').count(), 0);
  assert.match(await p.locator('#je-extra_args').locator('..').textContent(), /More BACKUP … WITH options/);
  // Copy-only backups take no differentials: the second schedule goes.
  await p.check('#je-copy_only');
  await p.locator('#je-incr_schedule').waitFor({ state: 'detached' });
  await p.uncheck('#je-copy_only');
  await p.locator('#je-incr_schedule').waitFor();
  await p.fill('#je-incr_schedule', '0 */6 * * *');
  await shoot(p, 'mssql-jobedit');
  await withToast(p, 'Job created', () => p.click('#je-save'));
  await p.waitForFunction(() => location.hash === '#/jobs');
  await pageReady(p);

  const job = (await env.api.get('/jobs')).map((v) => v.job).find((j) => j.name === jobName);
  assert.ok(job, 'the job is stored');
  assert.equal(job.method, 'mssql_native');
  assert.deepEqual(job.databases, ['Sales']);
  assert.equal(job.options.native_compression, 'off');

  assert.equal(job.incr_schedule, '0 */6 * * *');
  const row = p.locator(`tr[data-job="${job.id}"]`);
  assert.match(await row.innerText(), /Diff: Every 6 hours/);
  const runAs = async (item) => {
    await row.getByRole('button', { name: `Run ${jobName}` }).click();
    const menu = p.locator('.dropdown-menu');
    assert.deepEqual((await menu.locator('.dropdown-item').allInnerTexts()).map((t) => t.trim()), ['Full backup', 'Differential backup']);
    await menu.getByText(item).click();
    await p.waitForFunction(() => /^#\/runs\/\d+$/.test(location.hash));
    const id = Number((await p.evaluate(() => location.hash)).split('/')[2]);
    const run = await waitRun(id);
    assert.equal(run.status, 'success', JSON.stringify(run));
    return run;
  };
  const full = await runAs('Full backup');
  assert.equal(full.type, 'full');
  await p.goto(env.url + '/#/jobs');
  await pageReady(p);
  const diff = await runAs('Differential backup');
  assert.equal(diff.type, 'differential');
  assert.equal(diff.base_id, full.id);
  await p.locator('.badge', { hasText: /success/i }).first().waitFor({ timeout: 30000 });
  // The database's header facts: the kind, the recovery model and the LSN range.
  const dbRow = p.locator('.db-table tbody tr').filter({ hasText: 'Sales' });
  await dbRow.waitFor();
  assert.match(await dbRow.textContent(), /differential · FULL\s*LSN \d+ → \d+/);
  await shoot(p, 'mssql-run');

  // The runs list shows both; the restore form of the differential offers the SQL Server target.
  await p.goto(env.url + `/#/runs?job_id=${job.id}`);
  await pageReady(p);
  await p.locator(`a[href="#/runs/${diff.id}"]`).first().waitFor();
  await p.locator(`a[href="#/runs/${full.id}"]`).first().waitFor();
  await p.goto(env.url + `/#/runs/${diff.id}/restore`);
  await pageReady(p);
  await p.locator('option', { hasText: `${serverName} — source server` }).first().waitFor({ state: 'attached', timeout: 30000 });
  // The headers record where the log starts (FULL recovery), so a replay could be asked for; the
  // job archives no log, which the point-in-time box leaves to the plan.
  assert.equal(await p.getByText('no log chain').count(), 0);
  // Ticking the replay offers SQL Server's targets: a time (the default) and a marked transaction
  // among them, and the plan for a mark is drawn in its three steps.
  await p.getByLabel('Replay the archived log backups after the restore').check();
  const targets = (await p.locator('[data-pitr] .segmented .seg').allInnerTexts()).map((t) => t.trim());
  assert.ok(targets.includes('Point in time') && targets.includes('Marked transaction'), targets.join(', '));
  assert.ok(await p.locator('input[name="pitr_time"]').isVisible());
  await p.locator('[data-pitr] .seg', { hasText: 'Marked transaction' }).click();
  await p.locator('input[name="pitr_mark"]').fill('deploy');
  assert.equal(await p.locator('input[name="pitr_time"]').isVisible(), false);
  await p.getByText('3 · Stop').waitFor({ timeout: 30000 });
  const plan = await p.locator('.card', { hasText: 'Point-in-time recovery' }).last().innerText();
  assert.match(plan, /1 · Restore the backup #\d+/);
  assert.match(plan, /2 · Replay .*log backups/);
  assert.match(plan, /marked transaction "deploy"/);
  await shoot(p, 'mssql-restore-mark');
  // Threads are not asked for SQL Server restores.
  assert.equal(await p.getByLabel(/Parallel/i).count(), 0);
  await shoot(p, 'mssql-restore');

  // The differential's chain restored under new names on the same instance, without a replay.
  await p.getByLabel('Replay the archived log backups after the restore').uncheck();
  await p.locator('#rs-suffix').click();
  assert.equal(await p.inputValue('.rs-as[data-db="Sales"]'), 'Sales_restore');
  await p.getByText('These databases already exist').waitFor({ state: 'detached' });
  await p.locator('#rs-start').click();
  const confirm = p.locator('.modal:has-text("Confirm restore")');
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /Sales → Sales_restore/);
  await confirm.getByRole('button', { name: 'Restore', exact: true }).click();
  await p.waitForFunction(() => /^#\/restores\/\d+$/.test(location.hash), null, { timeout: 60000 });
  await pageReady(p);
  await p.locator("#content .badge.good:has-text('Success')").first().waitFor({ timeout: 60000 });
  await shoot(p, 'mssql-restoredetail');
  assert.deepEqual(fs.readdirSync(folder), [], 'the server-side backup files are removed');
});

test('a drill of the native job restores its newest backup on the server, checks and drops the copy', async () => {
  const p = page;
  const job = (await env.api.get('/jobs')).map((v) => v.job).find((j) => j.name === jobName);
  assert.ok(job, 'the job of the test before');
  await p.goto(env.url + '/#/drills/new');
  await p.waitForSelector('#de-name');
  await p.fill('#de-name', 'sql-drill-' + process.pid);
  await p.selectOption('#de-job', String(job.id));
  // SQL Server: no threads, its own checks and row-count wording; the only SQL Server is the
  // job's own, which the editor warns about.
  await p.locator('#de-threads-field').waitFor({ state: 'hidden' });
  assert.match(await p.locator('#de-checks-help').textContent(), /DBCC CHECKDB/);
  assert.deepEqual((await p.locator('#de-sandbox option').allInnerTexts()).length, 1);
  await p.locator('#de-same .alert').waitFor();
  await p.locator('.de-db[value="Sales"]').waitFor();
  await shoot(p, 'mssql-drilledit');
  await p.click('#de-save-run');
  await p.waitForFunction(() => /^#\/drill-runs\/\d+$/.test(location.hash));
  const id = Number((await p.evaluate(() => location.hash)).split('/')[2]);
  let dr;
  for (let i = 0; i < 600; i++) {
    dr = (await env.api.get('/drill-runs/' + id));
    const run = dr.drill_run || dr.run || dr;
    if (run.status && run.status !== 'running' && !dr.task) { dr = run; break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(dr.status, 'passed', JSON.stringify(dr));
  const kinds = (dr.checks || []).map((c) => `${c.kind}:${c.status}`);
  assert.ok(kinds.includes('integrity:ok'), kinds.join(', '));
  assert.ok(kinds.includes('rows:ok'), kinds.join(', '));
  await p.locator('.badge', { hasText: /passed/i }).first().waitFor({ timeout: 30000 });
  await p.getByText('DBCC CHECKDB').first().waitFor({ timeout: 30000 });
  // The check's statement in the log is not shown as an error line.
  assert.equal(await p.locator('.log-err', { hasText: 'DBCC CHECKDB' }).count(), 0);
  await shoot(p, 'mssql-drillrun');
  assert.deepEqual(fs.readdirSync(folder), [], 'the staged backup files are removed');
});
