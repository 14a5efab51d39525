/*
 * Keeps the titled steps of each job in a table in the app state, reports progress as events, and
 * lets another thread cancel a job by its id. A job's list is registered first, begin() then moves
 * it along step by step, and a progress() call with `done` set closes it. The event carries a copy
 * of the list as it stands at that moment. Cancelling goes through two further tables keyed by the
 * same id, one of flags and one of wake-up functions, and a CancelScope owns the job's entries
 * there. Each table has its own lock, and a lock that cannot be had makes the code skip that part.
 */
#include "core/jobs/tasks.h"

#include <cstdlib>

#include "core/base/json.h"
#include "core/base/uuid.h"
#include "core/net/http_engine.h"
#include "core/state/app.h"
#include "core/state/host_focus.h"

namespace jobs {
namespace {

// Holds views only, so the table's texts have to be string literals or constants that live as long
// as the program.
struct ActionSteps {
  std::string_view kind;
  std::vector<std::string_view> titles;
};

const std::vector<ActionSteps>& action_step_table() {
  static const std::vector<ActionSteps> table = {
      {"install", {kInstallStepFiles, kInstallStepJava, kInstallStepRecord}},
      {"import_external", {kImportStepCheckSource, kImportStepCopy, kImportStepRefresh}},
      {"install_content", {"从 Modrinth 搜索并安装内容"}},
      {"theme", {"保存并应用主题"}},
      {"launch", {kLaunchStep}},
      {"memory", {"调整实例内存"}},
      {"rename", {"重命名实例"}},
      {"archive", {"移出实例列表"}},
      {"run_code", {"运行已确认的代码"}},
      {"open_cloud", {"打开云存档"}},
      {"write_file", {"备份并写入文件"}},
      {"open_folder", {"打开实例目录"}},
      {"backup_world", {"压缩、加密并上传存档"}},
      {"scan_external", {"只读扫描来源实例"}},
      {"readonly_code", {"在只读沙箱中执行诊断"}},
      {"diagnose_mods", {"读取模组清单与崩溃日志"}},
      {"open_multiplayer", {"打开联机设置向导"}},
  };
  return table;
}

constexpr std::string_view kOtherActionStep = "执行操作";

}  // namespace

void register_steps(state::AppState& state, std::string_view job_id,
                    const std::vector<std::string>& titles) {
  auto table = state.job_steps.lock();
  if (!table) return;
  std::vector<state::Step> steps;
  steps.reserve(titles.size());
  for (const auto& title : titles) steps.push_back({title, "pending"});
  (**table)[std::string(job_id)] = std::move(steps);
}

// A title may occur twice. With a, b, b, the first begin("b") starts the second entry; the next
// one completes it and starts the third, because only pending entries are matched.
void begin(const state::App& app, std::string_view job_id, std::string_view title,
           std::optional<Bytes> bytes) {
  if (state::AppState* state = app.state()) {
    if (auto table = state->job_steps.lock()) {
      if (auto it = (*table)->find(std::string(job_id)); it != (*table)->end()) {
        // Completing comes before the search, so at most one step is running afterwards, and none
        // if the title has no pending entry.
        for (auto& step : it->second)
          if (step.status == "running") step.status = "completed";
        for (auto& step : it->second) {
          if (step.status == "pending" && step.name == title) {
            step.status = "running";
            break;
          }
        }
      }
    }
  }
  // Called after the table's lock is released, since progress() locks the same table to copy the
  // steps. The 0 of 1 marks a step that has just started.
  jobs::progress(app, job_id, title, 0, 1, false, std::nullopt, bytes);
}

// Pending steps keep their status, so a job that fails early still shows which steps it never
// reached.
void finish(state::AppState& state, std::string_view job_id, bool failed) {
  auto table = state.job_steps.lock();
  if (!table) return;
  auto it = (*table)->find(std::string(job_id));
  if (it == (*table)->end()) return;
  for (auto& step : it->second)
    if (step.status == "running") step.status = failed ? "failed" : "completed";
}

// An unlisted kind gets the single general title, so the result is never empty.
std::vector<std::string> action_steps(std::string_view action_kind) {
  for (const auto& entry : action_step_table())
    if (entry.kind == action_kind) return {entry.titles.begin(), entry.titles.end()};
  return {std::string(kOtherActionStep)};
}

std::string job_id(std::optional<std::string_view> request_id) {
  if (request_id) return std::string(*request_id);
  return base::new_uuid_v4();
}

bool cancel(state::AppState& state, std::string_view job_id) {
  const std::string id(job_id);
  {
    // The flag is raised before the wake-up runs, so a job that wakes finds it already set. The
    // block ends the lock before the second table is taken.
    auto flags = state.cancel_flags.lock();
    if (!flags) return false;
    if (auto found = (*flags)->find(id); found != (*flags)->end()) found->second->store(true);
  }
  std::function<void()> wake;
  if (auto wakes = state.cancel_wakes.lock())
    if (auto found = (*wakes)->find(id); found != (*wakes)->end()) wake = found->second;
  // Outside the tables' locks: the wake-up may report or take them itself.
  if (wake) wake();
  return true;
}

// Takes over the id even if an entry exists, unlike claim(). A flag passed in is shared rather
// than replaced, so its holder sees the cancellation too.
CancelScope::CancelScope(state::AppState& state, std::string job_id, std::function<void()> wake,
                         base::CancelFlag flag)
    : state_(state),
      job_id_(std::move(job_id)),
      flag_(flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false)) {
  if (auto table = state_.cancel_flags.lock()) {
    (**table)[job_id_] = flag_;
    entered_ = true;
  }
  // The wake-up is stored only once the flag is in its table, because the destructor removes it
  // only after finding that flag.
  if (entered_ && wake) {
    if (auto wakes = state_.cancel_wakes.lock()) {
      (**wakes)[job_id_] = std::move(wake);
      wakes_ = true;
    }
  }
}

// For claim(), which has already put the flag in the table; this only takes over the duty to
// remove it.
CancelScope::CancelScope(state::AppState& state, std::string job_id, base::CancelFlag flag, Claimed)
    : state_(state), job_id_(std::move(job_id)), flag_(std::move(flag)), entered_(true) {}

Result<std::unique_ptr<CancelScope>> CancelScope::claim(state::AppState& state, std::string job_id,
                                                        std::string_view taken,
                                                        std::string_view broken) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto table = state.cancel_flags.lock();
    if (!table) return fail(std::string(broken));
    // The test and the insertion are one step under the lock, so two claims for the same id cannot
    // both succeed.
    if (!(*table)->try_emplace(job_id, flag).second) return fail(std::string(taken));
  }
  return std::unique_ptr<CancelScope>(
      new CancelScope(state, std::move(job_id), std::move(flag), Claimed{}));
}

CancelScope::~CancelScope() {
  auto table = state_.cancel_flags.lock();
  if (!table) return;
  // Only our own entry: a later job may have taken the same id.
  if (auto it = (*table)->find(job_id_); it != (*table)->end() && it->second == flag_) {
    (*table)->erase(it);
    // The only place that holds both locks, flags first and then wake-ups.
    if (wakes_)
      if (auto wakes = state_.cancel_wakes.lock()) (*wakes)->erase(job_id_);
  }
}

}  // namespace jobs

namespace jobs {
namespace {

// Under a host the focus comes from the shared flag, otherwise from the main window. An unknown
// window focus counts as in view, which suppresses the notice.
bool launcher_in_view(const state::App& app) {
  if (std::getenv("KESTROVE_HOST_EXE")) return state::HOST_FOCUSED.load();
  return app.main_window_focused().value_or(true);
}

void notify_job_end(const state::App& app, state::AppState& state,
                    std::optional<std::string_view> error) {
  // Stays false when the database cannot be locked, so no notice is sent then.
  bool notifications = false;
  if (auto db = state.database.lock()) notifications = (*db)->settings.notifications;
  if (!notifications || launcher_in_view(app)) return;
  const bool failed = error.has_value();
  std::string_view title = failed ? jobs::kNotifyFailedTitle : jobs::kNotifyDoneTitle;
  if (std::getenv("KESTROVE_HOST_EXE")) {
    app.emit(state::AppEvent::core_notification,
             {{"body", failed ? jobs::kHostFailedBody : jobs::kHostDoneBody},
              {"failed", failed},
              {"title", title}});
  } else {
    app.notify(title, jobs::kLegacyBody);
  }
}

}  // namespace

void progress(const state::App& app, std::string_view job_id, std::string_view label,
              std::uint64_t current, std::uint64_t total, bool done,
              std::optional<std::string_view> error, std::optional<jobs::Bytes> bytes) {
  state::AppState* state = app.state();
  // Runs before the progress event, so listeners receive the notice first.
  if (done && state) notify_job_end(app, *state, error);

  json::array steps;
  if (state) {
    // Has to precede the copy below so the last event shows the closed statuses, and has to stay
    // outside that lock because finish() takes it itself.
    if (done) jobs::finish(*state, job_id, error.has_value());
    if (auto table = state->job_steps.lock()) {
      if (auto it = (*table)->find(std::string(job_id)); it != (*table)->end())
        for (const auto& step : it->second)
          steps.push_back(json::object{{"label", step.name}, {"status", step.status}});
    }
  }
  json::value payload = {
      {"id", job_id},
      {"label", label},
      {"current", current},
      {"total", total},
      {"done", done},
      {"error", error ? json::value(*error) : json::value(nullptr)},
      {"steps", std::move(steps)},
  };
  if (bytes) {
    payload.as_object()["bytes_done"] = bytes->done;
    payload.as_object()["bytes_total"] = bytes->total;
  }
#ifdef KESTROVE_TESTING
  // What the benchmarks and tests read to see how well connections were reused.
  if (done) payload.as_object()["connections_opened"] = net::detail::Engine::connections_opened();
#endif
  app.emit(state::AppEvent::job_progress, payload);
}

}  // namespace jobs
