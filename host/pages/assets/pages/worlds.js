// 存档: bringing a world into an instance from a ZIP or a folder, and
// exporting one of its worlds as a ZIP. Both run as jobs in the task panel.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { choice, choose, keptMap } from "../store.js";
import { t } from "../texts.js";
import { field, h, keptStatus, setStatus } from "../ui.js";

// Jobs of this page by id (what they are and for which instance), and
// reports that came before their job's answer reached the page. Both outlive
// a refresh: a job runs on through it.
const jobs = () => keptMap("worlds.jobs");
const early = () => keptMap("worlds.early");

const importLine = (instanceId) => keptStatus(`world-import-${instanceId}`);
const exportLine = (instanceId) => keptStatus(`world-export-${instanceId}`);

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
  if (job.error) return setStatus(line, job.error, true);
  if (kind === "export") return setStatus(line, t("导出完成"));
  const path = String(job.label ?? "").split("：").slice(1).join("：");
  const folder = path.split("/").filter(Boolean).pop();
  setStatus(line, folder ? t("已导入为 {name}", { name: folder }) : t("导入完成"));
  if (!folder) return;
  choose(`worlds.world.${instanceId}`, folder);
  const field = document.querySelector("#worlds-page [name='world-name']");
  if (field && choice("worlds.selected") === instanceId) field.value = folder;
}

function started(job, kind, instanceId) {
  if (typeof job !== "string") return;
  jobs().set(job, { kind, instanceId });
  if (early().has(job)) jobDone(early().get(job));
}

async function attempt(line, work) {
  try {
    return await work();
  } catch (error) {
    setStatus(line, errorText(error), true);
    return undefined;
  }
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
    choices.replaceChildren(field(t("存档"), picker), h("div", { class: "actions" }, start));
  };
  return h("div", { class: "stack", id: "world-import" }, h("h2", {}, t("导入存档")),
    h("div", { class: "actions wrap" },
      h("button", { type: "button", "data-action": "world-import-zip", "data-touch-action": "import", onclick: () => inspect(false) }, t("从 ZIP 导入")),
      h("button", { type: "button", "data-action": "world-import-folder", onclick: () => inspect(true) }, t("从文件夹导入"))),
    choices, status);
}

// The world is chosen in a folder panel that opens in the instance's saves
// folder, or typed; either is checked to be a world before the destination
// is asked for.
function exportForm(app, instance, name) {
  const instanceId = instance.id;
  const status = exportLine(instanceId);
  const saves = `${String(instance.game_dir ?? "").replace(/\/+$/, "")}/saves`;
  const pick = h("button", { type: "button", "data-action": "world-export-pick", onclick: async () => {
    setStatus(status, "");
    const path = await attempt(status, () => api.choosePath({ title: t("选择要导出的存档"), directory: true, defaultPath: saves }));
    if (typeof path !== "string") return;
    const at = path.replace(/\/+$/, "").lastIndexOf("/");
    if (path.slice(0, at) !== saves) return setStatus(status, t("请选择此实例 saves 文件夹中的存档"), true);
    name.value = path.slice(at + 1);
  } }, t("选择存档…"));
  const start = h("button", { type: "submit", class: "primary", "data-action": "world-export-start" }, t("选择位置并导出"));
  const form = h("form", { class: "stack", id: "world-export" }, h("h2", {}, t("导出存档")),
    h("div", { class: "field" }, h("label", { for: "world-name" }, t("存档")), h("div", { class: "inline" }, name, pick), h("small", {}, t("实例 saves 文件夹中的存档名"))),
    status, h("div", { class: "actions" }, start));
  name.id = "world-name";
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    setStatus(status, "");
    const world = name.value.trim();
    if (!world || world.includes("/")) return setStatus(status, t("请选择或填写存档名称"), true);
    start.disabled = true;
    try {
      const found = await attempt(status, () => api.worldImportInspect(`${saves}/${world}`));
      if (!found) return;
      if ((found.candidates ?? []).length === 0) return setStatus(status, t("“{name}”不是此实例中的存档", { name: world }), true);
      const destination = await attempt(status, () => api.choosePath({ title: t("选择导出位置"), directory: true }));
      if (!destination) return;
      const job = await attempt(status, () => api.worldExportStart({ id: instanceId, name: world, format: "zip", dimension: "overworld", bounds: null, destination }));
      if (job === undefined) return;
      setStatus(status, t("正在导出，进度见任务面板"));
      started(job, "export", instanceId);
    } finally {
      start.disabled = false;
    }
  });
  return form;
}

function render(app) {
  const root = document.getElementById("worlds-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  if (!list.some((i) => i.id === choice("worlds.selected"))) choose("worlds.selected", list[0]?.id ?? null);
  const selected = choice("worlds.selected");
  if (!selected) {
    root.replaceChildren(h("h1", {}, t("存档")), h("p", { class: "muted" }, t("先在“实例”页新建一个实例。")));
    return;
  }
  const picker = h("select", { name: "worlds-instance" }, list.map((i) => h("option", { value: i.id, selected: i.id === selected }, `${i.name} · ${i.version}`)));
  picker.addEventListener("change", () => { choose("worlds.selected", picker.value); render(app); });
  const name = h("input", { name: "world-name", autocomplete: "off", spellcheck: "false", value: choice(`worlds.world.${selected}`, "") });
  const instance = list.find((i) => i.id === selected);
  root.replaceChildren(h("h1", {}, t("存档")), h("div", { class: "actions wrap" }, field(t("实例"), picker)), importForm(app, selected), exportForm(app, instance, name));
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
  render() {
    // The forms keep what the player chose through a refresh.
  },
  touchBar() {
    return [{ action: "import", label: t("导入存档"), enabled: true, primary: true, token: "" }];
  },
};
