#pragma once
// What a game starts with for the active account: name, uuid, token, user
// type and, for an external server, the agent's JVM arguments. Tokens come
// from and go back to the keychain only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kAccountRemoved = "账号已被移除";

struct LaunchAccount {
  std::string player_name;
  std::string uuid;
  std::string access_token = "0";
  std::string user_type = "legacy";
  std::vector<std::string> agent_arguments;  // JVM arguments of an external server
  bool offline_account = false;
};

// The active account settled for a launch; no request is made when the
// launch is not online.
boost::asio::awaitable<Result<LaunchAccount>> launch_account(state::AppState& state, bool online);

}  // namespace accounts
