// The restore drills: each drill with its sandbox, schedule and last result, and the results of
// every drill run below.
import { get, post, del, qs } from "../api.js";
import {
  html, setHTML, on, $, icon, badge, fmtAgo, fmtDate, statusBadge, drillRunBadge, describeCron, pager, patch, empty,
  toast, toastErr, confirmBox, dropdown, busy, hasModal,
} from "../ui.js";
import { drillRunsTable, fmtRTO } from "../components.js";
import { canOperate, navigate, poll, setTitle } from "../app.js";

export const title = "Restore drills";

const LIMIT = 20;

function lastResult(v) {
  if (v.running) return statusBadge("running");
  const l = v.last_run;
  if (!l) return html`<span class="muted">never run</span>`;
  return html`<a href="#/drill-runs/${l.id}">${drillRunBadge(l)}</a>
    <div class="muted small">${fmtAgo(l.started_at)}${l.run_dir ? " · " + l.run_dir : ""}</div>`;
}

function rowHTML(v, op) {
  const d = v.drill;
  const dbs = (d.databases || []).length ? d.databases.join(", ") : "all databases";
  const n = (d.assertions || []).length;
  return html`<tr data-key="drill-${d.id}">
    <td data-label="Drill"><a class="strong" href="#/drills/${d.id}/edit">${d.name}</a>${d.enabled ? "" : html` ${badge("Disabled", "neutral")}`}
      <div class="muted small"><a href="#/jobs/${d.job_id}/edit">${d.job_name || "#" + d.job_id}</a> · ${dbs}${n ? " · " + n + " assertion" + (n === 1 ? "" : "s") : ""}</div>
      ${v.problem ? html`<div class="text-bad small">${v.problem}</div>` : ""}</td>
    <td data-label="Sandbox">${d.target_server_name || "—"}${v.same_server ? html` ${badge("source server", "warn")}` : ""}</td>
    <td data-label="Schedule">${describeCron(d.schedule)}</td>
    <td data-label="Last result">${lastResult(v)}</td>
    <td data-label="Restore time">${v.last_run ? fmtRTO(v.last_run) : "—"}</td>
    <td data-label="Next run">${v.next_at ? fmtDate(v.next_at) : "—"}</td>
    ${op ? html`<td class="nowrap actions-cell">
      <button type="button" class="btn small" data-run="${d.id}" title="Drill the newest backup now" ${v.running || v.problem ? "disabled" : ""}>${icon("play")} Run</button>
      <button type="button" class="icon-btn" data-menu="${d.id}" aria-label="More actions for ${d.name}" aria-haspopup="menu">${icon("dots")}</button></td>` : ""}
  </tr>`;
}

export async function render(ctx) {
  const jobId = Number((ctx.query || {}).job_id) || 0;
  const op = canOperate();
  setHTML(ctx.el, html`<div class="page drills-page">
    <div class="page-head"><div><h1 id="drills-h">Restore drills</h1>
      <p class="muted">A drill restores a backup into temporary databases on a sandbox server, checks the copy (tables, row counts, your own queries) and drops it again, so you know the backups restore.</p></div>
      ${op ? html`<a class="btn primary" href="#/drills/new${jobId ? "?job=" + jobId : ""}">${icon("plus")} New drill</a>` : ""}</div>
    <div class="card"><div id="drills-list"><div class="muted pad">Loading…</div></div></div>
    <div class="card"><div class="card-head"><h2>Results</h2></div><div id="drills-results"></div></div>
  </div>`);
  const list = $("#drills-list", ctx.el);
  const results = $("#drills-results", ctx.el);
  let offset = 0;
  let views = [];
  let seq = 0;

  async function load(force) {
    const my = ++seq;
    const [vs, runs] = await Promise.all([
      get("/drills" + qs({ job_id: jobId })),
      get("/drill-runs" + qs({ job_id: jobId, limit: LIMIT, offset })),
    ]);
    if (my !== seq || !ctx.alive()) return;
    views = vs || [];
    if (jobId) {
      const name = (views[0] && views[0].drill.job_name) || (runs.items && runs.items[0] && runs.items[0].job_name);
      const t = "Restore drills" + (name ? " · " + name : "");
      $("#drills-h", ctx.el).textContent = t;
      setTitle(t);
    }
    if (force || !document.querySelector(".dropdown-menu")) {
      patch(list, views.length ? html`<div class="table-wrap"><table class="table drills-table">
          <thead><tr><th>Drill</th><th>Sandbox</th><th>Schedule</th><th>Last result</th><th>Restore time</th><th>Next run</th>${op ? html`<th></th>` : ""}</tr></thead>
          <tbody>${views.map((v) => rowHTML(v, op))}</tbody></table></div>`
        : empty("No restore drills yet. A drill restores a job's newest backup into a sandbox server on a schedule and checks that the data is all there.",
          "flask", op ? { href: "#/drills/new" + (jobId ? "?job=" + jobId : ""), label: "Create a drill" } : null), force);
    }
    const items = runs.items || [];
    patch(results, items.length ? html`${drillRunsTable(items)}${pager(runs.total, LIMIT, offset)}`
      : html`<div class="muted pad">No drill has run yet.</div>`, force);
  }

  on(list, "click", "[data-run]", async (e, btn) => {
    await busy(btn, async () => {
      try {
        const dr = await post("/drills/" + btn.dataset.run + "/run");
        toast("Drill started — #" + dr.id, "good");
        navigate("/drill-runs/" + dr.id);
      } catch (err) {
        toastErr(err);
      }
    });
  });
  on(list, "click", "[data-menu]", (e, btn) => {
    const v = views.find((x) => String(x.drill.id) === btn.dataset.menu);
    if (!v) return;
    const d = v.drill;
    dropdown(btn, [
      { label: "Edit", icon: "edit", action: () => navigate("/drills/" + d.id + "/edit") },
      { label: "Backups of the job", icon: "archive", action: () => navigate("/runs?job_id=" + d.job_id) },
      { label: "Delete drill", icon: "trash", danger: true, action: async () => {
        const ok = await confirmBox({ title: "Delete drill", message: html`Delete the drill <b>${d.name}</b>? Its results are kept.`, button: "Delete", danger: true });
        if (!ok) return;
        try {
          await del("/drills/" + d.id);
          toast("Drill deleted", "good");
          await load(true);
        } catch (err) { toastErr(err); }
      } },
    ]);
  });
  on(results, "click", "[data-offset]", (e, btn) => {
    e.preventDefault();
    offset = Math.max(0, Number(btn.dataset.offset) || 0);
    load(true).catch(toastErr);
  });

  await load(true);
  poll(ctx, async () => { if (!hasModal()) await load(false); }, 5000);
}
