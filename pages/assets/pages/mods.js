// 模组: for one instance, the catalogue's search and install, the content
// folders with their switches, mod updates, imported files and the video
// settings the game reads.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { choice, choose, chooseInstance, instanceIn } from "../store.js";
import { coreText, t } from "../texts.js";
import { field, h, instancePicker, keptStatus, noInstanceYet, setStatus, statusLine, versionText } from "../ui.js";
import { openDrop } from "../drop.js";

const KINDS = [["mods", "模组"], ["resources", "材质包"], ["shaders", "光影包"]];
const SORTS = [["relevance", "相关度"], ["downloads", "下载量"], ["follows", "关注数"], ["newest", "最新"], ["updated", "最近更新"]];
// The instance and the kind of content the player looks at.
let shownList = [];
const selected = () => instanceIn(shownList);
const kind = () => choice("mods.kind", "mods");

// Stored loaders are ids or labels ("fabric", "Fabric", "原版").
const isModded = (instance) => /fabric|quilt|forge/i.test(String(instance?.loader ?? ""));

function options(pairs, current) {
  return pairs.map(([value, label]) => h("option", { value, selected: value === current }, t(label)));
}

async function attempt(app, line, work) {
  try {
    return await work();
  } catch (error) {
    if (line) setStatus(line, errorText(error), true);
    else app.notify(errorText(error), true);
    return undefined;
  }
}

// A player's action: what the line said before goes; a refusal stays shown
// through rebuilds of the list until the next action.
function act(app, line, work) {
  if (line) setStatus(line, "");
  return attempt(app, line, work);
}

// What the instance already has, as catalogue ids and mod ids; nothing
// known when the inventory cannot be read.
async function installedMarks(instanceId) {
  try {
    const records = kind() === "mods" ? await api.catalogInventory(instanceId) : await api.contentInventory(instanceId, kind());
    const marks = new Set();
    for (const record of records ?? []) {
      if (record.project_id) marks.add(record.project_id);
      for (const id of record.ids ?? []) marks.add(id);
    }
    return marks;
  } catch {
    return new Set();
  }
}

// One catalogue result with its install button, or 已安装 when the
// instance has it; `reason` is an AI pick's reason.
function hitRow(app, status, instanceId, hit, installed, reason) {
  const has = installed.has(hit.project_id) || installed.has(hit.slug);
  const install = h("button", { type: "button", dataset: { install: hit.project_id ?? "", installed: String(has) }, disabled: has, onclick: async () => {
    install.disabled = true;
    // The answer is the job; its progress and report show in the task panel.
    await act(app, status, () => api.catalogInstall(instanceId, hit.project_id, kind()));
    install.disabled = false;
  } }, has ? t("已安装") : t("安装"));
  return h("li", { class: "item", dataset: { hit: hit.project_id ?? "" } }, h("span", { class: "name" }, hit.title ?? hit.slug ?? hit.project_id ?? ""),
    h("span", { class: "muted" }, hit.description ?? ""), reason ? h("small", { class: "reason" }, reason) : null, install);
}

// 推荐: the AI's picks for a modded instance, at most six, each with its reason.
function recommendPanel(app, instanceId) {
  const status = keptStatus(`recommend-${instanceId}`);
  const list = h("ul", { class: "rows", id: "recommendations" });
  // Until the player asks, the block says what would fill it.
  const summary = h("p", { class: "muted", dataset: { recommendSummary: "" } }, t("点“AI 推荐”，AI 会按这个实例的游戏版本和已装模组挑选几个合适的模组。"));
  const ask = h("button", { type: "button", "data-action": "recommend", onclick: async () => {
    ask.disabled = true;
    setStatus(status, t("正在请 AI 挑选…"));
    const found = await attempt(app, status, () => api.catalogRecommend(instanceId));
    ask.disabled = false;
    if (!found) return;
    setStatus(status, "");
    summary.textContent = found.summary ?? "";
    const installed = await installedMarks(instanceId);
    const picks = (found.hits ?? []).slice(0, 6);
    list.replaceChildren(...picks.map((hit) => hitRow(app, status, instanceId, hit, installed, hit.recommendation_reason)));
    if (picks.length === 0) list.append(h("li", { class: "muted" }, t("这次没有合适的推荐")));
  } }, t("AI 推荐"));
  return h("section", { class: "stack", id: "recommend-panel" }, h("div", { class: "pane-head" }, h("h2", {}, t("推荐")), ask), summary, list, status);
}

function searchForm(app, instanceId, takesThisKind = true) {
  const status = statusLine();
  // The keyword stays when the player changes 分类.
  const query = h("input", { type: "search", name: "catalog-query", placeholder: t("搜索模组、材质包或光影包"), autocomplete: "off", value: choice("mods.query", "") });
  query.addEventListener("input", () => choose("mods.query", query.value));
  const sort = h("select", { name: "catalog-sort" }, options(SORTS, "relevance"));
  const results = h("ul", { class: "rows", id: "catalog-results" });
  // Nothing to find for an instance that cannot take the kind (mods on vanilla).
  const search = h("button", { type: "submit", class: "primary", "data-touch-action": "version-group", disabled: !takesThisKind }, t("搜索"));
  const form = h("form", { class: "stack", id: "catalog-search" },
    h("div", { class: "actions wrap" }, field(t("关键词"), query), field(t("排序"), sort), search), status, results);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    search.disabled = true;
    setStatus(status, t("正在搜索…"));
    const found = await attempt(app, status, () =>
      api.catalogSearch({ kind: kind(), instance_id: instanceId, query: query.value, category: "", sort: sort.value, offset: 0 }));
    search.disabled = false;
    if (!found) return;
    // Only a notice that this instance cannot take the kind is the player's
    // to act on; the catalogue's note on sources it cannot use is not shown.
    setStatus(status, found.compatible === false ? coreText(found.notice ?? "") : "");
    const hits = found.hits ?? [];
    const installed = await installedMarks(instanceId);
    results.replaceChildren(...hits.map((hit) => hitRow(app, status, instanceId, hit, installed)));
    // An instance that takes no mods already says so in the notice.
    if (hits.length === 0 && found.compatible !== false) results.append(h("li", { class: "muted" }, t("没有找到内容")));
  });
  return form;
}

// Mods on an instance without a loader: said before any search, with the
// instances that take mods to switch to.
function noModsHere(app, list) {
  const modded = list.filter(isModded);
  const offers = modded.map((i) => h("button", { type: "button", dataset: { action: "mods-switch", instance: i.id }, onclick: () => { chooseInstance(i.id); render(app); } },
    t("改用 {name}", { name: `${i.name} · ${versionText(i)}` })));
  return h("section", { class: "stack", id: "mods-unsupported" },
    h("p", { class: "status" }, t("这个实例暂不支持模组。请选择 Fabric、Quilt、Forge 或 NeoForge 实例。")),
    offers.length ? h("div", { class: "actions wrap" }, ...offers) : h("p", { class: "muted" }, t("还没有带加载器的实例：新建实例时选择 Fabric、Quilt、Forge 或 NeoForge。")));
}

// The icons each installed item carries itself (a mod JAR's, a pack's),
// then, for mods without one, the catalogue's picture from the cache first
// and the catalogue for the rest. The core reads a few files per call.
async function showIcons(instanceId, list, items, mods) {
  const images = [...list.querySelectorAll("img[data-icon-for]")];
  const place = (name, image) => {
    if (!image?.startsWith("data:image/")) return false;
    for (const img of images) if (img.dataset.iconFor === name) { img.src = image; img.hidden = false; }
    return true;
  };
  const names = items.map((item) => item.name);
  const carried = new Set();
  try {
    if (kind() === "mods") {
      for (let at = 0; at < names.length; at += 24)
        for (const icon of (await api.instanceModIcons(instanceId, names.slice(at, at + 24))) ?? []) if (place(icon.file, icon.image)) carried.add(icon.file);
    } else {
      for (let at = 0; at < names.length; at += 8)
        for (const icon of (await api.packIcons(instanceId, kind(), names.slice(at, at + 8))) ?? []) place(icon.name, icon.image);
    }
  } catch {
    // An item without its picture still lists.
  }
  const wanting = mods.filter((m) => m.icon_url && !carried.has(m.file));
  const sources = [...new Set(wanting.map((m) => m.icon_url))];
  if (sources.length === 0) return;
  const byUrl = (icons) => {
    for (const icon of icons ?? []) for (const m of wanting) if (m.icon_url === icon.url) place(m.file, icon.image);
  };
  try {
    const cached = await api.modIconsCached(sources);
    byUrl(cached);
    const missing = sources.filter((url) => !(cached ?? []).some((icon) => icon.url === url));
    if (missing.length) byUrl(await api.modIconsRefresh(missing));
  } catch {
    // A mod without its picture still lists.
  }
}

// A modpack makes its own instance: with none yet, the page still takes one.
function packChooser(app) {
  const choose = h("button", { type: "button", class: "primary", "data-action": "choose-pack", onclick: async () => {
    const paths = await api.choosePath({ title: t("选择整合包或链接文件"), multiple: true,
      filters: [{ name: t("整合包与链接"), extensions: ["mrpack", "zip", "url", "webloc", "txt"] }] }).catch((e) => app.notify(errorText(e), true));
    if (paths) openDrop(app, Array.isArray(paths) ? paths : [paths]);
  } }, t("选择整合包…"));
  return h("section", { class: "stack", id: "mods-pack" }, h("p", {}, t("也可以直接安装整合包：它会新建自己的实例。")), h("div", { class: "actions wrap" }, choose));
}

async function contentList(app, instanceId, target) {
  const status = keptStatus(`content-${instanceId}-${kind()}`);
  const listed = await attempt(app, status, () => api.instanceContent(instanceId, kind()));
  const mods = kind() === "mods" ? (await attempt(app, status, () => api.instanceMods(instanceId))) ?? [] : [];
  const byFile = new Map(mods.map((m) => [m.file, m]));
  const list = h("ul", { class: "rows", id: "content-list" });
  for (const item of listed?.items ?? []) {
    const mod = byFile.get(item.name);
    const toggle = h("input", { type: "checkbox", checked: item.enabled, "aria-label": t("启用 {name}", { name: item.name }), dataset: { toggle: item.name } });
    toggle.addEventListener("change", async () => {
      await act(app, status, () => api.contentToggle(instanceId, kind(), item.name, toggle.checked));
      await contentList(app, instanceId, target);
    });
    const update = mod?.update
      ? h("button", { type: "button", dataset: { update: item.name }, onclick: async () => {
          const done = await act(app, status, () => api.modUpdate(instanceId, item.name).then(() => true));
          if (done) setStatus(status, t("已更新 {name}", { name: item.name }));
          await contentList(app, instanceId, target);
        } }, t("更新到 {name}", { name: mod.update.name ?? "" }))
      : null;
    list.append(h("li", { class: "item", dataset: { content: item.name, enabled: String(item.enabled) } },
      h("img", { alt: "", width: 32, height: 32, hidden: true, class: "icon", dataset: { iconFor: item.name } }),
      h("span", { class: "name" }, mod?.names?.[0] ?? item.name), mod?.version || mod?.names?.[0] ? h("span", { class: "muted" }, mod?.version ? `${mod.version} · ${item.name}` : item.name) : null,
      h("label", { class: "check" }, toggle, t("启用")), update,
      h("button", { type: "button", class: "quiet", onclick: () => act(app, status, () => api.contentOpen(instanceId, kind(), item.name)) }, t("显示"))));
  }
  if (list.childElementCount === 0) list.append(h("li", { class: "muted" }, t("这里还没有内容")));
  // A folder past what the core reads lists only part of itself.
  const more = listed?.more === true
    ? h("p", { class: "warning", role: "status", dataset: { contentMore: "" } }, t("这个文件夹里的文件比这里列出的多：只读取了前面的一部分。打开文件夹可以看到全部。"))
    : null;
  const importFiles = h("button", { type: "button", "data-action": "import-content", onclick: async () => {
    const paths = await act(app, status, () => api.choosePath({ title: t("导入文件"), multiple: true }));
    if (!paths) return;
    const text = await attempt(app, status, () => api.contentImport(instanceId, kind(), Array.isArray(paths) ? paths : [paths]));
    if (typeof text === "string") setStatus(status, text);
    await contentList(app, instanceId, target);
  } }, t("导入文件"));
  // Mods come in by the path a file dropped on the window takes, which
  // checks each JAR against the instance and takes packs too; a plain copy
  // into the folder is for the other kinds.
  const chooseFiles = h("button", { type: "button", "data-action": "choose-drop", onclick: async () => {
    const paths = await act(app, status, () => api.choosePath({ title: t("选择模组或整合包"), multiple: true,
      filters: [{ name: t("模组与整合包"), extensions: ["jar", "mrpack", "zip", "url", "webloc", "txt"] }] }));
    if (paths) openDrop(app, Array.isArray(paths) ? paths : [paths], "chosen");
  } }, t("添加模组或整合包…"));
  const openFolder = h("button", { type: "button", class: "quiet", onclick: () => act(app, status, () => api.contentOpen(instanceId, kind())) }, t("打开文件夹"));
  target.replaceChildren(...[h("div", { class: "actions wrap" }, kind() === "mods" ? chooseFiles : importFiles, openFolder), more, list, status].filter(Boolean));
  showIcons(instanceId, list, listed?.items ?? [], mods);
  return listed;
}

async function videoForm(app, instanceId, target) {
  const status = statusLine();
  const listed = await attempt(app, status, () => api.instanceContent(instanceId, "mods"));
  const presets = (await attempt(app, null, () => api.videoPresets()))?.presets ?? [];
  const video = listed?.video ?? {};
  const number = (name, label, value, min, max) => field(label, h("input", { type: "number", name, min, max, value: value ?? "" }));
  const preset = h("select", { name: "video-preset" }, h("option", { value: "" }, t("自定义")), presets.map((p) => h("option", { value: p.id }, `${p.name} · ${p.description}`)));
  const form = h("form", { class: "stack", id: "video-form" },
    field(t("预设"), preset),
    number("fov", t("视野"), video.fov, 30, 110), number("render_distance", t("渲染距离"), video.render_distance, 2, 32),
    number("simulation_distance", t("模拟距离"), video.simulation_distance, 5, 32), number("brightness", t("亮度"), video.brightness, 0, 100),
    status, h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, t("保存画面设置"))));
  preset.addEventListener("change", () => {
    const chosen = presets.find((p) => p.id === preset.value);
    if (!chosen) return;
    for (const key of ["fov", "render_distance", "simulation_distance", "brightness"]) form.elements[key].value = chosen[key];
  });
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = (key) => (form.elements[key].value === "" ? null : Number(form.elements[key].value));
    const saved = await act(app, status, () => api.videoSave(instanceId,
      { fov: value("fov"), render_distance: value("render_distance"), simulation_distance: value("simulation_distance"), brightness: value("brightness") },
      preset.value || null).then(() => true));
    if (saved) setStatus(status, t("画面设置已保存"));
  });
  target.replaceChildren(form);
}

function render(app) {
  const root = document.getElementById("mods-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  shownList = list;
  const instanceId = selected();
  if (!instanceId) return root.replaceChildren(...noInstanceYet(t("模组")), packChooser(app));
  const picker = instancePicker("mods-instance", list, () => render(app));
  const kinds = h("select", { name: "content-kind" }, options(KINDS, kind()));
  const content = h("div", { id: "content-area" }, t("正在读取…"));
  const video = h("details", { class: "video" }, h("summary", {}, t("画面设置")));
  const videoArea = h("div");
  video.append(videoArea);
  video.addEventListener("toggle", () => { if (video.open) videoForm(app, instanceId, videoArea); });
  kinds.addEventListener("change", () => { choose("mods.kind", kinds.value); render(app); });
  root.replaceChildren(
    h("h1", {}, t("模组")), h("div", { class: "actions wrap" }, field(t("所选实例"), picker), field(t("分类"), kinds)),
    ...(kind() === "mods" && !isModded(list.find((i) => i.id === instanceId)) ? [noModsHere(app, list), searchForm(app, instanceId, false)] : [searchForm(app, instanceId)]),
    ...(kind() === "mods" && isModded(list.find((i) => i.id === instanceId)) ? [recommendPanel(app, instanceId)] : []),
    h("h2", {}, t("已安装")), content, video);
  contentList(app, instanceId, content);
}

export default {
  name: "mods",
  title: "模组",
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "mods-page" }));
    render(app);
  },
  // A finished install shows its files in the list.
  job(app, job) {
    const content = document.getElementById("content-area");
    if (job?.done && content && selected()) contentList(app, selected(), content);
  },
  async render(app) {
    shownList = app.snapshot?.instances ?? [];
    const content = document.getElementById("content-area");
    if (content && selected()) await contentList(app, selected(), content);
    else render(app);
  },
  touchBar() {
    return [{ action: "version-group", label: t("搜索"), enabled: true, primary: true, token: "" }];
  },
};
