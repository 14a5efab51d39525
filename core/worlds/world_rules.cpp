/*
 * Edits game rules in a save's level.dat by loading the whole document, changing entries that
 * already exist in memory, and writing it back in one atomic step once every change has been
 * accepted. save_world_rules waits for the operation lock and runs save_world_rules_now as
 * blocking work; that one locks the save before it reads the file and keeps the lock until the
 * write is done.
 */
#include "core/worlds/world_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/base/async_mutex.h"
#include "core/base/decimal.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/state/app_state.h"
#include "core/worlds/compression.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "core/worlds/world_list.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

bool flag_text(std::string_view text) {
  return text == "true" || text == "false";
}

// The stored value, not the new text, decides the kind: a byte or a text of true or false takes
// only those two words, the rest takes an integer. A text rule holding 10 thus accepts 20 and
// refuses true.
Result<void> apply(Compound& rules, const std::string& name, const std::string& text) {
  // Refused by name before the lookup, so the cheats switch cannot be changed through a rule entry
  // of that name.
  if (name == "allowCommands" || name == "allow_commands")
    return fail(std::string(kCheatsProtected));
  NamedTag* rule = nullptr;
  for (NamedTag& entry : rules.entries)
    if (entry.name == name) {
      rule = &entry;
      break;
    }
  if (!rule) return fail(std::string(kUnknownRule));

  auto& value = rule->tag.value;
  const auto* stored_text = std::get_if<String>(&value);
  const bool boolean =
      std::holds_alternative<std::int8_t>(value) || (stored_text && flag_text(stored_text->bytes));
  std::optional<std::int32_t> number;
  if (boolean) {
    if (!flag_text(text)) return fail(std::string(kNotABoolean));
  } else {
    number = base::parse_decimal<std::int32_t>(text);
    if (!number) return fail(std::string(kNotAnInteger));
  }

  // Writes back in the type already stored, so true becomes 1 in a byte and stays text in a
  // string. Other kinds, such as a 64-bit integer, reach the error even with a valid number.
  if (auto* byte = std::get_if<std::int8_t>(&value))
    *byte = text == "true" ? 1 : 0;
  else if (auto* integer = std::get_if<std::int32_t>(&value))
    *integer = *number;
  else if (auto* string = std::get_if<String>(&value))
    string->bytes = text;
  else
    return fail(std::string(kRuleKindUnsupported));
  return {};
}

}  // namespace

Result<void> save_world_rules_now(state::AppState& state, const std::string& id,
                                  const std::string& name,
                                  const std::map<std::string, std::string>& changes) {
  KS_TRY_ASSIGN(fs::path save, world(state, id, name));
  KS_TRY_ASSIGN(SaveLock lock, editable(state, id, save));
  KS_TRY_ASSIGN(fs::path level_path, base::safe_relative(save, "level.dat"));
  KS_TRY_ASSIGN(Document document, load(level_path));
  Tag& level = level_data_mut(document.root);
  if (!cheats(level)) return fail(std::string(kCheatsOff));
  if (changes.size() > kMaxRuleChanges) return fail(std::string(kTooManyChanges));

  Tag* entry = child_mut(level, "GameRules");
  if (!entry) entry = child_mut(level, "game_rules");
  if (!entry) return fail(std::string(kNoRules));
  auto* rules = std::get_if<Compound>(&entry->value);
  if (!rules) return fail(std::string(kBadRulesFormat));
  // The first refusal returns before the write, so earlier changes of the same call are dropped
  // with it.
  for (const auto& [rule, text] : changes) KS_TRY(apply(*rules, rule, text));

  // Qualified because the local variable hides the function of the same name.
  const std::string bytes = worlds::document(document.name, document.root);
  return base::atomic_write(level_path, compress(bytes, Compression::gzip, kLevelDatGzipLevel));
}

boost::asio::awaitable<Result<void>> save_world_rules(state::AppState& state, std::string id,
                                                      std::string name,
                                                      std::map<std::string, std::string> changes) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&state, id = std::move(id), name = std::move(name), changes = std::move(changes)] {
    return save_world_rules_now(state, id, name, changes);
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
