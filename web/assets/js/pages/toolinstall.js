// The System page's "Install tools" card: what the configuration needs, what this host can
// install, and one installation job at a time with its log.
import { get, post } from '../api.js';
import { html, raw, setHTML, on, icon, badge, toast, toastErr, busy, confirmBox, copyText, fmtDate } from '../ui.js';
import { poll } from '../app.js';

const SHOWN_LOG = 400;

function sourceLine(p) {
  if (p.os === 'windows') {
    return html`Tools come from their vendors' own archives, unpacked into <code class="break">${p.tools_dir || 'tools'}</code>, with the SHA-256 checked where the vendor publishes it; an archive with nothing to check it by is not installed.`;
  }
  return html`Tools come from the distribution's package manager, run as root, adding the Percona and PostgreSQL repositories when needed; every download is checked against its published checksum or signing key.`;
}

function shellCommand(st) {
  const ids = st.recommended && st.recommended.length ? st.recommended.join(' ') : '--recommended';
  return `sudo brevane tools install ${ids}`;
}

function statusBadge(c, canInstall) {
  if (c.installed) return badge('Installed', 'good', 'check');
  if (canInstall && !c.available) return badge('Not available', 'neutral');
  if (c.recommended) return badge('Needed', 'warn', 'alert');
  return badge('Optional', 'neutral');
}

function logBlock(lines, label) {
  return html`<pre class="code tool-log" data-tool-log aria-label="${label}">${lines.join('\n')}</pre>`;
}

function jobBlock(job, byId) {
  if (!job) return '';
  const labels = (job.components || []).map((id) => (byId[id] ? byId[id].label : id));
  if (job.running) {
    const log = job.log || [];
    const shown = log.length > SHOWN_LOG ? ['…', ...log.slice(-SHOWN_LOG)] : log;
    return html`<div class="tool-job running" data-tool-job>
      <div class="tool-job-head"><strong>${icon('loader', 'spin')} Installing</strong> ${labels.join(', ')}
        <span class="muted small">· started ${fmtDate(job.started_at, true)}${job.by ? ' by ' + job.by : ''}</span>
        <button type="button" class="btn small" data-act="cancel">${icon('stop')} Cancel</button></div>
      ${logBlock(shown, 'Installation log')}
    </div>`;
  }
  const results = job.results || [];
  const failed = results.filter((r) => !r.ok);
  let head;
  if (results.length && failed.length === results.length) head = html`<strong class="bad-text">The installation failed</strong>`;
  else if (failed.length) head = html`<strong class="warn-text">${failed.length} of ${results.length} failed</strong>`;
  else head = html`<strong class="good-text">Installed</strong> ${labels.join(', ')}`;
  const log = job.log || [];
  return html`<div class="tool-job done" data-tool-job>
    <div class="tool-job-head">${head} <span class="muted small">· ${fmtDate(job.finished_at || job.started_at, true)}${job.by ? ' by ' + job.by : ''}</span></div>
    ${failed.length ? html`<ul class="tool-results">${results.map((r) => html`<li>${r.ok ? icon('check') : icon('x')} ${byId[r.id] ? byId[r.id].label : r.id}${r.ok ? '' : html`: <span class="bad-text">${r.error}</span>`}</li>`)}</ul>` : ''}
    <details class="tool-log-all"><summary>Installation log (${log.length} lines)</summary>${logBlock(log, 'Installation log')}</details>
  </div>`;
}

// Mounts the card into el; onInstalled is called when a job has ended. Gives { redraw }.
export function mountToolInstall(el, ctx, { onInstalled } = {}) {
  let st = null;
  let selected = null; // ids; starts as the recommended ones
  const allowed = new Set(); // ids whose download may go unverified
  let wasRunning = false;

  function draw() {
    if (!st) return;
    const comps = st.components || [];
    const byId = Object.fromEntries(comps.map((c) => [c.id, c]));
    const running = !!(st.job && st.job.running);
    const p = st.platform || {};
    const logEl = el.querySelector('[data-tool-log]');
    const atEnd = !logEl || logEl.scrollTop + logEl.clientHeight >= logEl.scrollHeight - 4;
    const n = selected.size;
    setHTML(el, html`<section class="card" data-tool-install>
      <div class="card-head"><h2>Install tools</h2></div>
      <div class="card-body">
        <p class="help">${sourceLine(p)}</p>
        ${!st.can_install ? html`<div class="alert warn" data-tool-off>One-click install is off here: ${st.reason}</div>
          ${p.os === 'linux' && !p.container && p.family ? html`<div class="code-block"><pre class="code" data-tool-cmd>${shellCommand(st)}</pre>
            <button type="button" class="btn small" data-act="copy-cmd">${icon('copy')} Copy</button></div>` : ''}` : ''}
        ${jobBlock(st.job, byId)}
        <div class="table-wrap"><table class="table tool-install-table">
          <thead><tr><th class="check-col"><span class="sr-only">Install</span></th><th>Component</th><th>Status</th><th>Needed by</th></tr></thead>
          <tbody>${comps.map((c) => html`<tr data-component="${c.id}">
            <td class="check-col">${st.can_install && c.available ? html`<input type="checkbox" data-pick="${c.id}" aria-label="Install ${c.label}" ${selected.has(c.id) ? raw('checked') : ''} ${running ? raw('disabled') : ''}>` : ''}</td>
            <td><div>${c.label}</div><div class="muted small">${(c.tools || []).join(', ')}</div>${c.note ? html`<div class="muted small">${c.note}</div>` : ''}
              ${st.can_install && c.available && c.unverified ? html`<div class="small warn-text" data-unverified="${c.id}">Installs only with a download that nothing published checks: ${c.unverified}.
                <label class="inline"><input type="checkbox" data-allow="${c.id}" ${allowed.has(c.id) ? raw('checked') : ''} ${running ? raw('disabled') : ''}> Allow an unverified download</label></div>` : ''}</td>
            <td>${statusBadge(c, st.can_install)}</td>
            <td>${c.why || ''}${!c.available && c.reason ? html`<div class="muted small">${c.reason}</div>` : ''}</td>
          </tr>`)}</tbody>
        </table></div>
        ${st.can_install ? html`<div class="actions">
          <button type="button" class="btn primary" data-act="install" ${running || n === 0 ? raw('disabled') : ''}>${icon('download')} Install selected (${n})</button>
          ${st.recommended && st.recommended.length ? html`<button type="button" class="btn" data-act="select-needed" ${running ? raw('disabled') : ''}>Select what is needed</button>` : ''}
        </div>` : ''}
      </div>
    </section>`);
    const log = el.querySelector('[data-tool-job].running [data-tool-log]');
    if (log && atEnd) log.scrollTop = log.scrollHeight;
  }

  async function load() {
    const next = await get('/system/tools/install');
    if (!ctx.alive()) return;
    const running = !!(next.job && next.job.running);
    if (selected === null) selected = new Set(next.recommended || []);
    if (wasRunning && !running && next.job) {
      const ok = (next.job.results || []).filter((r) => r.ok).map((r) => r.id);
      if (ok.length === (next.job.results || []).length) toast('Tools installed.', 'good');
      else toast('The installation of the tools failed: see its log.', 'bad');
      for (const id of ok) selected.delete(id);
      if (onInstalled) onInstalled();
    }
    wasRunning = running;
    st = next;
    draw();
  }

  ctx.cleanup(on(el, 'change', '[data-allow]', (ev, box) => {
    if (box.checked) {
      allowed.add(box.dataset.allow);
      selected.add(box.dataset.allow);
    } else allowed.delete(box.dataset.allow);
    draw();
  }));
  ctx.cleanup(on(el, 'change', '[data-pick]', (ev, box) => {
    if (box.checked) selected.add(box.dataset.pick);
    else selected.delete(box.dataset.pick);
    draw();
  }));
  ctx.cleanup(on(el, 'click', '[data-act]', async (ev, b) => {
    const act = b.dataset.act;
    if (act === 'copy-cmd') { copyText(shellCommand(st)); return; }
    if (act === 'select-needed') { selected = new Set(st.recommended || []); draw(); return; }
    if (act === 'cancel') {
      await busy(b, async () => {
        try { await post('/system/tools/install/cancel'); await load(); } catch (e) { toastErr(e); }
      });
      return;
    }
    if (act === 'install') {
      const byId = Object.fromEntries((st.components || []).map((c) => [c.id, c]));
      const ids = (st.components || []).map((c) => c.id).filter((id) => selected.has(id));
      const p = st.platform || {};
      const unchecked = ids.filter((id) => allowed.has(id));
      const ok = await confirmBox({
        title: 'Install backup tools',
        message: html`<ul>${ids.map((id) => html`<li>${byId[id].label}${byId[id].installed ? ' (installed: reinstall or upgrade)' : ''}</li>`)}</ul>
          <p>${p.os === 'windows' ? 'The vendors\' archives are downloaded and unpacked into the tools folder.' : 'The packages are installed with the system\'s package manager as root.'}</p>
          ${unchecked.length ? html`<div class="alert warn" data-confirm-unverified><p>You allow downloads that nothing published checks, taken on the trust of the vendor's HTTPS site alone:</p>
            <ul>${unchecked.map((id) => html`<li>${byId[id].label}: ${byId[id].unverified}</li>`)}</ul></div>` : ''}
          <p>Backups and restores keep running meanwhile.</p>`,
        button: unchecked.length ? 'Install, allowing unverified downloads' : 'Install',
        danger: unchecked.length > 0,
      });
      if (!ok) return;
      try {
        const body = { components: ids };
        if (unchecked.length) body.allow_unverified = unchecked;
        await post('/system/tools/install', body);
        wasRunning = true;
        await load();
      } catch (e) { toastErr(e); }
    }
  }));
  poll(ctx, async () => { if (st && st.job && st.job.running) await load(); }, 1500);

  load().catch((e) => setHTML(el, html`<div class="alert bad">${e.message}</div>`));
  return { redraw: () => load().catch(toastErr) };
}
