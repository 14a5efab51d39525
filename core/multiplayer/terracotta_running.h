#pragma once
// A Terracotta room or join that is up: the handle a session keeps, and the
// monitor task that owns the process from then on, watches it, and ends it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/multiplayer/terracotta_process.h"

namespace multiplayer::terracotta {

inline constexpr std::chrono::seconds kStatePoll{1};
inline constexpr std::chrono::milliseconds kLocalPoll{100};
inline constexpr int kSilentPolls = 3;
inline constexpr std::chrono::seconds kShutdownWait{5};

inline constexpr std::string_view kProcessEnded = "增强直连组件已退出。";
inline constexpr std::string_view kSilent = "增强直连组件连续未响应，已断开本次连接。";
inline constexpr std::string_view kSessionChanged = "增强直连组件会话已变化，已停止本次连接。";

// A joiner's entrance as Terracotta reports it, with the bare "127.0.0.1"
// standing for the game's default port.
std::string expand_entrance(std::string_view url);

class Running {
 public:
  struct Shared;

  Running() = default;
  Running(Running&&) noexcept = default;
  Running& operator=(Running&& other) noexcept;
  // Asks the monitor to end without waiting for it.
  ~Running();

  std::string code;     // the "VLT1-" code of a room; empty for a join
  std::string address;  // "127.0.0.1:PORT": the hosted game, or the join's entrance
  std::uint64_t expires = 0;

  // True until the monitor has ended.
  bool alive() const;
  // Why the monitor ended; none while it runs or when it was asked to stop.
  std::optional<std::string> last_error() const;

  // Asks the monitor to end and waits until its clean-up is done, at most
  // five seconds before the task is abandoned and the process killed.
  boost::asio::awaitable<void> shutdown();

 private:
  friend Running monitor(boost::asio::any_io_executor executor, OwnedProcess process,
                         std::string code, std::string address, std::string room,
                         std::uint64_t expires, bool host, std::uint16_t game_port,
                         std::shared_ptr<const std::atomic<bool>> outside_stop);
  void stop();
  std::shared_ptr<Shared> shared_;
};

// Hands the process to a monitor task on a strand of `executor`; it ends at
// the outside stop, the expiry, the child's exit, a LAN fault (when
// hosting), another state, or three silent polls in a row.
Running monitor(boost::asio::any_io_executor executor, OwnedProcess process, std::string code,
                std::string address, std::string room, std::uint64_t expires, bool host,
                std::uint16_t game_port, std::shared_ptr<const std::atomic<bool>> outside_stop);

}  // namespace multiplayer::terracotta
