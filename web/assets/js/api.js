// The JSON API client: every call to /api goes through here, so the CSRF header, the error form
// and the detection of a newer server build live in one place.

export class ApiError extends Error {
  constructor(message, status, data) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.data = data;
  }
}

let csrf = "";
let onUnauthorized = () => {};
let onNewBuild = () => {};
const pageBuild = document.querySelector('meta[name="brevane-build"]')?.getAttribute("content") || "";

export function setCsrf(token) {
  csrf = token || "";
}
export function setUnauthorizedHandler(fn) {
  onUnauthorized = typeof fn === "function" ? fn : () => {};
}
export function setNewBuildHandler(fn) {
  onNewBuild = typeof fn === "function" ? fn : () => {};
}

function checkBuild(res) {
  const b = res.headers.get("X-Brevane-Build");
  if (b && pageBuild && b !== pageBuild) onNewBuild(b);
}

function parse(text) {
  if (text === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    return { error: text.trim() };
  }
}

function failure(res, data) {
  const msg = (data && typeof data === "object" && data.error) || res.statusText || "HTTP " + res.status;
  return new ApiError(msg, res.status, data);
}

async function send(url, init) {
  try {
    return await fetch(url, init);
  } catch {
    throw new ApiError("Cannot connect to the Brevane server", 0, null);
  }
}

export async function api(method, path, body) {
  method = (method || "GET").toUpperCase();
  const headers = { Accept: "application/json" };
  const init = { method, headers, credentials: "same-origin" };
  if (body !== undefined && body !== null && method !== "GET" && method !== "HEAD") {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (method !== "GET") headers["X-CSRF-Token"] = csrf;
  const res = await send("/api" + path, init);
  checkBuild(res);
  const data = parse(await res.text());
  if (res.status < 200 || res.status > 299) {
    if (res.status === 401 && !path.startsWith("/auth/")) onUnauthorized();
    throw failure(res, data);
  }
  return data;
}

export const get = (path) => api("GET", path);
export const post = (path, body = {}) => api("POST", path, body);
export const put = (path, body = {}) => api("PUT", path, body);
export const del = (path) => api("DELETE", path);

export async function getText(path) {
  const res = await send("/api" + path, {
    method: "GET",
    headers: { Accept: "text/markdown, text/plain" },
    credentials: "same-origin",
  });
  checkBuild(res);
  const text = await res.text();
  if (res.status < 200 || res.status > 299) {
    if (res.status === 401 && !path.startsWith("/auth/")) onUnauthorized();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {
      data = { error: text.trim() };
    }
    throw failure(res, data);
  }
  return text;
}

export async function mcpRequest(token, method, params, url = "/api/mcp") {
  const res = await send(url, {
    method: "POST",
    credentials: "omit",
    headers: {
      Authorization: "Bearer " + token,
      Accept: "application/json, text/event-stream",
      "Content-Type": "application/json",
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params: params ?? {} }),
  });
  checkBuild(res);
  let text = await res.text();
  // An event-stream answer carries the JSON message on its data lines.
  if ((res.headers.get("Content-Type") || "").includes("text/event-stream")) {
    text = text
      .split(/\r?\n/)
      .filter((l) => l.startsWith("data:"))
      .map((l) => l.slice(5).trim())
      .join("");
  }
  const data = parse(text);
  if (res.status < 200 || res.status > 299) throw failure(res, data);
  if (data && data.error) {
    const m = typeof data.error === "object" ? data.error.message : String(data.error);
    throw new ApiError(m || "MCP error", 400, data);
  }
  return data ? data.result : null;
}

export function qs(obj) {
  const parts = [];
  for (const [k, v] of Object.entries(obj || {})) {
    if (v === "" || v === null || v === undefined || v === 0) continue;
    parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(v));
  }
  return parts.length ? "?" + parts.join("&") : "";
}
