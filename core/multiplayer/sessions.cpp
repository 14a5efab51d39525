#include "core/multiplayer/sessions.h"

namespace multiplayer {

json::value to_json(const SessionInfo& info) {
  json::object out;
  out["id"] = info.id;
  out["instance"] = info.instance;
  out["mode"] = info.mode;
  out["network"] = info.network;
  out["code"] = info.code;
  out["address"] = info.address;
  out["directory"] = info.directory ? json::value(*info.directory) : json::value(nullptr);
  out["status"] = info.status;
  out["error"] = info.error ? json::value(*info.error) : json::value(nullptr);
  out["expires"] = info.expires;
  return out;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::uint64_t unix_now() {
  return 0;
}

boost::asio::awaitable<Result<SessionInfo>> promote_to_running(Multiplayer&, std::string,
                                                               Entrance) {
  co_return fail(std::string(kHostingCancelled));
}

boost::asio::awaitable<void> shut_down(Entrance) {
  co_return;
}

Result<std::vector<SessionInfo>> multiplayer_sessions(Multiplayer&) {
  return std::vector<SessionInfo>{};
}

boost::asio::awaitable<Result<void>> multiplayer_stop(Multiplayer&, std::string) {
  co_return fail(std::string(kNoSuchSession));
}

Result<void> multiplayer_cancel_join(Multiplayer&, std::string) {
  return {};
}

bool has_active(Multiplayer&) {
  return false;
}

boost::asio::awaitable<Result<void>> stop_all(Multiplayer&, state::AppState&) {
  co_return Result<void>{};
}

}  // namespace multiplayer
