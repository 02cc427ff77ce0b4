// Single sign-on against the harness's real OpenID Connect provider (tests/harness/oidc.sh):
// its variables, and a sign-in through the provider's own pages by plain HTTP (redirects followed
// by hand, cookies kept per host), for the tests that drive the API rather than a browser.

import { harnessEnv } from "./lib.mjs";

// { issuer, clientId, secret }; fails in CI when the harness is missing, else null (skip).
export function provider() {
  const env = harnessEnv();
  if (!env.BRV_OIDC_ISSUER) {
    if (process.env.CI === "true") throw new Error("BRV_OIDC_ISSUER is not set: start tests/harness/oidc.sh");
    return null;
  }
  return { issuer: env.BRV_OIDC_ISSUER, clientId: env.BRV_OIDC_CLIENT_ID, secret: env.BRV_OIDC_CLIENT_SECRET };
}

class Jar {
  constructor() {
    this.cookies = new Map();
  }
  take(res) {
    for (const c of res.headers.getSetCookie()) {
      const [pair, ...attrs] = c.split(";");
      const i = pair.indexOf("=");
      const name = pair.slice(0, i).trim();
      const value = pair.slice(i + 1).trim();
      const gone = attrs.some((a) => /^\s*max-age=(0|-)/i.test(a)) || value === "";
      if (gone) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }
  header() {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
  }
}

// One browser-like visitor: a cookie jar per origin, redirects followed by hand.
export class Visitor {
  constructor() {
    this.jars = new Map();
  }
  jar(url) {
    const o = new URL(url).origin;
    if (!this.jars.has(o)) this.jars.set(o, new Jar());
    return this.jars.get(o);
  }
  async request(url, { method = "GET", form, headers = {} } = {}) {
    const jar = this.jar(url);
    const h = { ...headers };
    const cookie = jar.header();
    if (cookie) h.Cookie = cookie;
    let body;
    if (form) {
      h["Content-Type"] = "application/x-www-form-urlencoded";
      body = new URLSearchParams(form).toString();
    }
    const res = await fetch(url, { method, headers: h, body, redirect: "manual" });
    jar.take(res);
    const text = await res.text();
    return { status: res.status, location: res.headers.get("location"), text, headers: res.headers };
  }

  // Goes from startURL (the server's start, or a provider address) through the provider's login page
  // (any password signs in as the login) until the provider sends the browser to the server's
  // callback; answers the server's answer to that callback.
  async throughProvider(startURL, server, login) {
    const callback = server + "/api/auth/sso/callback";
    let url = startURL;
    for (let i = 0; i < 20; i++) {
      const r = await this.request(url);
      if (url.startsWith(callback)) return r;
      if (r.status >= 300 && r.status < 400 && r.location) {
        url = new URL(r.location, url).href;
        continue;
      }
      const action = /<form[^>]*action="([^"]+)"/.exec(r.text);
      if (r.status === 200 && action) {
        const prompt = /name="prompt" value="(\w+)"/.exec(r.text);
        const form = prompt && prompt[1] === "login" ? { prompt: "login", login, password: "any-password" } : { prompt: prompt ? prompt[1] : "consent" };
        const p = await this.request(new URL(action[1].replace(/&amp;/g, "&"), url).href, { method: "POST", form });
        if (!p.location) throw new Error(`the provider's form answered ${p.status}: ${p.text.slice(0, 300)}`);
        url = new URL(p.location, url).href;
        continue;
      }
      throw new Error(`unexpected answer ${r.status} at ${url}: ${r.text.slice(0, 300)}`);
    }
    throw new Error("too many redirects");
  }
}
