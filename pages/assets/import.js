// 实例 → 导入: a pack file or link (the same path as a dropped file), a
// game folder whose versions become instances that play in it, and other
// launchers' folders, copied or taken over in place.
import * as api from "./api.js";
import { errorText } from "./api.js";
import { openDrop } from "./drop.js";
import { coreText, t } from "./texts.js";
import { chooseInstance } from "./store.js";
import { closeButton, field, h, setStatus, sheet, statusLine, versionText } from "./ui.js";

// The core takes at most this many candidates in one import.
const MAX_PICKED = 10;

function folderName(path) {
  return String(path ?? "").split("/").filter(Boolean).at(-1) ?? "";
}

// A version of the folder as the instance card shows it ("1.20.1 · Fabric
// 0.15.11"), and the name a player would give it ("Fabric 1.20.1"); a
// version of the folder's own naming ("My Pack") stays as it is named.
const GAME_VERSION = /^\d+\.\d+(\.\d+)?$/;

function versionShown(id) {
  const shown = versionText({ version: id, loader: "" });
  return shown.startsWith(`${id} · `) && !GAME_VERSION.test(id) ? id : shown;
}

function nameFor(id) {
  const shown = versionShown(id);
  if (shown === id) return id.slice(0, 60);
  const [game, loader] = shown.split(" · ");
  return loader === t("原版") ? game : `${loader.split(" ")[0]} ${game}`.slice(0, 60);
}

function packSection(app, done) {
  const choose = h("button", { type: "button", "data-action": "import-pack", onclick: async () => {
    const paths = await api.choosePath({ title: t("选择整合包或链接文件"), multiple: true,
      filters: [{ name: t("整合包与链接"), extensions: ["mrpack", "zip", "url", "webloc", "txt"] }] }).catch(() => null);
    if (!paths) return;
    done();
    openDrop(app, Array.isArray(paths) ? paths : [paths], "chosen");
  } }, t("选择文件…"));
  return h("section", { class: "stack" }, h("h3", {}, t("整合包文件或链接")), h("small", {}, t("MRPACK、完整游戏 ZIP 或整合包链接文件，安装为新实例。")), h("div", { class: "actions wrap" }, choose));
}

function folderSection(app, done) {
  const status = statusLine();
  const area = h("div", { class: "stack", id: "import-folder-area" });
  const choose = h("button", { type: "button", "data-action": "import-folder", onclick: async () => {
    setStatus(status, "");
    const path = await api.choosePath({ title: t("选择游戏文件夹"), directory: true }).catch((e) => setStatus(status, errorText(e), true));
    if (!path) return;
    let scanned;
    try {
      scanned = await api.scanImport(path);
    } catch (error) {
      area.replaceChildren();
      return setStatus(status, errorText(error), true);
    }
    const versions = scanned.versions ?? [];
    if (versions.length === 0) {
      area.replaceChildren();
      return setStatus(status, t("这个文件夹里没有可导入的版本"), true);
    }
    const version = h("select", { name: "import-version" }, versions.map((id) => h("option", { value: id }, versionShown(id))));
    const name = h("input", { name: "import-name", required: true, maxlength: 60, value: nameFor(versions[0]) });
    // The name follows the version until the player types one of their own.
    let named = false;
    name.addEventListener("input", () => { named = true; });
    version.addEventListener("change", () => { if (!named) name.value = nameFor(version.value); });
    const add = h("button", { type: "button", class: "primary", "data-action": "import-version", onclick: async () => {
      add.disabled = true;
      try {
        const added = await api.importInstance(scanned.path, version.value, name.value);
        if (typeof added?.id === "string") chooseInstance(added.id);
        app.notify(t("已添加实例 {name}", { name: added?.name ?? name.value }));
        done();
        await app.refresh();
      } catch (error) {
        setStatus(status, errorText(error), true);
      } finally {
        add.disabled = false;
      }
    } }, t("添加为实例"));
    area.replaceChildren(h("p", { class: "muted" }, t("文件夹：{name}", { name: folderName(scanned.path) })),
      field(t("版本"), version), field(t("名称"), name), h("small", {}, t("实例在原文件夹中运行，文件夹里的文件不会被改动。")), h("div", { class: "actions" }, add));
  } }, t("选择文件夹…"));
  return h("section", { class: "stack" }, h("h3", {}, t("游戏文件夹")), h("small", {}, t("含 versions 文件夹的 .minecraft 目录。")), h("div", { class: "actions wrap" }, choose), area, status);
}

function candidateList(app, done, scanned, status, area) {
  const items = scanned.items ?? [];
  if (items.length === 0) {
    area.replaceChildren(h("div", {}, h("p", { class: "muted" }, t("没有找到其他启动器的实例")), scanned.notice ? h("small", {}, coreText(scanned.notice)) : null));
    return;
  }
  const boxes = [];
  const rows = items.map((item) => {
    const usable = item.ready && !item.already_added;
    const box = h("input", { type: "checkbox", name: "external-pick", value: item.key, disabled: !usable, dataset: { reference: String(!!item.reference_allowed) } });
    boxes.push(box);
    const why = item.already_added ? t("已在实例列表中") : coreText(item.reason ?? "");
    return h("li", { class: "item", dataset: { candidate: item.name ?? "" } },
      h("label", { class: "check" }, box, h("span", { class: "name" }, item.name ?? "")),
      h("span", { class: "muted" }, [item.version, item.loader].filter(Boolean).join(" · ")),
      why ? h("small", {}, why) : null);
  });
  const copy = h("input", { type: "radio", name: "external-mode", value: "copy", checked: true });
  const reference = h("input", { type: "radio", name: "external-mode", value: "reference" });
  const start = h("button", { type: "button", class: "primary", "data-action": "import-external", disabled: true }, t("导入所选"));
  const picked = () => boxes.filter((box) => box.checked);
  const check = () => {
    const chosen = picked();
    // In place only where every chosen version allows it.
    reference.disabled = chosen.some((box) => box.dataset.reference !== "true");
    if (reference.disabled && reference.checked) copy.checked = true;
    start.disabled = chosen.length === 0 || chosen.length > MAX_PICKED;
    setStatus(status, chosen.length > MAX_PICKED ? t("一次最多导入 {count} 个实例", { count: MAX_PICKED }) : "", chosen.length > MAX_PICKED);
  };
  for (const box of boxes) box.addEventListener("change", check);
  start.addEventListener("click", async () => {
    start.disabled = true;
    try {
      const mode = reference.checked ? "reference" : "copy";
      // The answer is the job; its progress shows in the task panel.
      const job = await api.importExternalInstances(picked().map((box) => box.value), mode);
      app.notify(t("正在导入实例"), false, typeof job === "string" ? job : null);
      done();
    } catch (error) {
      setStatus(status, errorText(error), true);
      start.disabled = false;
    }
  });
  check();
  area.replaceChildren(h("div", { class: "stack" }, h("ul", { class: "rows", id: "external-candidates" }, rows),
    h("fieldset", { class: "stack" }, h("legend", {}, t("导入方式")),
      h("label", { class: "check" }, copy, t("复制到启动器（原文件保留）")),
      h("label", { class: "check" }, reference, t("在原位置使用"))),
    scanned.notice ? h("small", {}, coreText(scanned.notice)) : null,
    h("div", { class: "actions" }, start)));
}

function externalSection(app, done) {
  const status = statusLine();
  const area = h("div", { class: "stack", id: "external-area" });
  const scan = async (source) => {
    setStatus(status, t("正在查找…"));
    try {
      const scanned = await api.scanExternalInstances(source);
      setStatus(status, "");
      candidateList(app, done, scanned, status, area);
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  };
  const find = h("button", { type: "button", "data-action": "scan-external", onclick: () => scan(null) }, t("自动查找"));
  const choose = h("button", { type: "button", "data-action": "scan-external-folder", onclick: async () => {
    const path = await api.choosePath({ title: t("选择其他启动器的文件夹"), directory: true }).catch((e) => setStatus(status, errorText(e), true));
    if (path) scan(path);
  } }, t("选择文件夹…"));
  return h("section", { class: "stack" }, h("h3", {}, t("其他启动器")), h("div", { class: "actions wrap" }, find, choose), area, status);
}

export function openImport(app) {
  // A section closes the sheet once it handed the player on.
  const done = () => dialog.close();
  const dialog = sheet("import-dialog", t("导入实例"), [packSection(app, done), folderSection(app, done), externalSection(app, done)], {
    actions: [closeButton(t("关闭"))],
  });
}
