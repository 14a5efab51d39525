// 存档: the saves of an instance (their rules, moves and deletes), the
// world trash, screenshots, bringing a world in from a ZIP or a folder, and
// exporting a save or a box of it. Imports and exports run as jobs in the
// task panel.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { choice, choose, instanceIn, keptMap } from "../store.js";
import { coreText, currentLanguage, t } from "../texts.js";
import { attempt, confirmSheet, field, h, instancePicker, keptStatus, noInstanceYet, setStatus, statusLine } from "../ui.js";

// Jobs of this page by id (what they are and for which instance), and
// reports that came before their job's answer reached the page. Both outlive
// a refresh: a job runs on through it.
const jobs = () => keptMap("worlds.jobs");
const early = () => keptMap("worlds.early");

const importLine = (instanceId) => keptStatus(`world-import-${instanceId}`);
const exportLine = (instanceId) => keptStatus(`world-export-${instanceId}`);
const listLine = (instanceId) => keptStatus(`worlds-list-${instanceId}`);
const trashLine = () => keptStatus("worlds-trash");
const shotLine = (instanceId) => keptStatus(`world-shot-${instanceId}`);

const gameDir = (instance) => String(instance?.game_dir ?? "").replace(/\/+$/, "");
// The last part of a path: a folder's or a file's own name.
const lastPart = (path) => String(path ?? "").split("/").filter(Boolean).at(-1) ?? "";

// An ended job's line says how it ended. The finished import's report names
// the folder it made in "saves"; that folder is the world the export form
// then offers.
function jobDone(job) {
  if (!job?.done) return;
  const started = jobs().get(job.id);
  if (!started) {
    if (early().size > 32) early().clear();
    early().set(job.id, job);
    return;
  }
  jobs().delete(job.id);
  const { kind, instanceId } = started;
  const line = kind === "import" ? importLine(instanceId) : exportLine(instanceId);
  if (job.error) return setStatus(line, coreText(job.error), true);
  if (kind === "export") return setStatus(line, t("导出完成"));
  document.getElementById("world-list")?.dispatchEvent(new Event("worlds-reload"));
  const path = String(job.label ?? "").split("：").slice(1).join("：");
  const folder = path.split("/").filter(Boolean).pop();
  setStatus(line, folder ? t("已导入为 {name}", { name: folder }) : t("导入完成"));
  if (!folder) return;
  choose(`worlds.world.${instanceId}`, folder);
  // A save not yet in the list is chosen when the list, read again, offers it.
  const field = document.querySelector("#worlds-page [name='world-name']");
  if (field && document.getElementById("world-list")?.dataset.instance === instanceId && [...field.options].some((option) => option.value === folder)) {
    field.value = folder;
    field.dispatchEvent(new Event("change"));
  }
}

function started(job, kind, instanceId) {
  if (typeof job !== "string") return;
  jobs().set(job, { kind, instanceId });
  if (early().has(job)) jobDone(early().get(job));
}

function importForm(app, instanceId) {
  const status = importLine(instanceId);
  const choices = h("div", { id: "world-candidates" });
  let source = null;
  const inspect = async (folder) => {
    const options = folder ? { title: t("选择存档文件夹"), directory: true } : { title: t("选择存档压缩包"), filters: [{ name: t("ZIP 压缩包"), extensions: ["zip"] }] };
    const path = await attempt(status, () => api.choosePath(options));
    if (!path) return;
    source = path;
    const found = await attempt(status, () => api.worldImportInspect(source));
    if (!found) return;
    const candidates = found.candidates ?? [];
    if (candidates.length === 0) return setStatus(status, t("这里没有可导入的存档"), true);
    setStatus(status, "");
    const picker = h("select", { name: "world-candidate" }, candidates.map((c) => h("option", { value: c.prefix }, c.name || c.prefix || t("存档"))));
    const start = h("button", { type: "button", class: "primary", "data-action": "world-import-start", onclick: async () => {
      start.disabled = true;
      const job = await attempt(status, () => api.worldImportStart({ id: instanceId, source, prefix: picker.value }));
      start.disabled = false;
      if (job === undefined) return;
      setStatus(status, t("正在导入，进度见任务面板"));
      started(job, "import", instanceId);
    } }, t("导入"));
    choices.replaceChildren(field(t("所选存档"), picker), h("div", { class: "actions" }, start));
  };
  return h("div", { class: "stack", id: "world-import" }, h("h2", {}, t("导入存档")),
    h("div", { class: "actions wrap" },
      h("button", { type: "button", "data-action": "world-import-zip", "data-touch-action": "import", onclick: () => inspect(false) }, t("从 ZIP 导入")),
      h("button", { type: "button", "data-action": "world-import-folder", onclick: () => inspect(true) }, t("从文件夹导入"))),
    choices, status);
}

function playedText(millis) {
  const at = Number(millis);
  if (!(at > 0)) return t("尚未游玩");
  return t("上次游玩 {date}", { date: new Date(at).toLocaleString(currentLanguage()) });
}

// The common rules by their game id: a name and what the rule does, from
// the language table. Any other rule shows by its id.
const RULES = {
  keepInventory: ["死亡不掉落", "死亡后保留物品栏和经验。"],
  mobGriefing: ["生物破坏", "苦力怕爆炸、末影人搬方块等生物行为能否改变方块。"],
  doDaylightCycle: ["昼夜更替", "关闭后时间停在当前时刻。"],
  doWeatherCycle: ["天气变化", "关闭后天气保持不变。"],
  doFireTick: ["火焰蔓延", "火能否蔓延和自然熄灭。"],
  doMobSpawning: ["生物自然生成", "生物能否自然生成（刷怪笼不受影响）。"],
  naturalRegeneration: ["自然回血", "饱食度足够时生命值能否自动恢复。"],
  doImmediateRespawn: ["立即重生", "死亡后不显示死亡界面，直接重生。"],
  showDeathMessages: ["死亡消息", "玩家死亡时在聊天栏显示消息。"],
  announceAdvancements: ["公布进度", "玩家达成进度时在聊天栏公布。"],
  doInsomnia: ["幻翼生成", "长时间不睡觉时幻翼会出现。"],
  doTileDrops: ["方块掉落", "破坏方块时掉落物品。"],
  doMobLoot: ["生物掉落", "生物死亡时掉落物品和经验。"],
  fallDamage: ["摔落伤害", "玩家会受到摔落伤害。"],
  fireDamage: ["火焰伤害", "玩家会受到火焰伤害。"],
  drowningDamage: ["溺水伤害", "玩家会受到溺水伤害。"],
  pvp: ["玩家互伤", "玩家之间能否互相伤害。"],
  commandBlockOutput: ["命令方块输出", "命令方块执行时在聊天栏通知管理员。"],
  sendCommandFeedback: ["命令反馈", "执行命令后在聊天栏显示结果。"],
  randomTickSpeed: ["随机刻速度", "作物生长、树叶凋落等随机变化的快慢；默认 3。"],
  spawnRadius: ["重生范围", "新玩家在世界出生点周围多少格内出生。"],
  playersSleepingPercentage: ["跳过夜晚所需睡觉玩家", "要跳过夜晚，需要睡觉的玩家百分比。"],
};

// 规则: a switch per true/false rule and a field per number rule, each by
// its name with its game id small beside it; 保存 sends only the rules whose
// value the player changed.
function rulesForm(instance, world) {
  const folder = String(world.folder ?? "");
  const status = statusLine();
  const rules = Array.isArray(world.rules) ? world.rules : [];
  const label = (key) => {
    const known = RULES[key];
    return known ? [h("span", {}, t(known[0])), " ", h("small", { class: "muted rule-id" }, key)] : [h("span", {}, key)];
  };
  const line = (key) => (RULES[key] ? h("small", { class: "muted rule-line" }, t(RULES[key][1])) : null);
  const controls = rules.map((rule) => {
    const key = String(rule.key ?? "");
    if (rule.kind === "bool") {
      const box = h("input", { type: "checkbox", dataset: { rule: key }, checked: rule.value === "true" });
      return h("div", { class: "rule", dataset: { ruleOf: key } }, h("label", { class: "check" }, box, h("span", {}, ...label(key))), line(key));
    }
    const input = h("input", { dataset: { rule: key }, inputmode: "numeric", autocomplete: "off", spellcheck: "false", value: String(rule.value ?? ""), id: `rule-${folder}-${key}` });
    return h("div", { class: "rule field", dataset: { ruleOf: key } }, h("label", { for: input.id }, ...label(key)), input, line(key));
  });
  const save = h("button", { type: "submit", class: "primary", "data-action": "world-rules-save" }, t("保存"));
  const form = h("form", { class: "stack world-rules", dataset: { rulesOf: folder } }, h("h3", {}, t("游戏规则")),
    controls.length ? h("div", { class: "rules-grid" }, controls) : h("p", { class: "muted" }, t("这个存档没有可修改的规则")),
    status, controls.length ? h("div", { class: "actions" }, save) : null);
  const valueOf = (control) => (control.type === "checkbox" ? String(control.checked) : control.value);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const changes = {};
    const changed = [];
    for (const control of form.querySelectorAll("[data-rule]")) {
      const rule = rules.find((r) => String(r.key) === control.dataset.rule);
      if (!rule || valueOf(control) === String(rule.value)) continue;
      changes[control.dataset.rule] = valueOf(control);
      changed.push(rule);
    }
    if (changed.length === 0) return setStatus(status, t("没有改动的规则"));
    save.disabled = true;
    try {
      await api.saveWorldRules(instance.id, folder, changes);
      for (const rule of changed) rule.value = changes[String(rule.key)];
      setStatus(status, t("规则已保存"));
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      save.disabled = false;
    }
  });
  return form;
}

async function moveWorld(instance, folder, exporter, refresh) {
  const status = listLine(instance.id);
  setStatus(status, "");
  const destination = await attempt(status, () => api.choosePath({ title: t("选择要移入的文件夹"), directory: true }));
  if (typeof destination !== "string") return;
  const moved = await attempt(status, () => api.moveWorld(instance.id, folder, destination));
  if (moved === undefined) return;
  setStatus(status, t("“{name}”已移到文件夹 {folder}", { name: folder, folder: lastPart(destination) }));
  exporter.forget(folder);
  refresh();
}

// 删除 says first that the save is gone for good: nothing goes to the trash.
function confirmWorldDelete(instance, world, exporter, refresh) {
  const folder = String(world.folder ?? "");
  const name = String(world.name ?? folder);
  confirmSheet("delete-world", t("删除存档 {name}", { name }), t("存档“{name}”（文件夹 {folder}）将被永久删除，不会放入回收站，无法恢复。", { name, folder }), {
    action: "confirm-world-delete",
    act: () => api.deleteWorld(instance.id, folder),
    done(sentence) {
      setStatus(listLine(instance.id), String(sentence ?? ""));
      exporter.forget(folder);
      refresh();
    },
  });
}

function worldRow(instance, world, exporter, refresh) {
  const folder = String(world.folder ?? "");
  const icon = typeof world.icon === "string" && world.icon.startsWith("data:image/png;base64,")
    ? h("img", { class: "world-icon", src: world.icon, alt: "" })
    : h("span", { class: "world-icon blank", "aria-hidden": "true" });
  const detail = h("div", { class: "world-detail" });
  const buttons = [
    world.allow_commands ? h("button", { type: "button", dataset: { rules: folder }, onclick: () => {
      if (detail.firstChild) return detail.replaceChildren();
      detail.replaceChildren(rulesForm(instance, world));
    } }, t("规则")) : null,
    h("button", { type: "button", dataset: { exportWorld: folder }, onclick: () => exporter.choose(folder) }, t("导出")),
    h("button", { type: "button", dataset: { move: folder }, onclick: () => moveWorld(instance, folder, exporter, refresh) }, t("移动")),
    h("button", { type: "button", class: "danger", dataset: { deleteWorld: folder }, onclick: () => confirmWorldDelete(instance, world, exporter, refresh) }, t("删除")),
  ];
  return h("li", { class: "item world", dataset: { world: folder } }, icon,
    h("div", { class: "world-text" },
      h("div", { class: "world-head" }, h("span", { class: "name" }, String(world.name ?? folder)),
        world.allow_commands ? h("span", { class: "badge", dataset: { cheats: "" } }, t("允许作弊")) : null),
      h("span", { class: "muted" }, `${folder} · ${playedText(world.last_played)}`),
      world.error ? h("span", { class: "invalid", dataset: { worldError: "" } }, coreText(String(world.error))) : null),
    h("div", { class: "actions wrap" }, buttons), detail);
}

function worldList(instance, exporter) {
  const status = listLine(instance.id);
  const rows = h("div", { id: "world-rows" });
  const area = h("section", { class: "stack", id: "world-list", dataset: { instance: instance.id } }, h("h2", {}, t("存档列表")), rows, status);
  let asked = 0;
  const refresh = async () => {
    const mine = ++asked;
    let worlds;
    try {
      worlds = await api.listWorlds(instance.id);
    } catch (error) {
      if (mine === asked) setStatus(status, errorText(error), true);
      return;
    }
    if (mine !== asked) return;
    const list = Array.isArray(worlds) ? worlds : [];
    exporter.offer(list);
    rows.replaceChildren(list.length
      ? h("ul", { class: "rows worlds" }, list.map((world) => worldRow(instance, world, exporter, refresh)))
      : h("p", { class: "muted" }, t("这个实例还没有存档：进入游戏新建世界，或从下面导入。")));
  };
  area.addEventListener("worlds-reload", refresh);
  refresh();
  return area;
}

// 回收站: the launcher's trash records, each named by the folder it came
// from, with 恢复.
function trashArea() {
  const status = trashLine();
  const rows = h("div", { id: "world-trash-rows" });
  const refresh = async () => {
    let records;
    try {
      records = await api.listTrash();
    } catch (error) {
      return setStatus(status, errorText(error), true);
    }
    const list = Array.isArray(records) ? records : [];
    rows.replaceChildren(list.length ? h("ul", { class: "rows" }, list.map((record) => {
      const id = String(record.id ?? "");
      const original = typeof record.original === "string" ? record.original : "";
      const name = lastPart(original) || t("未知的存档");
      const parent = original.split("/").filter(Boolean).at(-2);
      const restore = h("button", { type: "button", dataset: { restore: id }, onclick: async () => {
        restore.disabled = true;
        const done = await attempt(status, () => api.restoreTrash(id));
        restore.disabled = false;
        if (done === undefined) return;
        setStatus(status, t("已恢复 {name}", { name }));
        refresh();
        document.getElementById("world-list")?.dispatchEvent(new Event("worlds-reload"));
      } }, t("恢复"));
      return h("li", { class: "item", dataset: { trash: id } }, h("span", { class: "name" }, name),
        h("span", { class: "muted" }, parent ? t("原在文件夹 {folder} 中", { folder: parent }) : ""), restore);
    })) : h("p", { class: "muted" }, t("回收站是空的")));
  };
  refresh();
  return h("section", { class: "stack", id: "world-trash" }, h("h2", {}, t("回收站")), rows, status);
}

// 删除截图: the panel opens in the instance's screenshots folder, and only a
// file directly in it is sent, by its bare name.
function screenshotArea(instance) {
  const status = shotLine(instance.id);
  const folder = `${gameDir(instance)}/screenshots`;
  const remove = h("button", { type: "button", class: "danger", "data-action": "world-screenshot-delete", onclick: async () => {
    setStatus(status, "");
    const path = await attempt(status, () => api.choosePath({ title: t("选择要删除的截图"), defaultPath: folder, filters: [{ name: t("截图"), extensions: ["png", "PNG", "jpg", "JPG", "jpeg", "JPEG"] }] }));
    if (typeof path !== "string") return;
    const at = path.lastIndexOf("/");
    if (at < 0 || path.slice(0, at) !== folder || at + 1 >= path.length) return setStatus(status, t("请选择此实例 screenshots 文件夹中的截图。"), true);
    const sentence = await attempt(status, () => api.deleteScreenshot(instance.id, path.slice(at + 1)));
    if (sentence !== undefined) setStatus(status, String(sentence ?? ""));
  } }, t("删除截图…"));
  return h("section", { class: "stack", id: "world-screenshots" }, h("h2", {}, t("截图")),
    h("p", { class: "muted" }, t("所选截图会被永久删除。")), h("div", { class: "actions wrap" }, remove), status);
}

const DIMENSIONS = { overworld: "主世界", nether: "下界", end: "末地" };
const SPANS = [128, 256];
const MAP_PIXELS = 256;
const MAX_CENTRE = 29999000;
const BOX_KEYS = ["min_x", "max_x", "min_y", "max_y", "min_z", "max_z"];
const wholeNumber = (text) => (/^-?\d+$/.test(String(text).trim()) ? Number(String(text).trim()) : null);

function limitText(format, limits) {
  if (format === "schem") return t("schem：所选范围，最多 {blocks} 个方块", { blocks: limits?.schem ?? "" });
  if (format === "obj") return t("OBJ/MTL：所选范围，最多 {blocks} 个方块，每边最多 {side} 格，高最多 {height} 格", { blocks: limits?.obj ?? "", side: limits?.max_horizontal ?? "", height: limits?.max_height ?? "" });
  return t("ZIP：整个存档，或所选范围（每边最多 {side} 格）", { side: limits?.zip_horizontal ?? "" });
}

// The export choices of one save: its dimensions, the format with its
// limits, the box, and the map the box is shown on, which opens at the
// spawn and pans by dragging.
function exportChoices(instance, worldOf, status) {
  const dimension = h("select", { name: "export-dimension" });
  const format = h("select", { name: "export-format" },
    h("option", { value: "zip" }, "ZIP"), h("option", { value: "schem" }, "schem"), h("option", { value: "obj" }, "OBJ/MTL"));
  const limit = h("small", { dataset: { limits: "" } });
  const useBox = h("input", { type: "checkbox", name: "export-box" });
  const boxFields = Object.fromEntries(BOX_KEYS.map((key) => [key, h("input", { name: `box-${key}`, inputmode: "numeric", autocomplete: "off", spellcheck: "false", class: "box-field" })]));
  const heights = h("small", {});
  const size = h("small", { dataset: { boxSize: "" } });
  const span = h("select", { name: "map-span" }, SPANS.map((n) => h("option", { value: n }, t("{n} 格", { n }))));
  const picture = h("img", { id: "world-map", alt: t("存档地图"), draggable: "false" });
  const box = h("div", { class: "map-box", hidden: true });
  const map = h("div", { class: "world-map", title: t("拖动地图可平移") }, picture, box);
  const where = h("small", { dataset: { mapCentre: "" } });
  const mapNote = h("small", { role: "status" });
  const area = h("div", { class: "stack", id: "world-export-choices", hidden: true },
    h("div", { class: "actions wrap" }, field(t("维度"), dimension), field(t("格式"), format)), limit,
    h("label", { class: "check" }, useBox, t("只导出所选范围")),
    h("div", { class: "box-fields" },
      [["min_x", "X 从"], ["max_x", "X 到"], ["min_y", "Y 从"], ["max_y", "Y 到"], ["min_z", "Z 从"], ["max_z", "Z 到"]].map(([key, label]) => field(t(label), boxFields[key]))),
    heights, size,
    h("div", { class: "actions wrap" }, field(t("地图范围"), span)),
    map, where, mapNote);
  let facts = null;
  let centre = { x: 0, z: 0 };
  let shown = null;
  let asked = 0;

  const readBox = () => {
    const values = Object.fromEntries(BOX_KEYS.map((key) => [key, wholeNumber(boxFields[key].value)]));
    return BOX_KEYS.every((key) => values[key] !== null) ? values : null;
  };
  const drawBox = () => {
    const bounds = readBox();
    size.textContent = bounds && bounds.max_x >= bounds.min_x && bounds.max_y >= bounds.min_y && bounds.max_z >= bounds.min_z
      ? t("范围 {x} × {y} × {z} 格", { x: bounds.max_x - bounds.min_x + 1, y: bounds.max_y - bounds.min_y + 1, z: bounds.max_z - bounds.min_z + 1 })
      : "";
    if (!bounds || !shown) return (box.hidden = true);
    const scale = MAP_PIXELS / shown.span;
    box.hidden = false;
    box.style.left = `${(Math.min(bounds.min_x, bounds.max_x) - shown.min_x) * scale}px`;
    box.style.top = `${(Math.min(bounds.min_z, bounds.max_z) - shown.min_z) * scale}px`;
    box.style.width = `${(Math.abs(bounds.max_x - bounds.min_x) + 1) * scale}px`;
    box.style.height = `${(Math.abs(bounds.max_z - bounds.min_z) + 1) * scale}px`;
  };
  const showFormat = () => {
    limit.textContent = limitText(format.value, facts?.limits);
    // A schematic or a model is always a box.
    if (format.value !== "zip") useBox.checked = true;
    useBox.disabled = format.value !== "zip";
  };
  const preview = async () => {
    const world = worldOf();
    if (!facts || !world) return;
    const mine = ++asked;
    picture.style.transform = "";
    where.textContent = t("中心 X {x}，Z {z} · 拖动地图可平移", centre);
    try {
      const answer = await api.worldExportPreview(instance.id, world, dimension.value, centre.x, centre.z, Number(span.value));
      if (mine !== asked) return;
      shown = { min_x: Number(answer.min_x), min_z: Number(answer.min_z), span: Number(answer.span) };
      picture.src = String(answer.image ?? "");
      map.dataset.centreX = centre.x;
      map.dataset.centreZ = centre.z;
      map.dataset.span = shown.span;
      mapNote.textContent = Number(answer.known_chunks) > 0 ? "" : t("这里还没有生成的区块");
      mapNote.classList.remove("invalid");
      drawBox();
    } catch (error) {
      if (mine !== asked) return;
      mapNote.textContent = errorText(error);
      mapNote.classList.add("invalid");
    }
  };

  let drag = null;
  map.addEventListener("pointerdown", (event) => {
    drag = { x: event.clientX, z: event.clientY, from: { ...centre } };
    try { map.setPointerCapture(event.pointerId); } catch { /* a pointer the page cannot hold */ }
  });
  map.addEventListener("pointermove", (event) => {
    if (!drag) return;
    picture.style.transform = `translate(${event.clientX - drag.x}px, ${event.clientY - drag.z}px)`;
  });
  const endDrag = (event) => {
    if (!drag) return;
    const blocks = (shown?.span ?? Number(span.value)) / MAP_PIXELS;
    const clamp = (n) => Math.max(-MAX_CENTRE, Math.min(MAX_CENTRE, Math.round(n)));
    const moved = { x: clamp(drag.from.x - (event.clientX - drag.x) * blocks), z: clamp(drag.from.z - (event.clientY - drag.z) * blocks) };
    drag = null;
    if (moved.x === centre.x && moved.z === centre.z) return (picture.style.transform = "");
    centre = moved;
    preview();
  };
  map.addEventListener("pointerup", endDrag);
  map.addEventListener("pointercancel", endDrag);
  span.addEventListener("change", preview);
  dimension.addEventListener("change", preview);
  format.addEventListener("change", showFormat);
  for (const input of Object.values(boxFields)) input.addEventListener("input", drawBox);

  return {
    area,
    // Reads the save's facts; without them only the whole save goes out.
    async load() {
      const world = worldOf();
      facts = null;
      shown = null;
      area.hidden = true;
      if (!world) return;
      let info;
      try {
        info = await api.worldExportInfo(instance.id, world);
      } catch (error) {
        if (world === worldOf()) setStatus(status, errorText(error), true);
        return;
      }
      if (world !== worldOf()) return;
      facts = info;
      setStatus(status, "");
      const dimensions = Array.isArray(info.dimensions) ? info.dimensions : [];
      dimension.replaceChildren(...dimensions.map((d) => h("option", { value: d.id }, DIMENSIONS[d.id] ? t(DIMENSIONS[d.id]) : String(d.name ?? d.id))));
      heights.textContent = t("高度 {min} 至 {max}", { min: info.min_y, max: info.max_y });
      centre = { x: Number(info.spawn_x) || 0, z: Number(info.spawn_z) || 0 };
      const around = { min_x: centre.x - 16, max_x: centre.x + 15, min_y: info.min_y, max_y: info.max_y, min_z: centre.z - 16, max_z: centre.z + 15 };
      for (const key of BOX_KEYS) boxFields[key].value = String(around[key]);
      showFormat();
      area.hidden = false;
      drawBox();
      preview();
    },
    request() {
      const bounds = useBox.checked ? readBox() : null;
      if (useBox.checked && !bounds) return null;
      return { format: format.value, dimension: dimension.value || "overworld", bounds };
    },
  };
}

// The world is chosen in a folder panel that opens in the instance's saves
// folder, from the list, or typed; either is checked to be a world before
// the destination is asked for.
function exportForm(app, instance, name) {
  const instanceId = instance.id;
  const status = exportLine(instanceId);
  const saves = `${gameDir(instance)}/saves`;
  const choices = exportChoices(instance, () => name.value.trim(), status);
  const pick = h("button", { type: "button", "data-action": "world-export-pick", onclick: async () => {
    setStatus(status, "");
    const path = await attempt(status, () => api.choosePath({ title: t("选择要导出的存档"), directory: true, defaultPath: saves }));
    if (typeof path !== "string") return;
    const at = path.replace(/\/+$/, "").lastIndexOf("/");
    if (path.slice(0, at) !== saves) return setStatus(status, t("请选择此实例 saves 文件夹中的存档"), true);
    name.value = path.slice(at + 1);
    choose(`worlds.world.${instanceId}`, name.value);
    choices.load();
  } }, t("选择存档…"));
  name.addEventListener("change", () => choices.load());
  const start = h("button", { type: "submit", class: "primary", "data-action": "world-export-start" }, t("选择位置并导出"));
  const form = h("form", { class: "stack", id: "world-export" }, h("h2", {}, t("导出存档")),
    h("div", { class: "field" }, h("label", { for: "world-name" }, t("所选存档")), h("div", { class: "inline" }, name, pick)),
    choices.area, status, h("div", { class: "actions" }, start));
  name.id = "world-name";
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    setStatus(status, "");
    const world = name.value.trim();
    if (!world || world.includes("/")) return setStatus(status, t("请选择或填写存档名称"), true);
    const chosen = choices.area.hidden ? { format: "zip", dimension: "overworld", bounds: null } : choices.request();
    if (!chosen) return setStatus(status, t("请用整数填写范围的六个坐标"), true);
    start.disabled = true;
    try {
      const found = await attempt(status, () => api.worldImportInspect(`${saves}/${world}`));
      if (!found) return;
      if ((found.candidates ?? []).length === 0) return setStatus(status, t("“{name}”不是此实例中的存档", { name: world }), true);
      const destination = await attempt(status, () => api.choosePath({ title: t("选择导出位置"), directory: true }));
      if (!destination) return;
      const job = await attempt(status, () => api.worldExportStart({ id: instanceId, name: world, ...chosen, destination }));
      if (job === undefined) return;
      setStatus(status, t("正在导出，进度见任务面板"));
      started(job, "export", instanceId);
    } finally {
      start.disabled = false;
    }
  });
  if (name.value.trim()) choices.load();
  return {
    form,
    choose(world) {
      name.value = world;
      choose(`worlds.world.${instanceId}`, name.value);
      setStatus(status, "");
      choices.load();
      form.scrollIntoView({ block: "start" });
    },
    // The saves the list shows, offered by their names; the one chosen before stays chosen.
    offer(worlds) {
      const before = name.value;
      const wanted = choice(`worlds.world.${instanceId}`, before);
      name.replaceChildren(h("option", { value: "" }, t("选择要导出的存档")), ...worlds.map((world) => {
        const folder = String(world.folder ?? "");
        const shown = String(world.name ?? "") || folder;
        return h("option", { value: folder }, shown === folder ? folder : `${shown} · ${folder}`);
      }));
      name.value = worlds.some((world) => String(world.folder ?? "") === wanted) ? wanted : "";
      if (name.value !== before || (name.value && choices.area.hidden)) choices.load();
    },
    // A save that left the instance is no longer offered for export.
    forget(world) {
      if (name.value.trim() !== world) return;
      name.value = "";
      choose(`worlds.world.${instanceId}`, "");
      choices.load();
    },
  };
}

function render(app) {
  const root = document.getElementById("worlds-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  const selected = instanceIn(list);
  if (!selected) return root.replaceChildren(...noInstanceYet(t("存档")));
  const picker = instancePicker("worlds-instance", list, () => render(app));
  const name = h("select", { name: "world-name" }, h("option", { value: "" }, t("选择要导出的存档")));
  name.addEventListener("change", () => choose(`worlds.world.${selected}`, name.value.trim()));
  const instance = list.find((i) => i.id === selected);
  const exporter = exportForm(app, instance, name);
  root.replaceChildren(h("h1", {}, t("存档")), h("div", { class: "actions wrap" }, field(t("所选实例"), picker)),
    worldList(instance, exporter), importForm(app, selected), exporter.form, screenshotArea(instance), trashArea());
}

export default {
  name: "worlds",
  title: "存档",
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "worlds-page" }));
    render(app);
  },
  job(app, job) {
    jobDone(job);
  },
  // The forms keep what the player chose through a refresh; a page drawn
  // before the instances were read, or on another one, is drawn again.
  render(app) {
    if (document.getElementById("world-list")?.dataset.instance !== (instanceIn(app.snapshot?.instances) ?? undefined)) render(app);
  },
  touchBar() {
    return [{ action: "import", label: t("导入存档"), enabled: true, primary: true, token: "" }];
  },
};
