/*
 * Builds an instance record from a JSON object, one member at a time. Each reader looks its key up
 * through find_member and checks the type; the first mismatch ends the conversion with an error
 * naming the member, so a half-filled record is not returned. Absent and null members are treated
 * alike and leave the default in place.
 */
#include "host/engine/instance_entry.h"

#include <limits>
#include <string>

#include "core/base/ascii.h"

namespace engine {
namespace {

// The member named `key`; an exact match wins over one in other letter case.
const json::value* find_member(const json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  // Only the member's key is lowered, so `key` itself must be lower case for this to match:
  // "Game_Dir" is found for "game_dir". Among several such spellings the first in the object's
  // order wins.
  for (const auto& member : object)
    if (base::lower(member.key()) == key) return &member.value();
  return nullptr;
}

std::string mistyped(std::string_view key, std::string_view wanted) {
  return "instance member \"" + std::string(key) + "\" is not " + std::string(wanted);
}

Result<void> read_text(const json::object& object, std::string_view key, std::string& out) {
  const json::value* value = find_member(object, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) return fail(mistyped(key, "a string"));
  out = value->get_string();
  return {};
}

Result<void> read_flag(const json::object& object, std::string_view key, bool& out) {
  const json::value* value = find_member(object, key);
  if (!value || value->is_null()) return {};
  if (!value->is_bool()) return fail(mistyped(key, "a boolean"));
  out = value->get_bool();
  return {};
}

// An empty optional means absent or null, which keeps that case apart from a stored 0; a number
// above `max` is an error and is not clamped.
Result<std::optional<std::uint64_t>> read_unsigned(const json::object& object, std::string_view key,
                                                   std::uint64_t max) {
  const json::value* value = find_member(object, key);
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  auto number = json::as_uint(*value);
  if (!number || *number > max) return fail(mistyped(key, "an unsigned integer in range"));
  return std::optional<std::uint64_t>(*number);
}

}  // namespace

Result<state::Instance> instance_from(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) return fail("instance entry is not an object");
  state::Instance instance;
  KS_TRY(read_text(*object, "id", instance.id));
  KS_TRY(read_text(*object, "name", instance.name));
  KS_TRY(read_text(*object, "version", instance.version));
  KS_TRY(read_text(*object, "loader", instance.loader));
  KS_TRY(read_text(*object, "game_dir", instance.game_dir));
  KS_TRY_ASSIGN(auto memory,
                read_unsigned(*object, "memory_mb", std::numeric_limits<std::uint32_t>::max()));
  // The cast cannot lose bits because the limit was applied above: 4294967296 is refused and does
  // not wrap to 0.
  instance.memory_mb = static_cast<std::uint32_t>(memory.value_or(0));
  KS_TRY(read_flag(*object, "managed", instance.managed));
  const auto max64 = std::numeric_limits<std::uint64_t>::max();
  // Assigned as the optional itself, so a missing time stays distinct from 0, while created_at
  // below falls back to 0.
  KS_TRY_ASSIGN(instance.last_played, read_unsigned(*object, "last_played", max64));
  KS_TRY_ASSIGN(auto created, read_unsigned(*object, "created_at", max64));
  instance.created_at = created.value_or(0);
  KS_TRY(read_flag(*object, "auto_vantlock_game", instance.auto_vantlock_game));
  return instance;
}

}  // namespace engine
