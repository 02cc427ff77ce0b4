// The restore form of one backup: where to read it from, where to put it (a database server for a
// logical backup, a data directory for a physical one), the options, point-in-time recovery, a
// check of the target and a confirmation that names what will be overwritten.
import { get, post } from "../api.js";
import {
  html, setHTML, $, $$, icon, fmtDate, fmtBytes, toast, toastErr, confirmBox, busy, debounce,
} from "../ui.js";
import {
  engines, methodOf, helpText, logInfo, localInput, productVersion, pitrTargetFields, bindPITRFields, readPITRTarget, pitrPlanView,
} from "../components.js";
import { app, canOperate, isAdmin, navigate, setTitle } from "../app.js";
import { openServerForm } from "./servers.js";

export const title = "Restore";

const SUFFIX = "_restore";

// The databases a restore would write into that already exist on the target: the chosen names
// after renaming, compared with what the target check found (before it answered, the source's own
// names count as existing when the target is the source server).
export function overwritten(chosen, existing, sameServerUnchecked) {
  const have = existing ? new Set(existing) : null;
  const out = [];
  for (const [src, dst] of chosen) {
    const name = dst || src;
    if (have ? have.has(name) : sameServerUnchecked && name === src) out.push(name);
  }
  return out;
}

function optionsFor(engine, run, group) {
  const hasUsers = (run.files || []).some((f) => f.kind === "users");
  return (engine.restore_options || []).filter((o) => o.group === group &&
    (!o.methods || o.methods.includes(run.method)) && (o.needs !== "users" || hasUsers));
}

function checkHTML(c) {
  if (!c) return "";
  if (c.pending) return html`<div class="alert text info target-check">${icon("loader", "spin")} Connecting to the target…</div>`;
  if (!c.ok) return html`<div class="alert text bad target-check" role="alert">Can't connect to the target: ${c.error || "unknown error"}</div>`;
  return html`<div class="target-check">
    <div class="alert text ${c.same_server ? "warn" : "info"}"><b>${c.same_server ? "Source server" : "Another instance"}</b>:
      ${productVersion(c.flavor, c.version)}${c.hostname ? html` on <span class="mono">${c.hostname}</span>` : ""} ·
      ${(c.existing || []).length} existing database(s)</div>
    ${(c.warnings || []).map((w) => html`<div class="alert text warn">${w}</div>`)}
  </div>`;
}

function startsAt(run, engineId) {
  const meta = run.meta || {};
  if (engineId === "postgres") return !!(meta.wal_end || meta.end_lsn);
  // SQL Server: the backup headers per database; a log chain continues from one whose database
  // is not in the SIMPLE model.
  if (engineId === "mssql" || engineId === "sqlserver")
    return Object.values(meta.mssql || {}).some((h) => h && (h.last_lsn || h.checkpoint_lsn) && h.recovery_model !== "SIMPLE");
  return !!(meta.binlog_file || (run.databases || []).some((d) => d.binlog_file));
}

export async function render(ctx) {
  const id = Number(ctx.params.id);
  setTitle([{ label: "Backups", href: "#/runs" }, { label: "#" + id, href: "#/runs/" + id }, { label: "Restore" }]);
  if (!canOperate()) {
    setHTML(ctx.el, html`<div class="alert text info">You don't have permission to restore.</div>`);
    return;
  }
  const [detail, serversRaw, engs] = await Promise.all([get("/runs/" + id), get("/servers"), engines()]);
  if (!ctx.alive()) return;
  const run = detail.run;
  setTitle([{ label: "Backups", href: "#/runs" }, { label: run.job_name + " #" + id, href: "#/runs/" + id }, { label: "Restore" }]);
  const found = methodOf(engs, run.method) || {};
  const method = found.method || { id: run.method };
  const engine = found.engine || engs[0] || { engine: "mysql", restore_options: [] };
  const engineId = engine.engine || "mysql";
  const physical = !!method.physical;
  const admin = isAdmin();
  const windows = app.platform === "windows";
  const servers = (serversRaw || []).filter((s) => (s.engine || "mysql") === engineId);
  const log = logInfo(engine.log);
  const canPITR = !!method.log_archive;
  let pitrPreset = null;
  if (ctx.query && ctx.query.pitr) {
    try { pitrPreset = JSON.parse(ctx.query.pitr); } catch { pitrPreset = null; }
  }
  let suggestions = {};
  if (canPITR && run.job_id && (log.targets || []).some((t) => t === "name" || t === "mark")) {
    try {
      const files = await get("/jobs/" + run.job_id + "/binlogs?limit=1000");
      const names = new Set();
      const marks = new Set();
      for (const f of files.items || files || []) {
        for (const p of (f.meta && f.meta.points) || []) names.add(p.name || p);
        for (const p of (f.meta && f.meta.marks) || []) marks.add(p.name || p);
      }
      suggestions = { names: [...names], marks: [...marks] };
    } catch { suggestions = {}; }
  }

  const okLocs = (run.locations || []).filter((l) => l.status === "ok");
  const needPass = run.encrypted && !run.has_passphrase;
  const singleFile = !!(run.meta && run.meta.single_file);
  const sqlserver = engineId === "mssql" || engineId === "sqlserver";
  const pg = engineId === "postgres";
  const source = servers.find((s) => s.id === run.server_id);
  const threadsDefault = run.method === "mydumper" || run.method === "pg_dump" ? 4 : 1;
  const optsMain = optionsFor(engine, run, "options");
  const optsCompat = optionsFor(engine, run, "compat");
  const hasStart = startsAt(run, engineId);
  const pitrAllowed = canPITR && hasStart && (!physical || pg || admin);

  const serverOptions = (selected) => html`<option value="">Choose a server…</option>
    ${servers.map((s) => html`<option value="${s.id}" ${s.id === selected ? "selected" : ""}>${s.name}${s.id === run.server_id ? " — source server" : ""}</option>`)}`;

  const sourceCard = html`<section class="card"><div class="card-head"><h2>Source</h2></div>
    <div class="grid cols-2">
      <label class="field"><span class="label">Read data from</span><select name="location_id" id="rs-loc">
        <option value="0">Automatic (prefer local storage)</option>
        ${okLocs.map((l) => html`<option value="${l.id}">${l.storage_name} (${l.storage_type})</option>`)}</select></label>
      <div class="field"><span class="label">Size</span><div>${fmtBytes(run.size_bytes)} stored · ${fmtBytes(run.raw_bytes)} raw · ${fmtDate(run.started_at)}</div></div>
      ${needPass ? html`<label class="field"><span class="label">Decryption passphrase</span><input type="password" name="passphrase" id="rs-pass" required autocomplete="off"></label>` : ""}
    </div></section>`;

  let placeCard;
  if (physical && pg) {
    placeCard = html`<section class="card"><div class="card-head"><h2>Physical restore</h2></div>
      <p class="help muted">The base backup is downloaded and extracted into a data directory, the archived WAL needed for consistency is set up, and PostgreSQL recovers it when it starts.</p>
      <div class="grid cols-2">
        ${admin ? html`<label class="field"><span class="label">Extraction directory</span><input name="target_dir" id="rs-dir"><span class="help">Empty: a folder under the data directory's restore folder.</span></label>` : ""}
        <label class="field"><span class="label">OS user of the recovery</span><input name="os_user" id="rs-osuser" value="${(source && source.os_user) || "postgres"}"></label>
      </div>
      ${windows ? html`<div class="alert text info">On Windows the data directory is prepared and recovered, but PostgreSQL must be started on it by hand.</div>`
        : admin ? applyBlock("Replace PostgreSQL's data directory on this machine", "PostgreSQL will be stopped while its data directory is replaced.")
        : html`<div class="alert text info">Only admins can replace the data directory.</div>`}
    </section>`;
  } else if (physical) {
    placeCard = html`<section class="card"><div class="card-head"><h2>Physical restore</h2></div>
      <p class="help muted">The backup is downloaded, extracted and prepared (the chain applied in order). ${detail.run.meta && detail.run.meta.agent ? "It was taken through an agent: copy the prepared directory to the database host." : ""}</p>
      <div class="grid cols-2">
        ${admin ? html`<label class="field"><span class="label">Extraction directory</span><input name="target_dir" id="rs-dir"></label>` : ""}
        <label class="field"><span class="label">Threads</span><input type="number" name="threads" id="rs-threads" min="1" max="64" value="4"></label>
        <label class="field"><span class="label">Memory for prepare</span><input name="use_memory" id="rs-mem" value="1G"></label>
      </div>
      ${windows ? html`<div class="alert text info">On Windows only the prepare step runs; the log explains the rest.</div>`
        : admin ? applyBlock("Apply to MySQL/MariaDB on this machine right away", "MySQL will be stopped while its data directory is replaced.", true)
        : ""}
    </section>`;
  } else {
    const dbs = run.databases || [];
    placeCard = html`<section class="card"><div class="card-head"><h2>Target</h2></div>
      <div class="grid cols-2">
        <label class="field"><span class="label">Restore to server</span><select name="target_server_id" id="rs-target" required>${serverOptions(run.server_id)}</select></label>
        ${sqlserver ? "" : html`<label class="field"><span class="label">Parallelism</span><input type="number" name="threads" id="rs-threads" min="1" max="32" value="${threadsDefault}"></label>`}
      </div>
      <div class="field-actions"><button type="button" class="btn small" data-new-server>New server</button></div>
      <div id="rs-check"></div>
      <div class="table-wrap"><table class="table rs-dbs"><thead><tr><th></th><th>Source database</th><th>Size</th><th>Restore as</th></tr></thead><tbody>
        ${dbs.map((db, i) => html`<tr>
          <td><input type="checkbox" class="rs-db" id="rs-db-${i}" data-db="${db.name}" checked ${singleFile ? "disabled" : ""}></td>
          <td><label for="rs-db-${i}" class="strong">${db.name}</label></td>
          <td>${fmtBytes(db.size_bytes)}</td>
          <td><input class="rs-as" data-db="${db.name}" value="${db.name}" aria-label="Restore ${db.name} as" ${singleFile ? "disabled" : ""}></td></tr>`)}
      </tbody></table></div>
      ${singleFile ? html`<p class="muted small">This backup is one file for all databases: it is restored in full under the original names.</p>`
        : html`<div class="btn-row"><button type="button" class="btn small" id="rs-suffix">Restore under new names (${SUFFIX})</button>
          <button type="button" class="btn small" id="rs-orig">Keep original names</button></div>`}
      <div id="rs-overwrite"></div>
      <div class="opts">${optsMain.map((o) => optHTML(o))}</div>
      ${optsCompat.length ? html`<h3>Compatibility with the target</h3><div class="opts">${optsCompat.map((o) => optHTML(o))}</div>` : ""}
    </section>`;
  }

  const pitrCard = canPITR ? html`<section class="card"><div class="card-head"><h2>Point-in-time recovery</h2></div>
    ${pitrAllowed ? html`<label class="checkbox"><input type="checkbox" id="rs-pitr" ${pitrPreset ? "checked" : ""}> Replay the archived ${log.files || "log"} after the restore</label>
      <div id="rs-pitr-fields" ${pitrPreset ? "" : "hidden"}>${pitrTargetFields(engine.log, { ...suggestions, databases: (run.databases || []).map((d) => d.name), engine: engineId, type: pitrPreset && pitrPreset.type })}<div id="rs-plan"></div><div id="rs-gap"></div></div>`
      : html`<p><span class="badge neutral">no ${pg ? "WAL position" : sqlserver ? "log chain" : "binlog position"}</span>
        <span class="muted">${hasStart ? "Point-in-time recovery from a physical MySQL backup is for admins." : "This backup does not record where the log starts, so the log cannot be replayed on top of it."}</span></p>`}
  </section>` : "";

  setHTML(ctx.el, html`<div class="page restore-page">
    <div class="page-head"><div><h1>Restore #${run.id}</h1><p class="muted">${run.job_name} · <span class="mono">${run.dir_name}</span></p></div></div>
    <form id="rs-form" class="form" novalidate>
      ${sourceCard}${placeCard}${pitrCard}
      <div class="form-actions"><a class="btn" href="#/runs/${run.id}">Cancel</a>
        <button type="submit" class="btn primary" id="rs-start">${icon("restore")} Start restore</button></div>
    </form></div>`);

  const form = $("#rs-form", ctx.el);
  let check = null;
  let checkSeq = 0;
  let plan = null;

  function targetId() {
    const el = $("#rs-target", form) || $("#rs-instance", form);
    return Number(el && el.value) || 0;
  }
  async function runCheck() {
    const sid = targetId();
    const box = $("#rs-check", form) || $("#rs-apply-check", form);
    if (!sid) { check = null; if (box) setHTML(box, ""); updateOverwrite(); return; }
    const my = ++checkSeq;
    check = { pending: true };
    if (box) setHTML(box, checkHTML(check));
    let c;
    try {
      c = await post("/runs/" + id + "/restore-check", { target_server_id: sid });
    } catch (err) {
      c = { ok: false, error: err.message };
    }
    if (my !== checkSeq || !ctx.alive()) return;
    check = c;
    if (box) setHTML(box, checkHTML(c));
    if (c.ok && !physical && c.suggest) {
      for (const o of optsCompat) {
        const el = $(`[name="opt_${o.key}"]`, form);
        if (el) el.checked = !!c.suggest[o.key];
      }
    }
    updateOverwrite();
  }

  function chosen() {
    if (singleFile) return (run.databases || []).map((d) => [d.name, d.name]);
    return $$(".rs-db", form).filter((b) => b.checked).map((b) => {
      const as = $$(".rs-as", form).find((x) => x.dataset.db === b.dataset.db);
      return [b.dataset.db, (as && as.value.trim()) || b.dataset.db];
    });
  }
  function overwriteList() {
    if (physical) return [];
    const sid = targetId();
    const existing = check && check.ok ? check.existing || [] : null;
    return overwritten(chosen(), existing, sid === run.server_id);
  }
  function dropTicked() {
    const el = $('[name="opt_drop_existing"]', form);
    return !!(el && el.checked);
  }
  function updateOverwrite() {
    const box = $("#rs-overwrite", form);
    if (!box) return;
    const list = overwriteList();
    if (!list.length) { setHTML(box, ""); return; }
    const server = servers.find((s) => s.id === targetId());
    if (sqlserver && !dropTicked()) {
      setHTML(box, html`<div class="alert text warn">These databases already exist: ${list.join(", ")}. SQL Server restores whole databases: tick the replace option or restore under new names.</div>`);
      return;
    }
    const liveWord = targetId() === run.server_id ? "live" : "existing";
    setHTML(box, html`<div class="alert text bad overwrite" role="alert"><b>This restore will overwrite ${list.length} ${liveWord} database(s) on ${server ? server.name : "the target"}</b>:
      <span class="mono">${list.join(", ")}</span> with the backup of ${fmtDate(run.started_at)}.
      <button type="button" class="btn small" data-suffix>Restore under new names</button></div>`);
  }
  function setSuffix(on) {
    for (const el of $$(".rs-as", form)) el.value = on ? el.dataset.db + SUFFIX : el.dataset.db;
    updateOverwrite();
  }

  // A server added from here joins the choices (when it is of the backup's engine) and is chosen.
  function addServer(sv) {
    if (!sv || (sv.engine || "mysql") !== engineId) return;
    servers.push(sv);
    const sel = $("#rs-target", form) || $("#rs-instance", form);
    if (!sel) return;
    setHTML(sel, serverOptions(sv.id));
    sel.value = String(sv.id);
    sel.dispatchEvent(new Event("change", { bubbles: true }));
  }
  form.addEventListener("click", (e) => {
    if (e.target.closest("[data-new-server]")) {
      openServerForm({ engine: engineId }, { onSaved: addServer });
      return;
    }
    if (e.target.closest("#rs-suffix") || e.target.closest("[data-suffix]")) setSuffix(true);
    else if (e.target.closest("#rs-orig")) setSuffix(false);
  });
  form.addEventListener("input", (e) => {
    if (e.target.matches(".rs-as, .rs-db, [name^=opt_]")) updateOverwrite();
  });
  form.addEventListener("change", (e) => {
    const t = e.target;
    if (t.id === "rs-target") runCheck();
    else if (t.id === "rs-apply") {
      const box = $("#rs-apply-box", form);
      if (box) box.hidden = !t.checked;
      if (t.checked) runCheck();
    } else if (t.id === "rs-instance") {
      const s = servers.find((x) => x.id === Number(t.value));
      if (s) {
        if (s.datadir) $("#rs-datadir", form).value = s.datadir;
        if (s.service_name) $("#rs-service", form).value = s.service_name;
        const own = $("#rs-owner", form);
        if (own && s.os_user) own.value = s.os_user;
      }
      runCheck();
    } else if (t.id === "rs-pitr") {
      $("#rs-pitr-fields", form).hidden = !t.checked;
      if (t.checked && physical && !pg) {
        const a = $("#rs-apply", form);
        if (a && !a.checked) { a.checked = true; a.dispatchEvent(new Event("change", { bubbles: true })); }
      }
      planSoon();
    } else if (t.matches(".rs-db, [name^=opt_]")) updateOverwrite();
  });

  // The point-in-time plan follows the target fields, 400 ms after their last change.
  let planSeq = 0;
  async function updatePlan() {
    const boxEl = $("#rs-plan", form);
    const tick = $("#rs-pitr", form);
    if (!boxEl || !tick || !tick.checked) return;
    const target = readPITRTarget($("#rs-pitr-fields", form));
    // An accepted gap belongs to the recovery that was refused: a new target asks again.
    if (lastTarget && JSON.stringify(target) !== JSON.stringify(lastTarget)) setHTML($("#rs-gap", form), html``);
    if (!target) { plan = null; setHTML(boxEl, html`<div class="muted">Enter where to stop.</div>`); return; }
    const my = ++planSeq;
    let p;
    try {
      p = await post("/pitr/plan", { run_id: id, target });
    } catch (err) {
      p = { ok: false, error: err.message };
    }
    if (my !== planSeq || !ctx.alive()) return;
    plan = p;
    lastTarget = target;
    setHTML(boxEl, pitrPlanView(p, id, engine.log));
  }
  let lastTarget = null;
  // The plan may name a better base backup: this page opens again for it, with the same target.
  form.addEventListener("click", (e) => {
    const use = e.target.closest("[data-use-base]");
    if (!use || !lastTarget) return;
    navigate("/runs/" + use.dataset.useBase + "/restore?pitr=" + encodeURIComponent(JSON.stringify(lastTarget)));
  });
  const planSoon = debounce(() => updatePlan().catch(toastErr), 400);
  const pitrFields = $("#rs-pitr-fields", form);
  if (pitrFields) {
    if (pitrPreset) presetPITR(pitrFields, pitrPreset);
    bindPITRFields(pitrFields);
    pitrFields.addEventListener("input", planSoon);
    pitrFields.addEventListener("change", planSoon);
    pitrFields.addEventListener("click", (e) => { if (e.target.closest("button")) planSoon(); });
    if (pitrPreset) planSoon();
  }

  if (!physical && targetId()) runCheck();

  async function start() {
    const body = { location_id: Number($("#rs-loc", form).value) || 0 };
    const th = $("#rs-threads", form);
    body.threads = th ? Math.max(1, Number(th.value) || 1) : 1;
    if (needPass) {
      const p = $("#rs-pass", form).value;
      if (!p) { toast("Enter the decryption passphrase", "bad"); $("#rs-pass", form).focus(); return; }
      body.passphrase = p;
    }
    const apply = !!($("#rs-apply", form) && $("#rs-apply", form).checked);
    const summary = [];
    let dangerous = false;
    if (physical) {
      const dir = $("#rs-dir", form);
      if (dir) body.target_dir = dir.value.trim();
      if (pg) body.os_user = $("#rs-osuser", form).value.trim();
      else body.use_memory = $("#rs-mem", form).value.trim();
      if (apply) {
        body.apply = true;
        body.target_server_id = targetId();
        body.datadir = $("#rs-datadir", form).value.trim();
        if (!body.datadir) { toast(pg ? "Data directory is required" : "Datadir is required", "bad"); return; }
        body.service_name = $("#rs-service", form).value.trim();
        if (!pg) {
          body.os_user = $("#rs-owner", form).value.trim();
          body.move_back = !!$("#rs-moveback", form).checked;
        }
        dangerous = true;
        summary.push(html`<li>The data directory <span class="mono">${body.datadir}</span> is replaced; the database service is stopped meanwhile.</li>`);
      } else {
        summary.push(html`<li>The backup is extracted and prepared${body.target_dir ? html` in <span class="mono">${body.target_dir}</span>` : ""}.</li>`);
      }
    } else {
      const list = chosen();
      if (!list.length) { toast("No databases selected", "bad"); return; }
      body.databases = list.map(([s]) => s);
      const rename = {};
      for (const [s, dname] of list) if (dname !== s) rename[s] = dname;
      body.rename = rename;
      body.target_server_id = targetId();
      if (!body.target_server_id) { toast("Choose the server to restore to", "bad"); return; }
      if (check && !check.pending && !check.ok) { toast("Can't connect to the target: " + (check.error || ""), "bad"); return; }
      for (const o of [...optsMain, ...optsCompat]) {
        const el = $(`[name="opt_${o.key}"]`, form);
        body[o.key] = !!(el && el.checked);
      }
      const server = servers.find((s) => s.id === body.target_server_id);
      summary.push(html`<li>${list.length} database(s) to <b>${server ? server.name : "?"}</b>: ${list.map(([s, dname]) => (s === dname ? s : s + " → " + dname)).join(", ")}</li>`);
      const over = overwriteList();
      if (body.drop_existing) { dangerous = true; summary.push(html`<li class="text-bad">Target databases of the same name are dropped first.</li>`); }
      if (over.length) { dangerous = true; summary.push(html`<li class="text-bad">Overwrites: ${over.join(", ")}</li>`); }
      const fixes = optsCompat.filter((o) => body[o.key]).map((o) => o.label);
      if (fixes.length) summary.push(html`<li>Compatibility fixes: ${fixes.join("; ")}</li>`);
    }
    const pitrTick = $("#rs-pitr", form);
    if (pitrTick && pitrTick.checked) {
      const target = readPITRTarget($("#rs-pitr-fields", form));
      if (!target) { toast("Enter where point-in-time recovery should stop", "bad"); return; }
      if (physical && !pg && !apply) {
        toast(windows ? "PITR from a physical backup is only available when Brevane runs on Linux"
          : "PITR from a physical backup needs \"Apply right away\"", "bad");
        return;
      }
      if (!body.target_server_id) { toast("Choose the server to replay the binlogs into", "bad"); return; }
      if (!plan || !plan.ok || plan.run_ok === false) {
        toast((plan && (plan.run_error || plan.error)) || "Point-in-time recovery is not possible from this backup", "bad");
        return;
      }
      body.pitr = target;
      summary.push(html`<li>Then the log is replayed up to the chosen point (${target.type}).</li>`);
      const accept = $("#rs-accept-gap", form);
      if (accept && accept.checked) {
        body.accept_gap = true;
        summary.push(html`<li class="text-warn">The replay stops at the gap in the archive: later changes are not restored, and the restore ends with a warning.</li>`);
      }
    }
    const ok = await confirmBox({ title: "Confirm restore", message: html`<ul class="summary">${summary}</ul>`, button: "Restore", danger: dangerous, typeText: dangerous ? "RESTORE" : "" });
    if (!ok) return;
    if (dangerous) body.confirm = "RESTORE";
    try {
      const rec = await post("/runs/" + id + "/restore", body);
      toast("Restore #" + rec.id + " started", "good");
      navigate("/restores/" + rec.id);
    } catch (err) {
      // A recovery to the latest point over a gap in the archive is refused until it is accepted.
      if (body.pitr && !body.accept_gap && /\baccept_gap\b/.test(err.message)) {
        showGap(err.message);
        return;
      }
      toast(err.message, "bad", 9000);
    }
  }
  function showGap(message) {
    const box = $("#rs-gap", form);
    setHTML(box, html`<div class="alert warn rs-gap-refusal" role="alert">${icon("alert")}<div>
        <p><b>The archive has a gap.</b> ${message}</p>
        <label class="checkbox"><input type="checkbox" id="rs-accept-gap"> Accept the gap: recover up to where the archive breaks off and record the restore as a warning</label>
      </div></div>`);
    box.scrollIntoView({ block: "nearest" });
  }
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    busy($("#rs-start", form), () => start().catch(toastErr));
  });

  function applyBlock(label, warning, mysql) {
    return html`<label class="checkbox"><input type="checkbox" id="rs-apply"> ${label}</label>
      <div id="rs-apply-box" class="apply-box" hidden>
        <div class="grid cols-2">
          <label class="field"><span class="label">Instance</span><select id="rs-instance">${serverOptions(run.server_id)}</select></label>
          <label class="field"><span class="label">${mysql ? "Datadir" : "Data directory"}</span><input id="rs-datadir" required value="${(source && source.datadir) || ""}"></label>
          <label class="field"><span class="label">Service name</span><input id="rs-service" value="${(source && source.service_name) || ""}"></label>
          ${mysql ? html`<label class="field"><span class="label">Datadir owner</span><input id="rs-owner" value="${(source && source.os_user) || "mysql"}"></label>
            <label class="checkbox"><input type="checkbox" id="rs-moveback"> Move back instead of copying back</label>` : ""}
        </div>
        <div class="field-actions"><button type="button" class="btn small" data-new-server>New server</button></div>
        <div id="rs-apply-check"></div>
        <div class="alert text bad">${warning}</div>
      </div>`;
  }
}

// Fills the target fields from a target handed over in the address (from the point-in-time page
// or a better base backup offered by the plan).
function presetPITR(root, t) {
  const set = (name, v) => {
    const el = root.querySelector(`[name="${name}"]`);
    if (el && v !== undefined && v !== null) el.value = v;
  };
  const radio = root.querySelector(`input[name="pitr_type"][value="${t.type}"]`);
  if (radio) radio.checked = true;
  if (t.type === "time" && t.time) set("pitr_time", localInput(new Date(t.time)));
  set("pitr_gtid", t.gtid);
  set("pitr_file", t.file);
  set("pitr_pos", t.pos);
  set(t.type === "mark" ? "pitr_mark" : "pitr_name", t.name);
  set("pitr_lsn", t.lsn);
}

function optHTML(o) {
  return html`<label class="checkbox opt"><input type="checkbox" name="opt_${o.key}" ${o.default ? "checked" : ""}>
    <span><span class="strong">${o.label}</span>${o.help ? html`<span class="help muted small">${helpText(o.help)}</span>` : ""}</span></label>`;
}
