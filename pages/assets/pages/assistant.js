// 助手: the conversation with the assistant, and each plan it answers with
// as a card of its actions, with every code text in full, to bind to an
// instance, run or put aside. Plans the player allows to run unattended
// start at once; their progress shows in the task panel.
import * as api from "../api.js";
import { errorText, listen } from "../api.js";
import { instanceIn } from "../store.js";
import { coreText, t } from "../texts.js";
import { h, keptStatus, setStatus } from "../ui.js";

// The conversation of this page, sent with every request; the plans shown.
const turns = [];
const plans = [];
let asking = null;

// The fields a card shows for an action, in the order of the record.
const FIELDS = ["instance_id", "name", "version", "loader", "memory_mb", "path", "content_kind", "project", "runtime"];

function actionItem(action) {
  const facts = FIELDS.filter((key) => action?.[key] !== null && action?.[key] !== undefined)
    .flatMap((key) => [h("dt", {}, key), h("dd", {}, String(action[key]))]);
  const paths = Array.isArray(action?.read_paths) && action.read_paths.length
    ? h("p", { class: "muted", dataset: { readPaths: "" } }, t("额外只读目录：{paths}", { paths: action.read_paths.join("、") }))
    : null;
  const text = (value, kind) => (typeof value === "string" ? h("pre", { class: "code", dataset: { actionText: kind } }, value) : null);
  return h("li", { class: "stack", dataset: { actionKind: String(action?.kind ?? "") } },
    h("div", { class: "name" }, h("code", {}, String(action?.kind ?? "")),
      action?.elevated === true ? h("span", { class: "failed", dataset: { elevated: "" } }, t("需要管理员权限")) : null),
    facts.length ? h("dl", { class: "facts" }, facts) : null, paths, text(action?.code, "code"), text(action?.content, "content"));
}

function card(entry) {
  return document.querySelector(`[data-plan="${CSS.escape(entry.plan.id)}"]`);
}

function redraw(app, entry) {
  const found = card(entry);
  if (found) found.replaceWith(planCard(app, entry));
}

function planCard(app, entry) {
  const plan = entry.plan;
  const status = keptStatus(`assistant-plan-${plan.id}`);
  if (entry.status) setStatus(status, entry.status, entry.failed === true);
  const act = (button, work) => async () => {
    button.disabled = true;
    try {
      await work();
    } catch (error) {
      entry.status = errorText(error);
      entry.failed = true;
      setStatus(status, entry.status, true);
    } finally {
      button.disabled = false;
    }
  };
  const controls = [];
  if (entry.state === "waiting") {
    if (plan.needs_instance) {
      const list = app.snapshot?.instances ?? [];
      const current = instanceIn(list);
      const chosen = h("select", { "aria-label": t("选择实例"), dataset: { planInstance: plan.id } },
        list.map((i) => h("option", { value: i.id, selected: i.id === current }, String(i.name ?? i.id))));
      const pick = h("button", { type: "button", "data-action": "plan-select-instance" }, t("选择实例"));
      pick.addEventListener("click", act(pick, async () => {
        entry.plan = await api.selectPlanInstance(plan.id, chosen.value);
        entry.status = "";
        redraw(app, entry);
      }));
      controls.push(chosen, pick);
    }
    const run = h("button", { type: "button", class: "primary", "data-action": "plan-execute", disabled: plan.needs_instance === true }, t("执行"));
    run.addEventListener("click", act(run, () => start(app, entry, false)));
    const drop = h("button", { type: "button", class: "quiet", "data-action": "plan-discard" }, t("放弃"));
    drop.addEventListener("click", act(drop, async () => {
      await api.discardPlan(plan.id);
      entry.state = "discarded";
      entry.status = t("已放弃这个计划");
      entry.failed = false;
      redraw(app, entry);
    }));
    controls.push(run, drop);
  }
  const receipts = Array.isArray(entry.receipts) && entry.receipts.length
    ? h("details", { dataset: { receipts: "" } }, h("summary", {}, t("执行回执")),
      h("pre", { class: "code" }, entry.receipts.map((r) => `${r?.ok === true ? "✓" : "✗"} ${r?.action ?? ""} ${r?.instance ?? ""}\n${r?.output ?? ""}`).join("\n\n")))
    : null;
  return h("li", { class: "item stack", dataset: { plan: plan.id, state: entry.state } },
    h("p", { class: "name" }, String(plan.message ?? "")),
    h("ol", { class: "rows" }, (plan.actions ?? []).map(actionItem)),
    entry.summary ? h("p", { dataset: { planSummary: "" } }, entry.summary) : null,
    status, receipts, controls.length ? h("div", { class: "actions" }, controls) : null);
}

async function start(app, entry, automatic) {
  await api.executePlan(entry.plan.id, automatic);
  entry.state = "running";
  entry.status = t("正在执行…");
  entry.failed = false;
  redraw(app, entry);
}

function addPlan(app, plan) {
  if (!plan || typeof plan.id !== "string" || !Array.isArray(plan.actions) || plan.actions.length === 0) return;
  const entry = { plan, state: "waiting", status: "", summary: "" };
  plans.push(entry);
  document.getElementById("assistant-plans")?.append(planCard(app, entry));
  if (plan.auto_execute === true && plan.needs_instance !== true)
    start(app, entry, true).catch((error) => {
      entry.status = errorText(error);
      entry.failed = true;
      redraw(app, entry);
    });
}

function turnItem(turn) {
  return h("li", { class: turn.role === "user" ? "turn mine" : "turn", dataset: { turn: turn.role } },
    h("span", { class: "muted" }, turn.role === "user" ? t("你") : t("助手")), h("p", {}, turn.content));
}

function addTurn(turn) {
  turns.push(turn);
  document.getElementById("assistant-turns")?.append(turnItem(turn));
}

function render(app) {
  const root = document.getElementById("assistant-page");
  if (!root) return;
  const status = keptStatus("assistant-ask");
  const prompt = h("textarea", { name: "prompt", rows: "3", maxlength: "4000", required: true, "aria-label": t("向助手提问"), placeholder: t("说说你想做什么，例如“新建一个 1.20.1 的 Fabric 实例”") });
  const send = h("button", { type: "submit", class: "primary", "data-action": "assistant-ask" }, t("发送"));
  const stop = h("button", { type: "button", class: "quiet", "data-action": "assistant-stop", hidden: asking === null }, t("停止"));
  stop.addEventListener("click", () => asking && api.cancelJob(asking).catch(() => {}));
  const form = h("form", { class: "stack", id: "assistant-ask" }, prompt, h("div", { class: "actions" }, send, stop), status);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = prompt.value;
    if (!text.trim()) return;
    const history = turns.slice();
    asking = crypto.randomUUID();
    send.disabled = true;
    stop.hidden = false;
    setStatus(status, t("正在思考…"));
    addTurn({ role: "user", content: text });
    prompt.value = "";
    try {
      const plan = await api.askAssistant(text, asking, history);
      setStatus(status, "");
      addTurn({ role: "assistant", content: String(plan?.message ?? "") });
      addPlan(app, plan);
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      asking = null;
      send.disabled = false;
      stop.hidden = true;
    }
  });
  root.replaceChildren(h("h1", {}, t("助手")),
    h("ul", { class: "rows", id: "assistant-turns" }, turns.map(turnItem)),
    form,
    h("ul", { class: "rows", id: "assistant-plans" }, plans.map((entry) => planCard(app, entry))));
}

function entryOf(id) {
  return plans.find((entry) => entry.plan.id === id);
}

export default {
  name: "assistant",
  title: "助手",
  mount(main, app) {
    main.append(h("section", { class: "page-body narrow", id: "assistant-page" }));
    render(app);
  },
  render() {},
  start(app) {
    listen("assistant-feedback-pending", (event) => {
      const entry = entryOf(event?.id);
      if (!entry) return;
      entry.status = t("AI 正在分析执行结果…");
      entry.failed = false;
      redraw(app, entry);
    });
    listen("assistant-followup", (plan) => {
      addTurn({ role: "assistant", content: String(plan?.message ?? "") });
      addPlan(app, plan);
    });
    listen("assistant-feedback-error", (event) => {
      const entry = entryOf(event?.id);
      if (!entry) return;
      entry.status = coreText(String(event?.error ?? ""));
      entry.failed = true;
      entry.receipts = Array.isArray(event?.receipts) ? event.receipts : [];
      redraw(app, entry);
    });
    listen("launcher-open", (request) => {
      if (request?.page === "cloud") app.show("cloud");
      else if (request?.page === "multiplayer") app.show("multiplayer");
    });
  },
  // A plan's run ended: its summary, or why it stopped, stays on its card.
  job(app, job) {
    const entry = entryOf(job?.id);
    if (!entry || !job.done) return;
    entry.state = "done";
    entry.summary = coreText(String(job.label ?? ""));
    entry.status = typeof job.error === "string" ? coreText(job.error) : "";
    entry.failed = typeof job.error === "string";
    redraw(app, entry);
  },
};
