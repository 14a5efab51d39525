#pragma once
// The backup service's client: one HTTPS endpoint taking every operation as
// its `action` query parameter and speaking JSON, a client of its own per
// sign-in, and the signed-in session.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/net/http_request.h"

namespace services::backup {

struct Identity;

inline constexpr std::string_view kBackupUserAgent = "Vantlock/0.2.0";
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

inline constexpr std::string_view kEndpointInvalid = "云备份地址无效";
inline constexpr std::string_view kEndpointRule = "云备份地址必须为不含查询参数的 HTTPS PHP 地址";
inline constexpr std::string_view kPostFailed = "云备份连接失败或超时";
inline constexpr std::string_view kGetFailed = "云备份连接失败";
inline constexpr std::string_view kReplyTooLarge = "云备份响应过大";
inline constexpr std::string_view kReplyBroken = "云备份响应中断";
inline constexpr std::string_view kChallengeInvalid = "认证挑战无效";
inline constexpr std::string_view kAuthFailed = "云备份认证失败";

// The built-in service URL; the stored setting is never asked.
std::string settings_url();

// A new client: the backup's User-Agent, 12 s to connect, 120 s a request,
// no redirect followed.
Result<net::Client> client();

// The URL when it is https with a host and without user, password, query
// or fragment.
Result<std::string> endpoint(std::string_view url);

// "云备份服务没有返回有效 JSON（HTTP n）。请检查 PHP 部署。" or the non-2xx
// sentence, for a reply already read whole.
Result<json::value> json_reply(long status, std::string_view body);

// A reader for one reply body: pieces are kept up to kMaxReplyBytes, one
// byte more refuses the transfer with kReplyTooLarge.
struct ReplyBody {
  std::string bytes;
  Result<net::Flow> take(std::string_view piece);
};

// The reply of a finished exchange: its transport failure as `transport`
// (a body that broke off as kReplyBroken, a refused size as its sentence),
// else json_reply.
Result<json::value> json_response(const net::Outcome& outcome, const ReplyBody& body,
                                  std::string_view transport);

struct Remote {
  std::optional<net::Client> client;  // always set once opened
  std::string url;                    // the checked endpoint, without query
  std::string token;                  // empty before authenticate

  // A session without a token, on a new client, for `register`.
  static Result<Remote> open(std::string_view url);
  // Challenge, the signed login text, authenticate.
  static boost::asio::awaitable<Result<Remote>> connect(std::string url, const Identity& identity);

  // The endpoint with `action` as its query.
  std::string action_url(std::string_view action) const;
  // The bearer header line, "Bearer " with the token (possibly empty).
  std::string authorization() const;

  // A JSON action: POST of `body` written in ascending key order.
  boost::asio::awaitable<Result<json::value>> post(std::string_view action,
                                                   const json::value& body) const;
  // A GET action without body.
  boost::asio::awaitable<Result<json::value>> get(std::string_view action) const;
};

// "vantlock-auth-v1\n{device}\n{id}\n{challenge}\n"
std::string login_text(std::string_view device, std::string_view id, std::string_view challenge);

}  // namespace services::backup
