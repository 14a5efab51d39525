// The task panel: one card per job from "job-progress", with its steps, a
// progress bar (determinate when the job reports counts), 取消 while it runs
// and a close control once it ended. The count shows while the job runs and
// counts more than one thing; where the job reports bytes, the card also
// shows bytes done of bytes total, the speed and the time left.
import { cancelJob, errorText } from "./api.js";
import { h } from "./ui.js";
import { coreText, t } from "./texts.js";

// The speed is taken over the last few seconds of reports, so a pause in
// the middle of a download shows as a slower pace, not as a frozen one.
const SPEED_WINDOW_MS = 5000;

// What a page started, by job id: a job's later result replaces the ended
// card of an earlier job of the same work (a success after a failed try).
const works = new Map();

export function tagJob(id, work) {
  if (typeof id === "string" && work) works.set(id, work);
}

// What a page does once a job it started ends, with the job's last report.
const endings = new Map();

export function onJobEnd(id, then) {
  if (typeof id === "string") endings.set(id, then);
}

// Reports in the middle of a job that the player needs after its end: the
// companion mod's summary names a Fabric API that could not be installed,
// and the job then ends as a success with its own label.
const KEPT_REPORTS = [/Fabric API 未安装：[^；]*/, /^联机模组未完全安装：.*/];

function keptReport(label) {
  for (const pattern of KEPT_REPORTS) {
    const found = pattern.exec(String(label ?? ""));
    if (found) return found[0];
  }
  return null;
}

function sizeText(bytes) {
  if (bytes >= 1024 ** 3) return t("{n} GB", { n: (bytes / 1024 ** 3).toFixed(2) });
  if (bytes >= 1024 ** 2) return t("{n} MB", { n: (bytes / 1024 ** 2).toFixed(1) });
  return t("{n} KB", { n: Math.max(1, Math.round(bytes / 1024)) });
}

function timeText(seconds) {
  const whole = Math.max(1, Math.round(seconds));
  if (whole < 60) return t("{s} 秒", { s: whole });
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  if (hours > 0) return t("{h} 小时 {m} 分", { h: hours, m: minutes });
  return t("{m} 分 {s} 秒", { m: minutes, s: whole % 60 });
}

// "12.3 MB / 55.7 MB · 4.1 MB/秒 · 剩余 9 秒" from the job's byte members and
// the samples kept on its card; nothing while no sizes are known.
function bytesLine(row, job) {
  const done = Number(job.bytes_done);
  const total = Number(job.bytes_total);
  if (job.done || !Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return null;
  const now = performance.now();
  const samples = (row.byteSamples ??= []);
  if (samples.length > 0 && done < samples[samples.length - 1].bytes) samples.length = 0;
  samples.push({ at: now, bytes: done });
  while (samples.length > 2 && now - samples[1].at > SPEED_WINDOW_MS) samples.shift();
  const parts = [`${sizeText(Math.min(done, total))} / ${sizeText(total)}`];
  const first = samples[0];
  const seconds = (now - first.at) / 1000;
  const speed = seconds >= 0.5 ? (done - first.bytes) / seconds : 0;
  if (speed > 0) {
    parts.push(t("{size}/秒", { size: sizeText(speed) }));
    parts.push(t("剩余 {time}", { time: timeText((total - Math.min(done, total)) / speed) }));
  }
  return h("p", { class: "bytes" }, parts.join(" · "));
}

export function showTasks(app, job) {
  if (!job || typeof job.id !== "string") return;
  const panel = document.getElementById("tasks");
  let row = [...panel.children].find((r) => r.dataset.job === job.id);
  if (!row) {
    row = h("div", { class: "task", dataset: { job: job.id } });
    panel.append(row);
  }
  // The bar follows the bytes where the job reports them (a large file
  // fills it as it comes), else the count once something is counted; before
  // that (an installer running on its own for minutes) it runs without a
  // value, so it shows work going on rather than an empty bar.
  const label = coreText(job.label ?? "");
  const bar = h("progress", { "aria-label": label });
  const bytesTotal = Number(job.bytes_total);
  if (bytesTotal > 0 && Number.isFinite(Number(job.bytes_done))) {
    bar.max = bytesTotal;
    bar.value = Math.min(Number(job.bytes_done), bytesTotal);
  } else if (job.total > 0 && job.current > 0) {
    bar.max = job.total;
    bar.value = Math.min(job.current, job.total);
  }
  bar.dataset.running = String(!bar.hasAttribute("value"));
  const kept = keptReport(job.label);
  if (kept) row.dataset.kept = kept;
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
    "aria-label": t("关闭 {name}", { name: label }),
    onclick: () => row.remove(),
  }, "×");
  const count = job.total > 1 && !job.done ? h("span", { class: "count" }, `${job.current}/${job.total}`) : null;
  // replaceChildren would write a null as the text "null".
  const parts = [
    h("div", { class: "task-head" }, h("strong", {}, label), count, job.done ? close : cancel),
    job.done ? null : bar,
    bytesLine(row, job),
    h("ol", { class: "steps" }, (job.steps ?? []).map((step) => h("li", { dataset: { status: step.status ?? "" } }, coreText(step.label ?? "")))),
    job.error ? h("p", { class: "status failed" }, coreText(job.error)) : null,
    job.done && !job.error && row.dataset.kept ? h("p", { class: "status warning", role: "status" }, coreText(row.dataset.kept)) : null,
  ];
  row.replaceChildren(...parts.filter(Boolean));
  row.job = job;
  row.dataset.done = String(!!job.done);
  row.dataset.failed = String(!!job.error);
  // A finished job's card goes by itself; a failed one, or one with a
  // report the player still has to read, stays until closed.
  if (job.done && !job.error && !row.dataset.kept && !row.leaving) row.leaving = setTimeout(() => row.remove(), 6000);
  if (job.done && endings.has(job.id)) {
    const then = endings.get(job.id);
    endings.delete(job.id);
    Promise.resolve().then(() => then(job)).catch(() => {});
  }
  // The latest result of a work is the one that stands.
  const work = works.get(job.id);
  if (job.done && work)
    for (const other of [...panel.children])
      if (other !== row && other.dataset.done === "true" && works.get(other.dataset.job) === work) other.remove();
  // A notice about the job is no longer true once it ended.
  if (job.done) for (const notice of document.querySelectorAll(".notice[data-job]")) if (notice.dataset.job === job.id) notice.remove();
}

// The cards again from their last reports, in the language now chosen.
export function retellTasks(app) {
  for (const row of document.getElementById("tasks").children) if (row.job) showTasks(app, row.job);
}
