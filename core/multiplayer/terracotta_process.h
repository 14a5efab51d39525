#pragma once
// A Terracotta process this core started and owns: its start, the proof
// that the interface on the published port belongs to it, and the requests
// to its loopback HTTP interface.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/cancel_flag.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/multiplayer/lan_monitor.h"
#include "core/multiplayer/terracotta_component.h"
#include "core/net/http_transport.h"

namespace state {
class App;
}

namespace multiplayer::terracotta {

inline constexpr std::chrono::seconds kStartLimit{20};
inline constexpr std::chrono::milliseconds kStartPoll{100};
inline constexpr std::chrono::seconds kRequestLimit{2};
inline constexpr std::size_t kAnswerBytes = 65536;
inline constexpr std::chrono::seconds kOwnershipLimit{2};
inline constexpr std::size_t kOwnershipOutputBytes = 4096;
inline constexpr std::size_t kPortFileBytes = 256;
inline constexpr std::chrono::seconds kFinishWait{2};
// The player name Terracotta shows for us.
inline constexpr std::string_view kPlayer = "Kestrove";

inline constexpr std::string_view kNoFolder = "组件目录无效。";
inline constexpr std::string_view kNotStarted =
    "无法启动已校验的增强直连组件，请检查系统运行权限。";
inline constexpr std::string_view kNoPid = "增强直连进程没有返回标识。";
inline constexpr std::string_view kExitedAtStart =
    "增强直连组件未能启动；已有陶瓦或系统限制可能占用了启动入口。";
inline constexpr std::string_view kWrongVersion =
    "陶瓦组件版本不符合已审核的仅直连版本，已拒绝建立房间。";
inline constexpr std::string_view kNotIdle = "陶瓦组件已有活动会话，已拒绝接管。";
inline constexpr std::string_view kStartTimedOut = "增强直连组件启动超时，已清理本次子进程。";
inline constexpr std::string_view kExited = "增强直连组件已退出，请检查组件日志后重试。";
inline constexpr std::string_view kNotOurs = "无法确认陶瓦接口属于本次子进程，已拒绝控制会话。";
inline constexpr std::string_view kBadPort = "组件端口无效。";
inline constexpr std::string_view kNoAnswer = "增强直连组件未响应。";
inline constexpr std::string_view kRefused = "增强直连组件拒绝请求，请停止后重试。";
inline constexpr std::string_view kAnswerBroken = "增强直连组件响应中断。";
inline constexpr std::string_view kAnswerTooLarge = "增强直连组件响应超过限制。";
inline constexpr std::string_view kAnswerNotJson = "增强直连组件返回了无效响应。";
inline constexpr std::string_view kNoDirect =
    "无法与房主建立直连。可重试或明确选择中继模式；本次未转发游戏数据。";
inline constexpr std::string_view kNetworkExited = "增强直连网络子进程已退出，请重试。";
inline constexpr std::string_view kLanPortClosed =
    "游戏局域网端口已关闭，请重新进入世界并开放到局域网。";
inline constexpr std::string_view kSessionInvalid = "增强直连会话校验失败，请停止后重新创建。";

using Query = std::vector<std::pair<std::string, std::string>>;
inline const Query kNoQuery;

// The port in the content of the lock file: exactly two bytes, big-endian;
// none for anything else and for 0.
std::optional<std::uint16_t> port_of(std::string_view content);
// The port the lock file at `path` names: a regular file (not a link) of at
// most 256 bytes, as `port_of` reads it.
std::optional<std::uint16_t> read_port(const std::filesystem::path& path);

// The loopback client: no proxy, no redirects, 2 seconds per request.
Result<net::Client> http_client();

// GET base + path (+ "?" + the form-encoded pairs), 2 s, 64 KiB; an empty
// body is null.
boost::asio::awaitable<Result<json::value>> get(std::string_view base, std::string_view path,
                                                const Query& query, net::Client client);

// The sentence of an "exception" state.
std::string exception(const json::value& answer);

// Reports a preparation step to the pages ("multiplayer-peer-progress")
// and, with a job id, as the job's progress.
void progress(const state::App& app, std::string_view instance, std::string_view job,
              std::string_view message);

// The ownership proof's tool on this system.
std::string_view lsof_path();

class OwnedProcess {
 public:
  OwnedProcess(OwnedProcess&& other) noexcept;
  OwnedProcess& operator=(OwnedProcess&&) = delete;
  // Ends the child and everything in its group, once, while the child is
  // still ours to signal; then collects it.
  ~OwnedProcess();

  pid_t pid() const { return pid_; }
  const std::string& api_base() const { return api_base_; }
  const net::Client& client() const { return *client_; }
  const LanMonitor* lan_monitor() const { return monitor_ ? &*monitor_ : nullptr; }
  const std::filesystem::path& runtime_folder() const { return runtime_folder_; }

  // Whether the child has ended (collected here when it has); the system's
  // error text when that cannot be told.
  Result<bool> exited();

  // `cancelled`, the child still running, and with `check_lan` the LAN
  // monitor's check of `port` (required).
  Result<void> check(const base::CancelFlag& cancel, bool check_lan, std::uint16_t port);

  // One state-changing GET after proving the port is still the child's.
  boost::asio::awaitable<Result<void>> set_state(std::string_view path, const Query& query);

  // The end of a monitored process: "/state/ide" while it runs (unless
  // `abort` reads true), then the kill, waiting up to 2 seconds for it to go.
  boost::asio::awaitable<void> finish(const std::atomic<bool>& abort);

 private:
  friend boost::asio::awaitable<Result<OwnedProcess>> start_process(const std::filesystem::path&,
                                                                    net::Client, base::CancelFlag,
                                                                    std::optional<LanMonitor>,
                                                                    const Manifest&);
  OwnedProcess(StartPermit permit, std::optional<LanMonitor> monitor);
  void kill_group() const;

  StartPermit permit_;
  std::optional<LanMonitor> monitor_;
  pid_t pid_ = 0;
  bool reaped_ = true;
  std::string api_base_;
  std::filesystem::path runtime_folder_;
  std::optional<net::Client> client_;
};

// Whether `pid` listens on the loopback `port`, as lsof sees it.
bool owns_api_port(pid_t pid, std::uint16_t port);

// Starts the verified executable and waits until it is idle on a port that
// is proven its own.
boost::asio::awaitable<Result<OwnedProcess>> start_process(const std::filesystem::path& data_dir,
                                                           net::Client download_client,
                                                           base::CancelFlag cancel,
                                                           std::optional<LanMonitor> monitor,
                                                           const Manifest& manifest);

}  // namespace multiplayer::terracotta
