// The start page: warnings, the getting-started checklist, counters, running tasks, the chart of
// the last 14 days, the jobs' freshness rows and the newest runs. A fleet has thousands of jobs:
// the page draws a few warnings at a time and asks for one page of job rows, by default (once there
// is more than a page of jobs) those that need a person, with a search box over all of them.

import { get, qs } from "../api.js";
import { html, raw, setHTML, on, icon, fmtDate, fmtAgo, fmtBytes, statusBadge, patch, debounce, empty, pager, toastErr } from "../ui.js";
import { methodBadge, locationChips, taskList } from "../components.js";
import { canOperate, poll } from "../app.js";

export const title = "Dashboard";

const ONBOARDING_KEY = "brevane-onboarding-dismissed";
export const JOB_PAGE = 25;
// Warnings drawn at first, and how many more each "Show more" adds.
export const WARN_FIRST = 5;
const WARN_STEP = 20;

function dismissed() {
  try {
    return localStorage.getItem(ONBOARDING_KEY) === "1";
  } catch {
    return false;
  }
}

function plural(n, word) {
  return n + " " + word + (n === 1 ? "" : "s");
}

// ---- chart ----

// The top of the value axis: 4 for small days, else the first of 1, 2, 2.5, 5 and 10 times the
// power of ten at or below the largest day that reaches it.
export function scaleTop(max) {
  if (max <= 4) return 4;
  const p = Math.pow(10, Math.floor(Math.log10(max)));
  for (const f of [1, 2, 2.5, 5, 10]) {
    if (f * p >= max) return f * p;
  }
  return 10 * p;
}

function fmtTick(v) {
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

// A bar with rounded top corners (the bar that ends the stack).
function roundedTop(x, y, w, h) {
  const r = Math.min(3, w / 2, h);
  return (
    `M${x},${y + h}V${y + r}Q${x},${y} ${x + r},${y}` +
    `H${x + w - r}Q${x + w},${y} ${x + w},${y + r}V${y + h}Z`
  );
}

function dayLabel(day) {
  // "2026-03-07" -> "03-07"
  return String(day || "").slice(5);
}

export function chartSVG(daily, width) {
  const W = Math.max(300, Math.round(width || 0));
  const H = 190;
  const left = 30, right = 6, top = 10, bottom = 22;
  const plotH = H - top - bottom;
  const plotW = W - left - right;
  const days = daily || [];
  const max = days.reduce((m, d) => Math.max(m, (d.success || 0) + (d.failed || 0)), 0);
  const topV = scaleTop(max);
  const y = (v) => top + plotH - (v / topV) * plotH;
  const slot = days.length ? plotW / days.length : plotW;
  const barW = Math.min(26, slot * 0.62);
  const every = W < 420 ? 3 : 2;
  const last = days.length - 1;
  let out = "";
  for (const v of [0, topV / 2, topV]) {
    const yy = y(v).toFixed(1);
    out += `<line class="dash-grid" x1="${left}" x2="${W - right}" y1="${yy}" y2="${yy}"/>`;
    out += `<text class="dash-axis" x="${left - 6}" y="${yy}" dy="0.32em" text-anchor="end">${fmtTick(v)}</text>`;
  }
  days.forEach((d, i) => {
    const s = d.success || 0;
    const f = d.failed || 0;
    const x = left + i * slot + (slot - barW) / 2;
    const cx = (left + i * slot + slot / 2).toFixed(1);
    let bars = "";
    const sh = (s / topV) * plotH;
    const fh = (f / topV) * plotH;
    const gap = s > 0 && f > 0 ? 2 : 0;
    if (s > 0) {
      const yy = top + plotH - sh;
      bars +=
        f > 0
          ? `<rect class="dash-bar-ok" x="${x.toFixed(1)}" y="${yy.toFixed(1)}" width="${barW.toFixed(1)}" height="${sh.toFixed(1)}"/>`
          : `<path class="dash-bar-ok" d="${roundedTop(x, yy, barW, sh)}"/>`;
    }
    if (f > 0) {
      const yy = top + plotH - sh - gap - fh;
      bars += `<path class="dash-bar-bad" d="${roundedTop(x, yy, barW, fh)}"/>`;
    }
    const tip = `${d.day}: ${s} success, ${f} failed / partial, ${fmtBytes(d.bytes || 0)}`;
    out +=
      `<g class="dash-day" data-day="${escAttr(d.day)}"><title>${escAttr(tip)}</title>` +
      `<rect class="dash-hit" x="${(left + i * slot).toFixed(1)}" y="${top}" width="${slot.toFixed(1)}" height="${plotH}"/>` +
      bars +
      `</g>`;
    if ((last - i) % every === 0) {
      out += `<text class="dash-axis" x="${cx}" y="${H - 6}" text-anchor="middle">${escAttr(dayLabel(d.day))}</text>`;
    }
  });
  return (
    `<svg class="dash-chart-svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" ` +
    `aria-label="Backups per day, last 14 days">${out}</svg>`
  );
}

function escAttr(s) {
  return String(s ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function chartTable(daily) {
  const rows = [...(daily || [])].reverse();
  return html`<div class="table-wrap"><table class="table dash-table">
    <thead><tr><th>Date</th><th>Success</th><th>Failed / partial</th><th>Size</th></tr></thead>
    <tbody>${rows.map(
      (d) => html`<tr><td>${d.day}</td><td>${String(d.success || 0)}</td><td>${String(d.failed || 0)}</td><td>${fmtBytes(d.bytes || 0)}</td></tr>`,
    )}</tbody></table></div>`;
}

// ---- sections ----

// A warning box links to what it tells of. Only a warning that was not shown before is an alert:
// the boxes are drawn again at every refresh, and a screen reader would read them all each time.
function warningsHTML(list, targets, shown, seen) {
  const all = list || [];
  const hidden = all.length - shown;
  const box = (w, i) => {
    const t = (targets || [])[i] || {};
    const href = t.job_id ? "#/runs?job_id=" + t.job_id : t.drill_run_id ? "#/drill-runs/" + t.drill_run_id : "";
    const label = t.job_id ? "Open its backups" : "Open the drill run";
    return html`<div class="alert warn dash-warning" ${seen.has(w) ? "" : raw('role="alert"')}>${icon("alert")}<span class="grow">${w}</span>${
      href ? html`<a class="btn small" href="${href}">${label}</a>` : ""}</div>`;
  };
  return html`${all.slice(0, shown).map(box)}${hidden > 0
    ? html`<div class="dash-warn-more"><span class="muted">${plural(hidden, "more warning")}</span>
        <button type="button" class="btn small" data-act="more-warnings">Show ${String(Math.min(WARN_STEP, hidden))} more</button></div>`
    : ""}`;
}

function onboardingHTML(stats, restores) {
  if (dismissed()) return html``;
  const op = canOperate();
  const steps = [
    { done: stats.servers > 0, text: "Add a database server", btn: "Add server", href: "#/servers", all: false },
    {
      done: stats.storages > 0,
      text: "Add a storage (local folder, S3, Google Drive, OneDrive, FTP…)",
      btn: "Add storage",
      href: "#/storages",
      all: false,
    },
    { done: stats.jobs > 0, text: "Create a backup job with a schedule", btn: "New job", href: "#/jobs/new", all: false },
    { done: stats.last_success_at > 0, text: "Run the first successful backup", btn: "Run a job", href: "#/jobs", all: true },
    { done: restores > 0, text: "Test a restore (into a new database name)", btn: "Pick a backup", href: "#/runs", all: true },
  ];
  const done = steps.filter((s) => s.done).length;
  if (done === steps.length) return html``;
  const first = steps.findIndex((s) => !s.done);
  return html`<section class="card dash-onboarding" aria-labelledby="dash-onb-h">
    <div class="card-head">
      <h3 id="dash-onb-h">Getting started</h3>
      <span class="muted dash-onb-count grow">${done}/5 done</span>
      <button type="button" class="btn small ghost" data-act="hide-onboarding">Hide</button>
    </div>
    <ol class="dash-steps">${steps.map(
      (s, i) => html`<li class="${s.done ? "dash-step done" : "dash-step"}">
        <span class="dash-step-mark" aria-hidden="true">${icon(s.done ? "check" : "clock")}</span>
        <span class="dash-step-text">${s.text}${s.done ? html`<span class="sr-only"> (done)</span>` : ""}</span>
        ${i === first && (op || s.all) ? html`<a class="btn small primary" href="${s.href}">${s.btn}</a>` : ""}
      </li>`,
    )}</ol>
  </section>`;
}

function cardsHTML(st) {
  const last = st.last_success_at > 0 ? new Date(st.last_success_at * 1000) : null;
  const card = (key, label, value, sub) =>
    html`<div class="card stat dash-stat" data-stat="${key}"><span class="label">${label}</span><span class="value">${value}</span><span class="dash-stat-sub">${sub}</span></div>`;
  return html`<div class="grid cols-5 dash-cards">
    ${card("jobs", "Enabled jobs", `${st.jobs_enabled} / ${st.jobs}`, html`<span class="muted">${plural(st.servers, "server")} · ${plural(st.storages, "storage")}</span>`)}
    ${card("backups", "Backups", String(st.backups), html`<span class="muted">currently retained</span>`)}
    ${card("stored", "Stored size", fmtBytes(st.stored_bytes), html`<span class="muted">total across all storages</span>`)}
    ${card(
      "day",
      "Last 24 hours",
      `${st.success_24h} OK`,
      st.failed_24h > 0 ? html`<span class="dash-bad">${st.failed_24h} failed</span>` : html`<span class="muted">no failures</span>`,
    )}
    ${card("last", "Last success", last ? fmtAgo(last) : "—", html`<span class="muted">${last ? fmtDate(last) : "none yet"}</span>`)}
  </div>`;
}

function nextBadge(type) {
  if (type === "incremental") return html` <span class="badge info">incr</span>`;
  if (type === "differential") return html` <span class="badge info">diff</span>`;
  return "";
}

function jobsHTML(rows, view) {
  if (!rows.length && view.q) return empty("No jobs match the search", "clock");
  if (!rows.length && view.mode === "attention") return empty("Nothing needs attention: every job is on time", "check");
  if (!rows.length) {
    return empty("No backup jobs yet", "clock", canOperate() ? { href: "#/jobs/new", label: "Create a job", icon: "plus" } : null);
  }
  return html`<div class="table-wrap"><table class="table stack dash-jobs">
    <thead><tr><th>Job</th><th class="col-opt">Server</th><th>Method</th><th>Last run</th><th class="col-opt">Last success</th><th>Next run</th></tr></thead>
    <tbody>${rows.map((j) => {
      const lastAt = j.last_at ? new Date(j.last_at) : null;
      const last = j.running
        ? statusBadge("running", "running")
        : j.last_status
          ? html`${statusBadge(j.last_status)} <span class="muted nowrap">${lastAt ? fmtAgo(lastAt) : ""}</span>`
          : html`<span class="muted">never run</span>`;
      return html`<tr data-job="${j.id}">
        <td data-label=""><a href="#/runs?job_id=${j.id}" class="strong">${j.name}</a>
          ${!j.enabled ? html` <span class="badge neutral">disabled</span>` : ""}
          ${j.stale ? html` <span class="badge bad" title="${"No successful backup within the expected window — one was due by " + fmtDate(new Date(j.due_at))}">overdue</span>` : ""}
        </td>
        <td class="col-opt" data-label="Server">${j.server_name}</td>
        <td data-label="Method">${methodBadge(j.method)}</td>
        <td class="nowrap" data-label="Last run">${last}</td>
        <td class="col-opt nowrap" data-label="Last success">${j.last_success_at ? fmtAgo(new Date(j.last_success_at)) : "—"}</td>
        <td class="nowrap" data-label="Next run">${j.next_at ? html`${fmtDate(new Date(j.next_at))}${nextBadge(j.next_type)}` : html`<span class="muted">manual</span>`}</td>
      </tr>`;
    })}</tbody></table></div>
    ${pager(view.total, JOB_PAGE, view.offset)}`;
}

function recentHTML(runs) {
  if (!runs.length) return empty("No backups yet", "archive");
  return html`<div class="table-wrap"><table class="table stack dash-recent">
    <thead><tr><th>Backup</th><th>Job</th><th class="col-opt">Method</th><th class="col-opt">Size</th><th>Status</th><th class="col-opt">Stored at</th></tr></thead>
    <tbody>${runs.map(
      (r) => html`<tr data-run="${r.id}">
        <td data-label=""><a href="#/runs/${r.id}" class="nowrap">#${r.id}</a> <span class="muted nowrap">${fmtDate(new Date(r.started_at))}</span></td>
        <td data-label="Job">${r.job_name}</td>
        <td class="col-opt" data-label="Method">${methodBadge(r.method, r.type)}</td>
        <td class="col-opt nowrap" data-label="Size">${r.size_bytes > 0 ? fmtBytes(r.size_bytes) : "—"}</td>
        <td data-label="Status">${statusBadge(r.status)}</td>
        <td class="col-opt" data-label="Stored at">${locationChips(r.locations || [])}</td>
      </tr>`,
    )}</tbody></table></div>`;
}

export async function render(ctx) {
  const el = ctx.el;
  const op = canOperate();
  setHTML(
    el,
    html`<div class="page-head">
        <div><h2>Overview</h2><p class="sub">Backup health across the whole system</p></div>
        ${op ? html`<div class="actions"><a class="btn primary" href="#/jobs/new">${icon("plus")} New backup job</a></div>` : ""}
      </div>
      <div data-part="warnings"></div>
      <div data-part="onboarding"></div>
      <div data-part="cards"></div>
      <section class="card dash-running" aria-labelledby="dash-run-h">
        <div class="card-head"><h3 id="dash-run-h">Running</h3><span class="muted">updates every 2 seconds</span></div>
        <div data-part="tasks"></div>
      </section>
      <section class="card dash-chart-card" aria-labelledby="dash-chart-h">
        <div class="card-head">
          <h3 id="dash-chart-h">Backups, last 14 days</h3>
          <span class="dash-legend"><span class="dash-key ok"></span>Success <span class="dash-key bad"></span>Failed / partial</span>
          <button type="button" class="btn small" data-act="chart-mode" aria-pressed="false">Show as table</button>
        </div>
        <div class="dash-chart" data-part="chart"></div>
      </section>
      <section class="card flush" aria-labelledby="dash-jobs-h">
        <div class="card-head"><h3 id="dash-jobs-h">Job status</h3>
          <div class="dash-jobs-tools" data-part="job-tools" hidden>
            <div class="segmented" role="radiogroup" aria-label="Which jobs">
              <label class="seg"><input type="radio" name="dash-jobs-mode" value="attention"><span>Needs attention · <strong data-part="attn-count">0</strong></span></label>
              <label class="seg"><input type="radio" name="dash-jobs-mode" value="all" checked><span>All jobs</span></label>
            </div>
            <input type="search" id="dash-jobs-q" aria-label="Search jobs" placeholder="Search by job or server…" autocomplete="off">
          </div>
          <a class="btn small" href="#/jobs">Manage jobs</a></div>
        <div data-part="jobs"></div>
      </section>
      <section class="card flush" aria-labelledby="dash-recent-h">
        <div class="card-head"><h3 id="dash-recent-h">Recent activity</h3><a class="btn small" href="#/runs">View all</a></div>
        <div data-part="recent"></div>
      </section>`,
  );
  const part = (n) => el.querySelector(`[data-part="${n}"]`);
  let data = null;
  let restores = 0;
  let asTable = false;
  let dailyKey = "";
  let chartWidth = 0;
  let warnShown = WARN_FIRST;
  // The job rows asked for: which jobs, the search and the page. The mode follows the fleet until
  // the user picks one.
  // It starts with those that need a person, so a fleet's first answer is the one to draw.
  const jobView = { mode: "attention", chosen: false, q: "", offset: 0, total: 0 };
  let seq = 0;

  const drawChart = (force) => {
    if (!data) return;
    const box = part("chart");
    if (asTable) {
      setHTML(box, chartTable(data.daily));
      return;
    }
    const w = box.clientWidth || 600;
    if (!force && Math.abs(w - chartWidth) <= 8 && box.firstElementChild) return;
    chartWidth = w;
    box.innerHTML = chartSVG(data.daily, w);
  };

  const drawOnboarding = () => {
    if (data) patch(part("onboarding"), onboardingHTML(data.stats, restores), true);
  };

  // The warnings already shown on this page: they are no news at the next refresh.
  let seenWarnings = new Set();
  const drawWarnings = () => {
    const list = data.warnings || [];
    if (patch(part("warnings"), warningsHTML(list, data.warning_targets, warnShown, seenWarnings)))
      seenWarnings = new Set(list.slice(0, warnShown));
  };

  const drawJobs = (force) => {
    const st = data.stats || {};
    part("job-tools").hidden = !(st.jobs > 0);
    part("attn-count").textContent = String(data.attention_total || 0);
    for (const r of el.querySelectorAll('input[name="dash-jobs-mode"]')) r.checked = r.value === jobView.mode;
    jobView.total = data.jobs_total || 0;
    patch(part("jobs"), jobsHTML(data.jobs || [], jobView), force);
  };

  const draw = (force) => {
    drawWarnings();
    drawOnboarding();
    patch(part("cards"), cardsHTML(data.stats));
    patch(part("tasks"), taskList(data.tasks || []));
    drawJobs(force);
    patch(part("recent"), recentHTML(data.recent || []));
    const key = JSON.stringify(data.daily || []);
    if (key !== dailyKey) {
      dailyKey = key;
      drawChart(true);
    }
  };

  const dashURL = () =>
    "/dashboard" +
    qs({ attention: jobView.mode === "attention" ? 1 : "", q: jobView.q, limit: JOB_PAGE, offset: jobView.offset });

  const load = async (force = false) => {
    const my = ++seq;
    let d = await get(dashURL());
    if (my !== seq || !ctx.alive()) return;
    // Only a fleet larger than one page leads with the jobs that need a person (while there are
    // any); a smaller one shows every job.
    const st0 = d.stats || {};
    if (!jobView.chosen && jobView.mode === "attention" && !(st0.jobs > JOB_PAGE && d.attention_total > 0)) {
      jobView.mode = "all";
      jobView.offset = 0;
      d = await get(dashURL());
      if (my !== seq || !ctx.alive()) return;
    }
    // A page emptied meanwhile falls back to the first.
    if (!(d.jobs || []).length && jobView.offset > 0) {
      jobView.offset = 0;
      d = await get(dashURL());
      if (my !== seq || !ctx.alive()) return;
    }
    data = d;
    draw(force);
    const st = d.stats || {};
    if (st.servers > 0 && st.storages > 0 && st.jobs > 0 && st.last_success_at > 0) {
      try {
        const r = await get("/restores?limit=1");
        restores = r.total || 0;
      } catch {
        restores = 0;
      }
    } else {
      restores = 0;
    }
    if (ctx.alive()) drawOnboarding();
  };

  const offClick = on(el, "click", "[data-act]", (ev, btn) => {
    const act = (btn || ev.target.closest("[data-act]")).dataset.act;
    if (act === "hide-onboarding") {
      try {
        localStorage.setItem(ONBOARDING_KEY, "1");
      } catch {
        /* storage blocked: hide for this view only */
      }
      part("onboarding").replaceChildren();
    } else if (act === "more-warnings") {
      warnShown += WARN_STEP;
      if (data) drawWarnings();
    } else if (act === "chart-mode") {
      asTable = !asTable;
      const b = btn || ev.target.closest("[data-act]");
      b.textContent = asTable ? "Show as chart" : "Show as table";
      b.setAttribute("aria-pressed", asTable ? "true" : "false");
      drawChart(true);
    }
  });
  ctx.cleanup(offClick);

  // The job list's own controls: each change asks for the first page again (paging keeps it).
  const reloadJobs = () => load(true).catch(toastErr);
  ctx.cleanup(
    on(el, "change", 'input[name="dash-jobs-mode"]', (ev, input) => {
      jobView.mode = input.value === "attention" ? "attention" : "all";
      jobView.chosen = true;
      jobView.offset = 0;
      reloadJobs();
    }),
  );
  const searchJobs = debounce(() => {
    const v = el.querySelector("#dash-jobs-q").value.trim();
    if (v === jobView.q) return;
    jobView.q = v;
    jobView.offset = 0;
    reloadJobs();
  }, 300);
  ctx.cleanup(on(el, "input", "#dash-jobs-q", () => searchJobs()));
  ctx.cleanup(
    on(part("jobs"), "click", "[data-offset]", (ev, btn) => {
      ev.preventDefault();
      jobView.offset = Math.max(0, Number(btn.dataset.offset) || 0);
      reloadJobs();
    }),
  );

  const onResize = debounce(() => {
    if (ctx.alive() && !asTable) drawChart(false);
  }, 150);
  let ro = null;
  if (typeof ResizeObserver === "function") {
    ro = new ResizeObserver(() => onResize());
    ro.observe(part("chart"));
  } else {
    window.addEventListener("resize", onResize);
  }
  ctx.cleanup(() => {
    if (ro) ro.disconnect();
    else window.removeEventListener("resize", onResize);
  });

  await load();
  poll(ctx, load, 20000);
  poll(
    ctx,
    async () => {
      const tasks = await get("/activity");
      if (ctx.alive()) patch(part("tasks"), taskList(tasks || []));
    },
    2000,
  );
}
