// UI utilities shared by the shell and every page: safe HTML, icons, formatting, badges, toasts,
// dialogs, form helpers, menus and the cron describer.

// ---------------------------------------------------------------------------------------------
// Safe HTML

class SafeHTML {
  constructor(s) {
    this.__html = s;
  }
  toString() {
    return this.__html;
  }
}

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export function esc(s) {
  return String(s ?? "").replace(/[&<>"']/g, (c) => ESC[c]);
}

export function raw(s) {
  return new SafeHTML(String(s ?? ""));
}

function piece(v) {
  if (v === null || v === undefined || v === false || v === "") return "";
  if (v instanceof SafeHTML) return v.__html;
  if (Array.isArray(v)) return v.map(piece).join("");
  return esc(v);
}

// Tagged template: every inserted value is escaped unless it came from html or raw.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new SafeHTML(out);
}

export function setHTML(el, content) {
  if (el) el.innerHTML = content instanceof SafeHTML ? content.__html : piece(content);
  return el;
}

export function on(root, event, selector, handler) {
  const fn = (e) => {
    const t = e.target instanceof Element ? e.target.closest(selector) : null;
    if (t && root.contains(t)) handler(e, t);
  };
  root.addEventListener(event, fn);
  return () => root.removeEventListener(event, fn);
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// ---------------------------------------------------------------------------------------------
// Icons: 24-unit grid, round strokes in the current colour.

const ICONS = {
  grid: '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  archive: '<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8"/><path d="M10 12h4"/>',
  restore: '<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/><path d="M12 8v4l3 2"/>',
  server: '<rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M7 7.5h.01M7 16.5h.01"/>',
  database: '<ellipse cx="12" cy="5.5" rx="8" ry="3"/><path d="M4 5.5v13c0 1.7 3.6 3 8 3s8-1.3 8-3v-13"/><path d="M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3"/>',
  cloud: '<path d="M7 18a5 5 0 0 1-.6-9.96A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9Z"/>',
  bell: '<path d="M6 16V11a6 6 0 1 1 12 0v5l2 2H4Z"/><path d="M10 20a2 2 0 0 0 4 0"/>',
  users: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14a6.5 6.5 0 0 1 3.5 6"/>',
  sliders: '<path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0"/><circle cx="16" cy="6" r="2"/><circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/>',
  cpu: '<rect x="6" y="6" width="12" height="12" rx="1.5"/><rect x="9.5" y="9.5" width="5" height="5"/><path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4"/>',
  list: '<path d="M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01"/>',
  logout: '<path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3"/><path d="M10 17l-5-5 5-5M5 12h11"/>',
  play: '<path d="M7 4.5v15l12-7.5Z"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16Z"/><path d="M13.5 6.5l4 4"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3"/>',
  check: '<path d="M4.5 12.5l5 5 10-11"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  alert: '<path d="M12 3.5l9.5 16.5h-19Z"/><path d="M12 10v4.5M12 17.5h.01"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5h.01"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.9-3.5M4 13a8 8 0 0 0 14.9 3.5"/><path d="M4 4v4h4M20 20v-4h-4"/>',
  download: '<path d="M12 4v11M7 10l5 5 5-5M4 20h16"/>',
  upload: '<path d="M12 16V5M7 10l5-5 5 5M4 20h16"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  shield: '<path d="M12 3l8 3v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6Z"/><path d="M9 12l2 2 4-4"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M17 6l3 3M14.5 8.5l2 2"/>',
  folder: '<path d="M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1Z"/>',
  file: '<path d="M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1Z"/><path d="M14 3v5h5"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>',
  moon: '<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5Z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/>',
  menu: '<path d="M4 6h16M4 12h16M4 18h16"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
  loader: '<path d="M12 3a9 9 0 1 0 9 9"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z"/><circle cx="12" cy="12" r="3"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  dots: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  rocket: '<path d="M12 15l-3-3c1-4 4-8 10-9-1 6-5 9-9 10"/><path d="M9 12H5l2-4h4M12 15v4l4-2v-4"/><path d="M6 16c-1.5 1-2 3-2 4 1 0 3-.5 4-2"/>',
  back: '<path d="M15 6l-6 6 6 6"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="1.5"/><path d="M3.5 6l8.5 7 8.5-7"/>',
  send: '<path d="M21 3L10 14M21 3l-7 18-4-7-7-4Z"/>',
  hash: '<path d="M5 9h15M4 15h15M10 3L8 21M16 3l-2 18"/>',
  chat: '<path d="M4 5h16v11H9l-5 4Z"/>',
  phone: '<rect x="7" y="2.5" width="10" height="19" rx="2"/><path d="M11 18.5h2"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="1.5"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
  zap: '<path d="M13 2L4 14h7l-1 8 9-12h-7Z"/>',
  layers: '<path d="M12 3l9 5-9 5-9-5Z"/><path d="M3 13l9 5 9-5"/>',
  hdd: '<rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M5 13l3-8h8l3 8M7 16.5h.01M11 16.5h.01"/>',
  code: '<path d="M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16"/>',
  sparkle: '<path d="M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2Z"/><path d="M19 3v3M17.5 4.5h3"/>',
  flask: '<path d="M9 3h6M10 3v6l-5.5 9.5A1.7 1.7 0 0 0 6 21h12a1.7 1.7 0 0 0 1.5-2.5L14 9V3"/><path d="M7.5 15h9"/>',
};

export function icon(name, cls = "") {
  const body = ICONS[name] || ICONS.info;
  const c = "icon" + (cls ? " " + cls : "");
  return raw(
    `<svg class="${esc(c)}" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`,
  );
}
export const ICON_NAMES = Object.keys(ICONS);

// ---------------------------------------------------------------------------------------------
// Formatting

export function toDate(v) {
  if (v === null || v === undefined || v === "") return null;
  const d = v instanceof Date ? v : new Date(v);
  if (isNaN(d.getTime()) || d.getFullYear() < 1971) return null;
  return d;
}

const two = (n) => String(n).padStart(2, "0");

export function fmtDate(v, seconds = false) {
  const d = toDate(v);
  if (!d) return "—";
  let s = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  if (seconds) s += ":" + two(d.getSeconds());
  return s;
}

export function fmtAgo(v) {
  const d = toDate(v);
  if (!d) return "—";
  const diff = (Date.now() - d.getTime()) / 1000;
  const past = diff >= 0;
  const s = Math.abs(diff);
  if (past && s < 45) return "just now";
  if (!past && s < 45) return "in a few seconds";
  let text;
  if (s < 3600) text = Math.max(1, Math.round(s / 60)) + " min";
  else if (s < 86400) text = Math.round(s / 3600) + " h";
  else if (s < 45 * 86400) {
    const n = Math.round(s / 86400);
    text = n + (n === 1 ? " day" : " days");
  } else {
    const n = Math.round(s / (30 * 86400));
    text = n + (n === 1 ? " month" : " months");
  }
  return past ? text + " ago" : "in " + text;
}

export function fmtBytes(n) {
  if (n === null || n === undefined || n === "" || isNaN(Number(n)) || Number(n) < 0) return "—";
  n = Number(n);
  if (n < 1024) return Math.round(n) + " B";
  const units = ["KB", "MB", "GB", "TB", "PB"];
  let i = -1;
  do {
    n /= 1024;
    i++;
  } while (n >= 1024 && i < units.length - 1);
  return (n >= 100 ? Math.round(n).toString() : n.toFixed(1)) + " " + units[i];
}

export function fmtDur(sec) {
  if (sec === null || sec === undefined || sec === "" || isNaN(Number(sec))) return "—";
  const s = Math.max(0, Math.round(Number(sec)));
  if (s >= 3600) return Math.floor(s / 3600) + "h " + two(Math.floor((s % 3600) / 60)) + "m";
  if (s >= 60) return Math.floor(s / 60) + "m " + two(s % 60) + "s";
  return s + "s";
}

export function runDuration(r) {
  const a = toDate(r && r.started_at);
  if (!a) return null;
  const b = toDate(r.finished_at) || new Date();
  return Math.max(0, (b.getTime() - a.getTime()) / 1000);
}

// ---------------------------------------------------------------------------------------------
// Badges

const STATUS = {
  success: ["good", "check", "Success"],
  ok: ["good", "check", "OK"],
  partial: ["warn", "alert", "Partial"],
  failed: ["bad", "x", "Failed"],
  running: ["info", "loader", "Running"],
  uploading: ["info", "loader", "Uploading"],
  removing: ["warn", "trash", "Removal pending"],
  queued: ["neutral", "clock", "Queued"],
  canceled: ["neutral", "stop", "Canceled"],
  deleted: ["neutral", "trash", "Deleted"],
  passed: ["good", "check", "Passed"],
  warning: ["warn", "alert", "Warning"],
  skipped: ["neutral", "info", "Skipped"],
};

export function badge(text, kind = "neutral", iconName = "", title = "") {
  return html`<span class="badge ${kind}" title="${title || null}">${iconName ? icon(iconName, iconName === "loader" ? "spin" : "") : ""}<span>${text}</span></span>`;
}

export function statusBadge(status, text) {
  const row = STATUS[status];
  if (!row) return badge(text || status || "unknown", "info", "info");
  return badge(text || row[2], row[0], row[1]);
}

// A drill run that passed while one of its checks warned (a table count that differs, estimates
// far off, temporary databases left on the sandbox) is a warning, shown in amber like a restore
// that ended as one; its stored status stays "passed".
export function drillWarned(run) {
  return !!run && run.status === "passed" && (run.checks || []).some((c) => c.status === "warning");
}

export function drillRunBadge(run) {
  if (drillWarned(run)) return badge("Passed with warnings", "warn", "alert");
  return statusBadge(run ? run.status : "");
}

export function verifyBadge(outcome, message) {
  if (!outcome && message === "verification interrupted")
    return html`<span class="badge neutral" title="The server stopped during the verification; it runs again at start"><span>verification interrupted</span></span>`;
  if (!outcome) return html`<span class="badge neutral"><span>not verified</span></span>`;
  if (outcome === "ok") return badge("Verified", "good", "shield");
  if (outcome === "running") return badge("Verifying", "info", "loader");
  return badge("Integrity error", "bad", "alert", message || "");
}

export function boolIcon(v) {
  return v ? html`<span class="bool yes">${icon("check")}<span>Yes</span></span>` : html`<span class="bool no">${icon("x")}<span>No</span></span>`;
}

export const METHOD_LABEL = new Proxy(
  { physical: "Physical (hot)" },
  { get: (t, k) => (typeof k === "string" ? (k in t ? t[k] : k) : undefined) },
);
export const TYPE_LABEL = { full: "Full", incremental: "Incremental" };

// ---------------------------------------------------------------------------------------------
// Toasts

// The one toast box, kept by reference: it moves into an open dialog and out again, and a dialog
// that is removed takes it out of the document for a moment.
let toastHome = null;
function toastBox() {
  if (toastHome) return toastHome;
  toastHome = document.getElementById("toasts");
  if (!toastHome) {
    toastHome = document.createElement("div");
    toastHome.id = "toasts";
    toastHome.className = "toasts";
    toastHome.setAttribute("aria-live", "polite");
    document.body.appendChild(toastHome);
  }
  return toastHome;
}

const TOAST_ICON = { good: "check", bad: "alert", warn: "alert", info: "info" };

// Where the toasts go: inside the open dialog, as a strip above its buttons, so that they never
// cover what must be clicked there; otherwise at the bottom right of the screen, lifted above a
// sticky save bar that sits at the bottom edge.
function placeToasts() {
  const box = toastBox();
  const top = stack[stack.length - 1];
  if (top) {
    const foot = top.box.querySelector(":scope > .modal-foot");
    if (box.parentElement !== top.box || (foot && box.nextElementSibling !== foot)) top.box.insertBefore(box, foot);
    box.classList.add("in-modal");
    box.style.bottom = "";
    return;
  }
  if (box.parentElement !== document.body) document.body.appendChild(box);
  box.classList.remove("in-modal");
  let lift = 16;
  if (box.childElementCount) {
    for (const bar of document.querySelectorAll(".save-bar")) {
      const r = bar.getBoundingClientRect();
      if (!r.width || !r.height || r.top >= window.innerHeight || r.bottom < window.innerHeight - 160) continue;
      lift = Math.max(lift, Math.ceil(window.innerHeight - r.top) + 8);
    }
  }
  box.style.bottom = lift + "px";
}

let placeQueued = false;
function placeToastsSoon() {
  if (placeQueued) return;
  placeQueued = true;
  requestAnimationFrame(() => {
    placeQueued = false;
    placeToasts();
  });
}
window.addEventListener("scroll", () => document.querySelector(".toast") && placeToastsSoon(), { passive: true, capture: true });
window.addEventListener("resize", placeToastsSoon);

// Shows a message for ms milliseconds (errors stay until dismissed). A message that is already
// showing is replaced, not stacked. With { page: true } the toast reports the state of the page it
// was made on and goes when that page is left (clearPageToasts), where it would no longer be true.
export function toast(message, kind = "info", ms = 4500, { page = false } = {}) {
  const box = toastBox();
  const text = message instanceof SafeHTML ? message.__html : piece(message);
  for (const t of Array.from(box.children)) if (t.__text === text && t.__kind === kind) t.remove();
  const live = Array.from(box.children).filter((t) => !t.classList.contains("leaving"));
  while (live.length >= 3) live.shift().remove();
  const el = document.createElement("div");
  el.className = "toast " + kind;
  el.__text = text;
  el.__kind = kind;
  if (page) el.dataset.page = "1";
  if (kind === "bad") el.setAttribute("role", "alert");
  else el.setAttribute("role", "status");
  setHTML(el, html`${icon(TOAST_ICON[kind] || "info")}<div class="toast-msg">${message}</div><button type="button" class="toast-x" aria-label="Dismiss">${icon("x")}</button>`);
  let timer = null;
  const close = () => {
    clearTimeout(timer);
    el.remove();
  };
  el.querySelector(".toast-x").addEventListener("click", close);
  if (kind !== "bad") {
    timer = setTimeout(close, ms);
    el.addEventListener("mouseenter", () => clearTimeout(timer));
    el.addEventListener("mouseleave", () => {
      clearTimeout(timer);
      timer = setTimeout(close, 2000);
    });
  }
  box.appendChild(el);
  placeToasts();
  return el;
}

// Removes the toasts that told of the page being left.
export function clearPageToasts() {
  for (const t of document.querySelectorAll('.toast[data-page="1"]')) t.remove();
}

export function toastErr(err) {
  return toast((err && err.message) || String(err), "bad");
}

// ---------------------------------------------------------------------------------------------
// Dialogs

const stack = [];

function focusables(root) {
  return $$('a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])', root).filter(
    (e) => e.offsetParent !== null || e === document.activeElement,
  );
}

function setInert() {
  const top = stack[stack.length - 1];
  for (const child of document.body.children) {
    if (child.id === "toasts") continue;
    const isTop = top && child === top.back;
    const isModal = stack.some((m) => m.back === child);
    if (!top) child.inert = false;
    else child.inert = !isTop && (isModal || child.id !== "toasts");
    if (isTop) child.inert = false;
  }
  placeToasts();
}

document.addEventListener(
  "keydown",
  (e) => {
    if (!stack.length) return;
    const top = stack[stack.length - 1];
    if (e.key === "Escape") {
      if (document.querySelector(".dropdown-menu")) return; // the menu closes first
      e.preventDefault();
      e.stopPropagation();
      top.close();
    } else if (e.key === "Tab") {
      const f = focusables(top.box);
      if (!f.length) return;
      const first = f[0],
        last = f[f.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      } else if (!top.box.contains(document.activeElement)) {
        e.preventDefault();
        first.focus();
      }
    }
  },
  true,
);

let modalSeq = 0;

// Opens a dialog; returns { el, body, foot, close }.
// A sticky dialog closes only through its own buttons, never on a click beside it.
// How to find an element again after a redraw has replaced it (a polled list redraws its rows).
function findAgain(el) {
  if (!el || el === document.body || !(el instanceof Element)) return "";
  if (el.id) return "#" + CSS.escape(el.id);
  let sel = "";
  for (const a of ["data-key", "data-menu", "data-act", "data-id", "aria-label"]) {
    const v = el.getAttribute(a);
    if (v !== null) sel += `[${a}="${CSS.escape(v)}"]`;
  }
  return sel ? el.tagName.toLowerCase() + sel : "";
}

export function modal({ title, body, footer, size, onClose, sticky = false } = {}) {
  const opener = document.activeElement;
  const openerKey = findAgain(opener);
  const back = document.createElement("div");
  back.className = "modal-back";
  const id = "modal-title-" + ++modalSeq;
  setHTML(
    back,
    html`<div class="modal ${size || ""}" role="dialog" aria-modal="true" aria-labelledby="${id}">
      <div class="modal-head"><h2 id="${id}">${title}</h2><button type="button" class="icon-btn" data-close aria-label="Close">${icon("x")}</button></div>
      <div class="modal-body">${body instanceof Node ? "" : body}</div>
      ${footer ? html`<div class="modal-foot">${footer instanceof Node ? "" : footer}</div>` : ""}
    </div>`,
  );
  const box = back.firstElementChild;
  // Live elements (with their listeners) are moved in as they are.
  if (body instanceof Node) box.querySelector(".modal-body").appendChild(body);
  if (footer instanceof Node) box.querySelector(".modal-foot").appendChild(footer);
  let typed = false;
  let closed = false;
  box.addEventListener("input", () => (typed = true));
  const m = {
    el: box,
    back,
    box,
    body: box.querySelector(".modal-body"),
    foot: box.querySelector(".modal-foot"),
    close() {
      if (closed) return;
      closed = true;
      back.remove();
      const i = stack.indexOf(m);
      if (i >= 0) stack.splice(i, 1);
      setInert();
      if (onClose) onClose();
      // Back to what opened the dialog, or to its redrawn twin; a dialog that opened another one
      // (or a page that moved the focus meanwhile) keeps what it chose.
      if (document.activeElement && document.activeElement !== document.body && document.contains(document.activeElement)) return;
      let target = opener && opener.isConnected ? opener : null;
      if (!target && openerKey) target = document.querySelector(openerKey);
      if (target && typeof target.focus === "function") target.focus();
    },
  };
  back.addEventListener("mousedown", (e) => {
    if (e.target === back && !typed && !sticky) m.close();
  });
  box.addEventListener("click", (e) => {
    const c = e.target instanceof Element ? e.target.closest("[data-close]") : null;
    if (c && box.contains(c)) {
      e.preventDefault();
      m.close();
    }
  });
  document.body.appendChild(back);
  stack.push(m);
  setInert();
  const first =
    box.querySelector(".modal-body input:not([type=hidden]):not([disabled]):not([readonly]), .modal-body select:not([disabled]), .modal-body textarea:not([disabled])") ||
    box.querySelector(".modal-foot .btn.primary:not([disabled]), .modal-foot .btn.danger:not([disabled])") ||
    box.querySelector(".modal-foot [data-close]") ||
    box.querySelector("[data-close]");
  if (first) first.focus();
  return m;
}

export function closeModals() {
  for (const m of stack.slice().reverse()) m.close();
}
export const hasModal = () => stack.length > 0;

export function confirmBox({ title = "Confirm", message = "", button = "OK", danger = false, typeText = "" } = {}) {
  return new Promise((resolve) => {
    let done = false;
    const need = typeText ? String(typeText) : "";
    const body = html`<div class="confirm-msg">${message}</div>
      ${need
        ? html`<label class="field"><span class="label">Type <code>${need}</code> to confirm</span><input type="text" name="confirm_text" autocomplete="off" spellcheck="false"></label>`
        : ""}`;
    const footer = html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn ${danger ? "danger" : "primary"}" data-ok ${need ? raw("disabled") : ""}>${button}</button>`;
    const m = modal({
      title,
      body,
      footer,
      size: "small",
      onClose: () => {
        if (!done) resolve(false);
      },
    });
    const ok = m.el.querySelector("[data-ok]");
    const field = m.el.querySelector('input[name="confirm_text"]');
    if (field) {
      field.addEventListener("input", () => (ok.disabled = field.value.trim() !== need));
      field.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !ok.disabled) {
          e.preventDefault();
          ok.click();
        }
      });
    }
    ok.addEventListener("click", () => {
      if (ok.disabled) return;
      done = true;
      resolve(true);
      m.close();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Forms

function nameOf(el) {
  if (el.tagName === "SELECT" && el.options.length) return el.options[0].textContent.trim();
  return el.getAttribute("placeholder") || el.getAttribute("name") || "";
}

export function linkLabels(root = document) {
  for (const el of $$("input, select, textarea", root)) {
    if (el.type === "hidden" || el.dataset.named) continue;
    el.dataset.named = "1";
    if (el.labels && el.labels.length) continue;
    if (el.getAttribute("aria-label") || el.getAttribute("aria-labelledby")) continue;
    const wrap = el.closest(".field");
    const lab = wrap && wrap.querySelector(".label");
    if (lab && lab.textContent.trim()) {
      if (!lab.id) lab.id = "lbl-" + Math.random().toString(36).slice(2, 9);
      el.setAttribute("aria-labelledby", lab.id);
      continue;
    }
    const n = nameOf(el);
    if (n) el.setAttribute("aria-label", n);
  }
}

export function formData(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name || el.disabled || el.tagName === "BUTTON" || el.type === "submit" || el.type === "button") continue;
    if (el.type === "checkbox") out[el.name] = el.checked;
    else if (el.type === "radio") {
      if (el.checked) out[el.name] = el.value;
    } else if (el.type === "number") out[el.name] = el.value === "" ? 0 : Number(el.value);
    else out[el.name] = el.value;
  }
  return out;
}

function hiddenSection(el, form) {
  for (let p = el; p && p !== form.parentNode; p = p.parentElement) {
    if (p.hidden || (p.style && p.style.display === "none")) return true;
    if (p.tagName === "DETAILS" && !p.open && p !== el) continue;
  }
  return false;
}

// Runs the browser's checks on the visible controls; opens a collapsed section around the first
// invalid control so the browser can point at it.
export function validate(form) {
  for (const el of form.querySelectorAll("input, select, textarea")) {
    if (el.willValidate === false) continue;
    if (hiddenSection(el, form)) continue;
    if (!el.checkValidity()) {
      const d = el.closest("details");
      if (d && !d.open) d.open = true;
      el.reportValidity();
      return false;
    }
  }
  return true;
}

export function formError(form, message) {
  let box = form.querySelector(":scope > .form-error");
  if (!message) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = document.createElement("div");
    box.className = "alert bad form-error";
    box.setAttribute("role", "alert");
    form.prepend(box);
  }
  setHTML(box, html`${icon("alert")}<span>${message}</span>`);
  if (box.scrollIntoView) box.scrollIntoView({ block: "nearest" });
}

export async function busy(button, action) {
  if (!button) return action();
  if (button.disabled && button.classList.contains("busy")) return;
  const was = button.disabled;
  button.disabled = true;
  button.classList.add("busy");
  button.setAttribute("aria-busy", "true");
  const spin = document.createElement("span");
  spin.className = "btn-spin";
  setHTML(spin, icon("loader", "spin"));
  button.prepend(spin);
  try {
    return await action();
  } finally {
    spin.remove();
    button.classList.remove("busy");
    button.removeAttribute("aria-busy");
    button.disabled = was;
  }
}

// The button and Enter in a text field validate, then save; a thrown error shows in the form.
export function bindModalForm(form, button, save) {
  const run = async () => {
    if (!validate(form)) return;
    formError(form, "");
    try {
      await busy(button, () => save(formData(form)));
    } catch (e) {
      formError(form, (e && e.message) || String(e));
    }
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run();
  });
  form.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    const t = e.target;
    if (t.tagName === "INPUT" && !["checkbox", "radio", "button", "submit"].includes(t.type)) {
      e.preventDefault();
      run();
    }
  });
  if (button) button.addEventListener("click", (e) => {
    e.preventDefault();
    run();
  });
  return run;
}

export const SECRET_MASK = "__SECRET_UNCHANGED__";

let fieldSeq = 0;

// Draws a settings form from a type table (each field: key, label, type, required, default,
// options, help, hint text, secret, show_if).
export function fieldsHTML(fields, values = {}) {
  return html`${(fields || []).map((f) => {
    const id = "f-" + f.key + "-" + ++fieldSeq;
    const has = values && Object.prototype.hasOwnProperty.call(values, f.key);
    let v = has ? values[f.key] : f.default ?? "";
    v = v === null || v === undefined ? "" : String(v);
    const kind = f.type || "text";
    const isSecret = f.secret || kind === "password";
    const masked = isSecret && v === SECRET_MASK;
    const req = f.required && !masked;
    const cond = f.show_if && Object.keys(f.show_if).length ? JSON.stringify(f.show_if) : null;
    const help = f.help ? html`<small class="help" id="${id + "-help"}">${f.help}</small>` : "";
    const described = f.help ? id + "-help" : null;
    const label = html`<label class="label" for="${id}">${f.label || f.key}${req ? html`<span class="req" aria-hidden="true"> *</span>` : ""}</label>`;
    let control;
    if (kind === "select") {
      control = html`<select id="${id}" name="${f.key}" ${req ? raw("required") : ""} aria-describedby="${described}">${(f.options || []).map(
        (o) => html`<option value="${o.value}" ${o.value === v ? raw("selected") : ""}>${o.label || o.value}</option>`,
      )}</select>`;
    } else if (kind === "textarea") {
      // A saved secret text is never put back into the page: blank keeps it.
      const ph = masked ? "•••••• saved — leave blank to keep" : f.placeholder || null;
      control = html`<textarea id="${id}" name="${f.key}" rows="4" placeholder="${ph}" ${req ? raw("required") : ""} ${masked ? raw('data-secret-saved="1"') : ""} aria-describedby="${described}">${masked ? "" : v}</textarea>`;
    } else if (kind === "bool") {
      const checked = v === "true" || v === "1";
      return html`<div class="field check" data-field="${f.key}" data-show-if="${cond}"><label class="checkbox"><input type="checkbox" id="${id}" name="${f.key}" ${checked ? raw("checked") : ""} aria-describedby="${described}"><span>${f.label || f.key}</span></label>${help}</div>`;
    } else {
      const type = kind === "number" ? "number" : isSecret ? "password" : "text";
      const ph = masked ? "•••••• saved — leave blank to keep" : f.placeholder || null;
      control = html`<input id="${id}" type="${type}" name="${f.key}" value="${masked ? "" : v}" placeholder="${ph}" ${req ? raw("required") : ""} ${masked ? raw('data-secret-saved="1"') : ""} ${isSecret ? raw('autocomplete="new-password" data-secret="1"') : raw('autocomplete="off"')} aria-describedby="${described}">`;
    }
    return html`<div class="field" data-field="${f.key}" data-show-if="${cond}">${label}${control}${help}</div>`;
  })}`;
}

// Collects the values of a fieldsHTML form: bools as "true"/"false", an untouched empty saved
// secret as the mask so the server keeps it.
export function readFields(root, fields) {
  const out = {};
  for (const f of fields || []) {
    const el = root.querySelector(`[name="${CSS.escape(f.key)}"]`);
    if (!el) continue;
    if (el.type === "checkbox") out[f.key] = el.checked ? "true" : "false";
    else if (el.dataset.secretSaved && el.value === "") out[f.key] = SECRET_MASK;
    else out[f.key] = el.value;
  }
  return out;
}

function fieldValue(root, key) {
  const el = root.querySelector(`[name="${CSS.escape(key)}"]`);
  if (!el) return "";
  if (el.type === "checkbox") return el.checked ? "true" : "false";
  return el.value;
}

// Shows each conditional field only while every named field's value is in its list.
export function bindShowIf(root) {
  const apply = () => {
    for (const box of $$("[data-show-if]", root)) {
      let cond;
      try {
        cond = JSON.parse(box.dataset.showIf);
      } catch {
        continue;
      }
      const show = Object.entries(cond).every(([k, vals]) => vals.map(String).includes(fieldValue(root, k)));
      box.hidden = !show;
    }
  };
  root.addEventListener("change", apply);
  root.addEventListener("input", apply);
  apply();
  return apply;
}

// ---------------------------------------------------------------------------------------------
// Redraws for polled pages

function userWorkingIn(el) {
  if (document.querySelector(".dropdown-menu")) return true;
  const a = document.activeElement;
  if (a && el.contains(a) && a.matches("input, select, textarea, [contenteditable]")) return true;
  const sel = window.getSelection && window.getSelection();
  if (sel && !sel.isCollapsed && sel.rangeCount && el.contains(sel.getRangeAt(0).commonAncestorContainer)) return true;
  return false;
}

export function patch(el, content, force = false) {
  if (!el) return false;
  const markup = content instanceof SafeHTML ? content.__html : piece(content);
  if (el.__patched === markup) return false;
  if (!force && el.__patched !== undefined && userWorkingIn(el)) return false;
  const a = document.activeElement;
  let key = null;
  if (a && el.contains(a)) key = a.id ? "#" + CSS.escape(a.id) : a.dataset && a.dataset.key ? `[data-key="${CSS.escape(a.dataset.key)}"]` : null;
  el.innerHTML = markup;
  el.__patched = markup;
  if (key) {
    const b = el.querySelector(key);
    if (b) b.focus();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Menus

let openMenu = null;

export function closeDropdowns() {
  if (!openMenu) return;
  const m = openMenu;
  openMenu = null;
  m.menu.remove();
  m.button.setAttribute("aria-expanded", "false");
  window.removeEventListener("scroll", m.onScroll, true);
  window.removeEventListener("resize", closeDropdowns);
  document.removeEventListener("mousedown", m.onDoc, true);
}

export function dropdown(button, items) {
  if (openMenu && openMenu.button === button) {
    closeDropdowns();
    return;
  }
  closeDropdowns();
  const menu = document.createElement("div");
  menu.className = "dropdown-menu";
  menu.setAttribute("role", "menu");
  const normal = items.filter((i) => i && !i.danger);
  const danger = items.filter((i) => i && i.danger);
  const row = (it, idx) =>
    html`<button type="button" role="menuitem" class="dropdown-item ${it.danger ? "danger" : ""}" data-idx="${String(idx)}" tabindex="-1">${it.icon ? icon(it.icon) : ""}<span>${it.label}</span></button>`;
  const all = [...normal, ...danger];
  setHTML(menu, html`${normal.map((it, i) => row(it, i))}${danger.length && normal.length ? raw('<div class="dropdown-sep" role="separator"></div>') : ""}${danger.map((it, i) => row(it, normal.length + i))}`);
  document.body.appendChild(menu);
  const r = button.getBoundingClientRect();
  const mw = menu.offsetWidth,
    mh = menu.offsetHeight;
  let left = Math.min(r.right - mw, window.innerWidth - mw - 8);
  left = Math.max(8, left);
  let top = r.bottom + 4;
  if (top + mh > window.innerHeight - 8 && r.top - mh - 4 > 8) top = r.top - mh - 4;
  menu.style.left = left + window.scrollX + "px";
  menu.style.top = top + window.scrollY + "px";
  const btns = $$(".dropdown-item", menu);
  const focusAt = (i) => btns[(i + btns.length) % btns.length]?.focus();
  menu.addEventListener("keydown", (e) => {
    const i = btns.indexOf(document.activeElement);
    if (e.key === "ArrowDown") (e.preventDefault(), focusAt(i + 1));
    else if (e.key === "ArrowUp") (e.preventDefault(), focusAt(i - 1));
    else if (e.key === "Home") (e.preventDefault(), focusAt(0));
    else if (e.key === "End") (e.preventDefault(), focusAt(btns.length - 1));
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeDropdowns();
      button.focus();
    } else if (e.key === "Tab") closeDropdowns();
  });
  menu.addEventListener("click", (e) => {
    const b = e.target.closest(".dropdown-item");
    if (!b) return;
    const it = all[Number(b.dataset.idx)];
    closeDropdowns();
    // The menu's button holds the focus while the action runs, so that a dialog it opens gives the
    // focus back there when it closes (the menu item itself is gone by then).
    if (button.isConnected) button.focus();
    if (it && it.action) it.action();
  });
  const m = {
    menu,
    button,
    onScroll: (e) => {
      if (!menu.contains(e.target)) closeDropdowns();
    },
    onDoc: (e) => {
      if (!menu.contains(e.target) && !button.contains(e.target)) closeDropdowns();
    },
  };
  openMenu = m;
  button.setAttribute("aria-expanded", "true");
  window.addEventListener("scroll", m.onScroll, true);
  window.addEventListener("resize", closeDropdowns);
  document.addEventListener("mousedown", m.onDoc, true);
  focusAt(0);
}

// ---------------------------------------------------------------------------------------------
// Others

export function debounce(fn, ms = 300) {
  let t = null;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast("Copied", "good", 1800);
    return true;
  } catch {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    ta.remove();
    toast(ok ? "Copied" : "Could not copy", ok ? "good" : "bad", 1800);
    return ok;
  }
}

export function empty(text, iconName = "info", cta = null) {
  return html`<div class="empty">${icon(iconName)}<p>${text}</p>${cta ? html`<a class="btn primary" href="${cta.href}">${cta.icon ? icon(cta.icon) : ""}<span>${cta.label}</span></a>` : ""}</div>`;
}

export function pager(total, limit, offset) {
  total = Number(total) || 0;
  limit = Number(limit) || 0;
  offset = Number(offset) || 0;
  if (!limit || total <= limit) return html``;
  const pages = Math.ceil(total / limit);
  const page = Math.floor(offset / limit) + 1;
  return html`<nav class="pager" aria-label="Pages"><span>${`Page ${page}/${pages} · ${total} items`}</span>
    <button type="button" class="btn small" data-offset="${String(Math.max(0, offset - limit))}" ${page <= 1 ? raw("disabled") : ""}>Previous</button>
    <button type="button" class="btn small" data-offset="${String(offset + limit)}" ${page >= pages ? raw("disabled") : ""}>Next</button></nav>`;
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const isNum = (s) => /^\d+$/.test(s);

export function describeCron(expr) {
  const e = String(expr ?? "").trim();
  if (!e) return "Manual only";
  const fixed = {
    "@hourly": "Every hour",
    "@daily": "Daily at 00:00",
    "@midnight": "Daily at 00:00",
    "@weekly": "Weekly (Sun 00:00)",
    "@monthly": "Day 1 of every month at 00:00",
    "@yearly": "Yearly (Jan 1)",
    "@annually": "Yearly (Jan 1)",
  };
  if (fixed[e]) return fixed[e];
  if (e.startsWith("@every ")) return "Every " + e.slice(7).trim();
  const f = e.split(/\s+/);
  if (f.length !== 5) return e;
  const [mi, h, dom, mon, dow] = f;
  const m = /^\*\/(\d+)$/.exec(mi);
  if (m && h === "*" && dom === "*" && dow === "*") return `Every ${m[1]} minutes`;
  if (isNum(mi) && h === "*" && dom === "*" && dow === "*") return `Every hour (minute ${mi})`;
  const hm = /^\*\/(\d+)$/.exec(h);
  if (isNum(mi) && hm && dom === "*" && dow === "*") return `Every ${hm[1]} hours (minute ${mi})`;
  if (!isNum(mi) || mon !== "*" || !/^\d+(,\d+)*$/.test(h)) return e;
  const times = h
    .split(",")
    .map((x) => two(Number(x)) + ":" + two(Number(mi)))
    .join(", ");
  if (dom === "*" && dow === "*") return `Daily at ${times}`;
  if (dom === "*" && /^[0-7,-]+$/.test(dow)) {
    const parts = dow.split(",");
    const names = [];
    for (const p of parts) {
      const r = p.split("-");
      if (r.length === 1 && isNum(r[0])) names.push(DAYS[Number(r[0])]);
      else if (r.length === 2 && isNum(r[0]) && isNum(r[1])) names.push(DAYS[Number(r[0])] + "–" + DAYS[Number(r[1])]);
      else return e;
    }
    return names.join(", ") + " weekly at " + times;
  }
  if (isNum(dom) && dow === "*") return `Day ${dom} of every month at ${times}`;
  return e;
}
