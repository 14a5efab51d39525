/*
 * Builds the surroundings of an assistant test: probe routes and the AI fake on one HTTPS fake,
 * then the endpoints and the service's credential, and last the application state, whose database
 * receives the given instances. The destructor takes the credential out of the environment again.
 */
#include "tests/support/assistant_stand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/net/service_addresses.h"

namespace test_support {
namespace {

std::string ai_host() {
  return std::string(net::kAiService).substr(std::string_view("https://").size());
}

}  // namespace

state::Instance stand_instance(const std::filesystem::path& dir, std::string id, std::string name,
                               std::string version) {
  state::Instance instance;
  // The folder path is built from id before id is moved into the record.
  const std::filesystem::path game = dir / "games" / id;
  std::filesystem::create_directories(game);
  instance.id = std::move(id);
  instance.name = std::move(name);
  instance.version = std::move(version);
  instance.game_dir = game.string();
  return instance;
}

AssistantStand::AssistantStand(std::vector<state::Instance> instances, bool offline)
    : https({ai_host(), "www.baidu.com", "www.google.com"}), ai(https, ai_host()) {
  https.route("www.baidu.com", "/", {});
  https.route("www.google.com", "/", {});
  if (offline)
    endpoints = std::make_unique<TestEndpoints>(
        https, std::vector<std::string>{"www.baidu.com", "www.google.com"});
  else
    endpoints = std::make_unique<TestEndpoints>(https);
  ::setenv("KESTROVE_TEST_AI_SERVICE_KEY", "stand-credential", 1);
  auto created = state::AppState::create(dir / "data");
  if (!created) {
    // On failure state stays null, and the constructor can only mark the test failed; a test must
    // check state before using it.
    ADD_FAILURE() << created.error();
    return;
  }
  state = *created;
  auto added = state->update_db_blocking([&](state::Database& db) {
    for (state::Instance& instance : instances) db.instances.push_back(std::move(instance));
  });
  if (!added) ADD_FAILURE() << added.error();
}

AssistantStand::~AssistantStand() {
  ::unsetenv("KESTROVE_TEST_AI_SERVICE_KEY");
}

std::string AssistantStand::answer(std::string_view message, const json::array& actions) {
  return json::compact(json::value{{"actions", actions}, {"message", message}});
}

}  // namespace test_support
