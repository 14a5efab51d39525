/*
 * Asks the update service for its feed, checks the reply and turns it into an UpdateStatus. An
 * attempt passes through the request, the transport and HTTP checks, parse_feed and then status(),
 * and a failure comes back as a FetchError whose flag says whether other routes are worth trying.
 * The resilient fetch makes one attempt alone and starts the alternates together only when that
 * flag is set; they share a channel for their answers and a cancel flag. status() needs no
 * network, so it also serves a feed rebuilt from a stored record.
 */
#include "core/services/update/feed.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/net/http_hops.h"
#include "core/net/http_messages.h"
#include "core/net/http_request.h"
#include "core/services/update/semver.h"
#include "platform/platform_identity.h"

namespace services::update {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// One item that is not a string rejects the whole list. An empty array is valid and gives an empty
// vector, which callers can tell from nullopt.
std::optional<std::vector<std::string>> strings(const json::value& v) {
  const json::array* list = v.if_array();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::value& item : *list) {
    const json::string* text = item.if_string();
    if (!text) return std::nullopt;
    out.emplace_back(*text);
  }
  return out;
}

// All or nothing as to shape, but the version texts are not parsed here; status() later skips the
// entries whose version it cannot read.
std::optional<std::vector<ReleaseNotes>> history(const json::value& v) {
  const json::array* list = v.if_array();
  if (!list) return std::nullopt;
  std::vector<ReleaseNotes> out;
  for (const json::value& item : *list) {
    const json::object* entry = item.if_object();
    if (!entry) return std::nullopt;
    const json::value* version = entry->if_contains("version");
    const json::value* changes = entry->if_contains("changes");
    if (!version || !version->is_string() || !changes) return std::nullopt;
    auto texts = strings(*changes);
    if (!texts) return std::nullopt;
    out.push_back({std::string(version->get_string()), std::move(*texts)});
  }
  return out;
}

// The version text a feed writes: white space around it and leading
// lower-case v's removed.
std::optional<SemVer> feed_version(std::string_view text) {
  // Trimming has to come first, or a leading space would hide the v: " vv1.2.0 " becomes "vv1.2.0"
  // and then "1.2.0". An upper-case V is left for parse_semver to judge.
  text = base::utf8::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_semver(text);
}

std::string cut(std::string_view text) {
  return std::string(base::utf8::take(text, kMaxNoteChars));
}

// Lets unique_ptr free the handle on each of the early returns in normalized_url.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The URL as the transport will send it; nothing for text that is no URL.
std::optional<std::string> normalized_url(std::string_view text) {
  // curl reads a C string and would stop at an embedded NUL, so whatever follows it would be
  // dropped without notice.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  // The flag lets curl accept schemes it does not support, which leaves it to status() to refuse
  // them with the message about HTTPS.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                           CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  // A port that is the scheme's default is left out of the result, so :443 disappears from an
  // https URL.
  if (curl_url_get(url.get(), CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !out)
    return std::nullopt;
  // The text curl returns must be released with curl_free, so it is copied first.
  std::string serialized(out);
  curl_free(out);
  return serialized;
}

// Works on bytes, so a multi-byte character becomes several escapes. The plus sign of a version
// must be escaped because a bare one stands for a space: "1.2.0+b 1" becomes "1.2.0%2Bb+1".
std::string form_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '.' || c == '_' || c == '*')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      // High four bits, then low four: '+' is 0x2B, giving '2' and 'B'. The loop variable is
      // unsigned so that bytes above 127 cannot give a negative index.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only chooses the message, since the transport failures tested after it in attempt() are
// retryable too. It is asked before them so that a time-out is not reported as a missing
// connection.
bool is_time_out(const net::Error& error) {
  if (error.kind == net::Failure::kTimedOut || error.kind == net::Failure::kHeadTimeout ||
      error.kind == net::Failure::kStalled)
    return true;
  // curl's own limits (connecting, reading) and the system's.
  const std::string& text = error.text;
  return text == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) ||
         text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos;
}

using Attempt = std::expected<UpdateStatus, FetchError>;

// The flag set here is what sends fetch_resilient on to the alternates after its first attempt.
FetchError retryable(std::string_view message) {
  return {std::string(message), true};
}
// After the first attempt this ends the whole check; from an alternate it only adds a message, as
// the flag is not read there.
FetchError final_error(std::string message) {
  return {std::move(message), false};
}

// The strings are taken by value because the coroutine keeps using them after it suspends. cancel
// may be null; otherwise the caller must keep it alive until the attempt ends.
asio::awaitable<Attempt> attempt(net::Client client, std::string feed_url, std::string current,
                                 const std::atomic<bool>* cancel) {
  struct Body {
    std::string bytes;
    bool too_large = false;
  };
  // Shared because the callback moves away with the request while this coroutine still reads the
  // bytes and the flag afterwards.
  auto body = std::make_shared<Body>();
  net::Request request;
  request.url = feed_request_url(feed_url, current);
  request.headers = {"Cache-Control: no-cache"};
  request.total_limit = 15s;
  request.cancel = cancel;
  request.on_body = [body](std::string_view piece) -> Result<net::Flow> {
    // Checked before appending, so no more than 131,072 bytes are ever held; a body of exactly
    // that size is accepted. The flag lets the code after the transfer tell this stop from a
    // connection failure.
    if (body->bytes.size() + piece.size() > kMaxFeedBytes) {
      body->too_large = true;
      return fail(std::string(kFeedTooLarge));
    }
    body->bytes.append(piece);
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(std::move(client), std::move(request));
  if (!outcome) {
    const net::Error& error = outcome.error();
    // Must come before the other tests, or an oversized feed would be taken for a transport
    // failure and requested again over each alternate.
    if (body->too_large) co_return std::unexpected(final_error(std::string(kFeedTooLarge)));
    // The transport refuses a hop to plain http before it is contacted.
    if (error.text == net::kRedirectNotHttps)
      co_return std::unexpected(final_error(std::string(kInsecureRedirect)));
    if (is_time_out(error)) co_return std::unexpected(retryable(kTimedOut));
    if (error.kind == net::Failure::kNoResponse)
      co_return std::unexpected(retryable(kNotConnected));
    if (error.kind == net::Failure::kBroken) co_return std::unexpected(retryable(kFeedBroken));
    co_return std::unexpected(retryable(kRequestUnfinished));
  }
  // The status is capped before narrowing to 16 bits; without the cap 70000 would be reported as
  // 4464.
  if (outcome->status >= 400)
    co_return std::unexpected(FetchError{
        net::http(static_cast<std::uint16_t>(std::min(outcome->status, 65535L)), kCheckAction),
        true});
  // The URL reported with the outcome must be https as well, and this is settled before the body
  // is parsed.
  if (auto parts = net::url_parts(outcome->url); !parts || parts->scheme != "https")
    co_return std::unexpected(final_error(std::string(kInsecureRedirect)));
  auto feed = parse_feed(body->bytes);
  // A body that is no feed may come from something on this route, so others are tried. A feed that
  // parses but is refused by status() below is final, because the same feed would be refused on
  // another route too.
  if (!feed) co_return std::unexpected(retryable(kFeedInvalid));
  auto shaped = status(*feed, current);
  if (!shaped) co_return std::unexpected(final_error(std::move(shaped).error()));
  co_return std::move(*shaped);
}

}  // namespace

// Version, force flag and URL are required; the other members may be missing and then keep the
// defaults of Feed. An optional member that is present with the wrong type, null included, still
// rejects the whole feed.
Result<Feed> parse_feed(std::string_view text) {
  const std::string invalid(kFeedInvalid);
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_object()) return fail(invalid);
  const json::object& object = parsed->get_object();
  Feed feed;
  const json::value* latest = object.if_contains("latest_version");
  const json::value* force = object.if_contains("force_update");
  const json::value* url = object.if_contains("download_url");
  if (!latest || !latest->is_string() || !force || !force->is_bool() || !url || !url->is_string())
    return fail(invalid);
  feed.latest_version = latest->get_string();
  feed.force_update = force->get_bool();
  feed.download_url = url->get_string();
  if (const json::value* silent = object.if_contains("silent_update")) {
    if (!silent->is_bool()) return fail(invalid);
    feed.silent_update = silent->get_bool();
  }
  if (const json::value* notes = object.if_contains("release_notes")) {
    auto texts = strings(*notes);
    if (!texts) return fail(invalid);
    feed.release_notes = std::move(*texts);
  }
  if (const json::value* entries = object.if_contains("release_history")) {
    auto read = history(*entries);
    if (!read) return fail(invalid);
    feed.release_history = std::move(*read);
  }
  if (const json::value* signature = object.if_contains("signature")) {
    if (!signature->is_string()) return fail(invalid);
    feed.signature = signature->get_string();
  }
  return feed;
}

// A status without notes or history writes empty arrays, so both keys are present in the reply.
json::value status_json(const UpdateStatus& status) {
  json::array notes;
  for (const auto& note : status.release_notes) notes.emplace_back(note);
  json::array history;
  for (const auto& entry : status.release_history) {
    json::array changes;
    for (const auto& change : entry.changes) changes.emplace_back(change);
    history.emplace_back(json::object{{"version", entry.version}, {"changes", std::move(changes)}});
  }
  return json::object{{"current_version", status.current_version},
                      {"latest_version", status.latest_version},
                      {"available", status.available},
                      {"force_update", status.force_update},
                      {"silent_update", status.silent_update},
                      {"download_url", status.download_url},
                      {"checked_at", status.checked_at},
                      {"release_notes", std::move(notes)},
                      {"release_history", std::move(history)}};
}

json::value to_json(const UpdateStatus& status) {
  return status_json(status);
}

// Checks run in a fixed order and the first failure decides the message. The running version goes
// straight to parse_semver, without the trimming and v removal granted to the feed's versions.
Result<UpdateStatus> status(const Feed& feed, std::string_view current_text) {
  auto current = parse_semver(current_text);
  if (!current) return fail(std::string(kCurrentVersionUnreadable));
  auto latest = feed_version(feed.latest_version);
  if (!latest) return fail(std::string(kLatestVersionInvalid));
  // Text that curl cannot read as a URL, an empty one included, counts as not configured; a
  // readable but unsuitable one gets the message below.
  auto url = normalized_url(feed.download_url);
  if (!url) return fail(std::string(kDownloadUrlUnset));
  auto parts = net::url_parts(feed.download_url);
  if (feed.download_url.size() > kMaxUrlBytes || !parts || parts->scheme != "https" ||
      parts->host.empty() || parts->user || parts->password)
    return fail(std::string(kDownloadUrlInvalid));
  // An equal or older latest version is no error, just a status with nothing available. Only an
  // available update needs a signature, so a feed with nothing newer may leave it empty.
  const bool available = precedence(*latest, *current) > 0;
  if (available &&
      (base::utf8::trim(feed.signature).empty() || feed.signature.size() > kMaxSignatureBytes))
    return fail(std::string(kSignatureMissing));

  // Holds the parsed version beside the notes so that sorting goes by precedence; as plain text
  // 1.10.0 would come before 1.9.0.
  struct Entry {
    SemVer version;
    ReleaseNotes notes;
  };
  std::vector<Entry> entries;
  for (const auto& item : feed.release_history) {
    // The limit counts entries kept, not entries read, so skipped ones do not use up the 64
    // places.
    if (entries.size() == kMaxHistoryEntries) break;
    auto version = feed_version(item.version);
    // Keeps versions above the running one up to and including the latest. From 1.2.0 to 1.4.0
    // that keeps 1.3.0 and 1.4.0 and drops 1.2.0 and 1.5.0. An unreadable version costs only its
    // own entry, not the feed.
    if (!version || precedence(*version, *current) <= 0 || precedence(*version, *latest) > 0)
      continue;
    // The parsed version's own text is stored, so "v1.3.0" and "1.3.0" are recognised as
    // duplicates below.
    ReleaseNotes notes{version->text(), {}};
    for (std::size_t i = 0; i < item.changes.size() && i < kMaxChangesPerEntry; ++i)
      notes.changes.push_back(cut(item.changes[i]));
    entries.push_back({std::move(*version), std::move(notes)});
  }
  // Oldest first. The sort is stable, so of two entries for the same version the one earlier in
  // the feed stays in front and is the one kept.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return precedence(a.version, b.version) < 0;
  });

  UpdateStatus out;
  // Looks only at the last entry kept, which relies on the sort above. The changes of a dropped
  // duplicate are not merged into the first.
  for (auto& entry : entries)
    if (out.release_history.empty() || out.release_history.back().version != entry.notes.version)
      out.release_history.push_back(std::move(entry.notes));
  for (std::size_t i = 0; i < feed.release_notes.size() && i < kMaxNotes; ++i)
    out.release_notes.push_back(cut(feed.release_notes[i]));
  out.current_version = current->text();
  out.latest_version = latest->text();
  out.download_url = std::move(*url);
  out.signature = feed.signature;
  const std::time_t now = std::time(nullptr);
  out.checked_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  out.available = available;
  // Silent wins over forced: a feed that sets both gives force_update false and silent_update
  // true. Nothing is forced when no newer version is available.
  out.force_update = available && feed.force_update && !feed.silent_update;
  out.silent_update = feed.silent_update;
  return out;
}

std::string feed_request_url(std::string_view feed_url, std::string_view current) {
  const auto& identity = platform::this_platform();
  std::string url(feed_url);
  // A feed URL that already has a query is extended with '&' instead of starting a second one.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "platform=" + form_encoded(identity.platform_name);
  url += "&arch=" + form_encoded(identity.update_arch);
  url += "&current=" + form_encoded(current);
  url += "&history=1";
  return url;
}

// Hands back the FetchError unchanged, so the caller can read try_alternates itself; such an
// attempt has no cancel flag.
asio::awaitable<std::expected<UpdateStatus, FetchError>> fetch_once(net::Client client,
                                                                    std::string feed_url,
                                                                    std::string current) {
  co_return co_await attempt(std::move(client), std::move(feed_url), std::move(current), nullptr);
}

asio::awaitable<Result<UpdateStatus>> fetch_resilient(
    net::Client compatible, std::vector<std::pair<std::string, net::Client>> alternates,
    std::string feed_url, std::string current) {
  // URL and version are copied, not moved, because the alternates need them again.
  auto first = co_await attempt(std::move(compatible), feed_url, current, nullptr);
  if (first) co_return std::move(*first);
  if (!first.error().try_alternates) co_return fail(std::move(first.error().message));

  // The first failure is recorded before any alternate runs, so the size of this list is the
  // number of failed routes reported at the end.
  std::vector<std::string> messages{std::string(kCompatibleLabel) + "：" + first.error().message};
  if (!alternates.empty()) {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::size_t, Attempt)>;
    const auto executor = co_await asio::this_coro::executor;
    // One slot for each alternate means try_send finds room even after a winner was returned and
    // nobody receives any more. The tasks share ownership of the channel, so it outlives this
    // coroutine if they do.
    auto channel = std::make_shared<Channel>(executor, alternates.size());
    // Set once a winner is found: the attempts still running end within
    // the transport's cancel check and their answers are dropped.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Everything is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while the temporary lambda and its captures would be gone once the statement
    // ends.
    for (std::size_t i = 0; i < alternates.size(); ++i)
      base::spawn_owned(executor,
                        [](net::Client client, std::string url, std::string version,
                           std::size_t index, std::shared_ptr<Channel> channel,
                           std::shared_ptr<std::atomic<bool>> cancel) -> asio::awaitable<void> {
                          Attempt result = co_await attempt(std::move(client), std::move(url),
                                                            std::move(version), cancel.get());
                          channel->try_send(boost::system::error_code{}, index, std::move(result));
                        }(alternates[i].second, feed_url, current, i, channel, cancel));
    // Answers arrive in order of completion, so the index sent along finds the label of the route.
    // Each alternate sends one answer, and the loop ends when all have failed.
    for (std::size_t received = 0; received < alternates.size(); ++received) {
      auto [code, index, result] =
          co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (code) break;
      if (result) {
        cancel->store(true);
        co_return std::move(*result);
      }
      messages.push_back(alternates[index].first + "：" + result.error().message);
    }
  }
  std::string joined;
  for (const auto& message : messages) {
    if (!joined.empty()) joined += "；";
    joined += message;
  }
  // Also reached with no alternates, when the count is 1; with three alternates that all failed it
  // is 4.
  co_return fail("检查更新未完成，已尝试 " + std::to_string(messages.size()) + " 种连接方式。" +
                 joined);
}

}  // namespace services::update
