/*
 * Reports what this machine can tell about its network before a world is shared: its own IPv4
 * address and whether the relay answers. multiplayer_network asks local_address first, then,
 * unless told to skip it, requests the relay's health page and judges the body with
 * relay_health_ok. A relay that fails is no error of the call; the reason goes into the JSON
 * result beside "relay_ready".
 */
#include "core/multiplayer/network_check.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/strict_json.h"
#include "core/net/http_request.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The health base of a relay endpoint: its scheme as HTTP(S), no trailing "/".
std::string health_url(std::string_view endpoint) {
  std::string base(endpoint);
  if (auto at = base.find("wss://"); at != std::string::npos) base.replace(at, 6, "https://");
  if (auto at = base.find("ws://"); at != std::string::npos) base.replace(at, 5, "http://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/health";
}

}  // namespace

std::string relay_status_sentence(long status) {
  return "中继返回 HTTP " + std::to_string(status) + "，请先部署服务";
}

// Connecting a UDP socket sends no packet; it only makes the system pick a route and, with it, the
// local address that is read back. A socket that cannot be opened or bound is an error, while a
// machine without a route gives an empty value.
Result<std::optional<std::string>> local_address() {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) return fail(base::os_error_text(error.value()));
  udp::resolver resolver(io);
  // numeric_host keeps this from becoming a DNS lookup, which could block.
  const auto targets = resolver.resolve(net::kRouteProbeHost, net::kRouteProbePort,
                                        udp::resolver::numeric_host, error);
  bool connected = false;
  if (!error)
    for (const auto& target : targets) {
      // Kept apart from `error`, so one target that cannot be reached does not spoil the next.
      boost::system::error_code refused;
      socket.connect(target.endpoint(), refused);
      if (!refused) {
        connected = true;
        break;
      }
    }
  if (!connected) return std::optional<std::string>();
  const auto local = socket.local_endpoint(error);
  if (error || local.address().is_unspecified()) return std::optional<std::string>();
  return std::optional<std::string>(local.address().to_string());
}

// Any web server may answer with a 2xx status, so the body must be an object that names the
// service and the protocol. Anything that does not parse is a plain no.
bool relay_health_ok(std::string_view body) {
  auto parsed = base::parse_tolerant(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::value* protocol = json::member(*parsed, "protocol");
  // An integer 1, not 1.0.
  const bool protocol_one =
      protocol && (protocol->is_int64() || protocol->is_uint64()) && json::as_uint(*protocol) == 1u;
  return json::text_member(*parsed, "service") == "vantlock-relay" && protocol_one;
}

asio::awaitable<Result<json::value>> multiplayer_network(state::AppState& state,
                                                         std::optional<bool> skip_relay) {
  KS_CO_TRY_ASSIGN(const std::optional<std::string> local, local_address());
  json::object result;
  result["local_address"] = local ? json::value(*local) : json::value(nullptr);
  result["relay_url"] = net::kRelayService;
  // Stays false in the skipped answer, which also has no "relay_error", "relay_latency_ms" or
  // "public_reachability" member.
  result["relay_ready"] = false;
  if (skip_relay.value_or(false)) {
    result["note"] = kRelaySkippedNote;
    co_return json::value(std::move(result));
  }

  std::optional<std::string> relay_error;
  std::optional<std::int64_t> latency;
  auto client = net::state_client(state.http_client());
  if (!client) {
    relay_error = std::string(kRelayUnreachable);
  } else {
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point head_at = started;
    std::optional<long> status;
    std::string body;
    bool too_long = false;
    net::Request request;
    request.url = health_url(net::kRelayService);
    request.total_limit = kHealthLimit;
    // The callbacks write to locals by reference; these live in the coroutine's frame, which stays
    // while perform is awaited. The time is taken at the head, so the latency leaves out the
    // reading of the body.
    request.on_head = [&](const net::Response& head) -> Result<void> {
      head_at = std::chrono::steady_clock::now();
      status = head.status;
      return {};
    };
    request.on_body = [&](std::string_view piece) -> Result<net::Flow> {
      // Checked before appending, so `body` never grows past the limit. The flag tells this
      // deliberate stop from a broken connection, as both come back as a failed outcome.
      if (body.size() + piece.size() > kHealthBodyBytes) {
        too_long = true;
        return fail(std::string(kNotTheRelay));
      }
      body.append(piece);
      return net::Flow::kTaken;
    };
    auto outcome = co_await net::perform(*client, std::move(request));
    // The order matters: without a head there is no status to read, and a bad status is reported
    // before the body is looked at.
    if (!status) {
      relay_error = std::string(kRelayUnreachable);
    } else if (*status < 200 || *status > 299) {
      relay_error = relay_status_sentence(*status);
    } else if (!outcome && !too_long) {
      relay_error = std::string(kRelayUnreachable);  // the body broke off
    } else if (too_long || !relay_health_ok(body)) {
      relay_error = std::string(kNotTheRelay);
    } else {
      latency = std::chrono::duration_cast<std::chrono::milliseconds>(head_at - started).count();
    }
  }
  result["relay_ready"] = !relay_error.has_value();
  result["relay_error"] = relay_error ? json::value(*relay_error) : json::value(nullptr);
  result["relay_latency_ms"] = latency ? json::value(*latency) : json::value(nullptr);
  result["public_reachability"] = "unknown";
  result["note"] = kCheckNote;
  co_return json::value(std::move(result));
}

}  // namespace multiplayer
