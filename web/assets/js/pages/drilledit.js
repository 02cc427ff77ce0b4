// The drill editor: which job's backups to restore and where, when, and what to check.
import { get, post, put, qs } from "../api.js";
import {
  html, setHTML, $, $$, icon, fmtDate, describeCron, debounce, toast, toastErr, formError, busy,
} from "../ui.js";
import { engines, methodOf, drillRunsTable, jobChoices } from "../components.js";
import { canOperate, navigate, setLeaveGuard, setTitle } from "../app.js";

export const title = "Restore drill";

const PRESETS = [
  ["0 5 * * 0", "Weekly on Sunday at 05:00"],
  ["0 4 * * *", "Daily at 04:00"],
  ["0 5 1 * *", "Day 1 of every month at 05:00"],
  ["", "Manual only"],
];

// Why a job's backups cannot be drilled, or "" when they can.
export function drillRefusal(job, engs) {
  const { method } = methodOf(engs, job.method);
  if (!method || !method.drill) return " — not supported";
  if (job.method === "mysqldump" && job.options && job.options.single_file) return " one file — not supported";
  return "";
}

// The field a refusal of the drill API is about, so that its text shows next to that field.
export function fieldOfError(message) {
  const m = String(message || "").toLowerCase();
  if (m.includes("drill name")) return "de-name";
  if (m.startsWith("schedule")) return "de-cron";
  if (m.includes("assertion")) return "de-asserts";
  if (m.includes("sandbox")) return "de-sandbox";
  if (m.includes("row count")) return "de-rows";
  if (m.includes("job")) return "de-job";
  return "";
}

function showFieldError(form, id, message) {
  for (const el of form.querySelectorAll(".field-error")) el.remove();
  for (const el of form.querySelectorAll("[aria-invalid]")) {
    el.removeAttribute("aria-invalid");
    el.removeAttribute("aria-describedby");
  }
  const target = id && form.querySelector("#" + id);
  if (!target || !message) return;
  const err = document.createElement("div");
  err.className = "field-error text-bad small";
  err.id = id + "-err";
  err.setAttribute("role", "alert");
  err.textContent = message;
  const holder = target.closest(".field") || target;
  holder.after(err);
  target.setAttribute("aria-invalid", "true");
  target.setAttribute("aria-describedby", err.id);
  if (target.focus) target.focus();
}

function serverLabel(s) {
  const where = s.socket || (s.host ? s.host + (s.port ? ":" + s.port : "") : "");
  return s.name + (where ? " (" + where + ")" : "") + (s.version ? " · " + s.version : "");
}

export async function render(ctx) {
  const editId = Number(ctx.params.id) || 0;
  setTitle([{ label: "Restore drills", href: "#/drills" }, { label: editId ? "Edit drill" : "New drill" }]);
  if (!canOperate()) {
    setHTML(ctx.el, html`<div class="alert text info">You have read-only access.</div>`);
    return;
  }
  const wantJob = Number((ctx.query || {}).job) || 0;
  // A drill being edited names its job; the choice offers it with the first jobs by name (a
  // fleet's other jobs come here through their own editor's "New drill").
  const editing = editId ? await get("/drills/" + editId) : null;
  const [choice, servers, engs] = await Promise.all([
    jobChoices(editing ? editing.drill.job_id : wantJob),
    get("/servers"),
    engines(),
  ]);
  if (!ctx.alive()) return;
  const jobs = choice.jobs;
  const drillable = jobs.filter((j) => !drillRefusal(j, engs));
  let firstJob = jobs.find((j) => j.id === wantJob && !drillRefusal(j, engs)) || drillable[0] || null;
  const d = {
    name: firstJob ? firstJob.name + " weekly drill" : "",
    job_id: firstJob ? firstJob.id : 0,
    target_server_id: 0,
    schedule: "0 5 * * 0",
    enabled: true,
    databases: [],
    assertions: [],
    options: { threads: 2, no_binlog: false, max_rto_minutes: 0, row_counts: "" },
    notify_failure: true,
    notify_success: false,
  };
  let existingRuns = null;
  if (editId) {
    const v = editing;
    Object.assign(d, v.drill, { options: Object.assign({}, d.options, v.drill.options || {}) });
    existingRuns = await get("/drill-runs" + qs({ drill_id: editId, limit: 20 })).catch(() => null);
    if (!ctx.alive()) return;
    setTitle([{ label: "Restore drills", href: "#/drills" }, { label: d.name }]);
  }

  if (!jobs.length || !servers.length) {
    setHTML(ctx.el, html`<div class="alert text warn">A drill needs a backup job and a database server to restore into.
      ${!jobs.length ? html`<a href="#/jobs">Create a backup job</a>` : ""} ${!servers.length ? html`<a href="#/servers">Add a database server</a>` : ""}</div>`);
    return;
  }

  const jobOf = (id) => jobs.find((j) => j.id === id) || null;
  const engineOfJob = (job) => {
    const srv = servers.find((s) => s.id === job.server_id);
    return (srv && srv.engine) || (methodOf(engs, job.method).engine || {}).engine || "mysql";
  };

  setHTML(ctx.el, html`<div class="page drill-edit">
    <div class="page-head"><h1>${editId ? "Edit drill" : "New drill"}</h1><span class="badge warn" id="de-dirty" hidden>Unsaved changes</span></div>
    <form id="de-form" class="form" novalidate>
      <div id="de-error"></div>
      <section class="card"><div class="card-head"><h2>1. What to restore, and where</h2></div>
        <div class="grid cols-2">
          <label class="field"><span class="label">Name</span><input name="name" id="de-name" required maxlength="100" value="${d.name}"></label>
          <label class="field"><span class="label">Backup job</span><select name="job_id" id="de-job">
            ${jobs.map((j) => { const why = drillRefusal(j, engs); return html`<option value="${j.id}" ${j.id === d.job_id ? "selected" : ""} ${why ? "disabled" : ""}>${j.name}${why}</option>`; })}
            ${choice.more > 0 ? html`<option disabled value="">${`… ${choice.more} more jobs: start from the job's editor`}</option>` : ""}
          </select></label>
          <label class="field"><span class="label">Sandbox server</span><select name="target_server_id" id="de-sandbox" required></select></label>
          <label class="field" id="de-threads-field"><span class="label" id="de-threads-label">Databases in parallel</span><input type="number" name="threads" id="de-threads" min="0" max="32" value="${d.options.threads}"></label>
        </div>
        <div id="de-same"></div>
        <fieldset class="field"><legend>Databases</legend><div id="de-dbs" class="check-grid"></div>
          <p class="muted small">None checked means every database of the backup.</p></fieldset>
      </section>
      <section class="card"><div class="card-head"><h2>2. Schedule</h2></div>
        <div class="grid cols-2">
          <label class="field"><span class="label">Schedule (cron)</span><input name="schedule" id="de-cron" value="${d.schedule}" spellcheck="false"><span class="help">Empty: manual runs only.</span></label>
          <label class="field"><span class="label">Maximum restore time (minutes, 0 = no limit)</span><input type="number" name="max_rto" id="de-rto" min="0" value="${d.options.max_rto_minutes || 0}"></label>
        </div>
        <div class="btn-row">${PRESETS.map(([v, l]) => html`<button type="button" class="btn small" data-cron="${v}">${l}</button>`)}</div>
        <p id="de-cron-desc" class="strong"></p><p id="de-cron-next" class="muted small"></p>
      </section>
      <section class="card"><div class="card-head"><h2>3. Checks</h2></div>
        <p class="muted" id="de-checks-help"></p>
        <label class="field" id="de-rows-field"><span class="label">Row counts</span><select name="row_counts" id="de-rows"></select></label>
        <h3>Assertions</h3>
        <div id="de-asserts"></div>
        <button type="button" class="btn small" id="de-add">${icon("plus")} Add assertion</button>
      </section>
      <section class="card"><div class="card-head"><h2>4. Notifications and status</h2></div>
        <label class="checkbox"><input type="checkbox" name="notify_failure" id="de-nf" ${d.notify_failure ? "checked" : ""}> Notify on failure (also when databases are left behind)</label>
        <label class="checkbox"><input type="checkbox" name="notify_success" id="de-ns" ${d.notify_success ? "checked" : ""}> Notify on success</label>
        <label class="checkbox" id="de-nobinlog-field"><input type="checkbox" name="no_binlog" id="de-nobinlog" ${d.options.no_binlog ? "checked" : ""}> Keep the drill out of the sandbox's binary log</label>
        <label class="checkbox"><input type="checkbox" name="enabled" id="de-enabled" ${d.enabled ? "checked" : ""}> Enable scheduled runs</label>
      </section>
      <div class="form-actions save-bar">
        <a class="btn" href="#/drills">Cancel</a>
        <button type="button" class="btn" id="de-save-run">${icon("play")} Save &amp; run now</button>
        <button type="submit" class="btn primary" id="de-save">Save drill</button>
      </div>
    </form>
    ${editId ? html`<div class="card"><div class="card-head"><h2>Results</h2></div>
      ${existingRuns && (existingRuns.items || []).length ? drillRunsTable(existingRuns.items, { drill: false }) : html`<div class="muted pad">This drill has not run yet.</div>`}</div>` : ""}
  </div>`);

  const form = $("#de-form", ctx.el);
  let dirty = false;
  let backupDBs = [];
  const markDirty = () => {
    if (dirty) return;
    dirty = true;
    $("#de-dirty", ctx.el).hidden = false;
  };
  setLeaveGuard(() => (dirty ? "This drill has unsaved changes. Leave without saving?" : ""));

  function fillSandbox(keep) {
    const job = jobOf(Number($("#de-job", form).value));
    if (!job) return;
    const eng = engineOfJob(job);
    const fit = servers.filter((s) => (s.engine || "mysql") === eng);
    let pick = keep && fit.some((s) => s.id === keep) ? keep : 0;
    if (!pick) pick = (fit.find((s) => s.id !== job.server_id) || fit[0] || {}).id || 0;
    setHTML($("#de-sandbox", form), html`${fit.length ? "" : html`<option value="">No server of this engine</option>`}
      ${fit.map((s) => html`<option value="${s.id}" ${s.id === pick ? "selected" : ""}>${serverLabel(s)}</option>`)}`);
    sameWarning();
  }
  function sameWarning() {
    const job = jobOf(Number($("#de-job", form).value));
    const sid = Number($("#de-sandbox", form).value);
    setHTML($("#de-same", form), job && sid && sid === job.server_id
      ? html`<div class="alert text warn">The sandbox is the job's own server. The drill restores under temporary names${engineOfJob(job) === "mysql" ? " without writing the binary log" : ""} and drops only its own copies, but the restore load hits the production server.</div>` : "");
  }
  function engineFields() {
    const job = jobOf(Number($("#de-job", form).value));
    if (!job) return;
    const eng = engineOfJob(job);
    const { method } = methodOf(engs, job.method);
    const sqlserver = eng === "mssql" || eng === "sqlserver";
    $("#de-threads-field", form).hidden = sqlserver;
    $("#de-threads-label", form).textContent = job.method === "pg_dump" ? "pg_restore jobs" : "Databases in parallel";
    $("#de-nobinlog-field", form).hidden = eng !== "mysql";
    const rows = $("#de-rows", form);
    $("#de-rows-field", form).hidden = !(method && method.estimates);
    setHTML(rows, html`<option value="">Count every row (COUNT(*) per table)</option>
      <option value="estimate">${sqlserver ? "The server's row counts (sys.partitions)" : "The server's estimates (statistics)"}</option>`);
    rows.value = d.options.row_counts === "estimate" && method && method.estimates ? "estimate" : "";
    $("#de-checks-help", form).textContent = eng === "postgres"
      ? "Always checked: pg_restore succeeds, every table of the backup exists in the copy, and the row counts match the backup's."
      : sqlserver
        ? "Always checked: the restore succeeds, DBCC CHECKDB finds no allocation or consistency errors in each copy, every table of the backup exists in the copy, and the row counts match the backup's."
        : "Always checked: the restore succeeds, every table of the backup exists in the copy, and the row counts match the backup's.";
  }
  async function loadDBs() {
    const jobId = Number($("#de-job", form).value);
    const box = $("#de-dbs", form);
    setHTML(box, html`<span class="muted">Loading…</span>`);
    let page = null;
    try { page = await get("/runs" + qs({ job_id: jobId, status: "success", limit: 1 })); } catch { page = null; }
    if (!ctx.alive()) return;
    const run = page && (page.items || [])[0];
    backupDBs = run ? (run.databases || []).map((x) => x.name) : [];
    const extra = d.databases.filter((n) => !backupDBs.includes(n));
    if (!run && !extra.length) {
      setHTML(box, html`<p class="muted">The job has no successful backup yet: every database of its backups will be drilled.</p>`);
    } else {
      setHTML(box, html`${[...backupDBs, ...extra].map((n, i) => html`<label class="checkbox"><input type="checkbox" class="de-db" id="de-db-${i}" value="${n}" ${d.databases.includes(n) ? "checked" : ""}>
        <span>${n}${backupDBs.includes(n) ? "" : html` <span class="muted">(not in the newest backup)</span>`}</span></label>`)}`);
    }
    drawAsserts();
  }
  function dbChoices() {
    return backupDBs.length ? backupDBs : d.databases;
  }
  function readAsserts() {
    return $$(".de-assert", form).map((row) => ({
      name: $(".de-a-name", row).value,
      database: $(".de-a-db", row).value,
      sql: $(".de-a-sql", row).value,
    }));
  }
  function drawAsserts(list) {
    const rows = list || (form.__drawn ? readAsserts() : d.assertions || []);
    form.__drawn = true;
    const choices = dbChoices();
    setHTML($("#de-asserts", form), rows.length ? html`${rows.map((a, i) => html`<div class="de-assert card-inner" data-i="${i}">
      <div class="grid cols-2">
        <label class="field"><span class="label">Name</span><input class="de-a-name" value="${a.name}" maxlength="200"></label>
        <label class="field"><span class="label">Database</span><select class="de-a-db">
          <option value="" ${a.database ? "" : "selected"}>(none — qualify names yourself)</option>
          ${[...new Set([...choices, ...(a.database && !choices.includes(a.database) ? [a.database] : [])])].map((n) => html`<option value="${n}" ${n === a.database ? "selected" : ""}>${n}</option>`)}
        </select></label></div>
      <label class="field"><span class="label">Query</span><textarea class="de-a-sql mono" rows="2" spellcheck="false">${a.sql}</textarea><span class="help">One SELECT whose first column must be true, for example SELECT COUNT(*) > 0 FROM orders.</span></label>
      <button type="button" class="btn small danger ghost" data-remove="${i}">Remove</button></div>`)}`
      : html`<p class="muted small">No assertions: add a query that must return true on the restored copy.</p>`);
  }

  const previewCron = debounce(async () => {
    const expr = $("#de-cron", form).value.trim();
    const out = $("#de-cron-next", form);
    if (!expr) { out.textContent = ""; return; }
    try {
      const p = await post("/cron/preview", { expr });
      if (!ctx.alive()) return;
      if (p.valid === false || p.error) { setHTML(out, html`<span class="text-bad">${p.error}</span>`); return; }
      out.textContent = "Next runs: " + (p.next || []).slice(0, 3).map((t) => fmtDate(t)).join(", ");
    } catch (err) {
      setHTML(out, html`<span class="text-bad">${err.message}</span>`);
    }
  }, 300);
  function cronChanged() {
    $("#de-cron-desc", form).textContent = describeCron($("#de-cron", form).value.trim());
    previewCron();
  }

  form.addEventListener("input", (e) => {
    markDirty();
    if (e.target.id === "de-cron") cronChanged();
  });
  form.addEventListener("change", (e) => {
    markDirty();
    const t = e.target;
    if (t.id === "de-job") {
      d.databases = [];
      const keep = Number($("#de-sandbox", form).value);
      engineFields();
      fillSandbox(keep);
      loadDBs();
    } else if (t.id === "de-sandbox") sameWarning();
    else if (t.classList.contains("de-db")) {
      d.databases = $$(".de-db", form).filter((b) => b.checked).map((b) => b.value);
    }
  });
  form.addEventListener("click", (e) => {
    const preset = e.target.closest("[data-cron]");
    if (preset) {
      $("#de-cron", form).value = preset.dataset.cron;
      markDirty();
      cronChanged();
      return;
    }
    const rm = e.target.closest("[data-remove]");
    if (rm) {
      const list = readAsserts();
      list.splice(Number(rm.dataset.remove), 1);
      drawAsserts(list);
      markDirty();
      return;
    }
    if (e.target.closest("#de-add")) {
      const list = readAsserts();
      const checked = $$(".de-db", form).filter((b) => b.checked).map((b) => b.value);
      list.push({ name: "", database: checked[0] || dbChoices()[0] || "", sql: "" });
      drawAsserts(list);
      markDirty();
      const rows = $$(".de-a-name", form);
      if (rows.length) rows[rows.length - 1].focus();
    }
  });

  function bodyOf() {
    return {
      name: $("#de-name", form).value.trim(),
      job_id: Number($("#de-job", form).value) || 0,
      target_server_id: Number($("#de-sandbox", form).value) || 0,
      schedule: $("#de-cron", form).value.trim(),
      enabled: $("#de-enabled", form).checked,
      databases: $$(".de-db", form).filter((b) => b.checked).map((b) => b.value),
      assertions: readAsserts().map((a) => ({ name: a.name.trim(), database: a.database, sql: a.sql.trim() }))
        .filter((a) => a.name || a.sql),
      options: {
        threads: Number($("#de-threads", form).value) || 0,
        no_binlog: $("#de-nobinlog", form).checked,
        max_rto_minutes: Number($("#de-rto", form).value) || 0,
        row_counts: $("#de-rows-field", form).hidden ? "" : $("#de-rows", form).value,
      },
      notify_success: $("#de-ns", form).checked,
      notify_failure: $("#de-nf", form).checked,
    };
  }
  async function save(andRun) {
    formError(form, "");
    showFieldError(form, "", "");
    const name = $("#de-name", form);
    if (!name.value.trim()) {
      showFieldError(form, "de-name", "Enter a name for the drill");
      return;
    }
    if (!form.reportValidity()) return;
    let saved;
    try {
      saved = editId ? await put("/drills/" + editId, bodyOf()) : await post("/drills", bodyOf());
    } catch (err) {
      formError(form, err.message);
      showFieldError(form, fieldOfError(err.message), err.message);
      return;
    }
    dirty = false;
    setLeaveGuard(null);
    toast(editId ? "Drill saved" : "Drill created", "good");
    if (!andRun) { navigate("/drills"); return; }
    try {
      const dr = await post("/drills/" + saved.drill.id + "/run");
      toast("Drill started — #" + dr.id, "good");
      navigate("/drill-runs/" + dr.id);
    } catch (err) {
      toastErr(err);
      navigate("/drills");
    }
  }
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    busy($("#de-save", form), () => save(false));
  });
  $("#de-save-run", form).addEventListener("click", (e) => busy(e.currentTarget, () => save(true)));

  engineFields();
  fillSandbox(d.target_server_id);
  cronChanged();
  await loadDBs();
}
