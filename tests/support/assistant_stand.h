#pragma once
// A launcher for assistant tests: a fresh state whose database holds the
// given instances (each with its game folder made), the AI fake on the
// built-in AI service's host, the two connectivity probes answering, and the
// service's credential set for the run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/ai_fake.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// An instance record with its game folder at dir/"games"/id.
state::Instance stand_instance(const std::filesystem::path& dir, std::string id, std::string name,
                               std::string version);

class AssistantStand {
 public:
  // `offline` refuses both probes.
  explicit AssistantStand(std::vector<state::Instance> instances = {}, bool offline = false);
  ~AssistantStand();
  AssistantStand(const AssistantStand&) = delete;
  AssistantStand& operator=(const AssistantStand&) = delete;

  // {"message": message, "actions": actions} as a reply content.
  static std::string answer(std::string_view message, const json::array& actions);

  TempDir dir;
  HttpsFake https;
  AiFake ai;
  std::unique_ptr<TestEndpoints> endpoints;
  std::shared_ptr<state::AppState> state;
};

}  // namespace test_support
