// Browser tests of the notification channels, settings, system and audit pages against the real
// program, an SMTP server (aiosmtpd) and a webhook receiver on loopback.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { adminEnv, expectNoFaults, shootAll, freePort, startProcess, waitOutput } from "./admin-lib.mjs";
import { unnamedControls, withToast } from "./lib.mjs";

const XSS = "<img src=x onerror=alert(1)>";
const uniq = String(process.pid);
let env;
let page;
let smtp;
let hook;
const hooks = [];

async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, "127.0.0.1", () => (s.end(), r(true)));
      s.on("error", () => r(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("nothing listens on " + port);
}

before(async () => {
  env = await adminEnv();
  page = await env.signedInPage("#/notifications");
  const port = await freePort();
  smtp = await startProcess("/usr/bin/python3", ["-u", "-m", "aiosmtpd", "-n", "-l", `127.0.0.1:${port}`]);
  smtp.port = port;
  await waitPort(port);
  hook = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      hooks.push({ headers: req.headers, body });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((r) => hook.listen(0, "127.0.0.1", r));
});

after(async () => {
  if (page) expectNoFaults(page);
  if (smtp) smtp.stop();
  if (hook) hook.close();
  if (env) await env.stop();
});

async function reset(p) {
  for (let i = 0; i < 5 && (await p.locator(".modal-back, .dropdown-menu").count()); i++) await p.keyboard.press("Escape");
}

async function fieldErrorFor(root, name) {
  const ctl = root.locator(`[name="${name}"][aria-invalid="true"]`);
  await ctl.waitFor();
  const id = ((await ctl.getAttribute("aria-describedby")) || "").split(" ").find((x) => x.startsWith("fe-"));
  assert.ok(id, `no error tied to the field ${name}`);
  return (await root.locator("#" + id).textContent()).trim();
}

async function addChannel(p, typeLabel) {
  await p.getByRole("button", { name: "Add channel" }).click();
  await p.locator(".modal").last().getByRole("button", { name: new RegExp("^" + typeLabel.replace(/[()]/g, "\\$&")) }).click();
  return p.locator(".modal").last();
}

test("an e-mail channel is tested against a real SMTP server and keeps its password", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/notifications");
  await p.getByText("No notification channels yet").waitFor();
  await shootAll(p, "notifications-empty");

  const dlg = await addChannel(p, "Email (SMTP)");
  assert.equal(await dlg.getByRole("textbox", { name: "Name", exact: true }).inputValue(), "Email (SMTP)");
  await dlg.getByRole("textbox", { name: "Name", exact: true }).fill("mail-" + uniq);
  await dlg.getByLabel("SMTP host").fill("127.0.0.1");
  await dlg.getByLabel("Port").fill(String(smtp.port));
  await dlg.getByLabel("Security").selectOption("none");
  await dlg.getByLabel("From").fill("brevane@example.test");
  await dlg.getByLabel("To (comma-separated)").fill("ops-" + uniq + "@example.test");
  assert.deepEqual(await unnamedControls(p), []);
  await shootAll(p, "notifications-form");
  await withToast(p, "Test notification sent", () => dlg.getByRole("button", { name: "Send test" }).click());
  await waitOutput(smtp, (o) => o.includes("ops-" + uniq + "@example.test") && /Notifications work/.test(o));
  await withToast(p, "Saved", () => dlg.getByRole("button", { name: "Save" }).click());
  const row = p.locator("tbody tr").filter({ hasText: "mail-" + uniq });
  assert.match(await row.textContent(), /Failure/);
  assert.match(await row.textContent(), /Enabled/);

  // A password is stored; moving the channel to another host without typing it again is refused
  // beside the password field.
  await row.getByRole("button", { name: /^Edit/ }).click();
  let ed = p.locator(".modal").last();
  await ed.getByLabel("Username").fill("mailer");
  await ed.getByLabel("Password / App password").fill("smtp-secret-" + uniq);
  await withToast(p, "Saved", () => ed.getByRole("button", { name: "Save" }).click());
  await row.getByRole("button", { name: /^Edit/ }).click();
  ed = p.locator(".modal").last();
  const pw = ed.getByLabel("Password / App password");
  assert.equal(await pw.inputValue(), "");
  assert.equal(await pw.getAttribute("placeholder"), "•••••• saved — leave blank to keep");
  assert.ok(!(await p.content()).includes("smtp-secret-" + uniq), "the SMTP password appears in the page");
  p.guard.expect("PUT", /^\/api\/notifications\/\d+$/, 400);
  await ed.getByLabel("SMTP host").fill("localhost");
  await ed.getByRole("button", { name: "Save" }).click();
  assert.match(await fieldErrorFor(ed, "password"), /^re-enter the password \/ secret key/);
  await ed.getByRole("button", { name: "Cancel" }).click();
});

test("a webhook channel signs its test message and the secret survives an unchanged save", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/notifications");
  const dlg = await addChannel(p, "Webhook (JSON)");
  await dlg.getByRole("textbox", { name: "Name", exact: true }).fill(XSS);
  await dlg.getByLabel("URL").fill(`http://127.0.0.1:${hook.address().port}/hook`);
  await dlg.getByLabel("Secret (HMAC signing)").fill("whsec-" + uniq);
  await dlg.getByLabel("Send on success").check();
  await withToast(p, "Saved", () => dlg.getByRole("button", { name: "Save" }).click());
  const row = p.locator("tbody tr").filter({ hasText: XSS });
  assert.equal((await row.locator(".cell-name").textContent()).trim(), XSS);
  assert.equal(await p.locator('.content img[src="x"]').count(), 0);
  assert.match(await row.textContent(), /Success/);

  await withToast(p, "Test notification sent", () => row.getByRole("button", { name: "Send test" }).click());
  assert.equal(hooks.length, 1);
  assert.match(hooks[0].headers["x-brevane-signature"] || "", /^sha256=[0-9a-f]{64}$/);
  assert.match(hooks[0].body, /Notifications work/);

  await row.getByRole("button", { name: /^Edit/ }).click();
  const ed = p.locator(".modal").last();
  assert.equal(await ed.getByLabel("Secret (HMAC signing)").inputValue(), "");
  assert.ok(!(await p.content()).includes("whsec-" + uniq), "the webhook secret appears in the page");
  await withToast(p, "Saved", () => ed.getByRole("button", { name: "Save" }).click());
  await withToast(p, "Test notification sent", () => row.getByRole("button", { name: "Send test" }).click());
  assert.equal(hooks.length, 2);
  assert.match(hooks[1].headers["x-brevane-signature"] || "", /^sha256=[0-9a-f]{64}$/, "the kept secret no longer signs");
  await shootAll(p, "notifications");

  // A channel whose receiver is gone reports the delivery error.
  const dead = await addChannel(p, "Webhook (JSON)");
  await dead.getByLabel("URL").fill(`http://127.0.0.1:${await freePort()}/gone`);
  await dead.getByRole("button", { name: "Send test" }).click();
  await p.locator(".toast.bad", { hasText: /connect|refused/i }).first().waitFor({ timeout: 60000 });
  await dead.getByRole("button", { name: "Cancel" }).click();

  await row.getByRole("button", { name: /^Delete/ }).click();
  await withToast(p, "Deleted", () => p.locator(".modal").last().getByRole("button", { name: "Delete" }).click());
  await p.locator("tbody tr").filter({ hasText: XSS }).waitFor({ state: "detached" });
  assert.equal(await p.locator("tbody tr").count(), 1);
});

test("settings are saved, refused values are shown beside their fields, and the time zone changes the dates", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/settings");
  const form = p.locator("form.settings-form");
  await form.waitFor();
  assert.deepEqual(await unnamedControls(p), []);
  await shootAll(p, "settings");

  p.guard.expect("PUT", "/api/settings", 400);
  await form.getByLabel("Time zone").fill("Mars/Olympus");
  await form.getByRole("button", { name: "Save settings" }).click();
  assert.equal(await fieldErrorFor(form, "timezone"), "invalid timezone: Mars/Olympus");

  p.guard.expect("PUT", "/api/settings", 400);
  await form.getByLabel("Time zone").fill("Asia/Tokyo");
  await form.getByLabel("mysqldump").fill("/nonexistent-" + uniq + "/mysqldump");
  await form.getByRole("button", { name: "Save settings" }).click();
  assert.match(await fieldErrorFor(form, "tool_mysqldump"), /^tool path for mysqldump does not exist/);
  assert.equal(await form.locator('[name="timezone"][aria-invalid="true"]').count(), 0);
  await form.getByLabel("mysqldump").fill("");

  p.guard.expect("PUT", "/api/settings", 400);
  await form.getByLabel("Instance name").fill("Acme <b>");
  await form.getByRole("button", { name: "Save settings" }).click();
  assert.equal(await fieldErrorFor(form, "instance_name"), "the instance name cannot contain < > or control characters");

  await form.getByLabel("Instance name").fill("Acme Backup " + uniq);
  assert.ok(await form.getByText("Unsaved changes").isVisible());
  await withToast(p, "Settings saved", () => form.getByRole("button", { name: "Save settings" }).click());
  assert.ok(!(await form.getByText("Unsaved changes").isVisible()));
  await p.locator(".sidebar .brand-name", { hasText: "Acme Backup " + uniq }).waitFor();
  const tokyo = await env.api.post("/cron/preview", { expr: "0 3 * * *" });
  assert.match(tokyo.next[0], /T03:00:00\+09:00$/);

  await form.getByLabel("Time zone").fill("America/New_York");
  await withToast(p, "Settings saved", () => form.getByRole("button", { name: "Save settings" }).click());
  const ny = await env.api.post("/cron/preview", { expr: "0 3 * * *" });
  assert.match(ny.next[0], /T03:00:00-0[45]:00$/);
  const saved = await env.api.get("/settings");
  assert.equal(saved.timezone, "America/New_York");
  assert.equal(saved.instance_name, "Acme Backup " + uniq);
  assert.deepEqual(saved.tool_paths, {});

  // Leaving with unsaved changes asks first; declining stays on the page with the change.
  await form.getByLabel("Base URL").fill("https://backup.example.test");
  await p.evaluate(() => (location.hash = "#/audit"));
  const ask = p.locator(".modal", { hasText: "Settings have unsaved changes. Leave without saving?" });
  await ask.waitFor();
  await p.keyboard.press("Escape");
  await ask.waitFor({ state: "detached" });
  assert.equal(await form.getByLabel("Base URL").inputValue(), "https://backup.example.test");
  await withToast(p, "Settings saved", () => form.getByRole("button", { name: "Save settings" }).click());
  assert.equal((await env.api.get("/settings")).base_url, "https://backup.example.test");
});

test("the logo, the digest preview and the metrics token of the settings page", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/settings");
  const form = p.locator("form.settings-form");
  await form.waitFor();
  const file = form.locator("[data-logo-file]");
  await withToast(p, "The logo must be at most 256 KB", () =>
    file.setInputFiles({ name: "big.svg", mimeType: "image/svg+xml", buffer: Buffer.alloc(300 * 1024, " ") }));
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#c33"/></svg>';
  await withToast(p, "Logo updated", () => file.setInputFiles({ name: "logo.svg", mimeType: "image/svg+xml", buffer: Buffer.from(svg) }));
  assert.match(await form.locator("[data-logo]").getAttribute("src"), /\/api\/branding\/logo/);
  assert.ok(!(await form.getByText("Unsaved changes").isVisible()), "picking a logo marks the form changed");
  await form.getByRole("button", { name: "Reset to default" }).click();
  await withToast(p, "Branding reset to default", () => p.locator(".modal").last().getByRole("button", { name: "Reset" }).click());
  assert.equal(await form.locator("[data-logo]").getAttribute("src"), "/assets/favicon.svg");
  assert.equal(await form.getByLabel("Instance name").inputValue(), "");
  await p.locator(".sidebar .brand-name", { hasText: /^Brevane$/ }).waitFor();
  assert.equal((await env.api.get("/settings")).instance_name, "");

  await form.getByRole("button", { name: "Preview" }).click();
  const prev = p.locator(".modal", { hasText: "Weekly digest — the last 7 days" });
  await prev.waitFor();
  assert.equal(await prev.locator("iframe").getAttribute("sandbox"), "");
  await p.keyboard.press("Escape");

  await form.getByLabel("Serve /metrics").selectOption("token");
  await form.getByRole("button", { name: "Create token" }).click();
  const tok = p.locator(".modal", { hasText: "Metrics token created" });
  await tok.waitFor();
  const token = await tok.locator("[data-token]").inputValue();
  assert.ok(token.length > 20);
  assert.match(await tok.locator("[data-scrape]").textContent(), new RegExp("job_name: brevane[\\s\\S]*credentials: " + token));
  await shootAll(p, "settings-token");
  await p.keyboard.press("Escape");
  assert.equal(await form.locator("[data-prefix]").textContent(), token.slice(0, 10) + "…");
  await form.getByRole("button", { name: "Replace token" }).waitFor();
  await withToast(p, "Settings saved", () => form.getByRole("button", { name: "Save settings" }).click());
  const r = await fetch(env.url + "/metrics", { headers: { Authorization: "Bearer " + token } });
  assert.equal(r.status, 200);
  assert.match(await r.text(), /brevane_/);
});

test("the audit log lists the changes and searches them", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/audit");
  const rows = p.locator("tbody tr");
  await rows.first().waitFor();
  const text = await p.locator(".content table").textContent();
  for (const a of ["settings_update", "notify_save", "notify_delete", "login"]) assert.ok(text.includes(a), `no ${a} entry`);
  assert.ok(text.includes("channel:" + XSS), "the channel's target is not shown as text");
  assert.equal(await p.locator('.content img[src="x"]').count(), 0);
  await shootAll(p, "audit");

  await p.getByRole("searchbox").fill("notify_");
  await p.waitForFunction(() => {
    const r = [...document.querySelectorAll(".content tbody tr")];
    return r.length > 0 && r.every((tr) => tr.children[2].textContent.includes("notify_"));
  });
  await p.getByRole("searchbox").fill("no-such-entry-" + uniq);
  await p.getByText("No entries").waitFor();

  // More than a page of entries brings the pager.
  for (let i = 0; i < 101; i++) await env.api.put("/settings", { session_hours: 12 });
  const total = (await env.api.get("/audit?limit=1")).total;
  await p.getByRole("searchbox").fill("");
  const pager = p.locator(".pager");
  await pager.waitFor();
  assert.equal((await pager.locator("span").first().textContent()).trim(), `Page 1/${Math.ceil(total / 100)} · ${total} items`);
  assert.ok(await pager.getByRole("button", { name: "Previous" }).isDisabled());
  await pager.getByRole("button", { name: "Next" }).click();
  await p.locator(".pager span", { hasText: /^Page 2\// }).waitFor();
  assert.equal(await p.locator(".content tbody tr").count(), total - 100);
  await p.locator(".pager").getByRole("button", { name: "Previous" }).click();
  await p.locator(".pager span", { hasText: /^Page 1\// }).waitFor();
});

test("the system page shows the host and its tools", async () => {
  const p = page;
  await reset(p);
  await p.goto(env.url + "/#/system");
  await p.getByRole("heading", { name: "Tools", exact: true }).waitFor();
  const tools = p.locator("[data-tools-card] tbody tr");
  assert.equal(await tools.count(), 20);
  const dump = tools.filter({ has: p.locator("code", { hasText: /^mysqldump$/ }) });
  assert.match(await dump.textContent(), /Found/);
  assert.match(await p.locator(".content").textContent(), /Installing the tools by hand/);
  await p.getByRole("button", { name: "Re-detect tools" }).click();
  await p.getByRole("button", { name: "Re-detect tools" }).waitFor();
  assert.equal(await p.locator("[data-tools-card] tbody tr").count(), 20);
  await shootAll(p, "system");
});
