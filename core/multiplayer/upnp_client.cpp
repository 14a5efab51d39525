/*
 * Finds an internet gateway by SSDP multicast and talks SOAP to it to read its external address
 * and to add or delete TCP port mappings. search() gathers description URLs; gateway_among()
 * fetches those side by side, has libminiupnpc parse them and picks a gateway; the port and
 * address functions then run one action each through call(). Descriptions and SOAP answers both
 * pass through exchange(), which applies the URL check, the size cap, the deadline and the cancel
 * flag. A failed exchange comes back as an answer that is not whole, which code_of() turns into
 * kNoAnswer.
 */
#include "core/multiplayer/upnp_client.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "core/base/ascii.h"
#include "core/base/result.h"
#include "core/net/http_request.h"
#include "core/net/http_transport.h"

namespace multiplayer::upnp {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
// Errors arrive as the first element of a tuple, so a failed send or a cancelled wait is checked
// by hand and does not throw.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The search targets libminiupnpc tries, in its order; all go out at once.
constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};
constexpr std::string_view kGatewayInterface =
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:";
constexpr std::size_t kMaxUrl = 512;

// The reasons an exchange is cut short; nobody reads them.
constexpr std::string_view kTooLarge = "网关的回答过大";

// Accepts the scheme in any letter case and at most 512 bytes of printable ASCII without spaces;
// https is refused.
bool plain_http(std::string_view url) {
  return url.size() <= kMaxUrl && base::lower(url.substr(0, 7)) == "http://" &&
         std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Lines are split at '\n', so the '\r' of a CRLF ending is still at the back and has to go too.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The LOCATION of a search answer ("HTTP/1.1 200 OK" and its headers).
std::optional<std::string> location_of(std::string_view answer) {
  std::size_t end = answer.find('\n');
  const std::string_view status = answer.substr(0, end);
  if (!status.starts_with("HTTP/1.") || status.find(" 200") == std::string_view::npos)
    return std::nullopt;
  // `end` is the newline before the line to read. An answer without any newline never enters the
  // loop and gives none.
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = answer.find('\n', start);
    const std::string_view line =
        answer.substr(start, end == std::string_view::npos ? end : end - start);
    // Only the first colon splits the line, so the colons inside the URL stay in the value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::lower(trimmed(line.substr(0, colon))) != "location") continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    // The first LOCATION header decides: if its URL is not acceptable, later headers are not
    // tried.
    if (!plain_http(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Built on first use and shared by all exchanges. A failed build is kept as well, and exchange()
// then gives empty results.
const Result<net::Client>& client() {
  static const Result<net::Client> built = [] {
    net::ClientConfig config;
    config.user_agent = std::string(net::kUserAgent);
    // A redirect would lead to a URL that plain_http() has not checked.
    config.redirects = net::Redirects::kNever;
    config.http1_only = true;
    net::Builder builder(std::move(config));
    builder.without_proxy();
    return builder.build();
  }();
  return built;
}

// `status` stays none when no response head came. Only a `whole` result may be relied on, since
// `body` can hold part of an answer that was cut short.
struct Fetched {
  std::optional<long> status;
  std::string body;
  bool whole = false;  // the body ended by itself within its size and time
};

// One HTTP exchange whose answer may hold at most `max_bytes` and which ends
// by `until` whatever the other side does.
asio::awaitable<Fetched> exchange(net::Request request, std::size_t max_bytes,
                                  Clock::time_point until,
                                  std::shared_ptr<const std::atomic<bool>> cancel) {
  Fetched empty;
  // The cast rounds toward zero, so with 0.9 ms left the value is 0 and no request is started.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (!plain_http(request.url) || left <= std::chrono::milliseconds(0) || !client())
    co_return empty;
  if (cancel && cancel->load()) co_return empty;
  // The callbacks share ownership of the result, so it lives as long as any of them does.
  auto got = std::make_shared<Fetched>();
  request.total_limit = left;
  // A bare pointer: the `cancel` parameter in this coroutine's frame keeps the flag alive until
  // perform() is done.
  request.cancel = cancel.get();
  request.local_device = true;
  request.size_hint = max_bytes;
  request.on_head = [got, max_bytes](const net::Response& head) -> Result<void> {
    got->status = head.status;
    // Refuses a declared length over the limit before any body is read; on_body covers answers
    // that declare none.
    if (head.content_length && *head.content_length > max_bytes)
      return fail(std::string(kTooLarge));
    return {};
  };
  request.on_body = [got, max_bytes](std::string_view piece) -> Result<net::Flow> {
    // The body never exceeds `max_bytes`, so the subtraction cannot wrap. With a limit of 16384
    // and 16000 bytes held, a piece of 384 still fits and one of 385 ends the exchange.
    if (piece.size() > max_bytes - got->body.size()) return fail(std::string(kTooLarge));
    got->body.append(piece);
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(*client(), std::move(request));
  // The status value is not judged here: description() insists on 200, while call() must also read
  // UPnP faults, which come with HTTP 500.
  got->whole = outcome.has_value() && got->status.has_value();
  co_return std::move(*got);
}

asio::awaitable<std::optional<std::string>> description(
    std::string location, Clock::time_point until,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  net::Request request;
  request.url = std::move(location);
  Fetched fetched = co_await exchange(std::move(request), kMaxDescriptionBytes, until, cancel);
  if (!fetched.whole || *fetched.status != 200) co_return std::nullopt;
  co_return std::move(fetched.body);
}

// The address of this machine that faces the host of `url`; no traffic is sent.
std::string local_toward(std::string_view url) {
  url.remove_prefix(std::min<std::size_t>(7, url.size()));
  url = url.substr(0, url.find_first_of(":/"));
  boost::system::error_code error;
  const auto host = asio::ip::make_address_v4(std::string(url), error);
  if (error) return {};
  asio::io_context probe;
  udp::socket route(probe);
  route.open(udp::v4(), error);
  // Connecting a UDP socket only makes the system choose a route, after which local_endpoint()
  // tells the source address it picked.
  if (!error) route.connect(udp::endpoint(host, 1900), error);
  if (error) return {};
  const auto local = route.local_endpoint(error);
  return error ? std::string() : local.address().to_string();
}

// GetUPNPUrls builds the control URL from `data.first`, so the service to be used must sit there.
// `data` is a copy because the library takes a non-const pointer.
std::optional<p2p::Gateway> gateway_of(const std::string& location, IGDdatas data) {
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, location.c_str(), 0);
  std::optional<p2p::Gateway> gateway;
  if (urls.controlURL && *urls.controlURL)
    gateway = p2p::Gateway{urls.controlURL, data.first.servicetype, local_toward(location),
                           urls.rootdescURL ? urls.rootdescURL : ""};
  // `urls` owns the strings read above, so the gateway has to be built before they are freed.
  FreeUPNPUrls(&urls);
  return gateway;
}

// Connected, with a public external address: libminiupnpc's test of a valid gateway.
asio::awaitable<bool> connected(p2p::Gateway gateway, Clock::time_point until,
                                std::shared_ptr<const std::atomic<bool>> cancel) {
  const Answer status = co_await call(gateway, "GetStatusInfo", {}, until, cancel);
  const std::string* state = status.value("NewConnectionStatus");
  // A missing value, a fault and a state other than "Connected" all count as not connected, and
  // spare the second request.
  if (!status.answered || status.error_code || !state || *state != "Connected") co_return false;
  const Answer external = co_await call(gateway, "GetExternalIPAddress", {}, until, cancel);
  const std::string* text = external.value("NewExternalIPAddress");
  if (!external.answered || external.error_code || !text) co_return false;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(*text, error);
  // A router that itself sits behind another NAT reports a private address and fails here.
  co_return !error && p2p::public_ip(address);
}

// Goes through the input once, so the '&' of an inserted entity is not escaped again. Used for
// element text and for the double-quoted xmlns value.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Folds an answer into one number: a fault with code 718 gives 718, no whole answer gives
// kNoAnswer, and the rest is success.
int code_of(const Answer& answer) {
  if (!answer.answered) return kNoAnswer;
  if (answer.error_code) return *answer.error_code;
  return kSuccess;
}

// call() writes the arguments in this order, and UPnP expects them in the order the service
// declares. An empty NewRemoteHost stands for any remote host.
Arguments mapping_arguments(std::uint16_t external_port, std::uint16_t internal_port,
                            std::string client, std::string description, std::string lease) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", "TCP"},
          {"NewInternalPort", std::to_string(internal_port)},
          {"NewInternalClient", std::move(client)},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", std::move(description)},
          {"NewLeaseDuration", std::move(lease)}};
}

}  // namespace

// Gives the first entry of that name. The pointer goes into `values`, so it holds only while the
// Answer lives unchanged.
const std::string* Answer::value(std::string_view name) const {
  for (const auto& [key, text] : values)
    if (key == name) return &text;
  return nullptr;
}

asio::awaitable<std::vector<std::string>> search(std::string local,
                                                 std::chrono::milliseconds time) {
  std::vector<std::string> found;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  asio::ip::address_v4 from;
  if (local != "0.0.0.0") from = asio::ip::make_address_v4(local, error);
  if (error) co_return found;
  udp::socket socket(executor);
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(from, 0), error);
  if (!error && !from.is_unspecified())
    socket.set_option(asio::ip::multicast::outbound_interface(from), error);
  if (!error) socket.set_option(asio::ip::multicast::hops(2), error);
  if (error) co_return found;
  const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  for (std::string_view target : kSearchTargets) {
    const std::string request =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + std::string(target) +
        "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
    // Awaited inside the loop because `request` is a local buffer that must outlive its send.
    auto [sent, bytes] = co_await socket.async_send_to(asio::buffer(request), group, kNoThrow);
    if (sent) co_return found;
  }
  // One timer serves the whole receive loop, so a steady stream of answers cannot extend the
  // search.
  asio::steady_timer end(executor, time);
  std::array<char, kMaxDatagramBytes> datagram;
  while (found.size() < kMaxDevices) {
    udp::endpoint sender;
    // Whichever finishes first cancels the other. Cancelling the wait leaves the timer's expiry
    // unchanged, so the next round waits only for the time that is left.
    auto outcome = co_await (socket.async_receive_from(asio::buffer(datagram), sender, kNoThrow) ||
                             end.async_wait(kNoThrow));
    if (outcome.index() == 1) break;
    auto [failed, bytes] = std::get<0>(outcome);
    if (failed) break;
    auto location = location_of(std::string_view(datagram.data(), bytes));
    // A device may answer several of the search targets with the same location, which is kept
    // once.
    if (location && std::find(found.begin(), found.end(), *location) == found.end())
      found.push_back(std::move(*location));
  }
  co_return found;
}

asio::awaitable<std::optional<p2p::Gateway>> gateway_among(
    std::vector<std::string> locations, Clock::time_point until,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  // The parallel group below needs at least one operation.
  if (locations.empty()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  using Fetch = decltype(asio::co_spawn(executor, description({}, until, cancel), asio::deferred));
  // With `deferred` nothing runs until the group launches it, so the fetches start together and
  // share the deadline instead of using it up in turn.
  std::vector<Fetch> fetches;
  for (const std::string& location : locations)
    fetches.push_back(
        asio::co_spawn(executor, description(location, until, cancel), asio::deferred));
  // `failures` and `bodies` are in launch order, so index i belongs to locations[i]; `order` tells
  // who finished first and is not needed. The group waits for the slowest fetch, which `until`
  // bounds.
  auto [order, failures, bodies] =
      co_await asio::experimental::make_parallel_group(std::move(fetches))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  std::vector<std::pair<std::string, IGDdatas>> gateways;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (failures[i] || !bodies[i]) continue;
    IGDdatas data{};
    parserootdesc(bodies[i]->data(), static_cast<int>(bodies[i]->size()), &data);
    // The prefix stops before the version number, so any version of the interface service marks a
    // gateway.
    if (std::string_view(data.CIF.servicetype).starts_with(kGatewayInterface))
      gateways.emplace_back(locations[i], data);
  }
  if (gateways.empty()) co_return std::nullopt;
  // Candidates are tried one after another in the order of `locations`, and the first connected
  // one wins.
  for (const auto& [location, data] : gateways) {
    auto gateway = gateway_of(location, data);
    if (gateway && co_await connected(*gateway, until, cancel)) co_return gateway;
    if (!data.second.servicetype[0]) continue;
    // A device can describe a second connection service. Swapping it into `first` makes
    // gateway_of() build the control URL and service type from it.
    IGDdatas swapped = data;
    std::swap(swapped.first, swapped.second);
    gateway = gateway_of(location, swapped);
    if (gateway && co_await connected(*gateway, until, cancel)) co_return gateway;
  }
  // No candidate proved connected, so the first one is given with its first service. The result is
  // still none if it has no control URL.
  co_return gateway_of(gateways.front().first, gateways.front().second);
}

asio::awaitable<Answer> call(p2p::Gateway gateway, std::string action, Arguments arguments,
                             Clock::time_point until,
                             std::shared_ptr<const std::atomic<bool>> cancel) {
  Answer answer;
  // Refers into the by-value `gateway`, which lives in the coroutine frame and so stays valid
  // across the exchange.
  const std::string& service = gateway.service_type;
  // The service type comes from the description and goes into a header.
  if (service.empty() || service.size() > MINIUPNPC_URL_MAXSIZE ||
      !std::all_of(service.begin(), service.end(),
                   [](char c) { return c >= ' ' && c < 0x7f && c != '"'; }))
    co_return answer;
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + xml_text(service) + "\">";
  for (const auto& [name, value] : arguments)
    body += "<" + name + ">" + xml_text(value) + "</" + name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  net::Request request;
  request.method = net::Method::kPost;
  request.url = gateway.control_url;
  // SOAPAction is the service type, '#' and the action inside quotes, which is why a type
  // containing a quote is refused above.
  request.headers = {"Content-Type: text/xml", "SOAPAction: \"" + service + "#" + action + "\"",
                     "Connection: Close",      "Cache-Control: no-cache",
                     "Pragma: no-cache",       "Expect:"};
  request.body = std::move(body);
  const Fetched fetched = co_await exchange(std::move(request), kMaxAnswerBytes, until, cancel);
  if (!fetched.whole) co_return answer;
  answer.answered = true;
  NameValueParserData parsed{};
  ParseNameValue(fetched.body.data(), static_cast<int>(fetched.body.size()), &parsed);
  // The entries are copied into strings before ClearNameValueList frees the list.
  for (const NameValue* entry = parsed.l_head; entry; entry = entry->l_next)
    answer.values.emplace_back(entry->name, entry->value);
  ClearNameValueList(&parsed);
  // A fault is recognised by an errorCode element in the body, not by the HTTP status. "718" gives
  // 718; text without leading digits leaves the -1 in place.
  if (const std::string* code = answer.value("errorCode")) {
    int number = -1;  // libminiupnpc's unknown error
    std::from_chars(code->data(), code->data() + code->size(), number);
    answer.error_code = number;
  }
  co_return answer;
}

// Unlike connected(), this takes IPv6 too and does not ask for a public address. No cancel flag is
// passed, so only the deadline cuts it short.
asio::awaitable<std::optional<p2p::IpAddress>> external_address(p2p::Gateway gateway,
                                                                Clock::time_point until) {
  const Answer answer = co_await call(std::move(gateway), "GetExternalIPAddress", {}, until);
  const std::string* text = answer.value("NewExternalIPAddress");
  if (code_of(answer) != kSuccess || !text) co_return std::nullopt;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(*text, error);
  if (error) co_return std::nullopt;
  co_return address;
}

// Asks for an external port equal to the internal one. The gateway may reserve another, so the
// port to use is the one in the answer.
asio::awaitable<Granted> add_any_port_mapping(p2p::Gateway gateway, std::uint16_t internal_port,
                                              std::string client, std::string description,
                                              std::string lease, Clock::time_point until) {
  const Answer answer =
      co_await call(std::move(gateway), "AddAnyPortMapping",
                    mapping_arguments(internal_port, internal_port, std::move(client),
                                      std::move(description), std::move(lease)),
                    until);
  Granted granted{code_of(answer)};
  if (granted.code != kSuccess) co_return granted;
  const std::string* port = answer.value("NewReservedPort");
  // Success without a reserved port is of no use to the caller, so it becomes an error code of its
  // own.
  if (!port) co_return Granted{kInvalidAnswer};
  unsigned number = 0;
  const auto [end, failed] = std::from_chars(port->data(), port->data() + port->size(), number);
  // Text that is no number, or one above 65535 such as "70000", leaves `port` at 0 beside a
  // success code, so callers need to look at both.
  if (failed == std::errc() && number < 65536) granted.port = static_cast<std::uint16_t>(number);
  co_return granted;
}

// Here the caller fixes the external port, and the result is only a code: 0, the gateway's error
// code or kNoAnswer.
asio::awaitable<int> add_port_mapping(p2p::Gateway gateway, std::uint16_t external_port,
                                      std::uint16_t internal_port, std::string client,
                                      std::string description, std::string lease,
                                      Clock::time_point until) {
  co_return code_of(co_await call(std::move(gateway), "AddPortMapping",
                                  mapping_arguments(external_port, internal_port, std::move(client),
                                                    std::move(description), std::move(lease)),
                                  until));
}

asio::awaitable<int> delete_port_mapping(p2p::Gateway gateway, std::uint16_t external_port,
                                         Clock::time_point until) {
  // Remote host, external port and protocol together identify a mapping, so the empty host and
  // "TCP" must match what mapping_arguments() sends.
  Arguments arguments = {{"NewRemoteHost", ""},
                         {"NewExternalPort", std::to_string(external_port)},
                         {"NewProtocol", "TCP"}};
  co_return code_of(
      co_await call(std::move(gateway), "DeletePortMapping", std::move(arguments), until));
}

}  // namespace multiplayer::upnp
