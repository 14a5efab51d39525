#pragma once
// Invitation codes: the record a host hands to friends ("VL1-" and the
// URL-safe base64 of its compact JSON) and the rule every relay endpoint must
// satisfy before a connection is opened to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace relay {

inline constexpr std::string_view kCodePrefix = "VL1-";
inline constexpr std::size_t kMaxPayloadBytes = 2048;
// A code is never valid for longer than this ahead of the reader's clock.
inline constexpr std::uint64_t kMaxValiditySeconds = 86400;

inline constexpr std::string_view kNotACode = "这不是 Vantlock 联机码";
inline constexpr std::string_view kCodeTooLong = "联机码过长";
inline constexpr std::string_view kCodeDamaged = "联机码损坏";
inline constexpr std::string_view kCodeMalformed = "联机码格式不正确";
inline constexpr std::string_view kCodeExpired = "联机码已过期或版本不受支持";
inline constexpr std::string_view kEndpointMalformed = "中继地址格式无效";
inline constexpr std::string_view kEndpointNotSecure = "中继必须使用 wss:// HTTPS 地址";
inline constexpr std::string_view kRelayCredentials = "联机码凭据无效";
inline constexpr std::string_view kAddressInvalid = "联机地址无效";
inline constexpr std::string_view kP2pCredentials = "点对点联机码凭据或地址无效";
inline constexpr std::string_view kEncodeFailed = "联机码编码失败";

struct Invite {
  std::uint8_t v = 1;
  std::string mode;      // "relay", "direct" or "p2p"
  std::string endpoint;  // relay: the relay's WebSocket URL
  std::string room;      // relay: the room the relay gave the host
  std::string token;     // relay: its access token; p2p: the key in hex
  std::string host;      // direct and p2p: where the joiner connects
  std::uint16_t port = 0;
  std::uint64_t expires = 0;  // seconds since the epoch
  std::string version;        // the hosted game version

  bool operator==(const Invite&) const = default;

  // The code text; the fields are not checked.
  Result<std::string> encode() const;

  // The record behind a pasted code, refused unless every rule holds at the
  // reader's clock now().
  static Result<Invite> decode(std::string_view text);
  // The same at the clock reading `now`.
  static Result<Invite> decode(std::string_view text, std::uint64_t now);
};

// Success for "wss://..." and for the plain-WebSocket endpoints of a relay on
// this machine ("ws://127.0.0.1:..." and "ws://localhost:...").
Result<> validate_endpoint(std::string_view endpoint);

}  // namespace relay
