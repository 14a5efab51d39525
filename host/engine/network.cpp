/*
 * Finds out whether the network can be reached and obtains the game's version list, online or from
 * stored copies. A manifest request goes to two hosts in turn, and for each host through two
 * clients, one that may use a proxy and one that does not. An accepted manifest is written under
 * the store's root, where the cached readers find it later; they fall back to a built-in seed
 * list. Callers' deadlines are turned into a time limit for each request.
 */
#include "host/engine/network.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/ascii.h"
#include "core/base/file_read.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/net/http_request.h"
#include "core/net/service_addresses.h"
#include "core/net/version_list.h"
#include "host/engine/files.h"
#include "host/engine/store.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace engine {

using host::link::Clock;
using host::link::Deadline;

namespace {

using std::chrono::milliseconds;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the loser of a race can be cancelled without an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr milliseconds kCheckLimit{5'000};
constexpr milliseconds kHeadLimit{12'000};
constexpr milliseconds kRequestLimit{20'000};
constexpr std::size_t kMaxManifestVersions = 10'000;
constexpr std::size_t kMaxLegacyEntries = 3'000;
constexpr std::string_view kManifestPath = "/mc/game/version_manifest_v2.json";
constexpr std::string_view kCacheFile = "cache/quon-versions.json";

// Entries must be in lower case, because group_of lowers the id before comparing; a capital letter
// here would never match.
constexpr std::string_view kAprilIds[] = {
    "26w14a",        "25w14craftmine",     "24w14potato", "23w13a_or_b", "22w13oneblockatatime",
    "20w14infinite", "3d shareware v1.34", "1.rv-pre1",   "15w14a",      "2.0"};

Result<net::Client> make_client(bool direct) {
  net::ClientConfig config;
  config.user_agent = std::string(kUserAgent);
  config.request_timeout = kRequestLimit;
  config.max_redirects = 4;
  config.redirects = net::Redirects::kDownload;
  net::Builder builder(config);
  if (direct) builder.without_proxy();
  return builder.build();
}

// What is left of `deadline`, at most `cap` and never below one millisecond.
milliseconds remaining(Deadline deadline, milliseconds cap) {
  if (deadline == host::link::kNoDeadline) return cap;
  // With 3 s left and a cap of 5 s the result is 3000 ms; with 30 s left it is the cap. A deadline
  // already past gives a negative difference, which becomes 1 ms, so the request still gets a
  // positive limit and ends quickly.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::clamp(left, milliseconds(1), cap);
}

asio::awaitable<bool> reachable(net::Client client, std::string url, milliseconds limit,
                                std::shared_ptr<std::atomic<bool>> cancel) {
  net::Request request;
  request.method = net::Method::kHead;
  request.url = std::move(url);
  request.headers = {"User-Agent: " + std::string(kUserAgent)};
  request.total_limit = limit;
  // The request holds only a raw pointer; the shared pointer in this coroutine's frame keeps the
  // flag alive until perform has returned.
  request.cancel = cancel.get();
  net::Outcome outcome = co_await net::perform(std::move(client), std::move(request));
  co_return outcome && outcome->status >= 200 && outcome->status <= 399;
}

// The order of the tests decides: "1.rv-pre1" contains "pre" and would become a preview if the
// April list were not looked at first. The declared type comes next, and the id is searched only
// for what is neither old nor a release, so a snapshot-type "1.20-rc1" is a preview and "23w45a" a
// snapshot.
std::string group_of(const GameVersion& version) {
  const std::string id = base::lower(version.id);
  if (std::find(std::begin(kAprilIds), std::end(kAprilIds), id) != std::end(kAprilIds))
    return "april";
  if (version.type == "old_alpha" || version.type == "old_beta") return "legacy";
  if (version.type == "release") return "release";
  if (id.find("pre") != std::string::npos || id.find("-rc") != std::string::npos ||
      id.find("experimental") != std::string::npos)
    return "preview";
  return "snapshot";
}

// The length 5 must be given: the set contains a zero character, and a view built from the bare
// literal would end there and miss the carriage return and line feed.
bool usable_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         id.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

}  // namespace

// Writes the member names that manifest_from reads, so the cache file can be loaded again; change
// both together.
json::value manifest_value(const Manifest& manifest) {
  json::array versions;
  versions.reserve(manifest.versions.size());
  for (const GameVersion& version : manifest.versions)
    versions.push_back(json::object{{"id", version.id},
                                    {"type", version.type},
                                    {"url", version.url},
                                    {"releaseTime", version.releaseTime}});
  json::object value;
  value["latest"] = manifest.latest;
  value["versions"] = std::move(versions);
  return value;
}

// Absent or null members are tolerated and leave the field at its default, but one member of the
// wrong type refuses the whole document. An entry {"id":"1.20","type":null} is kept with an empty
// type, while {"id":5} fails everything. The number of versions is not judged here; versions()
// does that.
Result<Manifest> manifest_from(const json::value& value) {
  constexpr std::string_view kShape = "the manifest does not have the expected shape";
  const json::object* object = value.if_object();
  if (!object) return fail(std::string(kShape));
  Manifest manifest;
  if (auto it = object->find("latest"); it != object->end()) {
    if (!it->value().is_object() && !it->value().is_null()) return fail(std::string(kShape));
    manifest.latest = it->value();
  }
  if (auto it = object->find("versions"); it != object->end() && !it->value().is_null()) {
    const json::array* versions = it->value().if_array();
    if (!versions) return fail(std::string(kShape));
    // This bounds only the memory set aside in advance; a longer list is still read in full.
    manifest.versions.reserve(std::min<std::size_t>(versions->size(), kMaxManifestVersions + 1));
    for (const json::value& entry : *versions) {
      const json::object* fields = entry.if_object();
      if (!fields) return fail(std::string(kShape));
      GameVersion version;
      for (auto [key, out] : {std::pair{"id", &version.id},
                              {"type", &version.type},
                              {"url", &version.url},
                              {"releaseTime", &version.releaseTime}}) {
        auto member = fields->find(key);
        if (member == fields->end() || member->value().is_null()) continue;
        if (!member->value().is_string()) return fail(std::string(kShape));
        *out = member->value().get_string();
      }
      manifest.versions.push_back(std::move(version));
    }
  }
  return manifest;
}

// The first seed id is given as the latest release, so the seed list must not be empty. There is
// no "snapshot" member, and legacy_versions turns that into null.
Manifest seed_manifest() {
  Manifest seed;
  seed.latest = json::object{{"release", net::seed_version_ids().front()}};
  for (std::string_view id : net::seed_version_ids())
    seed.versions.push_back({std::string(id), "release", "", ""});
  return seed;
}

json::value legacy_versions(const json::value& latest, const std::vector<GameVersion>& versions,
                            std::int64_t fetched) {
  json::array listed;
  for (const GameVersion& version : versions) {
    // The limit counts entries already listed, so versions skipped for an unusable id take up no
    // room.
    if (listed.size() >= kMaxLegacyEntries) break;
    if (!usable_id(version.id)) continue;
    listed.push_back(json::object{{"id", version.id},
                                  {"type", version.type},
                                  {"release_time", version.releaseTime},
                                  {"group", group_of(version)}});
  }
  auto pick = [&latest](std::string_view key) -> json::value {
    if (const json::value* value = json::member(latest, key)) return *value;
    return nullptr;
  };
  return json::object{{"fetched", fetched},
                      {"latest", pick("release")},
                      {"latest_snapshot", pick("snapshot")},
                      {"schema", 2},
                      {"versions", std::move(listed)}};
}

Result<std::unique_ptr<Network>> Network::create() {
  KS_TRY_ASSIGN(net::Client proxied, make_client(false));
  KS_TRY_ASSIGN(net::Client direct, make_client(true));
  return std::unique_ptr<Network>(new Network(std::move(proxied), std::move(direct)));
}

// Asks both sites at once and returns true at the first success. If one fails after 1 s and the
// other answers after 2 s, the loop waits twice and the result is true; it is false when both fail
// or the time runs out.
asio::awaitable<bool> Network::check(Deadline deadline) {
  const milliseconds limit = remaining(deadline, kCheckLimit);
  auto executor = co_await asio::this_coro::executor;
  using Reports = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  // One slot for each probe lets try_send succeed even when nobody is receiving any more. The
  // channel and the flag are shared because a probe can outlive this call.
  auto reports = std::make_shared<Reports>(executor, 2);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (std::string_view site : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld}) {
    // The probe captures copies and shared pointers, nothing from this frame or from the object,
    // since it runs detached and may finish after check has returned.
    asio::co_spawn(
        executor,
        [client = clients_[0], url = std::string(site), limit, cancel,
         reports]() -> asio::awaitable<void> {
          bool ok = co_await reachable(client, url, limit, cancel);
          reports->try_send(boost::system::error_code(), ok);
        },
        asio::detached);
  }
  bool reached = false;
  // One timer serves both rounds, so the whole wait is `limit` and not twice that.
  asio::steady_timer timer(executor, Clock::now() + limit);
  using namespace boost::asio::experimental::awaitable_operators;
  for (int waited = 0; waited < 2 && !reached; ++waited) {
    // The first operation to finish cancels the other; index 1 means the timer won. When a report
    // wins, only the wait is cancelled and the expiry stays, so the next round can wait on the
    // same timer.
    auto got = co_await (reports->async_receive(kNoThrow) || timer.async_wait(kNoThrow));
    if (got.index() == 1) break;
    auto [error, ok] = std::get<0>(got);
    if (!error && ok) reached = true;
  }
  // Whatever is still asking is abandoned now.
  cancel->store(true);
  // The result is stored before `checked`, so a reader that sees `checked` set and then reads
  // `online` gets a real answer.
  online.store(reached);
  checked.store(true);
  co_return reached;
}

// Tries each client in turn and moves on after a transport error or a status outside 200 to 299.
// An oversized body or invalid JSON ends the call at once, without asking the next client.
asio::awaitable<Result<json::value>> Network::fetch_json(Deadline deadline, std::string url,
                                                         std::size_t limit) {
  std::vector<std::string> notes;
  for (const net::Client& client : clients_) {
    // Created anew for each client, so a partial body from a failed attempt cannot mix with the
    // next one. The callbacks share ownership with this frame.
    auto body = std::make_shared<std::string>();
    auto too_large = std::make_shared<bool>(false);
    auto status = std::make_shared<long>(0);
    net::Request request;
    request.url = url;
    request.headers = {"User-Agent: " + std::string(kUserAgent)};
    request.head_limit = kHeadLimit;
    // Computed again for each client: with a 30 s deadline the first may take 20 s, and the second
    // then gets the remaining 10 s.
    request.total_limit = remaining(deadline, kRequestLimit);
    request.on_head = [status](const net::Response& head) -> Result<void> {
      *status = head.status;
      return {};
    };
    request.on_body = [body, too_large, status,
                       limit](std::string_view piece) -> Result<net::Flow> {
      // The body of an error response is accepted and discarded, so the transfer can end normally
      // and its status be noted below; it does not count towards the limit.
      if (*status < 200 || *status > 299) return net::Flow::kTaken;
      // Tested before appending, so the stored body never exceeds the limit: with a limit of 100
      // and 90 bytes held, a piece of 10 fits and a piece of 20 fails.
      if (body->size() + piece.size() > limit) {
        *too_large = true;
        return fail(std::string(kMetadataTooLarge));
      }
      body->append(piece);
      return net::Flow::kTaken;
    };
    net::Outcome outcome = co_await net::perform(client, std::move(request));
    // Must come before the outcome test: refusing a piece also ends the transfer, which would
    // otherwise be noted as a connection problem and tried again through the next client.
    if (*too_large) co_return fail(std::string(kMetadataTooLarge));
    if (!outcome) {
      // A failure after a successful head counts as a broken transfer; anything earlier, or after
      // an error status, counts as a failed connection.
      notes.emplace_back(outcome.error().after_head && *status >= 200 && *status <= 299
                             ? kTransferBroken
                             : kConnectFailed);
      continue;
    }
    if (outcome->status < 200 || outcome->status > 299) {
      notes.push_back("HTTP " + std::to_string(outcome->status));
      continue;
    }
    auto parsed = base::parse_tolerant(*body);
    if (!parsed) co_return fail(std::string(kMetadataInvalid));
    co_return std::move(*parsed);
  }
  std::string joined(kBothRoutesFailed);
  for (std::size_t i = 0; i < notes.size(); ++i) (joined += i ? "；" : "") += notes[i];
  co_return fail(std::move(joined));
}

asio::awaitable<Result<Manifest>> Network::versions(Deadline deadline, Store& store) {
  std::vector<std::string> notes;
  for (std::string_view host : {net::kTrustedMirror1Host, net::kGameMetadataHost}) {
    const std::string url = "https://" + std::string(host) + std::string(kManifestPath);
    Result<json::value> document = co_await fetch_json(deadline, url, kMaxManifestBytes);
    if (!document) {
      notes.push_back(document.error());
      continue;
    }
    Result<Manifest> manifest = manifest_from(*document);
    if (!manifest) {
      notes.emplace_back(kMetadataInvalid);
      continue;
    }
    // A list that is empty or has more than 10,000 entries is passed over without a note. No notes
    // after the loop therefore means that each host answered with such a list, which gets its own
    // message.
    if (manifest->versions.empty() || manifest->versions.size() > kMaxManifestVersions) continue;
    // Holds references to `manifest` and `store`; this works because the coroutine waits for the
    // write to finish before it moves `manifest` out.
    auto write = [&store, &manifest] {
      return atomic_write(store.root() / kCacheFile,
                          json::compact_ordered(manifest_value(*manifest)));
    };
    (void)co_await base::blocking(std::move(write));
    // The write's result is ignored on purpose of the call: the list is returned even if it could
    // not be cached.
    co_return std::move(*manifest);
  }
  if (notes.empty()) co_return fail(std::string(kVersionListEmpty));
  std::string joined;
  for (std::size_t i = 0; i < notes.size(); ++i) (joined += i ? "；" : "") += notes[i];
  co_return fail(std::move(joined));
}

// A missing, unreadable, malformed or empty cache all lead to the seed list, so callers need no
// error path. The stored "latest" is dropped along with an empty list.
Manifest Network::cached_versions(Store& store) const {
  Manifest manifest;
  auto bytes = base::read_file_up_to(store.root() / kCacheFile, kMaxManifestBytes);
  if (bytes && *bytes) {
    if (auto parsed = base::parse_tolerant(**bytes))
      if (auto read = manifest_from(*parsed)) manifest = std::move(*read);
  }
  if (manifest.versions.empty()) return seed_manifest();
  return manifest;
}

// A stored catalog file is returned as it is, provided it parses to an object; its members are not
// checked. Otherwise the list is built from cached_versions, with the present time in seconds as
// "fetched".
json::value Network::cached_legacy_versions(Store& store) const {
  auto bytes =
      base::read_file_up_to(store.root() / "catalog" / "versions.json", kMaxLegacyListBytes);
  if (bytes && *bytes) {
    if (auto parsed = base::parse_tolerant(**bytes); parsed && parsed->is_object())
      return std::move(*parsed);
  }
  Manifest cached = cached_versions(store);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return legacy_versions(cached.latest, cached.versions, now);
}

}  // namespace engine
