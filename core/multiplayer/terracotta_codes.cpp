/*
 * Checks room codes and packs them into, or reads them out of, longer invitation codes.
 * normalize_room is the one gate for rooms: encode_code passes through it before writing, and
 * decode_code uses it both for a bare room and for the room inside an invitation. Refusals come
 * back as fixed sentences, and the first check that fails decides which one.
 */
#include "core/multiplayer/terracotta_codes.h"

#include <array>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"

namespace multiplayer::terracotta {
namespace {

constexpr std::size_t kRoomLength = 21;
// The order is shared with assign(), where 0 is `v` and 2 is `expires`, and with the array form of
// the record, which has no keys to go by.
constexpr std::array<std::string_view, 4> kKeys = {"v", "room", "expires", "version"};

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

struct Record {
  std::uint64_t v = 0;
  std::string room;
  std::uint64_t expires = 0;
  std::string version;
};

// Indexes 1 and 3 take text, 0 and 2 unsigned integers, so an expiry of -5 is refused. `v` must
// also fit in a byte: 256 fails here as bad content, while 2 passes and is refused later by
// decode_code.
bool assign(Record& record, std::size_t index, const json::value& value) {
  if (index == 1 || index == 3) {
    const auto text = json::as_text(value);
    if (!text) return false;
    (index == 1 ? record.room : record.version) = std::string(*text);
    return true;
  }
  const auto whole = json::as_uint(value);
  if (!whole || (index == 0 && *whole > 0xff)) return false;
  (index == 0 ? record.v : record.expires) = *whole;
  return true;
}

// An object of exactly the four keys or an array of the four values.
std::optional<Record> read_record(const json::value& root) {
  Record record;
  if (const json::array* elements = root.if_array()) {
    if (elements->size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!assign(record, i, (*elements)[i])) return std::nullopt;
    return record;
  }
  const json::object* members = root.if_object();
  // The strict reader refuses a repeated key, so four known keys are all four.
  if (!members || members->size() != kKeys.size()) return std::nullopt;
  for (const auto& member : *members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != std::string_view(member.key())) ++index;
    if (index == kKeys.size() || !assign(record, index, member.value())) return std::nullopt;
  }
  return record;
}

}  // namespace

bool accepts_code(std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  if (trimmed.size() >= kCodePrefix.size() && trimmed.starts_with(kCodePrefix)) return true;
  return trimmed.size() >= 2 && ascii_upper(trimmed[0]) == 'U' && trimmed[1] == '/';
}

// Shape is checked first, then separators and characters in one backward walk, then the checksum.
Result<std::string> normalize_room(std::string_view text) {
  std::string room(base::utf8::trim(text));
  for (char& c : room) {
    c = ascii_upper(c);
    if (c == 'I') c = '1';
    if (c == 'O') c = '0';
  }
  if (room.size() != kRoomLength || !room.starts_with("U/")) return refuse(kRoomShape);
  // The sixteen characters from the last to the first are the base-34 digits,
  // most significant first; only the remainder by 7 matters.
  unsigned remainder = 0;
  // Indexes 20 down to 2 are visited, leaving out "U/". Taking the remainder at each step keeps
  // the number small: in a room ending in HB32 the digits 2, 3, 11, 17 give remainders 2, 1, 3, 0.
  for (std::size_t at = kRoomLength; at-- > 2;) {
    const std::size_t position = at + 1;
    if (position == 7 || position == 12 || position == 17) {
      if (room[at] != '-') return refuse(kRoomSeparators);
      continue;
    }
    const std::size_t digit = kRoomAlphabet.find(room[at]);
    if (digit == std::string_view::npos) return refuse(kRoomCharacters);
    remainder = (remainder * 34 + static_cast<unsigned>(digit)) % 7;
  }
  if (remainder != 0) return refuse(kRoomChecksum);
  return room;
}

Result<std::string> encode_code(std::string_view room, std::string_view version,
                                std::uint64_t expires) {
  // The normalised room goes into the code, so a room typed in lower case yields the same code as
  // its upper-case form.
  KS_TRY_ASSIGN(const std::string normalised, normalize_room(room));
  json::object record;
  record.emplace("v", 1);
  record.emplace("room", normalised);
  record.emplace("expires", expires);
  record.emplace("version", version);
  return std::string(kCodePrefix) + base::encode_url(json::compact_ordered(record));
}

Result<Invite> decode_code(std::string_view text, std::uint64_t now) {
  const std::string_view trimmed = base::utf8::trim(text);
  // The length is bounded before any decoding or parsing, and counts the prefix but not the
  // surrounding blanks.
  if (trimmed.size() > kCodeBytes) return refuse(kCodeTooLong);
  if (!trimmed.starts_with(kCodePrefix)) {
    KS_TRY_ASSIGN(std::string room, normalize_room(trimmed));
    return Invite{std::move(room), now + kCodeValidity, std::nullopt};
  }
  const auto bytes = base::decode_url(trimmed.substr(kCodePrefix.size()));
  if (!bytes) return refuse(kCodeEncoding);
  const auto parsed = base::parse(*bytes);
  if (!parsed) return refuse(kCodeContent);
  auto record = read_record(*parsed);
  if (!record) return refuse(kCodeContent);
  // The expiry must lie after `now` and at most 29100 seconds ahead, so a code that expires at
  // `now` is already refused.
  if (record->v != 1 || !(now < record->expires && record->expires <= now + kCodeValidityMargin) ||
      record->version.empty() || record->version.size() > kVersionBytes)
    return refuse(kCodeExpired);
  KS_TRY_ASSIGN(std::string room, normalize_room(record->room));
  return Invite{std::move(room), record->expires, std::move(record->version)};
}

}  // namespace multiplayer::terracotta
