// 网络: what the launcher can use for playing together — the local address
// and the relay's health, and the direct entrances (addresses, the UPnP
// gateway and its outside address). Both checks run at once; each result
// shows as soon as it comes, the core's notes as they came.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { coreText, t } from "../texts.js";
import { h, setStatus, statusLine } from "../ui.js";

const known = (value) => value !== null && value !== undefined && value !== "";

// A list of facts; each value carries its member's name for tests and tools.
function facts(rows) {
  return h("dl", { class: "facts" },
    rows.flatMap(([label, key, value]) => [h("dt", {}, label), h("dd", { dataset: { field: key } }, value)]));
}

function relayFacts(answer, skipped) {
  let relay;
  if (skipped) relay = t("未检测");
  else if (answer?.relay_ready === true)
    relay = known(answer.relay_latency_ms) ? t("可用，延迟 {ms} ms", { ms: answer.relay_latency_ms }) : t("可用");
  else relay = known(answer?.relay_error) ? coreText(String(answer.relay_error)) : t("不可用");
  return [
    facts([
      [t("本机地址"), "local_address", known(answer?.local_address) ? String(answer.local_address) : t("无")],
      [t("中继服务"), "relay", relay],
    ]),
    known(answer?.note) ? h("p", { class: "muted", dataset: { field: "note" } }, coreText(String(answer.note))) : null,
  ];
}

function directFacts(answer) {
  const list = (values) => {
    const shown = (Array.isArray(values) ? values : []).filter((value) => typeof value === "string" && value);
    return shown.length ? shown.join(t("、")) : t("无");
  };
  const external = known(answer?.external_ip)
    ? `${answer.external_ip} ${answer.external_ip_public === true ? t("（公网）") : t("（内网）")}`
    : t("无");
  return [
    facts([
      [t("IPv4 地址"), "local_addresses", list(answer?.local_addresses)],
      [t("公网 IPv6"), "public_ipv6", list(answer?.public_ipv6)],
      [t("UPnP 网关"), "upnp_available", answer?.upnp_available === true ? t("已发现") : t("未发现")],
      [t("网关外部地址"), "external_ip", external],
    ]),
    known(answer?.note) ? h("p", { class: "muted", dataset: { field: "note" } }, coreText(String(answer.note))) : null,
  ];
}

// One result area: a heading, then the answer or the core's refusal.
function area(id, title) {
  const body = h("div", { class: "stack" });
  const status = statusLine();
  return { body, status, element: h("section", { class: "stack", id, "aria-label": title }, h("h2", {}, title), status, body) };
}

async function fill(target, load, show) {
  setStatus(target.status, t("正在检测…"));
  target.body.replaceChildren();
  try {
    const answer = await load();
    target.body.replaceChildren(...show(answer).filter(Boolean));
    setStatus(target.status, "");
  } catch (error) {
    setStatus(target.status, errorText(error), true);
  }
}

// The direct entrances checked once, for a page that offers P2P hosting.
export function p2pProbe() {
  const direct = area("network-direct", t("点对点"));
  fill(direct, () => api.p2pNetwork(), directFacts);
  return direct.element;
}

export default {
  name: "network",
  title: "网络",
  mount(main) {
    const p2pOnly = h("input", { type: "checkbox", name: "skip_relay" });
    const check = h("button", { type: "submit", class: "primary", "data-touch-action": "multiplayer" }, t("检测网络"));
    const relay = area("network-relay", t("本机与中继"));
    const direct = area("network-direct", t("点对点"));
    const form = h("form", { class: "stack narrow" },
      h("p", { class: "muted" }, t("检测本机地址、中继服务和路由器，看看哪种联机方式可用。")),
      h("label", { class: "check" }, p2pOnly, t("只检测点对点")),
      h("div", { class: "actions" }, check));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      check.disabled = true;
      results.hidden = false;
      const skipped = p2pOnly.checked;
      await Promise.all([
        fill(relay, () => api.multiplayerNetwork(skipped), (answer) => relayFacts(answer, skipped)),
        fill(direct, () => api.p2pNetwork(), directFacts),
      ]);
      check.disabled = false;
    });
    // Nothing to show before the first check.
    const results = h("div", { class: "narrow", id: "network-results", hidden: true }, relay.element, direct.element);
    main.append(h("section", { class: "page-body" }, h("h1", {}, t("网络")), form, results));
  },
  touchBar() {
    return [{ action: "multiplayer", label: t("检测网络"), enabled: true, primary: true, token: "" }];
  },
};
