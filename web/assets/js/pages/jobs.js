// The list of backup jobs with their schedules, targets and last runs, and the actions on a job:
// run now, edit, duplicate, pause or enable the schedule, delete (optionally with its backups).
// A fleet has thousands of jobs: the page asks for one page of the jobs matching its search box.

import { get, post, del, qs } from "../api.js";
import {
  html,
  raw,
  setHTML,
  on,
  icon,
  fmtDate,
  fmtAgo,
  statusBadge,
  toast,
  toastErr,
  modal,
  confirmBox,
  dropdown,
  patch,
  busy,
  describeCron,
  empty,
  pager,
  debounce,
} from "../ui.js";
import { methodBadge } from "../components.js";
import { canOperate, navigate, poll } from "../app.js";

export const title = "Backup jobs";

export const PAGE = 50;

const TYPE_WORD = { full: "full", incremental: "incremental", differential: "differential" };

function nextBadge(type) {
  if (type === "incremental") return html` <span class="badge info">incr</span>`;
  if (type === "differential") return html` <span class="badge info">diff</span>`;
  return "";
}

function drillBadgeFor(d) {
  if (!d || (d.status !== "passed" && d.status !== "failed")) return "";
  const tip = "Last restore drill: " + d.status + (d.summary ? " — " + d.summary : "");
  return d.status === "passed"
    ? html` <a class="badge good" href="#/drill-runs/${d.id}" title="${tip}">Restore-tested</a>`
    : html` <a class="badge bad" href="#/drill-runs/${d.id}" title="${tip}">Drill failed</a>`;
}

function detailLine(job) {
  let s = "";
  if (job.encrypt) s += "encrypted · ";
  s += job.compression || "zstd";
  const r = job.retention || {};
  if (r.keep_last > 0) s += " · keep " + r.keep_last;
  if (r.keep_days > 0) s += " · " + r.keep_days + " days";
  return s;
}

function scheduleCell(job) {
  const second = job.incr_schedule
    ? html`<div class="muted small">${job.method === "mssql_native" ? "Diff" : "Incr"}: ${describeCron(job.incr_schedule)}</div>`
    : "";
  return html`<div>${describeCron(job.schedule)}</div>${second}`;
}

function lastRunCell(v) {
  if (v.running) return statusBadge("running", "running");
  const lr = v.last_run;
  if (!lr) return html`<span class="muted">never run</span>`;
  return html`<a href="#/runs/${lr.id}" class="plain-link">${statusBadge(lr.status)}</a>
    <span class="muted nowrap">${fmtAgo(new Date(lr.started_at))}</span>`;
}

function rowHTML(v, op) {
  const j = v.job;
  return html`<tr data-job="${j.id}">
    <td class="jobs-name" data-label="">
      <a class="strong" href="#/jobs/${j.id}/edit">${j.name}</a>
      ${!j.enabled ? html` <span class="badge neutral">Disabled</span>` : ""}
      ${j.options && j.options.binlog_archive ? html` <a class="badge info" href="#/binlogs">PITR</a>` : ""}
      ${drillBadgeFor(v.last_drill)}
      <div class="muted small">${detailLine(j)}</div>
    </td>
    <td class="col-opt" data-label="Server">${j.server_name}</td>
    <td data-label="Method">${methodBadge(j.method)}</td>
    <td class="col-opt" data-label="Schedule">${scheduleCell(j)}</td>
    <td class="col-opt" data-label="Stored at"><span class="chips">${(j.targets || []).map((t) => html`<span class="chip">${t.storage_name}</span>`)}</span></td>
    <td data-label="Last run">${lastRunCell(v)}</td>
    <td data-label="Next run">${j.enabled && v.next_run ? html`${fmtDate(new Date(v.next_run.at))}${nextBadge(v.next_run.type)}` : "—"}</td>
    ${op
      ? html`<td class="jobs-actions" data-label=""><div class="btn-row">
          <button type="button" class="btn small primary" data-act="run" data-id="${j.id}" ${v.running ? raw("disabled") : ""}
            aria-label="${"Run " + j.name}">${icon("play")}<span>Run</span></button>
          <button type="button" class="icon-btn" data-act="more" data-id="${j.id}" aria-haspopup="menu" aria-expanded="false"
            aria-label="${"More actions for " + j.name}" title="More actions">${icon("dots")}</button>
        </div>
        </td>`
      : ""}
  </tr>`;
}

function tableHTML(list, op, total, offset, q) {
  if (!list.length && q) return empty("No jobs match the search", "clock");
  if (!list.length) {
    return empty(
      "No backup jobs yet. A job defines which server to back up, how, where to store it and how long to keep it.",
      "clock",
      op ? { href: "#/jobs/new", label: "Create your first job", icon: "plus" } : null,
    );
  }
  return html`<div class="table-wrap"><table class="table stack jobs-table">
    <thead><tr>
      <th>Job</th><th class="col-opt">Server</th><th>Method</th><th class="col-opt">Schedule</th>
      <th class="col-opt">Stored at</th><th>Last run</th><th>Next run</th>
      ${op ? html`<th><span class="sr-only">Actions</span></th>` : ""}
    </tr></thead>
    <tbody>${list.map((v) => rowHTML(v, op))}</tbody>
  </table></div>
  ${pager(total, PAGE, offset)}`;
}

export async function render(ctx) {
  const el = ctx.el;
  const op = canOperate();
  setHTML(
    el,
    html`<div class="page-head">
        <div><h2>Backup jobs</h2><p class="sub">Scheduled backups: which server, how, where to store, and how long to keep</p></div>
        ${op ? html`<div class="actions"><a class="btn primary" href="#/jobs/new">${icon("plus")} New job</a></div>` : ""}
      </div>
      <div class="card flush">
        <form class="list-search" role="search" hidden>
          <label class="field"><span class="sr-only">Search jobs</span><input type="search" id="jobs-q" name="q"
            placeholder="Search by job or server…" autocomplete="off"></label>
        </form>
        <div data-part="list"></div>
      </div>`,
  );
  const box = el.querySelector('[data-part="list"]');
  const state = { q: "", offset: 0 };
  let list = [];
  let seq = 0;

  const load = async (force) => {
    const my = ++seq;
    const page = await get("/jobs" + qs({ q: state.q, limit: PAGE, offset: state.offset }));
    if (my !== seq || !ctx.alive()) return;
    // A page emptied by deletions falls back to the last page that has jobs.
    if (!(page.items || []).length && state.offset > 0 && page.total > 0) {
      state.offset = Math.floor((page.total - 1) / PAGE) * PAGE;
      return load(force);
    }
    list = page.items || [];
    // Nothing to search before the first job exists.
    el.querySelector(".list-search").hidden = !page.total && !state.q;
    patch(box, tableHTML(list, op, page.total || 0, state.offset, state.q), force);
  };

  const searchBox = el.querySelector("#jobs-q");
  el.querySelector(".list-search").addEventListener("submit", (e) => e.preventDefault());
  const search = debounce(() => {
    state.q = searchBox.value.trim();
    state.offset = 0;
    load(true).catch(toastErr);
  }, 300);
  searchBox.addEventListener("input", search);
  ctx.cleanup(
    on(box, "click", "[data-offset]", (e, btn) => {
      e.preventDefault();
      state.offset = Math.max(0, Number(btn.dataset.offset) || 0);
      load(true)
        .then(() => box.scrollIntoView({ block: "start" }))
        .catch(toastErr);
    }),
  );

  const findJob = (id) => list.find((v) => String(v.job.id) === String(id));

  const startRun = async (v, type, btn) => {
    const go = async () => {
      try {
        const run = await post(`/jobs/${v.job.id}/run`, { type });
        toast(`Started ${run.type || type} backup — #${run.id}`, "good");
        navigate("/runs/" + run.id);
      } catch (e) {
        toastErr(e);
        await load(true).catch(() => {});
      }
    };
    if (btn) await busy(btn, go);
    else await go();
  };

  const deleteJob = (v) => {
    const j = v.job;
    const body = html`<p>Delete job <strong>${j.name}</strong>? Its schedule will stop.</p>
      <label class="checkbox">
        <input type="checkbox" name="delete_backups" id="jobs-del-backups">
        <span>Also delete all backups of this job from every storage</span>
      </label>
      <p class="help">Unchecked: existing backups are kept and can still be restored from the "Backups" page.</p>`;
    const footer = html`<button type="button" class="btn" data-close>Cancel</button>
      <button type="button" class="btn danger" data-act="confirm-delete">Delete job</button>`;
    const m = modal({ title: "Delete job", body, footer });
    const root = m && m.el ? m.el : m;
    const btn = root.querySelector('[data-act="confirm-delete"]');
    btn.addEventListener("click", async () => {
      const all = root.querySelector('[name="delete_backups"]').checked;
      if (all) {
        const ok = await confirmBox({
          title: "Delete all backups",
          message: html`This cannot be undone. Every backup of <strong>${j.name}</strong> will be deleted from storage.`,
          button: "Delete permanently",
          danger: true,
          typeText: j.name,
        });
        if (!ok) return;
      }
      await busy(btn, async () => {
        try {
          const res = await del(`/jobs/${j.id}${all ? "?delete_backups=1" : ""}`);
          if (m && typeof m.close === "function") m.close();
          toast(all ? `Job deleted along with ${res.deleted_backups} backups` : "Job deleted", "good");
          if (res.errors && res.errors.length)
            toast("Some backups could not be deleted: " + res.errors.join("; "), "bad", 10000);
          await load(true);
        } catch (e) {
          toastErr(e);
        }
      });
    });
  };

  const moreMenu = (btn, v) => {
    const j = v.job;
    dropdown(btn, [
      { label: "Edit", icon: "edit", action: () => navigate(`/jobs/${j.id}/edit`) },
      { label: "Duplicate", icon: "copy", action: () => navigate(`/jobs/new?clone=${j.id}`) },
      { label: "View backups", icon: "archive", action: () => navigate(`/runs?job_id=${j.id}`) },
      { label: "Restore drills", icon: "flask", action: () => navigate(`/drills?job_id=${j.id}`) },
      {
        label: j.enabled ? "Pause schedule" : "Enable schedule",
        icon: j.enabled ? "stop" : "play",
        action: async () => {
          try {
            const r = await post(`/jobs/${j.id}/toggle`);
            toast(r.enabled ? "Schedule enabled" : "Schedule paused", "good");
            await load(true);
          } catch (e) {
            toastErr(e);
          }
        },
      },
      { label: "Delete job", icon: "trash", danger: true, action: () => deleteJob(v) },
    ]);
  };

  const runMenu = (btn, v) => {
    const m = v.job.method;
    if (m !== "physical" && m !== "mssql_native") {
      startRun(v, "full", btn);
      return;
    }
    const second = m === "physical" ? "incremental" : "differential";
    dropdown(btn, [
      { label: "Full backup", icon: "play", action: () => startRun(v, "full") },
      {
        label: m === "physical" ? "Incremental backup" : "Differential backup",
        icon: "layers",
        action: () => startRun(v, TYPE_WORD[second]),
      },
    ]);
  };

  ctx.cleanup(
    on(el, "click", "[data-act]", (ev, target) => {
      const b = target || ev.target.closest("[data-act]");
      const v = findJob(b.dataset.id);
      if (!v) return;
      if (b.dataset.act === "run") runMenu(b, v);
      else if (b.dataset.act === "more") moreMenu(b, v);
    }),
  );

  await load(true);
  poll(ctx, () => load(false), 10000);
}
