// The host's route table against the core's command tables: a host row
// names a command the core knows, unless it is one the host alone answers.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "core/rpc/commands_accounts_appearance.h"
#include "core/rpc/commands_content_world.h"
#include "core/rpc/commands_game_instance.h"
#include "core/rpc/commands_services_assistant.h"
#include "core/rpc/host_controls.h"
#include "host/engine/service.h"

namespace engine {

namespace {

std::set<std::string_view> core_commands() {
  std::set<std::string_view> names;
  for (auto group : {rpc::host_control_commands(), rpc::account_and_appearance_commands(),
                     rpc::game_and_instance_commands(), rpc::content_and_world_commands(),
                     rpc::service_and_assistant_commands()})
    for (const rpc::CommandRow& row : group) names.insert(row.name);
  return names;
}

TEST(RouteTable, EveryRowNamesACoreCommandUnlessTheHostAloneAnswersIt) {
  const std::set<std::string_view> core = core_commands();
  ASSERT_FALSE(core.empty());
  std::set<std::string_view> seen;
  for (const engine::Service::RouteName& row : engine::Service::route_names()) {
    EXPECT_TRUE(seen.insert(row.name).second) << "listed twice: " << row.name;
    if (row.host_own)
      EXPECT_FALSE(core.contains(row.name)) << "the core knows it now: " << row.name;
    else
      EXPECT_TRUE(core.contains(row.name)) << "the core does not know: " << row.name;
  }
  EXPECT_TRUE(seen.contains("snapshot"));
  EXPECT_TRUE(seen.contains("theme_sync_library"));
}

}  // namespace

}  // namespace engine
