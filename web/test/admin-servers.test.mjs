// Browser tests of the database servers and storages pages against the real program, the MariaDB
// test server and an SFTP server (rclone serve sftp) on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { adminEnv, expectNoFaults, shootAll, freePort, startProcess, mariadbEnv } from './admin-lib.mjs';
import { unnamedControls, withToast } from './lib.mjs';

const XSS = '<img src=x onerror=alert(1)>';
let env;
let page;
let sftp;
let sftpDir;
let localDir;
const uniq = `${process.pid}`;

before(async () => {
  env = await adminEnv();
  page = await env.signedInPage('#/servers');
  localDir = path.join(env.tmp, 'local-store');
  fs.mkdirSync(path.join(localDir, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(localDir, 'sub', 'a.txt'), 'hello');
  sftpDir = path.join(env.tmp, 'sftp-root');
  fs.mkdirSync(path.join(sftpDir, 'remote-folder'), { recursive: true });
  fs.writeFileSync(path.join(sftpDir, 'remote-folder', 'b.bin'), Buffer.alloc(2048));
  const port = await freePort();
  sftp = await startProcess('rclone', ['serve', 'sftp', sftpDir, '--addr', `127.0.0.1:${port}`, '--user', 'brv', '--pass', 'sftp-secret-' + uniq],
    { ready: /SFTP server listening/i, timeoutMs: 30000 });
  sftp.port = port;
});

after(async () => {
  if (page) expectNoFaults(page);
  if (sftp) sftp.stop();
  if (env) await env.stop();
});

// Closes whatever dialog or menu an earlier test left open.
async function reset(p) {
  for (let i = 0; i < 5 && await p.locator('.modal-back, .dropdown-menu').count(); i++) await p.keyboard.press('Escape');
}

// Opens a row's menu and picks an entry. The menu closes when anything scrolls, so the button is
// brought into view (and the scroll allowed to land) before the click.
async function menu(p, row, item) {
  const btn = row.getByRole('button', { name: /More actions/ });
  await btn.scrollIntoViewIfNeeded();
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await btn.click();
  await p.getByRole('menuitem', { name: item }).click();
}

async function openForm(p, button) {
  await p.getByRole('button', { name: button }).first().click();
  return p.locator('.modal').last();
}

async function fieldErrorFor(dlg, name) {
  const ctl = dlg.locator(`[name="${name}"][aria-invalid="true"]`);
  await ctl.waitFor();
  const id = (await ctl.getAttribute('aria-describedby') || '').split(' ').find((x) => x.startsWith('fe-'));
  assert.ok(id, `no error tied to the field ${name}`);
  return (await dlg.locator('#' + id).textContent()).trim();
}

test('a MariaDB server is added, tested, inspected and edited; its name stays text', async () => {
  const db = mariadbEnv();
  const p = page;
  await reset(p);
  await p.goto(env.url + '/#/servers');
  await p.getByText('No servers yet.').waitFor();

  const dlg = await openForm(p, 'Add server');
  await dlg.getByLabel('Display name').fill(XSS);
  await dlg.getByLabel('Host').fill(db.host);
  await dlg.getByLabel('Port').fill(String(db.port));
  await dlg.getByRole('textbox', { name: 'User', exact: true }).fill(db.user);
  await dlg.getByRole('textbox', { name: 'Password', exact: true }).fill(db.password);
  assert.deepEqual(await unnamedControls(p), []);
  await dlg.getByRole('button', { name: 'Test connection' }).click();
  await dlg.getByText('Connected —').waitFor({ timeout: 60000 });
  assert.match(await dlg.locator('[data-test-result]').textContent(), /MariaDB/);
  assert.match(await dlg.locator('[data-test-result]').textContent(), /Backup methods/);

  // Keyboard: Enter in a text field saves the form.
  await withToast(p, 'Server saved', () => dlg.getByLabel('Host').press('Enter'));
  const row = p.locator('tbody tr').filter({ hasText: XSS });
  await row.waitFor();
  assert.equal(await row.locator('.cell-name').textContent(), XSS);
  assert.equal(await p.locator('.content img[src="x"]').count(), 0);
  assert.match(await row.textContent(), new RegExp(`${db.host}:${db.port}`));

  // The inspection of the saved server.
  await row.getByRole('button', { name: 'Check' }).click();
  const chk = p.locator('.modal').last();
  await chk.getByText('Connected —').waitFor({ timeout: 60000 });
  assert.match(await chk.locator('.modal-head').textContent(), /Check: <img src=x onerror=alert\(1\)>/);
  await shootAll(p, 'servers-check', { modal: true });
  await p.keyboard.press('Escape');
  // The detected version replaces "unknown" once the list reloads after the check.
  await row.filter({ hasText: /10\.\d+/ }).waitFor({ timeout: 30000 });

  // Editing: the stored password is never sent back; the field says it is kept.
  await row.getByRole('button', { name: /^Edit/ }).click();
  const ed = p.locator('.modal').last();
  const pw = ed.getByRole('textbox', { name: 'Password', exact: true });
  assert.equal(await pw.inputValue(), '');
  assert.equal(await pw.getAttribute('placeholder'), '•••••• saved — leave blank to keep');
  assert.ok(!(await p.content()).includes(db.password), 'the password appears in the page');

  // Errors of the API stand beside their field.
  p.guard.expect('PUT', /^\/api\/servers\/\d+$/, 400);
  p.guard.expect('PUT', /^\/api\/servers\/\d+$/, 400);
  await ed.getByLabel('Host').fill('127.0.0.2');
  await ed.getByRole('button', { name: 'Save' }).click();
  assert.match(await fieldErrorFor(ed, 'password'), /^re-enter the password when changing host\/port\/socket\/user or weakening TLS/);
  await ed.getByLabel('Host').fill(db.host);
  await ed.getByText('Physical backup and restore').click();
  await ed.getByLabel('OS user that owns the datadir').fill('Bad User');
  await ed.getByRole('button', { name: 'Save' }).click();
  assert.equal(await fieldErrorFor(ed, 'os_user'), 'invalid OS user: a Linux user name such as mysql');
  assert.equal(await ed.locator('[name="password"][aria-invalid="true"]').count(), 0, 'the old error stays');
  await ed.getByLabel('OS user that owns the datadir').fill('mysql');
  await ed.getByLabel('Notes').fill('notes of ' + uniq);
  await withToast(p, 'Server saved', () => ed.getByRole('button', { name: 'Save' }).click());
  await row.filter({ hasText: 'notes of ' + uniq }).waitFor();

  // A second server with the same name is refused next to the name.
  const dup = await openForm(p, 'Add server');
  await dup.getByLabel('Display name').fill(XSS);
  await dup.getByRole('textbox', { name: 'Password', exact: true }).fill('x');
  p.guard.expect('POST', '/api/servers', 400);
  await dup.getByRole('button', { name: 'Save' }).click();
  assert.equal(await fieldErrorFor(dup, 'name'), 'a server with this name already exists');
  await shootAll(p, 'servers-form', { modal: true });
  await dup.getByRole('button', { name: 'Cancel' }).click();

  await shootAll(p, 'servers');
});

test('a server that refuses the login shows the failure in the form', async () => {
  const db = mariadbEnv();
  const p = page;
  await reset(p);
  await p.goto(env.url + '/#/servers');
  const dlg = await openForm(p, 'Add server');
  await dlg.getByLabel('Display name').fill('wrong-' + uniq);
  await dlg.getByLabel('Host').fill(db.host);
  await dlg.getByLabel('Port').fill(String(db.port));
  await dlg.getByRole('textbox', { name: 'User', exact: true }).fill(db.user);
  await dlg.getByRole('textbox', { name: 'Password', exact: true }).fill('not-the-password');
  await dlg.getByRole('button', { name: 'Test connection' }).click();
  await dlg.getByText('Connection failed:').waitFor({ timeout: 60000 });
  assert.match(await dlg.locator('[data-test-result]').textContent(), /denied/i);

  // Saving does not connect; deleting asks first and names the server.
  await withToast(p, 'Server saved', () => dlg.getByRole('button', { name: 'Save' }).click());
  const row = p.locator('tbody tr').filter({ hasText: 'wrong-' + uniq });
  await row.getByRole('button', { name: /^Delete/ }).click();
  const ask = p.locator('.modal').last();
  assert.match(await ask.textContent(), new RegExp(`wrong-${uniq}.*\\(Existing backups are kept\\.\\)`));
  await withToast(p, 'Deleted', () => ask.getByRole('button', { name: 'Delete' }).click());
  await row.waitFor({ state: 'detached' });
});

async function addStorage(p, typeLabel, name, fill) {
  await p.goto(env.url + '/#/storages');
  await p.getByRole('button', { name: 'Add storage' }).click();
  const picker = p.locator('.modal').last();
  await picker.getByRole('button', { name: new RegExp('^' + typeLabel.replace(/[()/]/g, '\\$&')) }).click();
  const dlg = p.locator('.modal').last();
  await dlg.getByRole('textbox', { name: 'Name', exact: true }).fill(name);
  await fill(dlg);
  return dlg;
}

test('a local storage is added, tested and browsed', async () => {
  const p = page;
  await reset(p);
  const dlg = await addStorage(p, 'Local directory / NFS', 'local-' + uniq, async (d) => {
    await d.getByLabel('Path').fill(localDir);
  });
  await dlg.getByRole('button', { name: 'Test', exact: true }).click();
  await dlg.locator('[data-test-result] .alert.good').waitFor({ timeout: 60000 });
  await withToast(p, /^Storage saved$/, () => dlg.getByRole('button', { name: 'Save' }).click());
  const row = p.locator('tbody tr').filter({ hasText: 'local-' + uniq });
  assert.match(await row.textContent(), /not tested/);
  await row.getByRole('button', { name: 'Test', exact: true }).click();
  await row.locator('.last-test .badge.good').waitFor({ timeout: 60000 });

  await menu(p, row, 'Browse files');
  const br = p.locator('.modal').last();
  await br.getByRole('link', { name: /sub/ }).click();
  await br.getByText('a.txt').waitFor();
  assert.match(await br.textContent(), /5 B/);
  await br.getByRole('link', { name: '..' }).click();
  await br.getByRole('link', { name: /sub/ }).waitFor();
  await shootAll(p, 'storages-browse', { modal: true });
  await p.keyboard.press('Escape');

  await withToast(p, /^Usage: /, () => menu(p, row, 'Show usage'));
  await menu(p, row, 'Import backup catalog');
  const ask = p.locator('.modal').last();
  assert.match(await ask.textContent(), /manifest\.json/);
  await withToast(p, 'Found 0 manifests: 0 imported, 0 locations linked, 0 skipped', () => ask.getByRole('button', { name: 'Scan' }).click());

  // A storage no job uses is deleted after the confirmation.
  const other = await addStorage(p, 'Local directory / NFS', 'gone-' + uniq, async (d) => { await d.getByLabel('Path').fill(localDir); });
  await withToast(p, 'Storage saved — click Test to check it', () => other.getByRole('button', { name: 'Save' }).click());
  const gone = p.locator('tbody tr').filter({ hasText: 'gone-' + uniq });
  await menu(p, gone, 'Delete');
  const del = p.locator('.modal').last();
  assert.match(await del.textContent(), /no longer tracked/);
  await withToast(p, 'Deleted', () => del.getByRole('button', { name: 'Delete' }).click());
  await gone.waitFor({ state: 'detached' });
});

test('an sftp storage keeps its password masked, is tested and browsed', async () => {
  const p = page;
  await reset(p);
  const secret = 'sftp-secret-' + uniq;
  const name = 'sftp-' + uniq;
  const dlg = await addStorage(p, 'SFTP (SSH)', name, async (d) => {
    await d.getByLabel('Host').fill('127.0.0.1');
    await d.getByLabel('Port').fill(String(sftp.port));
    await d.getByLabel('Username').fill('brv');
    await d.getByLabel('Password').fill(secret);
  });
  assert.deepEqual(await unnamedControls(p), []);
  await dlg.getByRole('button', { name: 'Test', exact: true }).click();
  await dlg.locator('[data-test-result] .alert.good').waitFor({ timeout: 60000 });
  await shootAll(p, 'storages-form', { modal: true });
  await withToast(p, /^Storage saved$/, () => dlg.getByRole('button', { name: 'Save' }).click());

  // The edit form shows no secret, and saving it unchanged keeps the stored one.
  const row = p.locator('tbody tr').filter({ hasText: name });
  await row.getByRole('button', { name: /^Edit/ }).click();
  const ed = p.locator('.modal').last();
  const pw = ed.getByLabel('Password');
  assert.equal(await pw.inputValue(), '');
  assert.equal(await pw.getAttribute('placeholder'), '•••••• saved — leave blank to keep');
  assert.ok(!(await p.content()).includes(secret), 'the sftp password appears in the page');

  // Moving the storage to another host needs the password again, said beside it.
  p.guard.expect('PUT', /^\/api\/storages\/\d+$/, 400);
  await ed.getByLabel('Host').fill('localhost');
  await ed.getByRole('button', { name: 'Save' }).click();
  assert.match(await fieldErrorFor(ed, 'pass'), /^re-enter the password \/ secret key/);
  await ed.getByLabel('Host').fill('127.0.0.1');
  await withToast(p, 'Storage saved — click Test to check it', () => ed.getByRole('button', { name: 'Save' }).click());

  await row.getByRole('button', { name: 'Test', exact: true }).click();
  await row.locator('.last-test .badge.good').waitFor({ timeout: 60000 });

  await menu(p, row, 'Browse files');
  const br = p.locator('.modal').last();
  await br.getByRole('link', { name: /remote-folder/ }).click();
  await br.getByText('b.bin').waitFor({ timeout: 30000 });
  assert.match(await br.textContent(), /2\.0 KB/);
  await p.keyboard.press('Escape');

  // A duplicate name is refused beside the name field.
  const dup = await addStorage(p, 'Local directory / NFS', name, async (d) => { await d.getByLabel('Path').fill(localDir); });
  p.guard.expect('POST', '/api/storages', 400);
  await dup.getByRole('button', { name: 'Save' }).click();
  assert.equal(await fieldErrorFor(dup, 'name'), 'a storage with this name already exists');
  await dup.getByRole('button', { name: 'Cancel' }).click();
});

test('a storage that does not answer shows its error', async () => {
  const p = page;
  await reset(p);
  const name = 'dead-' + uniq;
  const port = await freePort();
  const dlg = await addStorage(p, 'SFTP (SSH)', name, async (d) => {
    await d.getByLabel('Host').fill('127.0.0.1');
    await d.getByLabel('Port').fill(String(port));
    await d.getByLabel('Username').fill('nobody');
    await d.getByLabel('Password').fill('x');
  });
  await withToast(p, 'Storage saved — click Test to check it', () => dlg.getByRole('button', { name: 'Save' }).click());
  const row = p.locator('tbody tr').filter({ hasText: name });
  await row.getByRole('button', { name: 'Test', exact: true }).click();
  const bad = row.locator('.last-test .badge.bad');
  await bad.waitFor({ timeout: 130000 });
  assert.equal((await bad.textContent()).trim(), 'Error');
  assert.ok((await bad.getAttribute('title')).length > 0, 'the error is not on the badge');
  assert.ok(await p.locator('.toast.bad').count() > 0, 'no error toast');
  for (const t of await p.locator('.toast .toast-x').all()) await t.click();
  await shootAll(p, 'storages');
});

test('a viewer sees the lists without the buttons that change them', async () => {
  const v = await env.signedInPage('#/servers', 'viewer');
  await v.locator('tbody tr').first().waitFor();
  assert.equal(await v.getByRole('button', { name: 'Add server' }).count(), 0);
  assert.ok(await v.getByRole('button', { name: 'Check' }).count() > 0);
  assert.equal(await v.getByRole('button', { name: /^Edit/ }).count(), 0);
  await v.goto(env.url + '/#/storages');
  await v.locator('tbody tr').first().waitFor();
  assert.equal(await v.getByRole('button', { name: 'Add storage' }).count(), 0);
  assert.equal(await v.getByRole('button', { name: 'Test', exact: true }).count(), 0);
  assert.ok(await v.locator('.last-test').count() > 0);
  expectNoFaults(v);
});
