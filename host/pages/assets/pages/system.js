// 系统与自动化 of the 设置 page: what this machine lets the launcher reach,
// the managed Java 21, and the top of the data folder.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import { h, setStatus, statusLine } from "../ui.js";

// The report's keys, in the order shown; a key not named here shows as it came.
const PERMISSION_LABELS = [
  ["platform", "平台"],
  ["full_disk_access", "完全磁盘访问"],
  ["accessible_locations", "可访问的位置"],
  ["restricted_locations", "受限的位置"],
  ["elevated", "以管理员身份运行"],
  ["note", "说明"],
];
const ACCESS_WORDS = { granted: "已授权", required: "需要授权", unknown: "未知", not_applicable: "不适用" };

function permissionValue(key, value) {
  if (typeof value === "boolean") return t(value ? "是" : "否");
  if (key === "full_disk_access" && ACCESS_WORDS[value]) return t(ACCESS_WORDS[value]);
  return typeof value === "string" || typeof value === "number" ? String(value) : JSON.stringify(value);
}

async function showPermissions(list, status) {
  try {
    const report = await api.permissionStatus();
    const entries = Object.entries(report ?? {});
    const known = PERMISSION_LABELS.filter(([key]) => key in (report ?? {}));
    const rest = entries.filter(([key]) => !PERMISSION_LABELS.some(([name]) => name === key));
    list.replaceChildren(...[...known.map(([key, label]) => [key, t(label)]), ...rest.map(([key]) => [key, key])]
      .flatMap(([key, label]) => [h("dt", {}, label), h("dd", { "data-key": key }, permissionValue(key, report[key]))]));
  } catch (error) {
    setStatus(status, errorText(error), true);
  }
}

async function showTree(target, status) {
  try {
    const tree = await api.automationTree();
    const entries = Array.isArray(tree?.entries) ? tree.entries : [];
    target.replaceChildren(
      h("p", { class: "muted" }, t("{folder} 中的 {count} 项", { folder: tree?.folder ?? "", count: entries.length })),
      h("ul", { class: "rows data-tree" }, entries.map((entry) =>
        h("li", { "data-entry": entry?.name ?? "" }, h("span", { class: "muted" }, t(entry?.directory ? "文件夹" : "文件")), h("span", {}, entry?.name ?? "")))));
  } catch (error) {
    setStatus(status, errorText(error), true);
  }
}

export function systemSection(app) {
  const status = statusLine();
  const permissions = h("dl", { class: "facts", id: "permission-status" });
  const tree = h("div", { id: "data-tree" });
  const javaStatus = h("p", { class: "provider-status", role: "status", id: "java-status" });
  const java = h("button", { type: "button", "data-action": "install-java", onclick: async () => {
    java.disabled = true;
    java.setAttribute("aria-busy", "true");
    setStatus(javaStatus, t("正在安装 Java 21…"));
    try {
      setStatus(javaStatus, String(await api.installJava()));
    } catch (error) {
      setStatus(javaStatus, errorText(error), true);
    } finally {
      java.disabled = false;
      java.removeAttribute("aria-busy");
    }
  } }, t("安装 Java 21"));
  const privacy = h("button", { type: "button", class: "quiet", "data-action": "privacy-settings", onclick: async () => {
    try {
      await api.openPrivacySettings();
    } catch (error) {
      app.notify(errorText(error), true);
    }
  } }, t("打开隐私设置"));
  showPermissions(permissions, status);
  showTree(tree, status);
  return h("section", { class: "stack narrow", id: "system-settings" }, h("h2", {}, t("系统与自动化")),
    h("h3", {}, t("权限状态")), permissions, h("div", { class: "actions wrap" }, privacy),
    h("h3", {}, "Java"), javaStatus, h("div", { class: "actions wrap" }, java),
    h("h3", {}, t("数据文件夹")), tree, status);
}
