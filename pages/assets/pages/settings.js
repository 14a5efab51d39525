// 设置: the settings record, sent whole with "save_settings".
import * as api from "../api.js";
import { updateSection } from "./update.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import { field, h, javaOption, memoryField, setStatus, statusLine } from "../ui.js";
import { systemSection } from "./system.js";

const BEHAVIOURS = [
  ["minimize", "启动游戏后最小化"],
  ["minimize_restore", "启动后最小化，游戏结束后恢复"],
  ["unchanged", "保持窗口不变"],
];
const LANGUAGES = [
  ["auto", "跟随系统"],
  ["zh-CN", "简体中文"],
  ["en", "English"],
  ["ru", "Русский"],
];

// Each language is named in its own words; every other label is a page text.
// The launcher's own AI service, as the core knows it: the same address
// with or without its "/v1" and trailing slashes.
const BUILT_IN_AI_SERVICE = "https://ai.vantlock.app";
function builtInService(address) {
  return String(address ?? "").replace(/(\/+|\/v1)+$/, "") === BUILT_IN_AI_SERVICE;
}

function options(pairs, current, translate = true) {
  return pairs.map(([value, label]) => h("option", { value, selected: value === current }, translate || value === "auto" ? t(label) : label));
}

async function fillJava(select, current, refresh) {
  try {
    const list = await api.listJava(refresh);
    select.replaceChildren(h("option", { value: "" }, t("自动选择")));
    for (const entry of list ?? []) {
      select.append(javaOption(entry));
    }
    if (current && ![...select.options].some((o) => o.value === current)) select.append(h("option", { value: current }, current));
    select.value = current ?? "";
  } catch {
    // The path already set stays choosable.
  }
}

export default {
  name: "settings",
  title: "设置",
  // Shown again once the first snapshot brings the settings.
  readsSnapshot: true,
  mount(main, app) {
    // The form is sent whole: without the saved settings it would send defaults.
    if (!app.snapshot?.settings) {
      main.append(h("section", { class: "page-body" }, h("h1", {}, t("设置")), h("p", { class: "muted", role: "status" }, t("正在读取设置…"))));
      return;
    }
    const settings = { ...(app.snapshot?.settings ?? {}) };
    const status = statusLine();
    const memory = h("input", { name: "memory_mb", type: "number", inputmode: "numeric", value: settings.memory_mb ?? 0 });
    const java = h("select", { name: "java_path" }, h("option", { value: settings.java_path ?? "" }, settings.java_path || t("自动选择")));
    fillJava(java, settings.java_path, false);
    const pick = h("button", { type: "button", onclick: async () => {
      const path = await api.choosePath({ title: t("选择 Java") }).catch((e) => setStatus(status, errorText(e), true));
      if (typeof path !== "string") return;
      if (![...java.options].some((o) => o.value === path)) java.append(h("option", { value: path }, path));
      java.value = path;
    } }, t("选择…"));
    const refresh = h("button", { type: "button", onclick: () => fillJava(java, java.value, true) }, t("刷新"));
    const threads = h("input", { name: "download_threads", type: "number", min: 1, max: 64, value: settings.download_threads ?? 16 });
    const behaviour = h("select", { name: "launcher_behavior" }, options(BEHAVIOURS, settings.launcher_behavior || "minimize"));
    const language = h("select", { name: "language" }, options(LANGUAGES, settings.language || "auto", false));
    const notifications = h("input", { name: "notifications", type: "checkbox", checked: settings.notifications !== false });
    const clientId = h("input", { name: "microsoft_client_id", value: settings.microsoft_client_id ?? "", autocomplete: "off", spellcheck: "false" });
    const providerUrl = h("input", { name: "provider_url", value: settings.provider_url ?? "", autocomplete: "off", spellcheck: "false", inputmode: "url" });
    const model = h("input", { name: "model", value: settings.model ?? "", autocomplete: "off", spellcheck: "false" });
    const apiInterface = h("input", { name: "api_interface", value: settings.api_interface ?? "", autocomplete: "off", spellcheck: "false" });
    // The key is only ever sent: the page never learns a saved one. The
    // snapshot says whether the saved service has what it needs (it is the
    // built-in one, or its key is saved), not which; the page knows a key
    // was saved only when the player saved it here.
    const key = h("input", { name: "provider_key", type: "password", value: "", autocomplete: "new-password", spellcheck: "false" });
    // With the built-in service no key is needed; with another, the
    // snapshot's "has what it needs" means its key is saved.
    const keyNeed = () => {
      const saved = String(settings.provider_url ?? "");
      const typed = providerUrl.value.trim();
      if (builtInService(typed)) {
        key.placeholder = t("内置 AI 服务无需密钥");
        key.dataset.keyState = "not-needed";
        return;
      }
      const ready = app.snapshot?.key_configured === true && typed === saved;
      key.placeholder = ready ? t("已保存密钥，留空则不更改") : t("还没有保存密钥：填写这个服务的密钥");
      key.dataset.keyState = ready ? "saved" : "needed";
    };
    // Its own line: the form's status line stays the one for saving.
    const aiStatus = h("p", { class: "provider-status", role: "status", id: "ai-status" });
    const test = h("button", { type: "button", "data-action": "provider-test", onclick: async () => {
      test.disabled = true;
      setStatus(aiStatus, t("正在测试连接…"));
      try {
        const found = await api.providerTest();
        const models = (found?.matches ?? []).join("、");
        setStatus(aiStatus, found?.model_available
          ? t("连接成功，已找到所选模型。")
          : t("连接成功，但没有找到所选模型。") + (models ? " " + t("可用：{models}", { models }) : ""), !found?.model_available);
      } catch (error) {
        setStatus(aiStatus, errorText(error), true);
      } finally {
        test.disabled = false;
      }
    } }, t("测试连接"));
    const website = h("button", { type: "button", class: "quiet", "data-action": "product-website", onclick: () =>
      api.openProductWebsite().catch((e) => setStatus(aiStatus, errorText(e), true)) }, t("产品主页"));
    keyNeed();
    providerUrl.addEventListener("input", keyNeed);
    const aiSection = h("fieldset", { class: "stack", id: "ai-settings" }, h("legend", {}, t("AI 服务")),
      field(t("服务地址"), providerUrl, t("内置 AI 服务无需密钥；其他服务请填写它的密钥。")),
      field(t("模型"), model),
      field(t("接口"), apiInterface, t("直连使用的网卡名或本机地址；留空则按系统网络。")),
      field(t("API 密钥"), key),
      aiStatus, h("div", { class: "actions" }, test, website));
    const save = h("button", { type: "submit", class: "primary", "data-touch-action": "save-settings" }, t("保存设置"));
    const form = h("form", { class: "stack narrow", id: "settings-form" },
      memoryField(t("内存（MB）"), memory, app.snapshot?.memory),
      h("div", { class: "field" }, h("label", { for: "java-path" }, "Java"), h("div", { class: "inline" }, java, pick, refresh)),
      field(t("下载线程"), threads),
      field(t("启动器行为"), behaviour),
      field(t("语言"), language),
      h("label", { class: "check" }, notifications, t("任务完成时通知")),
      aiSection,
      updateSection(),
      h("details", { class: "advanced" }, h("summary", {}, t("高级")),
        field(t("Microsoft 客户端 ID"), clientId, t("Microsoft 登录要用一个在 Microsoft 注册过的应用 ID，登录时向 Microsoft 表明是哪个应用在请求。"))),
      status, h("div", { class: "actions" }, save));
    java.id = "java-path";
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const record = {
        ...settings,
        memory_mb: Number(memory.value),
        java_path: java.value,
        download_threads: Number(threads.value),
        launcher_behavior: behaviour.value,
        language: language.value,
        auto_language: language.value === "auto",
        notifications: notifications.checked,
        microsoft_client_id: clientId.value.trim(),
        provider_url: providerUrl.value.trim(),
        model: model.value.trim(),
        api_interface: apiInterface.value.trim(),
      };
      try {
        await api.saveSettings(record, key.value);
        key.value = "";
        await app.refresh();
        // The address as the core keeps it, which may be written otherwise.
        Object.assign(settings, app.snapshot?.settings ?? {});
        providerUrl.value = String(settings.provider_url ?? providerUrl.value);
        keyNeed();
        // A new language shows the page again, in its words.
        setStatus(document.querySelector("#settings-form .status") ?? status, t("设置已保存"));
      } catch (error) {
        setStatus(status, errorText(error), true);
      }
    });
    main.append(h("section", { class: "page-body" }, h("h1", {}, t("设置")), form, systemSection(app)));
  },
  touchBar() {
    return [{ action: "save-settings", label: t("保存设置"), enabled: true, primary: true, token: "" }];
  },
};
