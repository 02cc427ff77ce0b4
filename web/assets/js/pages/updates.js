// The Updates card of the System page, for administrators: the running and the newest version,
// what an install or a rollback is doing now, and the buttons that check, install, cancel and roll
// back. While something runs it asks again every 1.5 s, and once the restarted program answers
// with another version it reloads the page, whose scripts came from the old one.
import { get, post } from '../api.js';
import { html, setHTML, on, icon, toastErr, busy, confirmBox, fmtDate } from '../ui.js';

const PHASES = {
  checking: 'Checking the release server',
  downloading: 'Downloading',
  verifying: 'Checking the download',
  waiting: 'Waiting for running work to finish',
  backing_up: 'Saving a copy of the catalogue',
  restarting: 'Restarting',
};
// A cancel is refused once the catalogue is being copied.
const CANCELLABLE = new Set(['checking', 'downloading', 'verifying', 'waiting']);
const POLL_MS = 1500;

function row(label, value) {
  return html`<dt>${label}</dt><dd>${value}</dd>`;
}

function progressBox(s) {
  const pct = s.total > 0 ? Math.min(100, Math.round((s.done / s.total) * 100)) : -1;
  const verb = s.kind === 'rollback' ? 'Rolling back to' : 'Updating to';
  return html`<div class="alert info" data-update-progress role="status">
    <div><strong>${s.target ? `${verb} ${s.target}` : 'Update'}</strong> — <span data-phase="${s.phase}">${PHASES[s.phase] || s.phase}</span></div>
    ${s.message ? html`<div class="small">${s.message}</div>` : ''}
    ${pct >= 0
      ? html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" aria-label="Progress"><span style="width:${pct}%"></span></div>`
      : html`<div class="progress endless" aria-hidden="true"><span></span></div>`}
    ${(s.waiting || []).length ? html`<ul class="small">${s.waiting.map((w) => html`<li>${w}</li>`)}</ul>` : ''}
    ${CANCELLABLE.has(s.phase) ? html`<div class="btn-row"><button type="button" class="btn small" data-upd="cancel">Cancel</button></div>` : ''}
  </div>`;
}

function lastLine(l) {
  if (!l) return 'none yet';
  // A rollback that was asked for ends "rolled_back"; an update that ends so was undone.
  const rollback = l.kind === 'rollback';
  const ok = l.status === 'success' || (rollback && l.status === 'rolled_back');
  const text = ok ? (rollback ? 'Rollback done' : 'Update done') : l.status === 'rolled_back' ? 'Update undone' : `${rollback ? 'Rollback' : 'Update'} ${l.status}`;
  return html`<span class="badge ${ok ? 'good' : l.status === 'rolled_back' ? 'warn' : 'bad'}">${text}</span>
    ${l.from_version} → ${l.to_version}${l.finished_at ? ', ' + fmtDate(l.finished_at) : ''}
    ${l.message ? html`<div class="muted small">${l.message}</div>` : ''}`;
}

function autoLine(a) {
  if (!a || !a.enabled) return 'off';
  const tz = a.timezone ? ` (${a.timezone})` : '';
  const when = `between ${a.from_hour}:00 and ${a.to_hour}:00${tz}`;
  if (a.blocked) return `${when} — not now: ${a.blocked}`;
  return a.next ? `${when}, next ${fmtDate(a.next)}` : when;
}

function card(u) {
  const s = u.state || { phase: 'idle' };
  const running = !!PHASES[s.phase];
  const latest = u.latest && u.latest.version;
  const rb = u.rollback || {};
  const buttons = [];
  if (!u.container && !running) {
    buttons.push(html`<button type="button" class="btn" data-upd="check">${icon('refresh')} Check now</button>`);
    if (u.available) buttons.push(html`<button type="button" class="btn primary" data-upd="install" data-version="${latest}">Install ${latest}</button>`);
    if (rb.available) buttons.push(html`<button type="button" class="btn danger" data-upd="rollback" data-version="${rb.version}">Roll back to ${rb.version}</button>`);
  }
  return html`<section class="card" data-updates-card>
    <div class="card-head"><h2>Updates</h2></div>
    <div class="card-body">
      <dl class="kv adm-kv">
        ${row('Running', html`<span data-current>${u.current}</span>`)}
        ${row('Newest release', latest
          ? html`<span data-latest>${latest}</span>${u.available ? html` <span class="badge info">available</span>` : html` <span class="muted">(up to date)</span>`}`
          : html`<span class="muted">not checked yet</span>`)}
        ${u.checked_at ? row('Checked', fmtDate(u.checked_at)) : ''}
        ${row('Release server', html`<code class="break">${u.server || ''}</code>${u.server_source ? html` <span class="muted small">(${u.server_source})</span>` : ''}`)}
        ${row('Automatic installs', autoLine(u.auto))}
        ${row('Last change', lastLine(u.last))}
      </dl>
      ${u.container ? html`<div class="alert warn">${rb.reason || 'Brevane runs in a container: pull a new image to update.'}</div>` : ''}
      ${u.check_error ? html`<div class="alert bad" data-check-error>The release server could not be asked: ${u.check_error}</div>` : ''}
      ${s.phase === 'failed' && s.error ? html`<div class="alert bad" data-update-error>${s.kind === 'rollback' ? 'The rollback' : 'The update'} failed: ${s.error}</div>` : ''}
      ${running ? progressBox(s) : ''}
      ${!u.container && !running && !rb.available && rb.reason ? html`<p class="help">Rollback: ${rb.reason}</p>` : ''}
      ${buttons.length ? html`<div class="btn-row">${buttons}</div>` : ''}
    </div>
  </section>`;
}

// Draws the card into `el` and keeps it current until the page is left (ctx.cleanup).
export function mountUpdates(el, ctx) {
  let u = null;
  let first = '';
  let timer = null;
  let away = false; // the server stopped answering during a restart

  function draw() {
    if (!ctx.alive || !u) return;
    // While the server does not answer it is between two programs.
    const shown = away ? { ...u, state: { ...(u.state || {}), phase: 'restarting', done: 0, total: 0, waiting: [] } } : u;
    setHTML(el, card(shown));
    if (away) {
      const p = el.querySelector('[data-update-progress] [data-phase]');
      if (p) p.textContent = 'Restarting — waiting for the new program to answer';
    }
  }
  function schedule() {
    clearTimeout(timer);
    timer = null;
    if (!ctx.alive || !u) return;
    if (away || PHASES[u.state && u.state.phase]) timer = setTimeout(refresh, POLL_MS);
  }
  async function refresh() {
    try {
      const next = await get('/update');
      if (!ctx.alive) return;
      away = false;
      if (first && next.current !== first) {
        location.reload();
        return;
      }
      first = first || next.current;
      u = next;
      draw();
    } catch (e) {
      if (!ctx.alive) return;
      if (u && PHASES[(u.state || {}).phase] && (u.state || {}).phase !== 'checking') {
        away = true;
        draw();
      } else if (!u) {
        setHTML(el, html`<section class="card" data-updates-card><div class="card-head"><h2>Updates</h2></div><div class="card-body"><div class="alert bad">${e.message}</div></div></section>`);
      }
    }
    schedule();
  }
  ctx.cleanup(() => clearTimeout(timer));

  async function act(b, path, body) {
    await busy(b, async () => {
      try {
        u = await post(path, body);
        if (u && u.current) draw();
        else await refresh();
      } catch (e) {
        toastErr(e);
        await refresh();
        return;
      }
      schedule();
    });
  }

  ctx.cleanup(on(el, 'click', '[data-upd]', async (ev, b0) => {
    const b = b0 || ev.target.closest('[data-upd]');
    const what = b.dataset.upd;
    if (what === 'check') return act(b, '/update/check');
    if (what === 'install') {
      const ok = await confirmBox({
        title: `Install Brevane ${b.dataset.version}`,
        message: 'Brevane waits for running backups and restores, saves a copy of its catalogue, replaces its program and restarts. The page reloads when the new version answers.',
        button: 'Install',
      });
      if (ok) await act(b, '/update/install');
      return;
    }
    if (what === 'rollback') {
      const ok = await confirmBox({
        title: `Roll back to ${b.dataset.version}`,
        message: 'Brevane puts back the previous program and the catalogue copy taken before the update, and restarts. Changes made since that update (new jobs, runs, settings) are lost.',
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
        } catch (e) {
          toastErr(e);
        }
        await refresh();
      });
    }
  }));

  return refresh();
}
