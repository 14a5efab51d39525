// Multiplayer, backup, update and assistant commands. Each row reads its
// arguments and calls its one operation in its subsystem's library.

#include "core/rpc/commands_services_assistant.h"

#include "core/assistant/failures/crash_analysis.h"
#include "core/assistant/game_errors.h"
#include "core/assistant/provider_check.h"
#include "core/assistant/read_logs.h"
#include "core/multiplayer/network_check.h"
#include "core/multiplayer/p2p_probe.h"
#include "core/rpc/command_binding.h"

namespace rpc {
namespace {

constexpr CommandRow kRows[] = {
    {"multiplayer_network", call<multiplayer::multiplayer_network, Receives<State>,
                                 Arg<std::optional<bool>, "skip_relay">>},
    {"p2p_network", call<multiplayer::p2p::p2p_network>},
    {"read_logs", call<assistant::read_logs, Receives<State>, Arg<std::string, "id">>},
    {"provider_test", call<assistant::provider_test, Receives<State>>},
    {"open_product_website", call<assistant::open_product_website>},
    {"game_error_pending", call<assistant::game_error_pending, Receives<State>>},
    {"game_error_ack", call<assistant::game_error_ack, Receives<State>, Arg<std::string, "token">>},
    {"game_error_ai", call<assistant::failures::game_error_ai, Receives<State>,
                           Arg<std::string, "token">, Arg<std::string, "request_id">>},
};

}  // namespace

std::span<const CommandRow> service_and_assistant_commands() {
  return kRows;
}

}  // namespace rpc
