// 存档: bringing a world into an instance from a ZIP or a folder, and
// exporting one of its worlds as a ZIP. Both run as jobs in the task panel.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { choice, choose, keptMap } from "../store.js";
import { t } from "../texts.js";
import { field, h, setStatus, statusLine } from "../ui.js";

// Import jobs of this page by id, and reports that came before their job's
// answer reached the page. Both outlive a refresh: a job runs on through it.
const imports = () => keptMap("worlds.imports");
const early = () => keptMap("worlds.early");

// The finished import's report names the folder it made in "saves"; that
// folder is the world the export form then offers.
function importDone(job) {
  if (!job?.done) return;
  const instanceId = imports().get(job.id);
  if (!instanceId) {
    if (early().size > 32) early().clear();
    early().set(job.id, job);
    return;
  }
  imports().delete(job.id);
  const path = job.error ? "" : String(job.label ?? "").split("：").slice(1).join("：");
  const folder = path.split("/").filter(Boolean).pop();
  if (!folder) return;
  choose(`worlds.world.${instanceId}`, folder);
  const field = document.querySelector("#worlds-page [name='world-name']");
  if (field && choice("worlds.selected") === instanceId) field.value = folder;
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
  const status = statusLine();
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
      if (typeof job === "string") {
        imports().set(job, instanceId);
        if (early().has(job)) importDone(early().get(job));
      }
      setStatus(status, t("正在导入，进度见任务面板"));
    } }, t("导入"));
    choices.replaceChildren(field(t("存档"), picker), h("div", { class: "actions" }, start));
  };
  return h("div", { class: "stack", id: "world-import" }, h("h2", {}, t("导入存档")),
    h("div", { class: "actions wrap" },
      h("button", { type: "button", "data-action": "world-import-zip", "data-touch-action": "import", onclick: () => inspect(false) }, t("从 ZIP 导入")),
      h("button", { type: "button", "data-action": "world-import-folder", onclick: () => inspect(true) }, t("从文件夹导入"))),
    choices, status);
}

function exportForm(app, instanceId, name) {
  const status = statusLine();
  const start = h("button", { type: "submit", class: "primary", "data-action": "world-export-start" }, t("选择位置并导出"));
  const form = h("form", { class: "stack", id: "world-export" }, h("h2", {}, t("导出存档")), field(t("存档名称"), name, t("实例 saves 文件夹中的存档名")), status, h("div", { class: "actions" }, start));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!name.value.trim()) return setStatus(status, t("请填写存档名称"), true);
    const destination = await attempt(status, () => api.choosePath({ title: t("选择导出位置"), directory: true }));
    if (!destination) return;
    start.disabled = true;
    const job = await attempt(status, () => api.worldExportStart({ id: instanceId, name: name.value.trim(), format: "zip", dimension: "overworld", bounds: null, destination }));
    start.disabled = false;
    if (job !== undefined) setStatus(status, t("正在导出，进度见任务面板"));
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
  const name = h("input", { name: "world-name", required: true, autocomplete: "off", value: choice(`worlds.world.${selected}`, "") });
  root.replaceChildren(h("h1", {}, t("存档")), h("div", { class: "actions wrap" }, field(t("实例"), picker)), importForm(app, selected), exportForm(app, selected, name));
}

export default {
  name: "worlds",
  title: "存档",
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "worlds-page" }));
    render(app);
  },
  job(app, job) {
    importDone(job);
  },
  render() {
    // The forms keep what the player chose through a refresh.
  },
  touchBar() {
    return [{ action: "import", label: t("导入存档"), enabled: true, primary: true, token: "" }];
  },
};
