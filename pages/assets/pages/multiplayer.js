// 联机: sharing a world with friends. 开房 hosts the world open in the game
// or a dedicated server from one of the instance's saves behind the relay, a
// direct address, P2P or 增强直连, and shows the code to hand out; 加入 joins
// a friend's room from a code; 房间 lists this launcher's rooms. Starting a
// room is a job in the task panel; its code arrives with the session event.
import * as api from "../api.js";
import { errorText, listen } from "../api.js";
import { keptMap } from "../store.js";
import { coreText, currentLanguage, t } from "../texts.js";
import { field, h, instancePicker, keptStatus, setStatus } from "../ui.js";
import { p2pProbe } from "./network.js";

const NETWORKS = [["relay", "中继服务器"], ["direct", "直连地址"], ["p2p", "点对点直连"], ["terracotta", "增强直连"]];
const P2P_METHODS = [["auto", "自动"], ["ipv6", "公网 IPv6"], ["upnp", "路由器 UPnP"]];
const MODES = [["world", "游戏中打开的世界"], ["server", "用存档开专用服务器"]];
const STATUSES = { preparing: "准备中", running: "运行中", "network-error": "联机入口失败", stopping: "正在停止", stopped: "已停止", disconnected: "已断开" };
const MODE_NAMES = { world: "世界", server: "专用服务器", join: "加入的房间" };

// Hosting jobs of this page by id, and their instance; the session events
// and job reports that came before the job's id reached the page.
const hostingJobs = () => keptMap("multiplayer.jobs");
const earlySessions = () => keptMap("multiplayer.early");

const hostLine = () => keptStatus("multiplayer-host");
const joinLine = () => keptStatus("multiplayer-join");
const roomsLine = () => keptStatus("multiplayer-rooms");

const known = (value) => value !== null && value !== undefined && value !== "";
const options = (pairs, selected) => pairs.map(([value, label]) => h("option", { value, selected: value === selected }, t(label)));

// A code or an address as text, with a button that copies it.
function copyable(value, name) {
  const shown = h("input", { readonly: true, value, spellcheck: "false", dataset: { field: name }, "aria-label": name === "code" ? t("联机码") : t("连接地址") });
  const copy = h("button", { type: "button", "data-action": `copy-${name}`, onclick: async () => {
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      shown.select();
      document.execCommand("copy");
    }
    copy.textContent = t("已复制");
    setTimeout(() => (copy.textContent = t("复制")), 2000);
  } }, t("复制"));
  return h("div", { class: "inline" }, shown, copy);
}

function expiryText(seconds) {
  const at = Number(seconds) * 1000;
  return at > 0 ? new Date(at).toLocaleString(currentLanguage()) : "—";
}

// The room a hosting job opened: its code to hand out and the address.
function showHosted(session) {
  const target = document.getElementById("multiplayer-hosted");
  if (!target) return;
  target.replaceChildren(h("h3", {}, t("房间已开好")),
    h("p", { class: "muted" }, t("把联机码发给好友，让他们在“加入”里粘贴。")),
    field(t("联机码"), copyable(String(session.code ?? ""), "code")),
    h("dl", { class: "facts" }, h("dt", {}, t("本机地址")), h("dd", { dataset: { field: "address" } }, String(session.address ?? ""))));
  target.hidden = false;
}

function hostingStarted(job, instanceId) {
  if (typeof job !== "string") return;
  hostingJobs().set(job, instanceId);
  const early = earlySessions().get(job);
  if (!early) return;
  earlySessions().delete(job);
  if (early.session) sessionArrived(early.session);
  if (early.report) hostingReport(early.report);
}

function sessionArrived(session) {
  const id = String(session?.id ?? "");
  if (!hostingJobs().has(id)) {
    if (earlySessions().size > 32) earlySessions().clear();
    earlySessions().set(id, { ...earlySessions().get(id), session });
    return;
  }
  setStatus(hostLine(), "");
  showHosted(session);
  document.getElementById("multiplayer-rooms")?.dispatchEvent(new Event("rooms-reload"));
}

// The ended job's failure is the hosting form's line.
function hostingReport(job) {
  if (!job?.done) return;
  if (!hostingJobs().has(job.id)) {
    if (earlySessions().size > 32) earlySessions().clear();
    earlySessions().set(job.id, { ...earlySessions().get(job.id), report: job });
    return;
  }
  hostingJobs().delete(job.id);
  if (job.error) setStatus(hostLine(), coreText(job.error), true);
  document.getElementById("multiplayer-rooms")?.dispatchEvent(new Event("rooms-reload"));
}

// What 增强直连 needs: its component, downloaded on first use.
async function terracottaFacts(target) {
  target.replaceChildren(h("p", { class: "muted" }, t("正在检测…")));
  try {
    const status = await api.terracottaStatus();
    const mb = Math.round(Number(status?.archive_bytes ?? 0) / 1048576);
    const state = status?.cached === true ? t("已下载") : mb > 0 ? t("首次使用时下载（约 {mb} MB）", { mb }) : t("首次使用时下载");
    target.replaceChildren(h("dl", { class: "facts" },
      h("dt", {}, t("增强直连组件")), h("dd", { dataset: { field: "terracotta" } }, `${String(status?.version ?? "")} · ${state}`)),
      h("p", { class: "muted" }, t("只能用于游戏中打开的世界；不经过中继。")));
  } catch (error) {
    target.replaceChildren(h("p", { class: "status failed" }, errorText(error)));
  }
}

function hostForm(app, list) {
  const status = hostLine();
  const instance = instancePicker("host-instance", list, () => loadWorlds());
  const mode = h("select", { name: "host-mode" }, options(MODES, "world"));
  const world = h("select", { name: "host-world" });
  const network = h("select", { name: "host-network" }, options(NETWORKS, "relay"));
  const address = h("input", { name: "host-address", autocomplete: "off", spellcheck: "false", placeholder: "mc.example.com", maxlength: 253 });
  const method = h("select", { name: "host-p2p-method" }, options(P2P_METHODS, "auto"));
  const port = h("input", { name: "host-port", type: "number", min: 0, max: 65535, value: 0, required: true });
  const players = h("input", { name: "host-players", type: "number", min: 1, max: 20, value: 8, required: true });
  const memory = h("input", { name: "host-memory", type: "number", min: 0, max: 32768, value: 0, required: true });
  const eula = h("input", { type: "checkbox", name: "host-eula" });
  const offline = h("input", { type: "checkbox", name: "host-offline" });
  const advice = h("small", { class: "muted", dataset: { field: "advice" } });
  const recommend = h("button", { type: "button", "data-action": "host-recommend", onclick: async () => {
    recommend.disabled = true;
    advice.textContent = t("正在计算…");
    try {
      const answer = await api.multiplayerRecommend(instance.value, mode.value);
      players.value = String(answer?.max_players ?? players.value);
      memory.value = String(answer?.memory_mb ?? memory.value);
      advice.textContent = coreText(String(answer?.reason ?? ""));
    } catch (error) {
      advice.textContent = errorText(error);
    } finally {
      recommend.disabled = false;
    }
  } }, t("建议"));
  const anyone = h("small", { class: "warning", role: "status", dataset: { field: "direct-warning" } });
  const worldField = field(t("所选存档"), world);
  const addressField = field(t("好友连接的地址"), address, t("公网 IP 或域名，不含端口"));
  const methodField = field(t("点对点方式"), method);
  const probe = h("div", { class: "stack", id: "multiplayer-probe" });
  const probeButton = h("div", { class: "actions" }, h("button", { type: "button", "data-action": "host-p2p-probe", onclick: () => probe.replaceChildren(p2pProbe()) }, t("检测点对点")));
  const terracotta = h("div", { id: "multiplayer-terracotta" });
  const serverOnly = h("div", { class: "stack" },
    h("label", { class: "check" }, eula, t("我同意游戏的最终用户许可协议（EULA）")),
    h("label", { class: "check" }, offline, t("允许离线身份（不验证正版账号）")));
  const loadWorlds = async () => {
    world.replaceChildren();
    if (mode.value !== "server") return;
    try {
      const saves = await api.listWorlds(instance.value);
      world.replaceChildren(...(Array.isArray(saves) ? saves : []).map((save) => h("option", { value: String(save.folder ?? "") }, String(save.name || save.folder || ""))));
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  };
  const update = () => {
    const server = mode.value === "server";
    worldField.hidden = !server;
    serverOnly.hidden = !server;
    addressField.hidden = network.value !== "direct";
    address.required = network.value === "direct";
    methodField.hidden = probeButton.hidden = probe.hidden = network.value !== "p2p";
    terracotta.hidden = network.value !== "terracotta";
    anyone.textContent = network.value === "direct" && (!server || offline.checked)
      ? t("直连地址没有任何保护：能访问这个地址的人都可以用任意名字进入。") : "";
  };
  mode.addEventListener("change", () => { update(); loadWorlds(); });
  network.addEventListener("change", () => {
    update();
    if (network.value === "terracotta") terracottaFacts(terracotta);
  });
  offline.addEventListener("change", update);
  const start = h("button", { type: "submit", class: "primary", "data-action": "host-start", "data-touch-action": "multiplayer" }, t("开房"));
  const hosted = h("div", { class: "stack", id: "multiplayer-hosted", hidden: true });
  const form = h("form", { class: "stack", id: "multiplayer-host", "aria-label": t("开房") }, h("h2", {}, t("开房")),
    field(t("所选实例"), instance), field(t("开房方式"), mode), worldField,
    field(t("联机方式"), network), addressField, methodField, probeButton, probe, terracotta,
    field(t("端口"), port, t("世界：模组无法开放局域网时使用的端口；服务器：0 = 自动")),
    field(t("最多人数"), players),
    field(t("服务器内存（MB）"), memory, t("0 = 自动")),
    h("div", { class: "actions" }, recommend), advice,
    serverOnly, anyone, status, h("div", { class: "actions" }, start), hosted);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const server = mode.value === "server";
    if (server && !world.value) return setStatus(status, t("这个实例还没有存档"), true);
    if (server && !eula.checked) return setStatus(status, t("开专用服务器需要先同意 EULA"), true);
    const request = {
      instance: instance.value,
      mode: mode.value,
      network: network.value,
      world: server ? world.value : null,
      port: Number(port.value),
      max_players: Number(players.value),
      memory_mb: Number(memory.value),
      address: network.value === "direct" ? address.value.trim() : null,
      accept_eula: server && eula.checked,
      offline_identity: server && offline.checked,
      p2p_method: method.value,
    };
    start.disabled = true;
    hosted.hidden = true;
    setStatus(status, "");
    try {
      const job = await api.multiplayerStart(request);
      setStatus(status, t("正在开房，进度见任务面板"));
      hostingStarted(job, request.instance);
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      start.disabled = false;
    }
  });
  update();
  loadWorlds();
  return form;
}

function joinForm(app, list) {
  const status = joinLine();
  const instance = instancePicker("join-instance", list);
  const code = h("input", { name: "join-code", required: true, autocomplete: "off", spellcheck: "false", placeholder: "VL1-… / VLT1-… / U/…" });
  const join = h("button", { type: "submit", class: "primary", "data-action": "join-start" }, t("加入"));
  const cancel = h("button", { type: "button", "data-action": "join-cancel", disabled: true, onclick: async () => {
    try {
      await api.multiplayerCancelJoin(instance.value);
      setStatus(status, t("正在取消…"));
    } catch (error) {
      setStatus(status, errorText(error), true);
    }
  } }, t("取消"));
  const joined = h("div", { class: "stack", id: "multiplayer-joined", hidden: true });
  const form = h("form", { class: "stack", id: "multiplayer-join", "aria-label": t("加入") }, h("h2", {}, t("加入")),
    field(t("所选实例"), instance, t("需要与房主相同的游戏版本")), field(t("联机码"), code),
    status, h("div", { class: "actions" }, join, cancel), joined);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    join.disabled = true;
    cancel.disabled = false;
    joined.hidden = true;
    setStatus(status, t("正在连接…"));
    try {
      const answer = await api.multiplayerJoin(instance.value, code.value.trim());
      setStatus(status, "");
      joined.replaceChildren(h("h3", {}, t("已加入房间")),
        field(t("连接地址"), copyable(String(answer?.address ?? ""), "address")),
        h("p", { dataset: { field: "added_to_game" } },
          answer?.added_to_game === true ? t("已添加到游戏的多人游戏列表") : t("游戏未添加服务器条目：请在多人游戏中手动添加此地址")),
        known(answer?.note) ? h("p", { class: "muted", dataset: { field: "note" } }, coreText(String(answer.note))) : null);
      joined.hidden = false;
      document.getElementById("multiplayer-rooms")?.dispatchEvent(new Event("rooms-reload"));
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      join.disabled = false;
      cancel.disabled = true;
    }
  });
  return form;
}

function roomRow(room, names, reload) {
  const id = String(room?.id ?? "");
  const stop = h("button", { type: "button", class: "danger", "data-action": "room-stop", onclick: async () => {
    stop.disabled = true;
    try {
      await api.multiplayerStop(id);
    } catch (error) {
      setStatus(roomsLine(), errorText(error), true);
    }
    reload();
  } }, t("停止"));
  const network = NETWORKS.find(([value]) => value === room?.network)?.[1];
  const facts = [
    [t("状态"), "status", t(STATUSES[room?.status] ?? "") || String(room?.status ?? "")],
    [t("地址"), "address", String(room?.address ?? "") || "—"],
    [t("有效期至"), "expires", expiryText(room?.expires)],
  ];
  return h("li", { class: "stack", dataset: { room: id, status: String(room?.status ?? "") } },
    h("div", { class: "name" }, h("span", {}, `${names.get(room?.instance) ?? String(room?.instance ?? "")} · ${t(MODE_NAMES[room?.mode] ?? "")} · ${network ? t(network) : String(room?.network ?? "")}`)),
    h("dl", { class: "facts" }, facts.flatMap(([label, key, value]) => [h("dt", {}, label), h("dd", { dataset: { field: key } }, value)])),
    known(room?.code) ? field(t("联机码"), copyable(String(room.code), "code")) : null,
    known(room?.error) ? h("p", { class: "status failed", dataset: { field: "error" } }, coreText(String(room.error))) : null,
    ["stopped", "disconnected"].includes(room?.status) ? null : h("div", { class: "actions" }, stop));
}

function roomsArea(list) {
  const names = new Map(list.map((i) => [i.id, i.name]));
  const rows = h("div", {});
  let asked = 0;
  const reload = async () => {
    const mine = ++asked;
    try {
      const rooms = await api.multiplayerSessions();
      if (mine !== asked) return;
      const shown = Array.isArray(rooms) ? rooms : [];
      rows.replaceChildren(shown.length ? h("ul", { class: "rows rooms" }, shown.map((room) => roomRow(room, names, reload))) : h("p", { class: "muted" }, t("还没有房间")));
    } catch (error) {
      if (mine === asked) setStatus(roomsLine(), errorText(error), true);
    }
  };
  const area = h("section", { class: "stack", id: "multiplayer-rooms", "aria-label": t("房间") },
    h("div", { class: "pane-head" }, h("h2", {}, t("房间")), h("button", { type: "button", "data-action": "rooms-refresh", onclick: reload }, t("刷新"))),
    roomsLine(), rows);
  area.addEventListener("rooms-reload", reload);
  reload();
  return area;
}

function render(app) {
  const root = document.getElementById("multiplayer-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  if (list.length === 0) {
    root.replaceChildren(h("h1", {}, t("联机")), h("p", { class: "muted" }, t("先在“实例”页新建一个实例。")), roomsArea(list));
    return;
  }
  root.replaceChildren(h("h1", {}, t("联机")), hostForm(app, list), joinForm(app, list), roomsArea(list));
}

export default {
  name: "multiplayer",
  title: "联机",
  mount(main, app) {
    main.append(h("section", { class: "page-body narrow", id: "multiplayer-page" }));
    render(app);
  },
  // The session events come whichever page is in front.
  start(app) {
    listen("multiplayer-session", (session) => sessionArrived(session));
    listen("multiplayer-peer-progress", (progress) => {
      const message = coreText(String(progress?.message ?? ""));
      if (!message) return;
      const line = progress?.job ? hostLine() : joinLine();
      if (!line.classList.contains("failed")) setStatus(line, message);
    });
    listen("multiplayer-shutdown-error", (payload) => app.notify(coreText(typeof payload === "string" ? payload : String(payload?.message ?? payload?.error ?? "")), true));
  },
  job(app, job) {
    hostingReport(job);
  },
  render() {
    // The forms keep what the player typed through a refresh.
  },
  touchBar() {
    return [{ action: "multiplayer", label: t("开房"), enabled: true, primary: true, token: "" }];
  },
};
