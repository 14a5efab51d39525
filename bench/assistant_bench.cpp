// One assistant conversation against the scripted AI provider with no think
// time: four cycles of five tool calls, then a plan of eight actions, five
// requests in all; beside the provider's official node client sending the
// same five requests to the same fake in the same run. Also the check of an
// eight-action plan, and the memory a request takes with 1 MiB replies.
//
//   cmake --build build/test --target assistant_bench
//   build/test/bench/assistant_bench [--smoke]
//
// Targets: the conversation at most 1.3 times the client's time for its five
// requests (its start-up, measured with no request, taken off); the check
// under 1 ms; under 20 MB more memory with 1 MiB replies.
// --smoke: one round, no peer and no timing claim.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/assistant/plans/plan_validation.h"
#include "core/assistant/plans/request_loop.h"
#include "core/state/app_state.h"
#include "tests/support/ai_fake.h"
#include "tests/support/assistant_stand.h"
#include "tests/support/run_task.h"

namespace {

using Clock = std::chrono::steady_clock;

json::array eight_actions() {
  json::array actions;
  for (int i = 0; i < 8; ++i) actions.push_back(json::object{{"kind", "open_cloud"}});
  return actions;
}

// The five replies of one conversation.
void script(test_support::AiFake& ai) {
  const std::vector<test_support::AiToolCall> calls(5, {"call", "unknown_tool", "{}"});
  for (int cycle = 0; cycle < 4; ++cycle) ai.reply_tool_calls(calls);
  ai.reply_content(test_support::AssistantStand::answer("好的", eight_actions()));
}

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds of one run of the client on `calls`.
double peer_seconds(std::uint16_t port, const json::array& calls) {
  const std::string plan = json::compact(json::object{
      {"base_url", "https://localhost:" + std::to_string(port) + "/v1"}, {"calls", calls}});
  const auto start = Clock::now();
  if (!test_support::openai_peer(plan)) return -1;
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  const int rounds = quick ? 1 : 9;
  test_support::AssistantStand stand;
  test_support::AiFake peer_side(stand.https, "localhost");

  std::vector<double> ours;
  for (int round = 0; round < rounds; ++round) {
    script(stand.ai);
    const auto start = Clock::now();
    auto plan = test_support::run_task(assistant::plans::ask_assistant(
        *stand.state, "看看并整理", "bench-" + std::to_string(round), std::nullopt));
    ours.push_back(bench::seconds_since(start));
    if (!plan || plan->actions.size() != 8) {
      std::fprintf(stderr, "the conversation failed: %s\n", plan ? "" : plan.error().c_str());
      return 1;
    }
  }

  std::vector<state::Action> actions(
      8, state::Action{
             .kind = "write_file", .path = "notes/a.txt", .content = std::string(1000, 'a')});
  std::vector<double> checks;
  for (int round = 0; round < (quick ? 3 : 200); ++round) {
    const auto start = Clock::now();
    if (!assistant::plans::validate_plan(*stand.state, actions)) return 1;
    checks.push_back(bench::seconds_since(start));
  }

  // A request whose five replies are each 1 MiB.
  const long before = peak_kib();
  for (int cycle = 0; cycle < 4; ++cycle) {
    std::string body = test_support::AiFake::tool_calls_body(
        std::vector<test_support::AiToolCall>(5, {"call", "unknown_tool", "{}"}));
    body.resize(assistant::plans::kMaxAnswerBytes, ' ');
    stand.ai.reply_raw(body);
  }
  std::string last = test_support::AiFake::content_body(
      test_support::AssistantStand::answer("好的", eight_actions()));
  last.resize(assistant::plans::kMaxAnswerBytes, ' ');
  stand.ai.reply_raw(last);
  auto large = test_support::run_task(
      assistant::plans::ask_assistant(*stand.state, "大回复", "bench-large", std::nullopt));
  if (!large) {
    std::fprintf(stderr, "the large conversation failed: %s\n", large.error().c_str());
    return 1;
  }
  const double extra_mb = static_cast<double>(peak_kib() - before) / 1024.0;

  std::printf("conversation (5 requests): %.2f ms median of %d\n", median(ours) * 1000, rounds);
  std::printf("validate_plan (8 actions): %.3f ms median\n", median(checks) * 1000);
  std::printf("extra memory with 1 MiB replies: %.1f MB\n", extra_mb);
  if (quick) return 0;

  // The client on the five requests the core sent in its last round.
  const auto sent = stand.ai.chat_requests();
  json::array calls;
  for (std::size_t i = sent.size() - 10; i < sent.size() - 5; ++i)
    calls.push_back(json::object{{"kind", "chat"}, {"request", sent[i]}});
  std::vector<double> peer;
  std::vector<double> idle;
  for (int round = 0; round < 5; ++round) {
    script(peer_side);
    peer.push_back(peer_seconds(stand.https.port(), calls));
    idle.push_back(peer_seconds(stand.https.port(), json::array{}));
    if (peer.back() < 0 || idle.back() < 0) return 1;
  }
  const double client = std::max(median(peer) - median(idle), 1e-6);
  std::printf("official client (5 requests, start-up %.1f ms taken off): %.2f ms median\n",
              median(idle) * 1000, client * 1000);
  std::printf("ratio: %.2f (target at most 1.3)\n", median(ours) / client);
  return 0;
}
