// The shell: start-up, the sign-in, setup and second-factor screens, the layout with navigation,
// the hash router that loads one page script per screen, and the badges of the top bar.

import { get, post, setCsrf, setUnauthorizedHandler, setNewBuildHandler } from "./api.js";
import { html, raw, esc, setHTML, icon, toast, clearPageToasts, closeModals, hasModal, confirmBox, closeDropdowns, dropdown, formData, formError, busy, linkLabels, $, $$ } from "./ui.js";

export const app = {
  user: null,
  version: "",
  csrf: "",
  brand: { name: "Brevane", logo: "" },
  platform: "",
  sso: null,
  // What this build serves (agents, wireguard, update, mcp); a page or request of a missing one
  // is never made.
  features: {},
};

export const hasFeature = (name) => !!(app.features && app.features[name]);

export const isAdmin = () => !!app.user && app.user.role === "admin";
export const canOperate = () => !!app.user && (app.user.role === "admin" || app.user.role === "operator");

const root = () => document.getElementById("app");

// ---------------------------------------------------------------------------------------------
// Navigation table and routes

const NAV = [
  ["Overview", "Dashboard", "/dashboard", "grid", false],
  ["Backup", "Backup jobs", "/jobs", "clock", false],
  ["Backup", "Backups", "/runs", "archive", false],
  ["Backup", "Restores", "/restores", "restore", false],
  ["Backup", "Restore drills", "/drills", "flask", false],
  ["Backup", "Binlog / WAL & PITR", "/binlogs", "layers", false],
  ["Configuration", "Database servers", "/servers", "database", false],
  ["Configuration", "Agents", "/agents", "link", false, "agents"],
  ["Configuration", "WireGuard", "/wireguard", "shield", false, "wireguard"],
  ["Configuration", "Storage", "/storages", "cloud", false],
  ["Configuration", "Notifications", "/notifications", "bell", true],
  ["Administration", "Users", "/users", "users", true],
  ["Administration", "Settings", "/settings", "sliders", true],
  ["Administration", "System", "/system", "cpu", false],
  ["Administration", "API & MCP", "/api", "code", false, "mcp"],
  ["Administration", "Audit log", "/audit", "list", true],
];

const ROUTES = [
  ["/dashboard", "dashboard"],
  ["/jobs", "jobs"],
  ["/jobs/new", "jobedit"],
  ["/jobs/:id/edit", "jobedit"],
  ["/runs", "runs"],
  ["/runs/:id", "rundetail"],
  ["/runs/:id/restore", "restore"],
  ["/restores", "restores"],
  ["/restores/:id", "restoredetail"],
  ["/drills", "drills"],
  ["/drills/new", "drilledit"],
  ["/drills/:id/edit", "drilledit"],
  ["/drill-runs/:id", "drillrun"],
  ["/binlogs", "binlogs"],
  ["/pitr", "pitr"],
  ["/servers", "servers"],
  ["/agents", "agents", "agents"],
  ["/wireguard", "wireguard", "wireguard"],
  ["/storages", "storages"],
  ["/notifications", "notifications"],
  ["/users", "users"],
  ["/settings", "settings"],
  ["/system", "system"],
  ["/audit", "audit"],
  ["/profile", "profile"],
  ["/api", "apimcp", "mcp"],
].map(([pattern, page, feature]) => ({ pattern, page, feature, segs: pattern.split("/").filter(Boolean) }));

export function matchRoute(path) {
  const segs = path.split("/").filter(Boolean);
  for (const r of ROUTES) {
    if (r.segs.length !== segs.length) continue;
    if (r.feature && !hasFeature(r.feature)) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < segs.length; i++) {
      if (r.segs[i].startsWith(":")) {
        try {
          params[r.segs[i].slice(1)] = decodeURIComponent(segs[i]);
        } catch {
          params[r.segs[i].slice(1)] = segs[i];
        }
      } else if (r.segs[i] !== segs[i]) {
        ok = false;
        break;
      }
    }
    if (ok) return { page: r.page, params };
  }
  return null;
}

function parseHash() {
  let h = location.hash.replace(/^#/, "");
  const q = h.indexOf("?");
  const query = {};
  if (q >= 0) {
    for (const [k, v] of new URLSearchParams(h.slice(q + 1))) query[k] = v;
    h = h.slice(0, q);
  }
  if (!h || h === "/") h = "/dashboard";
  if (!h.startsWith("/")) h = "/" + h;
  return { path: h, query };
}

// ---------------------------------------------------------------------------------------------
// Page state

let navSeq = 0;
let cleanups = [];
let leaveGuard = null;
let newBuild = false;
let bannerShown = false;
let lastHash = "";
let pageLabel = "";
let taskTimer = null;
let tasksRequest = null; // the task badge's request on its way, which signing out waits for
let updateTimer = null;
let badgeGen = 0; // a sign-out or a new sign-in ends the task badge loop of the one before

export function setLeaveGuard(fn) {
  leaveGuard = typeof fn === "function" ? fn : null;
}

function guardText() {
  try {
    return leaveGuard ? leaveGuard() || "" : "";
  } catch {
    return "";
  }
}

function runCleanups() {
  const list = cleanups;
  cleanups = [];
  for (const fn of list.reverse()) {
    try {
      fn();
    } catch (e) {
      console.warn("page clean-up failed", e);
    }
  }
}

export function navigate(path) {
  const target = "#" + path;
  if (location.hash === target) route();
  else location.hash = target;
}

export function setTitle(t) {
  const el = document.getElementById("page-title");
  const crumbs = Array.isArray(t) ? t : [{ label: String(t ?? "") }];
  if (el) {
    setHTML(
      el,
      html`${crumbs.map((c, i) =>
        i < crumbs.length - 1
          ? html`${c.href ? html`<a href="${c.href}">${c.label}</a>` : html`<span>${c.label}</span>`}<span class="crumb-sep" aria-hidden="true">›</span>`
          : html`<h1>${c.label}</h1>`,
      )}`,
    );
  }
  pageLabel = crumbs.length ? crumbs[crumbs.length - 1].label : "";
  document.title = pageLabel ? pageLabel + " · " + app.brand.name : app.brand.name;
}

function brandBlock() {
  const src = app.brand.logo || "/assets/favicon.svg";
  return html`<img class="brand-logo" src="${src}" alt="" width="30" height="30"><span class="brand-text"><span class="brand-name">${app.brand.name}</span><span class="brand-sub">MySQL · MariaDB · PostgreSQL · SQL Server</span></span>`;
}

let builtinIcon = null;
export function setBrand(b) {
  b = b || {};
  app.brand = { ...b, name: b.name || "Brevane", logo: b.logo || "" };
  for (const el of $$(".brand")) setHTML(el, brandBlock());
  const link = document.querySelector('link[rel="icon"]');
  if (link) {
    if (builtinIcon === null) builtinIcon = { href: link.getAttribute("href"), type: link.getAttribute("type") || "image/svg+xml" };
    if (app.brand.logo) {
      link.setAttribute("href", app.brand.logo);
      link.removeAttribute("type");
    } else {
      link.setAttribute("href", builtinIcon.href.includes("favicon") ? builtinIcon.href : "/assets/favicon.svg");
      link.setAttribute("type", "image/svg+xml");
    }
  }
  if (pageLabel) document.title = pageLabel + " · " + app.brand.name;
  else if (app.brand.name !== "Brevane") document.title = app.brand.name;
}

export function updateUser(fields) {
  if (!app.user) return;
  Object.assign(app.user, fields || {});
  const n = document.querySelector("#user-btn .user-name");
  if (n) n.textContent = app.user.username;
}

// Runs fn after each interval while the page lives; hidden tabs skip runs, failures don't stop it.
export function poll(ctx, fn, ms) {
  let stopped = false;
  let timer = null;
  const tick = async () => {
    timer = null;
    if (stopped || !ctx.alive()) return;
    if (document.visibilityState !== "hidden") {
      try {
        await fn();
      } catch {
        // The next turn tries again.
      }
    }
    if (!stopped && ctx.alive()) timer = setTimeout(tick, ms);
  };
  timer = setTimeout(tick, ms);
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
  };
  ctx.cleanup(stop);
  return stop;
}

// ---------------------------------------------------------------------------------------------
// Layout

function navHTML() {
  const groups = [];
  for (const [group, label, path, ic, adminOnly, feature] of NAV) {
    if (adminOnly && !isAdmin()) continue;
    if (feature && !hasFeature(feature)) continue;
    let g = groups.find((x) => x.name === group);
    if (!g) groups.push((g = { name: group, items: [] }));
    g.items.push({ label, path, ic });
  }
  return html`${groups.map(
    (g) => html`<div class="nav-group"><div class="nav-head">${g.name}</div>${g.items.map(
      (it) => html`<a class="nav-item" href="#${it.path}" data-path="${it.path}">${icon(it.ic)}<span>${it.label}</span></a>`,
    )}</div>`,
  )}`;
}

function themeState() {
  try {
    const t = localStorage.getItem("brevane-theme");
    return t === "light" || t === "dark" ? t : "auto";
  } catch {
    return document.documentElement.getAttribute("data-theme") || "auto";
  }
}

const THEME_WORD = { auto: "system", light: "light", dark: "dark" };
const THEME_ICON = { auto: "monitor", light: "sun", dark: "moon" };

function drawThemeButton() {
  const b = document.getElementById("theme-btn");
  if (!b) return;
  const t = themeState();
  const label = `Theme: ${THEME_WORD[t]} (click to change)`;
  b.setAttribute("aria-label", label);
  b.title = label;
  setHTML(b, icon(THEME_ICON[t]));
}

function cycleTheme() {
  const order = ["auto", "light", "dark"];
  const next = order[(order.indexOf(themeState()) + 1) % 3];
  if (next === "auto") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", next);
  try {
    localStorage.setItem("brevane-theme", next);
  } catch {
    // Storage blocked: the choice lasts for this page only.
  }
  drawThemeButton();
  toast("Theme: " + THEME_WORD[next], "info", 1800);
}

// The menu drawer of narrow screens. Open, it holds the keyboard: the focus moves into it, Tab
// stays in it and the page behind its backdrop is inert; closed by the keyboard or a click beside
// it, the focus goes back to the menu button.
function openDrawer(open, { refocus = true } = {}) {
  const was = document.body.classList.contains("drawer-open");
  document.body.classList.toggle("drawer-open", open);
  const b = document.getElementById("menu-btn");
  if (b) b.setAttribute("aria-expanded", open ? "true" : "false");
  const main = document.querySelector(".layout > .main");
  if (main) main.inert = open;
  const side = document.getElementById("sidebar");
  if (open && side) {
    const first = side.querySelector(".nav-item.active") || side.querySelector("a[href], button");
    if (first) first.focus();
  } else if (was && refocus && b) {
    if (!document.activeElement || document.activeElement === document.body || (side && side.contains(document.activeElement))) b.focus();
  }
}

function drawerKeys(e) {
  if (!document.body.classList.contains("drawer-open") || e.key !== "Tab") return;
  const side = document.getElementById("sidebar");
  if (!side) return;
  const f = Array.from(side.querySelectorAll("a[href], button:not([disabled])")).filter((x) => !x.hidden && x.offsetParent !== null);
  if (!f.length) return;
  const first = f[0],
    last = f[f.length - 1];
  if (!side.contains(document.activeElement)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

function drawLayout() {
  setHTML(
    root(),
    html`<div class="layout">
      <a class="skip-link" href="#content" data-skip>Skip to content</a>
      <aside class="sidebar" id="sidebar" aria-label="Main">
        <a class="brand" href="#/dashboard">${brandBlock()}</a>
        <nav class="nav" aria-label="Main navigation">${navHTML()}</nav>
        <div class="sidebar-foot"><span class="version">v${app.version}</span>
          <a id="update-badge" class="badge info update-badge" href="#/system" hidden></a></div>
      </aside>
      <div class="drawer-back" data-drawer-close></div>
      <div class="main">
        <header class="topbar">
          <button type="button" id="menu-btn" class="icon-btn menu-btn" aria-label="Menu" aria-controls="sidebar" aria-expanded="false">${icon("menu")}</button>
          <div id="page-title" class="page-title"></div>
          <div class="topbar-right">
            <a id="task-badge" class="badge info task-badge" href="#/dashboard" hidden></a>
            <button type="button" id="theme-btn" class="icon-btn"></button>
            <button type="button" id="user-btn" class="user-btn" aria-haspopup="menu" aria-expanded="false">${icon("user")}<span class="user-name">${app.user.username}</span>${icon("chevron", "rot90")}</button>
          </div>
        </header>
        <main id="content" class="content" tabindex="-1"></main>
      </div>
    </div>`,
  );
  drawThemeButton();
  $("#menu-btn").addEventListener("click", () => openDrawer(!document.body.classList.contains("drawer-open")));
  $(".drawer-back").addEventListener("click", () => openDrawer(false));
  // The skip link moves the focus to the page itself; its address would be taken for a route.
  $(".skip-link").addEventListener("click", (e) => {
    e.preventDefault();
    const c = document.getElementById("content");
    if (c) c.focus();
  });
  $("#theme-btn").addEventListener("click", cycleTheme);
  $("#user-btn").addEventListener("click", (e) =>
    dropdown(e.currentTarget, [
      { label: "Profile & security", icon: "user", action: () => navigate("/profile") },
      { label: "Sign out", icon: "logout", action: signOut },
    ]),
  );
}

function markNav(path) {
  let found = false;
  for (const a of $$(".nav-item")) {
    const p = a.dataset.path;
    const active = path === p || path.startsWith(p + "/");
    a.classList.toggle("active", active);
    if (active) {
      a.setAttribute("aria-current", "page");
      found = true;
    } else a.removeAttribute("aria-current");
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Badges of the top bar

function stopBadges() {
  badgeGen++;
  clearTimeout(taskTimer);
  clearInterval(updateTimer);
  taskTimer = null;
  updateTimer = null;
}

async function refreshTasks(gen) {
  taskTimer = null;
  if (!app.user || gen !== badgeGen) return;
  if (document.visibilityState !== "hidden") {
    try {
      tasksRequest = get("/activity");
      const list = await tasksRequest;
      const b = document.getElementById("task-badge");
      if (b && app.user && gen === badgeGen) {
        const n = Array.isArray(list) ? list.length : 0;
        b.hidden = n === 0;
        setHTML(b, n ? html`${icon("loader", "spin")}<span>${n === 1 ? "1 task running" : n + " tasks running"}</span>` : "");
      }
    } catch {
      // The badge simply keeps its last state.
    } finally {
      tasksRequest = null;
    }
  }
  if (app.user && gen === badgeGen) taskTimer = setTimeout(() => refreshTasks(gen), 5000);
}

export async function refreshUpdateBadge() {
  const b = document.getElementById("update-badge");
  if (!b || !isAdmin() || !hasFeature("update")) return;
  try {
    const u = await get("/update");
    if (u && u.available && u.latest && u.latest.version) {
      b.textContent = u.latest.version + " available";
      b.title = "Brevane " + u.latest.version + " is available — open System to install it";
      b.hidden = false;
    } else b.hidden = true;
  } catch {
    // Unknown update state: the badge stays hidden.
  }
}

// ---------------------------------------------------------------------------------------------
// Router

async function route() {
  if (!app.user) return;
  if (newBuild) {
    location.reload();
    return;
  }
  const seq = ++navSeq;
  lastHash = location.hash;
  closeDropdowns();
  closeModals();
  clearPageToasts();
  const fromDrawer = document.body.classList.contains("drawer-open");
  openDrawer(false, { refocus: false });
  runCleanups();
  leaveGuard = null;
  const old = document.getElementById("content");
  if (!old) return;
  const content = old.cloneNode(false);
  old.replaceWith(content);
  if (fromDrawer) content.focus({ preventScroll: true });

  const { path, query } = parseHash();
  markNav(path);
  const m = matchRoute(path);
  if (!m) {
    setTitle("Not found");
    setHTML(content, html`<div class="card empty-page"><p>Page not found.</p><a class="btn" href="#/dashboard">Back to Dashboard</a></div>`);
    return;
  }
  setHTML(content, html`<div class="page-spin" role="status" aria-label="Loading">${icon("loader", "spin")}</div>`);
  const ctx = {
    el: content,
    params: m.params,
    query,
    cleanup: (fn) => {
      if (typeof fn === "function") cleanups.push(fn);
    },
    alive: () => seq === navSeq && !!app.user,
  };
  try {
    const mod = await import("./pages/" + m.page + ".js");
    if (!ctx.alive()) return;
    setTitle(mod.title || app.brand.name);
    content.innerHTML = "";
    await mod.render(ctx);
    if (ctx.alive()) window.scrollTo(0, 0);
  } catch (e) {
    if (!ctx.alive()) return;
    const msg = (e && e.message) || String(e);
    if (/dynamically imported module|module script|Importing a module script failed/i.test(msg)) {
      let last = 0;
      try {
        last = Number(sessionStorage.getItem("brevane-reloaded")) || 0;
      } catch {
        location.reload();
        return;
      }
      if (Date.now() - last > 60000) {
        try {
          sessionStorage.setItem("brevane-reloaded", String(Date.now()));
        } catch {
          // Reload all the same.
        }
        location.reload();
        return;
      }
    }
    setHTML(content, html`<div class="alert bad" role="alert">${icon("alert")}<span>${msg}</span></div>`);
  }
}

async function onHashChange() {
  if (!app.user) return;
  const text = guardText();
  if (text) {
    const target = location.hash;
    const prev = lastHash;
    // Show the previous address while the question is open.
    history.replaceState(null, "", prev || "#/dashboard");
    const ok = await confirmBox({ title: "Unsaved changes", message: text, button: "Leave page", danger: true });
    if (!ok) return;
    leaveGuard = null;
    history.replaceState(null, "", target);
  }
  route();
}

function showNewBuildBanner() {
  newBuild = true;
  if (bannerShown) return;
  bannerShown = true;
  const bar = document.createElement("div");
  bar.className = "build-banner";
  bar.setAttribute("role", "status");
  setHTML(bar, html`${icon("refresh")}<span><strong>Brevane was updated.</strong> Reload to use the new version.</span><button type="button" class="btn small primary">Reload</button>`);
  bar.querySelector("button").addEventListener("click", async () => {
    const text = guardText();
    if (text && !(await confirmBox({ title: "Unsaved changes", message: text, button: "Reload", danger: true }))) return;
    leaveGuard = null;
    location.reload();
  });
  document.body.appendChild(bar);
}

// ---------------------------------------------------------------------------------------------
// Screens before sign-in

// Shows a refusal of the server next to the field it is about (matched on the message), else at
// the top of the form.
function showFormRefusal(form, message, fields) {
  for (const e of $$(".field-error", form)) e.remove();
  for (const c of $$('[aria-invalid="true"]', form)) c.removeAttribute("aria-invalid");
  const hit = fields.find(([re]) => re.test(message));
  const control = hit && form.querySelector("#" + hit[1]);
  if (!control) {
    formError(form, message);
    return;
  }
  formError(form, "");
  const err = document.createElement("div");
  err.className = "field-error";
  err.id = control.id + "-error";
  err.setAttribute("role", "alert");
  err.textContent = message;
  control.closest(".field").appendChild(err);
  control.setAttribute("aria-invalid", "true");
  control.setAttribute("aria-errormessage", err.id);
  control.focus();
}

function authShell(inner) {
  setHTML(root(), html`<div class="auth-page"><div class="auth-card card"><div class="brand auth-brand">${brandBlock()}</div>${inner}</div></div>`);
}

function signinScreen(notice = "") {
  stopBadges();
  const sso = app.sso;
  authShell(html`<h1>Sign in</h1><p class="muted">Database backup &amp; restore management</p>
    ${notice ? html`<div class="alert info notice" role="status">${icon("info")}<span>${notice}</span></div>` : ""}
    <form id="login-form" class="form" novalidate>
      <div class="step1">
        <div class="field"><label class="label" for="login-user">Username</label><input id="login-user" name="username" autocomplete="username" required autocapitalize="none" spellcheck="false"></div>
        <div class="field"><label class="label" for="login-pass">Password</label><input id="login-pass" name="password" type="password" autocomplete="current-password" required></div>
        <label class="checkbox"><input type="checkbox" name="remember" id="login-remember"><span>Remember me (30 days)</span></label>
      </div>
      <div class="step2" hidden>
        <div class="field"><label class="label" for="login-totp">Two-factor code</label><input id="login-totp" name="totp" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]{6}" placeholder="123456"></div>
      </div>
      <button type="submit" class="btn primary wide">Sign in</button>
    </form>
    ${sso ? html`<div class="divider"><span>or</span></div><a class="btn wide" id="sso-btn" href="/api/auth/sso/start">${icon("key")}<span>${sso.label || "Single sign-on"}</span></a>` : ""}`);
  const form = $("#login-form");
  const step1 = $(".step1", form),
    step2 = $(".step2", form);
  const ssoBtn = $("#sso-btn");
  if (ssoBtn) {
    ssoBtn.addEventListener("click", () => {
      ssoBtn.href = "/api/auth/sso/start" + ($("#login-remember").checked ? "?remember=1" : "");
    });
  }
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const btn = $('button[type="submit"]', form);
    const inStep2 = !step2.hidden;
    const need = inStep2 ? [$("#login-totp")] : [$("#login-user"), $("#login-pass")];
    for (const el of need) {
      if (!el.value.trim() || !el.checkValidity()) {
        el.reportValidity();
        if (!el.value.trim()) {
          formError(form, inStep2 ? "Enter the 6-digit code" : "Enter your username and password");
          el.focus();
        }
        return;
      }
    }
    formError(form, "");
    busy(btn, async () => {
      try {
        const body = formData(form);
        if (!inStep2) delete body.totp;
        const ans = await post("/auth/login", body);
        if (ans.totp_required) {
          step1.hidden = true;
          step2.hidden = false;
          $("#login-totp").required = true;
          $("#login-totp").focus();
          return;
        }
        afterLogin(ans);
        if (ans.require_2fa_setup) toast("Policy requires admins to enable two-factor authentication — set it up in your Profile.", "warn", 9000);
      } catch (err) {
        formError(form, err.message);
        if (inStep2) {
          $("#login-totp").value = "";
          $("#login-totp").focus();
        }
      }
    });
  });
  $("#login-user").focus();
}

function ssoTotpScreen() {
  authShell(html`<h1>Two-factor code</h1><p class="muted">You signed in with single sign-on. Your account also asks for the 6-digit code from your authenticator app.</p>
    <form id="sso-totp-form" class="form" novalidate>
      <div class="field"><label class="label" for="sso-code">Code</label><input id="sso-code" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]{6}" required></div>
      <button type="submit" class="btn primary wide">Continue</button>
      <p class="center"><a href="#" id="other-way">Sign in another way</a></p>
    </form>`);
  const form = $("#sso-totp-form");
  $("#other-way").addEventListener("click", (e) => {
    e.preventDefault();
    signinScreen();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const f = $("#sso-code");
    if (!f.checkValidity()) {
      f.reportValidity();
      return;
    }
    busy($('button[type="submit"]', form), async () => {
      try {
        afterLogin(await post("/auth/sso/totp", { totp: f.value.trim() }));
      } catch (err) {
        if (err.status === 401 && /expired/i.test(err.message)) signinScreen(err.message);
        else formError(form, err.message);
      }
    });
  });
  $("#sso-code").focus();
}

function setupScreen() {
  const win = app.platform === "windows";
  const help = win
    ? html`Run <code>&amp; "C:\Program Files\Brevane\brevane.exe" setup-token</code> in PowerShell as Administrator, or open <code>C:\ProgramData\Brevane\data\brevane.log</code>.`
    : html`Run <code>sudo brevane setup-token</code> on the server, or look in <code>journalctl -u brevane</code>.`;
  authShell(html`<h1>Initial setup</h1><p class="muted">No account exists yet. Create the administrator account to start using Brevane.</p>
    <form id="setup-form" class="form" novalidate>
      <div class="field"><label class="label" for="setup-token">Setup token</label><input id="setup-token" name="setup_token" required autocomplete="off" spellcheck="false" autocapitalize="characters" placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX" aria-describedby="setup-token-help"><small class="help" id="setup-token-help">${help}</small></div>
      <div class="field"><label class="label" for="setup-user">Admin username</label><input id="setup-user" name="username" value="admin" required autocomplete="username" autocapitalize="none" spellcheck="false"></div>
      <div class="field"><label class="label" for="setup-email">Email</label><input id="setup-email" name="email" type="email" autocomplete="email"></div>
      <div class="field"><label class="label" for="setup-pass">Password</label><input id="setup-pass" name="password" type="password" minlength="8" required autocomplete="new-password" aria-describedby="setup-pass-help"><small class="help" id="setup-pass-help">At least 8 characters.</small></div>
      <div class="field"><label class="label" for="setup-pass2">Confirm password</label><input id="setup-pass2" name="password2" type="password" minlength="8" required autocomplete="new-password"></div>
      <button type="submit" class="btn primary wide">Create admin account</button>
    </form>`);
  const form = $("#setup-form");
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    for (const el of $$("input", form)) {
      if (!el.checkValidity()) {
        el.reportValidity();
        formError(form, (el.labels[0]?.textContent || el.name) + ": " + el.validationMessage);
        el.focus();
        return;
      }
    }
    const v = formData(form);
    if (v.password !== v.password2) {
      showFormRefusal(form, "Passwords do not match", [[/./, "setup-pass2"]]);
      return;
    }
    formError(form, "");
    busy($('button[type="submit"]', form), async () => {
      try {
        const ans = await post("/auth/setup", { setup_token: v.setup_token.trim(), username: v.username.trim(), email: v.email, password: v.password });
        history.replaceState(null, "", "#/servers");
        afterLogin(ans);
        toast("Admin account created. Start by adding a database server and a storage.", "good", 8000);
      } catch (err) {
        if (err.status === 409) signinScreen("The administrator account has already been created. Please sign in.");
        else
          showFormRefusal(form, err.message, [
            [/setup token/, "setup-token"],
            [/^username/, "setup-user"],
            [/^password/, "setup-pass"],
          ]);
      }
    });
  });
  $("#setup-token").focus();
}

// ---------------------------------------------------------------------------------------------
// Session

function afterLogin(ans) {
  app.user = ans.user;
  app.csrf = ans.csrf || "";
  setCsrf(app.csrf);
  drawLayout();
  stopBadges();
  refreshUpdateBadge();
  updateTimer = setInterval(refreshUpdateBadge, 15 * 60 * 1000);
  refreshTasks(badgeGen);
  const h = location.hash;
  if (h === "" || h === "#" || h === "#/") {
    history.replaceState(null, "", "#/dashboard");
  }
  route();
}

function forgetUser() {
  app.user = null;
  app.csrf = "";
  setCsrf("");
  stopBadges();
  navSeq++;
  runCleanups();
  leaveGuard = null;
  closeDropdowns();
  closeModals();
  openDrawer(false);
}

async function signOut() {
  // Nothing of the ending session asks the server anything after it is signed out: the badges and
  // the page's own refreshes stop first, and a badge request already on its way is waited for
  // (it would otherwise reach the server after the sign-out and be refused).
  stopBadges();
  runCleanups();
  if (tasksRequest) await tasksRequest.catch(() => {});
  try {
    await post("/auth/logout");
  } catch {
    // Signing out locally is what matters.
  }
  forgetUser();
  signinScreen();
}

// ---------------------------------------------------------------------------------------------
// Start-up

let namePending = false;
function scheduleNames() {
  if (namePending) return;
  namePending = true;
  requestAnimationFrame(() => {
    namePending = false;
    linkLabels(document.body);
  });
}

async function boot() {
  setUnauthorizedHandler(() => {
    if (!app.user) return;
    forgetUser();
    signinScreen("Your session has expired. Please sign in again.");
  });
  setNewBuildHandler(showNewBuildBanner);

  window.addEventListener("hashchange", onHashChange);
  window.addEventListener("beforeunload", (e) => {
    if (guardText()) {
      e.preventDefault();
      e.returnValue = "";
    }
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !hasModal() && document.body.classList.contains("drawer-open")) openDrawer(false);
  });
  document.addEventListener("keydown", drawerKeys, true);
  // A window made wide enough to show the menu beside the page has no drawer to hold open.
  window.addEventListener("resize", () => {
    const b = document.getElementById("menu-btn");
    if (document.body.classList.contains("drawer-open") && b && b.offsetParent === null) openDrawer(false, { refocus: false });
  });
  new MutationObserver(scheduleNames).observe(document.body, { childList: true, subtree: true });

  let st;
  try {
    st = await get("/auth/status");
  } catch (e) {
    setHTML(root(), html`<div class="auth-page"><div class="alert bad" role="alert">${icon("alert")}<span>${e.message}</span></div></div>`);
    return;
  }
  app.version = st.version || "";
  app.platform = st.platform || "";
  app.sso = st.sso || null;
  app.features = st.features || {};
  setBrand(st.brand || {});
  if (st.setup_required) setupScreen();
  else if (!st.authenticated) {
    if (st.sso_totp) ssoTotpScreen();
    else signinScreen();
  } else afterLogin({ user: st.user, csrf: st.csrf });
}

boot();
