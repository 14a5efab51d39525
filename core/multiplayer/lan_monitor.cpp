/*
 * Listens on the LAN announcement port over IPv4 and, where the machine has it, IPv6, and judges
 * from what it hears whether hosting may go on. LanMonitor::start records the interfaces, opens
 * and joins the sockets, then spawns one `receive` task per socket. The tasks write ports and
 * times into a LanState shared with the monitor under its mutex, and `check` reads it there. Tasks
 * and stop signal run on one strand. The state is held by shared pointer, so a task still winding
 * down after the monitor is gone has valid memory.
 */
#include "core/multiplayer/lan_monitor.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "core/base/decimal.h"
#include "core/base/stop_signal.h"
#include "core/base/utf8.h"
#include "platform/network_interfaces.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using platform::InterfaceAddress;

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

bool loopback(const InterfaceAddress& entry) {
  if (entry.family == InterfaceAddress::Family::kIpv4) return entry.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return entry.bytes == kOne;
}

std::string address_text(const InterfaceAddress& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(entry.family == InterfaceAddress::Family::kIpv4 ? AF_INET : AF_INET6,
              entry.bytes.data(), text, sizeof text);
  return text;
}

// Has to run before bind. Both options let this socket share the port with other listeners, such
// as a second monitor, provided they set them too.
bool reuse(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

// A socket the runtime owns from here on; closed on failure.
Result<udp::socket> hand_over(asio::any_io_executor executor, int fd, const udp& protocol) {
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(protocol, fd, error);
  if (!error) socket.non_blocking(true, error);
  if (error) {
    // If assign failed, the socket does not own `fd` and it must be closed here. If only
    // non_blocking failed, the socket's destructor closes it, and a second close could hit a
    // descriptor reused elsewhere.
    if (!socket.is_open()) ::close(fd);
    return fail(base::os_error_text(error.value()));
  }
  return socket;
}

asio::awaitable<void> receive(udp::socket socket, std::shared_ptr<LanState> state,
                              std::uint16_t expected) {
  std::vector<char> buffer(kLanDatagramBytes);
  udp::endpoint sender;
  for (;;) {
    auto [error, size] = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                            asio::as_tuple(asio::use_awaitable));
    // An error ends this listener for good. `failed` makes later checks refuse, because silence
    // from a dead socket would otherwise look like no other world.
    if (error) {
      std::lock_guard lock(state->mutex);
      state->failed = true;
      co_return;
    }
    const auto port = announced_port(std::string_view(buffer.data(), size));
    if (!port) continue;
    std::lock_guard lock(state->mutex);
    // A repeated announcement renews the time, which keeps a world from being forgotten while it
    // goes on announcing.
    state->heard_ports[*port] = std::chrono::steady_clock::now();
    // Nothing clears this flag, so a foreign world fails later checks even after its entry in
    // `heard_ports` has aged out.
    if (*port != expected) state->other_port_seen = true;
  }
}

}  // namespace

Result<std::vector<std::string>> interface_signature() {
  const auto listed = platform::network_interfaces();
  if (!listed) return refuse(kNoInterfaces);
  std::vector<std::string> signature;
  for (const auto& entry : *listed) {
    if (loopback(entry)) continue;
    signature.push_back(entry.name + ":" + address_text(entry) + ":" +
                        (entry.index ? std::to_string(entry.index) : std::string("-")));
  }
  std::sort(signature.begin(), signature.end());
  signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
  return signature;
}

// For "[MOTD]A world[/MOTD][AD]25565[/AD]" the description is the 7 characters from 6 to 13; [AD]
// is found at 20 and [/AD] at 29, so the port is the 29 - 20 - 4 = 5 characters from 24.
std::optional<std::uint16_t> announced_port(std::string_view datagram) {
  const std::string text = base::utf8::lossy(datagram);
  const std::size_t motd = text.find("[MOTD]");
  if (motd == std::string::npos) return std::nullopt;
  const std::size_t motd_end = text.find("[/MOTD]", motd + 6);
  if (motd_end == std::string::npos) return std::nullopt;
  const std::string_view description = std::string_view(text).substr(motd + 6, motd_end - motd - 6);
  if (description.empty() || description == kLobbyDescription) return std::nullopt;
  // Searched from the start of the text, so [AD] may also come before [MOTD].
  const std::size_t ad = text.find("[AD]");
  if (ad == std::string::npos) return std::nullopt;
  const std::size_t ad_end = text.find("[/AD]", ad + 4);
  if (ad_end == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(ad + 4, ad_end - ad - 4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Five digits are enough for 65535. Longer text is refused even if it is only padded with zeros,
  // while 70000 gets past this line and fails in parse_digits.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  return base::parse_digits<std::uint16_t>(digits);
}

Result<LanMonitor> LanMonitor::start(asio::any_io_executor executor, std::uint16_t port) {
  // Taken before the sockets are opened, so an interface that changes during the set-up shows up
  // in the first check.
  KS_TRY_ASSIGN(std::vector<std::string> signature, interface_signature());
  const auto listed = platform::network_interfaces();
  if (!listed) return refuse(kNoInterfaces);
  auto strand = asio::make_strand(executor);

  const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return refuse(kNoLanSocket);
  if (!reuse(v4)) {
    // Read before close, which may overwrite errno.
    const std::string text = base::last_os_error();
    ::close(v4);
    return fail(text);
  }
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(kLanPort);
  if (::bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof any4) != 0) {
    ::close(v4);
    return refuse(kNoLanPort);
  }
  std::vector<std::uint32_t> locals = {0};  // 0.0.0.0: the system's default interface
  for (const auto& entry : *listed) {
    if (entry.family != InterfaceAddress::Family::kIpv4 || loopback(entry)) continue;
    std::uint32_t address = 0;
    // The bytes are already in network order, as imr_interface expects, so they are copied without
    // swapping.
    std::memcpy(&address, entry.bytes.data(), 4);
    if (address != 0) locals.push_back(address);
  }
  std::sort(locals.begin(), locals.end());
  locals.erase(std::unique(locals.begin(), locals.end()), locals.end());
  // Some interfaces may refuse the group; one successful join is enough to go on.
  int joined = 0;
  for (std::uint32_t local : locals) {
    ip_mreq membership{};
    ::inet_pton(AF_INET, std::string(kLanGroupV4).c_str(), &membership.imr_multiaddr);
    membership.imr_interface.s_addr = local;
    if (::setsockopt(v4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0)
      ++joined;
  }
  if (joined == 0) {
    ::close(v4);
    return refuse(kNoLanGroup);
  }
  KS_TRY_ASSIGN(udp::socket socket4, hand_over(strand, v4, udp::v4()));

  std::optional<udp::socket> socket6;
  std::vector<unsigned> indexes = {0};
  bool has_ipv6 = false;
  for (const auto& entry : *listed)
    if (entry.family == InterfaceAddress::Family::kIpv6 && !loopback(entry)) {
      has_ipv6 = true;
      if (entry.index) indexes.push_back(entry.index);
    }
  // Without an IPv6 address beyond loopback, IPv4 alone will do. With one, a failure in this block
  // refuses the whole start, as a world announced over IPv6 could go unheard; `socket4` then
  // closes itself.
  if (has_ipv6) {
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) return refuse(kNoIpv6Socket);
    const int one = 1;
    // IPV6_V6ONLY keeps IPv4 traffic with the other socket and, like the reuse options, must be
    // set before bind.
    if (::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 || !reuse(v6)) {
      const std::string text = base::last_os_error();
      ::close(v6);
      return fail(text);
    }
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(kLanPort);
    any6.sin6_addr = in6addr_any;
    if (::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0) {
      ::close(v6);
      return refuse(kNoIpv6Port);
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    int joined6 = 0;
    for (unsigned index : indexes) {
      ipv6_mreq membership{};
      ::inet_pton(AF_INET6, std::string(kLanGroupV6).c_str(), &membership.ipv6mr_multiaddr);
      membership.ipv6mr_interface = index;
      if (::setsockopt(v6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) == 0)
        ++joined6;
    }
    if (joined6 == 0) {
      ::close(v6);
      return refuse(kNoIpv6Group);
    }
    KS_TRY_ASSIGN(udp::socket taken, hand_over(strand, v6, udp::v6()));
    socket6 = std::move(taken);
  }

  LanMonitor monitor;
  monitor.signature_ = std::move(signature);
  monitor.state_ = std::make_shared<LanState>();
  monitor.receivers_ = std::make_shared<base::StopSignal>(strand);
  monitor.executor_ = strand;
  monitor.port_ = port;
  base::spawn_until_stopped(strand, receive(std::move(socket4), monitor.state_, port),
                            monitor.receivers_);
  if (socket6)
    base::spawn_until_stopped(strand, receive(std::move(*socket6), monitor.state_, port),
                              monitor.receivers_);
  return monitor;
}

// A moved-from monitor has no `receivers_` and must stop nothing. The stop is posted to the strand
// so that it cannot run at the same time as a receiver, and the lambda keeps the signal alive
// until then.
LanMonitor::~LanMonitor() {
  if (!receivers_) return;
  asio::post(executor_, [receivers = std::move(receivers_)] { receivers->stop(); });
}

Result<> LanMonitor::check(std::uint16_t port, bool required) const {
  KS_TRY_ASSIGN(const std::vector<std::string> now_signature, interface_signature());
  // Compared before the mutex is taken, so the receivers are not held up while the interfaces are
  // read.
  if (now_signature != signature_) return refuse(kInterfacesChanged);
  std::lock_guard lock(state_->mutex);
  const auto now = std::chrono::steady_clock::now();
  // The age is cut to whole seconds: 4.9 s counts as 4 and stays, 5.0 s reaches kLanForget and
  // goes.
  std::erase_if(state_->heard_ports, [&](const auto& heard) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - heard.second) >= kLanForget;
  });
  if (state_->failed) return refuse(kLanListenerStopped);
  // The flag was set against the port given to `start`, while the map is compared with the `port`
  // passed here; either one is enough to refuse.
  if (state_->other_port_seen ||
      std::any_of(state_->heard_ports.begin(), state_->heard_ports.end(),
                  [&](const auto& heard) { return heard.first != port; }))
    return refuse(kOtherWorld);
  // When not required, silence passes, which lets a caller check before the world has been opened.
  if (required && !state_->heard_ports.contains(port)) return refuse(kWorldNotHeard);
  return {};
}

}  // namespace multiplayer
