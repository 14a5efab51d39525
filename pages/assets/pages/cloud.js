// 云存档: this device's state and its enrolment with the backup service, the
// worlds that can be backed up, and the snapshots the service keeps.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { instanceIn } from "../store.js";
import { coreText, t } from "../texts.js";
import { confirmSheet, field, h, keptStatus, setStatus } from "../ui.js";

// The jobs this page started, and what to read again when one ends.
const started = new Set();
let afterJob = null;

function confirmDelete(id, done) {
  confirmSheet("delete-snapshot", t("删除快照 {id}", { id }), t("快照“{id}”将从云存档服务中永久删除，无法恢复。", { id }), {
    action: "confirm-snapshot-delete",
    act: () => api.backupDelete(id),
    done,
  });
}

// How the device's key is kept, as the core names it, in words that say
// what it means for the player: the key stays on this computer.
const PROTECTIONS = {
  "Secret Service + device fingerprint; no hardware attestation": "保存在这台电脑的系统密钥环里，只在这台电脑上有效。换电脑或重装系统后，需要重新登记。",
  "macOS Keychain + device fingerprint; no hardware attestation": "保存在这台 Mac 的钥匙串里，只在这台 Mac 上有效。换电脑或重装系统后，需要重新登记。",
};

// The device's fingerprint as a player can compare it by eye: its start
// and its end.
function shortFingerprint(text) {
  const value = String(text ?? "");
  return value.length > 16 ? `${value.slice(0, 8)}…${value.slice(-4)}` : value;
}

// `known` hears after each read whether this device holds its key.
function deviceArea(app, known) {
  const status = keptStatus("cloud-device");
  const state = h("p", { id: "cloud-device-state" });
  // What only a player who runs their own service needs: under 高级.
  const facts = h("dl", { class: "facts", id: "cloud-device-facts" });
  const url = h("input", { name: "backup_url", value: app.snapshot?.settings?.backup_url ?? "", autocomplete: "off", spellcheck: "false", inputmode: "url" });
  const code = h("input", { name: "backup_code", autocomplete: "off", spellcheck: "false", maxlength: "128" });
  const enrol = h("button", { type: "submit", class: "primary", "data-action": "backup-enroll" }, t("登记"));
  const advanced = h("details", { class: "advanced", id: "cloud-advanced" }, h("summary", {}, t("高级")),
    h("div", { class: "stack" }, facts, field(t("服务地址"), url)));
  const form = h("form", { class: "stack", id: "cloud-enroll" }, field(t("邀请码（可选）"), code), advanced,
    h("div", { class: "actions" }, enrol));
  const fact = (label, value) => [h("dt", {}, label), h("dd", {}, String(value))];

  const refresh = async () => {
    let device;
    try {
      device = await api.backupDevice();
    } catch (error) {
      known(false);
      return setStatus(status, errorText(error), true);
    }
    known(device?.available === true && device.key_available === true);
    if (device?.available !== true) {
      state.textContent = device?.error ? t("本机不能使用云存档：{reason}", { reason: coreText(device.error) }) : t("本机不能使用云存档");
      facts.replaceChildren();
      enrol.disabled = true;
      return;
    }
    state.textContent = device.key_available === true ? t("本机已有密钥") : t("本机还没有密钥");
    const protection = String(device.protection ?? "");
    facts.replaceChildren(...fact(t("这台电脑的识别码"), shortFingerprint(device.fingerprint)), ...fact(t("云存档密钥"), PROTECTIONS[protection] ? t(PROTECTIONS[protection]) : protection));
  };

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    enrol.disabled = true;
    setStatus(status, "");
    const typed = code.value.trim();
    try {
      await api.backupEnroll(url.value.trim(), typed || undefined);
      setStatus(status, t("已登记这台设备"));
      code.value = "";
      refresh();
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      enrol.disabled = false;
    }
  });

  refresh();
  return h("section", { class: "stack", id: "cloud-device" }, h("h2", {}, t("本机")), state, form, status);
}

function worldsArea() {
  const status = keptStatus("cloud-worlds");
  const rows = h("div", { id: "cloud-world-rows" });
  const backUp = async (button, w) => {
    button.disabled = true;
    setStatus(status, "");
    try {
      started.add(await api.backupStart(String(w.instance_id ?? ""), String(w.world ?? "")));
      setStatus(status, t("已开始备份「{world}」", { world: String(w.world ?? "") }));
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      button.disabled = false;
    }
  };
  const row = (w) => {
    const button = h("button", { type: "button", dataset: { backupWorld: `${w.instance_id ?? ""}/${w.world ?? ""}` } }, t("备份"));
    button.addEventListener("click", () => backUp(button, w));
    return h("li", { class: "item", dataset: { cloudWorld: `${w.instance_id ?? ""}/${w.world ?? ""}` } },
      h("span", { class: "name" }, String(w.world ?? "")), h("span", { class: "muted" }, String(w.instance ?? "")),
      h("div", { class: "actions" }, button));
  };
  (async () => {
    let worlds;
    try {
      worlds = await api.backupWorlds();
    } catch (error) {
      return setStatus(status, errorText(error), true);
    }
    const list = Array.isArray(worlds) ? worlds : [];
    rows.replaceChildren(list.length
      ? h("ul", { class: "rows" }, list.map(row))
      : h("p", { class: "muted" }, t("还没有可以备份的世界。")));
  })();
  return h("section", { class: "stack", id: "cloud-worlds" }, h("h2", {}, t("可备份的世界")), status, rows);
}

// 恢复 into one of the instances this launcher manages.
function restoreControls(app, id, status) {
  const managed = (app.snapshot?.instances ?? []).filter((i) => i.managed === true);
  if (!managed.length) return [];
  const chosen = instanceIn(managed);
  const into = h("select", { "aria-label": t("恢复到实例"), dataset: { restoreInto: id } },
    managed.map((i) => h("option", { value: i.id, selected: i.id === chosen }, String(i.name ?? i.id))));
  const button = h("button", { type: "button", dataset: { restoreSnapshot: id } }, t("恢复"));
  button.addEventListener("click", async () => {
    button.disabled = true;
    setStatus(status, "");
    try {
      started.add(await api.backupRestore(into.value, id));
      setStatus(status, t("已开始恢复快照 {id}", { id }));
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      button.disabled = false;
    }
  });
  return [into, button];
}

function snapshotsArea(app) {
  const status = keptStatus("cloud-snapshots");
  const rows = h("div", { id: "cloud-snapshot-rows" });
  const row = (s) => {
    const id = String(s.id ?? "");
    const text = typeof s.error === "string"
      ? [h("span", { class: "name" }, id), h("span", { class: "failed", dataset: { snapshotError: "" } }, coreText(s.error))]
      : [h("span", { class: "name" }, `${s.world ?? ""} · ${s.instance ?? ""}`),
        h("span", { class: "muted" }, [t("{n} 个文件", { n: Number(s.file_count) || 0 }), t("跳过 {n} 个", { n: Number(s.skipped) || 0 })].join(" · "))];
    const remove = h("button", { type: "button", class: "danger", dataset: { deleteSnapshot: id },
      onclick: () => confirmDelete(id, () => { setStatus(status, t("已删除快照 {id}", { id })); refresh(); }) }, t("删除"));
    const restore = typeof s.error === "string" ? [] : restoreControls(app, id, status);
    return h("li", { class: "item", dataset: { snapshot: id } }, h("div", { class: "stack tight" }, ...text),
      h("div", { class: "actions" }, ...restore, remove));
  };
  const refresh = async () => {
    let index;
    try {
      index = await api.backupIndex();
    } catch (error) {
      rows.replaceChildren();
      return setStatus(status, errorText(error), true);
    }
    const list = Array.isArray(index?.snapshots) ? index.snapshots : [];
    rows.replaceChildren(list.length ? h("ul", { class: "rows" }, list.map(row)) : h("p", { class: "muted" }, t("云端还没有快照。")));
  };
  const again = h("button", { type: "button", "data-action": "backup-index", onclick: () => { setStatus(status, ""); refresh(); } }, t("刷新"));
  // A device without its key has nothing in the service to list yet.
  const shown = (keyed) => {
    if (keyed) return refresh();
    setStatus(status, "");
    rows.replaceChildren(h("p", { class: "muted" }, t("登记这台设备后，云端的快照会列在这里。")));
  };
  return { refresh, shown, area: h("section", { class: "stack", id: "cloud-snapshots" },
    h("div", { class: "pane-head" }, h("h2", {}, t("云端快照")), h("div", { class: "actions" }, again)), status, rows) };
}

function render(app) {
  const root = document.getElementById("cloud-page");
  if (!root) return;
  const snapshots = snapshotsArea(app);
  afterJob = () => snapshots.refresh();
  root.replaceChildren(h("h1", {}, t("云存档")), deviceArea(app, snapshots.shown), worldsArea(), snapshots.area);
}

export default {
  name: "cloud",
  title: "云存档",
  // The service address comes with the snapshot's settings.
  readsSnapshot: true,
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "cloud-page" }));
    render(app);
  },
  render() {
    // The areas ask the core when the page opens.
  },
  // A backup or restore of this page ended: its snapshot or world is there now.
  job(app, job) {
    if (!job?.done || !started.has(job.id)) return;
    started.delete(job.id);
    if (!job.error) afterJob?.();
  },
};
