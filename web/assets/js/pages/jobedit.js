// The job editor: one form for a new, duplicated or existing backup job. The API checks and
// normalises the job; its refusals are shown above the form and beside the field they concern.

import { get, post, put } from "../api.js";
import {
  html,
  raw,
  setHTML,
  icon,
  fmtDate,
  fmtBytes,
  fmtDur,
  statusBadge,
  toast,
  toastErr,
  validate,
  formError,
  busy,
  debounce,
  describeCron,
} from "../ui.js";
import { engines, engineOf, methodOf } from "../components.js";
import { canOperate, isAdmin, navigate, setTitle, setLeaveGuard } from "../app.js";

export const title = "Backup job";

const LEAVE_TEXT = "This job has unsaved changes. Leave without saving?";

const DEFAULTS = {
  name: "",
  server_id: 0,
  method: "mysqldump",
  db_mode: "all",
  databases: [],
  exclude_tables: [],
  schedule: "0 2 * * *",
  incr_schedule: "",
  compression: "zstd",
  compression_level: 0,
  encrypt: false,
  passphrase: "",
  threads: 4,
  options: {
    single_file: false,
    routines: true,
    triggers: true,
    events: true,
    include_users: true,
    record_binlog: false,
    gtid_purged: "OFF",
    chunk_rows: 500000,
    long_query_guard: 60,
    lock_mode: "",
    ftwrl_wait_timeout: 60,
    slave_info: false,
    safe_slave_backup: false,
    low_priority: true,
    stream_upload: false,
    verify_mode: "one",
    verify_after: true,
    bwlimit: "",
    extra_args: "",
    pre_command: "",
    post_command: "",
    binlog_archive: false,
    binlog_rotate_minutes: 15,
    max_age_hours: 0,
    copy_only: false,
    native_compression: "",
    verify_only: true,
  },
  retention: { keep_last: 7, keep_days: 0, keep_daily: 0, keep_weekly: 0, keep_monthly: 0 },
  targets: [],
  enabled: true,
  notify_success: false,
  notify_failure: true,
  timeout_minutes: 0,
};

const FULL_PRESETS = [
  ["Daily at 02:00", "0 2 * * *"],
  ["Twice a day", "0 1,13 * * *"],
  ["Every 6 hours", "0 */6 * * *"],
  ["Every hour", "0 * * * *"],
  ["Weekly on Sunday at 03:30", "30 3 * * 0"],
  ["Day 1 of every month at 04:00", "0 4 1 * *"],
  ["Manual only", ""],
];
const INCR_PRESETS = [
  ["Every hour", "0 * * * *"],
  ["Every 4 hours", "0 */4 * * *"],
  ["Every 2 hours (08:00–20:00)", "0 8-20/2 * * *"],
  ["Daily at 02:00 (Mon–Sat)", "0 2 * * 1-6"],
  ["None", ""],
];
const LEVELS = [
  [0, "Default (balanced)"],
  [1, "Fastest"],
  [3, "Better compression"],
  [4, "Maximum (slow)"],
];
const SECTIONS = [
  ["general", "General"],
  ["databases", "Databases"],
  ["schedule", "Schedule"],
  ["compression", "Compression"],
  ["storage", "Storage"],
  ["retention", "Retention"],
  ["advanced", "Advanced"],
  ["logs", "Log & PITR"],
  ["notifications", "Notifications"],
];

// Per engine: how databases are chosen, and what continuous log archiving is called and needs.
const ENGINE_TEXT = {
  mysql: {
    dbHelp:
      "Each selected database is dumped with its tables, views and (when ticked below) routines, triggers and events. The system schemas mysql, sys, information_schema and performance_schema are never part of a logical backup.",
    logLabel: "Archive binlogs continuously (point-in-time recovery)",
    logHelp:
      "Streams the server's binary logs to the job's storages as they are written, so that a restore can stop at any moment after a full backup.",
    logNeeds:
      "Needs log_bin on, binlog_format ROW, a server_id of its own, and the REPLICATION SLAVE and REPLICATION CLIENT privileges for the backup user.",
  },
  postgres: {
    dbHelp:
      "Each selected database is dumped on its own with pg_dump; roles and tablespaces are saved separately when ticked under Advanced. Template databases are left out.",
    logLabel: "Archive WAL continuously (point-in-time recovery)",
    logHelp:
      "Streams the cluster's WAL with pg_receivewal to the job's storages, so that a restore of a base backup can stop at any moment after it.",
    logNeeds:
      "Needs wal_level replica or logical, a replication entry for the backup user in pg_hba.conf, and a user with the REPLICATION attribute.",
  },
  mssql: {
    dbHelp:
      "Each selected database is backed up natively with BACKUP DATABASE; the system databases master, model, msdb and tempdb are left out.",
    logLabel: "Take log backups continuously (point-in-time recovery)",
    logHelp:
      "Backs up each database's transaction log at the rotation interval, so that a restore can stop at any moment after a full backup.",
    logNeeds: "Needs the FULL recovery model on every database of the job.",
  },
};

// Which field an API refusal is about. The first matching rule wins.
const ERROR_FIELDS = [
  [/^job name is required|^a job with this name already exists/, "name"],
  [/^server does not exist/, "server_id"],
  [/^invalid backup method|backs up .* servers, and|is reached through WireGuard/, "method"],
  [/^no databases selected/, "databases"],
  [/^excluded tables must be/, "exclude_tables"],
  [/^full schedule:/, "schedule"],
  [/^incremental schedule:/, "incr_schedule"],
  [/passphrase/, "passphrase"],
  [/^select at least one target storage|^storage #\d+ does not exist/, "targets"],
  [/^invalid verify mode/, "verify_mode"],
  [/^invalid native compression/, "native_compression"],
  [/^only admins can set pre\/post commands/, "pre_command"],
  [/^extra argument/, "extra_args"],
];

export function fieldOfError(message) {
  for (const [re, field] of ERROR_FIELDS) if (re.test(message || "")) return field;
  return "";
}

function clone(v) {
  return JSON.parse(JSON.stringify(v));
}

function plural(n, word) {
  return n + " " + word + (n === 1 ? "" : "s");
}

export function retentionSummary(r) {
  const parts = [];
  const n = (k) => Number(r[k]) || 0;
  if (n("keep_last") > 0) parts.push("the last " + plural(n("keep_last"), "backup"));
  if (n("keep_days") > 0) parts.push("everything from the last " + plural(n("keep_days"), "day"));
  if (n("keep_daily") > 0) parts.push("one per day for " + plural(n("keep_daily"), "day"));
  if (n("keep_weekly") > 0) parts.push("one per week for " + plural(n("keep_weekly"), "week"));
  if (n("keep_monthly") > 0) parts.push("one per month for " + plural(n("keep_monthly"), "month"));
  if (!parts.length) return "Keeps every backup forever (no automatic deletion).";
  return "Keeps " + parts.join(", ") + ". Older backups are deleted after each successful run.";
}

function serverLabel(s, engs) {
  const e = engs.find((x) => x.engine === (s.engine || "mysql"));
  const where = s.host ? s.host + (s.port ? ":" + s.port : "") : s.socket || "";
  let t = s.name + " — " + (e ? e.label : s.engine || "mysql");
  if (where) t += " · " + where;
  if (s.agent_id) t += " via agent";
  else if (s.wg_peer_id) t += " via WireGuard";
  if (s.version) t += " · " + s.version;
  return t;
}

function numberOr(v, dflt) {
  if (v === "" || v === null || v === undefined) return dflt;
  const n = Number(v);
  return Number.isFinite(n) ? n : dflt;
}

export async function render(ctx) {
  const el = ctx.el;
  const id = ctx.params.id ? Number(ctx.params.id) : 0;
  const cloneId = !id && ctx.query && ctx.query.clone ? Number(ctx.query.clone) : 0;
  if (!canOperate()) {
    setTitle([{ label: "Backup jobs", href: "#/jobs", link: "#/jobs" }, { label: id ? "Edit job" : "New backup job" }]);
    setHTML(el, html`<div class="alert info">You have read-only access.</div>`);
    return;
  }
  const admin = isAdmin();

  const [servers, storages, engs, jobView] = await Promise.all([
    get("/servers"),
    get("/storages"),
    engines(),
    id || cloneId ? get(`/jobs/${id || cloneId}`) : Promise.resolve(null),
  ]);
  if (!ctx.alive()) return;

  // The form's model, in the shape of the API's job body plus what only the page needs.
  const st = clone(DEFAULTS);
  let hasPassphrase = false;
  // What the catalogue holds for the admin-only fields: nothing for a new job or a duplicate.
  const storedOpts = (id && jobView && jobView.job && jobView.job.options) || {};
  if (jobView && jobView.job) {
    const j = jobView.job;
    for (const k of Object.keys(DEFAULTS)) {
      if (k === "options" || k === "retention") continue;
      if (j[k] !== undefined && j[k] !== null) st[k] = clone(j[k]);
    }
    Object.assign(st.options, j.options || {});
    Object.assign(st.retention, j.retention || {});
    if (!j.options || !j.options.verify_mode) st.options.verify_mode = st.options.verify_after ? "all" : "off";
    hasPassphrase = !!j.has_passphrase;
    if (cloneId) {
      st.name = j.name + " (copy)";
      st.encrypt = false;
      hasPassphrase = false;
      if (!admin) for (const k of ["extra_args", "pre_command", "post_command"]) st.options[k] = "";
    }
  }
  st.passphrase = "";
  st.exclude_text = (st.exclude_tables || []).join("\n");
  // Targets: page order follows the storage list; overrides only for keep_last and keep_days.
  const targetOn = new Map();
  for (const t of st.targets || []) {
    targetOn.set(t.storage_id, {
      keep_last: t.retention && t.retention.keep_last ? String(t.retention.keep_last) : "",
      keep_days: t.retention && t.retention.keep_days ? String(t.retention.keep_days) : "",
    });
  }
  if (!id && !cloneId && storages.length === 1 && targetOn.size === 0)
    targetOn.set(storages[0].id, { keep_last: "", keep_days: "" });

  if (!servers.find((s) => s.id === st.server_id)) st.server_id = servers.length ? servers[0].id : 0;
  const serverOf = () => servers.find((s) => s.id === st.server_id) || null;
  const engineOfServer = () => {
    const s = serverOf();
    return engineOf(engs, s ? s.engine || "mysql" : "mysql");
  };
  const fixMethod = () => {
    const e = engineOfServer();
    if (!e) return;
    if (!e.methods.find((m) => m.id === st.method) && e.methods.length) st.method = e.methods[0].id;
  };
  fixMethod();

  const jobName = jobView && jobView.job && id ? jobView.job.name : "";
  setTitle([
    { label: "Backup jobs", href: "#/jobs", link: "#/jobs" },
    { label: id ? "Edit job: " + jobName : "New backup job" },
  ]);

  const infoCache = new Map(); // server id -> {loading, data, error}
  const previews = { schedule: null, incr_schedule: null }; // {expr, data}
  let dirty = false;
  let advOpen = false;
  let drills = null;
  let fieldErr = null; // {field, message}
  // The control that last had the focus: a busy button gives it up while it is disabled, and a
  // redraw then puts it back.
  let lastFocusId = "";
  setLeaveGuard(() => (dirty ? LEAVE_TEXT : ""));
  ctx.cleanup(() => setLeaveGuard(null));

  el.innerHTML = "";
  const form = document.createElement("form");
  form.className = "form jobedit";
  form.noValidate = true;
  form.setAttribute("aria-label", "Backup job");
  el.append(form);

  const method = () => methodOf(engs, st.method)?.method || (engineOfServer()?.methods || [])[0] || {};
  const engId = () => (engineOfServer() || {}).engine || "mysql";
  const etext = () => ENGINE_TEXT[engId()] || ENGINE_TEXT.mysql;

  // ---- reading the form into the model ----
  const val = (name) => form.elements.namedItem(name);
  const readForm = () => {
    const f = form.elements;
    const text = (n, dst, key) => {
      const e = f.namedItem(n);
      if (e && "value" in e) dst[key || n] = e.value;
    };
    const bool = (n, dst, key) => {
      const e = f.namedItem(n);
      if (e && e.type === "checkbox") dst[key || n] = e.checked;
    };
    const num = (n, dst, key, dflt = 0) => {
      const e = f.namedItem(n);
      if (e && "value" in e) dst[key || n] = numberOr(e.value, dflt);
    };
    text("name", st);
    const srv = f.namedItem("server_id");
    if (srv) st.server_id = Number(srv.value) || 0;
    const m = form.querySelector('input[name="method"]:checked');
    if (m) st.method = m.value;
    const mode = form.querySelector('input[name="db_mode"]:checked');
    if (mode) st.db_mode = mode.value;
    const boxes = form.querySelectorAll('input[name="databases"]');
    if (boxes.length) st.databases = [...boxes].filter((b) => b.checked).map((b) => b.value);
    text("exclude_tables", st, "exclude_text");
    text("schedule", st);
    text("incr_schedule", st);
    text("compression", st);
    num("compression_level", st);
    num("threads", st, "threads", 0);
    num("timeout_minutes", st);
    bool("encrypt", st);
    text("passphrase", st);
    for (const s of storages) {
      const box = form.querySelector(`input[name="target"][value="${s.id}"]`);
      if (!box) continue;
      if (box.checked) {
        targetOn.set(s.id, {
          keep_last: form.querySelector(`[name="target_keep_last_${s.id}"]`).value,
          keep_days: form.querySelector(`[name="target_keep_days_${s.id}"]`).value,
        });
      } else {
        targetOn.delete(s.id);
      }
    }
    for (const k of Object.keys(st.retention)) num(k, st.retention, k);
    const o = st.options;
    for (const k of [
      "single_file",
      "routines",
      "triggers",
      "events",
      "include_users",
      "record_binlog",
      "slave_info",
      "safe_slave_backup",
      "low_priority",
      "stream_upload",
      "binlog_archive",
      "copy_only",
      "verify_only",
    ])
      bool(k, o);
    for (const k of ["gtid_purged", "lock_mode", "verify_mode", "bwlimit", "native_compression", "extra_args", "pre_command", "post_command"])
      text(k, o);
    for (const k of ["chunk_rows", "long_query_guard", "ftwrl_wait_timeout", "binlog_rotate_minutes", "max_age_hours"])
      num(k, o);
    bool("enabled", st);
    bool("notify_success", st);
    bool("notify_failure", st);
    const adv = form.querySelector("details[data-sec=advanced]");
    if (adv) advOpen = adv.open;
  };

  // ---- the body sent to the API ----
  const body = () => {
    const m = method();
    const o = { ...st.options };
    o.verify_after = o.verify_mode !== "off";
    for (const k of ["bwlimit", "extra_args", "pre_command", "post_command"]) o[k] = String(o[k] || "").trim();
    // Only admins may change these; anyone else sends the stored text back exactly as it is, so
    // that a save does not count as a change.
    if (!admin) for (const k of ["extra_args", "pre_command", "post_command"]) o[k] = storedOpts[k] || "";
    o.max_age_hours = Number(o.max_age_hours) || 0;
    const targets = [];
    for (const s of storages) {
      const t = targetOn.get(s.id);
      if (!t) continue;
      const kl = String(t.keep_last).trim();
      const kd = String(t.keep_days).trim();
      targets.push({
        storage_id: s.id,
        retention:
          kl !== "" || kd !== ""
            ? { keep_last: Number(kl) || 0, keep_days: Number(kd) || 0, keep_daily: 0, keep_weekly: 0, keep_monthly: 0 }
            : null,
      });
    }
    return {
      name: String(st.name).trim(),
      server_id: st.server_id,
      method: st.method,
      db_mode: m.physical ? "all" : st.db_mode,
      databases: st.db_mode === "all" || m.physical ? [] : [...st.databases],
      exclude_tables: String(st.exclude_text || "")
        .split("\n")
        .map((l) => l.trim())
        .filter((l) => l),
      schedule: String(st.schedule || "").trim(),
      incr_schedule: String(st.incr_schedule || "").trim(),
      compression: st.compression,
      compression_level: Number(st.compression_level) || 0,
      encrypt: !!st.encrypt,
      passphrase: st.encrypt ? st.passphrase : "",
      threads: Number(st.threads) > 0 ? Number(st.threads) : 1,
      options: o,
      retention: { ...st.retention },
      targets,
      enabled: !!st.enabled,
      notify_success: !!st.notify_success,
      notify_failure: !!st.notify_failure,
      timeout_minutes: Number(st.timeout_minutes) || 0,
    };
  };

  // ---- drawing ----
  const errFor = (field) =>
    fieldErr && fieldErr.field === field
      ? html`<div class="field-error" id="je-err-${field}" role="alert">${icon("alert")} ${fieldErr.message}</div>`
      : "";
  const invalid = (field) => (fieldErr && fieldErr.field === field ? raw(`aria-invalid="true" aria-describedby="je-err-${field}"`) : "");
  const chk = (on) => (on ? raw("checked") : "");
  const sel = (on) => (on ? raw("selected") : "");
  const dis = (on) => (on ? raw("disabled") : "");

  const check = (name, label, checked, help, extra) => html`<div class="field check">
      <label class="checkbox"><input type="checkbox" name="${name}" id="je-${name}" ${chk(checked)} ${extra || ""}>
        <span>${label}</span></label>
      ${help ? html`<p class="help">${help}</p>` : ""}
    </div>`;

  const number = (name, label, value, min, max, help, opts = {}) => html`<div class="field">
      <label for="je-${name}">${label}</label>
      <input type="number" id="je-${name}" name="${name}" value="${String(value ?? "")}" min="${String(min)}"
        ${max !== undefined ? raw(`max="${max}"`) : ""} ${opts.step ? raw(`step="${opts.step}"`) : ""} inputmode="numeric" ${invalid(name)}>
      ${help ? html`<p class="help">${help}</p>` : ""}
      ${errFor(name)}
    </div>`;

  const cronField = (name, label, value, presets) => {
    const p = previews[name];
    let line = "";
    if (p && p.expr === String(value || "").trim() && p.data) {
      if (!p.data.valid) line = html`<span class="text-bad">${p.data.error}</span>`;
      else if (p.data.next && p.data.next.length)
        line = html`Next runs: ${p.data.next.slice(0, 3).map((t) => fmtDate(new Date(t))).join(", ")}`;
    }
    return html`<div class="field" data-cron="${name}">
      <label for="je-${name}">${label}</label>
      <div class="input-row">
        <input type="text" id="je-${name}" name="${name}" value="${value || ""}" class="mono" autocomplete="off"
          spellcheck="false" placeholder="min hour day month weekday"
          aria-describedby="${"je-" + name + "-desc" + (fieldErr && fieldErr.field === name ? " je-err-" + name : "")}"
          ${fieldErr && fieldErr.field === name ? raw('aria-invalid="true"') : ""}>
        <select id="je-${name}-preset" data-preset="${name}" aria-label="${label + " presets"}">
          <option value="">Presets…</option>
          ${presets.map(([l, v]) => html`<option value="${v === "" ? "__none" : v}">${l}</option>`)}
        </select>
      </div>
      <p class="help" id="je-${name}-desc"><span data-desc="${name}">${describeCron(String(value || "").trim())}</span>
        <span class="je-preview" data-preview="${name}">${line}</span></p>
      ${errFor(name)}
    </div>`;
  };

  const maxAgeHelp = () => {
    const expr = String(st.schedule || "").trim();
    if (!expr)
      return "This job has no schedule: set a max age to be alerted when no backup arrives (e.g. backups started through the API). 0 = no alert.";
    const p = previews.schedule;
    if (p && p.expr === expr && p.data && p.data.valid && p.data.max_age_seconds > 0)
      return (
        "0 = automatic: " +
        fmtDur(p.data.max_age_seconds) +
        " with this schedule (1.5 × the time between two runs + " +
        fmtDur(p.data.grace_seconds) +
        " grace from Settings). Overdue jobs alert the channels that send failures."
      );
    return "0 = automatic from the schedule.";
  };

  const methodCards = () => {
    const e = engineOfServer();
    const info = infoCache.get(st.server_id);
    const support = info && info.data && info.data.ok ? info.data.support || [] : [];
    return html`<fieldset class="field je-methods" ${invalid("method")}>
      <legend>Backup method</legend>
      <div class="method-cards">
      ${(e ? e.methods : []).map((m) => {
        const sup = support.find((x) => x.method === m.id);
        return html`<label class="${"method-card" + (m.id === st.method ? " selected" : "")}">
          <input type="radio" name="method" value="${m.id}" id="je-method-${m.id}" ${chk(m.id === st.method)}>
          <span class="method-card-head">${icon(m.icon || "file")} <strong>${m.title}</strong>
            ${sup ? (sup.ok ? html`<span class="badge good">Ready</span>` : html`<span class="badge bad">Not ready</span>`) : ""}</span>
          <span class="method-card-desc">${m.description}</span>
          ${sup && sup.message ? html`<span class="${"method-card-msg" + (sup.ok ? " muted" : " text-bad")}">${sup.message}</span>` : ""}
        </label>`;
      })}
      </div>
      ${errFor("method")}
    </fieldset>`;
  };

  const dbList = () => {
    if (st.db_mode === "all") return "";
    const info = infoCache.get(st.server_id);
    let inner;
    if (!info || info.loading) inner = html`<p class="muted">${icon("loader", "spin")} Checking connection…</p>`;
    else if (info.error || !info.data || !info.data.ok)
      inner = html`<p class="text-bad">${info.error || (info.data && info.data.error) || "The server could not be inspected."}</p>`;
    else {
      const dbs = (info.data.info.databases || []).filter((d) => !d.system);
      const names = new Set(dbs.map((d) => d.name));
      const missing = st.databases.filter((n) => !names.has(n));
      if (!dbs.length && !missing.length) inner = html`<p class="muted">The server has no user databases.</p>`;
      else
        inner = html`<div class="je-dblist">
          ${dbs.map((d) => {
            const bits = [];
            if (d.size_bytes !== undefined) bits.push(fmtBytes(d.size_bytes));
            if (d.tables !== undefined) bits.push(plural(d.tables, "table"));
            if (d.non_innodb > 0) bits.push(d.non_innodb + " non-InnoDB");
            if (d.recovery_model) bits.push(d.recovery_model + " recovery");
            return html`<label class="check je-db"><input type="checkbox" name="databases" value="${d.name}" ${chk(st.databases.includes(d.name))}>
              <span class="mono">${d.name}</span> <span class="muted small">${bits.join(" · ")}</span></label>`;
          })}
          ${missing.map(
            (n) => html`<label class="check je-db"><input type="checkbox" name="databases" value="${n}" checked>
              <span class="mono">${n}</span> <span class="text-warn small">(not found on server)</span></label>`,
          )}
        </div>`;
    }
    return html`<fieldset class="field" id="je-databases" tabindex="-1" ${invalid("databases")}>
      <legend>Databases</legend>${inner}${errFor("databases")}</fieldset>`;
  };

  const draw = () => {
    const m = method();
    const e = engineOfServer();
    const eid = engId();
    const o = st.options;
    const second = m.incremental ? "Incremental" : m.differential ? "Differential" : "";
    const secondHidden = !second || (m.differential && !m.incremental && o.copy_only);
    const isDump = st.method === "mysqldump";
    const isMyd = st.method === "mydumper";
    const isMssql = st.method === "mssql_native";
    const isPhys = st.method === "physical";
    if (!m.log_archive) o.binlog_archive = false;
    const levels = LEVELS.some(([v]) => v === Number(st.compression_level))
      ? LEVELS
      : [...LEVELS, [Number(st.compression_level), "Level " + st.compression_level]];
    const noSetup = !servers.length || !storages.length;
    const a = document.activeElement;
    const focusId = a && form.contains(a) ? a.id : !a || a === document.body ? lastFocusId : "";

    setHTML(
      form,
      html`
      <div class="page-head">
        <div><h2>${id ? "Edit job: " + jobName : "New backup job"}</h2>
        <p class="sub">Which server, how, when, where to store and how long to keep</p></div>
      </div>
      <nav class="je-jump" aria-label="Sections of the form">
        ${SECTIONS.map(([k, l]) => html`<button type="button" class="btn small ghost" id="je-jump-${k}" data-jump="${k}">${l}</button>`)}
      </nav>
      ${noSetup
        ? html`<div class="alert warn" role="alert">${icon("alert")} <span>A backup job needs at least one database server and one storage.
            Add them first: <a href="#/servers">Database servers</a> · <a href="#/storages">Storage</a></span></div>`
        : ""}
      <div class="form-error-slot" data-form-error></div>

      <section class="card je-sec" id="je-sec-general" aria-labelledby="je-h-general">
        <h3 id="je-h-general">General</h3>
        <div class="field">
          <label for="je-name">Job name <span class="req" aria-hidden="true">*</span></label>
          <input type="text" id="je-name" name="name" value="${st.name}" required maxlength="200" autocomplete="off" ${invalid("name")}>
          ${errFor("name")}
        </div>
        <div class="field">
          <label for="je-server_id">Database server</label>
          <div class="input-row">
            <select id="je-server_id" name="server_id" ${invalid("server_id")}>
              ${servers.map((s) => html`<option value="${s.id}" ${sel(s.id === st.server_id)}>${serverLabel(s, engs)}</option>`)}
            </select>
            <button type="button" class="btn" id="je-check-server" data-act="check-server" ${dis(!st.server_id)}>${icon("refresh")} Check server</button>
          </div>
          <div class="je-check-result" data-check-result aria-live="polite"></div>
          ${errFor("server_id")}
        </div>
        <div data-part="je-methods">${methodCards()}</div>
      </section>

      <section class="card je-sec" id="je-sec-databases" aria-labelledby="je-h-databases">
        <h3 id="je-h-databases">Databases to back up</h3>
        ${m.physical
          ? html`<p class="muted">A physical backup copies the whole server: every database is included.</p>`
          : html`
          <fieldset class="field je-modes">
            <legend class="sr-only">Which databases</legend>
            ${[
              ["all", "All databases"],
              ["include", "Only selected databases"],
              ["exclude", "All except selected databases"],
            ].map(
              ([v, l]) => html`<label class="checkbox"><input type="radio" name="db_mode" value="${v}" id="je-db_mode-${v}" ${chk(st.db_mode === v)}> <span>${l}</span></label>`,
            )}
          </fieldset>
          <p class="help">${etext().dbHelp}</p>
          <div data-part="je-dblist">${dbList()}</div>
          ${eid === "mssql"
            ? ""
            : html`<div class="field">
                <label for="je-exclude_tables">Excluded tables</label>
                <textarea id="je-exclude_tables" name="exclude_tables" rows="3" class="mono" spellcheck="false"
                  placeholder="${eid === "postgres" ? "shop.public.sessions" : "shop.sessions"}" ${invalid("exclude_tables")}>${st.exclude_text}</textarea>
                <p class="help">One per line as database.table${eid === "postgres" ? " (or database.schema.table)" : ""}.</p>
                ${errFor("exclude_tables")}
              </div>`}`}
      </section>

      <section class="card je-sec" id="je-sec-schedule" aria-labelledby="je-h-schedule">
        <h3 id="je-h-schedule">Schedule</h3>
        ${cronField("schedule", (second ? "FULL backup" : "Backup") + " schedule (cron)", st.schedule, FULL_PRESETS)}
        ${second && !secondHidden ? cronField("incr_schedule", second + " schedule", st.incr_schedule, INCR_PRESETS) : ""}
      </section>

      <section class="card je-sec" id="je-sec-compression" aria-labelledby="je-h-compression">
        <h3 id="je-h-compression">Compression &amp; encryption</h3>
        <div class="row2">
          <div class="field">
            <label for="je-compression">Compression</label>
            <select id="je-compression" name="compression">
              ${["zstd", "gzip", "none"].map((c) => html`<option value="${c}" ${sel(st.compression === c)}>${c}</option>`)}
            </select>
          </div>
          <div class="field">
            <label for="je-compression_level">Level</label>
            <select id="je-compression_level" name="compression_level">
              ${levels.map(([v, l]) => html`<option value="${String(v)}" ${sel(Number(st.compression_level) === v)}>${l}</option>`)}
            </select>
          </div>
          ${number("threads", "Threads", st.threads, 1, 64, m.threads || "")}
          ${number("timeout_minutes", "Timeout (minutes)", st.timeout_minutes, 0, undefined, "0 = no limit")}
        </div>
        ${check("encrypt", "Encrypt backups", st.encrypt)}
        ${st.encrypt
          ? html`<div class="field">
              <label for="je-passphrase">Passphrase ${hasPassphrase ? html`<span class="badge good">set</span>` : ""}</label>
              <input type="password" id="je-passphrase" name="passphrase" value="${st.passphrase}" autocomplete="new-password"
                placeholder="${hasPassphrase ? "leave blank to keep the current passphrase" : "at least 8 characters"}" ${invalid("passphrase")}>
              ${errFor("passphrase")}
              <p class="help text-warn">Keep the passphrase safe: without it no backup of this job can be restored. Files can also be
                decoded by hand with <code>brevane decode</code> or the <code>age</code> tool.</p>
            </div>`
          : ""}
      </section>

      <section class="card je-sec" id="je-sec-storage" aria-labelledby="je-h-storage">
        <h3 id="je-h-storage">Storage</h3>
        <fieldset class="field" id="je-targets" tabindex="-1" ${invalid("targets")}>
          <legend>Store backups on</legend>
          ${storages.length
            ? html`<div class="je-targets">${storages.map((s) => {
                const t = targetOn.get(s.id);
                return html`<div class="${"je-target" + (t ? " on" : "")}">
                  <label class="checkbox"><input type="checkbox" name="target" value="${s.id}" id="je-target-${s.id}" ${chk(!!t)}>
                    <span><strong>${s.name}</strong> <span class="badge neutral">${s.type_label || s.type}</span>
                    <span class="muted small je-target-desc">${s.describe || ""}</span></span></label>
                  <div class="je-target-ret">
                    <label for="je-tkl-${s.id}">Keep last N</label>
                    <input type="number" min="0" id="je-tkl-${s.id}" name="target_keep_last_${s.id}" value="${t ? t.keep_last : ""}" placeholder="job" ${dis(!t)}>
                    <label for="je-tkd-${s.id}">Keep N days</label>
                    <input type="number" min="0" id="je-tkd-${s.id}" name="target_keep_days_${s.id}" value="${t ? t.keep_days : ""}" placeholder="job" ${dis(!t)}>
                  </div>
                </div>`;
              })}</div>`
            : html`<p class="muted">No storage yet. <a href="#/storages">Add a storage</a>.</p>`}
          <p class="help">Empty override fields follow the job's retention policy below.</p>
          ${errFor("targets")}
        </fieldset>
        ${check("stream_upload", "Stream directly to remote storage (no temporary disk writes)", o.stream_upload)}
        <div class="field">
          <label for="je-bwlimit">Upload bandwidth limit</label>
          <input type="text" id="je-bwlimit" name="bwlimit" value="${o.bwlimit}" placeholder="e.g. 10M" autocomplete="off">
          <p class="help">Passed to rclone as --bwlimit; empty for no limit.</p>
        </div>
      </section>

      <section class="card je-sec" id="je-sec-retention" aria-labelledby="je-h-retention">
        <h3 id="je-h-retention">Retention policy</h3>
        <div class="grid cols-5 je-ret">
          ${number("keep_last", "Keep last", st.retention.keep_last, 0)}
          ${number("keep_days", "Keep days", st.retention.keep_days, 0)}
          ${number("keep_daily", "Daily", st.retention.keep_daily, 0)}
          ${number("keep_weekly", "Weekly", st.retention.keep_weekly, 0)}
          ${number("keep_monthly", "Monthly", st.retention.keep_monthly, 0)}
        </div>
        <p class="je-ret-summary" data-ret-summary aria-live="polite">${retentionSummary(st.retention)}</p>
      </section>

      <details class="card je-sec" id="je-sec-advanced" data-sec="advanced" ${advOpen ? raw("open") : ""}>
        <summary id="je-adv-summary"><h3>Advanced options</h3></summary>
        ${isDump || isMyd || m.users
          ? html`<fieldset class="field"><legend>Objects</legend>
              ${isDump || isMyd
                ? html`${check("routines", "Routines (procedures and functions)", o.routines)}
                    ${check("triggers", "Triggers", o.triggers)}
                    ${check("events", "Events", o.events)}`
                : ""}
              ${m.users ? check("include_users", m.users, o.include_users, m.users_help) : ""}
            </fieldset>`
          : ""}
        ${isDump
          ? html`${check("single_file", "One file for all databases", o.single_file)}
              ${check("record_binlog", "Record the binlog position (--master-data)", o.record_binlog)}
              <div class="field"><label for="je-gtid_purged">GTID_PURGED</label>
                <select id="je-gtid_purged" name="gtid_purged">
                  ${["OFF", "AUTO", "ON"].map((v) => html`<option value="${v}" ${sel(o.gtid_purged === v)}>${v}</option>`)}
                </select></div>`
          : ""}
        ${isMyd
          ? html`<div class="row2">
              ${number("chunk_rows", "Rows per chunk", o.chunk_rows, 0)}
              ${number("long_query_guard", "Long query guard (seconds)", o.long_query_guard, 0)}
              <div class="field"><label for="je-lock_mode">Lock mode</label>
                <select id="je-lock_mode" name="lock_mode">
                  ${[
                    ["", "AUTO"],
                    ["SAFE_NO_LOCK", "SAFE_NO_LOCK"],
                    ["GTID", "GTID"],
                    ["NO_LOCK", "NO_LOCK"],
                    ["FTWRL", "FTWRL"],
                    ["LOCK_ALL", "LOCK_ALL"],
                  ].map(([v, l]) => html`<option value="${v}" ${sel(o.lock_mode === v)}>${l}</option>`)}
                </select></div>
            </div>`
          : ""}
        ${isMssql
          ? html`${check("verify_only", "Check each backup with RESTORE VERIFYONLY", o.verify_only)}
              ${check("copy_only", "Copy-only backups", o.copy_only, "Copy-only backups leave the differential base and the log chain alone; differential backups are then not taken.")}
              <div class="field"><label for="je-native_compression">Native compression</label>
                <select id="je-native_compression" name="native_compression" ${invalid("native_compression")}>
                  ${[
                    ["", "Edition default"],
                    ["on", "On"],
                    ["off", "Off"],
                  ].map(([v, l]) => html`<option value="${v}" ${sel(o.native_compression === v)}>${l}</option>`)}
                </select>${errFor("native_compression")}</div>`
          : ""}
        ${isPhys
          ? html`${number("ftwrl_wait_timeout", "FTWRL wait timeout (seconds)", o.ftwrl_wait_timeout, 0)}
              ${check("slave_info", "Record replica position (--slave-info)", o.slave_info)}
              ${check("safe_slave_backup", "Stop the replica SQL thread while copying (--safe-slave-backup)", o.safe_slave_backup)}`
          : ""}
        ${!isMssql ? check("low_priority", "Low priority (nice / ionice)", o.low_priority) : ""}
        <div class="field"><label for="je-verify_mode">Verify after backup</label>
          <select id="je-verify_mode" name="verify_mode" ${invalid("verify_mode")}>
            ${[
              ["one", "One storage"],
              ["all", "Every storage"],
              ["off", "Off"],
            ].map(([v, l]) => html`<option value="${v}" ${sel(o.verify_mode === v)}>${l}</option>`)}
          </select>${errFor("verify_mode")}</div>
        <div class="field"><label for="je-extra_args">Extra tool arguments — admin only</label>
          <input type="text" id="je-extra_args" name="extra_args" value="${o.extra_args}" class="mono" autocomplete="off" spellcheck="false" ${dis(!admin)} ${invalid("extra_args")}>
          <p class="help">${isMssql ? "More BACKUP … WITH options, comma-separated (for example BUFFERCOUNT = 64)." : "Appended to the backup tool's command line."}</p>
          ${errFor("extra_args")}</div>
        <div class="field"><label for="je-pre_command">Pre-command — admin only</label>
          <input type="text" id="je-pre_command" name="pre_command" value="${o.pre_command}" class="mono" autocomplete="off" spellcheck="false" ${dis(!admin)} ${invalid("pre_command")}>
          ${errFor("pre_command")}</div>
        <div class="field"><label for="je-post_command">Post-command</label>
          <input type="text" id="je-post_command" name="post_command" value="${o.post_command}" class="mono" autocomplete="off" spellcheck="false" ${dis(!admin)}>
          <p class="help">Run by the system shell before and after each backup, with BREVANE_RUN_ID, BREVANE_JOB, BREVANE_STATUS and more in the environment.</p></div>
      </details>

      <section class="card je-sec" id="je-sec-logs" aria-labelledby="je-h-logs">
        <h3 id="je-h-logs">Log archiving &amp; point-in-time recovery</h3>
        ${m.log_archive
          ? html`${check("binlog_archive", etext().logLabel, o.binlog_archive, etext().logHelp)}
              ${number("binlog_rotate_minutes", "Rotate every (minutes)", o.binlog_rotate_minutes, 0, 1440, "How often the current log is closed and uploaded; 0 uses the server's own rotation.")}
              <p class="help">${etext().logNeeds}</p>`
          : html`<p class="muted">${eid === "postgres" ? "WAL archiving needs the pg_basebackup method" : "Not available for this method"}</p>`}
      </section>

      <section class="card je-sec" id="je-sec-notifications" aria-labelledby="je-h-notifications">
        <h3 id="je-h-notifications">Notifications &amp; status</h3>
        ${check("notify_failure", "Notify on failure", st.notify_failure)}
        ${check("notify_success", "Notify on success", st.notify_success)}
        ${check("enabled", "Enable scheduled runs", st.enabled)}
        <div class="field">
          <label for="je-max_age_hours">Max age of the newest backup (hours)</label>
          <input type="number" id="je-max_age_hours" name="max_age_hours" value="${String(o.max_age_hours)}" min="0" max="8784" inputmode="numeric" aria-describedby="je-maxage-help">
          <p class="help" id="je-maxage-help" data-maxage-help>${maxAgeHelp()}</p>
        </div>
      </section>

      ${id
        ? html`<section class="card je-sec" id="je-sec-drills" aria-labelledby="je-h-drills">
            <div class="card-head"><h3 id="je-h-drills">Restore drills</h3>
              <a class="btn small" href="#/drills/new?job=${id}">${icon("plus")} New drill</a></div>
            <div data-drills>${drillsHTML()}</div>
          </section>`
        : ""}

      <div class="save-bar">
        <span class="grow" data-dirty ${dirty ? "" : raw("hidden")}>Unsaved changes</span>
        <a class="btn" href="#/jobs">Cancel</a>
        <button type="button" class="btn" id="je-save-run" data-act="save-run">${icon("play")} Save &amp; run now</button>
        <button type="submit" class="btn primary" id="je-save">${icon("check")} Save job</button>
      </div>`,
    );
    if (focusId) {
      const f = document.getElementById(focusId);
      if (f) f.focus({ preventScroll: true });
    }
  };

  const drillsHTML = () => {
    if (drills === null) return html`<p class="muted">${icon("loader", "spin")} Loading…</p>`;
    if (drills.error) return html`<p class="text-bad">${drills.error}</p>`;
    if (!drills.list.length)
      return html`<p class="muted">No restore drill yet. A drill restores this job's newest backup into a temporary database on a sandbox server on a schedule, checks it and drops it again, so you know the backups can be restored.</p>`;
    return html`<ul class="je-drills">${drills.list.map((v) => {
      const d = v.drill;
      const l = v.last_run;
      return html`<li><a href="#/drills/${d.id}/edit" class="strong">${d.name}</a>
        <span class="muted">on ${d.target_server_name || "—"} · ${describeCron(d.schedule || "")}</span>
        ${l ? html`${statusBadge(l.status)} <span class="muted small">${fmtDate(new Date(l.started_at))}</span>` : html`<span class="muted small">never run</span>`}</li>`;
    })}</ul>`;
  };

  // ---- live parts that do not need a redraw ----
  const markDirty = () => {
    if (!dirty) {
      dirty = true;
      const d = form.querySelector("[data-dirty]");
      if (d) d.hidden = false;
    }
  };

  const showPreview = (name) => {
    const box = form.querySelector(`[data-preview="${name}"]`);
    const desc = form.querySelector(`[data-desc="${name}"]`);
    const input = val(name);
    if (!input) return;
    const expr = input.value.trim();
    if (desc) desc.textContent = describeCron(expr);
    const p = previews[name];
    if (box) {
      box.replaceChildren();
      if (p && p.expr === expr && p.data) {
        if (!p.data.valid) {
          const s = document.createElement("span");
          s.className = "text-bad";
          s.textContent = p.data.error || "";
          box.append(s);
        } else if (p.data.next && p.data.next.length) {
          box.textContent = "Next runs: " + p.data.next.slice(0, 3).map((t) => fmtDate(new Date(t))).join(", ");
        }
      }
    }
    if (name === "schedule") {
      const h = form.querySelector("[data-maxage-help]");
      if (h) h.textContent = maxAgeHelp();
    }
  };

  const askPreview = async (name) => {
    const input = val(name);
    if (!input) return;
    const expr = input.value.trim();
    if (!expr) {
      previews[name] = { expr, data: { valid: true, next: [] } };
      showPreview(name);
      return;
    }
    try {
      const data = await post("/cron/preview", { expr });
      if (!ctx.alive()) return;
      previews[name] = { expr, data };
      const now = val(name);
      if (now && now.value.trim() === expr) showPreview(name);
    } catch (e) {
      previews[name] = { expr, data: { valid: false, error: e.message } };
      showPreview(name);
    }
  };
  const previewLater = {
    schedule: debounce(() => askPreview("schedule"), 300),
    incr_schedule: debounce(() => askPreview("incr_schedule"), 300),
  };

  const loadInfo = async (force) => {
    const sid = st.server_id;
    if (!sid) return;
    const have = infoCache.get(sid);
    if (have && !force && (have.loading || have.data)) return;
    infoCache.set(sid, { loading: true });
    try {
      const data = await get(`/servers/${sid}/info`);
      infoCache.set(sid, { data, error: data.ok ? "" : data.error });
    } catch (e) {
      infoCache.set(sid, { error: e.message });
    }
    if (!ctx.alive()) return;
    if (st.server_id === sid) {
      readForm();
      drawInspection();
      const info = infoCache.get(sid);
      const box = form.querySelector("[data-check-result]");
      if (box && force) {
        if (info.data && info.data.ok)
          box.innerHTML = "";
        const msg = document.createElement("span");
        if (info.data && info.data.ok) {
          msg.className = "text-good";
          msg.textContent = "Connected: " + (info.data.info.version || "") + (info.data.info.hostname ? " on " + info.data.info.hostname : "");
        } else {
          msg.className = "text-bad";
          msg.textContent = info.error || "The server could not be inspected.";
        }
        box.replaceChildren(msg);
      }
    }
  };

  // Only what the server's inspection decides: the methods' readiness and the list of databases.
  // The rest of the form stays as it is, so a field being typed into keeps its value and caret.
  const drawInspection = () => {
    const a = document.activeElement;
    // As draw does: a control that lost the focus while it was busy (a disabled button) gets it back.
    const focusId = a && form.contains(a) ? a.id : !a || a === document.body ? lastFocusId : "";
    for (const [part, content] of [["je-methods", methodCards], ["je-dblist", dbList]]) {
      const box = form.querySelector(`[data-part="${part}"]`);
      if (box) setHTML(box, content());
    }
    const now = document.activeElement;
    if (focusId && (!now || now === document.body || !form.contains(now))) {
      const again = document.getElementById(focusId);
      if (again) again.focus();
    }
  };

  const redraw = () => {
    readForm();
    fieldErr = null;
    draw();
    if (st.db_mode !== "all" && !method().physical) loadInfo(false);
  };

  // ---- events ----
  form.addEventListener("focusin", (ev) => {
    lastFocusId = ev.target.id || "";
  });
  form.addEventListener("input", (ev) => {
    const t = ev.target;
    if (!t.name && !t.dataset.preset) return;
    markDirty();
    if (t.name === "schedule" || t.name === "incr_schedule") {
      st[t.name] = t.value;
      const desc = form.querySelector(`[data-desc="${t.name}"]`);
      if (desc) desc.textContent = describeCron(t.value.trim());
      previewLater[t.name]();
    } else if (t.name in st.retention) {
      st.retention[t.name] = numberOr(t.value, 0);
      const s = form.querySelector("[data-ret-summary]");
      if (s) s.textContent = retentionSummary(st.retention);
    }
  });

  form.addEventListener("change", (ev) => {
    const t = ev.target;
    markDirty();
    if (t.dataset && t.dataset.preset) {
      const name = t.dataset.preset;
      if (t.value === "") return;
      const input = val(name);
      input.value = t.value === "__none" ? "" : t.value;
      t.value = "";
      st[name] = input.value;
      showPreview(name);
      askPreview(name);
      return;
    }
    switch (t.name) {
      case "server_id": {
        readForm();
        fixMethod();
        fieldErr = null;
        draw();
        if (st.db_mode !== "all" && !method().physical) loadInfo(false);
        return;
      }
      case "method":
      case "db_mode":
      case "encrypt":
      case "copy_only":
        redraw();
        return;
      case "binlog_archive": {
        if (t.checked) {
          const mins = val("binlog_rotate_minutes");
          if (mins && (Number(mins.value) || 0) === 0) mins.value = "15";
          const rb = val("record_binlog");
          if (st.method === "mysqldump" && rb) rb.checked = true;
        }
        readForm();
        return;
      }
      case "target": {
        const on = t.checked;
        const sid = t.value;
        for (const n of [`target_keep_last_${sid}`, `target_keep_days_${sid}`]) {
          const i = val(n);
          if (i) i.disabled = !on;
        }
        t.closest(".je-target")?.classList.toggle("on", on);
        readForm();
        return;
      }
      default:
        readForm();
    }
  });

  form.addEventListener("click", async (ev) => {
    const jump = ev.target.closest("[data-jump]");
    if (jump) {
      const sec = form.querySelector("#je-sec-" + jump.dataset.jump);
      if (sec) {
        if (sec.tagName === "DETAILS") sec.open = true;
        sec.scrollIntoView({ behavior: "smooth", block: "start" });
        const first = sec.querySelector("summary, input:not([disabled]), select, textarea");
        if (first) first.focus({ preventScroll: true });
      }
      return;
    }
    const act = ev.target.closest("[data-act]");
    if (!act) return;
    if (act.dataset.act === "check-server") {
      readForm();
      await busy(act, () => loadInfo(true));
      // The button lost the focus while it was disabled; it stays where the user pressed it.
      if (act.isConnected && (!document.activeElement || document.activeElement === document.body)) act.focus();
    } else if (act.dataset.act === "save-run") {
      await save(true, act);
    }
  });

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    await save(false, form.querySelector('button[type="submit"]'));
  });

  const showError = (message) => {
    const field = fieldOfError(message);
    fieldErr = field ? { field, message } : null;
    draw();
    const slot = form.querySelector("[data-form-error]");
    formError(slot, message);
    if (field) {
      const target =
        form.querySelector(`#je-${field}`) ||
        form.querySelector(`[name="${field}"]`) ||
        form.querySelector(`#je-err-${field}`);
      if (target) {
        const sec = target.closest("details");
        if (sec) sec.open = true;
        target.focus({ preventScroll: true });
        target.scrollIntoView({ block: "center" });
      }
    }
  };

  const save = async (runAfter, btn) => {
    readForm();
    if (!validate(form)) return;
    const payload = body();
    const action = async () => {
      let saved;
      try {
        saved = id ? await put(`/jobs/${id}`, payload) : await post("/jobs", payload);
      } catch (e) {
        showError(e.message);
        return;
      }
      dirty = false;
      fieldErr = null;
      toast(id ? "Job saved" : "Job created", "good");
      if (runAfter) {
        try {
          const run = await post(`/jobs/${saved.job.id}/run`, { type: "full" });
          toast(`Started ${run.type || "full"} backup — #${run.id}`, "good");
          navigate("/runs/" + run.id);
        } catch (e) {
          toastErr(e);
          navigate("/jobs");
        }
      } else {
        navigate("/jobs");
      }
    };
    await busy(btn, action);
  };

  draw();
  ["schedule", "incr_schedule"].forEach((n) => {
    if (val(n) && val(n).value.trim()) askPreview(n);
  });
  if (st.db_mode !== "all" && !method().physical) loadInfo(false);
  if (id) {
    get(`/drills?job_id=${id}`)
      .then((list) => {
        drills = { list: list || [] };
      })
      .catch((e) => {
        drills = { list: [], error: e.message };
      })
      .finally(() => {
        if (!ctx.alive()) return;
        const box = form.querySelector("[data-drills]");
        if (box) setHTML(box, drillsHTML());
      });
  }
}
