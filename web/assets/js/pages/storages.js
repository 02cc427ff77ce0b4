// Storages: the list with tests, usage, browsing and catalogue import, the type picker, the form
// drawn from the type table and the browser authorisation of the cloud drives.
import { get, post, put, del, qs } from '../api.js';
import {
  html, setHTML, on, $, icon, toast, toastErr, confirmBox, validate, busy, dropdown,
  fieldsHTML, readFields, bindShowIf, empty, fmtBytes, fmtAgo, fmtDate,
} from '../ui.js';
import { storageIcon } from '../components.js';
import { canOperate, isAdmin, setTitle } from '../app.js';
import { openModal, tieLabels, clearFieldErrors, showApiError, fieldNameByLabel } from './servers.js';

export const title = 'Storage';

const GROUPS = [
  ['On this server', ['local']],
  ['Object storage', ['s3', 'b2', 'azureblob']],
  ['Cloud drives', ['gdrive', 'onedrive', 'dropbox']],
  ['File servers', ['sftp', 'ftp', 'webdav']],
];
const ADMIN_ONLY = ['local', 'rclone'];
const PROVIDER = { gdrive: 'Google', onedrive: 'Microsoft', dropbox: 'Dropbox' };
const RCLONE_BACKEND = { gdrive: 'drive', onedrive: 'onedrive', dropbox: 'dropbox' };

function firstLine(t) {
  return String(t || '').split('\n')[0];
}

function lastTest(s) {
  if (s.last_test_at == null) return html`<span class="muted">not tested</span>`;
  const ok = !!s.last_test_ok;
  return html`<span class="badge ${ok ? 'good' : 'bad'}" title="${s.last_test_msg || ''}">${icon(ok ? 'check' : 'x')} ${ok ? 'OK' : 'Error'}</span>
    <span class="muted" title="${fmtDate(s.last_test_at)}">${fmtAgo(s.last_test_at)}</span>
    <div class="one-line muted small" title="${s.last_test_msg || ''}">${firstLine(s.last_test_msg)}</div>`;
}

function errorRules(form, fields) {
  return [
    [/^storage name is required|storage with this name/, 'name'],
    [/^missing required field: (.+)$/, (m) => fieldNameByLabel(form, m[1])],
    [/^no token yet/, 'token'],
    [/^could not determine the OneDrive Drive ID/, 'drive_id'],
    [/^re-enter the password/, () => {
      const secret = fields.find((x) => x.secret && form.elements[x.key] && !form.elements[x.key].closest('[hidden]'));
      return secret ? secret.key : '';
    }],
    [/^only admins can configure S3/, 'access_key_id'],
  ];
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  const op = canOperate();
  setTitle('Storage');
  setHTML(el, html`
    <div class="page-head">
      <div>
        <h1>Storage</h1>
        <p class="sub">Local folders, S3, B2, Azure, Google Drive, OneDrive, Dropbox, SFTP, FTP, WebDAV and rclone remotes</p>
      </div>
      ${op ? html`<div class="actions"><button type="button" class="btn primary" data-act="add">${icon('plus')} Add storage</button></div>` : ''}
    </div>
    <div class="card flush" data-list><div class="card-body muted">Loading…</div></div>
    <div class="alert info storage-note">${icon('info')} <span>Every backup is stored with a <code>manifest.json</code> beside its files. On a fresh installation, add the storage again and choose <strong>Import backup catalog</strong> to bring all its backups back.</span></div>`);

  let types = [];
  let callback = '';
  let storages = [];
  const list = $('[data-list]', el);
  const typeOf = (t) => types.find((x) => x.type === t);

  async function load() {
    const [t, l] = await Promise.all([types.length ? null : get('/storage-types'), get('/storages')]);
    if (t) { types = t.types || []; callback = t.oauth_callback || ''; }
    storages = l || [];
    if (ctx.alive) draw();
  }

  function draw() {
    if (!storages.length) {
      setHTML(list, html`<div class="card-body">${empty('No storage yet. Add at least one location to store backups.', 'cloud')}</div>`);
      return;
    }
    setHTML(list, html`
      <div class="table-wrap"><table class="table">
        <thead><tr><th>Name / location</th><th>Type</th><th>Last test</th><th class="hide-sm">Used by jobs</th>${op ? html`<th class="actions"><span class="sr-only">Actions</span></th>` : ''}</tr></thead>
        <tbody>${storages.map((s) => html`
          <tr data-id="${s.id}">
            <td><strong class="cell-name">${s.name}</strong>
              ${s.config_error ? html`<div class="text-bad small">${s.config_error}</div>` : html`<div class="muted small mono one-line" title="${s.describe}">${s.describe}</div>`}</td>
            <td>${storageIcon(s.type)} ${s.type_label || s.type}</td>
            <td class="last-test">${lastTest(s)}</td>
            <td class="hide-sm">${(s.in_use || []).length ? s.in_use.map((j) => html`<span class="chip">${j}</span> `) : '—'}</td>
            ${op ? html`<td class="actions">
              <button type="button" class="btn small" data-act="test" data-id="${s.id}">Test</button>
              <button type="button" class="icon-btn" data-act="edit" data-id="${s.id}" aria-label="Edit ${s.name}" title="Edit">${icon('edit')}</button>
              <button type="button" class="icon-btn" data-act="menu" data-id="${s.id}" aria-label="More actions for ${s.name}" aria-haspopup="menu" title="More">${icon('dots')}</button>
            </td>` : ''}
          </tr>`)}</tbody>
      </table></div>`);
  }

  const byId = (id) => storages.find((s) => String(s.id) === String(id));

  async function testSaved(s, btn) {
    await busy(btn, async () => {
      try {
        const r = await post(`/storages/${s.id}/test`);
        if (r.ok) toast(r.message || 'OK', 'good');
        else toast(r.error, 'bad', 10000);
      } catch (e) { toast(e.message, 'bad', 10000); }
      await load().catch(toastErr);
    });
  }

  async function usage(s) {
    toast('Measuring usage…', 'info');
    try {
      const r = await get(`/storages/${s.id}/usage`);
      if (!r.ok) { toast(r.error, 'warn'); return; }
      const u = r.usage || {};
      let text = 'Usage: ' + fmtBytes(u.used);
      if (u.total > 0) text += ' / ' + fmtBytes(u.total) + ' (' + fmtBytes(u.free) + ' free)';
      toast(text, 'info', 8000);
    } catch (e) { toastErr(e); }
  }

  async function importCatalog(s) {
    const ok = await confirmBox({
      title: 'Import backup catalog',
      message: html`Scan <strong>${s.name}</strong> for <code>manifest.json</code> files and add the backups that are not listed yet? The storage's data is not changed.`,
      button: 'Scan',
    });
    if (!ok) return;
    toast('Scanning storage…', 'info');
    try {
      const r = await post(`/storages/${s.id}/import`);
      toast(`Found ${r.found} manifests: ${r.imported} imported, ${r.linked} locations linked, ${r.skipped} skipped`, 'good', 9000);
      if ((r.errors || []).length) toast(r.errors.slice(0, 3).join('; '), 'bad', 10000);
      await load();
      // Nothing of the imported backups was read yet: they count as not verified until a
      // verification reads them.
      const unread = r.to_verify || [];
      if (unread.length) {
        const verify = await confirmBox({
          title: 'Verify the imported backups',
          message: html`${unread.length} imported backup${unread.length === 1 ? ' was' : 's were'} recorded without reading ${unread.length === 1 ? 'it' : 'them'} and ${unread.length === 1 ? 'is' : 'are'} not verified. Read ${unread.length === 1 ? 'it' : 'them'} back and check every file now?`,
          button: 'Verify',
        });
        if (verify) {
          let started = 0;
          for (const id of unread) {
            try { await post(`/runs/${id}/verify`); started++; } catch (e) { toastErr(e); }
          }
          if (started) toast(`Verification started for ${started} backup${started === 1 ? '' : 's'}`, 'info', 6000);
        }
      }
    } catch (e) { toastErr(e); }
  }

  async function remove(s) {
    const ok = await confirmBox({
      title: 'Delete storage',
      message: html`Delete the storage <strong>${s.name}</strong>? The backup files on it are not deleted, but they are no longer tracked.`,
      button: 'Delete', danger: true,
    });
    if (!ok) return;
    try {
      await del('/storages/' + s.id);
      toast('Deleted', 'good');
      await load();
    } catch (e) { toastErr(e); }
  }

  function pickType() {
    const admin = isAdmin();
    const allowed = types.filter((t) => admin || !ADMIN_ONLY.includes(t.type));
    const named = new Set(GROUPS.flatMap((g) => g[1]));
    const groups = [...GROUPS.map(([label, ids]) => [label, ids.map(typeOf).filter((t) => t && allowed.includes(t))]),
      ['Other', allowed.filter((t) => t.type === 'rclone' || !named.has(t.type))]];
    const body = document.createElement('div');
    setHTML(body, html`
      ${admin ? '' : html`<p class="alert info">Only admins can configure local directories and custom rclone remotes.</p>`}
      ${groups.filter((g) => g[1].length).map(([label, ts]) => html`
        <h4 class="picker-group">${label}</h4>
        <div class="type-cards">${ts.map((t) => html`
          <button type="button" class="type-card" data-type="${t.type}">
            <span class="type-card-icon">${storageIcon(t.type)}</span>
            <span class="type-card-text"><strong>${t.label}</strong><span class="muted small">${t.description}</span></span>
          </button>`)}</div>`)}`);
    const dlg = openModal({ title: 'Choose storage type', body, size: 'large' });
    on(body, 'click', '[data-type]', (ev, b) => {
      const t = typeOf((b || ev.target.closest('[data-type]')).dataset.type);
      dlg.close();
      openForm(t, null);
    });
  }

  async function openForm(type, stored) {
    let s = stored;
    if (stored) {
      try { s = await get('/storages/' + stored.id); } catch (e) { toastErr(e); return; }
      type = typeOf(s.type) || type;
    }
    if (!type) { toast('This storage type is not known to the server', 'bad'); return; }
    const editing = !!(s && s.id);
    const values = editing ? { ...(s.config || {}) } : {};
    if (!editing) for (const fd of type.fields) if (fd.default !== undefined) values[fd.key] = fd.default;
    const fields = type.fields;
    const ti = fields.findIndex((x) => x.key === 'token');
    const oauth = type.oauth && ti >= 0;
    const form = document.createElement('form');
    form.className = 'form storage-form';
    form.noValidate = true;
    const tokenSaved = oauth && !!values.token;
    setHTML(form, html`
      <label class="field"><span class="label">Name <span class="req" aria-hidden="true">*</span></span>
        <input name="name" required maxlength="200" value="${editing ? s.name : ''}" autocomplete="off"></label>
      ${type.description ? html`<p class="muted small">${type.description}</p>` : ''}
      ${oauth ? html`
        ${fieldsHTML(fields.slice(0, ti), values)}
        <div class="oauth-box" data-oauth-box>
          <button type="button" class="btn primary" data-authorize>${icon('key')} Authorize with ${PROVIDER[type.type] || type.label}</button>
          <p class="help">Or run <code>rclone authorize "${RCLONE_BACKEND[type.type] || type.type}"</code> on a machine with a browser and paste the JSON it prints below.</p>
        </div>
        <details class="section" data-token-section>
          <summary>${tokenSaved ? 'Token saved — replace it manually' : 'Paste a token manually'}</summary>
          ${fieldsHTML([fields[ti]], values)}
        </details>
        ${fieldsHTML(fields.slice(ti + 1), values)}` : fieldsHTML(fields, values)}
      <div class="test-result" data-test-result aria-live="polite"></div>`);
    tieLabels(form);
    bindShowIf(form);
    // The authorise button follows the token field's own condition (for example Google Drive's
    // service-account mode needs no token).
    const syncOAuth = () => {
      if (!oauth) return;
      const tok = form.elements.token;
      const hidden = !!(tok && tok.closest('[hidden]')) && !tok.closest('details');
      $('[data-oauth-box]', form).hidden = hidden;
      const sect = $('[data-token-section]', form);
      const cond = fields[ti].show_if;
      let shown = true;
      if (cond) for (const [k, vs] of Object.entries(cond)) if (form.elements[k] && !vs.includes(form.elements[k].value)) shown = false;
      sect.hidden = !shown;
      $('[data-oauth-box]', form).hidden = !shown;
    };
    form.addEventListener('change', syncOAuth);
    syncOAuth();

    const footer = document.createElement('div');
    footer.className = 'modal-actions';
    setHTML(footer, html`
      ${editing ? '' : html`<button type="button" class="btn" data-change-type>Change type</button>`}
      <button type="button" class="btn" data-test>${icon('zap')} Test</button>
      <span class="spacer"></span>
      <button type="button" class="btn" data-close>Cancel</button>
      <button type="button" class="btn primary" data-save>Save</button>`);
    const dlg = openModal({ title: (editing ? 'Edit' : 'Add') + ': ' + type.label, body: form, footer, size: 'large' });

    const payload = () => ({
      id: editing ? s.id : 0,
      name: form.elements.name.value.trim(),
      type: type.type,
      config: readFields(form, fields),
    });
    const result = $('[data-test-result]', form);
    let passedWith = '';
    footer.querySelector('[data-test]').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
      clearFieldErrors(form);
      setHTML(result, html`<p class="muted">${icon('loader', 'spin')} Testing…</p>`);
      try {
        const body = payload();
        const sent = JSON.stringify(body);
        const r = await post('/storages/test', body);
        passedWith = r.ok ? sent : '';
        setHTML(result, r.ok ? html`<div class="alert good">${icon('check')} <span class="pre-wrap">${r.message}</span></div>`
          : html`<div class="alert bad">${icon('x')} <span class="pre-wrap">${r.error}</span></div>`);
      } catch (e) {
        setHTML(result, html`<div class="alert bad">${e.message}</div>`);
      }
    }));
    const ct = footer.querySelector('[data-change-type]');
    if (ct) ct.addEventListener('click', () => { dlg.close(); pickType(); });
    const saveBtn = footer.querySelector('[data-save]');
    async function save() {
      clearFieldErrors(form);
      if (!validate(form)) return;
      try {
        if (editing) await put('/storages/' + s.id, payload());
        else await post('/storages', payload());
        dlg.close();
        // The advice to test stands only when what was saved has not just passed the test.
        toast(passedWith && passedWith === JSON.stringify(payload()) ? 'Storage saved' : 'Storage saved — click Test to check it', 'good');
        await load();
      } catch (e) { showApiError(form, e, errorRules(form, fields)); }
    }
    saveBtn.addEventListener('click', () => busy(saveBtn, save));
    form.addEventListener('submit', (ev) => { ev.preventDefault(); busy(saveBtn, save); });
    form.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') { ev.preventDefault(); busy(saveBtn, save); }
    });
    const auth = $('[data-authorize]', form);
    if (auth) auth.addEventListener('click', () => authorize(type, form, fields, editing ? s.id : 0));
  }

  function authorize(type, form, fields, storageId) {
    const provider = PROVIDER[type.type] || type.label;
    const body = document.createElement('div');
    const redirectHelp = type.type === 'gdrive' ? 'a desktop-app OAuth client'
      : type.type === 'onedrive' ? 'a "Mobile and desktop applications" platform with the address http://localhost:53682/' : 'the OAuth client';
    setHTML(body, html`
      <fieldset class="segmented" role="radiogroup" aria-label="How to finish">
        <label class="seg"><input type="radio" name="oauth_mode" value="manual" checked><span>Paste the redirect URL</span></label>
        <label class="seg"><input type="radio" name="oauth_mode" value="callback" ${callback ? '' : html`disabled`}><span>Automatic callback</span></label>
      </fieldset>
      <p class="help" data-mode-help></p>
      <button type="button" class="btn primary" data-open>${icon('link')} Open sign-in page</button>
      <div data-step></div>`);
    let timer = 0;
    let closed = false;
    const dlg = openModal({
      title: 'Authorize ' + provider, body,
      onClose: () => { closed = true; clearTimeout(timer); },
    });
    const mode = () => $('input[name="oauth_mode"]:checked', body).value;
    const help = () => {
      setHTML($('[data-mode-help]', body), mode() === 'manual'
        ? html`After you consent, the browser lands on <code>http://127.0.0.1:53682/…</code> and shows a connection error: that is expected. Copy the whole address from the address bar and paste it here. This redirect must be registered in ${redirectHelp}.`
        : html`Register this redirect URI in the OAuth client: <code>${callback}</code>`);
      if (!callback) $('[data-mode-help]', body).insertAdjacentHTML('beforeend', ' <span class="muted">Automatic callback requires a Base URL (HTTPS) in Settings.</span>');
    };
    body.addEventListener('change', help);
    help();
    const finish = (r) => {
      const set = (k, v) => { if (v && form.elements[k]) { form.elements[k].value = v; form.elements[k].dispatchEvent(new Event('input', { bubbles: true })); } };
      set('token', r.token);
      set('drive_id', r.drive_id);
      set('drive_type', r.drive_type);
      dlg.close();
      toast('Got ' + provider + ' token' + (r.account ? ' — ' + r.account : '') + '. Click Save to finish.', 'good', 8000);
    };
    $('[data-open]', body).addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
      const tab = window.open('about:blank', '_blank');
      let st;
      try {
        st = await post('/oauth/start', { type: type.type, config: readFields(form, fields), storage_id: storageId, mode: mode() });
      } catch (e) {
        if (tab) tab.close();
        toastErr(e);
        return;
      }
      if (tab) { tab.opener = null; tab.location.href = st.auth_url; } else window.open(st.auth_url, '_blank', 'noopener');
      const step = $('[data-step]', body);
      if (mode() === 'manual') {
        setHTML(step, html`
          <p class="help">Redirect URI: <code>${st.redirect_uri}</code></p>
          <label class="field"><span class="label">Redirect URL or code</span>
            <textarea name="oauth_input" rows="3" spellcheck="false" placeholder="http://127.0.0.1:53682/?state=…&code=…"></textarea></label>
          <button type="button" class="btn primary" data-finish>Finish</button>`);
        tieLabels(step);
        $('[data-finish]', step).addEventListener('click', (e2) => busy(e2.currentTarget, async () => {
          try {
            finish(await post('/oauth/exchange', { state: st.state, input: $('[name="oauth_input"]', step).value }));
          } catch (e) { toastErr(e); }
        }));
      } else {
        setHTML(step, html`<p class="muted">${icon('loader', 'spin')} Waiting for authorization in the new tab…</p>`);
        const pollResult = async () => {
          if (closed) return;
          try {
            const r = await get('/oauth/result' + qs({ state: st.state }));
            if (closed) return;
            if (r.done) {
              if (r.result) finish(r.result);
              else { toast(r.error, 'bad'); dlg.close(); }
              return;
            }
          } catch (e) { toastErr(e); return; }
          timer = setTimeout(pollResult, 2000);
        };
        timer = setTimeout(pollResult, 2000);
      }
    }));
  }

  function browse(s) {
    const body = document.createElement('div');
    body.className = 'browser';
    openModal({ title: 'Browse: ' + s.name, body, size: 'large' });
    async function show(path) {
      setHTML(body, html`<p class="muted">${icon('loader', 'spin')} Loading…</p>`);
      let r;
      try {
        r = await get(`/storages/${s.id}/browse` + qs({ path }));
      } catch (e) {
        setHTML(body, html`<div class="alert bad">${e.message}</div>`);
        return;
      }
      const parts = r.path ? r.path.split('/').filter(Boolean) : [];
      const entries = [...(r.entries || [])].sort((a, b) => (b.is_dir - a.is_dir) || a.name.localeCompare(b.name));
      setHTML(body, html`
        <nav class="crumbs" aria-label="Folder">
          <a href="#" data-path="">${s.describe || s.name}</a>${parts.map((p, i) => html` <span aria-hidden="true">/</span> <a href="#" data-path="${parts.slice(0, i + 1).join('/')}">${p}</a>`)}
        </nav>
        ${entries.length || parts.length ? html`
        <div class="table-wrap"><table class="table compact">
          <thead><tr><th>Name</th><th>Size</th><th class="hide-sm">Modified</th></tr></thead>
          <tbody>
            ${parts.length ? html`<tr><td><a href="#" data-path="${parts.slice(0, -1).join('/')}">${icon('folder')} ..</a></td><td></td><td class="hide-sm"></td></tr>` : ''}
            ${entries.map((e) => html`<tr>
              <td>${e.is_dir ? html`<a href="#" data-path="${e.path || (r.path ? r.path + '/' : '') + e.name}">${icon('folder')} ${e.name}</a>` : html`${icon('file')} ${e.name}`}</td>
              <td>${e.is_dir ? '' : fmtBytes(e.size)}</td>
              <td class="hide-sm">${fmtDate(e.mod_time)}</td></tr>`)}
          </tbody></table></div>` : ''}
        ${entries.length ? '' : html`<p class="muted">Empty directory</p>`}`);
    }
    on(body, 'click', '[data-path]', (ev, a) => {
      ev.preventDefault();
      show((a || ev.target.closest('[data-path]')).dataset.path);
    });
    show('');
  }

  ctx.cleanup(on(el, 'click', '[data-act]', (ev, btn) => {
    const b = btn || ev.target.closest('[data-act]');
    const s = byId(b.dataset.id);
    switch (b.dataset.act) {
      case 'add': pickType(); break;
      case 'test': testSaved(s, b); break;
      case 'edit': openForm(typeOf(s.type), s); break;
      case 'menu':
        dropdown(b, [
          { label: 'Browse files', icon: 'folder', action: () => browse(s) },
          { label: 'Show usage', icon: 'hdd', action: () => usage(s) },
          { label: 'Import backup catalog', icon: 'download', action: () => importCatalog(s) },
          { label: 'Delete', icon: 'trash', danger: true, action: () => remove(s) },
        ]);
        break;
      default:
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
    if (s) openForm(typeOf(s.type), s);
  }
}

