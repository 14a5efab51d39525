// The running game's companion mod, on its instance's card: whether the mod
// answers, opening the world to LAN and closing it, and adding a server to
// the game's list. All of it shows only once the core reports the game's
// bridge file; before that the card says nothing of a mod that may not be
// there. The mod's own refusals and the core's sentences when it does not
// answer are shown as they came.
import * as api from "./api.js";
import { errorText } from "./api.js";
import { coreText, t } from "./texts.js";
import { field, h, keptStatus, setStatus } from "./ui.js";

// The companion mod the bridge talks to, found in the catalogue by its name.
const COMPANION = "Vantlock_game";

// The mod answers {"ok": false, "error": "..."} when it refuses.
function refusal(reply) {
  return reply && typeof reply === "object" && reply.ok === false ? (reply.error === undefined ? t("模组拒绝了这个请求") : coreText(String(reply.error))) : null;
}

async function ask(line, work, done) {
  setStatus(line, "");
  try {
    const reply = await work();
    const refused = refusal(reply);
    if (refused) return setStatus(line, refused, true);
    setStatus(line, done(reply));
  } catch (error) {
    setStatus(line, errorText(error), true);
  }
}

// Reads the bridge until the mod has announced itself, then asks it once.
async function watch(instanceId, panel, bridge, health, controls) {
  if (!panel.isConnected) return;
  let status;
  try {
    status = await api.gameBridgeStatus(instanceId);
  } catch (error) {
    bridge.hidden = false;
    setStatus(health, errorText(error), true);
    return;
  }
  if (!status?.ready) {
    setStatus(health, "");
    bridge.hidden = true;
    controls.hidden = true;
    panel.dataset.ready = "false";
    panel.querySelector("[data-action=companion-find]")?.removeAttribute("hidden");
    // The mod writes its file a moment after the game started.
    if (status?.running) setTimeout(() => watch(instanceId, panel, bridge, health, controls), 1500);
    return;
  }
  bridge.hidden = false;
  try {
    const state = await api.gameBridgeState(instanceId);
    const refused = refusal(state);
    if (refused) return setStatus(health, refused, true);
    setStatus(health, t("已连接游戏内模组 {mod}", { mod: status.mod ?? "" }));
    panel.dataset.ready = "true";
    controls.hidden = false;
    panel.querySelector("[data-action=companion-find]")?.setAttribute("hidden", "");
  } catch (error) {
    setStatus(health, errorText(error), true);
  }
}

// Finds the companion mod by its name and installs it into the instance;
// it works from the game's next start.
function installByName(instanceId) {
  const line = keptStatus(`companion-install-${instanceId}`);
  const found = h("div", { class: "actions wrap" });
  const find = h("button", { type: "button", "data-action": "companion-find", hidden: true, onclick: async () => {
    setStatus(line, t("正在查找…"));
    try {
      const answer = await api.searchByName(COMPANION, "mods");
      const hits = answer?.hits ?? [];
      const wanted = COMPANION.toLowerCase().replace(/[_\s-]/g, "");
      const hit = hits.find((entry) => [entry.slug, entry.title].some((name) => String(name ?? "").toLowerCase().replace(/[_\s-]/g, "") === wanted)) ?? hits[0];
      if (!hit) return setStatus(line, t("目录里没有找到 {name}", { name: COMPANION }), true);
      setStatus(line, "");
      const install = h("button", { type: "button", class: "primary", "data-action": "companion-install", onclick: async () => {
        install.disabled = true;
        setStatus(line, t("正在安装…"));
        try {
          const message = await api.installByName(instanceId, "mods", COMPANION, hit.project_id);
          setStatus(line, typeof message === "string" && message ? message : t("已安装，下次启动游戏时生效"));
        } catch (error) {
          setStatus(line, errorText(error), true);
          install.disabled = false;
        }
      } }, t("安装 {name}", { name: hit.title ?? hit.slug ?? COMPANION }));
      found.replaceChildren(h("span", { class: "muted" }, hit.description ?? ""), install);
    } catch (error) {
      setStatus(line, errorText(error), true);
    }
  } }, t("查找并安装游戏内模组"));
  return h("div", { class: "stack" }, find, found, line);
}

// `modded`: the card's loader can load the mod, so it may be found and installed.
export function companionPanel(instanceId, modded) {
  const health = keptStatus(`bridge-health-${instanceId}`);
  const line = keptStatus(`bridge-${instanceId}`);
  const openLan = h("button", { type: "button", "data-action": "open-lan", onclick: () =>
    ask(line, () => api.gameBridgeOpenLan(instanceId), (reply) =>
      Number(reply?.port) > 0 ? t("已对局域网开放，端口 {port}", { port: reply.port }) : t("已对局域网开放")) }, t("对局域网开放"));
  const closeLan = h("button", { type: "button", "data-action": "close-lan", onclick: () =>
    ask(line, () => api.gameBridgeCloseLan(instanceId), () => t("已关闭局域网")) }, t("关闭局域网"));
  const address = h("input", { name: "bridge-server-address", required: true, placeholder: "mc.example.com:25565", autocomplete: "off", spellcheck: "false" });
  const name = h("input", { name: "bridge-server-name", maxlength: 80, autocomplete: "off", placeholder: t("可不填") });
  const add = h("button", { type: "submit", "data-action": "add-server" }, t("添加服务器"));
  const form = h("form", { class: "actions wrap" }, field(t("服务器地址"), address), field(t("名称"), name), add);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const shown = name.value.trim() || address.value.trim();
    ask(line, () => api.gameBridgeAddServer(instanceId, address.value, name.value.trim() ? name.value : null),
      () => t("已把 {name} 加入游戏的服务器列表", { name: shown }));
  });
  const controls = h("div", { class: "stack", hidden: true }, h("div", { class: "actions wrap" }, openLan, closeLan), form, line);
  const bridge = h("div", { class: "stack", hidden: true }, h("h3", {}, t("游戏内模组")), health, controls);
  const panel = h("section", { class: "stack companion", id: "game-bridge", "aria-label": t("游戏内模组") }, bridge, modded ? installByName(instanceId) : null);
  setTimeout(() => watch(instanceId, panel, bridge, health, controls));
  return panel;
}
