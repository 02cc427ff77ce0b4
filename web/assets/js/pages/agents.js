// Agents: the database hosts that dial out to this server, with their live state, the dialog
// that adds one and shows its key once with the install commands, and rotation and deletion.

import { get, post, put, del } from "../api.js";
import { html, raw, setHTML, on, icon, badge, toast, toastErr, modal, confirmBox, bindModalForm, formError, fmtAgo, fmtDate, dropdown, copyText, $ } from "../ui.js";
import { topology } from "../components.js";
import { isAdmin, poll } from "../app.js";

export const title = "Agents";

const KEY_PLACEHOLDER = "<agent key>";
const MSSQL_LINUX_DIR = "/var/opt/mssql/backup";

// A value the shell would read as something else is put in single quotes; each single quote inside
// becomes '\'' for POSIX shells and '' for PowerShell, so that a pasted command runs nothing but
// what it shows.
const SAFE = /^[A-Za-z0-9._:/@%+=,~-]+$/;
export function shQuote(v) {
  const s = String(v);
  return SAFE.test(s) ? s : "'" + s.replace(/'/g, "'\\''") + "'";
}
export function psQuote(v) {
  const s = String(v);
  return SAFE.test(s) ? s : "'" + s.replace(/'/g, "''") + "'";
}

// The three ways to install an agent, built from the setup information of the answer.
export function installCommands(info, key, opts = {}) {
  const version = String(info.version || "");
  // Without a release server the commands hold no download lines: a built-in address nobody
  // here controls would have the host run whatever answers there.
  const rel = String(info.release_url || "").replace(/\/+$/, "");
  const server = String(info.server_url || "");
  const k = key || KEY_PLACEHOLDER;
  const pin = info.cert_sha256 ? String(info.cert_sha256) : "";
  const release = rel !== "" && /^\d+\.\d+\.\d+/.test(version);
  const folder = opts.mssqlDir || "";
  const lin = [];
  if (release) {
    const tgz = `brevane-${version}-linux.tar.gz`;
    lin.push(`curl -fLO ${shQuote(rel + "/" + version + "/" + tgz)}`);
    lin.push(`tar xzf ${shQuote(tgz)} && cd ${shQuote("brevane-" + version + "-linux")}`);
  }
  lin.push(
    `sudo ./install.sh --agent --server ${shQuote(server)} --key ${shQuote(k)}` +
      (pin ? ` --pin ${shQuote(pin)}` : "") +
      (opts.physical ? " --allow-physical" : "") +
      (opts.mssql ? ` --allow 127.0.0.1:1433 --allow-mssql-dir ${shQuote(folder || MSSQL_LINUX_DIR)}` : ""),
  );
  const win = [];
  if (release) {
    const zip = `brevane-${version}-windows-amd64.zip`;
    win.push(`Invoke-WebRequest ${psQuote(rel + "/" + version + "/" + zip)} -OutFile brevane.zip`);
    win.push(`Expand-Archive brevane.zip -DestinationPath . ; cd ${psQuote("brevane-" + version + "-windows-amd64")}`);
  }
  win.push(
    `powershell -ExecutionPolicy Bypass -File .\\install.ps1 -Agent -Server ${psQuote(server)} -Key ${psQuote(k)}` +
      (pin ? ` -Pin ${psQuote(pin)}` : "") +
      (opts.physical ? " -AllowPhysical" : "") +
      (opts.mssql ? ` -Allow 127.0.0.1:1433 -AllowMSSQLDir ${psQuote(folder || "D:\\Backup\\Brevane")}` : ""),
  );
  const fg =
    `brevane agent -server ${shQuote(server)} -key ${shQuote(k)}` +
    (pin ? ` -pin ${shQuote(pin)}` : "") +
    (opts.physical ? " -allow-physical" : "") +
    (opts.mssql ? ` -allow 127.0.0.1:1433 -allow-mssql-dir ${shQuote(folder || MSSQL_LINUX_DIR)}` : "");
  return { linux: lin.join("\n"), windows: win.join("\n"), foreground: fg };
}

function statusCell(a, st) {
  if (st.online) {
    const n = Number(st.streams || 0);
    // A connection that took the place of one only minutes old: two agents may share the key.
    const replaced = st.replaced ? html`<div class="small warn-note" data-note="replaced">${st.replaced}</div>` : "";
    return html`${badge("Online", "good")}<div class="small muted" title="${fmtDate(st.since)}">connected ${fmtAgo(st.since)}${n ? html` · ${String(n)} open connection${n === 1 ? "" : "s"}` : ""}</div>${replaced}`;
  }
  const seen = a.last_seen_at;
  return html`${badge("Offline", "neutral")}<div class="small muted">${seen ? html`<span title="${fmtDate(seen)}">last seen ${fmtAgo(seen)}</span>` : "never connected"}</div>`;
}

function physicalCell(st) {
  if (!st.online) return "—";
  const p = st.caps && st.caps.physical;
  if (!p) return "Update the agent";
  if (!p.allowed) return html`Off <span class="small muted nowrap">(--allow-physical)</span>`;
  if (p.datadir_error) return html`${badge("Warning", "warn", "", p.datadir_error)}`;
  const found = (p.tools || []).filter((t) => t.found);
  return found.length ? found.map((t) => t.name + (t.version ? " " + t.version : "")).join(", ") : "No backup tool";
}

function folderCell(st) {
  if (!st.online) return "—";
  const f = st.caps && st.caps.mssql;
  if (!f) return "Update the agent";
  if (!f.dir) return html`Off <span class="small muted nowrap">(--allow-mssql-dir)</span>`;
  if (f.error) return html`${badge("Warning", "warn", "", f.error)}`;
  return f.dir;
}

// What the agent offers besides logical backups, one line each; one dash while it is offline.
function offersCell(st) {
  if (!st.online) return "—";
  return html`<div data-offer="physical"><span class="small muted">Physical backups:</span> ${physicalCell(st)}</div>
    <div data-offer="mssql"><span class="small muted">SQL Server folder:</span> ${folderCell(st)}</div>`;
}

const PHASE_LABELS = { checking: "Getting ready", downloading: "Downloading", verifying: "Verifying", ready: "Ready", restarting: "Restarting" };

// The agent's own progress for the job's target: "Downloading 42%" and the like.
function agentProgress(rep, target) {
  const s = rep && rep.state;
  if (!s || s.target !== target || !s.phase || s.phase === "idle") return "";
  let label = PHASE_LABELS[s.phase] || "Updating";
  if (s.phase === "downloading" && Number(s.total) > 0) label += " " + Math.floor((100 * Number(s.done || 0)) / Number(s.total)) + "%";
  return label;
}

function shortProblem(view, st) {
  if (!st.online) return "when the agent is online";
  if (!st.caps || !st.caps.update) return "install it by hand once";
  if (st.caps.update.problem) return "cannot update itself";
  return "blocked";
}

function versionCell(a, st, serverVersion, upd) {
  const v = st.online && st.version ? st.version : a.version;
  if (!upd) {
    if (!v) return "—";
    return html`${v}${serverVersion && v !== serverVersion ? html` ${badge("differs", "warn", "", "The server runs " + serverVersion)}` : ""}`;
  }
  const view = upd.view || {};
  const job = view.job;
  let line = "";
  if (job) {
    if (job.phase === "waiting") {
      const w = job.waiting || [];
      const why = w.length === 1 ? "for " + w[0] : w.length > 1 ? "for " + w.length + " running tasks" : "to restart";
      line = html`<div data-update="waiting">${badge("Waiting", "warn")} <span class="small muted">${why} · ${job.target}</span></div>`;
    } else if (job.phase === "restarting") {
      line = html`<div data-update="restarting">${badge("Restarting", "warn")} <span class="small muted">into ${job.target}</span></div>`;
    } else {
      const p = agentProgress(view.agent, job.target) || "Getting ready";
      line = html`<div data-update="preparing">${badge(p, "warn")} <span class="small muted">${job.target}</span></div>`;
    }
  } else if (view.behind) {
    const tail = view.problem
      ? html` <span class="small muted" title="${view.problem}">${shortProblem(view, st)}</span>`
      : view.next
        ? html` <span class="small muted">installs itself ${new Date(view.next) <= new Date() ? "now" : fmtDate(view.next)}</span>`
        : "";
    line = html`<div data-update="available">${badge(view.target + " available", "neutral", "", view.problem || "")}${tail}</div>`;
  } else if (v && v === view.target) {
    line = html`<div data-update="current" class="small muted">Up to date</div>`;
  } else if (v) {
    line = html`<div data-update="newer" class="small muted">newer than the server</div>`;
  }
  const last = upd.last;
  const failed =
    !job && view.behind && last && last.to_version === view.target && last.status !== "success"
      ? html`<div class="small bad" data-update="last">${last.status === "rolled_back" ? "Rolled back" : "Failed"} ${fmtAgo(last.finished_at)}: ${last.message || ""}</div>`
      : "";
  return html`${v || "—"}${line}${failed}`;
}

function rowHTML(item, serverVersion, admin) {
  const a = item.agent;
  const st = item.status || {};
  const host = (st.online && st.hostname) || a.hostname;
  const os = (st.online && st.os) || a.os;
  const from = (st.online && st.remote_addr) || a.last_ip;
  const allow = st.online && Array.isArray(st.allow) ? st.allow.join(", ") : "";
  return html`<tr data-id="${String(a.id)}">
    <td data-label="Agent"><span class="name">${a.name}</span><div class="small muted mono">${a.key_prefix}…</div>
      ${a.auto_update ? html`<div class="small muted">updates: ${a.auto_update}</div>` : ""}</td>
    <td data-label="Status" data-col="status">${statusCell(a, st)}</td>
    <td data-label="Version" data-col="version">${versionCell(a, st, serverVersion, item.update)}</td>
    <td data-label="Host" data-col="host">${host || "—"}${os ? html`<div class="small muted">${os}</div>` : ""}${
      from ? html`<div class="small muted" data-col="from">from ${from}</div>` : ""}</td>
    <td data-label="May connect to" data-col="allow" class="wrap-any">${allow || "—"}</td>
    <td class="hide-sm" data-label="Offers" data-col="offers">${offersCell(st)}</td>
    <td data-label="Servers">${(item.servers || []).length ? item.servers.map((n) => badge(n, "neutral")) : html`<span class="muted">—</span>`}</td>
    ${admin ? html`<td class="actions" data-label=""><button type="button" class="icon-btn" data-act="more" aria-label="More for ${a.name}" title="More">${icon("dots")}</button></td>` : ""}
  </tr>`;
}

const HOW_IT_WORKS = () => html`<div class="card"><h2>How it works</h2>${topology("agent")}
  <ol class="steps">
    <li><strong>Add an agent</strong> here: its key is shown once.</li>
    <li><strong>Install it on the database host</strong> with one of the commands: it connects out to this server over HTTPS, so the host needs no open port.</li>
    <li><strong>Add the database server</strong> on the Servers page and choose to connect through the agent.</li>
  </ol>
  <p class="muted">Backups, restores, drills and inspections reach the database through the agent. A host that can join a VPN can use <a href="#/wireguard">WireGuard</a> instead.</p></div>`;

const LOOPBACK_NOTE = () => html`<div class="alert warn" data-note="loopback">${icon("info")} <span>Each database the server reaches through an agent gets a forwarded port that listens on 127.0.0.1 of this server's host. Every local user of that host can connect to it; the database's own login still applies.</span></div>`;

export async function render(ctx) {
  const admin = isAdmin();
  let data = { items: [], updates: {} };
  let lastFetch = 0;

  const load = async () => {
    data = await get("/agents");
    lastFetch = Date.now();
  };

  const tableHTML = () => {
    const items = data.items || [];
    if (!items.length)
      return html`<div class="card-body muted" data-empty>No agents yet. Add one for a database host that Brevane cannot connect to directly.</div>`;
    return html`<div class="table-wrap"><table class="table agents-table">
      <thead><tr><th>Agent</th><th>Status</th><th>Version</th><th>Host</th><th>May connect to</th>
        <th class="hide-sm">Offers</th><th>Servers</th>${admin ? html`<th class="actions"><span class="sr-only">Actions</span></th>` : ""}</tr></thead>
      <tbody>${items.map((it) => rowHTML(it, data.version, admin))}</tbody></table></div>`;
  };

  const draw = () => {
    const has = (data.items || []).length > 0;
    setHTML(
      ctx.el,
      html`<div class="page-head"><div><h1>Agents</h1><p class="sub">Database hosts that accept no inbound connections: the agent connects out to Brevane and carries the database connections</p></div>
        ${admin ? html`<div class="actions"><button type="button" class="btn primary" data-act="add">${icon("plus")}<span>Add agent</span></button></div>` : ""}</div>
      ${has ? "" : HOW_IT_WORKS()}
      <div class="card flush" data-list>${tableHTML()}</div>
      ${LOOPBACK_NOTE()}
      ${has && data.updates && data.updates.available ? updatesCard() : ""}
      ${has ? HOW_IT_WORKS() : ""}`,
    );
  };

  const hours = (u) => {
    const two = (h) => String(h).padStart(2, "0") + ":00";
    return Number(u.from_hour) === Number(u.to_hour) ? "at any hour" : `between ${two(u.from_hour)} and ${two(u.to_hour)}`;
  };
  const updatesCard = () => {
    const u = data.updates || {};
    return html`<div class="card" data-updates><h2>Updates</h2>
      <label class="check"><input type="checkbox" data-act="fleet-auto" ${u.auto ? raw("checked") : ""} ${admin ? "" : raw("disabled")}>
        <span>Update agents automatically</span></label>
      <p class="muted small">Agents that run an older version than this server (${u.version}) update themselves to it ${hours(u)}${u.timezone ? ` (${u.timezone})` : ""}, as set in <a href="#/settings">Settings</a>.</p>
      ${u.blocked ? html`<div class="alert warn">${icon("info")} <span>Agents cannot update themselves now: ${u.blocked}</span></div>` : ""}</div>`;
  };

  const updateNow = async (item) => {
    const a = item.agent;
    const target = item.update.view.target;
    const ok = await confirmBox({
      title: "Update agent: " + a.name,
      message: html`The agent downloads Brevane ${target} through this server, checks its release signature and restarts into it once no backup or restore runs through it; the server waits up to 12 hours for that. Connections that start during the restart wait for it, and a version that does not start is replaced by the previous one.`,
      button: "Update to " + target,
    });
    if (!ok) return;
    try {
      await post(`/agents/${a.id}/update`);
      toast(`Updating ${a.name} to Brevane ${target}`, "good");
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  const cancelUpdate = async (item) => {
    try {
      await post(`/agents/${item.agent.id}/update/cancel`);
      toast("Update cancelled", "good");
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  const redrawTable = () => {
    const list = $("[data-list]", ctx.el);
    if (!list) return;
    // A text selection inside the table survives a refresh that changes nothing.
    const next = document.createElement("div");
    setHTML(next, tableHTML());
    if (next.innerHTML !== list.innerHTML) setHTML(list, tableHTML());
  };

  const reload = async () => {
    try {
      const had = (data.items || []).length > 0;
      await load();
      if (!ctx.alive()) return;
      if (had !== (data.items || []).length > 0) draw();
      else redrawTable();
    } catch (e) {
      toastErr(e);
    }
  };

  const installDialog = (agent, info, key) => {
    const body = document.createElement("div");
    body.className = "install";
    const server = String(info.server_url || "");
    const local = /^https?:\/\/(localhost|127\.|\[::1\])/i.test(server);
    const plain = /^http:\/\//i.test(server);
    setHTML(
      body,
      html`${key
          ? html`<div class="alert warn">${icon("key")} <span>Copy the key now — it is shown only once.</span></div>
            <div class="field"><label class="label" for="agent-key">Agent key</label><div class="input-row">
              <input id="agent-key" class="mono" readonly value="${key}"><button type="button" class="btn" data-copy="key">${icon("copy")}<span>Copy</span></button></div></div>`
          : html`<p class="muted">The key was shown when the agent was created and is not stored. "Rotate key" issues a new one.</p>`}
        ${local ? html`<div class="alert warn" data-note="local">${icon("info")} <span>The database host cannot reach ${server}: set the Base URL in <a href="#/settings">Settings</a> to an address it can reach.</span></div>` : ""}
        ${plain && !local ? html`<div class="alert warn" data-note="plain">${icon("info")} <span>The agent connects only over HTTPS to a server that is not on its own host: serve Brevane over HTTPS (a trusted certificate, or the built-in one, which the commands pin by its fingerprint).</span></div>` : ""}
        ${info.cert_sha256 ? html`<p class="small">This server's certificate has the SHA-256 fingerprint <code class="mono" data-fingerprint>${info.cert_sha256}</code>. The command for the foreground pins it with <code>-pin</code> (in agent.env: <code>BREVANE_AGENT_PIN</code>); <code>-ca FILE</code> trusts a certificate file instead, and a certificate the host already trusts needs neither.</p>` : ""}
        <label class="checkbox"><input type="checkbox" data-opt="physical"><span>Allow physical backups</span></label>
        <label class="checkbox"><input type="checkbox" data-opt="mssql"><span>SQL Server: move its backup files</span></label>
        <div class="field" data-mssql-dir hidden><label class="label" for="agent-mssql-dir">SQL Server's backup folder on that host</label>
          <input id="agent-mssql-dir" placeholder="${MSSQL_LINUX_DIR} or D:\\Backup\\Brevane"></div>
        <div data-commands></div>`,
    );
    const drawCommands = () => {
      const opts = {
        physical: $('[data-opt="physical"]', body).checked,
        mssql: $('[data-opt="mssql"]', body).checked,
        mssqlDir: $("#agent-mssql-dir", body).value.trim(),
      };
      $("[data-mssql-dir]", body).hidden = !opts.mssql;
      const c = installCommands(info, key, opts);
      setHTML(
        $("[data-commands]", body),
        html`${[
          ["linux", "Linux (systemd)"],
          ["windows", "Windows (PowerShell as Administrator)"],
          ["foreground", "Any OS, in the foreground"],
        ].map(([k, label]) => html`<div class="cmd-block"><div class="cmd-head"><strong>${label}</strong>
            <button type="button" class="btn small" data-copy="${k}">${icon("copy")}<span>Copy</span></button></div><pre class="mono" data-cmd="${k}">${c[k]}</pre></div>`)}`,
      );
      body._commands = c;
    };
    body.addEventListener("change", drawCommands);
    body.addEventListener("input", (e) => {
      if (e.target.id === "agent-mssql-dir") drawCommands();
    });
    body.addEventListener("click", (e) => {
      const b = e.target.closest("[data-copy]");
      if (!b) return;
      copyText(b.dataset.copy === "key" ? key : body._commands[b.dataset.copy]);
    });
    drawCommands();
    // A dialog that holds the key does not close on a click beside it.
    return modal({ title: (key ? "Install agent: " : "Install commands: ") + agent.name, body, size: "wide", sticky: !!key });
  };

  const openForm = (item) => {
    const editing = !!item;
    const a = editing ? item.agent : null;
    const form = document.createElement("form");
    form.className = "form";
    const fleet = data.updates && data.updates.auto ? "now on" : "now off";
    setHTML(
      form,
      html`<div class="field"><label class="label" for="agent-name">Name</label>
          <input id="agent-name" name="name" required maxlength="100" autocomplete="off" value="${editing ? a.name : ""}"></div>
        ${editing
          ? html`<div class="field"><label class="label" for="agent-auto">Automatic updates</label><select id="agent-auto" name="auto_update">
              ${[
                ["", `As set for all agents (${fleet})`],
                ["on", "On: this agent updates itself"],
                ["off", "Off: only when an admin clicks Update now"],
              ].map(([v, label]) => html`<option value="${v}" ${a.auto_update === v ? raw("selected") : ""}>${label}</option>`)}</select></div>`
          : ""}`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Save</button>`);
    const m = modal({ title: editing ? "Edit agent: " + a.name : "Add agent", body: form, footer: foot });
    bindModalForm(form, $("[data-save]", foot), async (d) => {
      let created;
      try {
        if (editing) await put("/agents/" + a.id, { name: d.name, auto_update: d.auto_update });
        else created = await post("/agents", { name: d.name });
      } catch (e) {
        formError(form, e.message);
        return;
      }
      m.close();
      if (editing) toast("Agent saved", "good");
      else installDialog(created.agent, created, created.key);
      await reload();
    });
  };

  const rotate = async (item) => {
    const a = item.agent;
    const ok = await confirmBox({
      title: "Rotate key",
      message: html`Issue a new key for <strong>${a.name}</strong>? The current key stops working at once: the agent disconnects until you put the new key into its configuration.`,
      button: "Rotate key",
    });
    if (!ok) return;
    try {
      const r = await post(`/agents/${a.id}/rotate`);
      installDialog(r.agent, r, r.key);
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  const remove = async (item) => {
    const a = item.agent;
    if ((item.servers || []).length) {
      toast("The agent is used by: " + item.servers.join(", ") + " — switch those servers to another connection first", "bad");
      return;
    }
    const ok = await confirmBox({ title: "Delete agent", message: html`Delete the agent <strong>${a.name}</strong>? Its key stops working at once.`, button: "Delete", danger: true });
    if (!ok) return;
    try {
      await del("/agents/" + a.id);
      toast("Deleted", "good");
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  ctx.cleanup(
    on(ctx.el, "change", "[data-act=fleet-auto]", async (e, b) => {
      const want = b.checked;
      try {
        data.updates = await put("/agents/updates", { auto: want });
        toast(want ? "Agents update themselves" : "Agents no longer update themselves", "good");
      } catch (err) {
        b.checked = !want;
        toastErr(err);
      }
    }),
  );
  ctx.cleanup(
    on(ctx.el, "click", "[data-act]", (e, b) => {
      const act = b.dataset.act;
      if (act === "fleet-auto") return;
      if (act === "add") return openForm(null);
      const id = Number(b.closest("tr")?.dataset.id);
      const item = (data.items || []).find((x) => x.agent.id === id);
      if (!item || act !== "more") return;
      const view = item.update && item.update.view;
      const first = [];
      if (view && view.job && view.job.phase !== "restarting") first.push({ label: "Cancel update", icon: "x", action: () => cancelUpdate(item) });
      else if (view && !view.job && view.behind && !view.problem)
        first.push({ label: "Update now to " + view.target, icon: "download", action: () => updateNow(item) });
      dropdown(b, [
        ...first,
        { label: "Install commands", icon: "code", action: () => installDialog(item.agent, data, "") },
        { label: "Edit", icon: "edit", action: () => openForm(item) },
        { label: "Rotate key", icon: "key", action: () => rotate(item) },
        { label: "Delete", icon: "trash", danger: true, action: () => remove(item) },
      ]);
    }),
  );

  await load();
  draw();
  // Every 2 seconds the timer looks; it fetches when 9.5 seconds have passed since the last fetch.
  poll(
    ctx,
    async () => {
      const jobs = (data.items || []).some((it) => it.update && it.update.view && it.update.view.job);
      if (!jobs && Date.now() - lastFetch < 9500) return;
      await reload();
    },
    2000,
  );
}
