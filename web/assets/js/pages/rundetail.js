// One backup run: what it holds, where it is stored, its live progress and log, and the actions
// on it (cancel, copy, verify, restore, delete, drill, download).
import { get, post, qs } from "../api.js";
import {
  html, setHTML, $, icon, fmtDate, fmtBytes, fmtDur, runDuration, statusBadge, verifyBadge, patch,
  toast, toastErr, modal, closeModals, confirmBox, busy, dropdown, copyText,
} from "../ui.js";
import { taskList, attachLog, locationChips, methodBadge, drillBadge, drillRunsTable, engines, methodOf } from "../components.js";
import { canOperate, poll, setTitle, navigate } from "../app.js";

export const title = "Backup";

const META_LABELS = {
  binlog_file: "Binlog file",
  binlog_pos: "Binlog position",
  binlog_position: "Binlog position",
  gtid: "GTID",
  gtid_executed: "GTID executed",
  gtid_purged: "GTID purged",
  from_lsn: "From LSN",
  to_lsn: "To LSN",
  clock_ahead: "Start time ahead of the clock",
  last_lsn: "Last LSN",
  first_lsn: "First LSN",
  checkpoint_lsn: "Checkpoint LSN",
  database_backup_lsn: "Database backup LSN",
  server_version: "Server version",
  version: "Version",
  tool: "Tool",
  tool_version: "Tool version",
  consistent_time: "Consistent time",
  consistent_at: "Consistent time",
  flavor: "Flavour",
  server_host: "Server host",
  wal_start: "WAL start",
  wal_end: "WAL end",
  start_lsn: "Start LSN",
  end_lsn: "End LSN",
  timeline: "Timeline",
  system_identifier: "System identifier",
  wal_segment_size: "WAL segment size",
  segment_size: "Segment size",
  copy_only: "Copy-only",
  native_compression: "Native compression",
  edition: "Edition",
  host_os: "Host OS",
};

const LIVE = new Set(["running", "queued"]);
const GOOD = new Set(["success", "partial"]);

function isLive(d) {
  const r = d.run;
  return LIVE.has(r.status) || r.verify_status === "running" || !!d.task ||
    (d.drill_runs || []).some((x) => x.status === "running");
}

function metaLabel(key) {
  return META_LABELS[key] || key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
}

function metaRows(meta) {
  const out = [];
  for (const [k, v] of Object.entries(meta || {})) {
    if (v === null || typeof v === "object" || k === "single_file" || k === "mydumper_metadata") continue;
    let text = v;
    if (typeof v === "boolean") text = v ? "yes" : "no";
    else if (k === "consistent_time" || k === "consistent_at")
      text = fmtDate(typeof v === "number" ? new Date(v * 1000).toISOString() : v, true);
    out.push(html`<dt>${metaLabel(k)}</dt><dd class="mono">${String(text)}</dd>`);
  }
  return out;
}

function triggerText(r) {
  if (r.trigger === "schedule") return "Schedule";
  if (r.trigger === "import") return "Imported from storage" + (r.triggered_by ? " · " + r.triggered_by : "");
  return "Manual" + (r.triggered_by ? " · " + r.triggered_by : "");
}

function ratio(r) {
  if (!(r.raw_bytes > 0 && r.size_bytes > 0)) return "";
  return " (" + (r.raw_bytes / r.size_bytes).toFixed(1) + "×)";
}

function headerHTML(d, op, physical) {
  const r = d.run;
  const canCancel = LIVE.has(r.status) || r.verify_status === "running";
  return html`<div class="page-head run-head"><div>
      <h1>${r.job_name || "Backup"} <span class="muted">#${r.id}</span> ${statusBadge(r.status)}</h1>
      <p class="muted mono small">${[r.dir_name, fmtDate(r.started_at)].filter(Boolean).join(" · ")}</p></div>
    ${op ? html`<div class="actions">
      ${canCancel ? html`<button type="button" class="btn danger" data-act="cancel">${icon("stop")} Cancel</button>` : ""}
      ${GOOD.has(r.status) ? html`
        <button type="button" class="btn" data-act="copy" ${d.task ? "disabled" : ""}>${icon("copy")} Copy</button>
        <button type="button" class="btn" data-act="verify" ${r.verify_status === "running" ? "disabled" : ""}>${icon("shield")} Verify integrity</button>
        <a class="btn primary" href="#/runs/${r.id}/restore">${icon("restore")} Restore</a>` : ""}
      ${!LIVE.has(r.status) && r.status !== "deleted" ? html`<button type="button" class="btn danger ghost" data-act="delete" title="Delete backup" aria-label="Delete backup">${icon("trash")}</button>` : ""}
    </div>` : ""}
  </div>`;
}

function logCard() {
  return html`<div class="card log-card" id="rd-logcard"><div class="card-head"><h2>Log</h2>
    <button type="button" class="btn small" data-act="copy-log">Copy</button></div>
    <pre class="log" id="run-log" tabindex="0"></pre></div>`;
}

function bodyHTML(d, op, physical) {
  const r = d.run;
  const okLocs = (r.locations || []).filter((l) => l.status === "ok");
  const canDownload = op && okLocs.length > 0;
  const drillable = GOOD.has(r.status) && !physical;
  const parts = [];
  if (r.status !== "success" && r.error)
    parts.push(html`<div class="alert text ${r.status === "partial" ? "warn" : "bad"}" role="alert"><pre class="pre-wrap">${r.error}</pre></div>`);
  if (d.task) parts.push(html`<div class="card"><div class="card-head"><h2>Progress</h2></div>${taskList([d.task])}</div>`);

  parts.push(html`<div class="card"><div class="card-head"><h2>Details</h2></div><dl class="kv">
    <dt>Job</dt><dd>${r.job_id ? html`<a href="#/jobs/${r.job_id}/edit">${r.job_name}</a>` : r.job_name || "—"}</dd>
    <dt>Server</dt><dd>${r.server_name || "—"}</dd>
    <dt>Method</dt><dd>${methodBadge(r.method, r.type)}</dd>
    <dt>Time</dt><dd>${fmtDate(r.started_at)} → ${r.finished_at ? fmtDate(r.finished_at) : "…"}</dd>
    <dt>Duration</dt><dd>${fmtDur(runDuration(r))}</dd>
    <dt>Raw data</dt><dd>${fmtBytes(r.raw_bytes)}</dd>
    <dt>Stored size</dt><dd>${fmtBytes(r.size_bytes)}${ratio(r)}</dd>
    <dt>Compression</dt><dd>${r.compression || "none"}${r.encrypted ? html` <span class="badge info">${icon("lock")} age</span>` : ""}${r.encrypted && !r.has_passphrase ? html` <span class="badge warn">passphrase not stored</span>` : ""}</dd>
    <dt>Triggered by</dt><dd>${triggerText(r)}</dd>
    <dt>Integrity</dt><dd>${verifyBadge(r.verify_status, r.verify_msg)}${r.verified_at ? html` <span class="muted small">${fmtDate(r.verified_at)}</span>` : ""}${r.verify_status === "failed" && r.verify_msg ? html`<div class="text-bad">${r.verify_msg}</div>` : ""}</dd>
    ${drillable ? html`<dt>Restore test</dt><dd>${r.drill_status ? drillBadge(r.drill_status) : html`<span class="muted">not drilled</span>`}</dd>` : ""}
    <dt>UUID</dt><dd class="mono small">${r.uuid}</dd>
  </dl></div>`);

  const locs = r.locations || [];
  parts.push(html`<div class="card"><div class="card-head"><h2>Storage locations</h2></div>
    ${locs.length ? html`<div class="table-wrap"><table class="table"><thead><tr><th>Storage</th><th>Path</th><th>Status</th><th></th></tr></thead><tbody>
      ${locs.map((l) => html`<tr><td>${l.storage_name || "—"} <span class="muted small">${l.storage_type}</span></td>
        <td class="mono small break">${l.path}</td>
        <td>${statusBadge(l.status)}${l.error ? html`<div class="text-bad small">${l.error}</div>` : ""}</td>
        <td>${op && l.status === "ok" && okLocs.length > 1 ? html`<button type="button" class="btn small danger ghost" data-act="del-loc" data-loc="${l.id}" data-name="${l.storage_name}" title="Delete from storage" aria-label="Delete from ${l.storage_name}">${icon("trash")}</button>` : ""}</td></tr>`)}
    </tbody></table></div>` : html`<div class="muted pad">No stored copy.</div>`}</div>`);

  const meta = metaRows(r.meta);
  if (meta.length) parts.push(html`<div class="card"><div class="card-head"><h2>Backup facts</h2></div><dl class="kv">${meta}</dl></div>`);

  if ((d.chain || []).length > 1) {
    const diff = r.type === "differential";
    parts.push(html`<div class="card"><div class="card-head"><h2>${diff ? "Differential chain (restored on top of its full backup)" : "Incremental chain (restore needs the whole chain)"}</h2></div>
      <div class="chain">${d.chain.map((c) => html`<a href="#/runs/${c.id}" class="badge chain-link ${c.id === r.id ? "current" : ""}">#${c.id} ${c.type === "full" ? "FULL" : c.type === "differential" ? "diff" : "incr"}</a>`)}</div></div>`);
  }
  if ((d.dependents || []).length)
    parts.push(html`<div class="alert text info">${d.dependents.length} incremental backup(s) depend on this one.</div>`);

  if (drillable && ((d.drill_runs || []).length || op)) {
    const drills = d.drills || [];
    const busyDrill = drills.some((x) => x.running) || (d.drill_runs || []).some((x) => x.status === "running");
    parts.push(html`<div class="card"><div class="card-head"><h2>Restore drills</h2>
      ${op ? (drills.length ? html`<button type="button" class="btn small" data-act="drill" ${busyDrill ? "disabled" : ""}>${icon("flask")} Drill this backup</button>`
        : html`<a class="btn small" href="#/drills/new?job=${r.job_id || ""}">Set up a restore drill</a>`) : ""}</div>
      ${(d.drill_runs || []).length ? drillRunsTable(d.drill_runs, { drill: true }) : html`<div class="muted pad">This backup has not been drilled.</div>`}</div>`);
  }

  const dbs = r.databases || [];
  // SQL Server: the backup kind, copy-only, recovery model and LSN range of each database's header.
  const nativeFacts = (run, name) => {
    const h = ((run.meta || {}).mssql || {})[name];
    if (!h) return "";
    const bits = [h.type || "", h.copy_only ? "copy-only" : "", h.recovery_model || ""].filter(Boolean).join(" · ");
    return html`<div class="muted small">${bits}${h.first_lsn || h.last_lsn ? html`<div class="mono">LSN ${h.first_lsn || "?"} → ${h.last_lsn || "?"}</div>` : ""}</div>`;
  };
  parts.push(html`<div class="card"><div class="card-head"><h2>Database (${dbs.length})</h2></div>
    ${dbs.length ? html`<div class="table-wrap"><table class="table db-table"><thead><tr><th>Name</th><th>Charset / collation</th><th>Raw size</th><th>Tables</th><th>Rows</th><th>File</th></tr></thead><tbody>
      ${dbs.map((db) => html`<tr><td class="strong">${db.name}${nativeFacts(r, db.name)}</td>
        <td>${db.charset || "—"}${db.collation ? " / " + db.collation : ""}</td><td>${fmtBytes(db.size_bytes)}</td>
        <td>${db.tables || 0}</td><td>${db.rows ? db.rows.toLocaleString() : "—"}</td><td class="mono small break">${db.file || "—"}</td></tr>`)}
    </tbody></table></div>` : html`<div class="muted pad">No databases recorded.</div>`}</div>`);

  const files = r.files || [];
  const dl = (name, decode) => "/api/runs/" + r.id + "/download" + qs({ file: name, decode: decode ? 1 : 0 });
  parts.push(html`<div class="card"><div class="card-head"><h2>Files (${files.length})</h2></div>
    ${files.length ? "" : html`<div class="muted pad">No files recorded.</div>`}
    <div class="table-wrap" ${files.length ? "" : "hidden"}><table class="table files-table"><thead><tr><th>File</th><th>Size</th><th>SHA-256</th><th></th></tr></thead><tbody>
      ${files.map((f) => html`<tr><td><span class="mono break">${f.name}</span><div class="muted small">${f.kind}${f.database ? " · " + f.database : ""}</div></td>
        <td>${fmtBytes(f.size)}${f.raw_size ? html`<div class="muted small">${fmtBytes(f.raw_size)} raw</div>` : ""}</td>
        <td>${f.sha256 ? html`<button type="button" class="link mono small" data-act="hash" data-hash="${f.sha256}" title="Copy the whole SHA-256">${f.sha256.slice(0, 16)}</button>` : "—"}</td>
        <td class="nowrap">${canDownload ? html`<a class="btn small" href="${dl(f.name, false)}" download>${icon("download")} Download</a>
          ${f.kind === "sql" || f.kind === "users" ? html`<a class="btn small" href="${dl(f.name, true)}" download>.sql</a>` : ""}` : ""}</td></tr>`)}
      ${files.length ? html`<tr><td><span class="mono">manifest.json</span><div class="muted small">metadata</div></td><td>—</td><td></td>
        <td class="nowrap">${canDownload ? html`<a class="btn small" href="${dl("manifest.json", false)}" download>${icon("download")} Download</a>` : ""}</td></tr>` : ""}
    </tbody></table></div></div>`);
  return parts;
}

export async function render(ctx) {
  const id = Number(ctx.params.id);
  let d = await get("/runs/" + id);
  const engs = await engines().catch(() => []);
  if (!ctx.alive()) return;
  const op = canOperate();
  const found = methodOf(engs, d.run.method);
  const physical = !!(found && found.method && found.method.physical) || d.run.method === "physical";
  setTitle([{ label: "Backups", href: "#/runs" }, { label: d.run.job_name || "Backup" }, { label: "#" + id }]);

  setHTML(ctx.el, html`<div class="page run-detail">
    <div id="rd-head"></div><div id="rd-top"></div><div id="rd-body"></div><div id="rd-bottom"></div></div>`);
  const head = $("#rd-head", ctx.el);
  const top = $("#rd-top", ctx.el);
  const bodyEl = $("#rd-body", ctx.el);
  const bottom = $("#rd-bottom", ctx.el);
  // The log card is built once and moved, so that the log viewer keeps its text.
  setHTML(top, logCard());
  const logcard = $("#rd-logcard", ctx.el);
  function placeLog() {
    const want = isLive(d) || d.run.status === "failed" ? top : bottom;
    if (logcard.parentElement !== want) want.appendChild(logcard);
  }
  function draw(force) {
    patch(head, headerHTML(d, op, physical), force);
    patch(bodyEl, bodyHTML(d, op, physical), force);
    placeLog();
  }
  draw(true);
  let live = isLive(d);
  const log = attachLog(ctx, $("#run-log", ctx.el), "/runs/" + id + "/log", () => live);

  async function refresh() {
    d = await get("/runs/" + id);
    if (!ctx.alive()) return;
    const was = live;
    live = isLive(d);
    draw(false);
    if (was && !live) {
      if (log && typeof log.refresh === "function") await log.refresh();
      const st = d.run.status;
      if (st === "success") toast("Backup #" + id + " finished successfully", "good", 4500, { page: true });
      else if (LIVE.has(st) === false && d.run.status !== "success")
        toast("Backup #" + id + " ended: " + st, st === "partial" ? "warn" : "bad", 4500, { page: true });
      draw(true);
    }
  }
  poll(ctx, async () => { if (live) await refresh(); }, 3000);

  ctx.el.addEventListener("click", async (e) => {
    const btn = e.target.closest("[data-act]");
    if (!btn || !ctx.el.contains(btn)) return;
    const act = btn.dataset.act;
    try {
      if (act === "cancel") {
        if (!(await confirmBox({ title: "Cancel task", message: "Stop the running task? Partial data will be deleted.", button: "Cancel task", danger: true }))) return;
        await busy(btn, () => post("/runs/" + id + "/cancel"));
        toast("Cancellation requested", "info");
        live = true;
        await refresh();
      } else if (act === "verify") {
        await busy(btn, () => post("/runs/" + id + "/verify"));
        toast("Verifying integrity…", "info");
        live = true;
        await refresh();
      } else if (act === "copy") {
        await copyDialog(d.run, refresh, () => { live = true; });
      } else if (act === "delete") {
        deleteDialog(d, () => navigate("/runs"));
      } else if (act === "del-loc") {
        const name = btn.dataset.name || "this storage";
        if (!(await confirmBox({ title: "Delete from storage", message: html`Delete this backup from <b>${name}</b>? The other locations are kept.`, button: "Delete", danger: true }))) return;
        await busy(btn, () => post("/runs/" + id + "/delete", { location_id: Number(btn.dataset.loc) }));
        toast("Deleted", "good");
        await refresh();
        draw(true);
      } else if (act === "hash") {
        copyText(btn.dataset.hash);
      } else if (act === "copy-log") {
        copyText($("#run-log", ctx.el).textContent);
      } else if (act === "drill") {
        const drills = d.drills || [];
        const start = async (drill) => {
          try {
            const dr = await post("/drills/" + drill.id + "/run", { run_id: id });
            toast("Drill started — #" + dr.id, "good");
            navigate("/drill-runs/" + dr.id);
          } catch (err) { toastErr(err); }
        };
        if (drills.length === 1) await busy(btn, () => start(drills[0]));
        else dropdown(btn, drills.map((x) => ({ label: x.name + " → " + (x.target_server_name || "?"), icon: "flask", action: () => start(x) })));
      }
    } catch (err) {
      toastErr(err);
    }
  });
}

async function copyDialog(run, refresh, markLive) {
  const storages = (await get("/storages")) || [];
  const have = new Set((run.locations || []).filter((l) => l.status === "ok").map((l) => l.storage_id));
  const offer = storages.map((s) => s.storage || s).filter((s) => !have.has(s.id));
  if (!offer.length) {
    toast("This backup is already on every storage", "info");
    return;
  }
  const body = html`<form class="form" id="copy-form">
    <label class="field"><span class="label">Destination storage</span><select name="storage_id" id="copy-storage">
      ${offer.map((s) => html`<option value="${s.id}">${s.name} (${s.type_label || s.type})</option>`)}</select></label>
    <p class="help muted small">The files are copied as they are stored (compressed and encrypted) and their sizes are checked. A backup on a cloud storage is first downloaded to the staging directory.</p>
  </form>`;
  const footer = html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" id="copy-go">Copy</button>`;
  const m = modal({ title: "Copy to another storage", body, footer });
  const root = m.el;
  $("#copy-form", root).addEventListener("submit", (e) => { e.preventDefault(); $("#copy-go", root).click(); });
  $("#copy-go", root).addEventListener("click", async (e) => {
    await busy(e.currentTarget, async () => {
      try {
        await post("/runs/" + run.id + "/copy", { storage_id: Number($("#copy-storage", root).value) });
        closeModals();
        toast("Copying…", "info");
        markLive();
        await refresh();
      } catch (err) { toastErr(err); }
    });
  });
}

function deleteDialog(d, done) {
  const r = d.run;
  const deps = d.dependents || [];
  const body = html`<div>
    <p>Delete the backup <b class="mono">${r.dir_name}</b> from all storages? This cannot be undone.</p>
    ${deps.length ? html`<div class="alert text warn">${deps.length} incremental backup(s) depend on this one.</div>
      <label class="checkbox"><input type="checkbox" id="del-cascade"> Also delete the incremental chain</label>` : ""}
  </div>`;
  const footer = html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn danger" id="del-go">Delete permanently</button>`;
  const m = modal({ title: "Delete backup", body, footer });
  const root = m.el;
  $("#del-go", root).addEventListener("click", async (e) => {
    await busy(e.currentTarget, async () => {
      try {
        const box = $("#del-cascade", root);
        await post("/runs/" + r.id + "/delete", { cascade: !!(box && box.checked) });
        closeModals();
        toast("Backup deleted", "good");
        done();
      } catch (err) { toastErr(err); }
    });
  });
}

