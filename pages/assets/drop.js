// Files the player dropped on the window, or chose for the same path on the
// 模组 page or in 导入: the core inspects each one, and one dialog shows what they are,
// the instances a mod fits, or a new instance from a pack. The core keeps
// each inspected file under a token until the dialog closes, which lets the
// tokens go.
import * as api from "./api.js";
import { errorText } from "./api.js";
import { t } from "./texts.js";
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

// What the chosen instance already has of the dropped mods, said before
// the player confirms.
async function showInstalled(jars, instanceId, target) {
  target.replaceChildren();
  let inventory;
  try {
    inventory = (await api.catalogInventory(instanceId)) ?? [];
  } catch {
    return;
  }
  const lines = [];
  for (const jar of jars)
    for (const mod of sameMods(jar, inventory)) {
      const name = mod.names?.[0] ?? mod.ids?.[0] ?? mod.file;
      const version = String(mod.version ?? "");
      const line = version && version === String(jar.mod_version ?? "")
        ? t("这个实例已装有同一版本的 {name}（{version}，文件 {file}）。", { name, version, file: mod.file })
        : version
          ? t("这个实例已装有 {name} 的 {version} 版（文件 {file}）。两个版本同时放在 mods 文件夹里，游戏会拒绝启动：请先在“模组”页关闭旧的。", { name, version, file: mod.file })
          : t("这个实例已装有 {name}（文件 {file}）。两个版本同时放在 mods 文件夹里，游戏会拒绝启动：请先在“模组”页关闭旧的。", { name, file: mod.file });
      lines.push(h("p", { class: "warning", dataset: { installedFile: mod.file } }, line));
    }
  target.replaceChildren(...lines);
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
      target.compatible ? `${target.name} · ${versionText(target)}` : `${target.name} · ${target.reason}`)));
  const firstFit = targets.find((target) => target.compatible);
  if (firstFit) select.value = firstFit.id;
  const installed = h("div", { class: "stack", id: "drop-installed", role: "status" });
  select.addEventListener("change", () => showInstalled(jars, select.value, installed));
  if (firstFit) showInstalled(jars, select.value, installed);
  const unknown = jars.some((jar) => jar.unknown_jar);
  const allow = unknown ? h("input", { type: "checkbox", name: "allow-unknown" }) : null;
  const install = h("button", { type: "button", class: "primary", "data-action": "drop-install-jars", disabled: !firstFit || unknown }, t("安装到此实例"));
  allow?.addEventListener("change", () => { install.disabled = !firstFit || !allow.checked; });
  install.addEventListener("click", async () => {
    install.disabled = true;
    setStatus(status, t("正在安装…"));
    try {
      const count = await api.dropInstallJars(jars.map((jar) => jar.token), select.value, !!allow?.checked);
      const target = targets.find((entry) => entry.id === select.value);
      app.notify(t("已把 {count} 个模组装入 {name}", { count, name: target?.name ?? "" }));
      dialog.close();
    } catch (error) {
      setStatus(status, errorText(error), true);
      install.disabled = false;
    }
  });
  return h("div", { class: "stack" }, field(t("装入实例"), select), installed,
    allow ? h("label", { class: "check" }, allow, t("我确认这是 Minecraft 模组，仍然安装")) : null,
    h("div", { class: "actions" }, install));
}

function packControl(app, pack, status, dialog) {
  const create = h("button", { type: "button", class: "primary", "data-action": "drop-install-pack" }, t("新建实例"));
  create.addEventListener("click", async () => {
    create.disabled = true;
    try {
      // The answer is the job; its progress shows in the task panel.
      const job = await api.dropInstallPack(pack.token);
      app.notify(t("正在从 {name} 新建实例", { name: pack.name }), false, typeof job === "string" ? job : null);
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
      PACKS.has(item.kind) ? packControl(app, item, status, dialog) : null)),
    refused.map((item) => h("li", { class: "item", dataset: { dropKind: "refused" } },
      h("span", { class: "name" }, item.name), h("p", { class: "status failed" }, item.reason))));
  // replaceChildren would write a null as the text "null".
  body.replaceChildren(...[rows, jars.length ? jarTargets(app, jars, status, dialog) : null].filter(Boolean));
  (dialog.querySelector("button.primary:not([disabled])") ?? close).focus();
}
