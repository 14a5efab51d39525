#pragma once
// Joining a friend's shared world from a code: the code is read, the
// instance's game version checked against the host's, a local entrance
// opened (a relay or P2P entrance, a Terracotta guest; none for a direct
// address), a "running" join session recorded, and the running game asked,
// through the companion mod, to list the address among its servers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/multiplayer/sessions.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace multiplayer {

inline constexpr std::string_view kJoinBusy = "这个实例正在连接好友，请等待或取消当前连接。";
inline constexpr std::string_view kOtherRelay =
    "联机码使用了其他中继地址。请让房主更新启动器并重新创建联机。";
inline constexpr std::string_view kJoinCancelled = "已取消加入房间。";
inline constexpr std::string_view kJoinNote = "保持启动器在线；在多人游戏中连接此地址。";
inline constexpr std::string_view kServerEntryName = "Kestrove 好友房间";
inline constexpr std::string_view kServerEntryPath = "/v1/servers/add";

// "版本不匹配：房主使用 {invitation}，当前实例为 {instance}"
std::string version_mismatch(std::string_view invitation, std::string_view instance);

// Holds an instance's key in the table of pending joins and takes it out
// when it goes, whichever way the join ends.
class Joining {
 public:
  // The key with a fresh cancel flag, or the refusal when the lock is
  // broken or a join of that instance is already being set up.
  static Result<Joining> enter(Multiplayer& sessions, std::string key);
  Joining(Joining&& other) noexcept;
  Joining& operator=(Joining&&) = delete;
  ~Joining();

  const base::CancelFlag& cancel() const { return cancel_; }

 private:
  Joining(Multiplayer& sessions, std::string key, base::CancelFlag cancel);
  Multiplayer* sessions_;
  std::string key_;
  base::CancelFlag cancel_;
};

// The address a direct code's game connects to; relay::kAddressInvalid for a
// host with a colon that is not an IPv6 address.
Result<std::string> direct_address(std::string_view host, std::uint16_t port);

// Whether a reply of the mod's "/v1/servers/add" confirmed the new entry: a
// reply without "ok" does, "ok" false does not.
bool server_entry_added(const Result<json::value>& reply);

// {"added_to_game", "address", "note", "session"}.
boost::asio::awaitable<Result<json::value>> multiplayer_join(std::shared_ptr<state::App> app,
                                                             Multiplayer& sessions, std::string id,
                                                             std::string code);

}  // namespace multiplayer
