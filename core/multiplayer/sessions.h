#pragma once
// The registry of hosted and joined multiplayer sessions: the session table,
// the instances whose hosting start is being prepared and the pending joins,
// the commands that list, stop and cancel them, and what the headless server
// asks of it when it releases or ends the core.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/cancel_flag.h"
#include "core/base/guarded.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/multiplayer/p2p.h"
#include "core/multiplayer/watch.h"
#include "relay/relay_client.h"

namespace state {
class AppState;
}

namespace multiplayer {

namespace terracotta {
class Running;
}

inline constexpr std::string_view kSessionsLockBroken = "房间锁定失败";
inline constexpr std::string_view kPreparingLockBroken = "联机准备状态锁定失败";
inline constexpr std::string_view kJoinsLockBroken = "加入房间状态锁定失败";
inline constexpr std::string_view kNoSuchSession = "找不到房间";
inline constexpr std::string_view kServerStillSaving =
    "已发送保存停止命令，服务端仍在保存，请稍后再查看；未强制结束进程。";
inline constexpr std::string_view kStillPreparing = "正在取消联机准备，请稍后再关闭启动器。";
inline constexpr std::string_view kServersKeptRunning =
    "服务端仍在保存，启动器已保留运行。请稍后再关闭，未强制结束 Java。";
inline constexpr std::string_view kSessionEnded = "联机连接或服务端已结束，请重新创建房间。";
inline constexpr std::string_view kHostingCancelled = "已取消联机";
inline constexpr std::string_view kSessionLost = "房间状态丢失";
inline constexpr std::string_view kClosingNoJoin = "启动器正在退出，无法加入新房间。";

// How long a session lasts unless it ends sooner: eight hours.
inline constexpr std::uint64_t kSessionSeconds = 28800;

// The record the pages see.
struct SessionInfo {
  std::string id;
  std::string instance;
  std::string mode;     // "world", "server" or "join"
  std::string network;  // "relay", "direct", "p2p" or "terracotta"
  std::string code;
  std::string address;
  std::optional<std::string> directory;
  std::string
      status;  // "preparing", "running", "network-error", "stopping", "stopped", "disconnected", …
  std::optional<std::string> error;
  std::uint64_t expires = 0;
};

// Compact, keys in the record's order, "directory" and "error" written as null when absent.
json::value to_json(const SessionInfo& info);

// One hosted or joined session.
struct Session {
  // Asks a dedicated server to save and stop; whoever fires it takes it out.
  std::optional<OneShotSender> stop;
  SessionInfo info;
  std::optional<relay::Running> relay;
  std::optional<p2p::Running> p2p;
  // The session is its only owner.
  std::shared_ptr<terracotta::Running> terracotta;
  // True once the hosted game side has ended.
  WatchReceiver finished;
  // A hosting session: its start job's cancel flag, which a stop raises so
  // a network step still running gives up.
  base::CancelFlag start_cancel;
};

// What a successful network step hands over to its session.
struct Entrance {
  std::string code;
  std::string address;
  std::optional<relay::Running> relay;
  std::optional<p2p::Running> p2p;
  std::shared_ptr<terracotta::Running> terracotta;
  // A Terracotta code's own expiry, which becomes the session's.
  std::optional<std::uint64_t> expires;
};

// The waits of stopping; tests shorten them (a test build also scales them
// by its pacing factor).
struct Timings {
  std::chrono::milliseconds server_exit{45000};   // per dedicated server
  std::chrono::milliseconds preparations{45000};  // starts and joins to give up, at quit
  std::chrono::milliseconds poll{150};
};

// One per core process, registered before the first request. Sessions,
// pending joins and starts being prepared are added by hosting and joining;
// each table has its own lock, and no code holds two of them at once or
// one across a wait.
class Multiplayer {
 public:
  using SessionTable = std::unordered_map<std::string, Session>;
  using JoinTable = std::unordered_map<std::string, base::CancelFlag>;

  Multiplayer() = default;
  explicit Multiplayer(Timings timings) : timings_(timings) {}
  Multiplayer(const Multiplayer&) = delete;
  Multiplayer& operator=(const Multiplayer&) = delete;

  base::Guarded<SessionTable> sessions;                      // by session id
  base::Guarded<std::unordered_set<std::string>> preparing;  // instance ids
  base::Guarded<JoinTable> joins;  // join key (instance id) → cancel flag

  // Set once the core has begun to quit: no new join is taken on.
  bool closing() const { return closing_.load(); }
  void set_closing() { closing_.store(true); }
  // An exit that gave up: joins are taken on again.
  void clear_closing() { closing_.store(false); }

  const Timings& timings() const { return timings_; }

 private:
  std::atomic<bool> closing_{false};
  Timings timings_;
};

// "HOST:PORT", with an IPv6 literal in square brackets.
std::string host_port(std::string_view host, std::uint16_t port);

// Unix time in seconds now.
std::uint64_t unix_now();

// The end of a successful network step for the hosting session `id`: only a
// session still "preparing" becomes "running" with the entrance; a session
// stopped meanwhile keeps its status, the entrance is shut down and the start
// fails with kHostingCancelled (kSessionLost when the session is gone). The answer
// is a copy of the running session's record.
boost::asio::awaitable<Result<SessionInfo>> promote_to_running(Multiplayer& sessions,
                                                               std::string id, Entrance entrance);

// A failed network step for the hosting session `id`: fires its stop and,
// when it is still "preparing", marks it "network-error" with the sentence.
// A session stopped meanwhile keeps its status; a vanished one is no failure.
Result<void> record_network_failure(Multiplayer& sessions, std::string_view id,
                                    std::string_view sentence);

// Shuts down what an entrance holds (the Terracotta room, then the P2P entrance, then the relay
// link).
boost::asio::awaitable<void> shut_down(Entrance entrance);

// Commands.
Result<std::vector<SessionInfo>> multiplayer_sessions(Multiplayer& sessions);
boost::asio::awaitable<Result<void>> multiplayer_stop(Multiplayer& sessions, std::string id);
Result<void> multiplayer_cancel_join(Multiplayer& sessions, std::string id);

// Whether a join is pending, a start is being prepared, or a session holds a
// live connection or a running server.
bool has_active(Multiplayer& sessions);

// Stops every session at quit: dedicated servers are asked to save and stop,
// never killed; a server still saving fails it, with nothing else given up.
// Only after every server has ended are the jobs of `state` and the pending
// joins cancelled and waited for and the entrances shut.
boost::asio::awaitable<Result<void>> stop_all(Multiplayer& sessions, state::AppState& state);

// Tests and benchmarks: `count` idle running dedicated-server sessions
// ("session-0", "session-1", …) with their stop and finished ends and no
// network handle, as a listing finds them.
void fill_for_test(Multiplayer& sessions, std::size_t count);

}  // namespace multiplayer
