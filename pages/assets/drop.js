// Files the player dropped on the window, or chose for the same path on the
// 模组 page or in 导入: the core inspects each one, and one dialog shows what they are,
// the instances a mod fits, or a new instance from a pack. The core keeps
// each inspected file under a token until the dialog closes, which lets the
// tokens go.
import * as api from "./api.js";
import { errorText } from "./api.js";
import { chooseInstance } from "./store.js";
import { onJobEnd, tagJob } from "./tasks.js";
import { coreText, t } from "./texts.js";
import { closeButton, field, h, setStatus, sheet, statusLine, versionText } from "./ui.js";

const PACKS = new Set(["mrpack", "zip", "address"]);
const KIND_LABELS = { jar: "模组 JAR", mrpack: "整合包", zip: "完整游戏压缩包", address: "整合包链接" };

// One dialog at a time: a second drop while it is open replaces it.
let open = null;

function fileName(path) {
  return String(path ?? "").split("/").filter(Boolean).at(-1) ?? "";
}

// A file name's mod part: "lithium-fabric-1.0.0+mc1.20.jar" → "lithium-fabric".
function nameStem(file) {
  return String(file ?? "").toLowerCase().replace(/\.jar$/, "").replace(/[-_+ ]v?\d.*$/, "");
}

// The instance's mods that are the dropped JAR again, in any version: by
// the mod ids the JAR and the inventory say; by the file name's mod part
// only for a JAR that names no id.
function sameMods(jar, inventory) {
  const ids = new Set((jar.mod_ids ?? []).map((id) => String(id).toLowerCase()));
  const stem = nameStem(jar.name);
  return inventory.filter((mod) => {
    const theirs = (mod.ids ?? []).map((id) => String(id).toLowerCase());
    if (ids.size) return theirs.some((id) => ids.has(id));
    return stem !== "" && (theirs.includes(stem) || nameStem(mod.file) === stem);
  });
}

// Which of two mod versions is newer: a positive number when `a` is, a
// negative one when `b` is, 0 when they are the same or can't be told
// apart. Versions compare by their numbers in order ("1.10.0" after
// "1.9.2"); a version without numbers can't be ordered.
function compareVersions(a, b) {
  const numbers = (text) => (String(text ?? "").match(/\d+/g) ?? []).map(Number);
  const [x, y] = [numbers(a), numbers(b)];
  if (x.length === 0 || y.length === 0) return 0;
  for (let at = 0; at < Math.max(x.length, y.length); ++at) {
    const difference = (x[at] ?? 0) - (y[at] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

// The warning for one installed copy of a dropped mod: the two versions by
// what they are (installed, chosen) and which of them is newer.
function installedLine(jar, mod) {
  const name = mod.names?.[0] ?? mod.ids?.[0] ?? mod.file;
  const installed = String(mod.version ?? "");
  const chosen = String(jar.mod_version ?? "");
  const values = { name, installed, chosen, file: mod.file };
  if (installed && installed === chosen) return t("这个实例已装有同一版本的 {name}（{version}，文件 {file}）。", { name, version: installed, file: mod.file });
  if (!installed) return t("这个实例已装有 {name}（文件 {file}）。两个版本同时启用时游戏会拒绝启动。", values);
  const order = compareVersions(installed, chosen);
  if (chosen && order > 0) return t("这个实例已装有 {name} {installed}（文件 {file}），比所选的 {chosen} 新。两个版本同时启用时游戏会拒绝启动。", values);
  if (chosen && order < 0) return t("这个实例已装有 {name} {installed}（文件 {file}），所选的 {chosen} 更新。两个版本同时启用时游戏会拒绝启动。", values);
  return t("这个实例已装有 {name} {installed}（文件 {file}）。两个版本同时启用时游戏会拒绝启动。", values);
}

// What the chosen instance already has of the dropped mods, said before
// the player confirms; the answer is the installed files that are another
// copy of a dropped mod and still switched on.
async function showInstalled(jars, instanceId, target) {
  target.replaceChildren();
  let inventory;
  try {
    inventory = (await api.catalogInventory(instanceId)) ?? [];
  } catch {
    return [];
  }
  const lines = [];
  const others = [];
  for (const jar of jars)
    for (const mod of sameMods(jar, inventory)) {
      const version = String(mod.version ?? "");
      const same = version !== "" && version === String(jar.mod_version ?? "");
      // A copy already switched off does not stop the game.
      if (mod.enabled === false) continue;
      if (!same && mod.file !== jar.name) others.push(mod.file);
      lines.push(h("p", { class: "warning", dataset: { installedFile: mod.file } }, installedLine(jar, mod)));
    }
  target.replaceChildren(...lines);
  return others;
}

function jarTargets(app, jars, status, dialog) {
  // An instance fits only when it fits every dropped JAR.
  const byId = new Map();
  for (const jar of jars)
    for (const target of jar.targets ?? []) {
      const known = byId.get(target.id);
      if (!known) byId.set(target.id, { ...target });
      else if (!target.compatible && known.compatible) Object.assign(known, { compatible: false, reason: target.reason });
    }
  const targets = [...byId.values()];
  if (targets.length === 0) return h("p", { class: "muted" }, t("还没有实例，先在“实例”页新建一个。"));
  const select = h("select", { name: "drop-target" },
    targets.map((target) => h("option", { value: target.id, disabled: !target.compatible },
      target.compatible ? `${target.name} · ${versionText(target)}` : `${target.name} · ${coreText(target.reason)}`)));
  const firstFit = targets.find((target) => target.compatible);
  if (firstFit) select.value = firstFit.id;
  const installed = h("div", { class: "stack", id: "drop-installed", role: "status" });
  const unknown = jars.some((jar) => jar.unknown_jar);
  const allow = unknown ? h("input", { type: "checkbox", name: "allow-unknown" }) : null;
  const install = h("button", { type: "button", class: "primary", "data-action": "drop-install-jars", disabled: !firstFit || unknown }, t("安装到此实例"));
  // With another version of a dropped mod switched on in the instance, the
  // two can't both stay on: the install switches the installed one off, or
  // the player keeps only the installed one.
  const keep = h("button", { type: "button", "data-action": "drop-keep-installed", hidden: true }, t("只保留已装的版本"));
  let others = [];
  const ready = () => !!firstFit && (!unknown || !!allow?.checked);
  const check = async () => {
    install.disabled = true;
    others = await showInstalled(jars, select.value, installed);
    install.textContent = others.length ? t("安装并停用已装的版本") : t("安装到此实例");
    install.dataset.switchOff = String(others.length > 0);
    keep.hidden = others.length === 0;
    install.disabled = !ready();
    // The dialog opened on its close while the check ran; its main choice takes the focus.
    if (!install.disabled && document.activeElement?.dataset.action === "drop-close") install.focus();
  };
  select.addEventListener("change", check);
  if (firstFit) check();
  allow?.addEventListener("change", () => { install.disabled = !ready(); });
  keep.addEventListener("click", () => {
    app.notify(t("已保留已装的版本，没有安装所选的模组"));
    dialog.close();
  });
  install.addEventListener("click", async () => {
    install.disabled = true;
    setStatus(status, t("正在安装…"));
    const instanceId = select.value;
    const target = targets.find((entry) => entry.id === instanceId);
    try {
      const count = await api.dropInstallJars(jars.map((jar) => jar.token), instanceId, !!allow?.checked);
      // The installed copies go off only once the chosen ones are in.
      for (const file of others) await api.contentToggle(instanceId, "mods", file, false);
      app.notify(others.length
        ? t("已把 {count} 个模组装入 {name}，并停用了已装的另一版本", { count, name: target?.name ?? "" })
        : t("已把 {count} 个模组装入 {name}", { count, name: target?.name ?? "" }));
      dialog.close();
    } catch (error) {
      setStatus(status, errorText(error), true);
      install.disabled = false;
    } finally {
      // The page behind shows the instance's mods as they now are.
      await app.current?.render?.(app);
    }
  });
  return h("div", { class: "stack" }, field(t("装入实例"), select), installed,
    allow ? h("label", { class: "check" }, allow, t("我确认这是 Minecraft 模组，仍然安装")) : null,
    h("div", { class: "actions" }, keep, install));
}

// A modpack's own version, its loader's version and what it copies into
// the new instance, as its inspection tells them.
function packFacts(pack) {
  if (pack.kind !== "mrpack") return null;
  const lines = [];
  if (pack.pack_version) lines.push(t("整合包版本：{version}", { version: pack.pack_version }));
  if (pack.loader_version) lines.push(t("加载器版本：{version}", { version: pack.loader_version }));
  const folders = pack.copied_folders ?? [];
  const files = Number(pack.copied_files ?? 0);
  lines.push(files > 0
    ? t("还会复制 {count} 个文件到实例：{folders}", { count: files, folders: folders.join(t("、")) })
    : t("不复制其他文件"));
  return h("ul", { class: "pack-facts", dataset: { packFacts: "" } }, lines.map((line) => h("li", {}, line)));
}

function packControl(app, pack, status, dialog) {
  const create = h("button", { type: "button", class: "primary", "data-action": "drop-install-pack" }, t("新建实例"));
  create.addEventListener("click", async () => {
    create.disabled = true;
    try {
      // The instances before: the one the pack adds is chosen once it is in.
      const before = new Set((app.snapshot?.instances ?? []).map((i) => i.id));
      // The answer is the job; its progress shows in the task panel.
      const job = await api.dropInstallPack(pack.token);
      const id = typeof job === "string" ? job : null;
      tagJob(id, "install-pack");
      onJobEnd(id, async (ended) => {
        if (ended.error) return;
        await app.refresh();
        const added = (app.snapshot?.instances ?? []).find((i) => !before.has(i.id));
        if (!added) return;
        chooseInstance(added.id);
        if (app.current) app.show(app.current.name);
      });
      app.notify(t("正在从 {name} 新建实例", { name: pack.name }), false, id);
      dialog.close();
    } catch (error) {
      setStatus(status, errorText(error), true);
      create.disabled = false;
    }
  });
  return create;
}

// Inspects `paths` and shows the one dialog for them, titled by how the
// files came: "dropped" on the window or "chosen" with a button.
export async function openDrop(app, paths, how = "dropped") {
  const list = (Array.isArray(paths) ? paths : [paths]).filter((path) => typeof path === "string" && path);
  if (list.length === 0) return;
  open?.close();
  const status = statusLine();
  const chosen = how === "chosen";
  const body = h("div", { class: "stack" }, h("p", {}, chosen ? t("正在检查选择的文件…") : t("正在检查拖入的文件…")));
  const close = closeButton(t("关闭"), { "data-action": "drop-close" });
  const tokens = [];
  const dialog = sheet("drop-dialog", chosen ? t("选择的文件") : t("拖入的文件"), [body, status], {
    actions: [close],
    onClose: () => {
      if (open === dialog) open = null;
      if (tokens.length) api.dropDiscard(tokens).catch(() => {});
    },
  });
  open = dialog;

  const inspected = [];
  const refused = [];
  for (const path of list) {
    try {
      const found = await api.dropInspect(path);
      tokens.push(found.token);
      inspected.push(found);
    } catch (error) {
      refused.push({ name: fileName(path), reason: errorText(error) });
    }
  }
  if (!dialog.isConnected) {
    if (tokens.length) api.dropDiscard(tokens).catch(() => {});
    return;
  }
  const jars = inspected.filter((item) => item.kind === "jar");
  const rows = h("ul", { class: "rows", id: "drop-items" },
    inspected.map((item) => h("li", { class: "item", dataset: { dropKind: item.kind } },
      h("span", { class: "name" }, item.name), h("span", { class: "muted" }, t(KIND_LABELS[item.kind] ?? "")),
      h("small", {}, item.description ?? ""),
      packFacts(item),
      PACKS.has(item.kind) ? packControl(app, item, status, dialog) : null)),
    refused.map((item) => h("li", { class: "item", dataset: { dropKind: "refused" } },
      h("span", { class: "name" }, item.name), h("p", { class: "status failed" }, item.reason))));
  // replaceChildren would write a null as the text "null".
  body.replaceChildren(...[rows, jars.length ? jarTargets(app, jars, status, dialog) : null].filter(Boolean));
  (dialog.querySelector("button.primary:not([disabled])") ?? close).focus();
}
