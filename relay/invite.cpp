/*
 * Turns an invite into a one-line code, a prefix followed by URL-safe base64 of a JSON record, and
 * back again. Decoding goes from cheap to specific: trim, prefix, length, base64, strict JSON,
 * field types, then version, lifetime and mode, and last the rules of the chosen mode. The first
 * failed step ends it with its own sentence. Encoding applies none of these checks.
 */
#include "relay/invite.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "relay/clock.h"

namespace relay {
namespace {

// The order is part of the format: the array form of a record is read by position, and the case
// numbers in assign follow it.
constexpr std::array<std::string_view, 9> kKeys = {"v",    "mode", "endpoint", "room",   "token",
                                                   "host", "port", "expires",  "version"};

constexpr std::size_t kMaxEndpointBytes = 512;
constexpr std::size_t kMaxRoomBytes = 80;
constexpr std::size_t kTokenBytes = 64;
constexpr std::size_t kMaxHostBytes = 253;

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// Fills the field at `index` of the table order from `value`; false when the
// value has another JSON type or does not fit the field's width.
bool assign(Invite& invite, std::size_t index, const json::value& value) {
  auto text = [&](std::string& field) {
    const auto t = json::as_text(value);
    if (!t) return false;
    field = std::string(*t);
    return true;
  };
  // The limit is tested before the cast, since narrowing would wrap: a v of 257 cut to eight bits
  // would read as 1 and pass the version check.
  auto whole = [&](auto& field, std::uint64_t limit) {
    const auto n = json::as_uint(value);
    if (!n || *n > limit) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
    return true;
  };
  switch (index) {
    case 0:
      return whole(invite.v, 0xff);
    case 1:
      return text(invite.mode);
    case 2:
      return text(invite.endpoint);
    case 3:
      return text(invite.room);
    case 4:
      return text(invite.token);
    case 5:
      return text(invite.host);
    case 6:
      return whole(invite.port, 0xffff);
    case 7:
      return whole(invite.expires, UINT64_MAX);
    case 8:
      return text(invite.version);
  }
  return false;
}

// Accepts an array of nine values in table order or an object with the nine keys in any order; a
// missing, extra or mistyped field gives nullopt.
std::optional<Invite> read_record(const json::value& root) {
  Invite invite;
  if (const json::array* elements = root.if_array()) {
    if (elements->size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!assign(invite, i, (*elements)[i])) return std::nullopt;
    return invite;
  }
  const json::object* members = root.if_object();
  // The strict reader refuses a repeated key, so nine known keys are all nine.
  if (!members || members->size() != kKeys.size()) return std::nullopt;
  for (const auto& member : *members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != std::string_view(member.key())) ++index;
    if (index == kKeys.size() || !assign(invite, index, member.value())) return std::nullopt;
  }
  return invite;
}

// White space, control characters and the characters that would turn a host
// into a path, an escape or a login.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (std::size_t at = 0; at < host.size();) {
    const char32_t c = base::utf8::next(host, at);
    if (base::utf8::is_space(c) || c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == U'/' ||
        c == U'\\' || c == U'@')
      return false;
  }
  return true;
}

// Takes numeric IPv4 or IPv6 addresses only; a host name fails, as inet_pton does no lookup.
bool ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool hex_key(std::string_view token) {
  if (token.size() != kTokenBytes) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<std::string> Invite::encode() const {
  json::object record;
  record.emplace("v", v);
  record.emplace("mode", mode);
  record.emplace("endpoint", endpoint);
  record.emplace("room", room);
  record.emplace("token", token);
  record.emplace("host", host);
  record.emplace("port", port);
  record.emplace("expires", expires);
  record.emplace("version", version);
  return std::string(kCodePrefix) + base::encode_url(json::compact_ordered(record));
}

Result<Invite> Invite::decode(std::string_view text) {
  return decode(text, now());
}

// Taking the time as a parameter makes the result depend on the arguments alone.
Result<Invite> Invite::decode(std::string_view text, std::uint64_t now) {
  const std::string_view trimmed = base::utf8::trim(text);
  if (!trimmed.starts_with(kCodePrefix)) return refuse(kNotACode);
  const std::string_view payload = trimmed.substr(kCodePrefix.size());
  // Checked before decoding, so oversized input costs no base64 or JSON work.
  if (payload.size() > kMaxPayloadBytes) return refuse(kCodeTooLong);
  const auto bytes = base::decode_url(payload);
  if (!bytes) return refuse(kCodeDamaged);
  const auto parsed = base::parse(*bytes);
  if (!parsed) return refuse(kCodeMalformed);
  auto record = read_record(*parsed);
  if (!record) return refuse(kCodeMalformed);
  Invite& invite = *record;

  // An invite expiring exactly now is refused, while one expiring at now + kMaxValiditySeconds
  // still passes.
  if (invite.v != 1 || !(now < invite.expires && invite.expires <= now + kMaxValiditySeconds) ||
      !(invite.mode == "relay" || invite.mode == "direct" || invite.mode == "p2p"))
    return refuse(kCodeExpired);

  if (invite.mode == "relay") {
    // Relay mode leaves host and port unchecked, and tests the token for length only, not for hex
    // digits.
    KS_TRY(validate_endpoint(invite.endpoint));
    if (invite.room.size() > kMaxRoomBytes || invite.token.size() != kTokenBytes)
      return refuse(kRelayCredentials);
    return invite;
  }
  // Direct mode stops after this check, so its host may be a name and its token is not examined.
  // It also rules out NUL bytes before ip_literal passes the host on as a C string.
  if (invite.port == 0 || !plain_host(invite.host)) return refuse(kAddressInvalid);
  if (invite.mode == "p2p" && (!hex_key(invite.token) || !ip_literal(invite.host)))
    return refuse(kP2pCredentials);
  return invite;
}

Result<> validate_endpoint(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointBytes ||
      endpoint.find_first_of(std::string_view("#?@\r\n ")) != std::string_view::npos)
    return refuse(kEndpointMalformed);
  if (endpoint.starts_with("wss://") && endpoint.size() > 6) return {};
  if (endpoint.starts_with("ws://127.0.0.1:") || endpoint.starts_with("ws://localhost:")) return {};
  return refuse(kEndpointNotSecure);
}

}  // namespace relay
