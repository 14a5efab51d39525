/*
 * Opens a room for a local LAN game, or enters one from an invite code, as two coroutines of the
 * same shape. Each starts the component's process, sets its state over the local API, polls
 * `/state/` until the opening states are over, and hands the process to `monitor`, whose `Running`
 * goes back to the caller. Cancel and process are checked again after the waits, since either may
 * have changed meanwhile. Until `monitor` takes it, the process is a local of the coroutine, so an
 * early return destroys it.
 */
#include "core/multiplayer/terracotta_entrances.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/base/decimal.h"
#include "core/multiplayer/terracotta_codes.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "relay/clock.h"

namespace multiplayer::terracotta {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as values in a tuple instead of exceptions, so each wait decides for itself
// whether to look at them.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kStatePath = "/state/";
constexpr std::string_view kScanningPath = "/state/scanning";
constexpr std::string_view kGuestingPath = "/state/guesting";

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kNoThrow);
}

// The pinned release of the request, and where the state keeps components.
struct Setting {
  const Manifest* manifest = nullptr;
  const state::AppState* state = nullptr;
};

Result<Setting> setting_of(const state::App* app, const Manifest* chosen) {
  // A null `chosen` means the release pinned for this system.
  Setting setting{chosen ? chosen : this_manifest(), app ? app->state() : nullptr};
  // A missing app is refused here too, which is why host and join may dereference `request.app`
  // after this call.
  if (!setting.manifest || !setting.state) return refuse(kUnsupported);
  return setting;
}

// "IP:PORT" or "[IPv6]:PORT".
std::optional<tcp::endpoint> socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // "[::1]:25565" splits into "::1" and "25565". Without brackets "::1:80" would split at its last
  // colon, and the colon left in the host refuses it as ambiguous.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  const auto number = base::parse_decimal<std::uint16_t>(port);
  if (!number) return std::nullopt;
  boost::system::error_code bad;
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad || (text.starts_with('[') != address.is_v6())) return std::nullopt;
  return tcp::endpoint(address, *number);
}

// One connection to the joiner's entrance, closed at once.
asio::awaitable<Result<void>> test_entrance(const tcp::endpoint& entrance) {
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer timer(socket.get_executor(), kEntranceTest);
  // The first to finish cancels the other, and index 1 means the timer won. As neither side
  // throws, a refused connection also ends the race at once instead of waiting for the timer.
  auto outcome = co_await (socket.async_connect(entrance, kNoThrow) || timer.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return refuse(kEntranceTimedOut);
  // The outer get picks the connect branch, the inner one its error code.
  if (std::get<0>(std::get<0>(outcome))) co_return refuse(kEntranceRefused);
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<Running>> host(HostRequest request) {
  KS_CO_TRY_ASSIGN(const Setting setting, setting_of(request.app.get(), request.manifest));
  const state::App& app = *request.app;
  const std::uint16_t port = request.game_port;
  auto executor = co_await asio::this_coro::executor;

  progress(app, request.instance, request.job, kConfirmingLan);
  KS_CO_TRY_ASSIGN(LanMonitor lan, LanMonitor::start(executor, port));
  const auto confirmed_at = Clock::now() + kLanConfirmation;
  while (Clock::now() < confirmed_at) {
    KS_CO_TRY(cancelled(request.cancel));
    // During the confirmation time the port is not yet required; the check after the loop requires
    // it.
    KS_CO_TRY(lan.check(port, false));
    co_await pause(kLanConfirmationPoll);
  }
  KS_CO_TRY(lan.check(port, true));

  progress(app, request.instance, request.job, kPreparingComponent);
  KS_CO_TRY_ASSIGN(net::Client client, download_client(*setting.state));
  // The monitor moves into the process here, so from now on the LAN game is checked through
  // `process.check`.
  KS_CO_TRY_ASSIGN(OwnedProcess process,
                   co_await start_process(setting.state->data_dir(), client, request.cancel,
                                          std::move(lan), *setting.manifest));
  KS_CO_TRY(process.check(request.cancel, true, port));

  progress(app, request.instance, request.job, kOpeningRoom);
  const Query scanning{{"player", std::string(kPlayer)}};
  KS_CO_TRY(co_await process.set_state(kScanningPath, scanning));
  const auto deadline = Clock::now() + kHostLimit;
  // Declared outside the loop because the room is read from the last answer after the loop ends.
  json::value answer;
  while (true) {
    KS_CO_TRY(process.check(request.cancel, true, port));
    KS_CO_TRY_ASSIGN(answer,
                     co_await get(process.api_base(), kStatePath, kNoQuery, process.client()));
    const auto state = json::text_member(answer, "state");
    if (state == "host-scanning" || state == "host-starting") {
      // The limit is tested only while the room is still opening, so a "host-ok" that arrives late
      // is still accepted.
      if (Clock::now() > deadline) co_return refuse(kHostTimedOut);
      co_await pause(kStatePollWhileOpening);
      continue;
    }
    if (state == "exception") co_return fail(exception(answer));
    if (state == "host-ok") break;
    co_return refuse(kNotHosting);
  }
  // The request for the last answer took time, so cancel and process are checked once more before
  // a code is made.
  KS_CO_TRY(process.check(request.cancel, true, port));
  const auto room_text = json::text_member(answer, "room");
  if (!room_text) co_return refuse(kNoRoom);
  KS_CO_TRY_ASSIGN(std::string room, normalize_room(*room_text));
  // Computed once, so the code and the monitor carry the same end time.
  const std::uint64_t expires = relay::now() + kCodeValidity;
  KS_CO_TRY_ASSIGN(std::string code, encode_code(room, request.version, expires));
  std::string address = "127.0.0.1:" + std::to_string(port);
  co_return monitor(executor, std::move(process), std::move(code), std::move(address),
                    std::move(room), expires, true, port, std::move(request.finished));
}

asio::awaitable<Result<Joined>> join(JoinRequest request) {
  // The code and its version are judged before anything is prepared, so an unusable invite costs
  // no download.
  KS_CO_TRY_ASSIGN(const Invite invite, decode_code(request.code, relay::now()));
  // An invite without a version is accepted by any game version.
  if (invite.version && *invite.version != request.version) co_return refuse(kVersionMismatch);
  KS_CO_TRY_ASSIGN(const Setting setting, setting_of(request.app.get(), request.manifest));
  const state::App& app = *request.app;
  auto executor = co_await asio::this_coro::executor;

  progress(app, request.instance, std::string_view(), kPreparingComponent);
  KS_CO_TRY_ASSIGN(net::Client client, download_client(*setting.state));
  KS_CO_TRY_ASSIGN(OwnedProcess process,
                   co_await start_process(setting.state->data_dir(), client, request.cancel,
                                          std::nullopt, *setting.manifest));
  // A joiner has no LAN game of its own: no monitor was passed above, and the port is 0.
  KS_CO_TRY(process.check(request.cancel, false, 0));
  const Query guesting{{"room", invite.room}, {"player", std::string(kPlayer)}};
  KS_CO_TRY(co_await process.set_state(kGuestingPath, guesting));

  progress(app, request.instance, std::string_view(), kHolePunching);
  const auto deadline = Clock::now() + kJoinLimit;
  json::value answer;
  while (true) {
    KS_CO_TRY(process.check(request.cancel, false, 0));
    KS_CO_TRY_ASSIGN(answer,
                     co_await get(process.api_base(), kStatePath, kNoQuery, process.client()));
    const auto state = json::text_member(answer, "state");
    if (state == "guest-starting" || state == "guest-connecting") {
      // As in host, time runs out only in the opening states; another unexpected state is refused
      // at once.
      if (Clock::now() > deadline) co_return refuse(kJoinTimedOut);
      co_await pause(kStatePollWhileOpening);
      continue;
    }
    if (state == "exception") co_return fail(exception(answer));
    if (state == "guest-ok") break;
    co_return refuse(kNotJoining);
  }
  const auto url = json::text_member(answer, "url");
  if (!url) co_return refuse(kNoEntrance);
  std::string address = expand_entrance(*url);
  const auto entrance = socket_address(address);
  if (!entrance) co_return refuse(kBadEntrance);
  if (entrance->address() != asio::ip::address_v4::loopback() || entrance->port() == 0)
    co_return refuse(kNotLocalEntrance);
  // "guest-ok" is only the component's word; the address is given to the player after a connection
  // to it has succeeded.
  KS_CO_TRY(co_await test_entrance(*entrance));
  KS_CO_TRY(process.check(request.cancel, false, 0));
  // `address` is passed without a move because `Joined` still needs it below. The code is empty
  // and there is no finish callback, unlike in host.
  Running running = monitor(executor, std::move(process), std::string(), address, invite.room,
                            invite.expires, false, 0, nullptr);
  co_return Joined{std::move(address), invite.expires, std::move(running)};
}

}  // namespace multiplayer::terracotta
