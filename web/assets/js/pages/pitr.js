// Restore to a point in time: a job that archives its server's log, the moments its backups and
// archived logs can bring back on a timeline, the target, and the plan the server would follow
// (base backup and log files), before the restore form of the chosen base opens.
import { get, post } from "../api.js";
import { html, setHTML, $, icon, fmtDate, toDate, debounce, toastErr } from "../ui.js";
import { logInfo, localInput, pitrTargetFields, bindPITRFields, readPITRTarget, pitrPlanView } from "../components.js";
import { canOperate, navigate, setTitle } from "../app.js";

export const title = "Point-in-time recovery";

const DAY = 86400000;

const kindOf = (log) => (log.prefix === "trn" ? "Log backups" : log.name === "WAL" || log.prefix === "wal" ? "WAL" : "Binlogs");

// The span the timeline shows and the part of it that can be recovered, all in epoch ms.
// The window ends now and starts at the newest backup taken before the first archived event (the
// event itself without one; 7 days back when nothing is archived), never more than 30 days back;
// recovery starts at the latest of the window's start, the first backup and the first event.
export function timelineSpan(runs, first, last, streaming, now) {
  const starts = runs.map((r) => toDate(r.started_at)).filter(Boolean).map((d) => d.getTime());
  let from;
  if (first) {
    const before = starts.filter((t) => t <= first);
    from = before.length ? Math.max(...before) : first;
  } else {
    from = now - 7 * DAY;
  }
  from = Math.max(from, now - 30 * DAY);
  const firstBackup = starts.length ? Math.min(...starts) : null;
  const recoverFrom = Math.max(from, firstBackup ?? from, first ?? from);
  const archivedTo = streaming ? now : last;
  return { from, to: now, recoverFrom, archivedFrom: first, archivedTo, recoverTo: first ? archivedTo : null };
}

function axisLabel(t, span) {
  const d = new Date(t);
  const two = (n) => String(n).padStart(2, "0");
  if (span > 2 * DAY) return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}h`;
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The timeline in HTML: positions are percentages of the window, so it fits any width.
function timelineHTML(sp, runs, target, plan) {
  const len = Math.max(1, sp.to - sp.from);
  const pct = (t) => Math.max(0, Math.min(100, ((t - sp.from) / len) * 100));
  const baseId = plan && plan.ok && plan.base ? plan.base.id : 0;
  const ticks = runs.map((r) => {
    const t = toDate(r.started_at);
    if (!t || t.getTime() < sp.from) return "";
    const incr = r.type === "incremental" || r.type === "differential";
    return html`<span class="tl-tick ${incr ? "incr" : "full"} ${r.id === baseId ? "base" : ""}" style="left:${pct(t.getTime()).toFixed(2)}%"
      title="${"#" + r.id + " · " + (r.type || "full") + " · " + fmtDate(r.started_at)}" data-run="${r.id}"></span>`;
  });
  const band = sp.archivedFrom && sp.archivedTo
    ? html`<span class="tl-band" style="left:${pct(sp.archivedFrom).toFixed(2)}%;width:${Math.max(0.4, pct(sp.archivedTo) - pct(sp.archivedFrom)).toFixed(2)}%"></span>` : "";
  let replay = "";
  if (baseId && target) {
    const from = toDate(plan.base.consistent_at) || toDate(plan.base.started_at);
    if (from) replay = html`<span class="tl-replay" style="left:${pct(from.getTime()).toFixed(2)}%;width:${Math.max(0.4, pct(target) - pct(from.getTime())).toFixed(2)}%"></span>`;
  }
  const labels = [];
  for (let i = 0; i < 6; i++) {
    const t = sp.from + (len * i) / 5;
    labels.push(html`<span class="tl-label" style="left:${(i * 20).toFixed(0)}%">${axisLabel(t, len)}</span>`);
  }
  return html`<div class="tl" aria-hidden="true">
      <div class="tl-track">
        <span class="tl-shade" style="width:${pct(sp.recoverFrom).toFixed(2)}%" title="Not recoverable"></span>
        ${band}${replay}${ticks}
        ${target ? html`<span class="tl-pin" style="left:${pct(target).toFixed(2)}%" title="${fmtDate(target, true)}"></span>` : ""}
      </div>
      <div class="tl-axis">${labels}</div>
    </div>
    <div class="tl-legend small muted">
      <span><i class="tl-key full"></i>Full backup</span><span><i class="tl-key incr"></i>Incremental / differential</span>
      <span><i class="tl-key band"></i>Archived log</span><span><i class="tl-key replay"></i>Replay</span>
      <span><i class="tl-key shade"></i>Not recoverable</span><span><i class="tl-key pin"></i>Target</span>
    </div>`;
}

export async function render(ctx) {
  setTitle("Point-in-time recovery");
  if (!canOperate()) {
    setHTML(ctx.el, html`<div class="alert text info">You don't have permission to restore.</div>`);
    return;
  }
  const entries = (await get("/binlog")) || [];
  if (!ctx.alive()) return;
  const head = html`<div class="page-head"><div><h1>Restore to a point in time</h1>
    <p class="muted">Pick a moment: Brevane restores the best backup before it and replays the archived log up to that moment.</p></div></div>`;
  if (!entries.length) {
    setHTML(ctx.el, html`<div class="page pitr-page">${head}<div class="card"><div class="empty">${icon("layers")}
      <p>No job archives its server's log yet: turn on continuous log archiving in a job first.</p>
      <a class="btn primary" href="#/jobs">Backup jobs</a></div></div></div>`);
    return;
  }
  const want = Number((ctx.query || {}).job_id) || 0;
  let entry = entries.find((e) => e.job_id === want) || entries[0];

  setHTML(ctx.el, html`<div class="page pitr-page">${head}
    <form id="pt-form" class="form" novalidate>
      <section class="card"><div class="grid cols-2">
        <label class="field"><span class="label">Job</span><select id="pt-job">${entries.map((e) => html`<option value="${e.job_id}" ${e === entry ? "selected" : ""}>${e.job_name} · ${e.server_name || "—"}</option>`)}</select></label>
        <div id="pt-facts" class="pt-facts"></div></div>
        <div id="pt-timeline" class="pt-timeline"></div>
        <label class="field pt-slider"><span class="label">Recoverable span <span class="muted" id="pt-span"></span></span><input type="range" id="pt-range" step="1" aria-label="Point in time"></label>
      </section>
      <section class="card"><div class="card-head"><h2>Where to stop</h2></div><div id="pt-target"></div></section>
      <section class="card"><div class="card-head"><h2>Plan</h2></div><div id="pt-plan" aria-live="polite"></div></section>
      <div class="form-actions"><button type="submit" class="btn primary" id="pt-go" disabled>${icon("restore")} Continue</button></div>
    </form></div>`);
  const form = $("#pt-form", ctx.el);
  const range = $("#pt-range", form);
  let runs = [];
  let span = null;
  let plan = null;
  let lastTarget = null;
  let kind = "";

  function streaming() {
    return !!(entry.status && entry.status.state === "streaming");
  }

  async function suggestions(log) {
    if (!(log.targets || []).some((t) => t === "name" || t === "mark")) return {};
    try {
      const files = await get("/jobs/" + entry.job_id + "/binlogs?limit=1000");
      const names = new Set();
      const marks = new Set();
      for (const f of files.items || []) {
        for (const p of (f.meta && f.meta.points) || []) names.add(p.name || p);
        for (const p of (f.meta && f.meta.marks) || []) marks.add(p.name || p);
      }
      return { names: [...names], marks: [...marks] };
    } catch {
      return {};
    }
  }

  // The target fields follow the job's log: they are drawn again only when its kind changes.
  async function drawTarget() {
    const log = logInfo(entry.log);
    const k = kindOf(log) + "|" + (log.targets || []).join(",");
    if (k === kind) return;
    kind = k;
    const sug = await suggestions(log);
    if (!ctx.alive()) return;
    const box = $("#pt-target", form);
    setHTML(box, pitrTargetFields(entry.log, { ...sug, engine: entry.engine }));
    bindPITRFields(box);
  }

  function targetTime(t) {
    if (!t) return null;
    if (t.type === "time") return toDate(t.time) ? toDate(t.time).getTime() : null;
    if (t.type === "latest") return span && span.recoverTo ? span.recoverTo : Date.now();
    return null;
  }

  function drawFacts() {
    const log = logInfo(entry.log);
    const s = entry.stats || {};
    const inWindow = span ? runs.filter((r) => { const d = toDate(r.started_at); return d && d.getTime() >= span.from; }).length : 0;
    setHTML($("#pt-facts", form), html`<dl class="kv">
      <dt>${kindOf(log)}</dt><dd>${s.first ? html`${fmtDate(s.first, true)} → ${streaming() ? "now, streaming" : fmtDate(s.last, true)}` : "nothing archived yet"}</dd>
      <dt>Backups in the window</dt><dd>${String(inWindow)}</dd></dl>`);
  }

  function drawTimeline() {
    if (!span) return;
    const t = readPITRTarget($("#pt-target", form));
    setHTML($("#pt-timeline", form), timelineHTML(span, runs, targetTime(t), plan));
    const lo = Math.floor(span.recoverFrom / 1000);
    const hi = Math.floor((span.recoverTo || span.recoverFrom) / 1000);
    range.min = String(lo);
    range.max = String(Math.max(lo, hi));
    range.disabled = !span.recoverTo || hi <= lo;
    $("#pt-span", form).textContent = span.recoverTo && span.recoverTo > span.recoverFrom
      ? fmtDate(span.recoverFrom, true) + " → " + fmtDate(span.recoverTo, true) : "— nothing to recover yet";
    const tt = targetTime(t);
    if (tt) range.value = String(Math.floor(tt / 1000));
  }

  async function loadJob() {
    span = null;
    plan = null;
    const s = entry.stats || {};
    const [page] = await Promise.all([get("/runs?job_id=" + entry.job_id + "&status=success&limit=300"), drawTarget()]);
    if (!ctx.alive()) return;
    runs = (page && page.items) || [];
    const first = toDate(s.first);
    const last = toDate(s.last);
    span = timelineSpan(runs, first && first.getTime(), last && last.getTime(), streaming(), Date.now());
    drawFacts();
    drawTimeline();
    planSoon();
  }

  const go = $("#pt-go", form);
  let planSeq = 0;
  async function updatePlan() {
    const box = $("#pt-plan", form);
    const target = readPITRTarget($("#pt-target", form));
    drawTimeline();
    if (!target) {
      plan = null;
      lastTarget = null;
      go.disabled = true;
      setHTML(go, html`${icon("restore")} Continue`);
      setHTML(box, html`<div class="muted">Enter where to stop.</div>`);
      return;
    }
    const my = ++planSeq;
    let p;
    try {
      p = await post("/pitr/plan", { job_id: entry.job_id, target });
    } catch (err) {
      p = { ok: false, error: err.message, warnings: [] };
    }
    if (my !== planSeq || !ctx.alive()) return;
    plan = p;
    lastTarget = target;
    setHTML(box, pitrPlanView(p, 0, entry.log));
    const base = p.ok && p.base ? p.base.id : 0;
    go.disabled = !base;
    setHTML(go, html`${icon("restore")} ${base ? "Continue with backup #" + base : "Continue"}`);
    drawTimeline();
  }
  const planSoon = debounce(() => updatePlan().catch(toastErr), 400);

  const targetBox = $("#pt-target", form);
  targetBox.addEventListener("input", planSoon);
  targetBox.addEventListener("change", planSoon);
  targetBox.addEventListener("click", (e) => { if (e.target.closest("button")) planSoon(); });

  // The slider sets a time target.
  range.addEventListener("input", () => {
    const radio = $('input[name="pitr_type"][value="time"]', targetBox);
    const inp = $('input[name="pitr_time"]', targetBox);
    if (!radio || !inp) return;
    if (!radio.checked) {
      radio.checked = true;
      radio.dispatchEvent(new Event("change", { bubbles: true }));
    }
    inp.value = localInput(new Date(Number(range.value) * 1000));
    planSoon();
  });

  $("#pt-job", form).addEventListener("change", (e) => {
    const next = entries.find((x) => String(x.job_id) === e.target.value);
    if (!next) return;
    entry = next;
    loadJob().catch(toastErr);
  });

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!plan || !plan.ok || !plan.base || !lastTarget) return;
    navigate("/runs/" + plan.base.id + "/restore?pitr=" + encodeURIComponent(JSON.stringify(lastTarget)));
  });

  await loadJob();
}
