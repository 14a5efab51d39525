// 实例: the instances with their running state, a new instance with its
// install, and each instance's commands.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { cached, chooseInstance, instanceIn, store } from "../store.js";
import { coreText, currentLanguage, t } from "../texts.js";
import { closeButton, confirmSheet, field, h, javaOption, memoryField, setStatus, sheet, statusLine, versionText } from "../ui.js";
import { openImport } from "../import.js";
import { tagJob } from "../tasks.js";
import { companionPanel } from "../companion.js";

const WINDOW_MODES = [["default", "默认大小"], ["maximized", "最大化"], ["fullscreen", "全屏"]];
const COLLECTORS = [["auto", "自动选择"], ["default", "Java 默认"], ["g1", "G1"], ["zgc", "ZGC"]];
const LANGUAGE_CHOICES = [["", "跟随启动器设置"], ["true", "按系统语言设置"], ["false", "不改动游戏语言"]];
const LOADERS = [["vanilla", "原版"], ["fabric", "Fabric"], ["quilt", "Quilt"], ["forge", "Forge"], ["neoforge", "NeoForge"]];

// The game versions a loader's automatic install takes, where it refuses
// some before it starts: NeoForge only from release 1.20.2 on.
const LOADER_VERSIONS = {
  neoforge: {
    accepts(id) {
      const found = /^1\.(\d+)(?:\.(\d+))?$/.exec(id);
      if (!found) return false;
      const [minor, patch] = [Number(found[1]), Number(found[2] ?? 0)];
      return minor > 20 || (minor === 20 && patch >= 2);
    },
    note: "NeoForge 只能自动安装 1.20.2 及以后的正式版；更早的版本请选 Forge。",
  },
};

function running(app, id) {
  return (app.snapshot?.running ?? []).includes(id);
}

// The list of the core's version manifest, read once until the core's state
// changes; `kept` when it is the stored or built-in list, not the service's.
function loadVersions(app) {
  return cached("versions", async () => {
    if (app.snapshot?.online === false) return { list: await api.versionsCached(), kept: true };
    try {
      // Offline the host answers its built-in list as the service's.
      const list = await api.versions();
      return { list, kept: isSeedList(list) };
    } catch (error) {
      const kept = await api.versionsCached().catch(() => null);
      if (!kept) throw error;
      return { list: kept, kept: true };
    }
  });
}

// The built-in list: the core marks it `seed`; the host's versions have no
// release time (nor, in the manifest's form, a download address).
function isSeedList(list) {
  if (list?.seed === true) return true;
  const entries = Array.isArray(list?.versions) ? list.versions : [];
  return entries.length > 0 && entries.every((entry) => entry && typeof entry === "object" && (entry.url === "" || entry.release_time === ""));
}

// Sentences one after the other: Chinese sets none of the space Latin and
// Cyrillic text puts between them.
const sentences = (...parts) => parts.filter(Boolean).join(currentLanguage() === "zh-CN" ? "" : " ");

// What a stored or built-in list is, said above it.
function versionNote(app, loaded) {
  if (!loaded?.kept) return "";
  const offline = app.snapshot?.online === false ? t("本机未联网。") : "";
  if (isSeedList(loaded.list)) return sentences(offline, t("这是内置的版本列表，只有几个常用版本，可能不是最新的。"));
  const fetched = Number(loaded.list?.fetched);
  return sentences(offline, fetched > 0
    ? t("这是 {date} 保存的版本列表，可能不是最新的。", { date: new Date(fetched * 1000).toLocaleDateString(currentLanguage()) })
    : t("这是上次保存的版本列表，可能不是最新的。"));
}

const selected = (app) => instanceIn(app.snapshot?.instances);
const selectInstance = chooseInstance;

// Releases, snapshots and the rest, each in its own group; filtered as one
// types, and to the versions `accepts` lets through.
function versionPicker(list, accepts = () => true) {
  const entries = Array.isArray(list) ? list : list?.versions ?? [];
  const input = h("input", { type: "search", name: "version-filter", placeholder: t("筛选版本"), autocomplete: "off" });
  const select = h("select", { name: "version", size: 8, required: true, "aria-label": t("版本") });
  const fill = () => {
    const wanted = input.value.trim().toLowerCase();
    // Releases come first whatever the list's order (a newer snapshot heads
    // the service's), so the version chosen at first is the newest release.
    const groups = new Map([["release", t("正式版")], ["snapshot", t("快照")], ["other", t("其他")]].map(([type, label]) => [type, h("optgroup", { label })]));
    for (const entry of entries) {
      const id = typeof entry === "string" ? entry : entry.id;
      if (!id || (wanted && !id.toLowerCase().includes(wanted)) || !accepts(id)) continue;
      const type = entry.group ?? entry.type ?? "release";
      groups.get(groups.has(type) ? type : "other").append(h("option", { value: id }, id));
    }
    select.replaceChildren(...[...groups.values()].filter((group) => group.children.length));
    if (select.options.length > 0 && select.selectedIndex < 0) select.selectedIndex = 0;
  };
  input.addEventListener("input", fill);
  fill();
  return { input, select, fill };
}

function newInstanceDialog(app) {
  const status = statusLine();
  const name = h("input", { name: "name", required: true, maxlength: 64, placeholder: t("我的世界") });
  const loader = h("select", { name: "loader" }, LOADERS.map(([value, label]) => h("option", { value }, t(label))));
  // What the chosen loader's install takes, said at the choice.
  const loaderNote = h("small", { class: "muted", dataset: { loaderNote: "" } });
  const loaderRule = () => LOADER_VERSIONS[loader.value];
  const pickerSlot = h("div", { class: "version-slot" }, t("正在读取版本列表…"));
  const create = h("button", { type: "submit", class: "primary", "data-action": "install" }, t("安装"));
  let picker = null;
  let shown = null;
  // What the list is when it is not the service's, and its refresh once online.
  const listNote = h("p", { class: "muted", role: "status", dataset: { versionNote: "" } });
  const refresh = h("button", { type: "button", "data-action": "versions-refresh", hidden: true }, t("刷新版本列表"));
  const showNote = () => {
    const note = versionNote(app, shown);
    const online = app.snapshot?.online === true;
    listNote.textContent = note && !online ? sentences(note, t("联网后可以在这里刷新。")) : note;
    refresh.hidden = !note || !online;
  };
  const show = (loaded) => {
    shown = loaded;
    picker = versionPicker(loaded.list, (id) => loaderRule()?.accepts(id) ?? true);
    showNote();
    pickerSlot.replaceChildren(field(t("版本"), picker.input), picker.select);
  };
  loader.addEventListener("change", () => {
    loaderNote.textContent = loaderRule() ? t(loaderRule().note) : "";
    if (!picker) return;
    picker.select.selectedIndex = -1;
    picker.fill();
  });
  refresh.addEventListener("click", async () => {
    refresh.disabled = true;
    setStatus(status, t("正在读取版本列表…"));
    try {
      const list = await api.versions();
      const loaded = { list, kept: isSeedList(list) };
      store.cache.set("versions", loaded);
      show(loaded);
      setStatus(status, "");
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      refresh.disabled = false;
    }
  });
  const install = async () => {
    const version = picker?.select.value;
    if (!version) return setStatus(status, t("请选择版本"), true);
    create.disabled = true;
    setStatus(status, t("正在开始安装…"));
    try {
      // The answer is the job; its progress shows in the task panel.
      const job = await api.installInstance(name.value, version, loader.value);
      tagJob(job, "install-instance");
      dialog.close();
      app.notify(t("正在安装 {name}", { name: name.value }), false, typeof job === "string" ? job : null);
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      create.disabled = false;
    }
  };
  const dialog = sheet("new-instance", t("新建实例"),
    [field(t("名称"), name), field(t("加载器"), loader, loaderNote), h("div", { class: "version-note" }, listNote, refresh), pickerSlot, status],
    { actions: [closeButton(t("取消")), create], onSubmit: install });
  loadVersions(app).then(show).catch((e) => setStatus(status, errorText(e), true));
  // The online state may come after the dialog opened.
  const heard = () => (dialog.isConnected ? showNote() : document.removeEventListener("online-state", heard));
  document.addEventListener("online-state", heard);
  name.focus();
}

async function runCommand(app, command, done) {
  try {
    const result = await command();
    if (done) done(result);
    return result;
  } catch (error) {
    app.notify(errorText(error), true);
    return undefined;
  }
}

function launch(app, instance) {
  selectInstance(instance.id);
  const requestId = `launch-${instance.id}-${Date.now()}`;
  return runCommand(app, () => api.launchInstance(instance.id, requestId), () => app.refresh());
}

// The launcher's own header at the top of a game's log names the garbage
// collector and why it was chosen, in the core's words: those two in the
// page's language, the game's lines as they are.
function headerInLanguage(log) {
  const text = String(log ?? "");
  const at = text.indexOf("\nGC: ");
  if (at < 0 || at > 512) return text;
  const start = at + 5;
  const end = text.indexOf("\n", start);
  const stop = end < 0 ? text.length : end;
  const [label, ...why] = text.slice(start, stop).split(" \u2014 ");
  const shown = [label, ...(why.length ? [why.join(" \u2014 ")] : [])].map((part) => coreText(part)).join(" \u2014 ");
  return text.slice(0, start) + shown + text.slice(stop);
}

// While the view is shown it reads the instance's log again every moment
// the game runs. It keeps to the end while the player is there, stays where
// the player scrolled up to, and 回到末尾 takes it back to the end; when the
// game ends the last read is marked as the end of that run.
async function showLog(app, instance, area) {
  // A refresh moves what the area holds into the page's new area: the view
  // fills its own box, which moves with it.
  const target = h("div", { class: "log-view" }, h("p", {}, t("正在读取日志…")));
  area.replaceChildren(target);
  const view = h("pre", { class: "log", tabindex: 0, "aria-label": t("运行日志") });
  const toEnd = h("button", { type: "button", class: "log-to-end", "data-action": "log-to-end", hidden: true }, t("回到末尾"));
  // Whether the view keeps to the end, and else where the player left it:
  // a view moved into the page's new area starts again at its top.
  let following = true;
  let place = 0;
  const keepPlace = () => {
    if (following) view.scrollTop = view.scrollHeight;
    else if (view.scrollTop !== place) view.scrollTop = place;
    toEnd.hidden = following;
  };
  view.keepPlace = keepPlace;
  view.addEventListener("scroll", () => {
    following = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
    if (!following) place = view.scrollTop;
    toEnd.hidden = following;
  });
  toEnd.addEventListener("click", () => {
    following = true;
    keepPlace();
    view.focus();
  });
  const read = async () => {
    view.textContent = headerInLanguage(await api.readLogs(instance.id));
    keepPlace();
  };
  try {
    await read();
  } catch (error) {
    target.replaceChildren(h("p", { class: "status failed" }, errorText(error)));
    return;
  }
  target.replaceChildren(h("div", { class: "log-frame" }, view, toEnd));
  keepPlace();
  // A game started while the view is shown is followed too.
  let wasRunning = running(app, instance.id);
  const follow = async () => {
    if (!view.isConnected) return;
    const still = running(app, instance.id);
    if (still || wasRunning) await read().catch(() => {});
    if (still && !wasRunning) target.querySelector(".log-end")?.remove();
    if (!still && wasRunning) target.append(h("p", { class: "muted log-end", role: "status" }, t("游戏已结束")));
    wasRunning = still;
    setTimeout(follow, 1000);
  };
  setTimeout(follow, 1000);
}

async function showOptions(app, instance, area) {
  const target = h("div", { class: "options-view" });
  area.replaceChildren(target);
  const status = statusLine();
  let options;
  try {
    options = await api.launchOptions(instance.id);
  } catch (error) {
    target.replaceChildren(h("p", { class: "status failed" }, errorText(error)));
    return;
  }
  const java = h("select", { name: "java_path" }, h("option", { value: "" }, t("自动选择")));
  api.listJava().then((list) => {
    for (const entry of list ?? []) {
      java.append(javaOption(entry));
    }
    java.value = options.java_path ?? "";
  }).catch(() => {});
  const name = h("input", { name: "name", value: instance.name, required: true });
  const memory = h("input", { name: "memory_mb", type: "number", min: 0, max: 32768, value: instance.memory_mb ?? 0 });
  const choices = (control, pairs, current) => {
    for (const [value, label] of pairs) control.append(h("option", { value }, t(label)));
    control.value = current;
    return control;
  };
  const windowMode = choices(h("select", { name: "window_mode" }), WINDOW_MODES, options.window_mode ?? "default");
  const collector = choices(h("select", { name: "garbage_collector" }), COLLECTORS, options.garbage_collector ?? "auto");
  // Unset follows the launcher's own setting.
  const language = choices(h("select", { name: "auto_language" }), LANGUAGE_CHOICES,
    options.auto_language === true ? "true" : options.auto_language === false ? "false" : "");
  const signature = h("input", { name: "signature", maxlength: 10, value: options.signature ?? "", autocomplete: "off" });
  const autoJoin = h("input", { type: "checkbox", name: "auto_join", checked: !!options.auto_join });
  const address = h("input", { name: "server_address", value: options.server_address ?? "", placeholder: "mc.example.com:25565", autocomplete: "off", spellcheck: "false" });
  const agentRows = (options.agents ?? []).map((agent) => {
    const on = h("input", { type: "checkbox", name: "agent-enabled", checked: !!agent.enabled, "aria-label": t("启用 {name}", { name: agent.name ?? "" }) });
    const args = h("input", { name: "agent-args", value: agent.args ?? "", placeholder: t("参数（可选）"), "aria-label": t("{name} 的参数", { name: agent.name ?? "" }), autocomplete: "off", spellcheck: "false" });
    return { agent, on, args, row: h("li", { class: "item", dataset: { agent: agent.file ?? "" } }, h("label", { class: "check" }, on, h("span", { class: "name" }, agent.name ?? "")), args) };
  });
  const agents = h("ul", { class: "rows agents" }, agentRows.length ? agentRows.map((entry) => entry.row) : h("li", { class: "muted" }, t("还没有 Java 代理")));
  const addAgent = h("button", { type: "button", "data-action": "add-agent", onclick: async () => {
    const source = await api.choosePath({ title: t("选择 Java 代理"), filters: [{ name: t("Java 代理"), extensions: ["jar"] }] }).catch((e) => setStatus(status, errorText(e), true));
    if (!source) return;
    try {
      await api.importJavaAgent(instance.id, source);
      await showOptions(app, instance, target.parentElement ?? area);
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  } }, t("添加 Java 代理"));
  const save = h("button", { type: "submit", class: "primary" }, t("保存"));
  const form = h("form", { class: "stack", id: "launch-options" }, field(t("名称"), name), memoryField(t("内存（MB）"), memory, app.snapshot?.memory), field("Java", java),
    field(t("游戏窗口"), windowMode), field(t("垃圾回收器"), collector), field(t("游戏语言"), language),
    field(t("版本标识"), signature, t("游戏里显示的版本类型，最多 10 个字")),
    h("div", { class: "stack" }, h("label", { class: "check" }, autoJoin, t("启动后自动进入服务器")), field(t("服务器地址"), address)),
    h("div", {}, h("h3", {}, t("Java 代理")), agents, addAgent), status, h("div", { class: "actions" }, save));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    setStatus(status, "");
    try {
      await api.updateInstance(instance.id, name.value, Number(memory.value));
      await api.saveLaunchOptions(instance.id, {
        ...options,
        java_path: java.value,
        window_mode: windowMode.value,
        garbage_collector: collector.value,
        auto_language: language.value === "" ? null : language.value === "true",
        signature: signature.value,
        auto_join: autoJoin.checked,
        server_address: address.value,
        agents: agentRows.map(({ agent, on, args }) => ({ ...agent, enabled: on.checked, args: args.value })),
      });
      setStatus(status, t("已保存"));
      await app.refresh();
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  });
  target.replaceChildren(form);
}

// Deleting asks for the instance's name, typed; the page then sends the
// folder it already knows, which the core checks is still the instance's.
function confirmDelete(app, instance) {
  const typed = h("input", { name: "confirm-name", autocomplete: "off", spellcheck: "false", "aria-describedby": "delete-instance-what" });
  const { confirm } = confirmSheet("delete-instance", t("删除 {name}", { name: instance.name }),
    t("实例“{name}”和它的文件夹将被永久删除，其中的存档、模组和设置无法恢复。", { name: instance.name }), {
      action: "confirm-delete",
      label: t("删除"),
      armed: false,
      details: [h("code", { class: "path" }, instance.game_dir ?? ""), field(t("输入实例名称“{name}”以确认", { name: instance.name }), typed)],
      act: () => api.deleteInstance(instance.id, instance.game_dir ?? ""),
      async done() {
        selectInstance(null);
        await app.refresh();
      },
    });
  typed.addEventListener("input", () => { confirm.disabled = typed.value.trim() !== instance.name; });
  typed.focus();
}

// The instance the script starts, by its name, and the folder it is in;
// never the script's file name (the instance's id) nor the whole path.
function scriptNotice(instance, path) {
  const parts = String(path ?? "").split("/").filter(Boolean);
  return t("「{name}」的离线启动脚本已保存在数据文件夹的 {folder} 中", { name: instance.name, folder: parts.at(-2) ?? "" });
}

function detail(app, instance, kept) {
  // What the player opened (the log, the options) stays through a refresh.
  const area = h("div", { class: "detail-area", id: "instance-detail-area", dataset: { instance: instance.id } }, kept ?? []);
  const isRunning = running(app, instance.id);
  const modded = /fabric|quilt|forge/i.test(String(instance.loader ?? ""));
  const primary = isRunning
    ? h("button", { type: "button", class: "primary", "data-action": "stop", "data-touch-action": "task-cancel", onclick: () => runCommand(app, () => api.stopInstance(instance.id), () => app.refresh()) }, t("停止"))
    : h("button", { type: "button", class: "primary", "data-action": "launch", "data-touch-action": "launch", onclick: () => launch(app, instance) }, t("启动"));
  return h("section", { class: "detail", "aria-label": instance.name },
    h("header", {}, h("h2", {}, instance.name), h("span", { class: "muted" }, versionText(instance)), isRunning ? h("span", { class: "badge" }, t("运行中")) : null),
    h("div", { class: "actions wrap" },
      primary,
      h("button", { type: "button", "data-action": "open-folder", onclick: () => runCommand(app, () => api.openInstance(instance.id)) }, t("打开文件夹")),
      h("button", { type: "button", "data-action": "offline-script", onclick: () => runCommand(app, () => api.offlineLauncher(instance.id), (path) => app.notify(scriptNotice(instance, path), false, null, {
        label: t("打开文件夹"),
        name: "open-scripts-folder",
        // The same command shows the scripts' folder again (writing the same script).
        run: () => runCommand(app, () => api.offlineLauncher(instance.id)),
      })) }, t("离线启动脚本")),
      h("button", { type: "button", "data-action": "log", "data-touch-action": "task-show", onclick: () => showLog(app, instance, area) }, t("日志")),
      h("button", { type: "button", "data-action": "options", onclick: () => showOptions(app, instance, area) }, t("启动选项")),
      h("button", { type: "button", "data-action": "archive", onclick: () => runCommand(app, () => api.archiveInstance(instance.id), () => { selectInstance(null); app.refresh(); }) }, t("移出列表")),
      h("button", { type: "button", class: "danger", "data-action": "delete", onclick: () => confirmDelete(app, instance) }, t("删除"))),
    // The companion mod needs a loader; on a modded card it can be installed.
    isRunning || modded ? companionPanel(instance.id, modded) : null,
    area);
}

function render(app) {
  const root = document.getElementById("instances-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  const rows = list.map((instance) =>
    h("li", {}, h("button", { type: "button", class: instance.id === selected(app) ? "row selected" : "row", dataset: { manage: instance.id }, onclick: () => { selectInstance(instance.id); render(app); } },
      h("span", { class: "name" }, instance.name), h("span", { class: "muted" }, versionText(instance)),
      running(app, instance.id) ? h("span", { class: "badge" }, t("运行中")) : null)));
  const archives = (app.snapshot?.archives ?? []).map((instance) =>
    h("li", {}, h("span", {}, instance.name), h("button", { type: "button", class: "quiet", dataset: { restore: instance.id }, onclick: () => runCommand(app, () => api.restoreInstance(instance.id), () => app.refresh()) }, t("恢复"))));
  const current = list.find((i) => i.id === selected(app));
  const open = document.getElementById("instance-detail-area");
  const kept = open && open.dataset.instance === selected(app) ? [...open.childNodes] : null;
  root.replaceChildren(
    h("div", { class: "list-pane" },
      h("div", { class: "pane-head" }, h("h1", {}, t("实例")), h("div", { class: "actions" }, h("button", { type: "button", "data-action": "import", onclick: () => openImport(app) }, t("导入")), h("button", { type: "button", class: "primary", "data-action": "new-instance", "data-touch-action": "install", onclick: () => newInstanceDialog(app) }, t("新建")))),
      list.length ? h("ul", { class: "rows" }, rows)
        : h("p", { class: "muted" }, archives.length ? t("列表里没有实例；移出的实例可以在下面恢复。") : t("还没有实例，点“新建”安装一个。")),
      archives.length ? h("details", { open: list.length === 0 }, h("summary", {}, t("已移出的实例")), h("ul", { class: "rows" }, archives)) : null),
    ...(current ? [detail(app, current, kept)] : []));
  // A moved log view takes up its place again.
  for (const log of root.querySelectorAll("pre.log")) log.keepPlace?.();
}

export default {
  name: "instances",
  title: "实例",
  mount(main, app) {
    main.append(h("div", { class: "instances", id: "instances-page" }));
    render(app);
  },
  render,
  touchBar(app) {
    const current = (app.snapshot?.instances ?? []).find((i) => i.id === selected(app));
    const buttons = [{ action: "install", label: t("新建实例"), enabled: true, primary: false, token: "" }];
    if (current) {
      const on = running(app, current.id);
      buttons.unshift({ action: on ? "task-cancel" : "launch", label: on ? t("停止") : t("启动"), enabled: true, primary: true, token: current.id });
      buttons.push({ action: "task-show", label: t("日志"), enabled: true, primary: false, token: current.id });
    }
    return buttons;
  },
};
