// Notification channels: the list, the type picker, the form drawn from the channel type table,
// test messages, the weekly digest and the chat finder of the Telegram and Zalo bots.
import { get, post, put, del } from '../api.js';
import {
  html, setHTML, on, $, icon, toast, toastErr, confirmBox, validate, busy, fieldsHTML, readFields,
  bindShowIf, empty,
} from '../ui.js';
import { setTitle } from '../app.js';
import { openModal, tieLabels, clearFieldErrors, showApiError, fieldNameByLabel } from './servers.js';

export const title = 'Notifications';

const GROUPS = [
  ['Chat apps', ['slack', 'teams', 'discord', 'googlechat', 'telegram', 'zalo', 'mattermost', 'rocketchat', 'matrix', 'lark', 'dingtalk', 'wecom']],
  ['Push & on-call', ['ntfy', 'gotify', 'pushover', 'pagerduty']],
  ['Email & webhooks', ['email', 'webhook']],
];

const TYPE_ICON = { email: 'mail', webhook: 'link', telegram: 'send', zalo: 'chat', pagerduty: 'alert', pushover: 'phone', ntfy: 'bell', gotify: 'bell' };
const typeIcon = (t) => icon(TYPE_ICON[t] || 'chat');

function sendOn(c) {
  const b = [];
  if (c.on_failure) b.push(html`<span class="badge bad">Failure</span>`);
  if (c.on_success) b.push(html`<span class="badge good">Success</span>`);
  if (c.config && c.config.digest === 'true') b.push(html`<span class="badge info">Weekly digest</span>`);
  return b.length ? b.map((x) => html`${x} `) : html`<span class="muted">nothing</span>`;
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  setTitle('Notifications');
  setHTML(el, html`
    <div class="page-head">
      <div>
        <h1>Notification channels</h1>
        <p class="sub">Get reports when backups/restores succeed or fail</p>
      </div>
      <div class="actions"><button type="button" class="btn primary" data-act="add">${icon('plus')} Add channel</button></div>
    </div>
    <div class="card flush" data-list><div class="card-body muted">Loading…</div></div>
    <div class="alert info">${icon('info')} <span>Each backup job chooses whether it reports failures and successes. Overdue-backup and log-lag alerts go to every enabled channel that sends failures. E-mail channels can also send the weekly digest (day and hour in Settings).</span></div>`);

  let types = [];
  let channels = [];
  const list = $('[data-list]', el);
  const typeOf = (t) => types.find((x) => x.type === t);

  async function loadList() {
    channels = await get('/notifications');
    if (ctx.alive) draw();
  }

  function draw() {
    if (!channels.length) {
      setHTML(list, html`<div class="card-body">${empty('No notification channels yet', 'bell')}</div>`);
      return;
    }
    setHTML(list, html`
      <div class="table-wrap"><table class="table">
        <thead><tr><th>Name</th><th>Type</th><th>Send on</th><th>Status</th><th class="actions"><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>${channels.map((c) => html`
          <tr data-id="${c.id}">
            <td><strong class="cell-name">${c.name}</strong></td>
            <td class="nowrap">${typeIcon(c.type)} ${typeOf(c.type) ? typeOf(c.type).label : c.type}</td>
            <td>${sendOn(c)}</td>
            <td>${c.enabled ? html`<span class="badge good">Enabled</span>` : html`<span class="badge">Disabled</span>`}</td>
            <td class="actions">
              <button type="button" class="btn small" data-act="test" data-id="${c.id}">${icon('send')} Send test</button>
              <button type="button" class="icon-btn" data-act="edit" data-id="${c.id}" aria-label="Edit ${c.name}" title="Edit">${icon('edit')}</button>
              <button type="button" class="icon-btn danger" data-act="delete" data-id="${c.id}" aria-label="Delete ${c.name}" title="Delete">${icon('trash')}</button>
            </td>
          </tr>`)}</tbody>
      </table></div>`);
  }

  const byId = (id) => channels.find((c) => String(c.id) === String(id));

  function pickType() {
    const named = new Set(GROUPS.flatMap((g) => g[1]));
    const groups = GROUPS.map(([label, ids]) => [label, ids.map(typeOf).filter(Boolean)]);
    groups[2][1].push(...types.filter((t) => !named.has(t.type)));
    const body = document.createElement('div');
    setHTML(body, html`${groups.filter((g) => g[1].length).map(([label, ts]) => html`
      <h4 class="picker-group">${label}</h4>
      <div class="type-cards">${ts.map((t) => html`
        <button type="button" class="type-card" data-type="${t.type}">
          <span class="type-card-icon">${typeIcon(t.type)}</span>
          <span class="type-card-text"><strong>${t.label}</strong><span class="muted small">${t.description}</span></span>
        </button>`)}</div>`)}`);
    const dlg = openModal({ title: 'Choose channel type', body, size: 'large' });
    on(body, 'click', '[data-type]', (ev, b) => {
      const t = typeOf((b || ev.target.closest('[data-type]')).dataset.type);
      dlg.close();
      openForm(t, null);
    });
  }

  function openForm(type, ch) {
    if (!type) { toast('This channel type is not known to the server', 'bad'); return; }
    const editing = !!(ch && ch.id);
    const values = editing ? { ...(ch.config || {}) } : {};
    if (!editing) for (const fd of type.fields) if (fd.default !== undefined) values[fd.key] = fd.default;
    const fields = type.fields;
    const finder = type.type === 'telegram' || type.type === 'zalo';
    const form = document.createElement('form');
    form.className = 'form channel-form';
    form.noValidate = true;
    setHTML(form, html`
      <label class="field"><span class="label">Name <span class="req" aria-hidden="true">*</span></span>
        <input name="name" required maxlength="200" value="${editing ? ch.name : type.label}" autocomplete="off"></label>
      ${type.description ? html`<p class="muted small">${type.description}</p>` : ''}
      ${fieldsHTML(fields, values)}
      <div class="checks">
        <label class="checkbox"><input type="checkbox" name="on_failure" ${!editing || ch.on_failure ? html`checked` : ''}> Send on failure / partial, and alerts</label>
        <label class="checkbox"><input type="checkbox" name="on_success" ${editing && ch.on_success ? html`checked` : ''}> Send on success</label>
        <label class="checkbox"><input type="checkbox" name="enabled" ${!editing || ch.enabled ? html`checked` : ''}> Channel enabled</label>
      </div>`);
    tieLabels(form);
    bindShowIf(form);
    if (finder && form.elements.chat_id) {
      const box = document.createElement('div');
      box.className = 'chat-finder';
      setHTML(box, html`<button type="button" class="btn small" data-find-chat>${icon('hash')} Find chat ID</button><div class="chat-finder-out" data-chat-out aria-live="polite"></div>`);
      const ctl = form.elements.chat_id;
      (ctl.closest('.field') || ctl).insertAdjacentElement('afterend', box);
    }

    const footer = document.createElement('div');
    footer.className = 'modal-actions';
    setHTML(footer, html`
      <button type="button" class="btn" data-test>${icon('send')} Send test</button>
      ${type.type === 'email' ? html`<button type="button" class="btn" data-digest>${icon('mail')} Send digest now</button>` : ''}
      <span class="spacer"></span>
      <button type="button" class="btn" data-close>Cancel</button>
      <button type="button" class="btn primary" data-save>Save</button>`);
    const dlg = openModal({ title: (editing ? 'Edit' : 'Add') + ' channel: ' + type.label, body: form, footer, size: 'large' });

    const payload = () => ({
      id: editing ? ch.id : 0,
      type: type.type,
      name: form.elements.name.value,
      config: readFields(form, fields),
      on_failure: form.elements.on_failure.checked,
      on_success: form.elements.on_success.checked,
      enabled: form.elements.enabled.checked,
    });
    const rules = [
      [/^missing field: (.+)$/, (m) => fieldNameByLabel(form, m[1])],
      [/^re-enter the password/, () => {
        const sec = fields.find((x) => x.secret && form.elements[x.key] && !form.elements[x.key].closest('[hidden]'));
        return sec ? sec.key : '';
      }],
    ];

    footer.querySelector('[data-test]').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
      try {
        const r = await post('/notifications/test', payload());
        if (r.ok) toast('Test notification sent', 'good');
        else toast(r.error, 'bad', 9000);
      } catch (e) { toast(e.message, 'bad', 9000); }
    }));
    const dg = footer.querySelector('[data-digest]');
    if (dg) dg.addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
      try {
        const r = await post('/notifications/digest', payload());
        if (r.ok === false) toast(r.error, 'bad', 9000);
        else toast('Weekly digest sent', 'good');
      } catch (e) { toast(e.message, 'bad', 9000); }
    }));
    on(form, 'click', '[data-find-chat]', (ev, b) => busy(b || ev.target, async () => {
      const out = $('[data-chat-out]', form);
      setHTML(out, html`<p class="muted">${type.type === 'zalo' ? 'Waiting up to 15 seconds: send a message to the bot in Zalo now…' : 'Looking for chats…'}</p>`);
      let r;
      try { r = await post('/notifications/chats', payload()); } catch (e) { r = { ok: false, error: e.message }; }
      if (!r.ok) { setHTML(out, html`<p class="text-bad">${r.error}</p>`); return; }
      const chats = r.chats || [];
      if (!chats.length) {
        setHTML(out, html`<p class="muted">${type.type === 'zalo'
          ? 'No message arrived in 15 seconds: send a message to the bot in Zalo, then try again.'
          : 'No messages yet: send /start to the bot (or add it to the group and write a message there), then try again.'}</p>`);
        return;
      }
      setHTML(out, html`<div class="chat-list">${chats.map((c) => html`
        <button type="button" class="btn small" data-chat="${c.id}">${c.name || c.id} · ${c.id}${c.kind ? ` (${c.kind})` : ''}</button>`)}</div>`);
    }));
    on(form, 'click', '[data-chat]', (ev, b) => {
      const id = (b || ev.target.closest('[data-chat]')).dataset.chat;
      form.elements.chat_id.value = id;
      form.elements.chat_id.dispatchEvent(new Event('input', { bubbles: true }));
      setHTML($('[data-chat-out]', form), html`<p class="text-good">Chat ID filled in — click Send test to check it.</p>`);
    });

    const saveBtn = footer.querySelector('[data-save]');
    async function save() {
      clearFieldErrors(form);
      if (!validate(form)) return;
      try {
        if (editing) await put('/notifications/' + ch.id, payload());
        else await post('/notifications', payload());
        dlg.close();
        toast('Saved', 'good');
        await loadList();
      } catch (e) { showApiError(form, e, rules); }
    }
    saveBtn.addEventListener('click', () => busy(saveBtn, save));
    form.addEventListener('submit', (ev) => { ev.preventDefault(); busy(saveBtn, save); });
    form.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') { ev.preventDefault(); busy(saveBtn, save); }
    });
  }

  ctx.cleanup(on(el, 'click', '[data-act]', async (ev, btn) => {
    const b = btn || ev.target.closest('[data-act]');
    const c = byId(b.dataset.id);
    if (b.dataset.act === 'add') pickType();
    else if (b.dataset.act === 'edit') openForm(typeOf(c.type), c);
    else if (b.dataset.act === 'test') {
      await busy(b, async () => {
        try {
          const r = await post(`/notifications/${c.id}/test`);
          if (r.ok) toast('Test notification sent', 'good');
          else toast(r.error, 'bad', 9000);
        } catch (e) { toast(e.message, 'bad', 9000); }
      });
    } else if (b.dataset.act === 'delete') {
      const ok = await confirmBox({
        title: 'Delete channel', message: html`Delete the channel <strong>${c.name}</strong>?`, button: 'Delete', danger: true,
      });
      if (!ok) return;
      try {
        await del('/notifications/' + c.id);
        toast('Deleted', 'good');
        await loadList();
      } catch (e) { toastErr(e); }
    }
  }));

  try {
    const [t, l] = await Promise.all([get('/notify-types'), get('/notifications')]);
    types = t || [];
    channels = l || [];
    if (ctx.alive) draw();
  } catch (e) {
    setHTML(list, html`<div class="card-body"><div class="alert bad">${e.message}</div></div>`);
  }
}
