// Database servers: the list, the add/edit form with its connection test, the inspection view and
// the SQL that creates a least-privilege backup account. The restore page opens the same form.
import { get, post, put, del } from '../api.js';
import {
  html, raw, setHTML, on, $, $$, icon, toast, toastErr, modal, confirmBox, formError, validate,
  busy, copyText, empty, fmtBytes, fmtDur,
} from '../ui.js';
import { engines, engineOf, productVersion, agentPhysical, agentFolder } from '../components.js';
import { canOperate, setTitle, hasFeature } from '../app.js';

export const title = 'Database servers';

// ---------------------------------------------------------------------------------------------
// Errors of the API shown beside the field they are about. The pages of this area share these.

export function clearFieldErrors(form) {
  for (const e of $$('.field-error', form)) e.remove();
  for (const c of $$('[aria-invalid="true"]', form)) {
    c.removeAttribute('aria-invalid');
    const ids = (c.getAttribute('aria-describedby') || '').split(' ').filter((id) => !id.startsWith('fe-'));
    if (ids.length) c.setAttribute('aria-describedby', ids.join(' '));
    else c.removeAttribute('aria-describedby');
  }
  formError(form, '');
}

let feSeq = 0;

// Puts the message under the control named `name`; answers false when the form has no such
// visible control, so the caller can fall back to the box at the top of the form.
export function showFieldError(form, name, message) {
  const ctl = [...form.querySelectorAll('[name]')].find((c) => c.name === name && c.type !== 'hidden');
  if (!ctl || ctl.closest('[hidden]')) return false;
  for (const d of ctl.closest('details:not([open])') ? [ctl.closest('details')] : []) d.open = true;
  const id = 'fe-' + ++feSeq;
  const box = document.createElement('div');
  box.className = 'field-error';
  box.id = id;
  box.setAttribute('role', 'alert');
  box.textContent = message;
  const anchor = ctl.closest('.input-group, label.checkbox') || ctl;
  anchor.insertAdjacentElement('afterend', box);
  ctl.setAttribute('aria-invalid', 'true');
  ctl.setAttribute('aria-describedby', [ctl.getAttribute('aria-describedby'), id].filter(Boolean).join(' '));
  ctl.focus({ preventScroll: true });
  box.scrollIntoView({ block: 'nearest' });
  return true;
}

// The control whose label reads `label` (the required mark and surrounding blanks ignored).
export function fieldNameByLabel(form, label) {
  const want = String(label).trim().toLowerCase();
  for (const l of $$('label', form)) {
    const text = l.textContent.replace(/\*/g, '').trim().toLowerCase();
    if (text !== want) continue;
    const ctl = l.htmlFor ? form.querySelector('#' + CSS.escape(l.htmlFor)) : l.querySelector('[name]');
    if (ctl && ctl.name) return ctl.name;
  }
  return '';
}

// Shows an API error next to its field: `rules` is a list of [pattern, field name or function of
// the match giving one]; an error no rule places goes to the box at the top of the form.
export function showApiError(form, err, rules = []) {
  const msg = err && err.message ? err.message : String(err);
  for (const [re, target] of rules) {
    const m = msg.match(re);
    if (!m) continue;
    const name = typeof target === 'function' ? target(m) : target;
    if (name && showFieldError(form, name, msg)) return;
  }
  formError(form, msg);
}

let labelSeq = 0;

// Forms here are written as <label class="field"><span class="label">…</span><control>…</label>;
// this turns each into a field box whose label names only its control (by for/id), so the
// control's name is its label alone, not its value or help text.
export function tieLabels(root) {
  for (const wrap of [...root.querySelectorAll('label.field')]) {
    const ctl = wrap.querySelector('input, select, textarea');
    const span = wrap.querySelector(':scope > .label');
    const box = document.createElement('div');
    for (const a of wrap.attributes) box.setAttribute(a.name, a.value);
    box.append(...wrap.childNodes);
    wrap.replaceWith(box);
    if (!ctl || !span) continue;
    if (!ctl.id) ctl.id = 'adm-f-' + ++labelSeq;
    const label = document.createElement('label');
    label.className = 'label';
    label.htmlFor = ctl.id;
    label.append(...span.childNodes);
    span.replaceWith(label);
    const help = box.querySelector(':scope > .help');
    if (help) {
      if (!help.id) help.id = ctl.id + '-help';
      ctl.setAttribute('aria-describedby', [ctl.getAttribute('aria-describedby'), help.id].filter(Boolean).join(' '));
    }
  }
  return root;
}

// A dialog whose body and footer are live elements: the listeners a page puts on them before or
// after opening keep working, and focus goes to the first field as with any dialog.
export function openModal({ title, body, footer, size, onClose }) {
  const m = modal({ title, body: raw(''), footer: footer ? raw('') : null, size, onClose });
  m.el.classList.add('adm');
  m.body.append(body);
  if (footer) m.foot.append(footer);
  const first = body.querySelector('input:not([type=hidden]):not([disabled]):not([readonly]), select:not([disabled]), textarea:not([disabled])')
    || (footer && footer.querySelector('.btn.primary'));
  if (first) first.focus();
  return m;
}

// ---------------------------------------------------------------------------------------------

const MYSQL_FLAVORS = [['auto', 'Auto-detect'], ['mysql', 'MySQL'], ['percona', 'Percona Server'], ['mariadb', 'MariaDB']];
const TLS_MODES = [['', 'Client default'], ['disabled', 'Disabled (insecure)'], ['required', 'Required (no certificate check)'], ['verify', 'Required + verify certificate']];

const SERVER_ERRORS = [
  [/^server name is required|server with this name/, 'name'],
  [/^host or socket is required/, 'host'],
  [/^user is required/, 'username'],
  [/^re-enter the restore password/, 'restore_password'],
  [/^re-enter the password/, 'password'],
  [/^invalid tls_mode/, 'tls_mode'],
  [/^invalid flavor/, 'flavor'],
  [/^invalid service name/, 'service_name'],
  [/^invalid OS user/, 'os_user'],
  [/^the datadir/, 'datadir'],
  [/^the backup folder seen from Brevane/, 'backup_dir_local'],
  [/^the backup folder/, 'backup_dir'],
  [/^the host and user names/, 'host'],
  [/^(through WireGuard the host|.* is not routed to WireGuard|a unix socket cannot)/, 'host'],
  [/^(agent #|WireGuard peer #|connect through an agent)/, 'route'],
  [/^the (.+) contains a line break/, (m) => ({
    host: 'host', socket: 'socket', user: 'username', 'restore user': 'restore_username', datadir: 'datadir',
    'service name': 'service_name', 'OS user': 'os_user', name: 'name', 'backup folder': 'backup_dir',
    'backup folder seen from Brevane': 'backup_dir_local',
  })[m[1]]],
];

function isLocalHost(h) {
  return !h || h === 'localhost';
}

function connText(s) {
  if (s.socket && isLocalHost(s.host)) return s.socket;
  if (s.port) return `${s.host}:${s.port}`;
  return s.host;
}

async function loadRoutes() {
  const [a, w] = await Promise.all([
    hasFeature('agents') ? get('/agents').catch(() => null) : null,
    hasFeature('wireguard') ? get('/wireguard').catch(() => null) : null,
  ]);
  return {
    agents: (a && Array.isArray(a.items) ? a.items : []).filter((x) => x && x.agent),
    peers: (w && Array.isArray(w.peers) ? w.peers : []).filter((x) => x && x.peer),
    wgRunning: !!(w && w.state && w.state.running),
  };
}

function agentOnline(st) {
  return !!(st && (st.online || st.connected));
}

function routeBadge(s, routes) {
  if (s.agent_id) {
    const a = routes.agents.find((x) => x.agent.id === s.agent_id);
    const name = a ? a.agent.name : '#' + s.agent_id;
    const off = !a || !agentOnline(a.status);
    return html`<a href="#/agents" class="badge ${off ? 'warn' : 'info'}" title="${off ? 'Through agent (offline)' : 'Through agent'}">${icon('link')} ${name}</a>`;
  }
  if (s.wg_peer_id) {
    const p = routes.peers.find((x) => x.peer.id === s.wg_peer_id);
    const name = p ? p.peer.name : '#' + s.wg_peer_id;
    const off = !routes.wgRunning || !p || !(p.status && p.status.connected);
    return html`<a href="#/wireguard" class="badge ${off ? 'warn' : 'info'}" title="${off ? 'Through WireGuard (not connected)' : 'Through WireGuard'}">${icon('shield')} ${name}</a>`;
  }
  return '';
}

function versionCell(s) {
  const prod = s.engine === 'postgres' ? 'PostgreSQL' : s.engine === 'mssql' ? 'SQL Server' : '';
  return html`${prod ? html`<span class="badge">${prod}</span> ` : ''}${s.version ? s.version : html`<span class="muted">unknown</span>`}`;
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  const op = canOperate();
  setTitle('Database servers');
  setHTML(el, html`
    <div class="page-head">
      <div>
        <h1>Database servers</h1>
        <p class="sub">The MySQL, MariaDB, Percona, PostgreSQL and SQL Server servers to back up</p>
      </div>
      ${op ? html`<div class="actions"><button type="button" class="btn primary" data-act="add">${icon('plus')} Add server</button></div>` : ''}
    </div>
    <div class="card flush" data-list><div class="card-body muted">Loading…</div></div>`);

  let servers = [];
  let routes = { agents: [], peers: [], wgRunning: false };
  const list = $('[data-list]', el);

  async function load() {
    let r;
    [servers, r] = await Promise.all([get('/servers'), loadRoutes()]);
    routes = r;
    if (!ctx.alive) return;
    draw();
  }

  function draw() {
    if (!servers.length) {
      setHTML(list, html`<div class="card-body">${empty('No servers yet. Add your first MySQL, MariaDB, PostgreSQL or SQL Server server.', 'database')}</div>`);
      return;
    }
    setHTML(list, html`
      <div class="table-wrap"><table class="table">
        <thead><tr><th>Name</th><th>Connection</th><th>Version</th><th class="hide-sm">User</th><th class="hide-sm">Notes</th><th class="actions"><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>${servers.map((s) => html`
          <tr data-id="${s.id}">
            <td><strong class="cell-name">${s.name}</strong></td>
            <td><code class="cell-conn">${connText(s)}</code>
              ${(s.tls_mode ? s.tls_mode !== 'disabled' : s.engine === 'mssql') ? html` <span class="badge good">TLS</span>` : ''}
              ${routeBadge(s, routes)}</td>
            <td>${versionCell(s)}</td>
            <td class="hide-sm">${s.username}</td>
            <td class="hide-sm cell-notes">${s.notes}</td>
            <td class="actions">
              <button type="button" class="btn small" data-act="check" data-id="${s.id}">Check</button>
              ${op ? html`
                <button type="button" class="icon-btn" data-act="edit" data-id="${s.id}" aria-label="Edit ${s.name}" title="Edit">${icon('edit')}</button>
                <button type="button" class="icon-btn danger" data-act="delete" data-id="${s.id}" aria-label="Delete ${s.name}" title="Delete">${icon('trash')}</button>` : ''}
            </td>
          </tr>`)}</tbody>
      </table></div>`);
  }

  const byId = (id) => servers.find((s) => String(s.id) === String(id));

  ctx.cleanup(on(el, 'click', '[data-act]', async (ev, btn) => {
    const b = btn || ev.target.closest('[data-act]');
    const act = b.dataset.act;
    if (act === 'add') openServerForm(null, { onSaved: load });
    else if (act === 'check') checkServer(byId(b.dataset.id), load);
    else if (act === 'edit') openServerForm(byId(b.dataset.id), { onSaved: load });
    else if (act === 'delete') {
      const s = byId(b.dataset.id);
      const ok = await confirmBox({
        title: 'Delete server', message: html`Delete the server <strong>${s.name}</strong>? (Existing backups are kept.)`,
        button: 'Delete', danger: true,
      });
      if (!ok) return;
      try {
        await del('/servers/' + s.id);
        toast('Deleted', 'good');
        await load();
      } catch (e) { toastErr(e); }
    }
  }));

  try {
    await load();
  } catch (e) {
    setHTML(list, html`<div class="card-body"><div class="alert bad">${e.message}</div></div>`);
    return;
  }
  const edit = ctx.query && ctx.query.edit;
  if (edit && op) {
    const s = byId(edit);
    if (s) openServerForm(s, { onSaved: load });
  }
}

// ---------------------------------------------------------------------------------------------
// The inspection view (connection test and "Check").

function methodLabel(m) {
  if (m === 'physical') return 'Physical (xtrabackup/mariabackup)';
  if (m === 'mssql_native') return 'Native backup (BACKUP DATABASE)';
  return m;
}

function fact(label, value) {
  return html`<dt>${label}</dt><dd>${value}</dd>`;
}

export function inspectionHTML(res) {
  if (!res || !res.ok) {
    return html`<div class="alert bad"><strong>Connection failed:</strong> <span class="pre-wrap">${res ? res.error : ''}</span></div>`;
  }
  const i = res.info || {};
  const prod = productVersion(i.flavor, i.version);
  const facts = [];
  if (i.engine === 'mssql') {
    facts.push(fact('Host', [i.hostname, i.platform].filter(Boolean).join(' · ') || '—'));
    facts.push(fact('Service account', i.service_account || 'not visible to this login (it needs VIEW SERVER STATE)'));
    facts.push(fact('Backup folder', i.backup_dir ? `${i.backup_dir}${i.backup_dir_via ? ' — ' + i.backup_dir_via : ''}` : '—'));
    facts.push(fact('Data files', i.datadir || '—'));
    facts.push(fact('Backup compression', i.backup_compression ? 'Yes' : 'Not in this edition: Brevane compresses'));
    facts.push(fact('Secondary replica', i.is_replica ? 'Yes' : 'No'));
    facts.push(fact('Login', i.current_user || '—'));
  } else if (i.engine === 'postgres') {
    facts.push(fact('Cluster', i.hostname || '—'));
    facts.push(fact('Data directory', i.datadir || 'not readable by this account'));
    facts.push(fact('WAL level', i.wal_level || '—'));
    facts.push(fact('Role in replication', i.is_replica ? 'Standby' : 'Primary'));
    facts.push(fact('default_transaction_read_only', i.read_only ? 'on' : 'off'));
    facts.push(fact('Role', i.current_user || '—'));
  } else {
    facts.push(fact('Flavor', i.flavor || '—'));
    facts.push(fact('Host name', i.hostname || '—'));
    facts.push(fact('Data directory', i.datadir || '—'));
    facts.push(fact('Binary log', i.log_bin ? `ON${i.binlog_format ? ' (' + i.binlog_format + ')' : ''}${i.gtid_mode ? ', GTID: ' + i.gtid_mode : ''}` : 'OFF'));
    facts.push(fact('Replica', `${i.is_replica ? 'Yes' : 'No'} · read_only ${i.read_only ? 'ON' : 'OFF'}`));
    facts.push(fact('Current user', i.current_user || '—'));
  }
  const dbs = (i.databases || []).filter((d) => !d.system);
  facts.push(fact('Uptime', i.uptime ? fmtDur(i.uptime) : '—'));
  facts.push(fact('Data size', `${fmtBytes(i.total_bytes || 0)} in ${dbs.length} user database${dbs.length === 1 ? '' : 's'}`));
  const grants = i.grants || [];
  return html`
    <div class="alert good"><strong>Connected —</strong> ${prod}${i.version_comment ? html` <span class="muted">(${i.version_comment})</span>` : ''}</div>
    <dl class="kv adm-kv">${facts}</dl>
    ${i.backup_dir_error ? html`<div class="alert bad">${i.backup_dir_error}</div>` : ''}
    ${grants.length ? html`<details class="inspect-grants"><summary>Grants (${grants.length})</summary><pre class="code">${grants.join('\n')}</pre></details>` : ''}
    ${(res.support || []).length ? html`
      <h4>Backup methods</h4>
      <ul class="support-list">${res.support.map((m) => html`
        <li class="${m.ok ? 'good' : 'warn'}">${icon(m.ok ? 'check' : 'alert')} <strong>${methodLabel(m.method)}</strong>${m.message ? html` — <span>${m.message}</span>` : ''}</li>`)}</ul>` : ''}
    ${(i.warnings || []).length ? html`
      <h4>Notes</h4><ul class="notes-list">${i.warnings.map((w) => html`<li>${w}</li>`)}</ul>` : ''}
    ${dbs.length ? html`
      <h4>Databases</h4>
      <div class="table-wrap"><table class="table compact">
        <thead><tr><th>Name</th><th>Size</th><th>Tables</th><th class="hide-sm">${i.engine === 'mssql' ? 'Recovery · collation' : i.engine === 'postgres' ? 'Encoding · locale' : 'Charset'}</th></tr></thead>
        <tbody>${dbs.map((d) => html`<tr>
          <td>${d.name}${d.non_innodb ? html` <span class="badge warn" title="Tables of other storage engines than InnoDB">${d.non_innodb} non-InnoDB</span>` : ''}</td>
          <td>${fmtBytes(d.size_bytes)}</td><td>${d.tables}</td>
          <td class="hide-sm">${i.engine === 'mssql'
            ? html`${d.recovery_model === 'SIMPLE' ? html`<span class="badge warn">SIMPLE</span>` : d.recovery_model} ${d.collation}`
            : [d.charset, d.collation].filter(Boolean).join(' · ')}</td>
        </tr>`)}</tbody>
      </table></div>` : ''}`;
}

function checkServer(s, reload) {
  const body = document.createElement('div');
  setHTML(body, html`<p class="muted">${icon('loader', 'spin')} Connecting…</p>`);
  openModal({ title: 'Check: ' + s.name, body, size: 'large' });
  get(`/servers/${s.id}/info`).then(
    (res) => { setHTML(body, inspectionHTML(res)); },
    (e) => { setHTML(body, inspectionHTML({ ok: false, error: e.message })); },
  ).finally(() => { if (reload) reload().catch(() => {}); });
}

// ---------------------------------------------------------------------------------------------
// The SQL that creates the backup account, one tab per product.

const SQL_HELP = {
  mysql: {
    label: 'MySQL / Percona',
    sql: `-- Backup account (replace the password)
CREATE USER 'brevane'@'%' IDENTIFIED BY 'change-me';
GRANT SELECT, SHOW VIEW, TRIGGER, EVENT, LOCK TABLES, PROCESS, RELOAD,
      REPLICATION CLIENT, SHOW DATABASES ON *.* TO 'brevane'@'%';
-- Physical backups (xtrabackup)
GRANT BACKUP_ADMIN ON *.* TO 'brevane'@'%';
GRANT SELECT ON performance_schema.log_status TO 'brevane'@'%';
GRANT SELECT ON performance_schema.keyring_component_status TO 'brevane'@'%';
-- Binary log archiving
GRANT REPLICATION SLAVE ON *.* TO 'brevane'@'%';

-- Restores need write privileges, or a separate restore account:
CREATE USER 'brevane_restore'@'%' IDENTIFIED BY 'change-me-too';
GRANT ALL PRIVILEGES ON *.* TO 'brevane_restore'@'%';
-- Replaying binary logs also needs:
GRANT SYSTEM_VARIABLES_ADMIN, REPLICATION_APPLIER ON *.* TO 'brevane_restore'@'%';`,
  },
  mariadb: {
    label: 'MariaDB',
    sql: `-- Backup account (replace the password)
CREATE USER 'brevane'@'%' IDENTIFIED BY 'change-me';
GRANT SELECT, SHOW VIEW, TRIGGER, EVENT, LOCK TABLES, PROCESS, RELOAD,
      BINLOG MONITOR, SHOW DATABASES ON *.* TO 'brevane'@'%';
-- Physical backups (mariabackup)
GRANT RELOAD, PROCESS, LOCK TABLES, BINLOG MONITOR, CONNECTION ADMIN, SLAVE MONITOR ON *.* TO 'brevane'@'%';
-- Binary log archiving
GRANT REPLICATION SLAVE ON *.* TO 'brevane'@'%';

-- Restores need write privileges, or a separate restore account:
CREATE USER 'brevane_restore'@'%' IDENTIFIED BY 'change-me-too';
GRANT ALL PRIVILEGES ON *.* TO 'brevane_restore'@'%';
-- Replaying binary logs also needs SUPER or:
GRANT BINLOG REPLAY ON *.* TO 'brevane_restore'@'%';`,
  },
  postgres: {
    label: 'PostgreSQL',
    sql: `-- Backup role (PostgreSQL 14 and later; replace the password)
CREATE ROLE brevane LOGIN PASSWORD 'change-me';
GRANT pg_read_all_data TO brevane;
-- Older versions: make the role the owner, or grant USAGE on each schema and
-- SELECT on its tables in every database.
-- Role passwords (pg_dumpall) are only saved when the role is a superuser.

-- Separate restore role
CREATE ROLE brevane_restore LOGIN PASSWORD 'change-me-too' CREATEDB CREATEROLE;

-- pg_hba.conf: let the Brevane host (or agent) in, then reload
-- host  all  brevane,brevane_restore  10.0.0.5/32  scram-sha-256`,
  },
  mssql: {
    label: 'SQL Server',
    sql: `-- Backup login (or CREATE LOGIN [DOMAIN\\brevane] FROM WINDOWS)
CREATE LOGIN brevane WITH PASSWORD = 'Change-me-1';
USE master;
GRANT CREATE ANY DATABASE, VIEW SERVER STATE, VIEW ANY DEFINITION TO brevane;
-- In each database to back up:
-- USE [yourdb]; CREATE USER brevane FOR LOGIN brevane;
-- ALTER ROLE db_backupoperator ADD MEMBER brevane;
-- ALTER ROLE db_datareader ADD MEMBER brevane;

-- Restore login (replacing a database needs its owner or sysadmin)
CREATE LOGIN brevane_restore WITH PASSWORD = 'Change-me-2';
ALTER SERVER ROLE dbcreator ADD MEMBER brevane_restore;

-- The SQL Server service account needs Modify permission on the backup
-- folder (on Linux the folder belongs to mssql).`,
  },
};

function sqlTabFor(engine, flavor) {
  if (engine === 'postgres' || engine === 'mssql') return engine;
  return flavor === 'mariadb' ? 'mariadb' : 'mysql';
}

function sqlHelpHTML(active) {
  return html`
    <div class="sql-help" data-sql-help>
      <div class="tabs" role="tablist" aria-label="Account SQL">${Object.entries(SQL_HELP).map(([k, v]) => html`
        <button type="button" role="tab" class="tab ${k === active ? 'active' : ''}" aria-selected="${k === active ? 'true' : 'false'}" data-sql-tab="${k}">${v.label}</button>`)}
      </div>
      <div class="sql-box">
        <button type="button" class="btn small sql-copy" data-sql-copy>${icon('copy')} Copy</button>
        <pre class="code" data-sql-text>${SQL_HELP[active].sql}</pre>
      </div>
    </div>`;
}

// ---------------------------------------------------------------------------------------------
// The add/edit form. `opts.onSaved` (the saved server) runs after a successful save.

function routeValue(s) {
  if (s && s.agent_id) return 'agent:' + s.agent_id;
  if (s && s.wg_peer_id) return 'wg:' + s.wg_peer_id;
  return '';
}

function option(value, label, current) {
  return html`<option value="${value}" ${String(value) === String(current) ? raw('selected') : ''}>${label}</option>`;
}

export async function openServerForm(server, opts = {}) {
  let list;
  let routes;
  try {
    [list, routes] = await Promise.all([engines(), loadRoutes()]);
  } catch (e) {
    toastErr(e);
    return;
  }
  // The list answer lacks nothing the form needs, but a fresh read catches changes since.
  let s = server;
  if (server && server.id) {
    try { s = await get('/servers/' + server.id); } catch (e) { toastErr(e); return; }
  }
  const editing = !!(s && s.id);
  const cur = s || {};
  const eng0 = engineOf(list, cur.engine || '') || list[0] || { engine: 'mysql', default_port: 3306 };
  const route0 = routeValue(cur);
  const form = document.createElement('form');
  form.className = 'form server-form';
  form.noValidate = true;
  setHTML(form, html`
    ${editing ? '' : html`<div class="alert info hint">${icon('info')} Use a dedicated least-privilege account for backups.
      <button type="button" class="btn link" data-show-sql>Show the SQL to create it</button></div>`}
    <div class="row2">
      <label class="field"><span class="label">Display name <span class="req" aria-hidden="true">*</span></span>
        <input name="name" required maxlength="200" value="${cur.name || ''}" autocomplete="off"></label>
      <label class="field"><span class="label">Database engine</span>
        <select name="engine">${list.map((e) => option(e.engine, e.label, eng0.engine))}</select>
        ${editing ? html`<span class="help">A server with jobs or drills keeps its engine.</span>` : ''}</label>
    </div>
    <label class="field"><span class="label">Connect</span>
      <select name="route">
        ${option('', 'Directly from Brevane', route0)}
        ${routes.agents.length ? html`<optgroup label="Agents">${routes.agents.map((a) => option('agent:' + a.agent.id,
          'Through agent: ' + a.agent.name + (agentOnline(a.status) ? '' : ' (offline)'), route0))}</optgroup>` : ''}
        ${routes.peers.length ? html`<optgroup label="WireGuard">${routes.peers.map((p) => option('wg:' + p.peer.id,
          'Through WireGuard: ' + p.peer.name + ' (' + (p.peer.address || '') + ')'
          + (!routes.wgRunning ? ' — WireGuard off' : p.status && p.status.connected ? '' : ' (not connected)'), route0))}</optgroup>` : ''}
      </select>
      <span class="help" data-connect-help></span></label>
    <div class="row3">
      <label class="field span2"><span class="label">Host</span>
        <input name="host" value="${editing ? cur.host || '' : '127.0.0.1'}" autocomplete="off" spellcheck="false"></label>
      <label class="field"><span class="label">Port</span>
        <input name="port" type="number" min="1" max="65535" value="${editing ? (cur.port || '') : eng0.default_port}"></label>
    </div>
    <label class="field" data-for="socket"><span class="label">Unix socket</span>
      <input name="socket" value="${cur.socket || ''}" placeholder="/run/mysqld/mysqld.sock" autocomplete="off" spellcheck="false"></label>
    <div class="row2">
      <label class="field"><span class="label">User <span class="req" aria-hidden="true">*</span></span>
        <input name="username" required value="${editing ? cur.username || '' : 'brevane'}" autocomplete="off" spellcheck="false">
        <span class="help" data-user-help></span></label>
      <label class="field"><span class="label">Password</span>
        <input name="password" type="password" autocomplete="new-password" placeholder="${cur.has_password ? '•••••• saved — leave blank to keep' : ''}"></label>
    </div>
    <div class="row2">
      <label class="field" data-for="flavor"><span class="label">Server flavor</span>
        <select name="flavor">${MYSQL_FLAVORS.map(([v, l]) => option(v, l, cur.flavor || 'auto'))}</select></label>
      <label class="field"><span class="label">TLS</span>
        <select name="tls_mode">${TLS_MODES.map(([v, l]) => option(v, l, cur.tls_mode || ''))}</select>
        <span class="badge warn" data-tls-insecure hidden>Insecure: the password and the data travel unencrypted</span></label>
    </div>
    <label class="field" data-for="ca_cert"><span class="label">CA certificate (PEM)</span>
      <textarea name="ca_cert" rows="4" spellcheck="false" placeholder="-----BEGIN CERTIFICATE-----">${cur.ca_cert || ''}</textarea></label>
    <details class="section" data-for="backup_dir" open>
      <summary>Backup folder</summary>
      <div class="row2">
        <label class="field"><span class="label">As SQL Server sees it</span>
          <input name="backup_dir" value="${cur.backup_dir || ''}" placeholder="D:\\Backup\\Brevane" spellcheck="false"></label>
        <label class="field"><span class="label">As Brevane sees it</span>
          <input name="backup_dir_local" value="${cur.backup_dir_local || ''}" placeholder="/mnt/sqlbackup" spellcheck="false"></label>
      </div>
      <span class="help">SQL Server writes its backup files there; Brevane reads them from the same folder (a share or a mount).</span>
    </details>
    <details class="section" data-restore-section ${cur.restore_username ? raw('open') : ''}>
      <summary>Separate account for restores (recommended)</summary>
      <div class="row2">
        <label class="field"><span class="label">Restore user</span>
          <input name="restore_username" value="${cur.restore_username || ''}" autocomplete="off" spellcheck="false"></label>
        <label class="field"><span class="label">Restore password</span>
          <input name="restore_password" type="password" autocomplete="new-password" placeholder="${cur.has_restore_password ? '•••••• saved — leave blank to keep' : ''}"></label>
      </div>
      <span class="help" data-restore-help></span>
    </details>
    <details class="section" data-physical-section>
      <summary>Physical backup and restore</summary>
      <label class="field"><span class="label">Datadir</span>
        <input name="datadir" value="${cur.datadir || ''}" placeholder="/var/lib/mysql" spellcheck="false"></label>
      <div class="row2" data-physical-local>
        <label class="field"><span class="label">systemd service name</span>
          <input name="service_name" value="${cur.service_name || ''}" placeholder="mariadb" spellcheck="false"></label>
        <label class="field"><span class="label">OS user that owns the datadir</span>
          <input name="os_user" value="${cur.os_user || ''}" placeholder="mysql" spellcheck="false"></label>
      </div>
    </details>
    <label class="field"><span class="label">Notes</span>
      <textarea name="notes" rows="2">${cur.notes || ''}</textarea></label>
    <div class="test-result" data-test-result aria-live="polite"></div>
    <div data-sql-slot hidden></div>`);
  tieLabels(form);

  const footer = document.createElement('div');
  footer.className = 'modal-actions';
  setHTML(footer, html`
    <button type="button" class="btn" data-test>${icon('zap')} Test connection</button>
    <span class="spacer"></span>
    <button type="button" class="btn" data-close>Cancel</button>
    <button type="button" class="btn primary" data-save>Save</button>`);

  const dlg = openModal({
    title: editing ? 'Edit server: ' + cur.name : 'Add database server',
    body: form, footer, size: 'large',
  });

  const f = (n) => form.elements[n];
  const engineNow = () => engineOf(list, f('engine').value) || eng0;
  const routeNow = () => {
    const v = f('route').value;
    const [kind, id] = v.split(':');
    return { kind: kind || '', id: Number(id) || 0 };
  };
  const show = (sel, on2) => { for (const x of $$(sel, form)) x.hidden = !on2; };

  function connectHelp() {
    const e = engineNow();
    const r = routeNow();
    const port = e.default_port;
    if (r.kind === 'wg') {
      const p = routes.peers.find((x) => x.peer.id === r.id);
      const state = !routes.wgRunning ? html`WireGuard is off — <a href="#/wireguard">turn it on</a>.`
        : p && p.status && p.status.connected ? 'The peer is connected.' : html`The peer is not connected — <a href="#/wireguard">WireGuard</a>.`;
      return html`Enter the peer's WireGuard address${p && p.peer.address ? html` (<code>${p.peer.address}</code>)` : ''}, or an address in its networks. ${state}`;
    }
    if (r.kind === 'agent') {
      const a = routes.agents.find((x) => x.agent.id === r.id);
      const st = a ? a.status || {} : {};
      const online = agentOnline(st);
      let extra = '';
      try {
        if (e.engine === 'mysql') extra = agentPhysical(st);
        else if (e.engine === 'mssql') extra = agentFolder(st);
      } catch { extra = ''; }
      return html`Enter the address as the agent host sees it, usually <code>127.0.0.1</code> and port ${port}; the agent must allow it.
        ${a ? html` Agent <strong>${a.agent.name}</strong>: ${online ? 'online' : 'offline'}${st.hostname ? ' on ' + st.hostname : ''}${st.allow ? ' · allows ' + [].concat(st.allow).join(', ') : ''}.` : ''}
        ${extra ? html` <span class="agent-abilities">${extra}</span>` : ''}`;
    }
    if (e.engine === 'mssql') return html`Brevane connects directly. For a named instance enter <code>host\\INSTANCE</code> and leave the port empty: the SQL Server Browser tells the port.`;
    return 'Brevane connects directly to this address.';
  }

  function follow() {
    const e = engineNow();
    const r = routeNow();
    const mssql = e.engine === 'mssql';
    const mysql = e.engine === 'mysql';
    show('[data-for="socket"]', !mssql);
    show('[data-for="flavor"]', mysql);
    // SQL Server's default mode verifies the certificate (against this CA, or the system's roots).
    const tls = f('tls_mode');
    for (const o of tls.options) {
      if (o.value === '') o.textContent = mssql ? 'Default: required + verify certificate' : 'Client default';
    }
    show('[data-for="ca_cert"]', tls.value === 'verify' || (mssql && tls.value === ''));
    show('[data-tls-insecure]', tls.value === 'disabled');
    show('[data-for="backup_dir"]', mssql);
    show('[data-physical-section]', !(e.engine === 'postgres' || mssql || r.kind === 'wg'));
    show('[data-physical-local]', r.kind !== 'agent');
    const uh = $('[data-user-help]', form);
    setHTML(uh, mssql ? html`A SQL Server login; for Windows authentication write <code>DOMAIN\\user</code>.` : '');
    setHTML($('[data-restore-help]', form), e.engine === 'postgres'
      ? 'A role with CREATEDB and CREATEROLE that restores write through; empty uses the backup account.'
      : mssql ? 'A login in dbcreator; replacing a database needs its owner or sysadmin.'
        : 'An account with write privileges for restores; empty uses the backup account.');
    f('datadir').placeholder = e.engine === 'postgres' ? '/var/lib/postgresql/16/main' : '/var/lib/mysql';
    f('socket').placeholder = e.engine === 'postgres' ? '/var/run/postgresql' : '/run/mysqld/mysqld.sock';
    setHTML($('[data-connect-help]', form), connectHelp());
    const slot = $('[data-sql-slot]', form);
    if (!slot.hidden) setHTML(slot, sqlHelpHTML(sqlTabFor(e.engine, f('flavor').value)));
  }

  f('engine').addEventListener('change', () => {
    const p = f('port').value.trim();
    const defaults = list.map((e) => String(e.default_port));
    if (!p || defaults.includes(p)) f('port').value = engineNow().default_port;
    follow();
  });
  f('route').addEventListener('change', () => {
    const r = routeNow();
    if (r.kind === 'wg') {
      const p = routes.peers.find((x) => x.peer.id === r.id);
      const h = f('host').value.trim();
      if (p && p.peer.address && ['', '127.0.0.1', 'localhost', '::1'].includes(h)) f('host').value = String(p.peer.address).split('/')[0];
    } else if (r.kind === 'agent' && engineNow().engine === 'mssql') {
      const a = routes.agents.find((x) => x.agent.id === r.id);
      const dir = a && a.status && (a.status.mssql_backup_dir || (a.status.mssql && a.status.mssql.dir));
      if (dir && !f('backup_dir').value && !f('backup_dir_local').value) f('backup_dir').value = dir;
    }
    follow();
  });
  f('tls_mode').addEventListener('change', follow);
  f('flavor').addEventListener('change', follow);
  follow();

  on(form, 'click', '[data-show-sql]', () => {
    const slot = $('[data-sql-slot]', form);
    slot.hidden = false;
    setHTML(slot, sqlHelpHTML(sqlTabFor(engineNow().engine, f('flavor').value)));
    slot.scrollIntoView({ block: 'nearest' });
  });
  on(form, 'click', '[data-sql-tab]', (ev, t) => {
    const tab = (t || ev.target.closest('[data-sql-tab]')).dataset.sqlTab;
    setHTML($('[data-sql-slot]', form), sqlHelpHTML(tab));
  });
  on(form, 'click', '[data-sql-copy]', () => copyText($('[data-sql-text]', form).textContent));

  function body() {
    const r = routeNow();
    const b = {
      engine: f('engine').value,
      name: f('name').value,
      host: f('host').value,
      port: Number(f('port').value) || 0,
      socket: engineNow().engine === 'mssql' ? '' : f('socket').value,
      username: f('username').value,
      password: f('password').value,
      tls_mode: f('tls_mode').value,
      ca_cert: f('ca_cert').value,
      flavor: engineNow().engine === 'mysql' ? f('flavor').value : 'auto',
      datadir: f('datadir').value,
      service_name: f('service_name').value,
      os_user: f('os_user').value,
      notes: f('notes').value,
      restore_username: f('restore_username').value,
      restore_password: f('restore_password').value,
      agent_id: r.kind === 'agent' ? r.id : 0,
      wg_peer_id: r.kind === 'wg' ? r.id : 0,
      backup_dir: f('backup_dir').value,
      backup_dir_local: f('backup_dir_local').value,
    };
    if (editing) b.id = cur.id;
    return b;
  }

  const result = $('[data-test-result]', form);
  footer.querySelector('[data-test]').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
    clearFieldErrors(form);
    setHTML(result, html`<p class="muted">${icon('loader', 'spin')} Connecting…</p>`);
    try {
      const res = await post('/servers/test', body());
      setHTML(result, inspectionHTML(res));
    } catch (e) {
      setHTML(result, html`<div class="alert bad">${e.message}</div>`);
    }
    result.scrollIntoView({ block: 'nearest' });
  }));

  async function save() {
    clearFieldErrors(form);
    if (!validate(form)) return;
    try {
      const saved = editing ? await put('/servers/' + cur.id, body()) : await post('/servers', body());
      dlg.close();
      toast('Server saved', 'good');
      if (opts.onSaved) await opts.onSaved(saved);
    } catch (e) {
      showApiError(form, e, SERVER_ERRORS);
    }
  }
  const saveBtn = footer.querySelector('[data-save]');
  saveBtn.addEventListener('click', () => busy(saveBtn, save));
  form.addEventListener('submit', (ev) => { ev.preventDefault(); busy(saveBtn, save); });
  form.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') { ev.preventDefault(); busy(saveBtn, save); }
  });
  return dlg;
}

