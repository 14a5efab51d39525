// 账号: the player accounts (select, delete, add offline), the Microsoft
// device-code sign-in, sign out, and accounts of external servers. Sign-ins
// run in a dialog on this page, so the core and its pending sign-in stay.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import { closeButton, field, h, keptStatus, setStatus, sheet, statusLine } from "../ui.js";

const KINDS = { offline: "离线", microsoft: "Microsoft", yggdrasil: "外置" };

function accountsOf(app) {
  return app.snapshot?.accounts ?? [];
}

// Each account command answers with the whole list; the frame reads it again.
async function change(app, status, command) {
  try {
    await command();
    setStatus(status, "");
    await app.refresh();
    return true;
  } catch (error) {
    setStatus(status, errorText(error), true);
    return false;
  }
}

function after(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Shows the code and the address, then polls every `interval` seconds until
// the sign-in is done, refused or its code has expired.
async function microsoftDialog(app) {
  const status = statusLine();
  const code = h("output", { class: "code", dataset: { field: "user_code" } });
  const address = h("a", { target: "_blank", rel: "noreferrer", dataset: { field: "verification_uri" } });
  const open = h("button", { type: "button", class: "primary", "data-action": "open-login-page", hidden: true, onclick: () => api.openLoginPage().catch((e) => setStatus(status, errorText(e), true)) }, t("打开登录页面"));
  // The code and what to do with it show only once there is a code.
  const steps = h("div", { class: "stack", hidden: true, dataset: { signInSteps: "" } }, h("p", {}, t("在登录页面输入下面的代码：")), code, h("p", {}, address));
  let open_ = true;
  const dialog = sheet("microsoft-login", t("Microsoft 登录"), [steps, status], {
    actions: [closeButton(t("关闭"), { "data-action": "close-sign-in" }), open],
    onClose: () => { open_ = false; },
  });

  // Offline there is no code to ask for.
  if (app.snapshot?.online === false) {
    setStatus(status, t("登录 Microsoft 账号需要联网。连接网络后再登录。"), true);
    return;
  }
  setStatus(status, t("正在请求登录代码…"));
  let started;
  try {
    started = await api.beginLogin();
  } catch (error) {
    setStatus(status, errorText(error), true);
    return;
  }
  if (typeof started?.user_code !== "string" || started.user_code === "") {
    setStatus(status, t("Microsoft 没有给出登录代码，请稍后再试。"), true);
    return;
  }
  code.textContent = started.user_code;
  address.textContent = started?.verification_uri ?? "";
  if (typeof started?.verification_uri === "string" && /^https:\/\//.test(started.verification_uri)) address.href = started.verification_uri;
  steps.hidden = false;
  open.hidden = false;
  open.focus();
  setStatus(status, t("等待在浏览器中完成登录…"));

  const interval = Math.max(1, Number.isFinite(started?.interval) ? started.interval : 5) * 1000;
  const until = Date.now() + (Number.isFinite(started?.expires_in) ? started.expires_in : 900) * 1000;
  while (open_) {
    await after(interval);
    if (!open_) return;
    if (Date.now() > until) {
      setStatus(status, t("登录代码已过期，请重新登录。"), true);
      return;
    }
    try {
      const answer = await api.pollLogin();
      if (answer?.pending === false) break;
    } catch (error) {
      if (open_) setStatus(status, errorText(error), true);
      return;
    }
  }
  if (!open_) return;
  dialog.close();
  await app.refresh();
  app.notify(t("Microsoft 账号已登录"));
}

// Server, user name and password; the profile choice when the server offers
// several. `again` is an external account to sign in again.
function externalDialog(app, again) {
  const status = statusLine();
  const server = h("input", { name: "server", required: true, autocomplete: "off", spellcheck: "false", placeholder: "https://skin.example.com/api/yggdrasil/", value: again?.server_url ?? "" });
  const username = h("input", { name: "username", required: true, autocomplete: "username", value: again?.login_name ?? "", readonly: again ? true : undefined });
  const password = h("input", { name: "password", type: "password", required: true, autocomplete: "current-password" });
  const profile = h("select", { name: "profile" });
  const choice = h("div", { hidden: true }, field(t("角色"), profile));
  const submit = h("button", { type: "submit", class: "primary", "data-action": "external-submit" }, t("登录"));
  let loginId = null;
  let saved = false;

  const save = async (chosen) => {
    setStatus(status, t("正在保存账号…"));
    const id = loginId;
    // The core consumes the login whether the save succeeds or not.
    loginId = null;
    try {
      await api.saveExternalAccount(id, chosen);
      saved = true;
      dialog.close();
      await app.refresh();
    } catch (error) {
      setStatus(status, errorText(error), true);
      choice.hidden = true;
      submit.textContent = t("登录");
      password.value = "";
    }
  };

  const signIn = async () => {
    submit.disabled = true;
    try {
      if (loginId) {
        await save(profile.value);
        return;
      }
      setStatus(status, t("正在登录…"));
      let answer;
      try {
        answer = await api.externalLogin(server.value.trim(), username.value, password.value, again?.id);
      } catch (error) {
        setStatus(status, errorText(error), true);
        return;
      }
      loginId = answer?.login_id ?? null;
      const profiles = answer?.profiles ?? [];
      if (profiles.length === 1) {
        await save(profiles[0].id);
        return;
      }
      profile.replaceChildren(...profiles.map((p) => h("option", { value: p.id }, p.name)));
      choice.hidden = false;
      submit.textContent = t("保存");
      setStatus(status, t("{server}：请选择角色", { server: answer?.server_name ?? "" }));
      profile.focus();
    } finally {
      submit.disabled = false;
    }
  };
  const dialog = sheet("external-login", again ? t("重新登录 {name}", { name: again.name }) : t("外置登录"),
    [field(t("认证服务地址"), server), field(t("登录账号"), username), field(t("密码"), password), choice, status], {
      actions: [closeButton(t("取消"), { "data-action": "external-cancel" }), submit],
      onSubmit: signIn,
      onClose: () => {
        if (loginId && !saved) api.cancelExternalLogin(loginId).catch(() => {});
      },
    });
  if (again) server.readOnly = true;
  (again ? password : server).focus();
}

function render(app) {
  const root = document.getElementById("accounts-page");
  if (!root) return;
  const status = keptStatus("accounts");
  const active = app.snapshot?.active_account_id ?? null;
  const rows = accountsOf(app).map((account) => {
    const actions = [];
    if (account.kind === "microsoft")
      actions.push(h("button", { type: "button", "data-action": "sign-out", onclick: () => change(app, status, api.signOut) }, t("退出登录")));
    if (account.kind === "yggdrasil")
      actions.push(h("button", { type: "button", "data-relogin": account.id, onclick: () => externalDialog(app, account) }, t("重新登录")));
    actions.push(h("button", { type: "button", class: "danger", "data-delete": account.id, "aria-label": t("删除 {name}", { name: account.name }), onclick: () => change(app, status, () => api.deleteAccount(account.id)) }, t("删除")));
    return h("li", {},
      h("button", { type: "button", class: account.id === active ? "row selected" : "row", "aria-pressed": String(account.id === active), dataset: { account: account.id }, onclick: () => change(app, status, () => api.selectAccount(account.id)) },
        h("span", { class: "name" }, account.name),
        h("span", { class: "muted" }, [KINDS[account.kind] ? t(KINDS[account.kind]) : account.kind, account.server_name].filter(Boolean).join(" · ")),
        account.id === active ? h("span", { class: "badge" }, t("使用中")) : null),
      ...actions);
  });
  const name = h("input", { name: "offline-name", required: true, autocomplete: "off", spellcheck: "false", placeholder: "Steve" });
  const add = h("form", { class: "stack narrow", id: "offline-form" },
    field(t("离线玩家名"), name, t("3–16 位英文字母、数字或下划线")),
    h("div", { class: "actions" }, h("button", { type: "submit", "data-action": "add-offline", "data-touch-action": "install" }, t("添加离线账号"))));
  add.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (await change(app, status, () => api.addOfflineAccount(name.value))) name.value = "";
  });
  root.replaceChildren(
    h("div", { class: "pane-head" }, h("h1", {}, t("账号")),
      h("div", { class: "actions wrap" },
        h("button", { type: "button", class: "primary", "data-action": "microsoft-login", "data-touch-action": "accounts", onclick: () => microsoftDialog(app) }, t("Microsoft 登录")),
        h("button", { type: "button", "data-action": "external-login", onclick: () => externalDialog(app) }, t("外置登录")))),
    rows.length ? h("ul", { class: "rows accounts" }, rows)
      // Until the first snapshot comes the list is unknown, not empty.
      : Array.isArray(app.snapshot?.accounts) ? h("p", { class: "muted" }, t("还没有账号，添加一个离线账号或登录。"))
      : h("p", { class: "muted", role: "status" }, t("正在读取账号…")),
    status, add);
}

export default {
  name: "accounts",
  title: "账号",
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "accounts-page" }));
    render(app);
  },
  render,
  touchBar() {
    return [
      { action: "accounts", label: t("Microsoft 登录"), enabled: true, primary: true, token: "" },
      { action: "install", label: t("添加离线账号"), enabled: true, primary: false, token: "" },
    ];
  },
};
