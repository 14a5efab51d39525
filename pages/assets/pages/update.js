// 软件更新 of 设置: a check with the update service and what it found,
// installing it (at once, or for a silent update prepared for the next quit),
// the state of a prepared update with its last failure, and stopping a download.
import * as api from "../api.js";
import { errorText, listen } from "../api.js";
import { t } from "../texts.js";
import { h, setStatus } from "../ui.js";

const PHASES = {
  idle: "没有准备中的更新",
  downloading: "正在下载更新…",
  verifying: "正在校验更新…",
  installing: "正在安装更新…",
  restarting: "正在重新启动…",
  ready: "更新已准备好",
  error: "更新准备失败",
};
// A download can be stopped until its installation begins.
const STOPPABLE = new Set(["downloading", "verifying"]);
// While an update is on its way or ready, that is what the section says.
const UNDER_WAY = new Set(["downloading", "verifying", "installing", "restarting", "ready"]);

// The last state the core gave, the steps of an install the player started
// ("software-update-progress"), and the mounted section that shows them.
let prepared = null;
let installing = null;
let showPrepared = null;
let listening = false;

function list(items) {
  return h("ul", { class: "update-notes" }, (items ?? []).map((item) => h("li", {}, String(item))));
}

function found(status) {
  const current = String(status?.current_version ?? "");
  if (!status?.available) return [h("p", { "data-update": "latest" }, t("已是最新版本（{version}）", { version: current }))];
  const parts = [
    status.force_update ? h("p", { class: "update-banner", role: "alert" }, t("这是强制更新，请尽快安装新版本。")) : null,
    h("p", { "data-update": "available" }, h("strong", {}, t("发现新版本 {version}", { version: String(status.latest_version ?? "") })),
      " ", h("span", { class: "muted" }, t("当前版本 {version}", { version: current }))),
  ];
  if (status.release_notes?.length) parts.push(h("h3", {}, t("更新内容")), list(status.release_notes));
  if (status.release_history?.length) {
    parts.push(h("h3", {}, t("版本记录")));
    for (const entry of status.release_history) parts.push(h("h4", {}, String(entry?.version ?? "")), list(entry?.changes));
  }
  return parts;
}

export function updateSection() {
  const result = h("div", { class: "stack", id: "update-result" });
  // Its own line: the form's status line stays the one for saving.
  const status = h("p", { class: "provider-status", role: "status", id: "update-status" });
  const phase = h("p", { id: "update-phase" });
  const progress = h("progress", { hidden: true });
  const failure = h("p", { class: "provider-status failed", id: "update-failure" });
  const cancel = h("button", { type: "button", "data-action": "update-cancel", hidden: true, onclick: async () => {
    cancel.disabled = true;
    setStatus(status, t("正在取消…"));
    try {
      await api.cancelSoftwareUpdate();
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      cancel.disabled = false;
    }
  } }, t("取消"));
  // Shown once a check found a newer version.
  const install = h("button", { type: "button", class: "primary", "data-action": "update-install", hidden: true, onclick: async () => {
    install.disabled = true;
    setStatus(status, t("正在准备更新…"));
    try {
      await api.installSoftwareUpdate();
      // A silent update waits for the quit; a normal one restarts the launcher.
      setStatus(status, offeredSilent ? t("更新将在退出启动器后安装。") : "");
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      install.disabled = false;
    }
  } }, t("立即更新"));
  let offeredSilent = false;
  // The last check's answer; null before the player checked.
  let checked = null;
  const check = h("button", { type: "button", "data-action": "update-check", onclick: async () => {
    check.disabled = true;
    setStatus(status, t("正在检查更新…"));
    try {
      const answer = await api.checkSoftwareUpdate();
      result.replaceChildren(...found(answer).filter(Boolean));
      checked = answer ?? {};
      offeredSilent = Boolean(answer?.silent_update);
      setStatus(status, "");
      showPrepared();
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      check.disabled = false;
    }
  } }, t("检查更新"));
  const section = h("fieldset", { class: "stack", id: "software-update" }, h("legend", {}, t("软件更新")),
    phase, progress, failure, result, status, h("div", { class: "actions" }, check, install, cancel));

  showPrepared = () => {
    // A player's install shows its own steps until it ends.
    const state = installing && installing.phase !== "idle" ? installing : (prepared ?? {});
    const words = PHASES[state.phase] ?? PHASES.idle;
    phase.textContent = state.version ? `${t(words)} · ${String(state.version)}` : t(words);
    // One state at a time: "nothing is being prepared" only until a check
    // answered, and what a check found only while nothing is under way.
    const underWay = UNDER_WAY.has(state.phase);
    phase.hidden = checked !== null && words === PHASES.idle;
    result.hidden = underWay;
    install.hidden = !checked?.available || underWay;
    const running = STOPPABLE.has(state.phase);
    cancel.hidden = !running;
    progress.hidden = !(running && state.total);
    if (state.total) {
      progress.max = Number(state.total);
      progress.value = Number(state.received ?? 0);
    }
    failure.textContent = state.error ? t("上次失败：{error}", { error: String(state.error) }) : "";
  };
  showPrepared();
  if (!listening) {
    listening = true;
    listen("software-update-state", (state) => {
      prepared = state;
      showPrepared?.();
    });
    listen("software-update-progress", (step) => {
      if (step?.silent_update) return;  // the state event shows those
      installing = step;
      showPrepared?.();
    });
  }
  api.softwareUpdateState().then((state) => {
    prepared = state;
    showPrepared?.();
  }, (error) => setStatus(status, errorText(error), true));
  return section;
}
