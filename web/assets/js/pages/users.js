// User administration: the accounts with their role, second factor and state, one dialog to add
// and edit, and the reset of a lost second factor.

import { get, post, put, del } from "../api.js";
import { html, raw, setHTML, on, icon, badge, toast, toastErr, modal, confirmBox, bindModalForm, formError, fmtAgo, $, $$ } from "../ui.js";
import { app } from "../app.js";

export const title = "Users";

export const ROLES = [
  { value: "admin", label: "Admin", description: "Full access: users, settings, notifications, replacing the datadir during physical restores" },
  { value: "operator", label: "Operator", description: "Manage servers, storage and jobs; run backups and restores" },
  { value: "viewer", label: "Viewer", description: "Read-only: dashboard, history, logs" },
];
const roleLabel = (r) => (ROLES.find((x) => x.value === r) || {}).label || r;

// Which field a refusal of the server is about, so the message can sit next to it.
const FIELD_OF = [
  [/^username/, "username"],
  [/^invalid role/, "role"],
  [/^password must/, "password"],
  [/email address/, "email"],
  [/lock your own account/, "disabled"],
];

function showRefusal(form, message) {
  for (const e of $$(".field-error", form)) e.remove();
  for (const c of $$('[aria-invalid="true"]', form)) c.removeAttribute("aria-invalid");
  const hit = FIELD_OF.find(([re]) => re.test(message));
  const control = hit && form.querySelector(`[name="${hit[1]}"]`);
  const box = control && control.closest(".field, .checkbox");
  if (!box) {
    formError(form, message);
    return;
  }
  formError(form, "");
  const err = document.createElement("div");
  err.className = "field-error";
  err.id = "err-" + control.id;
  err.setAttribute("role", "alert");
  err.textContent = message;
  box.after(err);
  control.setAttribute("aria-invalid", "true");
  control.setAttribute("aria-errormessage", err.id);
  control.focus();
}

function rowHTML(u) {
  const me = app.user && app.user.id === u.id;
  const ssoTip = "Linked to a single sign-on account" + (u.has_password ? "" : " (no password)");
  return html`<tr data-id="${String(u.id)}">
    <td class="user-cell" data-label=""><span class="name">${u.username}</span>${me ? badge("you", "accent") : ""}${u.sso ? badge("SSO", "info", "", ssoTip) : ""}
      ${u.email ? html`<div class="small muted">${u.email}</div>` : ""}</td>
    <td data-label="Role">${roleLabel(u.role)}</td>
    <td data-label="2FA">${u.totp_enabled ? badge("On", "good", "shield") : html`<span class="muted">Off</span>`}</td>
    <td data-label="Status">${u.disabled ? badge("Locked", "bad", "lock") : badge("Active", "good")}</td>
    <td class="hide-sm" data-label="Last sign-in">${u.last_login_at ? html`<span title="${u.last_login_at}">${fmtAgo(u.last_login_at)}</span>` : html`<span class="muted">never</span>`}</td>
    <td class="actions" data-label=""><div class="btn-row">
      <button type="button" class="icon-btn" data-act="edit" aria-label="Edit ${u.username}" title="Edit">${icon("edit")}</button>
      ${u.totp_enabled ? html`<button type="button" class="btn small" data-act="reset2fa">Reset 2FA</button>` : ""}
      ${me ? "" : html`<button type="button" class="icon-btn danger" data-act="delete" aria-label="Delete ${u.username}" title="Delete">${icon("trash")}</button>`}
    </div></td></tr>`;
}

export async function render(ctx) {
  let users = [];
  let ssoOn = false;

  const load = async () => {
    const [list, sso] = await Promise.all([get("/users"), get("/settings/sso").catch(() => null)]);
    users = Array.isArray(list) ? list : [];
    ssoOn = !!(sso && sso.enabled === true);
  };

  const draw = () => {
    setHTML(
      ctx.el,
      html`<div class="page-head"><div><h1>Users</h1><p class="sub">Sign-in accounts and permissions</p></div>
        <div class="actions"><button type="button" class="btn primary" data-act="add">${icon("plus")}<span>Add user</span></button></div></div>
      <div class="card flush"><div class="table-wrap"><table class="table users-table">
        <thead><tr><th>Username</th><th>Role</th><th>2FA</th><th>Status</th><th class="hide-sm">Last sign-in</th><th class="actions"><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>${users.map(rowHTML)}</tbody></table></div></div>
      <div class="card"><h2>Roles</h2><dl class="role-list">${ROLES.map((r) => html`<dt>${r.label}</dt><dd>${r.description}</dd>`)}</dl></div>`,
    );
  };

  const reload = async () => {
    try {
      await load();
      if (ctx.alive()) draw();
    } catch (e) {
      toastErr(e);
    }
  };

  const openForm = (u) => {
    const editing = !!u;
    const pwLabel = editing ? "New password (leave blank to keep)" : ssoOn ? "Password (optional: without one, the user signs in with SSO)" : "Password (min. 8 characters)";
    const form = document.createElement("form");
    form.className = "form";
    form.noValidate = false;
    setHTML(
      form,
      html`<div class="field"><label class="label" for="u-username">Username</label>
          <input id="u-username" name="username" autocomplete="off" autocapitalize="none" spellcheck="false" ${editing ? raw("readonly") : raw("required")} value="${editing ? u.username : ""}"></div>
        <div class="field"><label class="label" for="u-email">Email</label><input id="u-email" name="email" type="email" autocomplete="off" value="${editing ? u.email || "" : ""}" ${ssoOn ? raw('aria-describedby="u-email-help"') : ""}>
          ${ssoOn ? html`<small class="help" id="u-email-help">Single sign-on finds the account by this address.</small>` : ""}</div>
        <div class="field"><label class="label" for="u-role">Role</label><select id="u-role" name="role">${ROLES.map(
          (r) => html`<option value="${r.value}" ${(editing ? u.role : "operator") === r.value ? raw("selected") : ""}>${r.label}</option>`,
        )}</select></div>
        <div class="field"><label class="label" for="u-password">${pwLabel}</label><input id="u-password" name="password" type="password" minlength="8" autocomplete="new-password" ${!editing && !ssoOn ? raw("required") : ""}></div>
        ${editing
          ? html`<label class="checkbox"><input type="checkbox" id="u-disabled" name="disabled" ${u.disabled ? raw("checked") : ""}><span>Lock account</span></label>
            ${u.sso ? html`<div class="field check"><label class="checkbox"><input type="checkbox" id="u-unlink" name="unlink_sso" aria-describedby="u-unlink-help"><span>Unlink the single sign-on account</span></label>
              <small class="help" id="u-unlink-help">The next SSO sign-in finds the user by email address again (e.g. after the account was recreated at the provider).</small></div>` : ""}`
          : ""}`,
    );
    const foot = document.createElement("div");
    foot.className = "modal-actions";
    setHTML(foot, html`<button type="button" class="btn" data-close>Cancel</button><button type="button" class="btn primary" data-save>Save</button>`);
    const m = modal({ title: editing ? "Edit: " + u.username : "Add user", body: form, footer: foot });
    const saveBtn = $("[data-save]", foot);
    bindModalForm(form, saveBtn, async (d) => {
      try {
        if (editing) {
          await put("/users/" + u.id, { email: d.email, role: d.role, disabled: !!d.disabled, password: d.password, unlink_sso: !!d.unlink_sso });
        } else {
          await post("/users", { username: d.username, email: d.email, role: d.role, password: d.password });
        }
      } catch (e) {
        showRefusal(form, e.message);
        return;
      }
      m.close();
      toast("Saved", "good");
      await reload();
    });
  };

  const reset2fa = async (u) => {
    const ok = await confirmBox({ title: "Reset 2FA", message: html`Disable two-factor authentication for <strong>${u.username}</strong>? (e.g. if they lost their phone)`, button: "Disable 2FA" });
    if (!ok) return;
    try {
      await post(`/users/${u.id}/reset-2fa`);
      toast("2FA disabled", "good");
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  const remove = async (u) => {
    const ok = await confirmBox({ title: "Delete user", message: html`Delete account <strong>${u.username}</strong>?`, button: "Delete", danger: true });
    if (!ok) return;
    try {
      await del("/users/" + u.id);
      toast("Deleted", "good");
      await reload();
    } catch (e) {
      toastErr(e);
    }
  };

  ctx.cleanup(
    on(ctx.el, "click", "[data-act]", (e, b) => {
      const act = b.dataset.act;
      if (act === "add") return openForm(null);
      const id = Number(b.closest("tr")?.dataset.id);
      const u = users.find((x) => x.id === id);
      if (!u) return;
      if (act === "edit") openForm(u);
      else if (act === "reset2fa") reset2fa(u);
      else if (act === "delete") remove(u);
    }),
  );

  await load();
  draw();
}
