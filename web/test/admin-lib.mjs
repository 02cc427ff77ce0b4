// What the browser tests of the administration pages add to lib.mjs: a server with an admin and
// a viewer, signed-in pages with their fault guards, and the outside programs they talk to.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import net from "node:net";
import { startServer, openBrowser, signIn, screenshots, ApiClient, ADMIN, harnessEnv } from "./lib.mjs";

export const VIEWER = { username: "viewer", password: "Viewer-pass-" + process.pid };

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a helper program and waits until its output matches `ready`.
export function startProcess(cmd, args, { ready, timeoutMs = 20000, env = process.env } = {}) {
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const proc = {
    child,
    out: "",
    stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
    },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start: ${proc.out}`)), timeoutMs);
    const feed = (d) => {
      proc.out += d.toString();
      if (ready && ready.test(proc.out)) {
        clearTimeout(timer);
        resolve(proc);
      }
    };
    child.stdout.on("data", feed);
    child.stderr.on("data", feed);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} ended (${code}): ${proc.out}`));
    });
    if (!ready) {
      clearTimeout(timer);
      resolve(proc);
    }
  });
}

// Waits until `test` holds for the helper's output so far.
export async function waitOutput(proc, test, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!test(proc.out)) {
    if (Date.now() > end) throw new Error("the expected output did not come: " + proc.out.slice(-2000));
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function mariadbEnv() {
  const e = harnessEnv();
  assert.ok(e.BRV_MARIADB_PORT, "the MariaDB harness is not running (tests/harness/mariadb.sh start)");
  return { host: e.BRV_MARIADB_HOST, port: Number(e.BRV_MARIADB_PORT), user: e.BRV_MARIADB_BACKUP_USER, password: e.BRV_MARIADB_BACKUP_PASSWORD };
}

// The real server with an admin (made through first-run setup) and a viewer.
export async function adminEnv() {
  const server = await startServer();
  const api = new ApiClient(server);
  await api.setup(ADMIN.username, ADMIN.password, ADMIN.email);
  await api.post("/users", { username: VIEWER.username, password: VIEWER.password, role: "viewer", email: "" });
  const sessions = [];
  return {
    url: server.url,
    tmp: server.tmp,
    server,
    api,
    // A browser of its own, signed in as the admin or the viewer, at `hash`. The page carries
    // its guard as page.guard.
    async signedInPage(hash = "#/servers", role = "admin") {
      const s = await openBrowser(server);
      sessions.push(s);
      s.page.setDefaultTimeout(20000);
      s.page.guard = s.guard;
      await s.goto(hash);
      await signIn(s, role === "viewer" ? VIEWER : ADMIN);
      return s.page;
    },
    async stop() {
      for (const s of sessions) await s.close().catch(() => {});
      await server.stop();
    },
  };
}

export function expectNoFaults(page, label = "") {
  page.guard.check(label);
}

export async function shootAll(page, name) {
  await page.emulateMedia({ reducedMotion: "reduce" });
  await screenshots(page, "admin-" + name);
  await page.emulateMedia({ reducedMotion: "no-preference" });
}
