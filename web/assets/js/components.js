// Shared views used by several pages: engines, tasks, stored copies, agents, logs, point-in-time
// recovery inputs, drills and the connectivity illustration.

import { get } from "./api.js";
import { html, raw, esc, icon, badge, fmtBytes, fmtDur, fmtDate, fmtAgo, toDate, $, $$ } from "./ui.js";

// ---------------------------------------------------------------------------------------------
// Engines

let enginesPromise = null;
export function engines() {
  if (!enginesPromise) {
    enginesPromise = get("/engines").catch((e) => {
      enginesPromise = null;
      throw e;
    });
  }
  return enginesPromise;
}

// The jobs a job filter offers: the first ones by name (and the one asked for, wherever it is),
// with how many more there are, so that a fleet of thousands never fills a select.
export const JOB_CHOICES = 100;
export async function jobChoices(selectedId = 0) {
  const page = await get("/jobs?limit=" + JOB_CHOICES);
  const jobs = (page.items || []).map((v) => v.job);
  if (selectedId && !jobs.some((j) => j.id === selectedId)) {
    const one = await get("/jobs/" + selectedId).catch(() => null);
    if (one && one.job) jobs.push(one.job);
  }
  jobs.sort((a, b) => a.name.localeCompare(b.name));
  return { jobs, more: Math.max(0, (page.total || 0) - (page.items || []).length) };
}

export function engineOf(list, id) {
  const want = id || "mysql";
  return (list || []).find((e) => e.engine === want) || (list || [])[0] || null;
}

export function methodOf(list, methodId) {
  for (const e of list || []) {
    for (const m of e.methods || []) if (m.id === methodId) return { method: m, engine: e };
  }
  return { method: null, engine: null };
}

// Back-quoted parts of a driver's help text become code.
export function helpText(text) {
  const parts = String(text ?? "").split("`");
  return raw(parts.map((p, i) => (i % 2 ? "<code>" + esc(p) + "</code>" : esc(p))).join(""));
}

// The product with its version once (the PostgreSQL and SQL Server names carry it already).
export function productVersion(flavor, version) {
  const named = productName(flavor, version);
  return version && !named.endsWith(" " + version) ? named + " " + version : named;
}

export function productName(flavor, version) {
  const v = version ? " " + version : "";
  if (flavor === "postgres" || flavor === "postgresql") return "PostgreSQL" + v;
  if (flavor === "mssql" || flavor === "sqlserver") return "SQL Server" + v;
  if (flavor === "mariadb" || /mariadb/i.test(version || "")) return "MariaDB";
  return "MySQL";
}

// ---------------------------------------------------------------------------------------------
// Tasks

export const PHASE_LABEL = {
  queued: "Waiting for a slot",
  prepare: "Preparing",
  dump: "Dumping data",
  upload: "Uploading",
  retention: "Pruning old backups",
  verify: "Verifying",
  download: "Downloading & decompressing",
  restore: "Restoring",
  prepare_physical: "Prepare",
  apply: "Applying to datadir",
  binlog_download: "Fetching the archived log",
  binlog_apply: "Replaying binlogs",
  recovery: "Recovering (PostgreSQL)",
  check: "Checking the restored copy",
  cleanup: "Dropping the temporary databases",
};
export const phaseLabel = (p) => PHASE_LABEL[p] || p || "";

const KIND_LABEL = { backup: "Backup", restore: "Restore", verify: "Verify", copy: "Copy", drill: "Drill" };

export function taskLink(t) {
  if (t.kind === "restore") return "#/restores/" + t.id;
  if (t.kind === "drill") return "#/drill-runs/" + t.id;
  return "#/runs/" + t.id;
}

export function progressBar(percent) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  if (p === 0) return html`<div class="progress endless" role="progressbar" aria-label="In progress"><span></span></div>`;
  return html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${String(Math.round(p))}"><span style="width:${p.toFixed(1)}%"></span></div>`;
}

export function taskList(tasks) {
  if (!tasks || !tasks.length) return html`<p class="muted">No tasks running</p>`;
  return html`<ul class="tasks">${tasks.map((t) => {
    const secs = toDate(t.started_at) ? (Date.now() - toDate(t.started_at).getTime()) / 1000 : null;
    return html`<li class="task" data-key="${t.key || ""}">
      <div class="task-head">${badge(KIND_LABEL[t.kind] || t.kind || "Task", "info")}
        <a href="${taskLink(t)}" class="task-title">${t.title || "#" + t.id}</a>
        <span class="muted">${phaseLabel(t.phase)}${t.percent > 0 ? " · " + Math.round(t.percent) + "%" : ""}</span></div>
      ${progressBar(t.percent)}
      <div class="task-stats small muted">
        <span>Processed: ${fmtBytes(t.raw_bytes)}${t.estimate_bytes > 0 ? " / ~" + fmtBytes(t.estimate_bytes) : ""}</span>
        ${t.out_bytes > 0 ? html`<span>Output: ${fmtBytes(t.out_bytes)}</span>` : ""}
        ${t.rate > 0 ? html`<span>Speed: ${fmtBytes(t.rate)}/s</span>` : ""}
        <span>Elapsed: ${fmtDur(secs)}</span>
      </div></li>`;
  })}</ul>`;
}

// ---------------------------------------------------------------------------------------------
// Stored copies and small badges

export function locationChips(locations) {
  return html`<span class="chips">${(locations || []).map((l) => {
    // A copy still to be removed from its storage is no copy to restore from: shown apart.
    const removing = l.status === "removing";
    const kind = l.status === "ok" ? "neutral" : l.status === "failed" ? "bad" : removing ? "warn" : "info";
    const ic = l.status === "ok" ? "check" : l.status === "failed" ? "x" : removing ? "trash" : "loader";
    const tip = [l.storage_name, removing ? "removal pending" : l.status, l.error].filter(Boolean).join(" · ");
    return html`<span class="chip ${kind}" title="${tip}">${icon(ic, ic === "loader" ? "spin" : "")}<span>${l.storage_name || "#" + l.storage_id}</span></span>`;
  })}</span>`;
}

export function drillBadge(status) {
  if (status === "passed") return badge("Restore-tested", "good", "flask");
  if (status === "failed") return badge("Drill failed", "bad", "flask");
  return html``;
}

export function methodBadge(method, type) {
  const m = method === "physical" ? "Physical" : method || "";
  const t = type === "incremental" ? "incr" : type === "differential" ? "diff" : "";
  return html`<span class="badge neutral method"><span>${m}</span>${t ? html`<span class="sub">${t}</span>` : ""}</span>`;
}

const STORAGE_ICON = { local: "hdd", s3: "cloud", b2: "cloud", gdrive: "cloud", onedrive: "cloud", dropbox: "cloud", azureblob: "cloud", ftp: "folder", sftp: "folder", webdav: "link", smb: "folder" };
export function storageIcon(kind) {
  return icon(STORAGE_ICON[kind] || "cloud");
}

export function backBtn(link, label = "Back") {
  return html`<a class="btn ghost back" href="${link}">${icon("back")}<span>${label}</span></a>`;
}

// ---------------------------------------------------------------------------------------------
// Agent abilities

export function agentPhysical(a) {
  if (!a || !a.online) return null;
  const p = a.physical;
  if (!p) return "Update the agent";
  if (!p.allowed) return "Off";
  const tools = (p.tools || []).filter((t) => t && (t.name || t.path));
  if (!tools.length) return "No backup tool";
  if (p.datadir_error || p.readable === false) return "Datadir not readable" + (p.datadir_error ? ": " + p.datadir_error : "");
  const names = tools.map((t) => (t.name || t.path) + (t.version ? " " + t.version : "")).join(", ");
  return names + (p.os_user ? " · " + p.os_user : "") + (p.datadir ? " · " + p.datadir : "");
}

export function agentFolder(a) {
  if (!a || !a.online) return null;
  const f = a.mssql_dir;
  if (!f) return "Update the agent";
  if (!f.allowed) return "Off";
  if (f.error) return "Folder not usable: " + f.error;
  return (f.path || "") + (f.os_user ? " · " + f.os_user : "");
}

// ---------------------------------------------------------------------------------------------
// Logs

const ERR_RE = /FAILED|\bERRORS?\b|\[ERROR\]|error:|failed|✗|TH.T B.I|L.I: /i;
const WARN_RE = /WARNING|Warning|\[Warning\]|C.NH B.O|C.nh b.o/;
const OK_RE = /SUCCEEDED|RESULT: SUCCESS|completed OK|✓|\sOK\b|TH.NH C.NG|K.T QU.: SUCCESS/;

export function logLineClass(line) {
  if (ERR_RE.test(line) && !/0 error/i.test(line)) return "err";
  if (WARN_RE.test(line)) return "warn";
  if (line.includes(" $ ")) return "cmd";
  if (OK_RE.test(line)) return "ok";
  return "";
}

export function logHTML(text) {
  const lines = String(text ?? "").split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  return raw(
    lines
      .map((l) => {
        const c = logLineClass(l);
        return c ? `<span class="log-${c}">${esc(l)}</span>\n` : esc(l) + "\n";
      })
      .join(""),
  );
}

// Follows a log endpoint: appends what is new, keeps the view at the bottom when it was there.
export function attachLog(ctx, el, endpoint, isLive = () => true) {
  let next = 0;
  let text = "";
  let first = true;
  let timer = null;
  let stopped = false;
  const sep = endpoint.includes("?") ? "&" : "?";
  const read = async () => {
    timer = null;
    if (stopped || !ctx.alive()) return;
    if (document.visibilityState !== "hidden" || first) {
      try {
        const ans = await get(endpoint + sep + "offset=" + next);
        if (stopped || !ctx.alive()) return;
        const atBottom = first || el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
        if (ans && ans.data) {
          text += ans.data;
          if (text.length > 2000000) {
            text = text.slice(text.length - 1500000);
            const nl = text.indexOf("\n");
            if (nl >= 0) text = text.slice(nl + 1);
          }
          el.innerHTML = logHTML(text).toString();
          el.classList.remove("log-empty");
        } else if (first && !text) {
          el.textContent = "(no log yet)";
          el.classList.add("log-empty");
        }
        if (ans && typeof ans.next === "number") next = ans.next;
        if (atBottom) el.scrollTop = el.scrollHeight;
        first = false;
      } catch {
        // A failed read is tried again on the next turn.
      }
    }
    if (!stopped && ctx.alive() && isLive()) timer = setTimeout(read, 2000);
  };
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
  };
  ctx.cleanup(stop);
  read();
  return { stop, refresh: () => (timer ? null : read()), text: () => text };
}

// ---------------------------------------------------------------------------------------------
// Point-in-time recovery inputs

export const PITR_TYPES = {
  time: "Point in time",
  gtid: "Before a GTID",
  position: "Binlog position",
  name: "Restore point",
  lsn: "WAL position (LSN)",
  mark: "Marked transaction",
  latest: "Latest available",
};

export function logInfo(log) {
  return log || { name: "binlog", file: "binlog", files: "binlogs", prefix: "binlog", targets: ["time", "gtid", "position", "latest"], close: "FLUSH BINARY LOGS", recovery: false };
}

const pad = (n) => String(n).padStart(2, "0");
export function localInput(d) {
  d = d instanceof Date ? d : new Date(d);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

let pitrSeq = 0;
export function pitrTargetFields(log, opts = {}) {
  const info = logInfo(log);
  const n = ++pitrSeq;
  const mssql = opts.engine === "mssql" || info.name === "log";
  const types = info.targets && info.targets.length ? info.targets : ["time", "latest"];
  const chosen = types.includes(opts.type) ? opts.type : types.includes("time") ? "time" : types[0];
  const label = (t) => (t === "lsn" && mssql ? "LSN" : PITR_TYPES[t] || t);
  const names = opts.names || [];
  const marks = opts.marks || [];
  return html`<div class="pitr" data-pitr>
    <div class="segmented" role="radiogroup" aria-label="Recovery target">${types.map(
      (t) => html`<label class="seg"><input type="radio" name="pitr_type" value="${t}" ${t === chosen ? raw("checked") : ""}><span>${label(t)}</span></label>`,
    )}</div>
    <div class="pitr-in" data-type="time"><label class="field"><span class="label">Time (local)</span>
      <input type="datetime-local" step="1" name="pitr_time" value="${localInput(new Date(Date.now() - 60000))}"></label>
      <div class="quick"><button type="button" class="btn small" data-ago="300">5 min ago</button><button type="button" class="btn small" data-ago="3600">1 hour ago</button><button type="button" class="btn small" data-ago="86400">1 day ago</button></div></div>
    <div class="pitr-in" data-type="gtid"><label class="field"><span class="label">GTID</span><input type="text" name="pitr_gtid" spellcheck="false" placeholder="0-1-123"></label></div>
    <div class="pitr-in" data-type="position"><div class="row2"><label class="field"><span class="label">${info.file || "Binlog"} file</span><input type="text" name="pitr_file" spellcheck="false"></label>
      <label class="field"><span class="label">Position</span><input type="number" name="pitr_pos" min="4"></label></div></div>
    <div class="pitr-in" data-type="name"><label class="field"><span class="label">Restore point</span><input type="text" name="pitr_name" maxlength="63" list="pitr-names-${String(n)}"></label>
      <datalist id="pitr-names-${String(n)}">${names.map((x) => html`<option value="${x}"></option>`)}</datalist></div>
    <div class="pitr-in" data-type="mark"><label class="field"><span class="label">Marked transaction</span><input type="text" name="pitr_mark" maxlength="128" list="pitr-marks-${String(n)}"></label>
      <datalist id="pitr-marks-${String(n)}">${marks.map((x) => html`<option value="${x}"></option>`)}</datalist></div>
    <div class="pitr-in" data-type="lsn"><label class="field"><span class="label">${mssql ? "LSN" : "WAL position (LSN)"}</span><input type="text" name="pitr_lsn" spellcheck="false" placeholder="${mssql ? "" : "0/16B3748"}"></label>
      ${mssql ? html`<label class="field"><span class="label">Database of the LSN</span><input type="text" name="pitr_lsn_db" spellcheck="false" maxlength="128" list="pitr-dbs-${String(n)}">
        <span class="help">An LSN is a point in the log of one database; the others of the backup are not recovered to it.</span></label>
      <datalist id="pitr-dbs-${String(n)}">${(opts.databases || []).map((x) => html`<option value="${x}"></option>`)}</datalist>` : ""}</div>
    <div class="pitr-in" data-type="latest"><p class="muted">Replays everything that has been archived.</p></div>
  </div>`;
}

export function bindPITRFields(root) {
  const box = root.matches && root.matches("[data-pitr]") ? root : $("[data-pitr]", root);
  if (!box) return () => {};
  const apply = () => {
    const t = ($('input[name="pitr_type"]:checked', box) || {}).value;
    for (const el of $$(".pitr-in", box)) el.hidden = el.dataset.type !== t;
  };
  box.addEventListener("change", apply);
  box.addEventListener("click", (e) => {
    const b = e.target.closest("[data-ago]");
    if (!b) return;
    const inp = $('input[name="pitr_time"]', box);
    inp.value = localInput(new Date(Date.now() - Number(b.dataset.ago) * 1000));
    inp.dispatchEvent(new Event("input", { bubbles: true }));
  });
  apply();
  return apply;
}

export function readPITRTarget(root) {
  const box = root.matches && root.matches("[data-pitr]") ? root : $("[data-pitr]", root);
  if (!box) return null;
  const t = ($('input[name="pitr_type"]:checked', box) || {}).value;
  const val = (n) => ($(`[name="${n}"]`, box)?.value || "").trim();
  switch (t) {
    case "latest":
      return { type: "latest" };
    case "time": {
      const d = toDate(val("pitr_time"));
      return d ? { type: "time", time: d.toISOString() } : null;
    }
    case "gtid":
      return val("pitr_gtid") ? { type: "gtid", gtid: val("pitr_gtid") } : null;
    case "position": {
      const pos = Number(val("pitr_pos"));
      return val("pitr_file") && pos >= 4 ? { type: "position", file: val("pitr_file"), pos } : null;
    }
    case "name":
      return val("pitr_name") ? { type: "name", name: val("pitr_name") } : null;
    case "mark":
      return val("pitr_mark") ? { type: "mark", name: val("pitr_mark") } : null;
    case "lsn": {
      if (!val("pitr_lsn")) return null;
      const t = { type: "lsn", lsn: val("pitr_lsn").toUpperCase() };
      if (val("pitr_lsn_db")) t.name = val("pitr_lsn_db");
      return t;
    }
    default:
      return null;
  }
}

// The plan the server would follow: the base backup, the archived log files replayed on top of
// it and where the replay stops; its warnings; a refusal of the named run and, when another
// backup is the better base, an offer to use that one.
export function pitrPlanView(plan, runId, log) {
  const info = logInfo(log);
  if (!plan) return html``;
  if (!plan.ok)
    return html`<div class="alert bad plan-refused" role="alert">${icon("alert")}<div><strong>This point cannot be recovered.</strong><div class="pre-wrap">${plan.error || ""}</div></div></div>`;
  const base = plan.base || null;
  const n = Number(plan.files) || 0;
  const words = plan.files_name || info.files || "log files";
  const one = info.file || "log file";
  return html`<ol class="plan">
    <li data-step="base"><strong>1 · Restore the backup</strong>
      ${base ? html`<a href="#/runs/${String(base.id)}">#${String(base.id)}</a> <span class="mono small">${base.dir_name || ""}</span>
        <div class="small muted">taken ${fmtDate(base.started_at, true)}${base.consistent_at ? " · consistent at " + fmtDate(base.consistent_at, true) : ""}${base.start ? " · log from " + base.start : ""}</div>` : ""}</li>
    <li data-step="files"><strong>2 · Replay ${n ? String(n) + " " + (n === 1 ? one : words) : "no " + words}</strong>
      ${n ? html`<span class="muted">(${fmtBytes(plan.bytes)})</span>
        <div class="small"><span class="mono">${plan.first_file || ""}</span>${plan.last_file && plan.last_file !== plan.first_file ? html` → <span class="mono">${plan.last_file}</span>` : ""}</div>` : ""}
      ${plan.partial ? html`<div class="small muted">and <span class="mono">${plan.partial}</span>, still being received</div>` : ""}</li>
    <li data-step="stop"><strong>3 · Stop</strong> <span>${plan.target || ""}</span>
      ${plan.coverage ? html`<div class="small muted">the archived ${words} reach ${fmtDate(plan.coverage, true)}</div>` : ""}</li>
  </ol>
  ${(plan.warnings || []).map((w) => html`<div class="alert warn">${icon("alert")}<span>${w}</span></div>`)}
  ${runId && plan.run_ok === false ? html`<div class="alert bad" role="alert">${icon("alert")}<span>This backup cannot be the base: ${plan.run_error || ""}</span></div>` : ""}
  ${base && runId && Number(base.id) !== Number(runId) ? html`<div class="alert info">${icon("info")}<span>Backup #${String(base.id)} is the better base for this point. <button type="button" class="btn small" data-use-base="${String(base.id)}">Use #${String(base.id)}</button></span></div>` : ""}`;
}

// ---------------------------------------------------------------------------------------------
// Connectivity illustration

// The "How it works" drawing: the database host reaches the backup server through the firewall.
// For WireGuard, opts gives the UDP port and the two VPN addresses as they are set.
export function topology(kind, opts = {}) {
  const wg = kind === "wireguard";
  const port = wg ? String(opts.port || 51820) : "";
  const serverAddr = wg ? String(opts.serverAddress || "10.66.0.1").replace(/\/\d+$/, "") : "";
  const peerAddr = wg ? String(opts.peerAddress || "a peer's address").replace(/\/\d+$/, "") : "";
  const link = wg ? "WireGuard · UDP " + port : "HTTPS · web UI port";
  const sub = wg ? serverAddr + " ⇄ " + peerAddr + " · keepalive 25 s" : "the agent connects out";
  const label = "The database host opens a tunnel to the backup server over " + link;
  const node = (x, y, title, line) =>
    `<g transform="translate(${x},${y})"><rect x="-66" y="-30" width="132" height="60" rx="10" class="topo-node"/><text x="0" y="-4" text-anchor="middle" class="topo-title">${esc(title)}</text><text x="0" y="14" text-anchor="middle" class="topo-sub">${esc(line)}</text></g>`;
  // The moving dots start part-way along their path (a negative begin), so that none waits at the
  // drawing's corner before it starts.
  const dot = (path, back) =>
    `<circle r="4" class="topo-dot${back ? " back" : ""}"><animateMotion dur="2.4s" begin="${back ? "-1.2s" : "0s"}" repeatCount="indefinite" path="${path}"/></circle>`;
  // Wide: the link's name above, the firewall's label under its wall and the line's note under
  // that, each on a line of its own.
  const wide = `<svg class="topo wide" viewBox="0 0 640 168" role="img" aria-label="${esc(label)}">
    <text x="320" y="18" text-anchor="middle" class="topo-title">${esc(link)}</text>
    <path d="M136 76 H504" class="topo-line"/>
    ${node(74, 76, "Backup server", wg ? serverAddr : "Brevane")}
    <g transform="translate(320,76)"><rect x="-14" y="-34" width="28" height="68" rx="4" class="topo-wall"/><text x="0" y="54" text-anchor="middle" class="topo-sub">firewall</text></g>
    ${node(566, 76, "Database host", wg ? peerAddr : "agent")}
    ${dot("M504 76 H136", false)}
    ${dot("M136 76 H504", true)}
    <text x="320" y="158" text-anchor="middle" class="topo-sub">${esc(sub)}</text></svg>`;
  // Tall: the line down the middle, its notes to the right of it, wide enough for the longest.
  const tall = `<svg class="topo tall" viewBox="0 0 300 400" role="img" aria-label="${esc(label)}">
    <path d="M150 80 V320" class="topo-line"/>
    ${node(150, 50, "Backup server", wg ? serverAddr : "Brevane")}
    <g transform="translate(150,200)"><rect x="-40" y="-10" width="80" height="20" rx="4" class="topo-wall"/><text x="50" y="5" class="topo-sub">firewall</text></g>
    ${node(150, 350, "Database host", wg ? peerAddr : "agent")}
    ${dot("M150 320 V80", false)}
    <text x="160" y="140" class="topo-sub">${esc(link)}</text>
    <text x="160" y="260" class="topo-sub">${esc(wg ? "keepalive 25 s" : "outbound only")}</text></svg>`;
  return raw(`<div class="topology">${wide}${tall}</div>`);
}

// ---------------------------------------------------------------------------------------------
// Drills

export function fmtRTO(r) {
  const ms = r && Number(r.restore_ms);
  if (!ms || ms <= 0) return "—";
  if (ms < 1000) return ms + " ms";
  return fmtDur(ms / 1000);
}

const firstLine = (s) => String(s || "").split("\n")[0];

export function drillRunsTable(runs, cols = {}) {
  const { drill = true, backup = true, sandbox = true } = cols;
  if (!runs || !runs.length) return html`<p class="muted">No drill runs yet.</p>`;
  return html`<div class="table-wrap"><table class="table rows-link">
    <thead><tr><th>Result</th>${drill ? html`<th>Drill / job</th>` : ""}${backup ? html`<th>Backup</th>` : ""}${sandbox ? html`<th class="hide-sm">Sandbox server</th>` : ""}<th>Restore time</th><th>Status</th></tr></thead>
    <tbody>${runs.map(
      (r) => html`<tr data-href="#/drill-runs/${String(r.id)}">
        <td><a href="#/drill-runs/${String(r.id)}">${fmtDate(r.started_at)}</a><div class="small muted">${r.trigger || ""}${r.started_at ? " · " + fmtAgo(r.started_at) : ""}</div></td>
        ${drill ? html`<td>${r.drill_name || ""}<div class="small muted">${r.job_name || ""}</div></td>` : ""}
        ${backup ? html`<td>${r.run_id ? html`<a href="#/runs/${String(r.run_id)}">#${String(r.run_id)}</a>` : "—"}</td>` : ""}
        ${sandbox ? html`<td class="hide-sm">${r.target_server_name || "—"}</td>` : ""}
        <td>${fmtRTO(r)}</td>
        <td>${drillRunBadge(r)}<div class="${"small clip " + (drillWarned(r) ? "text-warn" : "muted")}">${firstLine(r.error || r.summary)}</div></td></tr>`,
    )}</tbody></table></div>`;
}

import { drillRunBadge, drillWarned } from "./ui.js";
