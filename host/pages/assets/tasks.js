// The task panel: one row per job from "job-progress", with its steps,
// a progress bar (determinate when the job reports counts) and 取消.
import { cancelJob, errorText } from "./api.js";
import { h } from "./ui.js";
import { t } from "./texts.js";

export function showTasks(app, job) {
  if (!job || typeof job.id !== "string") return;
  const panel = document.getElementById("tasks");
  let row = [...panel.children].find((r) => r.dataset.job === job.id);
  if (!row) {
    row = h("div", { class: "task", dataset: { job: job.id } });
    panel.append(row);
  }
  const bar = h("progress", { "aria-label": job.label ?? "" });
  if (job.total > 0) {
    bar.max = job.total;
    bar.value = Math.min(job.current ?? 0, job.total);
  }
  const cancel = h("button", {
    type: "button",
    class: "quiet",
    onclick: () => cancelJob(job.id).catch((e) => app.notify(errorText(e), true)),
  }, t("取消"));
  // replaceChildren would write a null as the text "null".
  const parts = [
    h("div", { class: "task-head" }, h("strong", {}, job.label ?? ""), job.total > 0 ? h("span", { class: "count" }, `${job.current}/${job.total}`) : null, job.done ? null : cancel),
    job.done ? null : bar,
    h("ol", { class: "steps" }, (job.steps ?? []).map((step) => h("li", { dataset: { status: step.status ?? "" } }, step.label ?? ""))),
    job.error ? h("p", { class: "status failed" }, job.error) : null,
  ];
  row.replaceChildren(...parts.filter(Boolean));
  row.dataset.done = String(!!job.done);
  row.dataset.failed = String(!!job.error);
  if (job.done && !job.error) setTimeout(() => row.remove(), 6000);
}
