// API & MCP: the user's API tokens, ready-made set-ups for AI assistants and scripts filled with a
// token kept in this page only, a connection test against the MCP endpoint, the tools an
// assistant gets and the Markdown API reference.

import { get, post, del, getText, mcpRequest } from "../api.js";
import { html, raw, esc, setHTML, on, icon, badge, toast, toastErr, modal, bindModalForm, confirmBox, copyText, fmtDate, fmtAgo, $ } from "../ui.js";
import { app } from "../app.js";

export const title = "API & MCP";

const ACCESS = { read: "Read-only", full: "Full access", manage: "Manage" };
const accessLabel = (a) => ACCESS[a] || "Read-only";
const tokenKind = (t) => (t.manage ? "Manage token" : t.write ? "full-access token" : "read-only token");
const EXAMPLE_TOKEN = "vq_" + "x".repeat(8);
// A JSON-safe placeholder, so that it survives JSON.stringify of the configurations.
const PLACE = "__BREVANE_TOKEN__";
const TABS = ["Claude Code", "Claude Desktop", "Other MCP clients", "REST API & agents"];
const PROGRAM = { windows: "C:\\Program Files\\Brevane\\brevane.exe", linux: "/usr/local/bin/brevane", macos: "/usr/local/bin/brevane" };
const ACCESS_SHOWN = {
  "with a read-only token": "read-only token",
  "as a viewer": "viewer: looks only",
  "with full access": "full access",
  "with Manage access": "Manage access",
};

function clientOS() {
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
  if (p.includes("Win")) return "windows";
  if (p.includes("Mac")) return "macos";
  return "linux";
}

function firstSentence(d) {
  const s = String(d || "");
  const at = s.indexOf(". ");
  let out = at < 0 ? s : s.slice(0, at);
  if (out.endsWith(".")) out = out.slice(0, -1);
  return out;
}

// The addresses the snippets and the connection test use: the server's own when it names one (its
// base URL), else the address this browser reached it at, never a bare path.
function addresses(info) {
  const origin = (info.origin || location.origin).replace(/\/+$/, "");
  const whole = (u, path) => (/^[a-z][a-z0-9+.-]*:\/\//i.test(u || "") ? u : origin + path);
  return { origin, endpoint: whole(info.endpoint, "/api/mcp"), docs: whole(info.docs, "/api/docs.md") };
}

// The snippets of a tab, with the token as a placeholder.
function snippets(tab, info, os) {
  const { endpoint, origin, docs } = addresses(info);
  const bearer = "Bearer " + PLACE;
  if (tab === "Claude Code") {
    return [
      { label: "Add Brevane to Claude Code", text: `claude mcp add --transport http brevane ${endpoint} --header "Authorization: ${bearer}"` },
      {
        label: "Or share it with a project: .mcp.json (the token comes from BREVANE_TOKEN)",
        text: JSON.stringify({ mcpServers: { brevane: { type: "http", url: endpoint, headers: { Authorization: "Bearer ${BREVANE_TOKEN}" } } } }, null, 2),
      },
    ];
  }
  if (tab === "Claude Desktop") {
    const cfg = { mcpServers: { brevane: { command: PROGRAM[os], args: ["mcp"], env: { BREVANE_MCP_URL: origin, BREVANE_MCP_TOKEN: PLACE } } } };
    const check =
      os === "windows"
        ? `$env:BREVANE_MCP_URL="${origin}"; $env:BREVANE_MCP_TOKEN="${PLACE}"; & "${PROGRAM[os]}" mcp -check`
        : `BREVANE_MCP_URL=${origin} BREVANE_MCP_TOKEN=${PLACE} ${PROGRAM[os]} mcp -check`;
    return [
      { label: "claude_desktop_config.json", text: JSON.stringify(cfg, null, 2) },
      { label: "Check the connection from a terminal", text: check },
    ];
  }
  if (tab === "Other MCP clients") {
    return [
      { label: "Connection", text: `Transport: Streamable HTTP (POST, JSON answers)\nURL: ${endpoint}\nHeader: Authorization: ${bearer}` },
      { label: "Configuration", text: JSON.stringify({ mcpServers: { brevane: { url: endpoint, headers: { Authorization: bearer } } } }, null, 2) },
      { label: "Clients that start a command (brevane mcp)", text: `BREVANE_MCP_URL=${origin}\nBREVANE_MCP_TOKEN=${PLACE}` },
    ];
  }
  return [
    {
      label: "curl",
      text:
        `TOKEN=${PLACE}\n` +
        `curl -H "Authorization: Bearer $TOKEN" ${origin}/api/dashboard\n` +
        `curl -H "Authorization: Bearer $TOKEN" "${origin}/api/runs?limit=5"\n` +
        `curl -X POST -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" -d '{"type":"full"}' ${origin}/api/jobs/1/run`,
    },
    {
      label: "Prompt for an AI agent",
      text: `Read the Brevane API reference at ${docs} (send the header "Authorization: ${bearer}"), then use the API at ${origin} with the same header.`,
    },
  ];
}

export async function render(ctx) {
  let me = null;
  let tokens = [];
  let info = { tools: [], protocol_versions: [] };
  let reference = "";
  let tab = TABS[0];
  let os = clientOS();
  let token = "";
  let shown = false;
  let test = null; // { ok, html }

  const loadTokens = async () => {
    const list = await get("/me/tokens");
    tokens = Array.isArray(list) ? list : [];
  };
  const load = async () => {
    const [m, , t, ref] = await Promise.all([get("/me"), loadTokens(), get("/mcp/tools"), getText("/docs.md").catch(() => "")]);
    me = m.user;
    info = t || info;
    reference = typeof ref === "string" ? ref : "";
  };

  const fill = (text) => text.split(PLACE).join(token || EXAMPLE_TOKEN);
  const shownSnippet = (text) => raw(text.split(PLACE).map(esc).join(`<mark class="tok">${esc(token || EXAMPLE_TOKEN)}</mark>`));

  const snippetsHTML = () => {
    const list = snippets(tab, info, os);
    return html`${tab === "Claude Desktop"
      ? html`<div class="segmented os-choice" role="radiogroup" aria-label="Operating system">${[
          ["windows", "Windows"],
          ["linux", "Linux"],
          ["macos", "macOS"],
        ].map(
          ([v, l]) => html`<label class="seg"><input type="radio" name="os" value="${v}" ${v === os ? raw("checked") : ""}><span>${l}</span></label>`,
        )}</div>`
      : ""}
      ${list.map(
        (s, i) => html`<div class="code-block"><div class="snippet-head"><span class="muted">${s.label}</span><button type="button" class="btn small" data-copy="${i}">${icon("copy")}<span>Copy</span></button></div><pre class="code">${shownSnippet(s.text)}</pre></div>`,
      )}`;
  };

  const testHTML = () =>
    test ? html`<div class="alert ${test.ok ? "good" : "bad"} mcp-test-result" role="status">${icon(test.ok ? "check" : "alert")}<div>${test.html}</div></div>` : "";

  const toolsHTML = () => {
    const tools = info.tools || [];
    const groups = [
      ["Look and investigate", tools.filter((t) => !t.write), ""],
      ["Act", tools.filter((t) => t.write && !t.manage), "Starting something also needs the operator or admin role."],
      ["Set up and change", tools.filter((t) => t.manage), ""],
    ];
    return html`<div class="grid cols-3 tool-groups">${groups.map(
      ([name, list, note]) => html`<div class="tool-group"><h3>${name}</h3>${note ? html`<p class="muted small">${note}</p>` : ""}<ul class="tool-list">${list.map(
        (t) => html`<li class="${t.available ? "" : "dim"}" title="${t.description}"><code>${t.name}</code> ${t.title}${t.available ? "" : html` <span class="muted">needs ${t.role}</span>`}</li>`,
      )}</ul></div>`,
    )}</div>
      <details class="section tools-detail"><summary>Every tool in detail</summary><div class="table-wrap"><table class="table">
        <thead><tr><th>Tool</th><th>What it does</th><th>Role</th><th>Token</th><th>For you</th></tr></thead>
        <tbody>${tools.map(
          (t) => html`<tr><td><code>${t.name}</code><div class="muted">${t.title}</div></td><td>${firstSentence(t.description)}</td><td>${t.role}</td><td>${tokenKind(t)}</td><td>${t.available ? "Yes" : "needs " + t.role}</td></tr>`,
        )}</tbody></table></div></details>
      <div class="alert">${icon("shield")}<div>Restores, deletions and settings are never available over MCP, and passwords, keys, tokens and passphrases never pass through it.</div></div>`;
  };

  const draw = () => {
    const tools = info.tools || [];
    const available = tools.filter((t) => t.available).length;
    const routes = reference.split("\n").filter((l) => l.startsWith("#### `")).length;
    const docsPath = "/api/docs.md";
    const fetchLine = `curl -H "Authorization: Bearer ${PLACE}" ${addresses(info).docs} -o brevane-api.md`;
    setHTML(
      ctx.el,
      html`<div class="page-head"><div><h1>API &amp; MCP</h1><p class="sub">Connect AI assistants and scripts to Brevane with an API token</p></div></div>
      <div class="grid cols-3 api-cards">
        <div class="card stat"><span class="label">AI assistants (MCP)</span><span class="value mcp-count">${tools.length} tools · ${available} for your role</span></div>
        <div class="card stat"><span class="label">REST API</span><span class="value rest-count">${routes > 0 ? routes + " documented routes" : "Bearer token"}</span></div>
        <div class="card stat"><span class="label">API reference for AI</span><span class="value"><code>${docsPath}</code></span></div>
      </div>
      <section class="card" aria-labelledby="step1">
        <div class="card-head"><h2 id="step1">1. Create a token</h2><button type="button" class="btn primary" data-act="new">${icon("plus")}<span>New token</span></button></div>
        <ul class="muted access-help">
          <li><strong>Read-only</strong> looks and changes nothing.</li>
          <li><strong>Full access</strong> can do everything your role can.</li>
          <li><strong>Manage</strong> also lets an assistant set up and change jobs, restore drills, servers and storages over MCP.</li>
        </ul>
        ${tokens.length
          ? html`<div class="table-wrap"><table class="table tokens-table"><thead><tr><th>Name</th><th>Access</th><th>Prefix</th><th>Created</th><th>Last used</th><th>Expires</th><th><span class="sr-only">Revoke</span></th></tr></thead><tbody>${tokens.map(
              (t) => html`<tr data-id="${t.id}"><td>${t.name}</td><td>${badge(accessLabel(t.access), t.access === "read" ? "neutral" : "warn")}</td><td><code>${t.prefix}…</code></td><td>${fmtDate(t.created_at)}</td><td>${t.last_used_at ? fmtAgo(t.last_used_at) : "never"}</td><td>${t.expires_at ? fmtDate(t.expires_at) : "never"}</td><td><button type="button" class="btn small danger ghost" data-revoke="${t.id}" aria-label="Revoke ${t.name}">${icon("trash")}<span>Revoke</span></button></td></tr>`,
            )}</tbody></table></div>`
          : html`<p class="muted no-tokens">No tokens yet. Create one for each assistant or script, so you can revoke it on its own.</p>`}
      </section>
      <section class="card" aria-labelledby="step2">
        <div class="card-head"><h2 id="step2">2. Connect your assistant or script</h2></div>
        <div class="field"><label class="label" for="mcp-token">API token</label>
          <div class="input-group"><input id="mcp-token" type="${shown ? "text" : "password"}" autocomplete="off" spellcheck="false" placeholder="${EXAMPLE_TOKEN}" value="${token}"><button type="button" class="btn" data-act="show" aria-pressed="${shown ? "true" : "false"}">${icon("eye")}<span>${shown ? "Hide" : "Show"}</span></button></div>
          <p class="muted small">Kept in this page only: it fills the snippets so you can copy them ready to use. A token you create here is filled in for you.</p></div>
        <div class="tabs" role="tablist">${TABS.map(
          (t) => html`<button type="button" class="tab" role="tab" aria-selected="${t === tab ? "true" : "false"}" data-tab="${t}">${t}</button>`,
        )}</div>
        <div class="snippets">${snippetsHTML()}</div>
        <div class="form-actions"><button type="button" class="btn" data-act="test" ${token ? "" : raw("disabled")}>${icon("zap")}<span>Test MCP connection</span></button></div>
        <div class="test-out">${testHTML()}</div>
      </section>
      <section class="card" aria-labelledby="step3"><div class="card-head"><h2 id="step3">3. What an assistant can do</h2></div>${toolsHTML()}</section>
      <section class="card" aria-labelledby="ref-head">
        <div class="card-head"><h2 id="ref-head">API reference (Markdown)</h2><div class="token-row"><button type="button" class="btn" data-act="copy-md" ${reference ? "" : raw("disabled")}>${icon("copy")}<span>Copy Markdown</span></button><button type="button" class="btn" data-act="download" ${reference ? "" : raw("disabled")}>${icon("download")}<span>Download</span></button></div></div>
        ${reference
          ? html`<div class="code-block"><div class="snippet-head"><span class="muted">Fetch it with a token</span><button type="button" class="btn small" data-act="copy-fetch">${icon("copy")}<span>Copy</span></button></div><pre class="code">${shownSnippet(fetchLine)}</pre></div>
            <details class="section"><summary>Preview</summary><pre class="code ref-preview">${reference}</pre></details>`
          : html`<p class="muted">The reference could not be loaded.</p>`}
      </section>`,
    );
    ctx.fetchLine = fetchLine;
  };

  const redrawSnippets = () => {
    const box = $(".snippets", ctx.el);
    if (box) setHTML(box, snippetsHTML());
    const b = $('[data-act="test"]', ctx.el);
    if (b) b.disabled = !token;
    const out = $(".test-out", ctx.el);
    if (out) setHTML(out, testHTML());
  };

  const runTest = async () => {
    const version = (info.protocol_versions && info.protocol_versions[0]) || "2025-11-25";
    try {
      // The very address the snippets show, so that "Connected." vouches for them.
      const { endpoint } = addresses(info);
      const init = await mcpRequest(token, "initialize", { protocolVersion: version, capabilities: {}, clientInfo: { name: "brevane-web", version: app.version || "" } }, endpoint);
      const list = await mcpRequest(token, "tools/list", {}, endpoint);
      const m = /Signed in as (\S+) \(role (\w+)\) (with a read-only token|as a viewer|with full access|with Manage access)/.exec((init && init.instructions) || "");
      const who = m ? html`, signed in as ${m[1]} (${m[2]}), ${ACCESS_SHOWN[m[3]]}` : "";
      const names = ((list && list.tools) || []).map((t) => t.name);
      const server = (init && init.serverInfo && init.serverInfo.version) || "";
      test = { ok: true, html: html`<strong>Connected.</strong> Brevane ${server}, MCP ${(init && init.protocolVersion) || version}${who}.<div class="muted mcp-tool-names">${names.length} tools: ${names.join(", ")}</div>` };
    } catch (e) {
      const status = e && e.status;
      let msg = (e && e.message) || String(e);
      if (status === 401) msg = "The token is not valid: it may be mistyped, revoked or expired.";
      else if (!status || e instanceof TypeError) msg = msg || "Cannot connect to the Brevane server";
      test = { ok: false, html: html`${msg}` };
    }
    const out = $(".test-out", ctx.el);
    if (out) setHTML(out, testHTML());
  };

  const newToken = () => {
    const form = document.createElement("form");
    form.className = "form";
    setHTML(
      form,
      html`<div class="field"><label class="label" for="tok-name">Name</label><input id="tok-name" name="name" required maxlength="100" placeholder="Claude on my laptop"></div>
        <fieldset class="field"><legend class="label">Access</legend>
          <label class="checkbox"><input type="radio" name="access" value="read" checked><span><strong>Read-only</strong>: looks and changes nothing</span></label>
          <label class="checkbox"><input type="radio" name="access" value="full"><span><strong>Full access</strong>: everything your role can</span></label>
          <label class="checkbox"><input type="radio" name="access" value="manage"><span><strong>Manage</strong>: full access, and an assistant may set up and change jobs, drills, servers and storages</span></label>
        </fieldset>
        <div class="field"><label class="label" for="tok-days">Expires after (days, 0 = never)</label><input id="tok-days" name="expires_days" type="number" min="0" value="90" required></div>
        ${me && me.has_password
          ? html`<div class="field"><label class="label" for="tok-pass">Your current password</label><input id="tok-pass" name="password" type="password" required autocomplete="current-password"></div>`
          : html`<p class="muted">Your account signs in with single sign-on: a token can be created within 10 minutes of signing in.</p>`}`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Create</button>`);
    const m = modal({ title: "New API token", body: form, footer: foot });
    bindModalForm(form, $("[data-save]", foot), async (d) => {
      const body = { name: d.name, access: d.access || "read", expires_days: Number(d.expires_days || 0) };
      if (d.password !== undefined) body.password = d.password;
      const res = await post("/me/tokens", body);
      m.close();
      token = res.token;
      test = null;
      await loadTokens().catch(() => {});
      if (ctx.alive()) draw();
      const shownBox = modal({
        title: "Your new API token",
        body: html`<div class="alert warn">${icon("alert")}<div>It is shown only once: copy it now. It is filled into the setup snippets on this page.</div></div>
          <div class="code-block"><pre class="code new-token">${res.token}</pre></div>`,
        footer: html`<button type="button" class="btn" data-copy-new>${icon("copy")}<span>Copy</span></button><button type="button" class="btn primary" data-close>Done</button>`,
      });
      void shownBox;
      const copyBtn = document.querySelector("[data-copy-new]");
      if (copyBtn) copyBtn.addEventListener("click", () => copyText(res.token));
    });
  };

  const revoke = async (id) => {
    const ok = await confirmBox({ title: "Revoke token", message: "Assistants and scripts using this token will lose access.", button: "Revoke", danger: true });
    if (!ok) return;
    try {
      await del(`/me/tokens/${id}`);
      toast("Revoked", "good");
      await loadTokens();
      if (ctx.alive()) draw();
    } catch (e) {
      toastErr(e);
    }
  };

  await load();
  if (!ctx.alive()) return;
  draw();

  on(ctx.el, "click", "[data-act]", (e, b) => {
    const act = b.dataset.act;
    if (act === "new") newToken();
    else if (act === "show") {
      shown = !shown;
      draw();
    } else if (act === "test") runTest();
    else if (act === "copy-md") copyText(reference);
    else if (act === "copy-fetch") copyText(fill(ctx.fetchLine));
    else if (act === "download") {
      const url = URL.createObjectURL(new Blob([reference], { type: "text/markdown" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = "brevane-api.md";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    }
  });
  on(ctx.el, "click", "[data-tab]", (e, b) => {
    tab = b.dataset.tab;
    draw();
  });
  on(ctx.el, "click", "[data-copy]", (e, b) => {
    const s = snippets(tab, info, os)[Number(b.dataset.copy)];
    if (s) copyText(fill(s.text));
  });
  on(ctx.el, "click", "[data-revoke]", (e, b) => revoke(b.dataset.revoke));
  on(ctx.el, "change", 'input[name="os"]', (e, el) => {
    os = el.value;
    redrawSnippets();
  });
  on(ctx.el, "input", "#mcp-token", (e, el) => {
    token = el.value.trim();
    test = null;
    redrawSnippets();
  });
}
