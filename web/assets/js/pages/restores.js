// The restore list: every restore with its outcome, and a dialog that finds a backup to restore.
import { get, qs } from "../api.js";
import {
  html, setHTML, on, $, fmtDate, fmtBytes, fmtDur, runDuration, statusBadge, pager, patch, empty,
  modal, toastErr,
} from "../ui.js";
import { methodBadge, jobChoices } from "../components.js";
import { canOperate, poll, setTitle } from "../app.js";
import { firstLine } from "./runs.js";

export const title = "Restores";

const LIMIT = 50;

// The options of a restore record: stored as the request's JSON object.
export function restoreOptions(r) {
  const o = r && r.options;
  if (o && typeof o === "object") return o;
  try {
    return JSON.parse(o || "{}") || {};
  } catch {
    return {};
  }
}

function kindHTML(r) {
  const pitr = restoreOptions(r).pitr;
  return html`${r.kind === "physical" ? "Physical" : "Logical"}${pitr ? html` <span class="badge info">PITR</span>` : ""}`;
}

function rowHTML(r) {
  return html`<tr data-key="restore-${r.id}">
    <td data-label="Restore"><a href="#/restores/${r.id}">#${r.id}</a><div class="muted small">${fmtDate(r.started_at)}</div></td>
    <td data-label="Backup">${r.run_id ? html`<a href="#/runs/${r.run_id}">${r.job_name || "#" + r.run_id}</a>` : html`<span>${r.job_name || "—"}</span>`}</td>
    <td data-label="Kind">${kindHTML(r)}</td>
    <td data-label="Target server">${r.target_server_name || "—"}</td>
    <td data-label="User">${r.username || "—"}</td>
    <td data-label="Duration">${fmtDur(runDuration(r))}</td>
    <td data-label="Status">${statusBadge(r.status)}${r.error ? html`<div class="run-error one-line${r.status === "warning" ? " warn" : ""}" title="${r.error}">${firstLine(r.error)}</div>` : ""}</td>
  </tr>`;
}

async function newRestoreDialog() {
  const { jobs, more } = await jobChoices();
  const body = html`<div class="new-restore">
    <label class="field"><span class="label">Backup job</span><select id="nr-job">
      <option value="0">All jobs</option>
      ${jobs.map((j) => html`<option value="${j.id}">${j.name} · ${j.server_name}</option>`)}
      ${more > 0 ? html`<option disabled value="">${`… ${more} more jobs: start from a job's backups on the Backups page`}</option>` : ""}
    </select></label>
    <div id="nr-list" class="nr-list"><div class="muted pad">Loading…</div></div>
    <p class="muted small">To recover to a point in time, use <a href="#/pitr">Binlog / WAL &amp; PITR</a>.</p>
  </div>`;
  const m = modal({ title: "New restore", body, size: "large" });
  const root = m.el;
  const list = $("#nr-list", root);
  let seq = 0;
  async function load() {
    const my = ++seq;
    const jobId = Number($("#nr-job", root).value) || 0;
    const page = await get("/runs" + qs({ job_id: jobId, live: 1, limit: 30 }));
    if (my !== seq) return;
    const runs = (page.items || []).filter((r) => r.status === "success" || r.status === "partial");
    if (!runs.length) {
      setHTML(list, html`<div class="muted pad">No restorable backups for this job yet.</div>`);
      return;
    }
    setHTML(list, html`<table class="table compact"><thead><tr><th>Backup</th><th class="hide-sm">Job</th><th class="hide-sm">Type</th><th>Size</th><th></th></tr></thead><tbody>
      ${runs.map((r) => html`<tr><td>#${r.id}<div class="muted small">${fmtDate(r.started_at)}</div></td>
        <td class="hide-sm">${r.job_name}</td><td class="hide-sm">${methodBadge(r.method, r.type)}</td><td class="nowrap">${fmtBytes(r.size_bytes)}</td>
        <td><a class="btn small primary" href="#/runs/${r.id}/restore">Restore</a></td></tr>`)}
    </tbody></table>`);
  }
  $("#nr-job", root).addEventListener("change", () => load().catch(toastErr));
  load().catch(toastErr);
}

export async function render(ctx) {
  setTitle("Restores");
  const op = canOperate();
  setHTML(ctx.el, html`<div class="page restores-page">
    <div class="page-head"><div><h1>Restores</h1>
      <p class="muted">Restore history — start a new restore from a backup of any job</p></div>
      ${op ? html`<button type="button" class="btn primary" id="new-restore">New restore</button>` : ""}</div>
    <div class="card"><div id="restores-body"><div class="muted pad">Loading…</div></div></div>
  </div>`);
  const body = $("#restores-body", ctx.el);
  let offset = 0;
  let live = false;
  let seq = 0;
  async function load(force) {
    const my = ++seq;
    const page = await get("/restores" + qs({ limit: LIMIT, offset }));
    if (my !== seq || !ctx.alive()) return;
    const items = page.items || [];
    live = items.some((r) => r.status === "running");
    const content = items.length
      ? html`<div class="table-wrap"><table class="table restores-table"><thead><tr><th>Restore</th><th>Backup</th><th>Kind</th><th>Target server</th><th>User</th><th>Duration</th><th>Status</th></tr></thead>
        <tbody>${items.map(rowHTML)}</tbody></table></div>${page.total > LIMIT ? pager(page.total, LIMIT, offset) : ""}`
      : empty("No restores yet. Test your backups regularly — a restore drill restores one into a sandbox on a schedule and checks it.",
        "restore", op ? { href: "#/drills/new", label: "Set up a restore drill" } : null);
    patch(body, content, force);
  }
  on(body, "click", "[data-offset]", (e, btn) => {
    e.preventDefault();
    offset = Math.max(0, Number(btn.dataset.offset) || 0);
    load(true).catch(toastErr);
  });
  if (op) $("#new-restore", ctx.el).addEventListener("click", () => newRestoreDialog().catch(toastErr));
  await load(true);
  poll(ctx, async () => { if (live) await load(false); }, 4000);
}
