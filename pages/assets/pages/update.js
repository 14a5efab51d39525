// 软件更新 of 设置: the version installed, a check with the update service and
// what it found, installing it (at once, or for a silent update prepared for
// the next quit), the state of a prepared update with its last failure, and
// stopping a download. The section shows one state at a time.
import * as api from "../api.js";
import { errorText, listen, sentenceOf } from "../api.js";
import { coreText, t } from "../texts.js";
import { h } from "../ui.js";

const PHASES = {
  downloading: "正在下载更新…",
  verifying: "正在校验更新…",
  installing: "正在安装更新…",
  restarting: "正在重新启动…",
  ready: "更新已准备好",
};
// A download can be stopped until its installation begins.
const STOPPABLE = new Set(["downloading", "verifying"]);

// The last state the core gave, the steps of an install the player started
// ("software-update-progress"), the sentence of the last failed check (the
// core records it as the state's failure too), and the mounted section.
let prepared = null;
let installing = null;
// The version this launcher was updated to, told once after its start: the
// window keeps it for its whole life, across cores the host starts anew.
let updatedTo = null;
let failedCheck = null;
let showState = null;
let listening = false;

function list(items) {
  return h("ul", { class: "update-notes" }, (items ?? []).map((item) => h("li", {}, String(item))));
}

function heard(state) {
  prepared = state;
  if (state?.updated_to) updatedTo = String(state.updated_to);
}

function found(status) {
  if (!status?.available) return [h("p", { "data-update": "latest" }, t("已是最新版本（{version}）", { version: String(status?.current_version ?? "") }))];
  const parts = [
    status.force_update ? h("p", { class: "update-banner", role: "alert" }, t("这是强制更新，请尽快安装新版本。")) : null,
    h("p", { "data-update": "available" }, h("strong", {}, t("发现新版本 {version}", { version: String(status.latest_version ?? "") }))),
  ];
  if (status.release_notes?.length) parts.push(h("h3", {}, t("更新内容")), list(status.release_notes));
  if (status.release_history?.length) {
    parts.push(h("h3", {}, t("版本记录")));
    for (const entry of status.release_history) parts.push(h("h4", {}, String(entry?.version ?? "")), list(entry?.changes));
  }
  return parts;
}

// What a failed check means to the player: with no internet (the frame's
// own mark says so) the check did not run; else the core's sentence, once.
function checkFailure(sentence) {
  if (document.getElementById("offline")?.hidden === false) return { heading: t("未联网，这次没有检查更新。"), detail: "" };
  return { heading: t("检查更新失败"), detail: coreText(sentence) };
}

// After the start that follows an install: the window says which version runs now.
export function announceUpdate(app) {
  api.softwareUpdateState().then((state) => {
    heard(state);
    if (state?.updated_to) app.notify(t("已更新到 {version}", { version: updatedTo }));
    showState?.();
  }, () => {});
}

export function updateSection() {
  // What this section asked and heard: a check running or its answer, and
  // the player's install being asked for, refused or handed on.
  let checking = false;
  let checked = null;
  let asking = false;
  let refused = null;
  let waitsForQuit = false;

  const installed = h("p", { id: "update-installed" });
  const phase = h("p", { id: "update-phase", role: "status" });
  const progress = h("progress", { hidden: true });
  const status = h("p", { class: "provider-status", id: "update-status" });
  const result = h("div", { class: "stack", id: "update-result" });
  const cancel = h("button", { type: "button", "data-action": "update-cancel", hidden: true, onclick: async () => {
    cancel.disabled = true;
    try {
      await api.cancelSoftwareUpdate();
    } catch (error) {
      refused = errorText(error);
      showState();
    } finally {
      cancel.disabled = false;
    }
  } }, t("取消"));
  // Shown once a check found a newer version.
  const install = h("button", { type: "button", class: "primary", "data-action": "update-install", hidden: true, onclick: async () => {
    install.disabled = true;
    asking = true;
    refused = null;
    showState();
    try {
      await api.installSoftwareUpdate();
      // A silent update waits for the quit; a normal one restarts the launcher.
      waitsForQuit = Boolean(checked?.silent_update);
    } catch (error) {
      refused = errorText(error);
    } finally {
      asking = false;
      install.disabled = false;
      showState();
    }
  } }, t("立即更新"));
  const check = h("button", { type: "button", "data-action": "update-check", onclick: async () => {
    check.disabled = true;
    checking = true;
    refused = null;
    showState();
    try {
      checked = (await api.checkSoftwareUpdate()) ?? {};
      failedCheck = null;
      result.replaceChildren(...found(checked).filter(Boolean));
    } catch (error) {
      checked = null;
      failedCheck = sentenceOf(error);
      result.replaceChildren();
    } finally {
      checking = false;
      check.disabled = false;
      showState();
    }
  } }, t("检查更新"));
  const section = h("fieldset", { class: "stack", id: "software-update" }, h("legend", {}, t("软件更新")),
    installed, phase, progress, status, result, h("div", { class: "actions" }, check, install, cancel));

  showState = () => {
    const state = prepared ?? {};
    const version = String(state.installed_version || checked?.current_version || "");
    installed.textContent = updatedTo ? t("已更新到 {version}", { version: updatedTo })
      : version ? t("当前版本 {version}", { version }) : "";
    installed.hidden = !installed.textContent;

    // A player's install shows its own steps until it ends; then, in turn,
    // what this section is waiting for, what it was told, and what the core
    // has under way or ready.
    const step = installing && installing.phase !== "idle" ? installing : null;
    const under = step ?? (PHASES[state.phase] ? state : null);
    let heading = "";
    let detail = "";
    let failed = false;
    if (step) {
      heading = t(PHASES[step.phase] ?? "正在安装更新…");
    } else if (asking) {
      heading = t("正在准备更新…");
    } else if (checking) {
      heading = t("正在检查更新…");
    } else if (refused) {
      ({ heading, detail, failed } = { heading: t("更新没有完成"), detail: refused, failed: true });
    } else if (failedCheck && (!state.error || state.error === failedCheck) && !PHASES[state.phase]) {
      ({ heading, detail } = checkFailure(failedCheck));
      failed = true;
    } else if (under) {
      heading = state.version ? `${t(PHASES[state.phase])} · ${String(state.version)}` : t(PHASES[state.phase]);
      if (state.phase === "ready" && (waitsForQuit || state.silent_update)) detail = t("更新将在退出启动器后安装。");
    } else if (state.phase === "error" && state.error) {
      ({ heading, detail, failed } = { heading: t("上次更新没有完成"), detail: coreText(String(state.error)), failed: true });
    }
    phase.textContent = heading;
    phase.hidden = !heading;
    phase.classList.toggle("failed", failed);
    status.textContent = detail;
    status.hidden = !detail;
    status.classList.toggle("failed", failed);

    // What a check found stands only while nothing else is going on.
    const busy = Boolean(step || asking || checking || refused || under);
    result.hidden = busy || !checked;
    install.hidden = !checked?.available || busy;
    const running = STOPPABLE.has((step ?? state).phase);
    cancel.hidden = !running;
    const total = (step ?? state).total;
    progress.hidden = !(running && total);
    if (total) {
      progress.max = Number(total);
      progress.value = Number((step ?? state).received ?? 0);
    }
  };
  showState();
  if (!listening) {
    listening = true;
    // The internet check may answer after a failed check did.
    document.addEventListener("online-state", () => showState?.());
    listen("software-update-state", (state) => {
      heard(state);
      showState?.();
    });
    listen("software-update-progress", (step) => {
      if (step?.silent_update) return;  // the state event shows those
      installing = step;
      showState?.();
    });
  }
  api.softwareUpdateState().then((state) => {
    heard(state);
    showState?.();
  }, (error) => {
    refused = errorText(error);
    showState?.();
  });
  return section;
}
