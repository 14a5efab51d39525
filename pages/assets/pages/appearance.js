// 外观: the skin library with its offline accounts, the current skin of
// offline play, and the launcher's themes.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import builtinThemes from "../themes.js";
import { attempt, closeButton, darkSurface, field, h, keptStatus, setStatus, sheet, statusLine } from "../ui.js";

const MODELS = [["default", "经典（Steve）"], ["slim", "纤细（Alex）"]];

// A player's action: what the line said before goes first, with the note
// on the network that stood under it.
function act(line, work) {
  setStatus(line, "");
  const note = line.nextElementSibling;
  if (note?.dataset.networkNote !== undefined) note.hidden = true;
  return attempt(line, work);
}

// The library's note, the same element through rebuilds of the library
// (as its status line is), so that it stays while its refusal does.
function keptNote(key) {
  const found = [...document.querySelectorAll("p[data-network-note]")].find((note) => note.dataset.networkNote === key);
  if (found) return found;
  const note = networkNote();
  note.dataset.networkNote = key;
  return note;
}

// Under a refused fetch by a player's name while the launcher is offline:
// why an offline account's skin still needs the network, and what works
// without it. Placed right under its area's status line, it goes with the
// line's text at the player's next action there.
function networkNote() {
  return h("p", { class: "muted", dataset: { networkNote: "" }, hidden: true }, t("离线账户的皮肤按玩家名从正版皮肤服务器获取，所以需要联网；不联网时可以从文件导入皮肤。"));
}

async function fetchByName(app, line, note, work) {
  const done = await act(line, work);
  if (!done && app.snapshot?.online === false) note.hidden = false;
  return done;
}

// The parts of a skin's front view: [x, y, width, height] in the texture,
// drawn at [x, y] of a 16 × 32 figure; `wide` is an arm's width (3 for slim).
function frontParts(wide, tall) {
  const arm = 4 - wide;
  const base = [[8, 8, 8, 8, 4, 0], [20, 20, 8, 12, 4, 8], [44, 20, wide, 12, arm, 8], [4, 20, 4, 12, 4, 20]];
  if (!tall) {
    // A 64 × 32 texture has one arm and one leg; the others are their mirror.
    return [...base, [40, 8, 8, 8, 4, 0], [44, 20, wide, 12, 12, 8, true], [4, 20, 4, 12, 8, 20, true]];
  }
  return [...base, [36, 52, wide, 12, 12, 8], [20, 52, 4, 12, 8, 20],
    [40, 8, 8, 8, 4, 0], [20, 36, 8, 12, 4, 8], [44, 36, wide, 12, arm, 8], [52, 52, wide, 12, 12, 8], [4, 36, 4, 12, 4, 20], [4, 52, 4, 12, 8, 20]];
}

const FRONT_SCALE = 4;

// The skin as a player sees it standing in front of them: head, body, arms
// and legs cut from the texture, drawn four times larger.
function frontView(texture, slim, picture) {
  const tall = texture.naturalHeight >= 64;
  const canvas = document.createElement("canvas");
  canvas.width = 16 * FRONT_SCALE;
  canvas.height = 32 * FRONT_SCALE;
  const context = canvas.getContext("2d");
  context.imageSmoothingEnabled = false;
  const unit = texture.naturalWidth / 64;
  for (const [x, y, width, height, to, down, mirrored] of frontParts(slim ? 3 : 4, tall)) {
    context.save();
    context.translate((mirrored ? to + width : to) * FRONT_SCALE, down * FRONT_SCALE);
    if (mirrored) context.scale(-1, 1);
    context.drawImage(texture, x * unit, y * unit, width * unit, height * unit, 0, 0, width * FRONT_SCALE, height * FRONT_SCALE);
    context.restore();
  }
  picture.src = canvas.toDataURL("image/png");
}

// A figure in the page's own colour where the game's default skin is worn.
function defaultFigure(label) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 16 32");
  svg.setAttribute("class", "skin-default");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", label);
  for (const [x, y, width, height] of [[4, 0, 8, 8], [4, 8, 8, 12], [0, 8, 4, 12], [12, 8, 4, 12], [4, 20, 4, 12], [8, 20, 4, 12]]) {
    const part = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    for (const [name, value] of Object.entries({ x, y, width, height })) part.setAttribute(name, value);
    svg.append(part);
  }
  return svg;
}

function skinPicture(image, label, model, size = 32) {
  if (!image?.startsWith("data:image/png")) return defaultFigure(label);
  const picture = h("img", { class: "skin", alt: label, width: size, height: size * 2 });
  const texture = new Image();
  texture.addEventListener("load", () => frontView(texture, model === "slim", picture));
  texture.src = image;
  return picture;
}

// A proposed file name: the thing's own name, without what a path would split.
const fileNamePart = (name) => String(name ?? "").replace(/[\/\\:*?"<>|]+/g, "-").trim();
// The active player, whose skin the current one is.
function playerName(app) {
  const s = app.snapshot ?? {};
  return (s.accounts ?? []).find((a) => a.id === s.active_account_id)?.name ?? s.settings?.player_name ?? "";
}

async function showCurrent(app, target) {
  const status = statusLine();
  const profile = await attempt(status, () => api.skinProfile());
  const model = h("select", { name: "skin-model", "aria-label": t("当前皮肤模型") }, MODELS.map(([value, label]) => h("option", { value, selected: value === profile?.model }, t(label))));
  model.addEventListener("change", async () => {
    if (await act(status, () => api.skinModel(model.value).then(() => true))) setStatus(status, t("已更改模型"));
  });
  const reset = h("button", { type: "button", class: "quiet", "data-action": "skin-reset", onclick: async () => {
    if (await act(status, () => api.skinReset().then(() => true))) await showCurrent(app, target);
  } }, t("恢复默认皮肤"));
  const again = () => showCurrent(app, target);
  const player = h("input", { name: "current-skin-player", autocomplete: "off", spellcheck: "false", placeholder: "Notch" });
  const note = networkNote();
  const byName = h("button", { type: "button", "data-action": "current-skin-download", onclick: async () => {
    if (await fetchByName(app, status, note, () => api.skinDownload(player.value.trim()).then(() => true))) await again();
  } }, t("使用此玩家的皮肤"));
  const fromFile = h("button", { type: "button", "data-action": "current-skin-import", onclick: async () => {
    const path = await act(status, () => api.choosePath({ title: t("导入皮肤"), filters: [{ name: t("皮肤图片"), extensions: ["png"] }] }));
    if (typeof path === "string" && (await attempt(status, () => api.skinImport(path).then(() => true)))) await again();
  } }, t("从文件导入…"));
  const toFile = h("button", { type: "button", "data-action": "current-skin-export", onclick: async () => {
    const path = await act(status, () => api.chooseSavePath({ title: t("导出皮肤"), defaultPath: `${fileNamePart(playerName(app)) || "skin"}.png`, filters: [{ name: t("皮肤图片"), extensions: ["png"] }] }));
    if (typeof path === "string" && (await attempt(status, () => api.skinExport(path).then(() => true)))) setStatus(status, t("皮肤已导出"));
  } }, t("导出…"));
  const worn = profile?.image ? null : h("p", { class: "muted" }, t("正在使用游戏的默认皮肤。"));
  target.replaceChildren(h("h2", {}, t("当前皮肤")),
    h("div", { class: "skin-current", id: "current-skin" }, skinPicture(profile?.image, t("当前皮肤"), profile?.model, 48),
      h("div", { class: "stack" }, worn, h("label", { class: "check" }, t("模型"), model), h("div", { class: "actions wrap" }, reset, fromFile, toFile))),
    h("div", { class: "actions wrap" }, field(t("按玩家名换上皮肤"), player), byName), status, note);
}

async function showLibrary(app, target) {
  const status = keptStatus("skin-library");
  const library = await attempt(status, () => api.skinLibrary());
  const offline = (app.snapshot?.accounts ?? []).filter((a) => a.kind === "offline");
  const assigned = library?.assignments ?? {};
  const reload = () => showLibrary(app, target);
  const rows = (library?.skins ?? []).map((skin) => {
    const account = h("select", { "aria-label": t("{name} 应用到账户", { name: skin.name }), dataset: { applyTo: skin.id } }, offline.map((a) => h("option", { value: a.id, selected: a.id === app.snapshot?.active_account_id }, a.name)));
    const users = offline.filter((a) => assigned[a.id] === skin.id).map((a) => a.name);
    return h("li", { class: "item", dataset: { skin: skin.id } },
      skinPicture(skin.image, skin.name, skin.model), h("span", { class: "name" }, skin.name),
      h("span", { class: "muted", dataset: { usedBy: skin.id } }, users.length ? t("使用中：{names}", { names: users.join(t("、")) }) : skin.model === "slim" ? t("纤细") : t("经典")),
      offline.length ? account : null,
      offline.length ? h("button", { type: "button", dataset: { apply: skin.id }, onclick: async () => {
        if (await act(status, () => api.skinLibraryApply(skin.id, account.value).then(() => true))) await reload();
      } }, t("应用")) : null,
      h("button", { type: "button", dataset: { export: skin.id }, onclick: async () => {
        const path = await act(status, () => api.chooseSavePath({ title: t("导出皮肤"), defaultPath: `${skin.name}.png`, filters: [{ name: t("皮肤图片"), extensions: ["png"] }] }));
        if (typeof path === "string" && (await attempt(status, () => api.skinLibraryExport(skin.id, path).then(() => true)))) setStatus(status, t("皮肤已导出"));
      } }, t("导出…")),
      h("button", { type: "button", dataset: { edit: skin.id }, onclick: () => editSkin(status, skin, reload) }, t("编辑")),
      h("button", { type: "button", class: "danger", dataset: { remove: skin.id }, onclick: async () => {
        if (await act(status, () => api.skinLibraryRemove(skin.id).then(() => true))) await reload();
      } }, t("移除")));
  });
  const player = h("input", { name: "skin-player", autocomplete: "off", spellcheck: "false", placeholder: "Notch" });
  const byName = h("form", { class: "actions wrap", id: "skin-by-name" }, field(t("按玩家名加入皮肤库"), player),
    h("button", { type: "submit", "data-action": "skin-download" }, t("获取皮肤")));
  const note = keptNote("skin-library");
  byName.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (await fetchByName(app, status, note, () => api.skinLibraryDownload(player.value.trim()).then(() => true))) await reload();
  });
  const importSkin = h("button", { type: "button", class: "primary", "data-action": "skin-import", "data-touch-action": "import", onclick: async () => {
    const path = await act(status, () => api.choosePath({ title: t("导入皮肤"), filters: [{ name: t("皮肤图片"), extensions: ["png"] }] }));
    if (!path) return;
    const shown = await attempt(status, () => api.skinLibraryImport(path));
    if (shown) await reload();
  } }, t("导入皮肤"));
  // replaceChildren would write a null as the text "null".
  const parts = [
    h("div", { class: "pane-head" }, h("h2", {}, t("皮肤库")), importSkin),
    rows.length ? h("ul", { class: "rows", id: "skin-library" }, rows) : h("p", { class: "muted" }, t("皮肤库是空的。")),
    byName,
    offline.length ? null : h("p", { class: "muted" }, t("添加离线账户后可以为它应用皮肤。")),
    status,
    note,
  ];
  target.replaceChildren(...parts.filter(Boolean));
}

// A library skin's name and model, changed in a small dialog.
function editSkin(status, skin, reload) {
  const name = h("input", { name: "skin-name", required: true, maxlength: 64, value: skin.name });
  const model = h("select", { name: "skin-edit-model" }, MODELS.map(([value, label]) => h("option", { value, selected: value === skin.model }, t(label))));
  const line = statusLine();
  const dialog = sheet("skin-edit", t("编辑皮肤"), [field(t("名称"), name), field(t("模型"), model), line], {
    actions: [closeButton(t("取消")), h("button", { type: "submit", class: "primary", "data-action": "skin-save" }, t("保存"))],
    async onSubmit() {
      if (!(await act(line, () => api.skinLibraryUpdate(skin.id, name.value.trim(), model.value).then(() => true)))) return;
      dialog.close();
      await reload();
    },
  });
  name.focus();
}

// A built-in theme's name in the page's language; the stored name stays.
const themeName = (theme, builtins) => (builtins.some((entry) => entry.id === theme.id) ? t(theme.name ?? theme.id) : theme.name ?? theme.id);

async function showThemes(app, target) {
  const status = statusLine();
  const builtins = structuredClone(builtinThemes);
  const library = await attempt(status, () => api.themeLibrary());
  const custom = library?.themes ?? [];
  const chosen = h("select", { name: "theme", "aria-label": t("主题") },
    [...builtins, ...custom].map((theme) => h("option", { value: theme.id, selected: theme.id === library?.selected, dataset: { dark: String(darkSurface(theme.colors?.surface)) } },
      `${themeName(theme, builtins)}${darkSurface(theme.colors?.surface) ? ` · ${t("深色")}` : ""}${theme.author ? ` · ${theme.author}` : ""}`)));
  const apply = h("button", { type: "button", class: "primary", "data-action": "theme-apply", onclick: async () => {
    // The player's own themes go back unchanged; only the choice moves.
    const saved = await act(status, () => api.themeSyncLibrary(chosen.value, custom).then(() => true));
    if (!saved) return;
    await app.applyTheme?.();
    setStatus(status, t("主题已应用"));
  } }, t("应用主题"));
  const exportButton = h("button", { type: "button", "data-action": "theme-export", onclick: async () => {
    const theme = [...builtins, ...custom].find((entry) => entry.id === chosen.value);
    if (!theme) return;
    const path = await act(status, () => api.chooseSavePath({ title: t("导出主题"), defaultPath: `${fileNamePart(themeName(theme, builtins))}.json`, filters: [{ name: t("主题文件"), extensions: ["json"] }] }));
    if (typeof path !== "string") return;
    const done = await attempt(status, () => api.exportTheme(path, JSON.stringify(theme, null, 2)).then(() => true));
    if (done) setStatus(status, t("主题已导出"));
  } }, t("导出主题"));
  target.replaceChildren(h("h2", {}, t("主题")), h("div", { class: "actions wrap" }, chosen, apply, exportButton), status,
    backgroundForm(app, [...builtins, ...custom].find((theme) => theme.id === library?.selected) ?? builtins[0], builtins, custom, () => showThemes(app, target)));
}

// The pages the picture goes behind, by the theme's page names.
const BACKGROUND_PAGES = ["instances", "instance", "mods", "multiplayer", "accounts", "settings", "themes"];
// What the core takes: at most this size, and this many bytes of JPEG.
const MAX_WIDTH = 1600;
const MAX_HEIGHT = 1200;
const MAX_BYTES = 262144;

// The picture as a JPEG data URL the core takes: scaled into its frame and
// compressed until it fits.
async function jpegOf(file) {
  const bitmap = await createImageBitmap(file);
  const scale = Math.min(1, MAX_WIDTH / bitmap.width, MAX_HEIGHT / bitmap.height);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(bitmap.width * scale));
  canvas.height = Math.max(1, Math.round(bitmap.height * scale));
  canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close?.();
  for (let quality = 0.9; quality > 0.2; quality -= 0.1) {
    const url = canvas.toDataURL("image/jpeg", quality);
    const bytes = Math.floor(((url.length - url.indexOf(",") - 1) * 3) / 4);
    if (bytes <= MAX_BYTES) return url;
  }
  throw new Error(t("这张图片压缩后仍然太大，请选择较小的图片。"));
}

// A built-in theme is never changed: a picture goes on the player's own copy of it.
function ownTheme(theme, builtins, custom) {
  if (custom.some((entry) => entry.id === theme.id)) return { ...theme };
  const base = `${theme.id}-own`.slice(0, 60);
  let id = base;
  for (let n = 2; [...builtins, ...custom].some((entry) => entry.id === id); n++) id = `${base}-${n}`;
  return { ...theme, id, name: t("{name}（自定义）", { name: theme.name ?? theme.id }) };
}

function backgroundForm(app, theme, builtins, custom, reload) {
  if (!theme) return null;
  const status = keptStatus("theme-background");
  const current = Object.values(theme.backgrounds ?? {})[0];
  const overlay = h("input", { type: "range", name: "background-overlay", min: 75, max: 95, step: 1, value: Math.round((current?.overlay ?? 0.85) * 100) });
  const blur = h("input", { type: "range", name: "background-blur", min: 0, max: 16, step: 1, value: current?.blur ?? 0 });
  // Each slider says what it does to the picture, not its number.
  const overlayWords = () => (overlay.value >= 90 ? t("图片很淡") : overlay.value >= 82 ? t("图片较淡") : t("图片清楚"));
  const blurWords = () => (Number(blur.value) === 0 ? t("不模糊") : blur.value <= 6 ? t("轻微模糊") : t("很模糊"));
  const overlayShown = h("output", { dataset: { sliderWords: "overlay" } }, overlayWords());
  const blurShown = h("output", { dataset: { sliderWords: "blur" } }, blurWords());
  overlay.addEventListener("input", () => { overlayShown.textContent = overlayWords(); });
  blur.addEventListener("input", () => { blurShown.textContent = blurWords(); });
  // Saves the theme with `image` behind every page (none: no picture).
  const save = async (image) => {
    const own = ownTheme(theme, builtins, custom);
    if (image) own.backgrounds = Object.fromEntries(BACKGROUND_PAGES.map((page) => [page, { image, overlay: Number(overlay.value) / 100, blur: Number(blur.value) }]));
    else delete own.backgrounds;
    const themes = [...custom.filter((entry) => entry.id !== own.id), own];
    await api.themeSyncLibrary(own.id, themes);
    await app.applyTheme?.();
  };
  const picker = h("input", { type: "file", accept: "image/jpeg,image/png,image/webp", name: "background-file", hidden: true });
  picker.addEventListener("change", async () => {
    const file = picker.files?.[0];
    picker.value = "";
    if (!file) return;
    setStatus(status, t("正在导入背景…"));
    try {
      const image = await jpegOf(file);
      // Pictures the player's themes still use are kept when the folder is pruned.
      const keep = [...new Set(custom.flatMap((entry) => Object.values(entry.backgrounds ?? {}).map((b) => b.image)).filter(Boolean))];
      const id = await api.themeBackgroundImport(image, keep);
      await save(id);
      setStatus(status, t("背景已应用"));
      await reload();
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  });
  const choose = h("button", { type: "button", "data-action": "background-choose", onclick: () => { setStatus(status, ""); picker.click(); } }, t("选择图片…"));
  const apply = h("button", { type: "button", "data-action": "background-apply", disabled: !current, onclick: async () => {
    try {
      await save(current.image);
      setStatus(status, t("背景已应用"));
      await reload();
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  } }, t("应用遮罩和模糊"));
  const remove = current ? h("button", { type: "button", class: "quiet", "data-action": "background-remove", onclick: async () => {
    try {
      await save(null);
      setStatus(status, t("背景已移除"));
      await reload();
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  } }, t("移除背景")) : null;
  return h("section", { class: "stack", id: "theme-background" }, h("h3", {}, t("页面背景")),
    h("small", {}, theme.id === ownTheme(theme, builtins, custom).id ? t("图片放在所有页面后面。") : t("内置主题不会被改动：图片放在它的一份自定义副本上。")),
    h("div", { class: "actions wrap" }, field(t("遮罩"), overlay, null), overlayShown, field(t("模糊"), blur, null), blurShown),
    h("div", { class: "actions wrap" }, choose, apply, remove), picker, status);
}

export default {
  name: "appearance",
  title: "外观",
  mount(main, app) {
    const current = h("section", { id: "skin-current" });
    const library = h("section", { id: "skin-library-area" });
    const themes = h("section", { id: "themes-area" });
    main.append(h("section", { class: "page-body", id: "appearance-page" }, h("h1", {}, t("外观")), current, library, themes));
    showCurrent(app, current);
    showLibrary(app, library);
    showThemes(app, themes);
  },
  async render(app) {
    const library = document.getElementById("skin-library-area");
    if (library) await showLibrary(app, library);
  },
  touchBar() {
    return [{ action: "import", label: t("导入皮肤"), enabled: true, primary: true, token: "" }];
  },
};
