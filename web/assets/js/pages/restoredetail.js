// One restore: its outcome, live progress and log, and the options it was started with.
import { get, post } from "../api.js";
import {
  html, setHTML, $, fmtDate, fmtDur, runDuration, statusBadge, patch, toast, toastErr, confirmBox, busy,
  copyText,
} from "../ui.js";
import { taskList, attachLog } from "../components.js";
import { canOperate, poll, setTitle } from "../app.js";
import { restoreOptions } from "./restores.js";

export const title = "Restore";

// How a point-in-time target reads in a sentence.
export function pitrText(t) {
  if (!t || typeof t !== "object") return "";
  switch (t.type) {
    case "time": return "up to " + fmtDate(t.time, true);
    case "gtid": return "just before GTID " + (t.gtid || "");
    case "position": return "up to " + (t.file || "") + ":" + (t.pos ?? "");
    case "lsn": return "up to WAL position " + (t.lsn || "");
    case "name": return "up to restore point " + (t.name || "");
    case "latest": return "latest available";
    default:
      return Object.entries(t).map(([k, v]) => k + " → " + (typeof v === "object" ? JSON.stringify(v) : v)).join(", ");
  }
}

const OPTION_LABELS = [
  ["location_id", "Source location"],
  ["target_server_id", "Target server id"],
  ["databases", "Databases"],
  ["rename", "Renames"],
  ["drop_existing", "Drop target databases first"],
  ["no_binlog", "No binlog"],
  ["fast_mode", "Fast mode"],
  ["restore_users", "Restore users"],
  ["threads", "Threads"],
  ["target_dir", "Extraction directory"],
  ["apply", "Replace the data directory"],
  ["service_name", "Service"],
  ["datadir", "Data directory"],
  ["move_back", "Move-back"],
  ["use_memory", "Use memory"],
  ["os_user", "OS user"],
  ["strip_definer", "Remove DEFINER"],
  ["convert_collations", "Convert collations"],
  ["skip_gtid_purged", "Skip GTID_PURGED"],
  ["no_owner", "Skip ownership"],
  ["no_privileges", "Skip privileges"],
  ["pitr", "Point-in-time target"],
  ["accept_gap", "Gap in the log archive accepted"],
];

// The options that are set, as label and value rows; false, empty and zero values are left out
// (an empty database list means every database and is shown as "all").
export function optionRows(opts) {
  const rows = [];
  for (const [key, label] of OPTION_LABELS) {
    if (!(key in opts)) continue;
    const v = opts[key];
    if (key === "databases") {
      if (Array.isArray(v)) rows.push([label, v.length ? v.join(", ") : "all"]);
      continue;
    }
    if (v === false || v === null || v === "" || v === 0) continue;
    if (key === "rename") {
      const pairs = Object.entries(v || {}).filter(([a, b]) => b && a !== b);
      if (pairs.length) rows.push([label, pairs.map(([a, b]) => a + " → " + b).join(", ")]);
      continue;
    }
    if (key === "pitr") {
      const t = pitrText(v);
      if (t) rows.push([label, t]);
      continue;
    }
    if (Array.isArray(v) && !v.length) continue;
    if (typeof v === "object" && !Object.keys(v).length) continue;
    rows.push([label, v === true ? "yes" : typeof v === "object" ? JSON.stringify(v) : String(v)]);
  }
  return rows;
}

export async function render(ctx) {
  const id = Number(ctx.params.id);
  setTitle([{ label: "Restores", href: "#/restores" }, { label: "Restore #" + id }]);
  let data = await get("/restores/" + id);
  if (!ctx.alive()) return;
  setHTML(ctx.el, html`<div class="page restore-detail">
    <div id="rd-main"></div>
    <div class="card log-card"><div class="card-head"><h2>Log</h2>
      <button type="button" class="btn small" id="rd-copy-log">Copy</button></div>
      <pre class="log" id="rd-log" tabindex="0"></pre></div>
  </div>`);
  const main = $("#rd-main", ctx.el);
  const running = () => data && data.restore && data.restore.status === "running";

  function draw(force) {
    const r = data.restore;
    const opts = restoreOptions(r);
    patch(main, html`
      <div class="page-head"><div>
        <h1>Restore #${r.id} ${statusBadge(r.status)}</h1>
        <p class="muted">${r.job_name || "—"} → ${r.target_server_name || "local machine"}</p></div>
        ${canOperate() && r.status === "running" ? html`<button type="button" class="btn danger" id="rd-cancel">Cancel</button>` : ""}
      </div>
      ${r.error ? html`<div class="alert text ${r.status === "warning" ? "warn" : "bad"}" role="alert"><pre class="pre-wrap">${r.error}</pre></div>` : ""}
      ${r.status === "warning" ? html`<div class="alert text warn rd-warning">Restore finished with warnings: the target may hold less than the backup and its log promised. Please verify the data on the target server.</div>` : ""}
      ${r.status === "success" ? html`<div class="alert text good">Restore complete. Please verify the data on the target server.</div>` : ""}
      ${data.task ? html`<div class="card"><div class="card-head"><h2>Progress</h2></div>${taskList([data.task])}</div>` : ""}
      <div class="card"><div class="card-head"><h2>Details</h2></div>
        <dl class="kv">
          <dt>Backup</dt><dd>${r.run_id ? html`<a href="#/runs/${r.run_id}">#${r.run_id}</a>` : "—"} ${r.job_name}</dd>
          <dt>Kind</dt><dd>${r.kind === "physical" ? "Physical" : "Logical"}</dd>
          <dt>Target server</dt><dd>${r.target_server_name || "local machine"}</dd>
          <dt>User</dt><dd>${r.username || "—"}</dd>
          <dt>Time</dt><dd>${fmtDate(r.started_at)} → ${r.finished_at ? fmtDate(r.finished_at) : "…"} (${fmtDur(runDuration(r))})</dd>
          ${optionRows(opts).map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}
        </dl></div>`, force);
  }
  draw(true);

  main.addEventListener("click", async (e) => {
    const btn = e.target.closest("#rd-cancel");
    if (!btn) return;
    const ok = await confirmBox({ title: "Cancel restore", message: "Stop the running restore? The target database may be left partially restored.", button: "Cancel restore", danger: true });
    if (!ok) return;
    await busy(btn, async () => {
      try {
        await post("/restores/" + id + "/cancel");
        toast("Cancellation requested", "info");
      } catch (err) { toastErr(err); }
    });
  });
  $("#rd-copy-log", ctx.el).addEventListener("click", () => copyText($("#rd-log", ctx.el).textContent));

  const log = attachLog(ctx, $("#rd-log", ctx.el), "/restores/" + id + "/log", running);
  let wasLive = running();
  poll(ctx, async () => {
    if (!wasLive) return;
    data = await get("/restores/" + id);
    if (!ctx.alive()) return;
    draw(false);
    if (!running()) {
      wasLive = false;
      if (log && typeof log.refresh === "function") await log.refresh();
      const st = data.restore.status;
      if (st === "success") toast("Restore #" + id + " finished successfully", "good", 4500, { page: true });
      else toast("Restore #" + id + " ended: " + st, st === "canceled" || st === "warning" ? "warn" : "bad", 4500, { page: true });
      draw(true);
    }
  }, 3000);
}
