#pragma once
// A fixture for tests that drive the built core over its protocol: a home
// folder with the core's data in home/"data", and the core started when the
// test has prepared that data. Only for test programs that define
// KESTROVE_CORE_EXE.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/json.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class ProtocolCore : public ::testing::Test {
 protected:
  // (Re)starts the core on data_dir, with `env` set on top of what every run
  // needs, and reads its ready line.
  void start_core(std::map<std::string, std::optional<std::string>> env = {}) {
    core.reset();
    CoreLaunch launch;
    launch.env = std::move(env);
    launch.env["KESTROVE_CORE_DATA_DIR"] = data_dir.string();
    launch.env["KESTROVE_LEGACY_GUI"] = std::nullopt;
    launch.working_dir = home.path();
    core = std::make_unique<CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line()) << "no ready line";
  }
  // The response frame to this request, or null when none came.
  json::value answer(const json::value& request) {
    EXPECT_TRUE(core->send(json::compact(request)));
    return core->read_frame().value_or(nullptr);
  }
  // The same for a request of the next id.
  json::value ask(std::string_view command, json::value arguments) {
    return answer({{"id", ++last_id}, {"command", command}, {"arguments", std::move(arguments)}});
  }

  TempDir home;
  std::filesystem::path data_dir = home / "data";
  std::unique_ptr<CoreProcess> core;
  int last_id = 0;
};

}  // namespace test_support
