// The frame around the pages: tabs, the player's name, the task panel,
// notices, the theme, window controls and the Touch Bar.
import * as api from "./api.js";
import { errorText, listen } from "./api.js";
import { chooseInstance, store } from "./store.js";
import { darkSurface, h, luminance } from "./ui.js";
import { coreText, t, currentLanguage, useLanguage } from "./texts.js";
import { retellTasks, showTasks } from "./tasks.js";
import builtinThemes from "./themes.js";
import { openDrop } from "./drop.js";
import instances from "./pages/instances.js";
import accounts from "./pages/accounts.js";
import servers from "./pages/servers.js";
import settings from "./pages/settings.js";
import { announceUpdate } from "./pages/update.js";
import mods from "./pages/mods.js";
import appearance from "./pages/appearance.js";
import worlds from "./pages/worlds.js";
import schematics from "./pages/schematics.js";
import cloud from "./pages/cloud.js";
import network from "./pages/network.js";
import multiplayer from "./pages/multiplayer.js";
import assistant from "./pages/assistant.js";
import { watchFailures } from "./pages/failure-report.js";

const pages = [instances, accounts, servers, multiplayer, network, settings, mods, appearance, worlds, schematics, cloud, assistant];
const app = {
  snapshot: null,
  current: null,
  focused: true,
  // `job`: the notice tells of that job and goes when it ends; none shows
  // for a job that has already ended. `action` ({label, name, run}): a
  // button in the notice for what the player may want next.
  notify(text, failed = false, job = null, action = null) {
    if (job && [...document.querySelectorAll(".task[data-done=true]")].some((row) => row.dataset.job === job)) return;
    const notice = h("div", { class: failed ? "notice failed" : "notice", role: failed ? "alert" : "status", dataset: job ? { job } : undefined }, text,
      action ? h("button", { type: "button", class: "notice-action", "data-action": action.name, onclick: action.run }, action.label) : null);
    document.getElementById("notices").append(notice);
    if (!failed) {
      setTimeout(() => notice.remove(), 8000);
      return;
    }
    // A refusal stays until the player acts again: the next click or key.
    const dismiss = () => {
      notice.remove();
      for (const kind of ["click", "keydown"]) document.removeEventListener(kind, dismiss, true);
    };
    setTimeout(() => { for (const kind of ["click", "keydown"]) document.addEventListener(kind, dismiss, true); });
  },
  // The instances and their running games come first, from a read that
  // waits on nothing; the rest of the state (accounts, settings, whether
  // this computer is online) follows with the snapshot, whose internet
  // check may take seconds. A later read never gives way to an earlier one.
  async refresh() {
    const mine = ++reads;
    const full = api.snapshot().then((snapshot) => ({ snapshot }), (error) => ({ error }));
    try {
      const listed = await api.instanceList();
      if (mine > listedRead && !(snapshotRead > mine)) {
        listedRead = mine;
        const instances = listed?.instances ?? [];
        const running = listed?.running ?? [];
        // Drawn now only when it changed; the snapshot's draw follows anyway.
        const changed = JSON.stringify([instances, running]) !== JSON.stringify([app.snapshot?.instances, app.snapshot?.running]);
        app.snapshot = { ...(app.snapshot ?? {}), instances, running };
        if (changed) await app.current?.render?.(app);
      }
    } catch {
      // The snapshot brings the instances as well.
    }
    const { snapshot, error } = await full;
    if (error) {
      app.notify(errorText(error), true);
    } else if (mine > snapshotRead) {
      const first = snapshotRead === 0;
      snapshotRead = mine;
      // An instance list read after this snapshot began is the newer one.
      const newer = listedRead > mine ? { instances: app.snapshot.instances, running: app.snapshot.running } : {};
      app.snapshot = { ...snapshot, ...newer };
      const offline = document.getElementById("offline");
      offline.hidden = snapshot?.online !== false;
      document.dispatchEvent(new CustomEvent("online-state"));
      // A saved language shows at once: the frame's texts and the page
      // again; a page that read settings before they came reads them now.
      const relanguaged = useLanguage(app.snapshot.settings?.language ?? "auto");
      if (relanguaged) {
        frameTexts();
        retellTasks(app);
      }
      if (app.current && (relanguaged || (first && app.current.readsSnapshot))) app.show(app.current.name);
    }
    showPlayer();
    await app.current?.render?.(app);
    updateTouchBar();
  },
  show(name) {
    const page = pages.find((p) => p.name === name) ?? pages[0];
    app.current = page;
    for (const tab of document.querySelectorAll("[data-page]"))
      tab.setAttribute("aria-selected", String(tab.dataset.page === page.name));
    const main = document.getElementById("page");
    main.replaceChildren();
    page.mount(main, app);
    showBackground(page.name);
    updateTouchBar();
  },
};
app.applyTheme = applyTheme;
window.kestroveApp = app;
// The refreshes by number: the last begun, and the ones whose instance list
// and whose snapshot the page now shows.
let reads = 0;
let listedRead = 0;
let snapshotRead = 0;

function showPlayer() {
  const s = app.snapshot ?? {};
  const active = (s.accounts ?? []).find((a) => a.id === s.active_account_id);
  const name = active?.name ?? s.account?.name ?? s.settings?.player_name ?? "";
  document.getElementById("player").textContent = name;
}

// The themes' own contrast rule: the ratio of two colours' luminance.
function contrast(a, b) {
  const [la, lb] = [luminance(a), luminance(b)];
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The theme's picture of each page, by the theme's own page names.
const BACKGROUND_PAGES = { instances: "instances", accounts: "accounts", servers: "multiplayer", multiplayer: "multiplayer", settings: "settings", mods: "mods", appearance: "themes", worlds: "instance" };
const pictures = new Map();
let theme = null;

// The page's picture behind it, under a veil of the page colour at the
// theme's overlay and blurred by its blur; none when the theme has none.
async function showBackground(pageName) {
  const layer = document.getElementById("page-background");
  const entry = theme?.backgrounds?.[BACKGROUND_PAGES[pageName]];
  const image = entry?.image;
  if (!image) {
    layer.hidden = true;
    delete layer.dataset.image;
    return;
  }
  try {
    if (!pictures.has(image)) pictures.set(image, await api.themeBackgroundImage(image));
  } catch {
    // The page shows on its own colour.
    layer.hidden = true;
    return;
  }
  if (app.current?.name !== pageName) return;
  layer.style.setProperty("--bg-image", `url("${pictures.get(image)}")`);
  layer.style.setProperty("--bg-overlay", String(entry.overlay ?? 0.85));
  layer.style.setProperty("--bg-blur", `${Number(entry.blur ?? 0)}px`);
  layer.dataset.image = image;
  layer.hidden = false;
}

async function applyTheme() {
  try {
    const builtins = structuredClone(builtinThemes);
    // The player's choice; the first built-in when the library is unreadable.
    const library = await api.themeLibrary().catch(() => null);
    const themes = [...builtins, ...(library?.themes ?? [])];
    theme = themes.find((t) => t.id === library?.selected) ?? themes[0];
    const root = document.documentElement.style;
    const names = { onAccent: "on-accent" };
    const colors = theme.colors ?? {};
    for (const [key, value] of Object.entries(colors)) root.setProperty(`--${names[key] ?? key}`, value);
    if (typeof theme.radius === "number") root.setProperty("--radius", `${theme.radius}px`);
    // A theme names no colour for refusals, nor whether it is dark: both
    // follow from its surface, so a refusal keeps its contrast in every theme.
    const dark = darkSurface(colors.surface);
    root.colorScheme = dark ? "dark" : "light";
    const danger = dark ? "#ffb4ab" : "#b3261e";
    root.setProperty("--danger", typeof colors.surface === "string" && contrast(danger, colors.surface) < 4.5 ? colors.text ?? danger : danger);
    document.querySelector("meta[name=theme-color]")?.setAttribute("content", colors.background ?? "#f3f5f8");
    if (app.current) await showBackground(app.current.name);
  } catch {
    // The stylesheet's own colours stay.
  }
}

function updateTouchBar() {
  const buttons = app.current?.touchBar?.(app) ?? [];
  if (buttons.length === 0) return;
  api.touchBarUpdate(buttons).catch(() => {});
}

// The frame's own texts in the current language.
function frameTexts() {
  document.documentElement.lang = currentLanguage();
  document.title = t("Kestrove · 一句话，开始你的世界");
  document.getElementById("player").title = t("当前玩家");
  const offline = document.getElementById("offline");
  offline.textContent = t("未联网");
  offline.title = t("这台电脑现在连不上互联网");
  const controls = { minimize: "最小化", toggle_maximize: "最大化", close: "关闭" };
  for (const control of document.querySelectorAll("[data-window]")) control.setAttribute("aria-label", t(controls[control.dataset.window] ?? ""));
  document.getElementById("tabs").setAttribute("aria-label", t("页面"));
  document.getElementById("tasks").setAttribute("aria-label", t("任务"));
  for (const tab of document.querySelectorAll("[data-page]")) tab.textContent = t(pages.find((p) => p.name === tab.dataset.page)?.title ?? "");
}

function buildFrame() {
  const tabs = document.getElementById("tabs");
  for (const page of pages)
    tabs.append(h("button", { type: "button", role: "tab", dataset: { page: page.name }, onclick: () => app.show(page.name) }, t(page.title)));
  for (const control of document.querySelectorAll("[data-window]"))
    control.addEventListener("click", () => api.windowControls[control.dataset.window]?.().catch((e) => app.notify(errorText(e), true)));
}

// A required field left empty says so beside itself, in the page's words,
// instead of the browser's own bubble.
function ownValidation() {
  document.addEventListener("invalid", (event) => {
    event.preventDefault();
    const control = event.target;
    const holder = control.closest(".field") ?? control.parentElement;
    if (!holder) return;
    let line = holder.querySelector("small.invalid");
    if (!line) {
      line = h("small", { class: "invalid", role: "alert" });
      holder.append(line);
      control.addEventListener("input", () => line.remove(), { once: true });
    }
    line.textContent = control.validity.valueMissing ? t("请填写这一项") : t("这一项的格式不对");
    if (!control.form?.querySelector(":invalid:focus")) control.focus();
  }, true);
}

async function start() {
  buildFrame();
  frameTexts();
  ownValidation();
  await applyTheme();
  app.show("instances");
  // The core's state changed: what was read once is read again.
  const reload = () => {
    store.clear();
    return app.refresh();
  };
  for (const page of pages) page.start?.(app);
  for (const event of ["instances-changed", "game-exit", "runtime-state"]) listen(event, reload);
  // A freshly installed instance is the one the player works on next.
  listen("instance-installed", (installed) => {
    if (typeof installed?.instance?.id === "string") chooseInstance(installed.instance.id);
    return reload();
  });
  // Every page hears every job, shown or not: a job a page started may end
  // while another page is in front.
  listen("job-progress", (job) => {
    showTasks(app, job);
    for (const page of pages) page.job?.(app, job);
  });
  listen("core-notification", (notice) => app.notify(notice?.title && notice?.body ? t("{title}：{body}", { title: coreText(notice.title), body: coreText(notice.body) }) : coreText(notice?.title || notice?.body || ""), notice?.failed === true));
  listen("window-file-drop", (drop) => openDrop(app, drop?.paths ?? []));
  listen("window-focus", () => (app.focused = true));
  listen("window-blur", () => (app.focused = false));
  listen("touch-bar-action", (press) => {
    const control = document.querySelector(`[data-touch-action="${CSS.escape(press?.action ?? "")}"]`);
    if (control && !control.disabled) control.click();
  });
  await app.refresh();
  announceUpdate(app);
  await watchFailures(app);
  document.body.dataset.ready = "true";
}

start();
