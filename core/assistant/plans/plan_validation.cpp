/*
 * Checks a plan's actions in order, choosing the rules by the action's kind and returning the
 * first refusal. An instance reference may be a real id or one of two words. "new" depends on the
 * one fact carried between actions, whether an install has already passed. "selected" is a
 * placeholder that gets few checks until select_plan_instance writes a real id into the stored
 * plan and validates the whole plan again. Stored plans live in state.plans and are read and
 * changed under its lock.
 */
#include "core/assistant/plans/plan_validation.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/accounts/theme_commands.h"
#include "core/assistant/automation/guards.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/base/version_ids.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace assistant::plans {
namespace {

constexpr std::string_view kLoaders[] = {"vanilla", "fabric", "quilt", "forge", "neoforge"};
constexpr std::string_view kContentKinds[] = {"mods", "shaders", "resources"};
constexpr std::string_view kAutoKinds[] = {"open_cloud", "open_folder", "diagnose_mods",
                                           "readonly_code", "open_multiplayer"};
constexpr std::size_t kMaxWriteBytes = 262144;
constexpr std::size_t kMaxVersionLength = 120;
constexpr std::size_t kMaxSearchCharacters = 120;

// Taking the array by reference lets N be deduced. The match is exact and case-sensitive: "fabric"
// is in kLoaders, "Fabric" is not.
template <std::size_t N>
bool among(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// ^[A-Za-z0-9_.+\-]{1,120}$
bool version_pattern(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
  });
}

// The refusal texts and the "new" rule that differ between callers of instance_reference.
// early_new answers both a "new" before any install and one where new_allowed is false.
struct References {
  std::string_view absent;
  std::string_view early_new;
  bool new_allowed = true;
};

Result<void> instance_reference(state::AppState& state, const state::Action& action, bool installed,
                                const References& words) {
  if (!action.instance_id) return fail(std::string(words.absent));
  const std::string& id = *action.instance_id;
  // The instance does not exist while the plan is being checked, so "new" is judged by the plan's
  // order and not looked up.
  if (id == "new") {
    if (!installed || !words.new_allowed) return fail(std::string(words.early_new));
    return {};
  }
  if (id == "selected") {
    auto db = state.database.lock();
    if (!db) return fail(std::string(state::kDatabaseLockBroken));
    if ((*db)->instances.empty()) return fail("没有可选择的实例，请先创建或导入");
    return {};
  }
  KS_TRY(state.instance(id));
  return {};
}

constexpr std::string_view kNewOnlyAfterInstall =
    "new 只能用于启动、调整、改名或打开本计划刚安装的实例。";

// Archive refuses "new" even after an install, with the same text as a "new" that comes too early.
Result<void> rule_a(state::AppState& state, const state::Action& action, bool installed) {
  return instance_reference(state, action, installed,
                            {.absent = "计划缺少实例 ID",
                             .early_new = kNewOnlyAfterInstall,
                             .new_allowed = action.kind != "archive"});
}

Result<void> external_folder(const state::Action& action) {
  if (!action.path) return fail("请填写来源文件夹的完整路径。");
  KS_TRY(automation::external_read_paths({*action.path}));
  return {};
}

Result<void> world_folder(state::AppState& state, const state::Action& action) {
  if (!action.instance_id) return fail("备份缺少实例");
  // Without a real instance there is no game_dir to look in, so neither the path nor level.dat is
  // checked yet. That happens when validate_plan runs again on the bound plan.
  if (*action.instance_id == "selected") return {};
  KS_TRY_ASSIGN(state::Instance instance, state.instance(*action.instance_id));
  if (!action.path) return fail("备份缺少存档名");
  KS_TRY_ASSIGN(std::filesystem::path world,
                base::safe_relative(instance.game_dir, "saves/" + *action.path));
  const std::filesystem::path component(*action.path);
  // Beyond what safe_relative accepts, the name must be one direct child of saves: "World" passes,
  // "World/region" does not. The backslash is tested by hand because std::filesystem treats it as
  // a separator only on Windows.
  const bool single = !action.path->empty() && action.path->find('/') == std::string::npos &&
                      action.path->find('\\') == std::string::npos && *action.path != "." &&
                      *action.path != "..";
  std::error_code error;
  if (!single || !component.has_filename() ||
      !std::filesystem::is_regular_file(world / "level.dat", error))
    return fail("请明确选择一个已存在的世界存档");
  return {};
}

// One action's checks; `installed` tells whether an earlier install passed.
Result<void> validate_action(state::AppState& state, const state::Action& action, bool installed) {
  const std::string& kind = action.kind;
  if (kind == "theme") return accounts::validate_action(state, action);
  if (kind == "install") {
    if (!action.name) return fail("安装计划缺少实例名");
    KS_TRY(state::validate_name(*action.name));
    if (!action.version) return fail("安装计划缺少版本");
    if (!version_pattern(*action.version)) return fail("安装版本不合法。");
    // A missing loader counts as vanilla, so leaving it out is valid.
    if (!among(action.loader.value_or("vanilla"), kLoaders))
      return fail("计划使用了不支持的加载器。");
    return {};
  }
  if (kind == "launch" || kind == "open_folder" || kind == "archive" || kind == "diagnose_mods")
    return rule_a(state, action, installed);
  if (kind == "rename") {
    KS_TRY(rule_a(state, action, installed));
    if (!action.name) return fail("重命名缺少名称");
    return state::validate_name(*action.name);
  }
  if (kind == "memory") {
    KS_TRY(rule_a(state, action, installed));
    if (!action.memory_mb) return fail("计划缺少内存值");
    return state::validate_memory(*action.memory_mb);
  }
  if (kind == "install_content") {
    KS_TRY(instance_reference(
        state, action, installed,
        {.absent = "安装内容缺少实例 ID", .early_new = "new 只能用于本计划刚安装的实例。"}));
    if (!action.content_kind) return fail("缺少 content_kind（mods/shaders/resources）");
    if (!among(*action.content_kind, kContentKinds))
      return fail("content_kind 须为 mods、shaders 或 resources。");
    if (!action.name) return fail("安装内容缺少名称或搜索词");
    // Trimming only decides whether anything is left. The length is taken from the untrimmed name,
    // so surrounding spaces count towards the 120.
    if (base::utf8::trim(*action.name).empty() ||
        base::utf8::length(*action.name) > kMaxSearchCharacters)
      return fail("内容搜索词须为 1–120 个字符。");
    return {};
  }
  if (kind == "backup_world") return world_folder(state, action);
  if (kind == "open_multiplayer") {
    // The instance is optional here, and "selected" passes even when the list is empty, unlike in
    // instance_reference.
    if (!action.instance_id || *action.instance_id == "selected") return {};
    KS_TRY(state.instance(*action.instance_id));
    return {};
  }
  if (kind == "open_cloud") return {};
  if (kind == "write_file") {
    if (!action.path) return fail("写入计划缺少路径");
    KS_TRY_ASSIGN(std::filesystem::path root, automation::workspace(state.data_dir()));
    KS_TRY(base::safe_relative(root, *action.path));
    // Absent content is refused but an empty string passes. The limit counts bytes, not
    // characters.
    if (!action.content || action.content->size() > kMaxWriteBytes)
      return fail("文件内容缺失或超过限制。");
    return {};
  }
  if (kind == "run_code") {
    KS_TRY(automation::workspace(state.data_dir()));
    if (!action.runtime) return fail("缺少代码运行时");
    if (!action.code) return fail("缺少代码内容");
    return automation::code_guard(*action.runtime, *action.code);
  }
  if (kind == "readonly_code") {
    // An unset flag counts as not elevated. run_code has no such test, so elevation is possible
    // there.
    if (action.elevated.value_or(false)) return fail("只读诊断禁止提权");
    if (!action.runtime) return fail("缺少诊断运行时");
    if (!action.code) return fail("缺少诊断代码");
    return automation::code_guard(*action.runtime, *action.code);
  }
  if (kind == "scan_external") return external_folder(action);
  if (kind == "import_external") {
    KS_TRY(external_folder(action));
    if (action.name) KS_TRY(state::validate_name(*action.name));
    if (action.version && !base::valid_version_id(*action.version))
      return fail("来源版本名称不合法。");
    return {};
  }
  return fail("AI 请求了不支持的动作：" + kind + "。未执行任何操作。");
}

}  // namespace

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<void> validate_plan(state::AppState& state, const std::vector<state::Action>& actions) {
  if (actions.size() > kMaxPlanActions) return fail("AI 计划超过 8 个动作，请拆成更小的请求。");
  bool installed = false;
  for (const state::Action& action : actions) {
    if (!action.read_paths.empty()) {
      if (action.kind != "readonly_code") return fail("额外只读目录仅可用于需要确认的只读诊断。");
      KS_TRY(automation::external_read_paths(action.read_paths, state.data_dir()));
    }
    KS_TRY(validate_action(state, action, installed));
    // Set only after the install itself has passed, so "new" is accepted from later actions and
    // not from earlier ones. It means a valid install is planned, not that one has run.
    if (action.kind == "install") installed = true;
  }
  return {};
}

bool may_auto_execute(const std::vector<state::Action>& actions) {
  // all_of answers true for an empty range, so an empty plan needs its own refusal.
  if (actions.empty()) return false;
  return std::all_of(actions.begin(), actions.end(), [](const state::Action& action) {
    return !action.elevated.value_or(false) && action.read_paths.empty() &&
           among(action.kind, kAutoKinds);
  });
}

Result<state::Plan> select_plan_instance(state::AppState& state, std::string id,
                                         std::string instance_id) {
  KS_TRY(state.instance(instance_id));
  auto plans = state.plans.lock();
  if (!plans) return fail(std::string(kPlanLockBroken));
  auto found = (*plans)->find(id);
  if (found == (*plans)->end()) return fail("计划已过期，请重新生成");
  state::Plan& plan = found->second;
  const std::uint64_t now = now_seconds();
  // A clock set back gives age 0 instead of an unsigned wrap: a plan created at 1000 and checked
  // at 990 would otherwise look immensely old.
  const std::uint64_t age = now > plan.created_at ? now - plan.created_at : 0;
  // An age of 600 still passes and 601 does not. The expired plan stays in the table.
  if (age > kPlanLifetimeSeconds) return fail("计划已超过10分钟，请重新生成");
  // Changes the stored plan in place, so a later call with another instance finds no "selected"
  // left and the first binding stands.
  for (state::Action& action : plan.actions)
    if (action.instance_id == "selected") action.instance_id = instance_id;
  plan.needs_instance = false;
  // Checks skipped for "selected", such as the world folder's, happen now. The table lock is still
  // held, so the plan validated here is the one copied out below.
  KS_TRY(validate_plan(state, plan.actions));
  return plan;
}

Result<void> discard_plan(state::AppState& state, std::string id) {
  auto plans = state.plans.lock();
  if (!plans) return fail(std::string(kPlanLockBroken));
  (*plans)->erase(id);
  return {};
}

}  // namespace assistant::plans
