/*
 * Talks to the backup service over HTTPS: checks the endpoint, builds the HTTP client, signs a
 * device in and turns replies into JSON or a failure sentence. A session begins with open, which
 * sends no request; connect goes on to ask for a challenge, sign it and keep the token that comes
 * back. post and get collect the reply in a ReplyBody, then pass it with the outcome through
 * json_response to json_reply. Both send the token held at that moment, which is empty in a
 * session that was just opened.
 */
#include "core/services/backup/remote.h"

#include <curl/curl.h>

#include <memory>

#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/services/backup/identity.h"

namespace services::backup {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// An empty part counts as absent, the same as one libcurl doesn't report. The text is libcurl's
// allocation, so it goes back through curl_free, which accepts null.
bool has_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  const bool present = curl_url_get(url, part, &text, 0) == CURLUE_OK && text && *text;
  curl_free(text);
  return present;
}

std::string part_text(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

std::string status_text(long status) {
  return std::to_string(status);
}

}  // namespace

std::string settings_url() {
  return std::string(net::kBackupService);
}

Result<net::Client> client() {
  net::ClientConfig config;
  config.user_agent = std::string(kBackupUserAgent);
  config.connect_timeout = std::chrono::seconds(12);
  config.request_timeout = std::chrono::seconds(120);
  // A 3xx answer therefore comes back as an ordinary status and ends as a failure in json_reply.
  config.redirects = net::Redirects::kNever;
  return net::Builder(std::move(config)).build();
}

Result<std::string> endpoint(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string copy(text);
  // c_str() ends at the first NUL, so without this check the parser would see less than the copy
  // that is returned. CURLU_NON_SUPPORT_SCHEME lets unknown schemes parse, so they fail on the
  // https rule below rather than as invalid.
  if (!url || copy.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(std::string(kEndpointInvalid));
  // The query and fragment marks are looked for in the raw text because a bare "?" at the end has
  // an empty query, which has_part would report as absent. action_url appends its own "?", so none
  // may be here.
  if (part_text(url.get(), CURLUPART_SCHEME) != "https" || !has_part(url.get(), CURLUPART_HOST) ||
      has_part(url.get(), CURLUPART_USER) || has_part(url.get(), CURLUPART_PASSWORD) ||
      copy.find('?') != std::string::npos || copy.find('#') != std::string::npos)
    return fail(std::string(kEndpointRule));
  return copy;
}

Result<json::value> json_reply(long status, std::string_view body) {
  auto value = base::parse_tolerant(body);
  if (!value)
    return fail("云备份服务没有返回有效 JSON（HTTP " + status_text(status) +
                "）。请检查 PHP 部署。");
  // The body is parsed before the status is looked at, so a 302 with an HTML page fails as invalid
  // JSON, while a 500 with {"error":"x"} reports x.
  if (status >= 200 && status <= 299) return std::move(*value);
  std::string error = "服务请求失败";
  if (auto text = json::text_member(*value, "error")) error = std::string(*text);
  return fail("云备份：" + error + "（HTTP " + status_text(status) + "）");
}

Result<net::Flow> ReplyBody::take(std::string_view piece) {
  // The subtraction can't wrap, since bytes never grows past the limit. With 16,777,215 bytes
  // held, a piece of one byte fits and a piece of two is refused whole.
  if (piece.size() > kMaxReplyBytes - bytes.size()) return fail(std::string(kReplyTooLarge));
  bytes.append(piece);
  return net::Flow::kTaken;
}

Result<json::value> json_response(const net::Outcome& outcome, const ReplyBody& body,
                                  std::string_view transport) {
  if (!outcome) {
    const net::Error& error = outcome.error();
    if (error.kind == net::Failure::kRefused) return fail(error.text);
    if (error.after_head) return fail(std::string(kReplyBroken));
    return fail(std::string(transport));
  }
  return json_reply(outcome->status, body.bytes);
}

Result<Remote> Remote::open(std::string_view url) {
  KS_TRY_ASSIGN(net::Client made, backup::client());
  KS_TRY_ASSIGN(std::string checked, endpoint(url));
  // The empty token stays until connect fills it in.
  return Remote{std::move(made), std::move(checked), {}};
}

boost::asio::awaitable<Result<Remote>> Remote::connect(std::string url, const Identity& identity) {
  KS_CO_TRY_ASSIGN(Remote remote, open(url));
  json::object asked;
  asked["device"] = identity.id;
  const json::value asked_body(std::move(asked));
  KS_CO_TRY_ASSIGN(json::value challenge, co_await remote.post("challenge", asked_body));
  auto id = json::text_member(challenge, "id");
  auto text = json::text_member(challenge, "challenge");
  // A member that is missing or isn't a string stops the sign-in before anything is signed.
  if (!id || !text) co_return fail(std::string(kChallengeInvalid));
  const std::string signature = identity.sign(login_text(identity.id, *id, *text));
  json::object login;
  login["device"] = identity.id;
  login["id"] = *id;
  login["signature"] = signature;
  const json::value login_body(std::move(login));
  KS_CO_TRY_ASSIGN(json::value reply, co_await remote.post("authenticate", login_body));
  auto token = json::text_member(reply, "token");
  // An empty string is accepted as a token; a missing or non-string one is not.
  if (!token) co_return fail(std::string(kAuthFailed));
  remote.token = std::string(*token);
  co_return remote;
}

std::string Remote::action_url(std::string_view action) const {
  // Action names are plain words, so their form-urlencoded form is themselves.
  return url + "?action=" + std::string(action);
}

std::string Remote::authorization() const {
  return "Authorization: Bearer " + token;
}

boost::asio::awaitable<Result<json::value>> Remote::post(std::string_view action,
                                                         const json::value& body) const {
  // Shared with the on_body callback, which moves away with the request, so the buffer lives as
  // long as either side needs it.
  auto reply = std::make_shared<ReplyBody>();
  net::Request request;
  request.method = net::Method::kPost;
  request.url = action_url(action);
  request.headers = {"Content-Type: application/json"};
  request.credentials = {authorization()};
  request.body = json::compact(body);
  request.on_body = [reply](std::string_view piece) { return reply->take(piece); };
  const net::Outcome outcome = co_await net::perform(*client, std::move(request));
  co_return json_response(outcome, *reply, kPostFailed);
}

boost::asio::awaitable<Result<json::value>> Remote::get(std::string_view action) const {
  auto reply = std::make_shared<ReplyBody>();
  net::Request request;
  request.url = action_url(action);
  request.credentials = {authorization()};
  request.on_body = [reply](std::string_view piece) { return reply->take(piece); };
  const net::Outcome outcome = co_await net::perform(*client, std::move(request));
  co_return json_response(outcome, *reply, kGetFailed);
}

// These are the exact bytes that get signed, so the order and each newline matter, the last one
// included. Device "d", id "i" and challenge "c" give "vantlock-auth-v1\nd\ni\nc\n".
std::string login_text(std::string_view device, std::string_view id, std::string_view challenge) {
  std::string text = "vantlock-auth-v1\n";
  text.append(device).append("\n").append(id).append("\n").append(challenge).append("\n");
  return text;
}

}  // namespace services::backup
