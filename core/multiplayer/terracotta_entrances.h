#pragma once
// The two ways into a Terracotta network: hosting an opened LAN world as a
// room (the hosting job's network step), and joining a room from a code
// (the join command).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"
#include "core/multiplayer/terracotta_running.h"

namespace state {
class App;
}

namespace multiplayer::terracotta {

inline constexpr std::chrono::seconds kLanConfirmation{7};
inline constexpr std::chrono::milliseconds kLanConfirmationPoll{100};
inline constexpr std::chrono::seconds kHostLimit{45};
inline constexpr std::chrono::seconds kJoinLimit{90};
inline constexpr std::chrono::milliseconds kStatePollWhileOpening{150};
inline constexpr std::chrono::seconds kEntranceTest{3};
inline constexpr std::uint16_t kDefaultGamePort = 25565;

inline constexpr std::string_view kConfirmingLan = "正在确认唯一的局域网世界广播…";
inline constexpr std::string_view kPreparingComponent = "正在下载或复核增强直连组件…";
inline constexpr std::string_view kOpeningRoom = "正在建立增强直连入口，不使用数据中继…";
inline constexpr std::string_view kHolePunching = "正在发现房主并尝试 UDP 打洞…";

inline constexpr std::string_view kHostTimedOut =
    "增强直连入口建立超时，请确认世界仍开放到局域网；本次未改用中继。";
inline constexpr std::string_view kNotHosting = "增强直连组件没有进入预期的房主状态。";
inline constexpr std::string_view kNoRoom = "陶瓦未返回房间码。";
inline constexpr std::string_view kVersionMismatch =
    "版本不匹配，请选择与房主相同的 Minecraft 版本。";
inline constexpr std::string_view kJoinTimedOut =
    "增强直连尝试已超时。限制性 NAT、UDP 屏蔽或防火墙可能阻止直连；可重试或明确选择中继模式。";
inline constexpr std::string_view kNotJoining = "增强直连组件没有进入预期的加入状态。";
inline constexpr std::string_view kNoEntrance = "增强直连没有返回本机入口。";
inline constexpr std::string_view kBadEntrance = "增强直连返回的本机地址无效。";
inline constexpr std::string_view kNotLocalEntrance = "增强直连返回的地址不是本机入口。";
inline constexpr std::string_view kEntranceTimedOut = "增强直连本机入口连接超时。";
inline constexpr std::string_view kEntranceRefused = "增强直连本机入口不可连接。";

struct HostRequest {
  std::shared_ptr<const state::App> app;  // progress reports; its state gives the data folder
  std::string instance;                   // the instance id
  std::string job;                        // the hosting job's id
  base::CancelFlag cancel;                // the hosting job's cancel flag
  std::uint16_t game_port = 0;            // the opened world's port on 127.0.0.1
  std::string version;                    // the instance's base game version
  // Reads true once the hosted game side has ended; the room ends then.
  std::shared_ptr<const std::atomic<bool>> finished;
  // The release to run; none: this system's pinned one.
  const Manifest* manifest = nullptr;
};

// A room for the LAN world on the game port: its "VLT1-" code, its
// address and its expiry are in the handle.
boost::asio::awaitable<Result<Running>> host(HostRequest request);

struct JoinRequest {
  std::shared_ptr<const state::App> app;
  std::string instance;     // the instance id
  std::string version;      // the instance's base game version
  std::string code;         // the pasted code
  base::CancelFlag cancel;  // the pending join's cancel flag
  const Manifest* manifest = nullptr;
};

struct Joined {
  std::string address;  // where the game connects: "127.0.0.1:PORT"
  std::uint64_t expires = 0;
  Running running;
};

boost::asio::awaitable<Result<Joined>> join(JoinRequest request);

}  // namespace multiplayer::terracotta
