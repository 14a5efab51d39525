// Plan validation as one table of plans and their answers, the unattended
// rule, and the two plan-table commands.

#include "core/assistant/plans/plan_validation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/state/app_state.h"
#include "tests/support/assistant_stand.h"

namespace assistant::plans {
namespace {

using state::Action;
using test_support::AssistantStand;

Action make(std::string kind) {
  return Action{.kind = std::move(kind)};
}
Action on(std::string kind, std::string instance) {
  Action action = make(std::move(kind));
  action.instance_id = std::move(instance);
  return action;
}
// With no argument the loader stays absent, which is valid. The name and version pass their rules
// as well, so a case can spoil one field at a time.
Action install(std::optional<std::string> loader = std::nullopt) {
  Action action = make("install");
  action.name = "New";
  action.version = "1.20.1";
  action.loader = std::move(loader);
  return action;
}

class PlanValidation : public ::testing::Test {
 protected:
  PlanValidation() : stand({test_support::stand_instance(games.path(), "inst", "Inst", "1.20.1")}) {
    // The region folder gives the "world inner" case a path that exists but lies one level too
    // deep, and level.dat below is what makes World count as a world.
    std::filesystem::create_directories(games.path() / "games/inst/saves/World/region");
    std::ofstream(games.path() / "games/inst/saves/World/level.dat") << "x";
  }
  // Declared before stand because members are built in declaration order and stand's initializer
  // already reads games.path().
  test_support::TempDir games;
  AssistantStand stand;
};

TEST_F(PlanValidation, EachKindAndRule) {
  // Spelled out again because kNewOnlyAfterInstall sits in an unnamed namespace of
  // plan_validation.cpp.
  const std::string kNew = "new 只能用于启动、调整、改名或打开本计划刚安装的实例。";
  // The launch itself is valid, so only the read folder can cause the refusal.
  Action with_reads = on("launch", "inst");
  with_reads.read_paths = {games.path().string()};
  Action content = on("install_content", "inst");
  content.content_kind = "mods";
  content.name = "sodium";
  Action mod_kind = content;
  mod_kind.content_kind = "mod";
  Action long_name = content;
  long_name.name = std::string(121, 'a');
  // Short enough by length, but nothing is left after trimming.
  Action blank_name = content;
  blank_name.name = "   ";
  Action write = make("write_file");
  write.path = "notes/a.txt";
  // Exactly the limit, 256 * 1024 bytes, which passes because the check refuses only larger sizes;
  // write_over adds one byte.
  write.content = std::string(262144, 'a');
  Action write_over = write;
  write_over.content = std::string(262145, 'a');
  Action climbing = write;
  climbing.path = "../outside.txt";
  climbing.content = "x";
  // The same code is used under both kinds: elevated is refused for readonly_code and accepted for
  // run_code, so the kind alone makes the difference.
  Action readonly = make("readonly_code");
  readonly.runtime = "python";
  readonly.code = "print(1)";
  Action elevated_read = readonly;
  elevated_read.elevated = true;
  Action run = readonly;
  run.kind = "run_code";
  run.elevated = true;
  Action world = on("backup_world", "inst");
  world.path = "World";
  Action inner = world;
  inner.path = "World/region";
  Action missing_world = world;
  missing_world.path = "Nope";
  Action trailing = install();
  trailing.version = "1.20.1 ";
  Action long_version = install();
  long_version.version = std::string(121, '1');
  // memory_mb stays unset, so the reference to "inst" passes and the missing value is what fails.
  Action memory = on("memory", "inst");
  Action rename = on("rename", "inst");
  rename.name = "Renamed";
  Action scan = make("scan_external");
  scan.path = games.path().string();
  Action import = scan;
  import.kind = "import_external";
  import.version = "1.20.1";

  // An error of "*" accepts any failure. It is used for the climbing path, whose refusal text
  // comes from outside plan_validation.cpp.
  struct Case {
    std::string label;
    std::vector<Action> actions;
    std::string error;  // empty: valid
  } cases[] = {
      {"none", {}, ""},
      {"nine", std::vector<Action>(9, make("open_cloud")),
       "AI 计划超过 8 个动作，请拆成更小的请求。"},
      {"install then launch new", {install(), on("launch", "new")}, ""},
      {"launch new first", {on("launch", "new"), install()}, kNew},
      {"archive new", {install(), on("archive", "new")}, kNew},
      {"diagnose new", {install(), on("diagnose_mods", "new")}, ""},
      {"capital loader", {install("Fabric")}, "计划使用了不支持的加载器。"},
      {"trailing space", {trailing}, "安装版本不合法。"},
      {"long version", {long_version}, "安装版本不合法。"},
      {"content", {content}, ""},
      {"content new early",
       {[&] {
         // Works on a copy, so the shared content action keeps "inst" for the other cases.
         Action a = content;
         a.instance_id = "new";
         return a;
       }()},
       "new 只能用于本计划刚安装的实例。"},
      {"content kind", {mod_kind}, "content_kind 须为 mods、shaders 或 resources。"},
      {"content long", {long_name}, "内容搜索词须为 1–120 个字符。"},
      {"content blank", {blank_name}, "内容搜索词须为 1–120 个字符。"},
      {"write limit", {write}, ""},
      {"write over", {write_over}, "文件内容缺失或超过限制。"},
      {"write climbing", {climbing}, "*"},
      {"readonly elevated", {elevated_read}, "只读诊断禁止提权"},
      {"run elevated", {run}, ""},
      {"read paths on launch", {with_reads}, "额外只读目录仅可用于需要确认的只读诊断。"},
      {"world", {world}, ""},
      {"world inner", {inner}, "请明确选择一个已存在的世界存档"},
      {"world missing", {missing_world}, "请明确选择一个已存在的世界存档"},
      {"world selected", {on("backup_world", "selected")}, ""},
      {"multiplayer", {make("open_multiplayer")}, ""},
      {"multiplayer unknown", {on("open_multiplayer", "gone")}, "找不到这个实例，请刷新列表。"},
      {"launch absent", {make("launch")}, "计划缺少实例 ID"},
      {"launch unknown", {on("launch", "gone")}, "找不到这个实例，请刷新列表。"},
      {"memory absent", {memory}, "计划缺少内存值"},
      {"rename", {rename}, ""},
      {"scan", {scan}, ""},
      {"scan no path", {make("scan_external")}, "请填写来源文件夹的完整路径。"},
      {"import", {import}, ""},
      {"unlisted", {make("delete_world")}, "AI 请求了不支持的动作：delete_world。未执行任何操作。"},
  };
  for (const Case& c : cases) {
    auto checked = validate_plan(*stand.state, c.actions);
    // error() is read only from a failed result: gtest evaluates the streamed text just when the
    // expectation fails, and an unexpected pass is compared as the word "valid".
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.label << ": " << checked.error();
    else if (c.error == "*")
      EXPECT_FALSE(checked) << c.label;
    else
      EXPECT_EQ(checked ? std::string("valid") : checked.error(), c.error) << c.label;
  }

  // "selected" needs some instance to choose.
  AssistantStand empty;
  EXPECT_EQ(validate_plan(*empty.state, {on("launch", "selected")}).error(),
            "没有可选择的实例，请先创建或导入");
}

TEST_F(PlanValidation, OnlyReadOnlyPlansMayRunUnattended) {
  // The kind alone would qualify; the read folder is what rules it out.
  Action read = make("readonly_code");
  read.read_paths = {"/tmp"};
  Action elevated = make("open_folder");
  elevated.elevated = true;
  // Neither action names an instance: may_auto_execute looks at kind, elevation and read folders
  // and does not validate.
  EXPECT_TRUE(may_auto_execute({make("diagnose_mods"), make("open_folder")}));
  EXPECT_FALSE(may_auto_execute({read}));
  EXPECT_FALSE(may_auto_execute({elevated}));
  EXPECT_FALSE(may_auto_execute({make("open_cloud"), make("launch")}));
  EXPECT_FALSE(may_auto_execute({}));
}

TEST_F(PlanValidation, SelectingBindsWithinTenMinutesAndDiscardForgets) {
  const std::uint64_t now = now_seconds();
  auto store = [&](std::string id, std::uint64_t age, Action action) {
    state::Plan plan;
    plan.id = id;
    plan.created_at = now - age;
    // Starts true so that the later check shows select_plan_instance clearing it.
    plan.needs_instance = true;
    plan.actions = {std::move(action)};
    (**stand.state->plans.lock())[id] = plan;
  };
  // The lifetime is 600 seconds inclusive, so these two lie on either side of the limit.
  store("at600", 600, on("launch", "selected"));
  store("at601", 601, on("launch", "selected"));
  Action bad = on("rename", "selected");  // no name: fails after binding
  store("bad", 0, bad);

  auto bound = select_plan_instance(*stand.state, "at600", "inst");
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->actions[0].instance_id, "inst");
  EXPECT_FALSE(bound->needs_instance);
  EXPECT_EQ(select_plan_instance(*stand.state, "at601", "inst").error(),
            "计划已超过10分钟，请重新生成");
  // Expiry refuses the plan without removing it; discard_plan is what erases.
  EXPECT_TRUE((*stand.state->plans.lock())->contains("at601"));
  EXPECT_EQ(select_plan_instance(*stand.state, "bad", "inst").error(), "重命名缺少名称");
  // Read from the table, since the failed call answered no plan: the instance was written before
  // validation ran.
  EXPECT_EQ((**stand.state->plans.lock())["bad"].actions[0].instance_id, "inst");
  // The plan exists here, so this is the instance lookup failing, which comes before the plan
  // lookup.
  EXPECT_EQ(select_plan_instance(*stand.state, "at600", "gone").error(),
            "找不到这个实例，请刷新列表。");
  EXPECT_EQ(select_plan_instance(*stand.state, "unknown", "inst").error(),
            "计划已过期，请重新生成");

  EXPECT_TRUE(discard_plan(*stand.state, "at600"));
  // The id is already gone; erasing nothing still counts as success.
  EXPECT_TRUE(discard_plan(*stand.state, "at600"));
  EXPECT_EQ(select_plan_instance(*stand.state, "at600", "inst").error(), "计划已过期，请重新生成");
}

}  // namespace
}  // namespace assistant::plans
