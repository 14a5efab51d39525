/*
 * Runs the Node client as a child process and turns its exit status and first output line into a
 * visit, which counts as joined only after status 0 and a line that parses.
 */
#include "tests/support/game_client.h"

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "tests/support/tool_run.h"

namespace test_support {

GameServer::GameServer() : peer_(KESTROVE_GAME_CLIENT_DIR) {}

GameVisit visit_game(std::string_view address, std::string_view player, std::string_view message) {
  GameVisit visit;
  // Splitting at the last colon leaves the colons of a bracketed IPv6 host alone.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    visit.errors = "no port in " + std::string(address);
    return visit;
  }
  const ToolRun run =
      run_tool({"node", std::string(KESTROVE_GAME_CLIENT_DIR) + "/client.js",
                std::string(address.substr(0, colon)), std::string(address.substr(colon + 1)),
                std::string(player), std::string(message)});
  visit.errors = run.errors;
  if (run.status != 0) return visit;
  auto line = base::parse(run.output.substr(0, run.output.find('\n')));
  if (!line) {
    visit.errors = "the client printed " + run.output;
    return visit;
  }
  visit.joined = true;
  visit.player = std::string(json::text_member(*line, "joined").value_or(""));
  visit.answer = std::string(json::text_member(*line, "answer").value_or(""));
  return visit;
}

}  // namespace test_support
