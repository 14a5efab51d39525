#pragma once
// The HTTP clients of the core, on libcurl. A client is a shared, cheap
// handle on fixed settings; the download layer's recipe, the process-wide
// compatible and direct clients, the alternate routes for retries, and the
// client built from the application state's settings.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace net {

// What the shared HTTP client is built from; the transport turns it into a client.
struct HttpClientSettings {
  std::string user_agent;
  long connect_timeout_seconds = 0;
  long request_timeout_seconds = 0;
  long max_redirects = 0;
};

inline constexpr std::string_view kUserAgent = "Kestrove/0.6.22";

inline constexpr std::string_view kRedirectNotHttps = "下载重定向必须使用 HTTPS";
inline constexpr std::string_view kTooManyRedirects = "下载重定向次数过多";
inline constexpr std::string_view kCompatibleClientFailed = "无法创建兼容下载连接。";
inline constexpr std::string_view kDirectClientFailed = "无法创建直连下载连接。";

inline constexpr std::string_view kDirectLabel = "直接连接";
inline constexpr std::string_view kPhysicalLabel = "物理网卡连接";

// How a client treats redirect responses before following them.
enum class Redirects {
  // http and https targets, up to `max_redirects` of them.
  kPlain,
  // The download rule: the next URL must be https (tested first, whatever
  // the count), and at most `max_redirects` are followed.
  kDownload,
  // None: a 3xx answer is the final response, like any other status.
  kNever,
};

struct ClientConfig {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};  // TCP and TLS set-up; 0: library default
  std::chrono::milliseconds read_timeout{0};     // longest wait for one read; 0: none
  std::chrono::milliseconds request_timeout{0};  // the whole request; 0: none
  long max_redirects = 0;
  Redirects redirects = Redirects::kPlain;
  bool use_system_proxy = true;
  bool http1_only = false;     // otherwise HTTP/2 where the server offers it
  std::string local_address;   // outgoing connections leave from this address
  std::string interface_name;  // and through this interface
};

class Client {
 public:
  const ClientConfig& config() const { return *config_; }

 private:
  friend class Builder;
  explicit Client(std::shared_ptr<const ClientConfig> config) : config_(std::move(config)) {}
  std::shared_ptr<const ClientConfig> config_;
};

class Builder {
 public:
  explicit Builder(ClientConfig config) : config_(std::move(config)) {}
  ClientConfig& config() { return config_; }
  // Removes every proxy, the system's included.
  Builder& without_proxy();
  // Binds outgoing connections to an IPv4 address and the interface holding it.
  Builder& bind(std::string address, std::string interface_name);
  Result<Client> build() const;

 private:
  ClientConfig config_;
};

// The download layer's recipe: 8 s to connect, 15 s per read, no overall
// limit, HTTP/1.1, the system's proxies, the download redirect rule.
Builder builder();

// Process-wide clients built once; a failed build keeps its fixed sentence.
Result<Client> compatible_client();
Result<Client> direct_client();

// The client of the application state's settings (one per distinct settings).
Result<Client> state_client(const HttpClientSettings& settings);

// One address of a network interface, as the system enumerates them.
struct InterfaceAddress {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // none for other families
  bool running = false;
  bool point_to_point = false;
};

// The interface and IPv4 address a physical client binds to, chosen from
// `addresses` in their enumeration order.
std::optional<std::pair<std::string, std::string>> choose_physical_binding(
    const std::vector<InterfaceAddress>& addresses);

// The same for this machine's interfaces; nothing when enumeration fails.
std::optional<std::pair<std::string, std::string>> physical_binding();

// The recipe without proxies, its connections leaving through the interface
// and from the IPv4 address of `binding` (interface name, address).
Result<Client> physical_client(const std::pair<std::string, std::string>& binding);

// Other routes for a retry: the direct client, then one bound to the best
// physical interface. Never fails; may be empty.
std::vector<std::pair<std::string, Client>> alternate_clients();

}  // namespace net
