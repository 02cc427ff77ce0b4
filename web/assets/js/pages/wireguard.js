// WireGuard: the built-in VPN endpoint with its state, its settings, the peers with their live
// status, and the dialog that hands out a peer's configuration once.

import { get, post, put, del } from "../api.js";
import { html, raw, setHTML, on, icon, badge, toast, toastErr, modal, confirmBox, bindModalForm, formError, fmtAgo, fmtDate, fmtBytes, dropdown, copyText, $ } from "../ui.js";
import { topology } from "../components.js";
import { isAdmin, poll } from "../app.js";

export const title = "WireGuard";

const ZERO = "0001-01-01T00:00:00Z";
const hasTime = (t) => !!t && t !== ZERO && !String(t).startsWith("0001-");

function stateBanner(data) {
  const st = data.state || {};
  const cfg = data.config || {};
  if (st.error) return html`<div class="alert bad" role="alert" data-state="error">${icon("alert")} <span>WireGuard could not start: ${st.error}</span></div>`;
  if (!st.running)
    return html`<div class="alert info" data-state="off">${icon("info")} <span>WireGuard is off. ${cfg.enabled ? "It is enabled but not running — save the settings again or check the service log." : "Turn it on in the settings below to let database hosts join."}</span></div>`;
  const peers = data.peers || [];
  const online = peers.filter((p) => p.status && p.status.online).length;
  return html`<div class="alert good" data-state="running">${icon("check")} <span>WireGuard is running on UDP port ${String(cfg.listen_port)} since <span title="${fmtDate(st.since)}">${fmtAgo(st.since)}</span> · ${String(online)} of ${String(peers.length)} peer${peers.length === 1 ? "" : "s"} connected · peers connect to <code class="mono">${data.endpoint || ""}</code></span></div>`;
}

function statusCell(running, st) {
  if (!running) return "—";
  if (st.online) {
    const n = Number(st.connections || 0);
    return html`${badge("Connected", "good")}<div class="small muted" title="${fmtDate(st.last_handshake)}">handshake ${fmtAgo(st.last_handshake)}${n ? html` · ${String(n)} open connection${n === 1 ? "" : "s"}` : ""}</div>`;
  }
  return html`${badge("Not connected", "neutral")}<div class="small muted">${hasTime(st.last_handshake) ? html`<span title="${fmtDate(st.last_handshake)}">last handshake ${fmtAgo(st.last_handshake)}</span>` : "no handshake yet"}</div>`;
}

function rowHTML(item, running, admin) {
  const p = item.peer;
  const st = item.status || {};
  const nets = p.networks || [];
  return html`<tr data-id="${String(p.id)}">
    <td data-label="Peer"><span class="name">${p.name}</span><div class="small muted mono" title="${p.public_key}">${String(p.public_key || "").slice(0, 10)}…</div></td>
    <td data-label="Status" data-col="status">${statusCell(running, st)}</td>
    <td data-label="Address" class="mono">${p.address}${nets.length ? html`<div class="small muted">+ ${nets.join(", ")}</div>` : ""}</td>
    <td class="hide-sm" data-label="Endpoint">${st.endpoint || "—"}</td>
    <td class="hide-sm" data-label="Traffic">${running ? html`↓ ${fmtBytes(st.rx_bytes || 0)} · ↑ ${fmtBytes(st.tx_bytes || 0)}` : "—"}</td>
    <td data-label="Servers">${(item.servers || []).length ? item.servers.map((n) => badge(n, "neutral")) : html`<span class="muted">—</span>`}</td>
    ${admin ? html`<td class="actions" data-label=""><button type="button" class="icon-btn" data-act="more" aria-label="More for ${p.name}" title="More">${icon("dots")}</button></td>` : ""}
  </tr>`;
}

// The drawing and the steps name the port and addresses as they are set.
const HOW_IT_WORKS = (data) => {
  const c = (data && data.config) || {};
  const first = (((data && data.peers) || [])[0] || {}).peer;
  const port = String(c.listen_port || 51820);
  return html`<div class="card" data-how><h2>How it works</h2>${topology("wireguard", { port, serverAddress: c.address, peerAddress: first && first.address })}
  <ol class="steps">
    <li><strong>Turn WireGuard on</strong> below and open UDP port ${port} to this server.</li>
    <li><strong>Add a peer</strong> for each database host and install its <code>brevane.conf</code> there.</li>
    <li><strong>Let MySQL listen on the peer's address</strong> and add the server on the Servers page, connected through the peer.</li>
  </ol></div>`;
};

const LOOPBACK_NOTE = () => html`<div class="alert warn" data-note="loopback">${icon("info")} <span>Each database reached through WireGuard gets a forwarded port that listens on 127.0.0.1 of this server's host. Every local user of that host can connect to it; the database's own login still applies.</span></div>`;

const COMPARE = () => html`<div class="alert info">${icon("info")} <span>WireGuard suits hosts that can run a VPN client and reach this server on UDP. A host that may only open outgoing HTTPS connections uses an <a href="#/agents">agent</a> instead, which also offers physical backups.</span></div>`;

// The hand-out: the configuration text with the steps on the database host, shown once.
function handout(r) {
  const p = r.peer;
  const body = document.createElement("div");
  body.className = "install";
  const local = /^(localhost|127\.|\[::1\]|::1)/i.test(String(r.endpoint || ""));
  const cmd = [
    "apt-get install -y wireguard-tools   # dnf install -y wireguard-tools",
    "cat > /etc/wireguard/brevane.conf <<'BREVANE_EOF'",
    String(r.config || "").replace(/\n$/, ""),
    "BREVANE_EOF",
    "chmod 600 /etc/wireguard/brevane.conf",
    "systemctl enable --now wg-quick@brevane",
  ].join("\n");
  const sql = `CREATE USER 'brevane'@'${r.server_address}' IDENTIFIED BY 'choose-a-password';\nGRANT SELECT, SHOW VIEW, TRIGGER, EVENT, LOCK TABLES, PROCESS, RELOAD, REPLICATION CLIENT, REPLICATION SLAVE, SHOW DATABASES ON *.* TO 'brevane'@'${r.server_address}';`;
  setHTML(
    body,
    html`<div class="alert warn" data-note="once">${icon("key")} <span>${r.private_key_included === false
        ? "This configuration leaves the private key to the database host: put the private key whose public key you entered into the PrivateKey line."
        : "Copy the configuration now — it holds the peer's private key and is shown only once."} "Rotate keys" issues a new one.</span></div>
      ${r.enabled ? "" : html`<div class="alert warn" data-note="off">${icon("info")} <span>WireGuard is off: turn it on on this page so the peer can connect.</span></div>`}
      ${local ? html`<div class="alert warn" data-note="local">${icon("info")} <span>The endpoint ${r.endpoint} is this server's own host: set "Endpoint for the peers" to an address the database host can reach.</span></div>` : ""}
      <h3>1. On the database host (Linux, as root)</h3>
      <div class="cmd-block"><div class="cmd-head"><strong>Install and start</strong><button type="button" class="btn small" data-copy="cmd">${icon("copy")}<span>Copy</span></button></div><pre class="mono" data-cmd>${cmd}</pre></div>
      <p class="small muted">Only Brevane's address ${r.server_address} goes through the tunnel. On Windows, import the file into the WireGuard client ("Import tunnel(s) from file").</p>
      <div class="cmd-block"><div class="cmd-head"><strong>Configuration file (brevane.conf)</strong>
        <span><button type="button" class="btn small" data-copy="config">${icon("copy")}<span>Copy</span></button>
        <button type="button" class="btn small" data-download>${icon("download")}<span>Download brevane.conf</span></button></span></div><pre class="mono" data-config>${r.config}</pre></div>
      <h3>2. Let Brevane in to MySQL</h3>
      <p class="small">Let MySQL listen on <code>${p.address}</code> (bind-address) and allow the interface "brevane" on port 3306 in the host's firewall, then create the account:</p>
      <div class="cmd-block"><div class="cmd-head"><strong>SQL</strong><button type="button" class="btn small" data-copy="sql">${icon("copy")}<span>Copy</span></button></div><pre class="mono">${sql}</pre></div>
      <h3>3. Add the server</h3>
      <p class="small">On the <a href="#/servers">Servers</a> page choose "connect through WireGuard peer ${p.name}", host <code>${p.address}</code>, port 3306.</p>`,
  );
  body.addEventListener("click", (e) => {
    const c = e.target.closest("[data-copy]");
    if (c) copyText(c.dataset.copy === "cmd" ? cmd : c.dataset.copy === "sql" ? sql : r.config);
    if (e.target.closest("[data-download]")) {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob([r.config], { type: "text/plain" }));
      a.download = "brevane.conf";
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    }
  });
  return modal({ title: "WireGuard peer: " + p.name, body, size: "wide", sticky: true });
}

export async function render(ctx) {
  const admin = isAdmin();
  let data = { config: {}, state: {}, peers: [], endpoint: "" };
  const load = async () => {
    data = await get("/wireguard");
  };

  const peersHTML = () => {
    const items = data.peers || [];
    if (!items.length) return html`<div class="card-body muted" data-empty>No peers yet. Add one for each database host that should join the VPN.</div>`;
    const running = !!(data.state && data.state.running);
    return html`<div class="table-wrap"><table class="table wg-table">
      <thead><tr><th>Peer</th><th>Status</th><th>Address</th><th class="hide-sm">Endpoint</th><th class="hide-sm">Traffic</th><th>Servers</th>${admin ? html`<th class="actions"><span class="sr-only">Actions</span></th>` : ""}</tr></thead>
      <tbody>${items.map((it) => rowHTML(it, running, admin))}</tbody></table></div>`;
  };

  const settingsHTML = () => {
    const c = data.config || {};
    if (!admin)
      return html`<dl class="kv" data-settings><dt>Status</dt><dd>${c.enabled ? "On" : "Off"}</dd><dt>UDP port</dt><dd>${String(c.listen_port)}</dd>
        <dt>VPN address</dt><dd class="mono">${c.address}</dd><dt>Endpoint</dt><dd class="mono">${data.endpoint}</dd>
        ${c.public_key ? html`<dt>Public key</dt><dd class="mono">${c.public_key}</dd>` : ""}</dl>`;
    return html`<form class="form" data-settings>
      <label class="checkbox"><input type="checkbox" name="enabled" ${c.enabled ? raw("checked") : ""}><span>Turn on WireGuard</span></label>
      <div class="field"><label class="label" for="wg-port">UDP port</label><input id="wg-port" name="listen_port" type="number" min="1" max="65535" value="${String(c.listen_port)}">
        <p class="help muted">Open this UDP port in the server's firewall, for example <code>ufw allow ${String(c.listen_port)}/udp</code>.</p></div>
      <div class="field"><label class="label" for="wg-address">VPN address of Brevane</label><input id="wg-address" name="address" placeholder="10.66.0.1/24" value="${c.address}"></div>
      <div class="field"><label class="label" for="wg-endpoint">Endpoint for the peers</label><input id="wg-endpoint" name="endpoint" placeholder="${data.endpoint}" value="${c.endpoint || ""}">
        <p class="help muted">Where the database hosts reach this server; empty means ${data.endpoint}.</p></div>
      ${c.public_key ? html`<div class="field"><span class="label">Public key</span><code class="mono" data-public-key>${c.public_key}</code></div>` : ""}
      <div class="form-actions"><button type="submit" class="btn primary">Save</button></div></form>`;
  };

  const draw = () => {
    const has = (data.peers || []).length > 0;
    setHTML(
      ctx.el,
      html`<div class="page-head"><div><h1>WireGuard</h1><p class="sub">Built-in VPN: database hosts that accept no inbound connections join with standard WireGuard, and Brevane reaches their databases through it</p></div>
        ${admin ? html`<div class="actions"><button type="button" class="btn primary" data-act="add">${icon("plus")}<span>Add peer</span></button></div>` : ""}</div>
      <div data-banner>${stateBanner(data)}</div>
      ${has ? "" : HOW_IT_WORKS(data)}
      <div class="card"><h2>Settings</h2>${settingsHTML()}</div>
      <div class="card flush" data-peers><div class="card-head"><h2>Peers</h2></div><div data-list>${peersHTML()}</div></div>
      ${LOOPBACK_NOTE()}
      ${has ? HOW_IT_WORKS(data) : ""}
      ${COMPARE()}`,
    );
  };

  // A refresh redraws the banner and the peers only, so typing in the settings survives it.
  const refresh = () => {
    const b = $("[data-banner]", ctx.el);
    const l = $("[data-list]", ctx.el);
    if (b) setHTML(b, stateBanner(data));
    if (l) setHTML(l, peersHTML());
  };

  const reload = async (full) => {
    try {
      const had = (data.peers || []).length > 0;
      await load();
      if (!ctx.alive()) return;
      if (full || had !== (data.peers || []).length > 0) draw();
      else refresh();
    } catch (e) {
      toastErr(e);
    }
  };

  const save = async (form) => {
    const f = new FormData(form);
    const body = {
      enabled: form.elements.enabled.checked,
      listen_port: Number(f.get("listen_port")) || 0,
      address: String(f.get("address") || "").trim(),
      endpoint: String(f.get("endpoint") || "").trim(),
    };
    const done = (r) => {
      if (r.error) toast("Saved, but WireGuard did not start: " + r.error, "bad");
      else toast(r.config && r.config.enabled ? "WireGuard is on" : "Saved", "good");
    };
    try {
      done(await put("/wireguard", body));
    } catch (e) {
      // The stored key cannot be read (the master key changed): the server makes a new one only
      // when asked, since every peer's configuration holds the old one.
      if (e.status === 409 && /new key/.test(e.message)) {
        const ok = await confirmBox({
          title: "Make a new WireGuard key",
          message: html`${e.message}<br><br>Make a new key for this server? Every peer stops working until it gets its configuration again.`,
          button: "Make a new key",
          danger: true,
        });
        if (ok) {
          try {
            done(await put("/wireguard", { ...body, new_key: true }));
          } catch (e2) {
            toastErr(e2);
          }
        }
      } else {
        toastErr(e);
      }
    }
    await reload(true);
  };

  const openForm = (item) => {
    const editing = !!item;
    const p = editing ? item.peer : null;
    const form = document.createElement("form");
    form.className = "form";
    setHTML(
      form,
      html`<div class="field"><label class="label" for="wg-peer-name">Name</label><input id="wg-peer-name" name="name" required maxlength="100" autocomplete="off" value="${editing ? p.name : ""}"></div>
        <div class="field"><label class="label" for="wg-peer-address">VPN address</label>
          <input id="wg-peer-address" name="address" ${editing ? raw("disabled") : ""} placeholder="next free address in ${(data.config || {}).address || ""}" value="${editing ? p.address : ""}"></div>
        <div class="field"><label class="label" for="wg-peer-networks">Networks behind this host</label>
          <textarea id="wg-peer-networks" name="networks" rows="3" placeholder="192.168.10.0/24">${editing ? (p.networks || []).join("\n") : ""}</textarea>
          <p class="help muted">One per line; the database addresses Brevane may reach through this peer besides its VPN address.</p></div>
        ${editing ? "" : html`<div class="field"><label class="label" for="wg-peer-pub">Public key of the host (optional)</label>
          <input id="wg-peer-pub" name="public_key" class="mono" autocomplete="off" placeholder="output of: wg genkey | tee key | wg pubkey">
          <p class="help muted">Leave empty and Brevane makes the key pair; enter the host's own public key and its private key never leaves that host.</p></div>`}`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Save</button>`);
    const m = modal({ title: editing ? "Edit peer: " + p.name : "Add peer", body: form, footer: foot });
    bindModalForm(form, $("[data-save]", foot), async (d) => {
      const networks = String(d.networks || "").split(/[\s,]+/).filter(Boolean);
      let r;
      try {
        if (editing) r = await put("/wireguard/peers/" + p.id, { name: d.name, networks });
        else r = await post("/wireguard/peers", { name: d.name, networks, address: String(d.address || "").trim(), public_key: String(d.public_key || "").trim() });
      } catch (e) {
        formError(form, e.message);
        return;
      }
      m.close();
      if (editing) {
        if (r.error) toast(r.error, "bad");
        else toast("Peer saved", "good");
      } else handout(r);
      await reload(false);
    });
  };

  const rotate = async (item) => {
    const p = item.peer;
    const ok = await confirmBox({
      title: "Rotate keys",
      message: html`Issue new keys for <strong>${p.name}</strong>? Its current configuration stops working at once: install the new file on the database host.`,
      button: "Rotate keys",
    });
    if (!ok) return;
    try {
      const r = await post(`/wireguard/peers/${p.id}/rotate`);
      handout(r);
      await reload(false);
    } catch (e) {
      toastErr(e);
    }
  };

  const remove = async (item) => {
    const p = item.peer;
    if ((item.servers || []).length) {
      toast("The peer is used by: " + item.servers.join(", ") + " — switch those servers to another connection first", "bad");
      return;
    }
    const ok = await confirmBox({ title: "Delete peer", message: html`Delete the peer <strong>${p.name}</strong> (${p.address})? It can no longer connect.`, button: "Delete", danger: true });
    if (!ok) return;
    try {
      await del("/wireguard/peers/" + p.id);
      toast("Deleted", "good");
      await reload(false);
    } catch (e) {
      toastErr(e);
    }
  };

  ctx.cleanup(
    on(ctx.el, "click", "[data-act]", (e, b) => {
      const act = b.dataset.act;
      if (act === "add") return openForm(null);
      const id = Number(b.closest("tr")?.dataset.id);
      const item = (data.peers || []).find((x) => x.peer.id === id);
      if (!item || act !== "more") return;
      dropdown(b, [
        { label: "Edit", icon: "edit", action: () => openForm(item) },
        { label: "Rotate keys", icon: "key", action: () => rotate(item) },
        { label: "Delete", icon: "trash", danger: true, action: () => remove(item) },
      ]);
    }),
  );
  ctx.cleanup(
    on(ctx.el, "submit", "form[data-settings]", (e, form) => {
      e.preventDefault();
      save(form);
    }),
  );

  await load();
  draw();
  poll(ctx, () => reload(false), 10000);
}
