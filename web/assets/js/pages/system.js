// System: what this host is, how full its data and staging volumes are, and which backup tools
// it has, with their one-click installer for admins and the commands that install them by hand.
import { get, post } from '../api.js';
import { html, setHTML, on, $, icon, toastErr, busy, copyText, fmtBytes } from '../ui.js';
import { isAdmin, setTitle, hasFeature } from '../app.js';
import { mountToolInstall } from './toolinstall.js';
import { mountUpdates } from './updates.js';

export const title = 'System';

const RUNTIMES = { docker: 'Docker', podman: 'Podman', kubernetes: 'Kubernetes' };

const INSTALL = {
  debian: `# MySQL or MariaDB client tools (pick the one that matches your servers)
sudo apt-get update
sudo apt-get install -y mariadb-client        # or: mysql-client
# rclone
sudo apt-get install -y rclone
# mydumper / myloader
sudo apt-get install -y mydumper
# mariabackup (physical backups of MariaDB)
sudo apt-get install -y mariadb-backup
# Percona XtraBackup (physical backups of MySQL / Percona), from Percona's repository
curl -fsSLO https://repo.percona.com/apt/percona-release_latest.generic_all.deb
sudo apt-get install -y ./percona-release_latest.generic_all.deb
sudo percona-release enable pxb-80 && sudo apt-get update
sudo apt-get install -y percona-xtrabackup-80
# PostgreSQL client tools of your server's major version (here 16), from the PostgreSQL
# repository, set up by the distribution's own postgresql-common package
sudo apt-get install -y postgresql-common
sudo /usr/share/postgresql-common/pgdg/apt.postgresql.org.sh -y
sudo apt-get install -y postgresql-client-16
# SQL Server needs no tools on this host`,
  rhel: `# MySQL or MariaDB client tools (pick the one that matches your servers)
sudo dnf install -y mariadb                   # or: mysql
# mydumper / myloader and rclone (EPEL, or the release packages from the projects)
sudo dnf install -y epel-release && sudo dnf install -y mydumper rclone
# mariabackup (physical backups of MariaDB)
sudo dnf install -y mariadb-backup
# Percona XtraBackup (physical backups of MySQL / Percona), from Percona's repository
sudo dnf install -y https://repo.percona.com/yum/percona-release-latest.noarch.rpm
sudo percona-release enable pxb-80
sudo dnf install -y percona-xtrabackup-80
# PostgreSQL client tools of your server's major version (here 16), from the PostgreSQL repository
sudo dnf install -y https://download.postgresql.org/pub/repos/yum/reporpms/EL-9-x86_64/pgdg-redhat-repo-latest.noarch.rpm
sudo dnf -qy module disable postgresql
sudo dnf install -y postgresql16
# SQL Server needs no tools on this host`,
};

function row(label, value) {
  return html`<dt>${label}</dt><dd>${value}</dd>`;
}

function diskBar(label, d) {
  if (!d || !(d.total > 0)) {
    return html`<div class="disk"><div class="disk-head">${label}</div><div class="muted">—</div></div>`;
  }
  const used = Math.max(0, d.total - d.free);
  const pct = Math.round((used / d.total) * 100);
  const level = pct > 90 ? 'bad' : pct > 75 ? 'warn' : 'accent';
  return html`<div class="disk">
    <div class="disk-head">${label}</div>
    <div class="progress ${level}" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" aria-label="${label}"><span style="width:${pct}%"></span></div>
    <div class="disk-text">${fmtBytes(d.free)} free / ${fmtBytes(d.total)} (${pct}% used)</div>
  </div>`;
}

function toolsCard(tools) {
  return html`<section class="card" data-tools-card>
    <div class="card-head"><h2>Tools</h2></div>
    <div class="table-wrap"><table class="table tools-table">
      <thead><tr><th>Tool</th><th class="hide-sm">Purpose</th><th>Status</th><th>Version / path</th></tr></thead>
      <tbody>${(tools || []).map((t) => html`<tr>
        <td class="tool-name"><code>${t.name}</code></td>
        <td class="hide-sm">${t.purpose}</td>
        <td>${t.found ? html`<span class="badge good">${icon('check')} Found</span>` : html`<span class="badge">Not installed</span>`}</td>
        <td class="tool-version">${t.found ? html`<div>${t.version}</div><div class="muted small mono break">${t.path}</div>` : html`<span class="muted small">${t.hint}</span>`}</td>
      </tr>`)}</tbody>
    </table></div>
  </section>`;
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  const admin = isAdmin();
  setTitle('System');
  // The Updates card keeps its own node (and its listeners and timer) across redraws.
  const updates = admin && hasFeature('update') ? document.createElement('div') : null;

  function draw(sys) {
    const container = sys.container || '';
    setHTML(el, html`
      <div class="page-head">
        <div><h1>System</h1><p class="sub">Brevane host information and backup tools</p></div>
        ${admin ? html`<div class="actions"><button type="button" class="btn" data-act="refresh">${icon('refresh')} Re-detect tools</button></div>` : ''}
      </div>
      <div class="grid cols-2 system-cards">
        <section class="card">
          <div class="card-head"><h2>Brevane</h2></div>
          <dl class="kv adm-kv">
            ${row('Version', `${sys.version || ''}${sys.runtime ? ' (' + sys.runtime + ')' : ''}`)}
            ${row('Operating system', [sys.os, sys.cpus ? sys.cpus + ' CPU' : '', sys.hostname].filter(Boolean).join(' · '))}
            ${container ? row('Runs in', `a container${RUNTIMES[container] ? ' (' + RUNTIMES[container] + ')' : ''} — update by pulling a new image`) : ''}
            ${row('Listening on', `${sys.listen || ''}${sys.tls ? ' (HTTPS)' : ''}`)}
            ${row('Base URL', sys.base_url || 'not set')}
            ${row('Running as UID', `${sys.uid}${sys.uid === 0 ? ' (root)' : ''}`)}
            ${row('Data directory', html`<code class="break">${sys.data_dir}</code>`)}
          </dl>
        </section>
        <section class="card">
          <div class="card-head"><h2>Disk space</h2></div>
          <div class="card-body">
            ${diskBar('Data directory', sys.data_disk)}
            ${diskBar(html`Staging directory <code class="break">${sys.staging_dir}</code>`, sys.staging_disk)}
          </div>
        </section>
      </div>
      ${updates ? html`<div data-updates-slot></div>` : ''}
      <div data-tools>${toolsCard(sys.tools)}</div>
      ${admin && !container ? html`<div data-tool-install-slot></div>` : ''}
      ${container ? html`
        <section class="card">
          <div class="card-head"><h2>Tools in the container</h2></div>
          <div class="card-body">
            <p>The container image brings the dump and restore clients (MySQL/MariaDB, mydumper, PostgreSQL) and rclone. What needs the database host itself runs there instead:</p>
            <ul>
              <li>Physical backups (mariabackup, xtrabackup) read the data directory: run them through an agent on the database host.</li>
              <li>Restores of base backups write into a folder: give the container a volume for it.</li>
              <li>The SQL Server backup folder must be mounted into the container, or reached through an agent.</li>
              <li>Local storages are folders on volumes of the container.</li>
            </ul>
          </div>
        </section>` : html`
        <section class="card">
          <div class="card-head"><h2>Installing the tools by hand</h2></div>
          <div class="card-body">
            <h3 class="sub-head">Ubuntu and Debian</h3>
            <div class="code-block"><pre class="code" data-cmd="debian">${INSTALL.debian}</pre>
              <button type="button" class="btn small" data-copy="debian">${icon('copy')} Copy</button></div>
            <h3 class="sub-head">RHEL, Rocky and Alma</h3>
            <div class="code-block"><pre class="code" data-cmd="rhel">${INSTALL.rhel}</pre>
              <button type="button" class="btn small" data-copy="rhel">${icon('copy')} Copy</button></div>
            <p class="help">Use tools at least as new as the servers they work with: mariabackup must match the MariaDB server's version, xtrabackup the MySQL major version, and pg_dump must not be older than the PostgreSQL server.</p>
          </div>
        </section>`}`);
    const slot = el.querySelector('[data-updates-slot]');
    if (slot && updates) slot.replaceWith(updates);
  }

  let sys;
  try {
    sys = await get('/system');
  } catch (e) {
    setHTML(el, html`<div class="alert bad">${e.message}</div>`);
    return;
  }
  if (!ctx.alive()) return;
  let installer = null;
  function drawAll(next) {
    draw(next);
    const slot = el.querySelector('[data-tool-install-slot]');
    if (!slot) return;
    // A finished installation changes what is found: only the tools card is drawn again.
    installer = mountToolInstall(slot, ctx, {
      onInstalled: async () => {
        try {
          const fresh = await get('/system');
          const card = el.querySelector('[data-tools]');
          if (card && ctx.alive()) setHTML(card, toolsCard(fresh.tools));
        } catch (e) { toastErr(e); }
      },
    });
  }
  drawAll(sys);
  if (updates) mountUpdates(updates, ctx);

  ctx.cleanup(on(el, 'click', '[data-act="refresh"], [data-copy]', async (ev, b0) => {
    const b = b0 || ev.target.closest('[data-act], [data-copy]');
    if (b.dataset.copy) { copyText(INSTALL[b.dataset.copy]); return; }
    await busy(b, async () => {
      try {
        await post('/system/tools/refresh');
        const next = await get('/system');
        if (!ctx.alive()) return;
        // The installer card keeps its state: the rest is drawn again around it.
        const slot = el.querySelector('[data-tool-install-slot]');
        draw(next);
        const fresh = el.querySelector('[data-tool-install-slot]');
        if (slot && fresh) fresh.replaceWith(slot);
        if (installer) installer.redraw();
      } catch (e) { toastErr(e); }
    });
  }));
}
