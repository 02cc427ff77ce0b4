// The signed-in user's own account: password, the TOTP second factor, other sessions, and a
// pointer to the API tokens.

import { get, post } from "../api.js";
import { html, raw, setHTML, on, icon, badge, toast, toastErr, modal, bindModalForm, busy, copyText, formData, validate, $, $$ } from "../ui.js";
import { app, updateUser, hasFeature } from "../app.js";

export const title = "Profile & security";

function fieldRefusal(form, name, message) {
  for (const e of $$(".field-error", form)) e.remove();
  for (const c of $$('[aria-invalid="true"]', form)) c.removeAttribute("aria-invalid");
  const control = name && form.querySelector(`[name="${name}"]`);
  if (!control) return;
  const err = document.createElement("div");
  err.className = "field-error";
  err.id = "err-" + control.id;
  err.textContent = message;
  control.closest(".field").appendChild(err);
  control.setAttribute("aria-invalid", "true");
  control.setAttribute("aria-errormessage", err.id);
}

export async function render(ctx) {
  let user = null;
  let tokens = [];

  const load = async () => {
    const [me, list] = await Promise.all([get("/me"), get("/me/tokens")]);
    user = me.user;
    tokens = Array.isArray(list) ? list : [];
  };

  const draw = () => {
    const u = user;
    const n = tokens.length;
    setHTML(
      ctx.el,
      html`<div class="page-head"><div><h1>Profile &amp; security</h1><p class="sub">${u.username} · ${u.role}</p></div></div>
      <div class="grid cols-2 profile-grid">
        <section class="card" aria-labelledby="pw-head"><h2 id="pw-head">Change password</h2>
          ${u.has_password
            ? html`<form class="form" id="pw-form">
                <div class="field"><label class="label" for="pw-current">Current password</label><input id="pw-current" name="current" type="password" required autocomplete="current-password"></div>
                <div class="field"><label class="label" for="pw-new">New password (min. 8 characters)</label><input id="pw-new" name="new" type="password" required minlength="8" autocomplete="new-password"></div>
                <div class="field"><label class="label" for="pw-confirm">Confirm new password</label><input id="pw-confirm" name="confirm" type="password" required minlength="8" autocomplete="new-password"></div>
                <div class="form-actions"><button type="submit" class="btn primary">Change password</button></div>
              </form>`
            : html`<p class="muted">Your account signs in with single sign-on and has no password. An admin can set one in Users.</p>`}
        </section>
        <section class="card" aria-labelledby="totp-head">
          <div class="card-head"><h2 id="totp-head">Two-factor authentication (TOTP)</h2>${u.totp_enabled ? badge("Enabled", "good", "shield") : badge("Not enabled", "warn")}</div>
          ${u.totp_enabled
            ? html`<p>Signing in requires a 6-digit code from your authenticator app.</p><button type="button" class="btn" data-act="disable2fa">${icon("lock")}<span>Disable 2FA</span></button>`
            : html`<p>Protect your account with a 6-digit code from an authenticator app such as Google Authenticator, Microsoft Authenticator, Aegis, 2FAS or 1Password.</p>
              <button type="button" class="btn primary" data-act="enable2fa">${icon("shield")}<span>Enable 2FA</span></button>`}
          <hr>
          <button type="button" class="btn" data-act="logout-others">${icon("logout")}<span>Sign out all other sessions</span></button>
        </section>
      </div>
      ${app.sso ? html`<section class="card" aria-labelledby="sso-head">
        <div class="card-head"><h2 id="sso-head">Single sign-on</h2>${u.sso ? badge("Linked", "good", "link") : badge("Not linked", "warn")}</div>
        ${u.sso
          ? html`<p>Your account also signs in with ${app.sso.label}. An admin can unlink it in Users.</p>`
          : html`<p>Link your account to your identity provider account, then sign in with ${app.sso.label}.</p>
            <a class="btn" data-act="link-sso" href="${"/api/auth/sso/start?link=1&csrf=" + encodeURIComponent(app.csrf)}">${icon("link")}<span>Link single sign-on account</span></a>`}
      </section>` : ""}
      <section class="card" aria-labelledby="tok-head">
        <div class="card-head"><h2 id="tok-head">API tokens &amp; AI assistants</h2>${hasFeature("mcp") ? html`<a class="btn" href="#/api">${icon("code")}<span>Open API &amp; MCP</span></a>` : ""}</div>
        <p>Tokens for scripts, continuous integration and AI assistants (MCP) are created on the API &amp; MCP page, with ready-made assistant set-up and a connection test.</p>
        ${n ? html`<p class="muted tokens-count">You have ${n === 1 ? "1 API token" : n + " API tokens"}.</p>` : ""}
      </section>`,
    );
    const form = $("#pw-form", ctx.el);
    if (form) {
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        if (!validate(form)) return;
        const d = formData(form);
        if (d.new !== d.confirm) {
          fieldRefusal(form, "confirm", "Passwords do not match");
          toast("Passwords do not match", "bad");
          return;
        }
        busy($('button[type="submit"]', form), async () => {
          try {
            await post("/me/password", { current: d.current, new: d.new });
          } catch (err) {
            fieldRefusal(form, /current/.test(err.message) ? "current" : /^password/.test(err.message) ? "new" : "", err.message);
            toastErr(err);
            return;
          }
          fieldRefusal(form, "", "");
          form.reset();
          toast("Password changed. Other sessions have been signed out.", "good");
        });
      });
    }
  };

  const reload = async () => {
    try {
      await load();
      updateUser(user);
      if (ctx.alive()) draw();
    } catch (e) {
      toastErr(e);
    }
  };

  // The server asks for the current password before it binds a new authenticator, so that a
  // session left open elsewhere cannot enrol a device of its own.
  const askPassword = () =>
    new Promise((resolve) => {
      let done = false;
      const form = document.createElement("form");
      form.className = "form";
      setHTML(
        form,
        html`<p>Confirm it is you before a new authenticator is linked to your account.</p>
          <div class="field"><label class="label" for="totp-on-pass">Current password</label><input id="totp-on-pass" name="password" type="password" required autocomplete="current-password"></div>`,
      );
      const foot = document.createElement("div");
      foot.className = "modal-actions";
      setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Continue</button>`);
      const m = modal({ title: "Enable two-factor authentication", body: form, footer: foot, size: "small", onClose: () => !done && resolve(null) });
      bindModalForm(form, $("[data-save]", foot), async (d) => {
        let setup;
        try {
          setup = await post("/me/totp/setup", { password: d.password });
        } catch (e) {
          fieldRefusal(form, /password/.test(e.message) ? "password" : "", e.message);
          toastErr(e);
          return;
        }
        done = true;
        m.close();
        resolve(setup);
      });
    });

  const enable2fa = async (button) => {
    let setup;
    if (user.has_password) {
      setup = await askPassword();
      if (!setup) return;
    } else {
      try {
        setup = await busy(button, () => post("/me/totp/setup", { password: "" }));
      } catch (e) {
        toastErr(e);
        return;
      }
    }
    const form = document.createElement("form");
    form.className = "form";
    setHTML(
      form,
      html`<ol class="steps"><li>Scan the QR code with your authenticator app.</li><li>Enter the 6-digit code it shows to confirm.</li></ol>
        ${setup.qr ? html`<img class="qr" src="${setup.qr}" alt="QR code of the two-factor key" width="200" height="200">` : ""}
        <div class="field"><span class="label">Or enter the key manually</span>
          <div class="secret-row"><code class="totp-secret">${setup.secret}</code><button type="button" class="icon-btn" data-copy aria-label="Copy the key" title="Copy">${icon("copy")}</button></div></div>
        <div class="field"><label class="label" for="totp-code">Verification code</label>
          <input id="totp-code" name="code" inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]{6}" required placeholder="123456"></div>`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Enable</button>`);
    const m = modal({ title: "Enable two-factor authentication", body: form, footer: foot });
    $("[data-copy]", form).addEventListener("click", () => copyText(setup.secret));
    $("#totp-code", form).focus();
    bindModalForm(form, $("[data-save]", foot), async (d) => {
      try {
        await post("/me/totp/enable", { code: String(d.code).trim() });
      } catch (e) {
        toastErr(e);
        const f = $("#totp-code", form);
        f.select();
        return;
      }
      m.close();
      toast("2FA enabled", "good");
      await reload();
    });
  };

  const disable2fa = () => {
    const form = document.createElement("form");
    form.className = "form";
    setHTML(
      form,
      user.has_password
        ? html`<div class="field"><label class="label" for="totp-off-pass">Enter your password to confirm</label><input id="totp-off-pass" name="password" type="password" required autocomplete="current-password"></div>`
        : html`<p>Your account signs in with single sign-on: 2FA can be disabled within 10 minutes of signing in.</p>`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn danger" data-save>Disable 2FA</button>`);
    const m = modal({ title: "Disable two-factor authentication", body: form, footer: foot, size: "small" });
    bindModalForm(form, $("[data-save]", foot), async (d) => {
      try {
        await post("/me/totp/disable", { password: d.password || "" });
      } catch (e) {
        toastErr(e);
        return;
      }
      m.close();
      toast("2FA disabled", "warn");
      await reload();
    });
  };

  const logoutOthers = async (button) => {
    try {
      await busy(button, () => post("/me/logout-others"));
      toast("Other sessions signed out", "good");
    } catch (e) {
      toastErr(e);
    }
  };

  ctx.cleanup(
    on(ctx.el, "click", "[data-act]", (e, b) => {
      const act = b.dataset.act;
      if (act === "enable2fa") enable2fa(b);
      else if (act === "disable2fa") disable2fa();
      else if (act === "logout-others") logoutOthers(b);
    }),
  );

  await load();
  updateUser(user);
  draw();
}
