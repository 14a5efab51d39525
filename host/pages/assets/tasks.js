// The task panel: one card per job from "job-progress", with its steps, a
// progress bar (determinate when the job reports counts), 取消 while it runs
// and a close control once it ended. The count shows while the job runs and
// counts more than one thing.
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
    dataset: { action: "cancel-task" },
    onclick: () => cancelJob(job.id).catch((e) => app.notify(errorText(e), true)),
  }, t("取消"));
  const close = h("button", {
    type: "button",
    class: "quiet",
    dataset: { action: "close-task" },
    "aria-label": t("关闭 {name}", { name: job.label ?? "" }),
    onclick: () => row.remove(),
  }, "×");
  const count = job.total > 1 && !job.done ? h("span", { class: "count" }, `${job.current}/${job.total}`) : null;
  // replaceChildren would write a null as the text "null".
  const parts = [
    h("div", { class: "task-head" }, h("strong", {}, job.label ?? ""), count, job.done ? close : cancel),
    job.done ? null : bar,
    h("ol", { class: "steps" }, (job.steps ?? []).map((step) => h("li", { dataset: { status: step.status ?? "" } }, step.label ?? ""))),
    job.error ? h("p", { class: "status failed" }, job.error) : null,
  ];
  row.replaceChildren(...parts.filter(Boolean));
  row.dataset.done = String(!!job.done);
  row.dataset.failed = String(!!job.error);
  // A finished job's card goes by itself; a failed one stays until closed.
  if (job.done && !job.error) setTimeout(() => row.remove(), 6000);
  // A notice about the job is no longer true once it ended.
  if (job.done) for (const notice of document.querySelectorAll(".notice[data-job]")) if (notice.dataset.job === job.id) notice.remove();
}
