// Small helpers for building the pages' elements.
import { errorText } from "./api.js";
import { chooseInstance, instanceIn } from "./store.js";
import { t } from "./texts.js";

// The relative luminance of "#RRGGBB", as the themes' contrast rule reads it.
export function luminance(colour) {
  const channel = (at) => {
    const c = parseInt(colour.slice(at, at + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

// A theme's surface colour ("#RRGGBB"): whether the theme is a dark one. A
// theme names no such flag; its surface says it, by relative luminance.
export function darkSurface(colour) {
  if (typeof colour !== "string" || !/^#[0-9a-fA-F]{6}$/.test(colour)) return false;
  return luminance(colour) < 0.2;
}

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
  // A hint may be an element the page fills later.
  return h("div", { class: "field" }, h("label", { for: id }, label), control, hint ? (hint instanceof Node ? hint : h("small", {}, hint)) : null);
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

// What `work` answers; its refusal is shown on `line` and answers undefined.
export async function attempt(line, work) {
  try {
    return await work();
  } catch (error) {
    setStatus(line, errorText(error), true);
    return undefined;
  }
}

// A modal sheet over the page: its title (which names it to a screen
// reader), what it holds, and its row of actions, all in one form so that
// Enter submits and Escape closes. A closed sheet is gone; one the page
// `kept` stays where the page placed it, to be shown again.
export function sheet(id, title, content, { actions = [], wide = false, kept = false, onSubmit, onClose } = {}) {
  const heading = title instanceof Node ? title : h("h2", {}, title);
  heading.id = `${id}-title`;
  // What it holds scrolls between the title and the actions, so the
  // actions (its close among them) stay in the window however much it holds.
  const form = h("form", { method: "dialog", class: "stack sheet-form" }, heading, h("div", { class: "stack sheet-body" }, content),
    actions.length ? h("div", { class: "actions" }, actions) : null);
  const dialog = h("dialog", { class: wide ? "sheet wide" : "sheet", id, "aria-labelledby": heading.id }, form);
  if (onSubmit)
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      onSubmit(event);
    });
  dialog.addEventListener("close", () => {
    onClose?.();
    if (!kept) dialog.remove();
  });
  if (kept) return dialog;
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

// The quiet button that closes `dialog` (found when pressed, so it can be
// made before the sheet it closes).
export function closeButton(text, attributes = {}) {
  return h("button", { type: "button", class: "quiet", ...attributes, onclick: (event) => event.currentTarget.closest("dialog")?.close() }, text);
}

// Asks before what can't be undone. `what` says what goes; the danger
// button runs `act`, and a refusal stays in the sheet with the button
// pressable again; once done the sheet closes and `done` gets the answer.
// `details` stand between the sentence and the buttons; a button made
// `armed: false` waits for the page to enable it.
export function confirmSheet(id, title, what, { action, label = t("永久删除"), act, done, details = [], armed = true }) {
  const status = statusLine();
  const confirm = h("button", { type: "submit", class: "danger", "data-action": action, disabled: !armed }, label);
  const dialog = sheet(id, title, [h("p", { id: `${id}-what` }, what), ...details, status], {
    actions: [closeButton(t("取消")), confirm],
    async onSubmit() {
      if (confirm.disabled) return;
      confirm.disabled = true;
      try {
        const answer = await act();
        dialog.close();
        await done?.(answer);
      } catch (error) {
        setStatus(status, errorText(error), true);
        confirm.disabled = false;
      }
    },
  });
  return { dialog, confirm };
}

// An instance as its choosers list it.
export const instanceOption = (instance, selected) =>
  h("option", { value: instance.id, selected: instance.id === selected }, `${instance.name} · ${versionText(instance)}`);

// The chooser of the instance a page works on, on the chosen one; a choice
// made here is the one every page opens on, and `changed` then redraws
// what depends on it.
export function instancePicker(name, list, changed) {
  const selected = instanceIn(list);
  const picker = h("select", { name }, (list ?? []).map((i) => instanceOption(i, selected)));
  picker.addEventListener("change", () => {
    chooseInstance(picker.value);
    changed?.(picker.value);
  });
  return picker;
}

// What a page that works on an instance says while there is none.
export const noInstanceYet = (heading) => [h("h1", {}, heading), h("p", { class: "muted" }, t("先在“实例”页新建一个实例。"))];
