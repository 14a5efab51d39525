/*
 * Gets the port of an instance's opened single-player world by posting to the mod's HTTP bridge,
 * with the port the player typed as the fallback. open_world_to_lan awaits ask_mod, which turns an
 * unknown instance, a missing bridge, a failed request and an outright refusal into one kind of
 * error. That error is what brings the typed port in; a reply without a usable port fails even
 * when a port was typed.
 */
#include "core/multiplayer/lan_world.h"

#include "core/base/json.h"
#include "core/instances/game_bridge.h"
#include "core/state/app_state.h"

namespace multiplayer {
namespace {

// The mod's answer, or why it gave none.
boost::asio::awaitable<Result<json::value>> ask_mod(state::AppState& state,
                                                    const std::string& instance_id) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  KS_CO_TRY_ASSIGN(instances::Bridge bridge,
                   instances::bridge_base(state, instance.id, instance.game_dir));
  KS_CO_TRY_ASSIGN(json::value reply,
                   co_await instances::post_json(bridge.base + std::string(kLanOpenPath),
                                                 json::object(), bridge.token));
  // A reply that has no "ok" is not a refusal and goes on to the port check.
  if (json::bool_member(reply, "ok") == std::optional<bool>(false)) {
    std::string text(kModCannotOpenLan);
    const json::value* error = json::member(reply, "error");
    text +=
        error && error->is_string() ? std::string_view(error->get_string()) : kEnterSingleplayer;
    co_return fail(std::move(text));
  }
  co_return reply;
}

}  // namespace

boost::asio::awaitable<Result<std::uint16_t>> open_world_to_lan(state::AppState& state,
                                                                std::string instance_id,
                                                                std::uint16_t typed_port) {
  Result<json::value> reply = co_await ask_mod(state, instance_id);
  if (!reply) {
    if (typed_port != 0) co_return typed_port;
    co_return fail(reply.error() + std::string(kTypePortInstead));
  }
  const json::value* port = json::member(*reply, "port");
  // The parser may hold the number as signed or unsigned, so both are read. A missing, negative or
  // non-integer port leaves 0, which the range check refuses; 65536 is refused there too, before
  // the cast could cut it to 0.
  std::uint64_t number = 0;
  if (port && port->is_uint64()) number = port->get_uint64();
  if (port && port->is_int64() && port->get_int64() > 0)
    number = static_cast<std::uint64_t>(port->get_int64());
  if (number < 1 || number > 65535) co_return fail(std::string(kNoLanPort));
  co_return static_cast<std::uint16_t>(number);
}

}  // namespace multiplayer
