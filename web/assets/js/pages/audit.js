// The audit log: who changed what, when and from where, newest first, searchable and paged.
import { get, qs } from '../api.js';
import { html, setHTML, on, $, icon, empty, fmtDate, pager } from '../ui.js';
import { setTitle } from '../app.js';

export const title = 'Audit log';

const LIMIT = 100;

function actionBadge(a) {
  const cls = a.includes('fail') ? 'bad' : a.includes('delete') ? 'warn' : 'outline';
  return html`<span class="badge ${cls}">${a}</span>`;
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  setTitle('Audit log');
  setHTML(el, html`
    <div class="page-head">
      <div><h1>Audit log</h1><p class="sub">Who did what, when, and from where</p></div>
    </div>
    <div class="toolbar">
      <label class="search">${icon('list')}<input type="search" name="q" placeholder="Search by user, action, target..." aria-label="Search the audit log" autocomplete="off"></label>
    </div>
    <div class="card flush" data-list><div class="card-body muted">Loading…</div></div>`);
  const list = $('[data-list]', el);
  const search = $('input[name="q"]', el);
  let q = '';
  let offset = 0;
  let seq = 0;

  async function load() {
    const mine = ++seq;
    let r;
    try {
      r = await get('/audit' + qs({ limit: LIMIT, offset, q }));
    } catch (e) {
      if (mine === seq && ctx.alive) setHTML(list, html`<div class="card-body"><div class="alert bad">${e.message}</div></div>`);
      return;
    }
    if (mine !== seq || !ctx.alive) return;
    const items = r.items || [];
    if (!items.length) {
      setHTML(list, html`<div class="card-body">${empty('No entries', 'list')}</div>`);
      return;
    }
    setHTML(list, html`
      <div class="table-wrap"><table class="table audit-table">
        <thead><tr><th>Time</th><th>User</th><th>Action</th><th>Target</th><th class="hide-sm">Details</th><th class="hide-sm">IP</th></tr></thead>
        <tbody>${items.map((a) => html`<tr>
          <td class="time-cell">${fmtDate(a.ts, true)}</td>
          <td>${a.username || '—'}</td>
          <td>${actionBadge(a.action || '')}</td>
          <td class="break">${a.target}</td>
          <td class="hide-sm break">${a.details}</td>
          <td class="hide-sm mono nowrap">${a.ip}</td>
        </tr>`)}</tbody>
      </table></div>
      <div class="card-foot" data-pager>${pager(r.total, LIMIT, offset)}</div>`);
  }

  let timer = 0;
  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      q = search.value.trim();
      offset = 0;
      load();
    }, 350);
  });
  ctx.cleanup(() => clearTimeout(timer));
  ctx.cleanup(on(el, 'click', '[data-offset]', (ev, b0) => {
    const b = b0 || ev.target.closest('[data-offset]');
    if (b.disabled) return;
    offset = Math.max(0, Number(b.dataset.offset) || 0);
    load();
  }));
  await load();
}
