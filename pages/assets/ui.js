// Small helpers for building the pages' elements.
import { t } from "./texts.js";

// h("button", {class: "primary", onclick}, "text", child...)
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
    else if (name === "dataset") Object.assign(element.dataset, value);
    else if (value === true) element.setAttribute(name, "");
    else element.setAttribute(name, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

export function field(label, control, hint) {
  const id = control.id || `field-${Math.random().toString(36).slice(2)}`;
  control.id = id;
  return h("div", { class: "field" }, h("label", { for: id }, label), control, hint ? h("small", {}, hint) : null);
}

// An error or status line under a form; the text is shown as it came.
export function statusLine() {
  return h("p", { class: "status", role: "status" });
}

// The status line of one area of a page, the same element through rebuilds
// of the area, so a refusal stays shown until the player acts again.
export function keptStatus(key) {
  const found = [...document.querySelectorAll("p.status[data-status]")].find((line) => line.dataset.status === key);
  if (found) return found;
  const line = statusLine();
  line.dataset.status = key;
  return line;
}

export function setStatus(line, text, failed = false) {
  line.textContent = text ?? "";
  line.classList.toggle("failed", failed);
}

const gigabytes = (mb) => (Number(mb) / 1024).toFixed(1);

// A memory field in MB with the machine's memory beside it, in a fixed
// order, and a warning while the value is above what the machine has.
export function memoryField(label, input, memory) {
  const total = Number(memory?.total_mb);
  const available = Number(memory?.available_mb);
  const known = total > 0 && Number.isFinite(available);
  const hint = known
    ? t("0 = 自动 · 可用 {available} GB / 共 {total} GB", { available: gigabytes(available), total: gigabytes(total) })
    : t("0 = 自动");
  const warning = h("small", { class: "warning", role: "status", dataset: { memoryWarning: "" } });
  const check = () => {
    warning.textContent = known && Number(input.value) > total ? t("超过本机内存（共 {total} GB），游戏可能无法启动。", { total: gigabytes(total) }) : "";
  };
  input.addEventListener("input", check);
  check();
  const shown = field(label, input, hint);
  shown.append(warning);
  return shown;
}

// One found Java: its major version beside its path.
export function javaOption(entry) {
  const path = entry?.path ?? String(entry ?? "");
  const major = Number(entry?.major);
  return h("option", { value: path }, major > 0 ? `Java ${major} · ${path}` : path);
}

// A loader's name as players write it; the stored id or label may be either.
const LOADER_NAMES = { fabric: "Fabric", quilt: "Quilt", forge: "Forge", neoforge: "NeoForge" };

// An instance's game version and loader as players read them: "1.20.1 ·
// Fabric 0.15.11", not the loader's version id "fabric-loader-0.15.11-1.20.1".
export function versionText(instance) {
  const version = String(instance?.version ?? "");
  const stored = String(instance?.loader ?? "");
  const loader = LOADER_NAMES[stored.toLowerCase()] ?? "";
  const forms = [
    [/^fabric-loader-(.+)-(\d[^-]*)$/, "Fabric", 2, 1],
    [/^quilt-loader-(.+)-(\d[^-]*)$/, "Quilt", 2, 1],
    [/^(\d[^-]*)-forge-(.+)$/, "Forge", 1, 2],
  ];
  for (const [pattern, name, game, own] of forms) {
    const found = pattern.exec(version);
    if (found) return `${found[game]} · ${name} ${found[own]}`;
  }
  // NeoForge's own version names the game's: 20.4.80 is for 1.20.4.
  const neo = /^neoforge-((\d+)\.(\d+)\..+)$/.exec(version);
  if (neo) return `1.${neo[2]}${neo[3] === "0" ? "" : `.${neo[3]}`} · NeoForge ${neo[1]}`;
  if (loader) return `${version} · ${loader}`;
  return ["", "vanilla", "原版"].includes(stored.toLowerCase()) ? `${version} · ${t("原版")}` : `${version} · ${stored}`;
}
