// The failure report of a game run: the rule-based explanation the core
// made, deepened by the AI on request, with the run's logs folded away.
import * as api from "../api.js";
import { errorText, listen } from "../api.js";
import { coreText, t } from "../texts.js";
import { closeButton, h, setStatus, sheet, statusLine } from "../ui.js";

let open = null;

// The AI's causes all share one title, so they are listed under it alone.
function findingsList(report) {
  const findings = report.findings ?? [];
  if (findings.length === 0) return null;
  const ai = report.analysis_kind === "ai";
  return h("section", { class: "stack", "data-part": "findings" },
    h("h3", {}, ai ? t("可能的原因") : t("发现的问题")),
    h("ul", { class: "findings" }, findings.map((finding) =>
      h("li", { "data-finding": "" },
        ai ? null : [h("strong", {}, coreText(finding.title ?? "")), " "], coreText(finding.detail ?? ""),
        finding.evidence ? h("code", { class: "evidence" }, finding.evidence) : null))));
}

function suggestionsList(report) {
  const suggestions = report.suggestions ?? [];
  if (suggestions.length === 0) return null;
  return h("section", { class: "stack", "data-part": "suggestions" },
    h("h3", {}, t("处理建议")),
    h("ul", {}, suggestions.map((suggestion) => h("li", {}, coreText(suggestion)))));
}

function logsList(report) {
  const logs = report.logs ?? [];
  if (logs.length === 0) return null;
  return h("section", { class: "stack", "data-part": "logs" },
    h("h3", {}, t("本次日志")),
    logs.map((log) => h("details", { class: "advanced" }, h("summary", {}, log.file ?? ""), h("pre", { class: "log" }, log.text ?? ""))));
}

// The report's own part of the dialog, built again when the AI replaces it.
function reportBody(report) {
  const kind = report.analysis_kind === "ai" ? t("AI 分析") : t("初步分析");
  const code = report.code === null || report.code === undefined ? null : h("small", {}, t("退出码 {code}", { code: report.code }));
  return h("div", { class: "stack", id: "failure-report-body", dataset: { kind: report.analysis_kind ?? "" } },
    h("p", { class: "muted" }, [report.instance_name, kind].filter(Boolean).join(" · ")),
    h("p", { class: "summary" }, coreText(report.summary ?? "")),
    code, findingsList(report), suggestionsList(report), logsList(report));
}

// Shows `report` in the one failure dialog; closing it acknowledges it.
export function showFailureReport(report) {
  if (!report?.token) return;
  open?.close();
  let current = report;
  let requestId = null;
  const status = statusLine();
  let body = reportBody(current);
  const analyse = h("button", { type: "button", class: "primary", "data-action": "failure-ai" }, t("AI 分析"));
  const cancel = h("button", { type: "button", "data-action": "failure-ai-cancel", hidden: true }, t("取消"));
  const close = closeButton(t("关闭"), { "data-action": "failure-close" });
  const dialog = sheet("failure-dialog", report.title ?? "", [body, status], {
    actions: [analyse, cancel, close],
    wide: true,
    onClose: () => {
      if (requestId) api.cancelJob(requestId).catch(() => {});
      if (open === dialog) open = null;
      api.gameErrorAck(report.token).catch(() => {});
    },
  });
  analyse.addEventListener("click", async () => {
    requestId = crypto.randomUUID();
    const mine = requestId;
    analyse.disabled = true;
    cancel.hidden = false;
    setStatus(status, t("正在请 AI 分析…"));
    try {
      current = await api.gameErrorAi(current.token, mine);
      const fresh = reportBody(current);
      body.replaceWith(fresh);
      body = fresh;
      setStatus(status, "");
    } catch (error) {
      // The rule-based report stays; the core's sentence says so.
      setStatus(status, errorText(error), true);
    } finally {
      if (requestId === mine) requestId = null;
      analyse.disabled = false;
      cancel.hidden = true;
    }
  });
  cancel.addEventListener("click", () => {
    if (requestId) api.cancelJob(requestId).catch(() => {});
  });
  open = dialog;
}

// The report waiting from before the pages started, then each new one.
export async function watchFailures(app) {
  listen("game-failure", (report) => showFailureReport(report));
  try {
    const pending = await api.gameErrorPending();
    if (pending) showFailureReport(pending);
  } catch (error) {
    app.notify(errorText(error), true);
  }
}
