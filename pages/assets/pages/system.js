// 系统与自动化 of the 设置 page: what this machine lets the launcher reach,
// the managed Java 21, and where the data folder is.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import { h, setStatus, statusLine } from "../ui.js";

// What the player can do about the launcher's reach into protected folders.
// Only macOS has a full-disk-access pane to open; elsewhere the control is
// not offered and the page says there is nothing to grant.
const ACCESS_LINES = {
  granted: "启动器可以读取受保护的文件夹（例如其他启动器的实例）。",
  required: "启动器还不能读取受保护的文件夹（例如其他启动器的实例）：请在系统设置中为它打开“完全磁盘访问”。",
  unknown: "还看不出启动器能否读取受保护的文件夹；需要导入其他启动器的实例时，可在系统设置中为它打开“完全磁盘访问”。",
};

async function showAccess(app, target, status) {
  let report;
  try {
    report = await api.permissionStatus();
  } catch (error) {
    return setStatus(status, errorText(error), true);
  }
  if (report?.platform !== "macos") {
    target.replaceChildren(h("p", { class: "muted", dataset: { access: "none" } }, t("这个系统没有“完全磁盘访问”这类授权，无需设置。")));
    return;
  }
  const access = ACCESS_LINES[report.full_disk_access] ? report.full_disk_access : "unknown";
  const privacy = h("button", { type: "button", class: access === "granted" ? "quiet" : "primary", "data-action": "privacy-settings", onclick: async () => {
    try {
      await api.openPrivacySettings();
    } catch (error) {
      app.notify(errorText(error), true);
    }
  } }, t("打开隐私设置"));
  target.replaceChildren(h("p", { dataset: { access } }, t(ACCESS_LINES[access])), h("div", { class: "actions wrap" }, privacy));
}

// Where the launcher keeps its data, for a player who backs it up or moves
// it: the snapshot's folder, or the folder's own name when it has none.
async function showDataFolder(app, target, status) {
  let folder = app.snapshot?.data_dir;
  if (typeof folder !== "string" || !folder) {
    try {
      folder = String((await api.automationTree())?.folder ?? "");
    } catch (error) {
      return setStatus(status, errorText(error), true);
    }
  }
  target.replaceChildren(h("p", { class: "muted" }, t("启动器的数据保存在这个文件夹：")),
    h("code", { class: "path", dataset: { dataFolder: "" } }, folder));
}

export function systemSection(app) {
  const status = statusLine();
  const access = h("div", { class: "stack", id: "permission-status" });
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
  showAccess(app, access, status);
  showDataFolder(app, tree, status);
  return h("section", { class: "stack narrow", id: "system-settings" }, h("h2", {}, t("系统与自动化")),
    h("h3", {}, t("文件夹访问")), access,
    h("h3", {}, "Java"), javaStatus, h("div", { class: "actions wrap" }, java),
    h("h3", {}, t("数据文件夹")), tree, status);
}
