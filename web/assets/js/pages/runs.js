// The run list ("Backups"): every backup of every job, filtered and paged, refreshed while a
// shown run is still going.
import { get, qs } from "../api.js";
import {
  html, setHTML, on, $, icon, fmtDate, fmtBytes, fmtDur, runDuration, statusBadge, verifyBadge,
  pager, patch, debounce, empty, toastErr,
} from "../ui.js";
import { methodBadge, locationChips, drillBadge, jobChoices } from "../components.js";
import { poll, setTitle } from "../app.js";

export const title = "Backups";

const LIMIT = 50;

const STATUSES = [
  ["", "All statuses"], ["success", "Success"], ["partial", "Partial"], ["failed", "Failed"],
  ["running", "Running"], ["canceled", "Canceled"], ["deleted", "Deleted"],
];
const TYPES = [
  ["", "All types"], ["full", "Full"], ["incremental", "Incremental"], ["differential", "Differential"],
];
const METHODS = [
  ["", "All methods"], ["mysqldump", "mysqldump"], ["mydumper", "mydumper"], ["physical", "Physical"],
  ["pg_dump", "pg_dump"],
];

// The first line of a text, for one-line error cells (the full text is the hover title).
export function firstLine(text) {
  return String(text || "").split("\n")[0];
}

// The date range's ends as instants: From is the start of its local day, To the end of its own
// (the list asks for runs started before the next day's start).
export function dayStart(value, days = 0) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value || "");
  if (!m) return "";
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days).toISOString();
}

function whoStarted(run) {
  if (run.trigger === "schedule") return "scheduled";
  if (run.trigger === "import") return "imported from storage";
  return run.triggered_by || "manual";
}

function rowHTML(r) {
  const good = r.status === "success" || r.status === "partial";
  return html`<tr data-key="run-${r.id}">
    <td data-label="Backup"><a class="run-id" href="#/runs/${r.id}">#${r.id}</a>
      <div class="muted small">${fmtDate(r.started_at)}</div>
      <div class="muted small">${whoStarted(r)}</div></td>
    <td data-label="Job"><div class="strong">${r.job_name || "—"}</div><div class="muted small">${r.server_name}</div></td>
    <td data-label="Type">${methodBadge(r.method, r.type)}${r.encrypted ? html` <span class="lock" title="Encrypted">${icon("lock")}</span>` : ""}</td>
    <td data-label="Size"><div>${fmtBytes(r.size_bytes)}</div><div class="muted small">${r.raw_bytes ? fmtBytes(r.raw_bytes) + " raw" : ""}</div></td>
    <td data-label="Duration">${fmtDur(runDuration(r))}</td>
    <td data-label="Status">${statusBadge(r.status)}${r.status !== "success" && r.error
      ? html`<div class="${"run-error one-line" + (r.status === "partial" ? " warn" : "")}" title="${r.error}">${firstLine(r.error)}</div>` : ""}</td>
    <td data-label="Stored at">${locationChips(r.locations || [])}</td>
    <td data-label="Integrity">${good ? html`<div class="integrity">${verifyBadge(r.verify_status, r.verify_msg)}${drillBadge(r.drill_status)}</div>` : ""}</td>
  </tr>`;
}

export async function render(ctx) {
  setTitle("Backups");
  const q = ctx.query || {};
  const state = {
    job_id: Number(q.job_id) || 0,
    status: q.status || "",
    method: "",
    server_id: 0,
    storage_id: 0,
    type: "",
    from: "",
    to: "",
    q: "",
    offset: 0,
  };
  setHTML(ctx.el, html`<div class="page runs-page">
    <div class="page-head"><h1>Backups</h1></div>
    <div class="card">
      <button type="button" class="btn filters-toggle" id="runs-filters-toggle" aria-expanded="false" aria-controls="runs-filters">${icon("sliders")}<span>Filters</span><span class="badge info" id="runs-filter-count" hidden></span></button>
      <form class="filters runs-filters folded" id="runs-filters" role="search">
        <label class="field"><span class="label">Job</span><select name="job_id" id="runs-job"><option value="0">All jobs</option></select></label>
        <label class="field"><span class="label">Status</span><select name="status" id="runs-status">
          ${STATUSES.map(([v, l]) => html`<option value="${v}" ${v === state.status ? "selected" : ""}>${l}</option>`)}
        </select></label>
        <label class="field"><span class="label">Method</span><select name="method" id="runs-method">
          ${METHODS.map(([v, l]) => html`<option value="${v}">${l}</option>`)}
        </select></label>
        <label class="field"><span class="label">Server</span><select name="server_id" id="runs-server"><option value="0">All servers</option></select></label>
        <label class="field"><span class="label">Storage</span><select name="storage_id" id="runs-storage"><option value="0">All storages</option></select></label>
        <label class="field"><span class="label">Type</span><select name="type" id="runs-type">
          ${TYPES.map(([v, l]) => html`<option value="${v}">${l}</option>`)}
        </select></label>
        <label class="field"><span class="label">From</span><input type="date" name="from" id="runs-from"></label>
        <label class="field"><span class="label">To</span><input type="date" name="to" id="runs-to"></label>
        <label class="field grow"><span class="label">Search</span><input type="search" name="q" id="runs-q"
          placeholder="Search by job, server, directory..." autocomplete="off"></label>
      </form>
      <div id="runs-body"><div class="muted pad">Loading…</div></div>
    </div>
  </div>`);
  const body = $("#runs-body", ctx.el);
  let seq = 0;
  let live = false;

  async function load(force) {
    const my = ++seq;
    const page = await get("/runs" + qs({ job_id: state.job_id, status: state.status, method: state.method,
      server_id: state.server_id, storage_id: state.storage_id, type: state.type,
      since: dayStart(state.from), until: dayStart(state.to, 1), q: state.q, limit: LIMIT, offset: state.offset }));
    if (my !== seq || !ctx.alive()) return;
    const items = page.items || [];
    live = items.some((r) => r.status === "running" || r.status === "queued");
    const filtered = state.job_id || state.status || state.method || state.server_id || state.storage_id ||
      state.type || state.from || state.to || state.q;
    let content;
    if (!items.length) {
      content = filtered ? empty("No backups match the filters", "archive")
        : empty("No backups yet — run a backup job to create one.", "archive", { href: "#/jobs", label: "Backup jobs" });
    } else {
      content = html`<div class="table-wrap"><table class="table runs-table">
        <thead><tr><th>Backup</th><th>Job</th><th>Type</th><th>Size</th><th>Duration</th><th>Status</th><th>Stored at</th><th>Integrity</th></tr></thead>
        <tbody>${items.map(rowHTML)}</tbody></table></div>
        ${page.total > LIMIT ? pager(page.total, LIMIT, state.offset) : ""}`;
    }
    patch(body, content, force);
  }

  // On a phone the filters fold behind one button that says how many are set.
  const FILTER_KEYS = ["job_id", "status", "method", "server_id", "storage_id", "type", "from", "to", "q"];
  const toggle = $("#runs-filters-toggle", ctx.el);
  const countBadge = $("#runs-filter-count", ctx.el);
  const filterForm = $("#runs-filters", ctx.el);
  function showFilterCount() {
    const n = FILTER_KEYS.filter((k) => state[k]).length;
    countBadge.hidden = n === 0;
    countBadge.textContent = String(n);
    toggle.setAttribute("aria-label", n ? `Filters, ${n} set` : "Filters");
  }
  toggle.addEventListener("click", () => {
    const open = filterForm.classList.toggle("folded") === false;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) filterForm.querySelector("select, input")?.focus();
  });
  showFilterCount();

  function reload() {
    showFilterCount();
    state.offset = 0;
    load(true).catch(toastErr);
  }

  const jobSel = $("#runs-job", ctx.el);
  $(".runs-filters", ctx.el).addEventListener("submit", (e) => e.preventDefault());
  $("#runs-status", ctx.el).addEventListener("change", (e) => { state.status = e.target.value; reload(); });
  $("#runs-method", ctx.el).addEventListener("change", (e) => { state.method = e.target.value; reload(); });
  jobSel.addEventListener("change", (e) => { state.job_id = Number(e.target.value) || 0; reload(); });
  const serverSel = $("#runs-server", ctx.el);
  const storageSel = $("#runs-storage", ctx.el);
  serverSel.addEventListener("change", (e) => { state.server_id = Number(e.target.value) || 0; reload(); });
  storageSel.addEventListener("change", (e) => { state.storage_id = Number(e.target.value) || 0; reload(); });
  $("#runs-type", ctx.el).addEventListener("change", (e) => { state.type = e.target.value; reload(); });
  // A half-typed date is empty to the page; the list changes once a whole day is set or cleared.
  for (const key of ["from", "to"]) {
    $("#runs-" + key, ctx.el).addEventListener("change", (e) => {
      if (e.target.value === state[key]) return;
      state[key] = e.target.value;
      reload();
    });
  }
  const search = debounce(() => { state.q = $("#runs-q", ctx.el).value.trim(); reload(); }, 350);
  $("#runs-q", ctx.el).addEventListener("input", search);
  on(body, "click", "[data-offset]", (e, btn) => {
    e.preventDefault();
    state.offset = Math.max(0, Number(btn.dataset.offset) || 0);
    load(true).then(() => body.scrollIntoView({ block: "start" })).catch(toastErr);
  });

  // The job filter offers the first jobs by name (and the one asked for); a fleet's other jobs are
  // found through the search box, which matches job names too.
  jobChoices(state.job_id).then(({ jobs, more }) => {
    if (!ctx.alive()) return;
    const opts = jobs.map((j) => html`<option value="${j.id}" ${j.id === state.job_id ? "selected" : ""}>${j.name}</option>`);
    setHTML(jobSel, html`<option value="0">All jobs</option>${opts}${more > 0
      ? html`<option disabled value="">${`… ${more} more jobs: type a name into Search`}</option>` : ""}`);
  }).catch(toastErr);

  const byName = (a, b) => String(a.name).localeCompare(String(b.name));
  Promise.all([get("/servers"), get("/storages")]).then(([servers, storages]) => {
    if (!ctx.alive()) return;
    setHTML(serverSel, html`<option value="0">All servers</option>${(servers || []).slice().sort(byName)
      .map((v) => html`<option value="${v.id}">${v.name}</option>`)}`);
    setHTML(storageSel, html`<option value="0">All storages</option>${(storages || []).slice().sort(byName)
      .map((v) => html`<option value="${v.id}">${v.name}</option>`)}`);
  }).catch(toastErr);

  await load(true);
  poll(ctx, async () => { if (live) await load(false); }, 4000);
}
