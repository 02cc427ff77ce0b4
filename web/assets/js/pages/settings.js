// System settings: branding, general limits, monitoring with the weekly digest and the metrics
// endpoint, automatic updates, session security, single sign-on and tool path overrides, saved in one go
// (single sign-on first: when its save is refused, nothing else is written).
import { get, put, post, del } from '../api.js';
import {
  html, raw, setHTML, on, $, icon, toast, toastErr, confirmBox, validate, busy, copyText, modal, formError, SECRET_MASK,
} from '../ui.js';
import { app, setTitle, setBrand, setLeaveGuard } from '../app.js';
import { openModal, tieLabels, clearFieldErrors, showApiError } from './servers.js';

export const title = 'Settings';

const ZONES = ['Asia/Ho_Chi_Minh', 'Asia/Bangkok', 'Asia/Singapore', 'Asia/Tokyo', 'UTC', 'Europe/London', 'Europe/Berlin', 'America/New_York', 'America/Los_Angeles'];
// Every program of the server's tool registry, in its order.
const TOOLS = ['mysqldump', 'mariadb-dump', 'mysql', 'mariadb', 'mydumper', 'myloader', 'xtrabackup', 'xbstream',
  'mariabackup', 'mbstream', 'mysqlbinlog', 'mariadb-binlog', 'pg_dump', 'pg_restore', 'pg_dumpall', 'pg_basebackup',
  'pg_receivewal', 'postgres', 'pg_ctl', 'rclone'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const LOGO_MAX = 256 * 1024;

const SETTINGS_ERRORS = [
  [/^invalid timezone/, 'timezone'],
  [/^max concurrent/, 'max_concurrent'],
  [/^session timeout/, 'session_hours'],
  [/^metrics access/, 'metrics_access'],
  [/^the grace period/, 'stale_grace_minutes'],
  [/^the binlog lag/, 'binlog_lag_minutes'],
  [/^invalid day or hour for the weekly digest/, 'digest_weekday'],
  [/^the hours of automatic updates/, 'update_from_hour'],
  [/^the instance name/, 'instance_name'],
  [/^release server/, 'update_url'],
  [/^could not create the staging directory/, 'staging_dir'],
  [/^tool path for (\S+) does not exist/, (m) => 'tool_' + m[1]],
];

const hour2 = (h) => String(h).padStart(2, '0') + ':00';

function hourOptions(cur) {
  return [...Array(24).keys()].map((h) => html`<option value="${h}" ${h === Number(cur) ? raw('selected') : ''}>${hour2(h)}</option>`);
}

function checked(v) {
  return v ? raw('checked') : '';
}

export async function render(ctx) {
  const { el } = ctx;
  // This area's styles apply under .adm; the class leaves with the page.
  el.classList.add('adm');
  ctx.cleanup(() => el.classList.remove('adm'));
  setTitle('Settings');
  setHTML(el, html`<div class="page-head"><div><h1>System settings</h1></div></div><p class="muted">Loading…</p>`);
  let s;
  let sys;
  let sso;
  try {
    [s, sso, sys] = await Promise.all([get('/settings'), get('/settings/sso'), get('/system').catch(() => ({}))]);
  } catch (e) {
    setHTML(el, html`<div class="page-head"><div><h1>System settings</h1></div></div><div class="alert bad">${e.message}</div>`);
    return;
  }
  if (!ctx.alive) return;
  const container = !!(sys && sys.container);
  const tp = s.tool_paths || {};
  const logo = () => (app.brand && app.brand.logo) || '/assets/favicon.svg';
  const metricsURL = () => ((s.base_url || '').replace(/\/+$/, '') || location.origin) + '/metrics';
  let prefix = s.metrics_token_prefix || '';
  let ssoSecretSaved = !!sso.client_secret;
  const SECRET_SAVED = '•••••• saved — leave blank to keep';
  const roleOpt = (v, label) => html`<option value="${v}" ${(sso.default_role || 'viewer') === v ? raw('selected') : ''}>${label}</option>`;

  setHTML(el, html`
    <div class="page-head"><div><h1>System settings</h1></div></div>
    <form class="form settings-form" novalidate>
      <section class="card">
        <div class="card-head"><h2>Branding</h2></div>
        <div class="card-body">
          <label class="field"><span class="label">Instance name</span>
            <input name="instance_name" maxlength="60" placeholder="Brevane" value="${s.instance_name || ''}" autocomplete="off">
            <span class="help">Shown in the sidebar, the browser tab, e-mails and chat messages. Leave blank for Brevane.</span></label>
          <div class="logo-row">
            <img class="logo-preview" data-logo src="${logo()}" alt="Current logo" width="48" height="48">
            <input type="file" accept="image/png,image/svg+xml,image/webp" data-logo-file hidden aria-label="Logo file">
            <button type="button" class="btn" data-act="logo">${icon('upload')} Upload logo</button>
            <button type="button" class="btn" data-act="reset-brand">${icon('refresh')} Reset to default</button>
            <span class="help">PNG, SVG or WebP, at most 256 KB.</span>
          </div>
        </div>
      </section>

      <section class="card">
        <div class="card-head"><h2>General</h2></div>
        <div class="card-body row2">
          <label class="field"><span class="label">Time zone</span>
            <input name="timezone" list="tz-list" placeholder="default: the server's time zone" value="${s.timezone || ''}" autocomplete="off" spellcheck="false">
            <datalist id="tz-list">${ZONES.map((z) => html`<option value="${z}"></option>`)}</datalist>
            <span class="help">Schedules and the dates in reports use it.</span></label>
          <label class="field"><span class="label">Base URL</span>
            <input name="base_url" type="url" placeholder="https://backup.example.com" value="${s.base_url || ''}" spellcheck="false">
            <span class="help">The public address of this instance, used in links and the OAuth callback.</span></label>
          <label class="field"><span class="label">Max concurrent backup jobs</span>
            <input name="max_concurrent" type="number" min="1" max="32" required value="${s.max_concurrent}"></label>
          <label class="field"><span class="label">Default threads for new jobs</span>
            <input name="default_threads" type="number" min="1" max="64" required value="${s.default_threads}"></label>
          <label class="field"><span class="label">Staging directory</span>
            <input name="staging_dir" placeholder="default: <data dir>/staging" value="${s.staging_dir || ''}" spellcheck="false"></label>
          <label class="field"><span class="label">Days to keep failed and deleted history</span>
            <input name="history_days" type="number" min="0" required value="${s.history_days}">
            <span class="help">0 = keep forever.</span></label>
          <label class="field span2"><span class="label">Extra rclone flags</span>
            <input name="rclone_flags" placeholder="--bwlimit 50M" value="${s.rclone_flags || ''}" spellcheck="false"></label>
        </div>
      </section>

      <section class="card">
        <div class="card-head"><h2>Monitoring</h2></div>
        <div class="card-body">
          <label class="checkbox"><input type="checkbox" name="freshness_alerts" ${checked(s.freshness_alerts)}> Alert when a job has no recent successful backup</label>
          <div class="row2">
            <label class="field"><span class="label">Grace period (minutes)</span>
              <input name="stale_grace_minutes" type="number" min="0" max="10080" required value="${s.stale_grace_minutes}"></label>
            <label class="field"><span class="label">Log-archive lag alert (minutes)</span>
              <input name="binlog_lag_minutes" type="number" min="0" max="10080" required value="${s.binlog_lag_minutes}">
              <span class="help">0 = no alerts.</span></label>
            <label class="field"><span class="label">Weekly digest day</span>
              <select name="digest_weekday">${DAYS.map((d, i) => html`<option value="${i}" ${i === Number(s.digest_weekday) ? raw('selected') : ''}>${d}</option>`)}</select></label>
            <div class="field"><label class="label" for="digest_hour">Weekly digest hour</label>
              <div class="input-group"><select name="digest_hour" id="digest_hour">${hourOptions(s.digest_hour)}</select>
              <button type="button" class="btn" data-act="preview">${icon('eye')} Preview</button></div></div>
          </div>
          <h3 class="sub-head">Prometheus metrics</h3>
          <div class="row2">
            <label class="field"><span class="label">Serve /metrics</span>
              <select name="metrics_access">
                <option value="" ${s.metrics_access ? '' : raw('selected')}>Off</option>
                <option value="token" ${s.metrics_access === 'token' ? raw('selected') : ''}>With a bearer token</option>
                <option value="localhost" ${s.metrics_access === 'localhost' ? raw('selected') : ''}>Only to this machine</option>
              </select></label>
            <div class="field"><span class="label">Metrics URL</span><code class="metrics-url" data-metrics-url>${metricsURL()}</code></div>
          </div>
          <div class="token-row" data-show-metrics="token">
            <span>Token: <code data-prefix>${prefix ? prefix + '…' : 'none yet'}</code></span>
            <button type="button" class="btn" data-act="token">${icon('key')} <span data-token-label>${prefix ? 'Replace token' : 'Create token'}</span></button>
          </div>
          <p class="help" data-show-metrics="localhost">Only requests from this machine (the loopback address) get the metrics; run Prometheus or a forwarding agent on this host.</p>
        </div>
      </section>

      <section class="card">
        <div class="card-head"><h2>Updates</h2></div>
        <div class="card-body">
          <label class="field"><span class="label">Release server</span>
            <input name="update_url" type="url" placeholder="default release server" value="${s.update_url || ''}" spellcheck="false"></label>
          <label class="checkbox"><input type="checkbox" name="update_auto_check" ${checked(s.update_auto_check || (s.update_auto_install && !container))}> Check for a new version once a day</label>
          <label class="checkbox"><input type="checkbox" name="update_auto_install" ${checked(s.update_auto_install && !container)} ${container ? raw('disabled') : ''}> Install new versions automatically</label>
          ${container ? html`<p class="help">This instance runs in a container: update it by pulling a new image.</p>` : ''}
          <div class="inline-fields" data-window>
            <label class="field"><span class="label">Install between</span><select name="update_from_hour">${hourOptions(s.update_from_hour)}</select></label>
            <label class="field"><span class="label">and</span><select name="update_to_hour">${hourOptions(s.update_to_hour)}</select></label>
          </div>
        </div>
      </section>

      <section class="card">
        <div class="card-head"><h2>Security</h2></div>
        <div class="card-body">
          <label class="field narrow"><span class="label">Idle session timeout (hours)</span>
            <input name="session_hours" type="number" min="1" max="720" required value="${s.session_hours}"></label>
          <label class="checkbox"><input type="checkbox" name="require_2fa_admins" ${checked(s.require_2fa_admins)}> Remind admins to enable two-factor authentication at sign-in</label>
          <label class="checkbox"><input type="checkbox" name="allow_indexing" ${checked(s.allow_indexing)}> Let search engines index this instance</label>
        </div>
      </section>

      <section class="card" data-sso>
        <div class="card-head"><h2>Authentication: single sign-on (OpenID Connect)</h2></div>
        <div class="card-body">
          <label class="checkbox"><input type="checkbox" name="sso_enabled" ${checked(sso.enabled)}> Allow single sign-on</label>
          <div class="row2">
            <label class="field"><span class="label">Issuer URL</span>
              <input name="sso_issuer" type="url" placeholder="https://id.example.com/realms/main" value="${sso.issuer || ''}" spellcheck="false" autocomplete="off"></label>
            <label class="field"><span class="label">Client ID</span>
              <input name="sso_client_id" value="${sso.client_id || ''}" spellcheck="false" autocomplete="off"></label>
            <label class="field"><span class="label">Client secret</span>
              <input name="sso_client_secret" type="password" autocomplete="new-password" placeholder="${ssoSecretSaved ? SECRET_SAVED : ''}" value=""></label>
            <div class="field"><label class="label" for="sso-redirect">Redirect URL</label>
              <div class="input-group"><input id="sso-redirect" readonly class="mono" value="${sso.redirect_url || ''}">
                <button type="button" class="btn" data-act="copy-redirect">${icon('copy')} Copy</button></div>
              <span class="help">Register this address at the identity provider.</span></div>
            <label class="field"><span class="label">Scopes</span>
              <input name="sso_scopes" value="${sso.scopes || 'openid email profile'}" spellcheck="false"></label>
            <label class="field"><span class="label">Button label</span>
              <input name="sso_button_label" maxlength="60" placeholder="Sign in with SSO" value="${sso.button_label || ''}"></label>
            <label class="field"><span class="label">E-mail claim</span>
              <input name="sso_email_claim" placeholder="email" value="${sso.email_claim || ''}" spellcheck="false"></label>
            <label class="field"><span class="label">Allowed e-mail domains</span>
              <input name="sso_allowed_domains" placeholder="example.com, example.org" value="${sso.allowed_domains || ''}" spellcheck="false">
              <span class="help">Empty allows every domain.</span></label>
          </div>
          <label class="checkbox"><input type="checkbox" name="sso_auto_create" ${checked(sso.auto_create)}> Create accounts for new users</label>
          <label class="checkbox"><input type="checkbox" name="sso_link_by_email" ${checked(sso.link_by_email)}> Link accounts with a password, and admins, by their email address</label>
          <p class="help">Off: such accounts are linked only by their owner, from the profile page. Turn on only when the provider alone can hand out these addresses.</p>
          <div class="row2">
            <label class="field"><span class="label">Role of new accounts</span>
              <select name="sso_default_role">${roleOpt('viewer', 'Viewer')}${roleOpt('operator', 'Operator')}${roleOpt('admin', 'Admin')}</select></label>
            <label class="field"><span class="label">Role claim</span>
              <input name="sso_role_claim" placeholder="groups, roles, realm_access.roles" value="${sso.role_claim || ''}" spellcheck="false">
              <span class="help">When set, the role follows this claim at every sign-in.</span></label>
            <label class="field"><span class="label">Admin values</span>
              <input name="sso_admin_values" placeholder="e.g. brevane-admins" value="${sso.admin_values || ''}"></label>
            <label class="field"><span class="label">Operator values</span>
              <input name="sso_operator_values" placeholder="comma-separated" value="${sso.operator_values || ''}"></label>
            <label class="field"><span class="label">Viewer values</span>
              <input name="sso_viewer_values" placeholder="comma-separated" value="${sso.viewer_values || ''}"></label>
            <label class="field"><span class="label">Password sign-in</span>
              <select name="sso_password_admins_only">
                <option value="false" ${sso.password_admins_only ? '' : raw('selected')}>Everyone may still use a password</option>
                <option value="true" ${sso.password_admins_only ? raw('selected') : ''}>Admins only: everyone else uses SSO</option>
              </select></label>
          </div>
          <div><button type="button" class="btn" data-act="test-sso">${icon('key')} Test SSO</button></div>
        </div>
      </section>

      <section class="card">
        <div class="card-head"><h2>Tool paths</h2></div>
        <div class="card-body">
          <p class="help">Leave empty to find each tool on the PATH.</p>
          <div class="row2">${TOOLS.map((t) => html`
            <label class="field"><span class="label">${t}</span>
              <input name="${'tool_' + t}" placeholder="${'/usr/bin/' + t}" value="${tp[t] || ''}" spellcheck="false"></label>`)}</div>
        </div>
      </section>

      <div class="save-bar">
        <span class="save-note" data-dirty hidden>Unsaved changes</span>
        <button type="submit" class="btn primary" data-save>Save settings</button>
      </div>
    </form>`);

  const form = tieLabels($('form', el));
  const f = (n) => form.elements[n];
  let dirty = false;
  const setDirty = (v) => { dirty = v; $('[data-dirty]', form).hidden = !v; };
  const markDirty = (ev) => { if (ev.target.matches('[data-logo-file]')) return; setDirty(true); };
  form.addEventListener('input', markDirty);
  form.addEventListener('change', markDirty);
  setLeaveGuard(() => (dirty ? 'Settings have unsaved changes. Leave without saving?' : ''));
  const beforeUnload = (ev) => { if (dirty) { ev.preventDefault(); ev.returnValue = ''; } };
  window.addEventListener('beforeunload', beforeUnload);
  ctx.cleanup(() => window.removeEventListener('beforeunload', beforeUnload));

  function follow() {
    const m = f('metrics_access').value;
    for (const x of form.querySelectorAll('[data-show-metrics]')) x.hidden = x.dataset.showMetrics !== m;
    const auto = f('update_auto_install').checked && !container;
    if (auto) f('update_auto_check').checked = true;
    f('update_auto_check').disabled = auto;
    $('[data-window]', form).hidden = !auto;
    $('[data-metrics-url]', form).textContent = ((f('base_url').value || '').trim().replace(/\/+$/, '') || location.origin) + '/metrics';
  }
  form.addEventListener('change', follow);
  f('base_url').addEventListener('input', follow);
  follow();

  const num = (n) => Number(f(n).value) || 0;
  function body() {
    // The whole map is replaced on save: an override this page has no field for (one a script or
    // a newer server set) goes back as it came.
    const tools = {};
    for (const [t, v] of Object.entries(s.tool_paths || {})) if (!TOOLS.includes(t) && v) tools[t] = v;
    for (const t of TOOLS) {
      const v = f('tool_' + t).value.trim();
      if (v) tools[t] = v;
    }
    return {
      instance_name: f('instance_name').value.trim(),
      timezone: f('timezone').value.trim(),
      base_url: f('base_url').value.trim(),
      max_concurrent: num('max_concurrent'),
      default_threads: num('default_threads'),
      staging_dir: f('staging_dir').value.trim(),
      history_days: num('history_days'),
      rclone_flags: f('rclone_flags').value.trim(),
      session_hours: num('session_hours'),
      require_2fa_admins: f('require_2fa_admins').checked,
      tool_paths: tools,
      allow_indexing: f('allow_indexing').checked,
      update_url: f('update_url').value.trim(),
      update_auto_check: f('update_auto_check').checked,
      update_auto_install: container ? false : f('update_auto_install').checked,
      update_from_hour: num('update_from_hour'),
      update_to_hour: num('update_to_hour'),
      freshness_alerts: f('freshness_alerts').checked,
      stale_grace_minutes: num('stale_grace_minutes'),
      binlog_lag_minutes: num('binlog_lag_minutes'),
      digest_weekday: num('digest_weekday'),
      digest_hour: num('digest_hour'),
      metrics_access: f('metrics_access').value,
    };
  }

  function ssoBody() {
    const t = (n) => f('sso_' + n).value.trim();
    const secret = f('sso_client_secret').value;
    return {
      enabled: f('sso_enabled').checked,
      issuer: t('issuer'),
      client_id: t('client_id'),
      client_secret: secret === '' && ssoSecretSaved ? SECRET_MASK : secret,
      scopes: t('scopes'),
      button_label: t('button_label'),
      email_claim: t('email_claim'),
      allowed_domains: t('allowed_domains'),
      role_claim: t('role_claim'),
      admin_values: t('admin_values'),
      operator_values: t('operator_values'),
      viewer_values: t('viewer_values'),
      auto_create: f('sso_auto_create').checked,
      default_role: f('sso_default_role').value,
      password_admins_only: f('sso_password_admins_only').value === 'true',
      link_by_email: f('sso_link_by_email').checked,
    };
  }

  const saveBtn = $('[data-save]', form);
  async function save() {
    clearFieldErrors(form);
    formError(form, '');
    if (!validate(form)) return;
    try {
      sso = await put('/settings/sso', ssoBody());
    } catch (e) {
      formError(form, 'Single sign-on: ' + e.message);
      return;
    }
    ssoSecretSaved = !!sso.client_secret;
    f('sso_client_secret').value = '';
    f('sso_client_secret').placeholder = ssoSecretSaved ? SECRET_SAVED : '';
    app.sso = sso.enabled ? { enabled: true, label: sso.button_label || 'Sign in with SSO' } : null;
    try {
      s = await put('/settings', body());
      setDirty(false);
      setBrand({ ...(app.brand || {}), name: s.instance_name || 'Brevane' });
      toast('Settings saved', 'good');
    } catch (e) {
      showApiError(form, e, SETTINGS_ERRORS);
    }
  }
  form.addEventListener('submit', (ev) => { ev.preventDefault(); busy(saveBtn, save); });

  const fileInput = $('[data-logo-file]', form);
  fileInput.addEventListener('change', () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    if (!file) return;
    if (file.size > LOGO_MAX) { toast('The logo must be at most 256 KB', 'bad'); return; }
    const rd = new FileReader();
    rd.onload = async () => {
      try {
        const b = await put('/branding/logo', { data: rd.result });
        setBrand(b);
        $('[data-logo]', form).src = b.logo || '/assets/favicon.svg';
        toast('Logo updated', 'good');
      } catch (e) { toastErr(e); }
    };
    rd.readAsDataURL(file);
  });

  async function resetBrand() {
    const ok = await confirmBox({
      title: 'Reset branding', message: 'Go back to the default name and logo?', button: 'Reset',
    });
    if (!ok) return;
    try {
      const cur = await get('/settings');
      await put('/settings', { ...cur, instance_name: '' });
      const b = await del('/branding/logo');
      f('instance_name').value = '';
      $('[data-logo]', form).src = '/assets/favicon.svg';
      setBrand(b && b.name ? b : { name: 'Brevane', logo: '' });
      toast('Branding reset to default', 'good');
    } catch (e) { toastErr(e); }
  }

  async function preview(btn) {
    await busy(btn, async () => {
      try {
        const r = await get('/digest/preview');
        const frame = document.createElement('iframe');
        frame.className = 'digest-frame';
        frame.setAttribute('sandbox', '');
        frame.title = 'Weekly digest preview';
        frame.srcdoc = r.html || '';
        openModal({ title: 'Weekly digest — the last 7 days', body: frame, size: 'large' });
      } catch (e) { toastErr(e); }
    });
  }

  async function metricsToken(btn) {
    if (prefix) {
      const ok = await confirmBox({
        title: 'Replace the metrics token', message: 'Prometheus gets no metrics until it uses the new token.',
        button: 'Replace', danger: true,
      });
      if (!ok) return;
    }
    await busy(btn, async () => {
      let r;
      try { r = await post('/settings/metrics-token'); } catch (e) { toastErr(e); return; }
      prefix = r.prefix || '';
      $('[data-prefix]', form).textContent = prefix ? prefix + '…' : 'none yet';
      $('[data-token-label]', form).textContent = prefix ? 'Replace token' : 'Create token';
      const u = new URL(((f('base_url').value || '').trim().replace(/\/+$/, '') || location.origin) + '/metrics');
      const scrape = `scrape_configs:
  - job_name: brevane
    scheme: ${u.protocol.replace(':', '')}
    metrics_path: /metrics
    static_configs:
      - targets: ['${u.host}']
    authorization:
      type: Bearer
      credentials: ${r.token}`;
      const body = document.createElement('div');
      setHTML(body, html`
        <p class="alert warn">${icon('alert')} This token is shown only once. Copy it now.</p>
        <div class="input-group"><input readonly value="${r.token}" class="mono" aria-label="Metrics token" data-token>
          <button type="button" class="btn" data-copy-token>${icon('copy')} Copy</button></div>
        ${f('metrics_access').value !== 'token' ? html`<p class="alert info">Choose “With a bearer token” under Serve /metrics and save the settings before Prometheus can use it.</p>` : ''}
        <h4>Prometheus scrape configuration</h4>
        <pre class="code" data-scrape>${scrape}</pre>
        <button type="button" class="btn" data-copy-scrape>${icon('copy')} Copy configuration</button>`);
      openModal({ title: 'Metrics token created', body });
      $('[data-copy-token]', body).addEventListener('click', () => copyText(r.token));
      $('[data-copy-scrape]', body).addEventListener('click', () => copyText(scrape));
    });
  }

  // The tab opens at once, inside the click, so that pop-up blockers let it through; it is sent to
  // the provider once the server has registered the test.
  async function testSSO(btn) {
    const tab = window.open('', '_blank');
    if (tab) tab.opener = null;
    await busy(btn, async () => {
      try {
        const r = await post('/settings/sso/test', ssoBody());
        if (tab && !tab.closed) {
          tab.location.href = r.url;
          toast('Sign in at the provider in the new tab: it shows the result', 'info', 8000);
        } else {
          const body = document.createElement('div');
          setHTML(body, html`<p>The browser blocked the new tab.</p>
            <p><a class="btn primary" href="${r.url}" target="_blank" rel="noopener">Open the test sign-in</a></p>`);
          modal({ title: 'Test SSO', body });
        }
      } catch (e) {
        if (tab) tab.close();
        toastErr(e);
      }
    });
  }

  ctx.cleanup(on(form, 'click', '[data-act]', (ev, btn) => {
    const b = btn || ev.target.closest('[data-act]');
    switch (b.dataset.act) {
      case 'logo': fileInput.click(); break;
      case 'reset-brand': resetBrand(); break;
      case 'preview': preview(b); break;
      case 'token': metricsToken(b); break;
      case 'copy-redirect': copyText($('#sso-redirect', form).value); break;
      case 'test-sso': testSSO(b); break;
      default:
    }
  }));
}
