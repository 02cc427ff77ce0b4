// One drill run: its outcome, the checks on the restored copy, live progress and log.
import { get, post } from "../api.js";
import {
  html, setHTML, $, icon, badge, fmtDate, fmtDur, runDuration, statusBadge, drillRunBadge, drillWarned, patch, toast, toastErr, confirmBox,
  busy, copyText,
} from "../ui.js";
import { taskList, attachLog, fmtRTO } from "../components.js";
import { canOperate, navigate, poll, setTitle } from "../app.js";

export const title = "Drill";

const CHECK_LABEL = {
  restore: "Restore",
  tables: "Tables",
  rows: "Row counts",
  integrity: "Integrity",
  sql: "Assertion",
  rto: "Restore time",
  cleanup: "Cleanup",
};

function ms(v) {
  return v > 0 ? fmtDur(v / 1000) : "—";
}

function checksHTML(r) {
  const checks = r.checks || [];
  if (!checks.length)
    return html`<div class="muted pad">${r.status === "running" ? "The checks run once the backup is restored." : "No check ran."}</div>`;
  return html`<div class="table-wrap"><table class="table checks-table"><thead><tr><th>Check</th><th>Database</th><th>Expected</th><th>Result</th><th>Status</th></tr></thead><tbody>
    ${checks.map((c, i) => html`<tr data-key="check-${i}"><td>${c.name || CHECK_LABEL[c.kind] || c.kind}</td><td>${c.database || "—"}</td>
      <td class="mono small">${c.expected || "—"}</td><td class="mono small">${c.actual || "—"}</td>
      <td>${statusBadge(c.status)}${c.message ? html`<div class="small pre-wrap">${c.message}</div>` : ""}
        ${(c.tables || []).length ? html`<details class="check-tables"><summary>${c.tables.length} table(s)</summary>
          <table class="table compact"><thead><tr><th>Table</th><th>Backup</th><th>Copy</th></tr></thead><tbody>
          ${c.tables.map((t) => html`<tr><td>${t.table}</td><td>${t.expected}</td><td>${t.actual < 0 ? badge("missing", "bad") : String(t.actual)}</td></tr>`)}
          </tbody></table></details>` : ""}</td></tr>`)}
  </tbody></table></div>`;
}

function mainHTML(data, op, drillExists) {
  const r = data.drill_run;
  const running = r.status === "running";
  const passed = r.status === "passed";
  const warned = drillWarned(r);
  const checks = r.checks || [];
  const nPassed = checks.filter((c) => c.status === "passed" || c.status === "ok").length;
  const nFailed = checks.filter((c) => c.status === "failed").length;
  const errKind = passed ? "warn" : r.status === "canceled" ? "info" : "bad";
  return html`
    <div class="page-head"><div>
      <h1>${r.drill_name || "Drill"} <span class="muted">#${r.id}</span> ${drillRunBadge(r)}</h1>
      <p class="muted">${r.job_name} · <span class="mono">${r.run_dir || "—"}</span> → ${r.target_server_name || "—"} · ${fmtDate(r.started_at)}</p></div>
      ${op ? html`<div class="actions">
        ${running ? html`<button type="button" class="btn danger" data-act="cancel">${icon("stop")} Cancel</button>` : ""}
        ${!running && drillExists ? html`<a class="btn" href="#/drills/${r.drill_id}/edit">${icon("edit")} Edit drill</a>
          ${r.run_id ? html`<button type="button" class="btn primary" data-act="again" title="Drill the same backup again">${icon("refresh")} Run again</button>` : ""}` : ""}
      </div>` : ""}
    </div>
    ${passed && !warned ? html`<div class="alert text good">The backup restores.${r.summary ? html` <span>${r.summary}</span>` : ""}</div>` : ""}
    ${warned ? html`<div class="alert text warn dr-warning" role="status">The backup restores, with warnings: ${checks.filter((c) => c.status === "warning").map((c) => (c.database && c.kind !== "sql" ? c.database + ": " : "") + (c.name || c.kind)).join(", ")}. See the checks below.${r.summary ? html` <span>${r.summary}</span>` : ""}</div>` : ""}
    ${r.error ? html`<div class="alert text ${errKind}" role="${errKind === "bad" ? "alert" : "status"}"><pre class="pre-wrap">${r.error}</pre></div>` : ""}
    ${!running && (r.leftover || []).length ? html`<div class="alert text warn">These temporary databases are still on the sandbox: <span class="mono">${r.leftover.join(", ")}</span>.
      Brevane tries again to drop them when it restarts; you may also drop them by hand.</div>` : ""}
    ${data.task ? html`<div class="card"><div class="card-head"><h2>Progress</h2></div>${taskList([data.task])}</div>` : ""}
    <div class="card"><div class="card-head"><h2>Details</h2></div><dl class="kv">
      <dt>Drill</dt><dd>${r.drill_id ? html`<a href="#/drills/${r.drill_id}/edit">${r.drill_name}</a>` : r.drill_name || "—"}</dd>
      <dt>Backup</dt><dd>${r.run_id ? html`<a href="#/runs/${r.run_id}">${r.run_dir || "#" + r.run_id}</a>` : r.run_dir || "—"} <span class="muted">${r.job_name}</span></dd>
      <dt>Sandbox</dt><dd>${r.target_server_name || "—"}</dd>
      <dt>Trigger</dt><dd>${r.trigger === "schedule" ? "Schedule" : "Manual · " + (r.triggered_by || "")}</dd>
      <dt>Time</dt><dd>${fmtDate(r.started_at)} → ${r.finished_at ? fmtDate(r.finished_at) : "…"} (${fmtDur(runDuration(r))})</dd>
      <dt>Restore time</dt><dd>${fmtRTO(r)} <span class="muted small">download and load</span></dd>
      <dt>Check time</dt><dd>${ms(r.check_ms)}</dd>
      <dt>Checks</dt><dd>${nPassed} passed, ${nFailed} failed</dd>
    </dl></div>
    <div class="card"><div class="card-head"><h2>Databases</h2></div>
      ${(r.databases || []).length ? html`<div class="table-wrap"><table class="table"><thead><tr><th>Database</th><th>Temporary copy</th><th>Tables</th><th>Rows</th></tr></thead><tbody>
        ${r.databases.map((x) => html`<tr><td>${x.name}</td><td class="mono small">${x.temp || "—"}</td><td>${x.tables ? String(x.tables) : "—"}</td><td>${x.rows ? x.rows.toLocaleString() : "—"}</td></tr>`)}
      </tbody></table></div>` : html`<div class="muted pad">—</div>`}</div>
    <div class="card"><div class="card-head"><h2>Checks</h2></div>${checksHTML(r)}</div>`;
}

export async function render(ctx) {
  const id = Number(ctx.params.id);
  setTitle([{ label: "Restore drills", href: "#/drills" }, { label: "Drill #" + id }]);
  let data = await get("/drill-runs/" + id);
  let drillExists = false;
  if (data.drill_run.drill_id) {
    drillExists = await get("/drills/" + data.drill_run.drill_id).then(() => true, () => false);
  }
  if (!ctx.alive()) return;
  const op = canOperate();
  setHTML(ctx.el, html`<div class="page drill-run"><div id="dr-main"></div>
    <div class="card log-card"><div class="card-head"><h2>Log</h2><button type="button" class="btn small" id="dr-copy">Copy</button></div>
      <pre class="log" id="dr-log" tabindex="0"></pre></div></div>`);
  const main = $("#dr-main", ctx.el);
  const running = () => data.drill_run.status === "running";
  const draw = (force) => patch(main, mainHTML(data, op, drillExists), force);
  draw(true);
  const log = attachLog(ctx, $("#dr-log", ctx.el), "/drill-runs/" + id + "/log", running);
  $("#dr-copy", ctx.el).addEventListener("click", () => copyText($("#dr-log", ctx.el).textContent));

  let wasRunning = running();
  poll(ctx, async () => {
    if (!wasRunning) return;
    const y = window.scrollY;
    data = await get("/drill-runs/" + id);
    if (!ctx.alive()) return;
    draw(false);
    window.scrollTo(0, y);
    if (!running()) {
      wasRunning = false;
      draw(true);
      window.scrollTo(0, y);
      if (log && log.refresh) await log.refresh();
      const st = data.drill_run.status;
      if (st === "passed" && drillWarned(data.drill_run)) toast("Drill #" + id + " passed with warnings", "warn");
      else if (st === "passed") toast("Drill #" + id + " passed", "good");
      else toast("Drill #" + id + " ended: " + st, st === "canceled" ? "warn" : "bad");
    }
  }, 3000);

  main.addEventListener("click", async (e) => {
    const btn = e.target.closest("[data-act]");
    if (!btn) return;
    const r = data.drill_run;
    if (btn.dataset.act === "cancel") {
      const ok = await confirmBox({ title: "Cancel drill", message: "Stop the running drill? Its temporary databases are dropped.", button: "Cancel drill", danger: true });
      if (!ok) return;
      await busy(btn, async () => {
        try {
          await post("/drill-runs/" + id + "/cancel");
          toast("Cancellation requested", "info");
        } catch (err) { toastErr(err); }
      });
    } else if (btn.dataset.act === "again") {
      await busy(btn, async () => {
        try {
          const dr = await post("/drills/" + r.drill_id + "/run", { run_id: r.run_id });
          toast("Drill started — #" + dr.id, "good");
          navigate("/drill-runs/" + dr.id);
        } catch (err) { toastErr(err); }
      });
    }
  });
}
