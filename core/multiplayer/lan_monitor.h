#pragma once
// Listens to the game's LAN-world announcements (never sending anything) so
// that hosting can make sure exactly the chosen world is announcing and the
// machine's interfaces have not changed meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace base {
class StopSignal;
}

namespace multiplayer {

inline constexpr std::uint16_t kLanPort = 4445;
inline constexpr std::string_view kLanGroupV4 = "224.0.2.60";
inline constexpr std::string_view kLanGroupV6 = "ff75:230::60";
inline constexpr std::chrono::seconds kLanForget{5};
inline constexpr std::size_t kLanDatagramBytes = 8192;
// Terracotta's lobby entry, never a world.
inline constexpr std::string_view kLobbyDescription = "§6§l双击进入陶瓦联机大厅（请保持陶瓦运行）";

inline constexpr std::string_view kNoInterfaces = "无法读取本机网络接口。";
inline constexpr std::string_view kNoLanSocket = "无法监听局域网世界广播。";
inline constexpr std::string_view kNoLanPort =
    "无法监听局域网世界广播端口 4445，请检查本机权限后重试。";
inline constexpr std::string_view kNoLanGroup =
    "当前网络无法接收局域网世界广播；请使用原有点对点或手动直连。";
inline constexpr std::string_view kNoIpv6Socket =
    "无法完整检查 IPv6 局域网广播，请使用原有点对点或手动直连。";
inline constexpr std::string_view kNoIpv6Port =
    "无法监听 IPv6 局域网广播端口，请使用原有点对点或手动直连。";
inline constexpr std::string_view kNoIpv6Group =
    "当前网络无法完整接收 IPv6 世界广播，请使用原有点对点或手动直连。";
inline constexpr std::string_view kInterfacesChanged =
    "本机网络接口已变化，请重新检测后重试增强直连；未修改网卡或系统路由。";
inline constexpr std::string_view kLanListenerStopped = "局域网广播监听已中断，已停止增强直连。";
inline constexpr std::string_view kOtherWorld =
    "检测到其他端口的局域网世界。为避免分享错误世界，请退出其他已开放的世界，再重试增强直连。";
inline constexpr std::string_view kWorldNotHeard =
    "未收到所选端口的局域网广播。请在游戏中开放到局域网并确认端口；也可使用原有点对点。";

// One text per interface address (loopback left out), sorted, no repeats.
Result<std::vector<std::string>> interface_signature();

// The game port an announcement names, when it is one of a world.
std::optional<std::uint16_t> announced_port(std::string_view datagram);

struct LanState {
  std::mutex mutex;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> heard_ports;
  bool failed = false;
  bool other_port_seen = false;
};

class LanMonitor {
 public:
  // Starts listening on `executor` for the world on `port`.
  static Result<LanMonitor> start(boost::asio::any_io_executor executor, std::uint16_t port);

  LanMonitor(LanMonitor&&) noexcept = default;
  LanMonitor& operator=(LanMonitor&&) noexcept = default;
  ~LanMonitor();

  // Exactly the world on `port` announcing (when `required`), no other
  // world heard, and the interfaces as they were.
  Result<> check(std::uint16_t port, bool required) const;

  // The port of the world it was started for.
  std::uint16_t port() const { return port_; }

 private:
  LanMonitor() = default;
  std::vector<std::string> signature_;
  std::shared_ptr<LanState> state_;
  std::shared_ptr<base::StopSignal> receivers_;
  boost::asio::any_io_executor executor_;
  std::uint16_t port_ = 0;
};

}  // namespace multiplayer
