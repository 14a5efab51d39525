// 服务器: a game server's status, every field of the answer shown.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { t } from "../texts.js";
import { field, h, setStatus, statusLine } from "../ui.js";

const LABELS = {
  online: "在线",
  address: "地址",
  host: "主机",
  port: "端口",
  version: "版本",
  protocol: "协议",
  players_online: "在线玩家",
  players_max: "最大玩家",
  players: "玩家",
  motd: "简介",
  description: "简介",
  latency_ms: "延迟（毫秒）",
  favicon: "图标",
};

function describe(value) {
  if (value === null || value === undefined) return "—";
  if (typeof value === "boolean") return value ? t("是") : t("否");
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function showStatus(target, status) {
  const rows = [];
  for (const [key, value] of Object.entries(status ?? {})) {
    const content = key === "favicon" && typeof value === "string" && value.startsWith("data:image/")
      ? h("img", { src: value, alt: t("服务器图标"), width: 64, height: 64 })
      : describe(value);
    rows.push(h("dt", {}, LABELS[key] ? t(LABELS[key]) : key), h("dd", { dataset: { field: key } }, content));
  }
  target.replaceChildren(h("dl", { class: "facts" }, rows));
}

export default {
  name: "servers",
  title: "服务器",
  mount(main, app) {
    const address = h("input", { name: "address", required: true, placeholder: "mc.example.com:25565", autocomplete: "off" });
    const status = statusLine();
    const result = h("div", { id: "server-status" });
    const check = h("button", { type: "submit", class: "primary", "data-touch-action": "check" }, t("查询"));
    const form = h("form", { class: "stack narrow" }, field(t("服务器地址"), address), h("div", { class: "actions" }, check), status);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      check.disabled = true;
      setStatus(status, t("正在查询…"));
      result.replaceChildren();
      try {
        showStatus(result, await api.serverStatus(address.value.trim()));
        setStatus(status, "");
      } catch (error) {
        setStatus(status, errorText(error), true);
      } finally {
        check.disabled = false;
      }
    });
    main.append(h("section", { class: "page-body" }, h("h1", {}, t("服务器")), form, result));
  },
  touchBar() {
    return [{ action: "check", label: t("查询服务器"), enabled: true, primary: true, token: "" }];
  },
};
