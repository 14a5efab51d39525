/*
 * Carries out the bridge commands for one instance. Those that talk to the mod choose a verb, a
 * path and a time limit and go through forward, which looks up the instance, asks bridge_base for
 * the address and token, and calls get_json or post_json. The bridge file is read anew each time,
 * so a changed port is picked up by the next command. game_bridge_status bypasses forward and
 * reports an absent bridge file as data rather than as a failure.
 */
#include "core/instances/game_bridge_commands.h"

#include <filesystem>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace asio = boost::asio;

namespace instances {
namespace {

enum class Method { get, post };

// One request to the instance's mod at `path`.
asio::awaitable<Result<json::value>> forward(state::AppState& state, const std::string& id,
                                             Method method, std::string path, json::value body,
                                             std::chrono::milliseconds limit) {
  // `state` and `id` are references used across suspensions. This holds because the commands await
  // forward directly, while `id` lives in their own frame; `state` must outlive the command.
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_CO_TRY_ASSIGN(Bridge bridge, bridge_base(state, id, std::filesystem::path(instance.game_dir)));
  std::string url = bridge.base + path;
  // A GET drops `body`, which is why the reading commands pass nullptr.
  if (method == Method::get)
    co_return co_await get_json(std::move(url), std::move(bridge.token), limit);
  co_return co_await post_json(std::move(url), std::move(body), std::move(bridge.token), limit);
}

// Unicode characters of valid UTF-8 text, and whether any is a control character.
struct Characters {
  std::size_t count = 0;
  bool control = false;
};

Characters characters(std::string_view text) {
  Characters seen;
  // Steps by decoded length, so 服 counts once although it takes three bytes.
  while (!text.empty()) {
    const base::utf8::Decoded next = base::utf8::decode(text);
    const char32_t c = next.value;
    // Tab (0x09), 0x7F and 0x85 count as control characters; a space (0x20) does not.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) seen.control = true;
    ++seen.count;
    text.remove_prefix(next.length);
  }
  return seen;
}

}  // namespace

Result<json::value> add_server_body(std::string_view ip, const std::optional<std::string>& name) {
  const std::string_view address = state::trim_white_space(ip);
  const Characters in_address = characters(address);
  // Measured after trimming, so blanks alone count as 0 and are refused. The explicit length 3
  // keeps the NUL in the search set; a plain C string would end before it.
  if (in_address.count == 0 || in_address.count > kMaxServerAddressCharacters ||
      address.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return fail(std::string(kServerAddressInvalid));
  json::object body{{"ip", address}};
  if (name) {
    const Characters in_name = characters(*name);
    if (in_name.count > kMaxServerNameCharacters || in_name.control)
      return fail(std::string(kServerNameInvalid));
    // Trimming only decides whether the name is blank. "  Friends  " is sent with its spaces,
    // while "   " leaves the member out.
    if (!state::trim_white_space(*name).empty()) body["name"] = *name;
  }
  return json::value(std::move(body));
}

asio::awaitable<Result<json::value>> game_bridge_health(state::AppState& state, std::string id) {
  co_return co_await forward(state, id, Method::get, "/v1/health", nullptr, kReadLimit);
}

asio::awaitable<Result<json::value>> game_bridge_state(state::AppState& state, std::string id) {
  co_return co_await forward(state, id, Method::get, "/v1/state", nullptr, kReadLimit);
}

asio::awaitable<Result<json::value>> game_bridge_events(state::AppState& state, std::string id,
                                                        std::optional<std::uint64_t> since) {
  // Leaving out `since` is the same as asking from 0.
  co_return co_await forward(state, id, Method::get,
                             "/v1/events?since=" + std::to_string(since.value_or(0)), nullptr,
                             kReadLimit);
}

asio::awaitable<Result<json::value>> game_bridge_open_lan(state::AppState& state, std::string id) {
  co_return co_await forward(state, id, Method::post, "/v1/lan/open", json::object(), kChangeLimit);
}

asio::awaitable<Result<json::value>> game_bridge_close_lan(state::AppState& state, std::string id) {
  co_return co_await forward(state, id, Method::post, "/v1/lan/close", json::object(),
                             kChangeLimit);
}

asio::awaitable<Result<json::value>> game_bridge_add_server(state::AppState& state, std::string id,
                                                            std::string ip,
                                                            std::optional<std::string> name) {
  // The record itself is not kept, as forward looks it up again. Asking here makes an unknown
  // instance be reported ahead of a bad address or name.
  KS_CO_TRY(state.instance(id));
  KS_CO_TRY_ASSIGN(json::value body, add_server_body(ip, name));
  co_return co_await forward(state, id, Method::post, "/v1/servers/add", std::move(body),
                             kChangeLimit);
}

asio::awaitable<Result<json::value>> game_bridge_status(state::AppState& state, std::string id) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  bool running = false;
  // The table decides this, not the file's pid; a lock that yields nothing leaves it false.
  if (auto table = state.running_games.lock()) running = (*table)->contains(id);

  auto file = read_bridge(std::filesystem::path(instance.game_dir));
  // A malformed file looks the same as a missing one here, and `running` picks the sentence.
  if (!file) {
    co_return json::value(json::object{
        {"ready", false},
        {"running", running},
        {"port", nullptr},
        {"error", running ? kWaitingForBridgeFile : kNoBridgeFile},
    });
  }
  // Ready means only that the file could be read: nothing is sent to the mod, and host and port
  // are reported as announced.
  json::object status{
      {"ready", true},
      {"running", running},
      {"port", file->port},
      {"host", file->host ? std::string_view(*file->host) : kLoopbackAddress},
      {"mod", file->mod ? std::string_view(*file->mod) : kDefaultModName},
      {"version", file->version.value_or(kDefaultModVersion)},
  };
  // A number and nullptr have no common type for a conditional expression, hence the two branches.
  if (file->pid)
    status["pid"] = *file->pid;
  else
    status["pid"] = nullptr;
  co_return json::value(std::move(status));
}

}  // namespace instances
