/*
 * Turns a code into a recorded join session with an address the game can connect to.
 * multiplayer_join checks the instance, takes its key in the table of pending joins, and lets
 * either open_terracotta or open_invitation open the entrance. The result is an Opened, whose
 * handles move into a Session under the lock of the session table. Until that move the entrance
 * belongs to the coroutine, so a cancel, a quit or a broken lock has to shut it down by hand.
 * Asking the game to list the address comes last and cannot fail the join.
 */
#include "core/multiplayer/multiplayer_join.h"

#include <atomic>
#include <utility>

#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/game/install/companion_base_version.h"
#include "core/instances/game_bridge.h"
#include "core/multiplayer/ipv6_literal.h"
#include "core/multiplayer/p2p.h"
#include "core/multiplayer/terracotta_codes.h"
#include "core/multiplayer/terracotta_entrances.h"
#include "core/net/service_addresses.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "relay/invite.h"
#include "relay/relay_client.h"

namespace asio = boost::asio;

namespace multiplayer {
namespace {

// The entrance a code opened, with the network it runs on and the expiry
// the session takes from the code.
struct Opened {
  // Shown to the user as the session's network: "terracotta", or the mode an invitation carries.
  std::string network;
  std::uint64_t expires = 0;
  Entrance entrance;
};

asio::awaitable<Result<Opened>> open_terracotta(std::shared_ptr<state::App> app, std::string id,
                                                std::string version, std::string_view code,
                                                base::CancelFlag cancel) {
  // A named request: a braced temporary handed to a coroutine is destroyed twice by GCC 12.
  terracotta::JoinRequest request;
  request.app = std::move(app);
  request.instance = std::move(id);
  request.version = std::move(version);
  // `code` is only a view, so the request gets a trimmed copy of its own that can be moved along
  // with it.
  request.code = std::string(base::utf8::trim(code));
  request.cancel = std::move(cancel);
  auto joined = co_await terracotta::join(std::move(request));
  if (!joined) co_return fail(std::move(joined).error());
  Opened opened{.network = "terracotta", .expires = joined->expires};
  opened.entrance.address = std::move(joined->address);
  // The entrance holds the running guest through a shared pointer, so the guest is moved to the
  // heap here.
  opened.entrance.terracotta = std::make_shared<terracotta::Running>(std::move(joined->running));
  co_return opened;
}

// Reads an invitation and opens what its mode asks for. The relay's endpoint is compared first and
// the version second, both before any connection is made, so a refused code causes no traffic. A
// direct invitation starts nothing: its entrance has an address and no running part.
asio::awaitable<Result<Opened>> open_invitation(std::string_view code, std::string_view version) {
  KS_CO_TRY_ASSIGN(relay::Invite invite, relay::Invite::decode(code));
  if (invite.mode == "relay" && invite.endpoint != net::kRelayService)
    co_return fail(std::string(kOtherRelay));
  // The whole text must match: an invitation for 1.20.10 does not fit an instance of 1.20.1.
  if (invite.version != version) co_return fail(version_mismatch(invite.version, version));
  Opened opened{.network = invite.mode, .expires = invite.expires};
  if (invite.mode == "relay") {
    KS_CO_TRY_ASSIGN(relay::Joined joined, co_await relay::join(invite));
    opened.entrance.address = std::move(joined.address);
    opened.entrance.relay = std::move(joined.running);
  } else if (invite.mode == "p2p") {
    KS_CO_TRY_ASSIGN(p2p::Joined joined, co_await p2p::join(invite));
    opened.entrance.address = std::move(joined.address);
    opened.entrance.p2p = std::move(joined.running);
  } else {
    KS_CO_TRY_ASSIGN(opened.entrance.address, direct_address(invite.host, invite.port));
  }
  co_return opened;
}

// Asks the instance's running game to list the address; whether it did.
asio::awaitable<bool> add_server_entry(state::AppState& state, const std::string& id,
                                       const std::string& address) {
  // Each failure from here on gives false instead of an error, because the session is already
  // recorded and the player can still enter the address by hand.
  auto instance = state.instance(id);
  if (!instance) co_return false;
  auto bridge = instances::bridge_base(state, id, instance->game_dir);
  if (!bridge) co_return false;
  std::string url = bridge->base + std::string(kServerEntryPath);
  json::value entry = json::object{{"ip", address}, {"name", kServerEntryName}};
  const auto reply = co_await instances::post_json(std::move(url), std::move(entry), bridge->token);
  co_return server_entry_added(reply);
}

}  // namespace

std::string version_mismatch(std::string_view invitation, std::string_view instance) {
  return "版本不匹配：房主使用 " + std::string(invitation) + "，当前实例为 " +
         std::string(instance);
}

// try_emplace inserts only when the key is absent, so a second join of the same instance gets
// kJoinBusy and the first one's flag stays in place. The table and the returned Joining share one
// flag: setting it through the table is seen by the join that holds it.
Result<Joining> Joining::enter(Multiplayer& sessions, std::string key) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto joins = sessions.joins.lock();
    if (!joins) return fail(std::string(kJoinsLockBroken));
    if (!(*joins)->try_emplace(key, cancel).second) return fail(std::string(kJoinBusy));
  }
  return Joining(sessions, std::move(key), std::move(cancel));
}

Joining::Joining(Multiplayer& sessions, std::string key, base::CancelFlag cancel)
    : sessions_(&sessions), key_(std::move(key)), cancel_(std::move(cancel)) {}

// The source loses its sessions pointer, which makes its destructor do nothing. Otherwise the
// temporary left behind on the way out of enter would take the key out while the join is still
// being set up.
Joining::Joining(Joining&& other) noexcept
    : sessions_(std::exchange(other.sessions_, nullptr)),
      key_(std::move(other.key_)),
      cancel_(std::move(other.cancel_)) {}

Joining::~Joining() {
  if (!sessions_) return;
  // A broken lock keeps the key: nothing else can be done about it here.
  if (auto joins = sessions_->joins.lock()) (*joins)->erase(key_);
}

Result<std::string> direct_address(std::string_view host, std::uint16_t port) {
  // A colon belongs only in an IPv6 address, which host_port brackets; a
  // "host:port" text would make an address no game can reach.
  if (host.find(':') != std::string_view::npos && !is_ipv6_literal(host))
    return fail(std::string(relay::kAddressInvalid));
  return host_port(host, port);
}

// bool_member gives an empty optional when "ok" is missing, and that compares unequal to false; so
// "{}" counts as added, while a failed request does not.
bool server_entry_added(const Result<json::value>& reply) {
  if (!reply) return false;
  // An entry the mod refused ("模组未能添加服务器条目") is no failure of the join.
  return json::bool_member(*reply, "ok") != false;
}

asio::awaitable<Result<json::value>> multiplayer_join(std::shared_ptr<state::App> app,
                                                      Multiplayer& sessions, std::string id,
                                                      std::string code) {
  state::AppState* state = app ? app->state() : nullptr;
  if (!state) co_return fail(std::string(state::kInstanceNotFound));
  KS_CO_TRY_ASSIGN(state::Instance instance, state->instance(id));
  // Asked before anything is opened, and again once the entrance stands, since a quit can begin
  // during the long wait in between.
  if (sessions.closing()) co_return fail(std::string(kClosingNoJoin));
  KS_CO_TRY_ASSIGN(std::string version, game::install::base_mc(*state, instance));
  // The key stays taken until this coroutine ends, on success and on each refusal below, as the
  // destructor of `joining` gives it back.
  KS_CO_TRY_ASSIGN(Joining joining, Joining::enter(sessions, id));

  // A placeholder error that one of the two branches replaces.
  Result<Opened> opened = fail(std::string());
  if (terracotta::accepts_code(code))
    opened = co_await open_terracotta(app, id, version, code, joining.cancel());
  else
    opened = co_await open_invitation(code, version);
  if (!opened) co_return fail(std::move(opened).error());

  // A cancel, or the core beginning to quit, while the entrance was opened
  // undoes it here.
  if (joining.cancel()->load() || sessions.closing()) {
    // The entrance is not in the session table yet, so nothing else would close it.
    co_await shut_down(std::move(opened->entrance));
    co_return fail(std::string(kJoinCancelled));
  }
  // The address is copied and not moved, as the entrance may still have to be shut down whole
  // below.
  SessionInfo info{.id = base::new_uuid_v4(),
                   .instance = id,
                   .mode = "join",
                   .network = opened->network,
                   .code = "",
                   .address = opened->entrance.address,
                   .directory = std::nullopt,
                   .status = "running",
                   .error = std::nullopt,
                   .expires = opened->expires};
  // Carries the outcome out of the block, so that the table is unlocked before shut_down is
  // awaited. If the lock failed, no handle has been moved and `opened` still owns the entrance.
  bool registered = false;
  {
    auto table = sessions.sessions.lock();
    if (table) {
      Session session;
      session.info = info;
      session.relay = std::move(opened->entrance.relay);
      session.p2p = std::move(opened->entrance.p2p);
      session.terracotta = std::move(opened->entrance.terracotta);
      // No game side of this machine ends a join: the watch is closed at once.
      session.finished = watch(false).second;
      (**table)[info.id] = std::move(session);
      registered = true;
    }
  }
  if (!registered) {
    co_await shut_down(std::move(opened->entrance));
    co_return fail(std::string(kSessionsLockBroken));
  }

  // From here the local `info` is used, not the table's copy, which others may change now that the
  // lock is released.
  const bool added = co_await add_server_entry(*state, id, info.address);
  co_return json::object{{"added_to_game", added},
                         {"address", info.address},
                         {"note", kJoinNote},
                         {"session", to_json(info)}};
}

}  // namespace multiplayer
