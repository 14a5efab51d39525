// 服务器: a game server's status as a card.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { coreText, t } from "../texts.js";
import { field, h, setStatus, statusLine } from "../ui.js";

const FORMATS = ["bold", "italic", "underlined", "strikethrough", "obfuscated"];

// The description's runs as lines of styled text nodes: each run's colour
// only when it reads "#RRGGBB", its formats as classes, its text as text.
function styledLines(status) {
  const runs = Array.isArray(status?.description_runs) ? status.description_runs : null;
  if (!runs) return String(status?.description ?? "").split("\n").map((line) => [line]);
  const lines = [[]];
  for (const run of runs) {
    if (typeof run?.text !== "string") continue;
    run.text.split("\n").forEach((piece, index) => {
      if (index > 0) lines.push([]);
      if (!piece) return;
      const span = h("span", { class: FORMATS.filter((format) => run[format] === true).map((format) => `mc-${format}`).join(" ") || undefined }, piece);
      if (typeof run.color === "string" && /^#[0-9A-Fa-f]{6}$/.test(run.color)) span.style.color = run.color;
      lines.at(-1).push(span);
    });
  }
  return lines;
}

const lineText = (line) => line.map((part) => (typeof part === "string" ? part : part.textContent)).join("");

// The answer as a card: the icon when the server sent one, its title and
// the rest of its description in their colours, version, players with the
// sample names and the latency; the answer's note as a small hint.
function showStatus(target, status) {
  const lines = styledLines(status);
  // The title is the description's first line that is not blank: the card shows it once.
  const first = lines.findIndex((line) => lineText(line).trim() !== "");
  const titleLine = first >= 0 ? lines[first] : [status?.title ?? ""];
  const title = lineText(titleLine);
  const restLines = first >= 0 ? lines.slice(first + 1) : [];
  while (restLines.length && lineText(restLines.at(-1)).trim() === "") restLines.pop();
  const rest = restLines.flatMap((line, index) => (index > 0 ? ["\n", ...line] : line));
  // The core drew the icon again from the server's picture: only its own PNG shows.
  const icon = typeof status?.favicon === "string" && status.favicon.startsWith("data:image/png;base64,")
    ? h("img", { class: "server-icon", src: status.favicon, alt: t("服务器图标"), width: 64, height: 64 })
    : h("div", { class: "server-icon", "aria-hidden": "true" });
  const known = (value) => value !== null && value !== undefined && value !== "";
  const players = known(status?.online_players)
    ? [h("span", { dataset: { field: "online_players" } }, String(status.online_players)), " / ",
       h("span", { dataset: { field: "max_players" } }, known(status?.max_players) ? String(status.max_players) : "?")]
    : ["—"];
  const names = (status?.sample_players ?? []).filter((name) => typeof name === "string" && name);
  const facts = [
    [t("版本"), known(status?.version)
      ? [h("span", { dataset: { field: "version" } }, String(status.version)),
         known(status?.protocol) ? h("span", { class: "muted" }, " · ", t("协议"), " ", h("span", { dataset: { field: "protocol" } }, String(status.protocol))) : null]
      : ["—"]],
    [t("在线玩家"), [...players, names.length ? h("span", { class: "muted" }, " · ", h("span", { dataset: { field: "sample_players" } }, names.join(t("、")))) : null]],
    [t("延迟"), known(status?.status_latency_ms) ? [h("span", { dataset: { field: "status_latency_ms" } }, String(status.status_latency_ms)), " ms"] : ["—"]],
  ];
  target.replaceChildren(h("article", { class: "server-card", "aria-label": title },
    icon,
    h("div", { class: "stack" },
      h("div", { class: "motd-panel" },
        h("h2", { dataset: { field: "title" } }, titleLine),
        rest.length ? h("p", { class: "motd", dataset: { field: "description" } }, rest) : null),
      h("dl", { class: "facts" }, facts.flatMap(([label, value]) => [h("dt", {}, label), h("dd", {}, value)])),
      status?.note ? h("small", { class: "muted", dataset: { field: "note" } }, coreText(status.note)) : null)));
}

export default {
  name: "servers",
  title: "服务器",
  mount(main, app) {
    const address = h("input", { name: "address", required: true, placeholder: "mc.example.com:25565", autocomplete: "off" });
    const status = statusLine();
    const result = h("div", { id: "server-status" });
    const check = h("button", { type: "submit", class: "primary", "data-touch-action": "multiplayer" }, t("查询"));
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
    return [{ action: "multiplayer", label: t("查询服务器"), enabled: true, primary: true, token: "" }];
  },
};
