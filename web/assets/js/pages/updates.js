// The Updates card of the System page, for administrators: the installed and the latest version,
// the release server and signature, automatic updates, what an install or a rollback is doing
// now, and the buttons that check, install, cancel and roll back. While something runs it asks
// again every 1.5 s; once the server goes away for its restart it waits for it to come back, and
// an answer from another version reloads the page, whose scripts came from the old one.
import { get, post } from '../api.js';
import { html, setHTML, on, icon, toast, toastErr, busy, confirmBox, fmtDate, fmtBytes } from '../ui.js';
import { refreshUpdateBadge } from '../app.js';

const PHASES = {
  checking: 'Checking the release server',
  downloading: 'Downloading',
  verifying: 'Verifying the download',
  waiting: 'Waiting for running tasks to finish',
  backing_up: 'Backing up the Brevane database',
  restarting: 'Restarting',
};
const CANCELLABLE = new Set(['checking', 'downloading', 'verifying', 'waiting']);
const SOURCES = { settings: 'Settings', env: 'BREVANE_UPDATE_URL', build: 'built into this version' };
const POLL_MS = 1500;
const BACK_MS = 2000;
const BACK_LIMIT_MS = 4 * 60 * 1000;

const active = (u) => !!(u && u.state && PHASES[u.state.phase]);
const hh = (h) => String(h).padStart(2, '0') + ':00';

function row(label, value) {
  return html`<dt>${label}</dt><dd>${value}</dd>`;
}

function progressBox(s) {
  const verb = s.kind === 'rollback' ? 'Rolling back to Brevane' : 'Updating to Brevane';
  const pct = s.phase === 'downloading' && s.total > 0 ? Math.min(100, (s.done / s.total) * 100) : -1;
  return html`<div class="alert info" data-update-progress role="status">
    <div><strong>${verb} ${s.target || ''}</strong> — <span data-phase="${s.phase}">${PHASES[s.phase] || s.phase}</span></div>
    ${s.message ? html`<div class="small">${s.message}</div>` : ''}
    ${pct >= 0
      ? html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(pct)}" aria-label="Download"><span style="width:${pct.toFixed(1)}%"></span></div>
        <div class="small">${pct.toFixed(1)}% — ${fmtBytes(s.done)} of ${fmtBytes(s.total)}</div>`
      : ''}
    ${s.phase === 'waiting' && (s.waiting || []).length ? html`<ul class="small">${s.waiting.map((w) => html`<li>${w}</li>`)}</ul>` : ''}
    ${s.phase === 'restarting' ? html`<div class="small">The page reloads automatically when Brevane is back.</div>` : ''}
    ${CANCELLABLE.has(s.phase) ? html`<div class="btn-row"><button type="button" class="btn small" data-upd="cancel">Cancel</button></div>` : ''}
  </div>`;
}

function signature(u) {
  const sg = u.signing || {};
  const keys = sg.keys || [];
  if (!sg.required) {
    return html`<span class="badge">not checked</span> <span class="muted small">No signing key configured — integrity relies on HTTPS + SHA-256 only.</span>`;
  }
  const by = (u.latest && u.latest.signed_by) || '';
  return html`<span class="badge good">required</span> ${keys.length === 1 ? '1 trusted key' : keys.length + ' trusted keys'}
    <ul class="small mono">${keys.map((k) => html`<li class="break">${k}${k === by ? html` <span class="muted">(signed the latest release)</span>` : ''}</li>`)}</ul>`;
}

function automatic(u) {
  const a = u.auto || {};
  const settings = html` <a href="#/settings">Settings</a>`;
  if (u.container || !a.enabled) return html`off${settings}`;
  if (a.blocked) return html`<span class="badge warn">blocked</span> ${a.blocked}`;
  const hours = a.from_hour === a.to_hour ? 'at any hour' : `between ${hh(a.from_hour)} and ${hh(a.to_hour)}`;
  const tz = a.timezone && a.timezone !== 'Local' ? ` (${a.timezone})` : '';
  let when = '';
  if (u.available && a.next && u.latest) {
    when = new Date(a.next) <= new Date() ? ` — ${u.latest.version} installs by itself now` : ` — ${u.latest.version} installs by itself at ${fmtDate(a.next)}`;
  }
  return `on, ${hours}${tz}${when}`;
}

function summary(u) {
  const l = u.latest;
  if (!u.server) return html`<p>No release server is configured. <a href="#/settings">Settings</a></p>`;
  if (u.check_error) return html`<div class="alert bad" data-check-error>Update check failed: ${u.check_error}</div>`;
  if (u.available && l) {
    const link = /^https?:\/\//.test(l.notes_url || '') ? html` <a href="${l.notes_url}" target="_blank" rel="noopener">Release notes</a>` : '';
    return html`<div class="alert info"><strong>Brevane <span data-latest>${l.version}</span> is available</strong>${l.released_at ? html` <span class="muted small" data-released>(${l.released_at})</span>` : ''}${link}
      ${l.notes ? html`<pre class="code small">${l.notes}</pre>` : ''}</div>`;
  }
  if (l) return html`<p>You are running the latest version.</p>`;
  return html`<p class="muted">Not checked yet.</p>`;
}

function lastResult(l) {
  if (!l) return '';
  let text;
  let kind = 'good';
  const older = l.kind === 'update' && l.status === 'success' && (l.message || '').startsWith('install of an older version');
  if (older) {
    text = `Installed the older Brevane ${l.to_version} in place of ${l.from_version}`;
  } else if (l.kind === 'rollback') {
    text = l.status === 'rolled_back' ? `Rolled back to Brevane ${l.to_version} by request` : `Rollback to Brevane ${l.to_version} failed`;
    if (l.status !== 'rolled_back') kind = 'bad';
  } else if (l.status === 'success') {
    text = `Updated from Brevane ${l.from_version} to ${l.to_version}`;
  } else if (l.status === 'rolled_back') {
    text = `Brevane ${l.to_version} was rolled back automatically`;
    kind = 'warn';
  } else {
    text = `Update to Brevane ${l.to_version} failed`;
    kind = 'bad';
  }
  const msg = kind === 'good' && l.kind !== 'rollback' && !older ? '' : l.message;
  return html`<p class="small" data-last><span class="badge ${kind}">${text}</span>${l.finished_at ? ' ' + fmtDate(l.finished_at) : ''}${msg ? html`<span class="muted"> — ${msg}</span>` : ''}</p>`;
}

function card(u, checking) {
  const s = u.state || { phase: 'idle' };
  const running = active(u);
  const rb = u.rollback || {};
  const latest = u.latest && u.latest.version;
  const buttons = [];
  if (!running) {
    buttons.push(html`<button type="button" class="btn" data-upd="check" ${checking || !u.server ? 'disabled' : ''}>${icon('refresh')} Check now</button>`);
    if (!u.container && u.available && latest) buttons.push(html`<button type="button" class="btn primary" data-upd="install" data-version="${latest}">Install ${latest}</button>`);
    if (!u.container && s.phase === 'failed' && s.loss && s.target) buttons.push(html`<button type="button" class="btn danger" data-upd="install-loss" data-version="${s.target}">Install ${s.target} anyway</button>`);
    if (!u.container && rb.available) buttons.push(html`<button type="button" class="btn danger" data-upd="rollback" data-version="${rb.version}">Roll back to ${rb.version}</button>`);
  }
  return html`<section class="card" data-updates-card>
    <div class="card-head"><h2>Updates</h2></div>
    <div class="card-body">
      <dl class="kv adm-kv">
        ${row('Installed', html`<span data-current>${u.current}</span> <span class="muted small">${u.platform || ''}</span>`)}
        ${row('Latest release', latest ? html`${latest}${u.checked_at ? html` <span class="muted small">checked ${fmtDate(u.checked_at)}</span>` : ''}` : '—')}
        ${row('Release server', u.server ? html`<code class="break">${u.server}</code> <span class="muted small">(${SOURCES[u.server_source] || u.server_source || ''})</span>` : 'not configured')}
        ${row('Release signature', signature(u))}
        ${row('Automatic updates', automatic(u))}
      </dl>
      ${running ? progressBox(s) : html`
        ${summary(u)}
        ${s.phase === 'failed' && s.error ? html`<div class="alert bad" data-update-error>${s.kind === 'rollback' ? 'Rollback' : 'Update'} not installed: ${s.error}</div>` : ''}
        ${lastResult(u.last)}
        ${u.container ? html`<div class="alert info">Brevane runs in a container: update it by pulling the new image, for example <code>docker compose pull && docker compose up -d</code>.</div>` : ''}`}
      ${buttons.length ? html`<div class="btn-row">${buttons}</div>` : ''}
    </div>
  </section>`;
}

// Draws the card into `el` and keeps it current until the page is left (ctx.cleanup).
export function mountUpdates(el, ctx) {
  let u = null;
  let first = '';
  let timer = null;
  let checking = false;
  let back = 0; // when the wait for the restarted server began (0: not waiting)
  const alive = () => ctx.alive();

  function draw() {
    if (alive() && u) setHTML(el, card(u, checking));
  }
  function later(fn, ms) {
    clearTimeout(timer);
    timer = alive() ? setTimeout(fn, ms) : null;
  }
  ctx.cleanup(() => clearTimeout(timer));

  function take(next) {
    if (first && next.current !== first) {
      location.reload();
      return false;
    }
    first = first || next.current;
    const was = active(u);
    u = next;
    draw();
    if (was && !active(u)) refreshUpdateBadge();
    return true;
  }
  // Every 1.5 s while a phase is active; "restarting" or a failed request starts the wait.
  async function refresh() {
    if (!alive()) return;
    let next;
    try {
      next = await get('/update');
    } catch (e) {
      if (!u) {
        setHTML(el, html`<section class="card" data-updates-card><div class="card-head"><h2>Updates</h2></div><div class="card-body"><div class="alert bad">${e.message}</div></div></section>`);
        return;
      }
      if (active(u)) awaitRestart();
      return;
    }
    if (!alive() || !take(next)) return;
    if (u.state.phase === 'restarting') awaitRestart();
    else if (active(u)) later(refresh, POLL_MS);
  }
  function awaitRestart() {
    if (!back) back = Date.now();
    if (u && u.state.phase !== 'restarting') {
      u = { ...u, state: { ...u.state, phase: 'restarting', message: '' } };
      draw();
    }
    later(comeBack, BACK_MS);
  }
  // Every 2 s for at most 4 minutes: another version, or no restart in progress (an automatic
  // rollback put the old one back), reloads the page.
  async function comeBack() {
    if (!alive()) return;
    try {
      const next = await get('/update');
      if (next.current !== first || (next.state || {}).phase !== 'restarting') {
        location.reload();
        return;
      }
    } catch {
      // Still away.
    }
    if (Date.now() - back > BACK_LIMIT_MS) {
      toastErr(new Error('Brevane did not come back within 4 minutes — check the server log.'));
      return;
    }
    later(comeBack, BACK_MS);
  }

  async function act(b, path, body) {
    await busy(b, async () => {
      try {
        const next = await post(path, body);
        if (next && next.current) take(next);
      } catch (e) {
        toastErr(e);
      }
      await refresh();
    });
  }

  ctx.cleanup(on(el, 'click', '[data-upd]', async (ev, b) => {
    const what = b.dataset.upd;
    if (what === 'check') {
      checking = true;
      try {
        await act(b, '/update/check');
      } finally {
        checking = false;
        draw();
      }
      refreshUpdateBadge();
      return;
    }
    if (what === 'install') {
      const ok = await confirmBox({
        title: `Install Brevane ${b.dataset.version}`,
        message: 'Brevane downloads the release, verifies its signature and SHA-256, waits for running backups and restores to finish, backs up its database, replaces its program and restarts. The page reloads when the new version answers.',
        button: 'Install',
      });
      if (ok) await act(b, '/update/install');
      return;
    }
    if (what === 'install-loss') {
      // An older version that cannot read this catalogue: installing it puts an older one back.
      const ok = await confirmBox({
        title: `Install the older Brevane ${b.dataset.version}`,
        message: `${(u.state || {}).loss}.`,
        button: 'Install and lose those changes',
        danger: true,
        typeText: 'LOSE',
      });
      if (ok) await act(b, '/update/install', { force: true, accept_loss: true });
      return;
    }
    if (what === 'rollback') {
      const ok = await confirmBox({
        title: `Roll back to Brevane ${b.dataset.version}`,
        message: 'Brevane puts back the previous program and its database as it was before the update, and restarts. Changes made since the update (jobs, runs, settings) are lost.',
        button: 'Roll back',
        danger: true,
        typeText: 'ROLLBACK',
      });
      if (ok) await act(b, '/update/rollback');
      return;
    }
    if (what === 'cancel') {
      await busy(b, async () => {
        try {
          await post('/update/cancel');
          toast('Update cancelled');
        } catch (e) {
          toastErr(e);
        }
        await refresh();
      });
    }
  }));

  return refresh();
}
