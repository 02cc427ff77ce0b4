// Log archiving: one card per job that archives its server's log (binary logs, WAL, log backups)
// with the archiver's live state, the archive's size and reach, and the archived files and the
// archiver's own log in dialogs.
import { get, post } from "../api.js";
import {
  html, setHTML, on, $, icon, badge, fmtAgo, fmtDate, fmtBytes, fmtDur, patch, empty, pager, modal, hasModal,
  toast, toastErr, busy, copyText,
} from "../ui.js";
import { logInfo, logHTML } from "../components.js";
import { canOperate, poll, setTitle } from "../app.js";

export const title = "Log archiving";

const FILES_LIMIT = 50;
const LOG_KEEP = 1000000;

const STATE = {
  streaming: ["Streaming", "good", "check"],
  starting: ["Starting", "info", "loader"],
  retrying: ["Retrying", "warn", "refresh"],
  stopped: ["Stopped", "neutral", "stop"],
  off: ["Archiving off", "neutral", ""],
};

// The entry's words: its driver's log wording, or the MySQL binary-log wording when it has none.
export function wordsOf(entry) {
  const log = logInfo(entry.log);
  const mssql = log.prefix === "trn";
  const wal = log.name === "WAL" || log.prefix === "wal";
  return { log, mssql, wal };
}

// The state shown in the card's header: the archiver's own state, else "stopped" while the job
// and its archiving are both on (the archiver should run but does not), else "off".
export function stateOf(entry) {
  if (entry.status && entry.status.state) return entry.status.state;
  return entry.archive && entry.enabled ? "stopped" : "off";
}

function stateBadge(state) {
  const [label, kind, ic] = STATE[state] || [state, "info", ""];
  return badge(label, kind, ic);
}

function lagText(st) {
  if (!st.checked_at) return "—";
  if (!st.lag_bytes) return html`caught up <span class="muted">(checked ${fmtAgo(st.checked_at)})</span>`;
  return html`${fmtBytes(st.lag_bytes)} behind${st.lag_seconds > 0 ? " · " + fmtDur(st.lag_seconds) : ""}`;
}

function closeText(entry, w) {
  const n = Number(entry.rotate_minutes) || 0;
  if (w.mssql) return "every " + (n || 15) + " minutes";
  if (n > 0) return "every " + n + " minutes when it holds transactions";
  return w.wal ? "only when the server fills it" : "only when the server rotates it";
}

function factsHTML(entry, w) {
  const st = entry.status;
  const s = entry.stats || {};
  const word = w.log.file || "log";
  return html`<dl class="kv bl-facts">
    ${st ? html`
      <dt>Receiving</dt><dd><span class="mono">${st.current_file || "—"}</span>${st.received_bytes ? " · " + fmtBytes(st.received_bytes) : ""}${st.received_at ? html` <span class="muted">· last event ${fmtAgo(st.received_at)}</span>` : ""}</dd>
      <dt>Server position</dt><dd class="mono">${st.server_position || "—"}</dd>
      <dt>Lag</dt><dd>${lagText(st)}</dd>
      <dt>Waiting for upload</dt><dd>${st.pending_files ? st.pending_files + " file" + (st.pending_files === 1 ? "" : "s") + " · " + fmtBytes(st.pending_bytes) : "none"}</dd>
      ${st.slot ? html`<dt>Replication slot</dt><dd><span class="mono">${st.slot}</span>${st.slot_retained_bytes ? " · the server keeps " + fmtBytes(st.slot_retained_bytes) : ""}</dd>` : ""}
      <dt>Last archived</dt><dd>${st.last_archived ? html`<span class="mono">${st.last_archived}</span> <span class="muted">${fmtAgo(st.archived_at)}</span>` : "—"}</dd>
      <dt>Streaming since</dt><dd>${st.since ? fmtDate(st.since) : "—"}${st.restarts ? " · " + st.restarts + " restart" + (st.restarts === 1 ? "" : "s") : ""}</dd>` : ""}
    <dt>Archive</dt><dd>${s.files ? s.files + " " + (s.files === 1 ? word : w.log.files || word) + " · " + fmtBytes(s.raw_bytes) + " raw · " + fmtBytes(s.stored_bytes) + " stored" : "nothing archived yet"}</dd>
    <dt>Events covered</dt><dd>${s.first ? fmtDate(s.first, true) + " → " + fmtDate(s.last, true) : "—"}</dd>
    <dt>${w.mssql ? "Log backups" : "Close " + word}</dt><dd>${closeText(entry, w)}</dd>
  </dl>`;
}

function cardHTML(entry, op) {
  const w = wordsOf(entry);
  const st = entry.status;
  const rotateLabel = w.mssql ? "Back up the log now" : "Close " + (w.wal ? "segment" : "binlog") + " now";
  return html`<section class="card bl-card" data-job="${entry.job_id}">
    <div class="card-head"><div class="bl-title">
      <a class="strong" href="#/jobs/${entry.job_id}/edit">${entry.job_name}</a>
      <span class="muted">${entry.server_name || "—"}</span>
      ${badge(w.log.name || "log", "neutral")} ${stateBadge(stateOf(entry))} ${st && st.gap ? badge("Gap", "bad", "alert") : ""}
      ${entry.enabled ? "" : badge("Job disabled", "neutral")}</div>
      <div class="actions">
        ${op ? html`<a class="btn small" href="#/pitr?job_id=${entry.job_id}">${icon("restore")} Restore to a point in time</a>` : ""}
        <button type="button" class="btn small" data-files="${entry.job_id}">${icon("archive")} Files</button>
        <button type="button" class="btn small" data-log="${entry.job_id}">${icon("list")} Log</button>
        ${op && st ? html`<button type="button" class="btn small" data-rotate="${entry.job_id}" title="${w.log.close ? "Runs " + w.log.close + " on the server" : ""}">${icon("refresh")} ${rotateLabel}</button>
          <button type="button" class="btn small" data-restart="${entry.job_id}">${icon("play")} Restart</button>` : ""}
      </div></div>
    ${st && st.gap ? html`<div class="alert text bad bl-gap" role="alert"><b>Gap in the archive</b>${st.gap_at ? html` <span class="muted">(found ${fmtAgo(st.gap_at)})</span>` : ""}:
      <span class="pre-wrap">${st.gap}</span><div class="small">Point-in-time recovery cannot cross it. The next successful backup of this job starts a new chain and clears this warning.</div></div>` : ""}
    ${st && st.error ? html`<div class="alert text bad" role="alert"><b>${st.state === "streaming" ? "Last error" : "Archiving fails"}</b>${st.error_at ? html` <span class="muted">(${fmtAgo(st.error_at)})</span>` : ""}:
      <span class="pre-wrap">${st.error}</span>${st.next_try ? html`<div class="small">Next attempt ${fmtAgo(st.next_try)}</div>` : ""}</div>` : ""}
    ${st && st.upload_error ? html`<div class="alert text warn" role="alert"><b>Upload fails:</b> <span class="pre-wrap">${st.upload_error}</span></div>` : ""}
    ${factsHTML(entry, w)}
  </section>`;
}

// The File cell's extra lines from the file's meta: WAL ranges and restore points, SQL Server
// databases, ranges and marks.
function metaLines(f) {
  const m = f.meta || {};
  const out = [];
  if (m.start_lsn || m.end_lsn) out.push((m.start_lsn || "?") + " → " + (m.end_lsn || "?") + (m.partial ? " · partial" : ""));
  if (m.database) out.push(m.database);
  for (const p of m.points || []) out.push("restore point " + (p.name || p));
  for (const p of m.marks || []) out.push("mark " + (p.name || p));
  if (m.history) out.push("timeline history");
  return out;
}

function filesTable(items, word) {
  if (!items.length) return html`<div class="muted pad">No archived ${word} yet.</div>`;
  return html`<div class="table-wrap"><table class="table bl-files">
    <thead><tr><th>File</th><th>Events</th><th>Size</th><th>Stored on</th><th>Archived</th></tr></thead>
    <tbody>${items.map((f) => html`<tr data-file="${f.file_name}">
      <td data-label="File"><span class="mono">${f.file_name}</span>${f.encrypted ? html` <span class="lock" title="Encrypted">${icon("lock")}</span>` : ""}
        <div class="small muted">${f.compression || "none"}${metaLines(f).map((l) => " · " + l)}</div></td>
      <td data-label="Events" class="small">${f.first_ts ? html`${fmtDate(f.first_ts, true)}<div class="muted">${fmtDate(f.last_ts, true)}</div>` : html`<span class="muted">no commit</span>`}</td>
      <td data-label="Size" class="nowrap">${fmtBytes(f.size_bytes)}<div class="small muted">${fmtBytes(f.stored_bytes)} stored</div></td>
      <td data-label="Stored on"><span class="chips">${(f.locations || []).map((l) => html`<span class="chip ${l.status === "ok" ? "good" : "bad"}" title="${l.status === "ok" ? l.status + " · " + (l.storage_name || "") : l.error || l.status}">${icon(l.status === "ok" ? "check" : "x")}<span>${l.storage_name || "#" + l.storage_id}</span></span>`)}</span></td>
      <td data-label="Archived" class="small nowrap">${fmtDate(f.created_at)}</td></tr>`)}</tbody></table></div>`;
}

function openFiles(ctx, entry) {
  const w = wordsOf(entry);
  const word = w.log.files || "files";
  const m = modal({ title: "Archived " + word + ": " + entry.job_name, body: html`<div class="bl-files-box"><div class="muted pad">Loading…</div></div>`, size: "wide" });
  const box = $(".bl-files-box", m.body);
  let offset = 0;
  let seq = 0;
  const load = async () => {
    const my = ++seq;
    try {
      const page = await get("/jobs/" + entry.job_id + "/binlogs?limit=" + FILES_LIMIT + "&offset=" + offset);
      if (my !== seq || !ctx.alive()) return;
      setHTML(box, html`${filesTable(page.items || [], word)}${pager(page.total, FILES_LIMIT, offset)}`);
    } catch (err) {
      setHTML(box, html`<div class="alert text bad">${err.message}</div>`);
    }
  };
  on(box, "click", "[data-offset]", (e, btn) => {
    offset = Math.max(0, Number(btn.dataset.offset) || 0);
    load();
  });
  load();
}

function openLog(ctx, entry) {
  const w = wordsOf(entry);
  const head = w.mssql ? "Log backup" : w.wal ? "WAL" : "Binlog";
  let open = true;
  let timer = null;
  const stop = () => {
    open = false;
    clearTimeout(timer);
  };
  const m = modal({
    title: head + " archiving log: " + entry.job_name,
    body: html`<pre class="log bl-log" tabindex="0">(no log yet)</pre>`,
    footer: html`<button type="button" class="btn" data-copy>Copy</button>`,
    size: "large",
    onClose: stop,
  });
  ctx.cleanup(() => m.close());
  const el = $(".bl-log", m.body);
  let text = "";
  // The first read takes the last 200 KiB; later ones continue where the answer ended.
  let next = -204800;
  const read = async () => {
    timer = null;
    if (!open || !ctx.alive()) return;
    // A hidden tab skips its turns (the first read is always made).
    if (document.visibilityState === "hidden" && next >= 0) {
      timer = setTimeout(read, 3000);
      return;
    }
    try {
      const ans = await get("/jobs/" + entry.job_id + "/binlog/log?offset=" + next);
      if (!open) return;
      const atBottom = next < 0 || el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
      if (ans && ans.data) {
        text += ans.data;
        if (text.length > LOG_KEEP) text = text.slice(text.length - LOG_KEEP);
        el.innerHTML = logHTML(text).toString();
        if (atBottom) el.scrollTop = el.scrollHeight;
      }
      if (ans && typeof ans.next === "number") next = ans.next;
    } catch {
      // The next turn reads again.
    }
    if (open && ctx.alive()) timer = setTimeout(read, 3000);
  };
  $("[data-copy]", m.foot).addEventListener("click", () => copyText(text));
  read();
}

export async function render(ctx) {
  setTitle("Log archiving & point-in-time recovery");
  const op = canOperate();
  setHTML(ctx.el, html`<div class="page binlogs-page">
    <div class="page-head"><div><h1>Log archiving &amp; point-in-time recovery</h1>
      <p class="muted">Jobs with continuous log archiving keep every change of their server on the storages, so a restore can stop at any moment between backups.</p></div>
      ${op ? html`<a class="btn primary" href="#/pitr">${icon("restore")} Restore to a point in time</a>` : ""}</div>
    <div id="bl-list"><div class="card"><div class="muted pad">Loading…</div></div></div>
  </div>`);
  const list = $("#bl-list", ctx.el);
  let entries = [];

  async function load(force) {
    const data = await get("/binlog");
    if (!ctx.alive()) return;
    entries = data || [];
    patch(list, entries.length ? html`${entries.map((e) => cardHTML(e, op))}`
      : html`<div class="card">${empty("No job archives its server's log yet. Turn on continuous log archiving in a job: binary logs for MySQL and MariaDB jobs, WAL for PostgreSQL pg_basebackup jobs, scheduled log backups for SQL Server jobs.",
        "layers", op ? { href: "#/jobs", label: "Backup jobs" } : null)}</div>`, force);
  }
  const entryOf = (id) => entries.find((e) => String(e.job_id) === String(id));

  on(list, "click", "[data-files]", (e, btn) => {
    const entry = entryOf(btn.dataset.files);
    if (entry) openFiles(ctx, entry);
  });
  on(list, "click", "[data-log]", (e, btn) => {
    const entry = entryOf(btn.dataset.log);
    if (entry) openLog(ctx, entry);
  });
  on(list, "click", "[data-rotate]", async (e, btn) => {
    const entry = entryOf(btn.dataset.rotate);
    if (!entry) return;
    const w = wordsOf(entry);
    await busy(btn, async () => {
      try {
        await post("/jobs/" + entry.job_id + "/binlog/rotate");
        toast(w.mssql ? "Log backups start now — they are uploaded within a minute"
          : "The server was asked to close the current " + (w.log.file || "log") + " — it is uploaded within a few seconds", "good");
      } catch (err) { toastErr(err); }
    });
  });
  on(list, "click", "[data-restart]", async (e, btn) => {
    const entry = entryOf(btn.dataset.restart);
    if (!entry) return;
    await busy(btn, async () => {
      try {
        await post("/jobs/" + entry.job_id + "/binlog/restart");
        toast("Restarting the " + (wordsOf(entry).log.name || "log") + " stream", "good");
      } catch (err) { toastErr(err); }
    });
  });

  await load(true);
  poll(ctx, async () => { if (!hasModal()) await load(false); }, 5000);
}
