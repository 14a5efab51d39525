/*
 * Lists an instance's saves as a JSON array, latest played first, and reads what level data says
 * about cheats and rules. list_worlds hands the blocking work to list_worlds_now, which takes a
 * bounded number of names from the saves folder, looks each up, loads its level.dat and builds one
 * object per save. A level.dat that does not load still yields an entry, with the failure under
 * "error", while a refused icon path ends the whole listing. The level data helpers return
 * pointers and references into the tag tree they are given, so that tree must outlive them.
 */
#include "core/worlds/world_list.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/data_url.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/game/versions/small_file.h"
#include "core/state/app_state.h"
#include "core/worlds/modified_utf8.h"
#include "core/worlds/save_lookup.h"

namespace fs = std::filesystem;

namespace worlds {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A missing tag and a 1 of another kind, such as an int, both count as no.
bool byte_one(const Tag* value) {
  const auto* byte = value ? std::get_if<std::int8_t>(&value->value) : nullptr;
  return byte && *byte == 1;
}

// The first names of the folder in listing order; none when it cannot be
// listed. An entry the listing cannot read ends it.
std::vector<std::string> first_names(const fs::path& folder, std::size_t most) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  // The limit counts plain files and folders that are no saves too, so fewer saves than `most` may
  // come out of it.
  while (names.size() < most) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// A byte becomes "true" or "false", an int its decimal text, a string its own text. Other kinds
// give nothing, and rules_of leaves such a rule out.
std::optional<std::string> rule_text(const Tag& value) {
  if (const auto* byte = std::get_if<std::int8_t>(&value.value))
    return std::string(*byte != 0 ? "true" : "false");
  if (const auto* number = std::get_if<std::int32_t>(&value.value)) return std::to_string(*number);
  if (const auto* text = std::get_if<String>(&value.value)) return utf8_from_modified(text->bytes);
  return std::nullopt;
}

json::array rules_of(const Tag& level) {
  json::array rules;
  const Tag* entry = rules_entry(level);
  const auto* compound = entry ? std::get_if<Compound>(&entry->value) : nullptr;
  if (!compound) return rules;
  for (const NamedTag& rule : compound->entries) {
    auto value = rule_text(rule.tag);
    if (!value) continue;
    // The kind follows from the text, not the tag: a string "false" is a bool, and any other
    // string, even "x", is labelled a number.
    const bool flag = *value == "true" || *value == "false";
    rules.push_back(json::object{{"key", base::utf8::lossy(rule.name)},
                                 {"value", *value},
                                 {"kind", flag ? "bool" : "number"}});
  }
  return rules;
}

// The save's icon.png as a data URL when it is a small PNG; the listing's
// failure when the path is refused.
Result<json::value> icon_of(const fs::path& save) {
  KS_TRY_ASSIGN(fs::path path, base::safe_relative(save, "icon.png"));
  auto bytes = game::versions::read_small_file(path, kMaxIconBytes);
  // A file that cannot be read within the limit is simply no icon; unlike a refused path, it does
  // not fail the listing.
  if (!bytes || !bytes->starts_with(kPngSignature)) return json::value(nullptr);
  return json::value(base::data_url("image/png", *bytes));
}

// Keeps the time beside the JSON object, so that sorting need not read it back out of the fields.
struct Entry {
  std::int64_t last_played = 0;
  json::object fields;
};

}  // namespace

const Tag& level_data(const Tag& root) {
  const Tag* data = child(root, "Data");
  return data ? *data : root;
}

Tag& level_data_mut(Tag& root) {
  Tag* data = child_mut(root, "Data");
  return data ? *data : root;
}

bool cheats(const Tag& level) {
  return byte_one(child(level, "allowCommands")) || byte_one(child(level, "allow_commands"));
}

const Tag* rules_entry(const Tag& level) {
  if (const Tag* rules = child(level, "GameRules")) return rules;
  return child(level, "game_rules");
}

Result<json::value> list_worlds_now(state::AppState& state, const std::string& id) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_TRY_ASSIGN(fs::path saves, base::safe_relative(instance.game_dir, "saves"));

  std::vector<Entry> entries;
  for (const std::string& name : first_names(saves, kMaxListedEntries)) {
    // Names the lookup refuses are skipped without an error.
    auto save = world(state, id, name);
    if (!save) continue;
    auto loaded = load(*save / "level.dat");
    // Runs before `loaded` is checked, so a refused icon path fails the listing even for a save
    // whose level.dat is broken.
    KS_TRY_ASSIGN(json::value icon, icon_of(*save));

    const std::string folder = base::utf8::lossy(name);
    Entry entry;
    json::object& fields = entry.fields;
    fields["folder"] = folder;
    fields["icon"] = std::move(icon);
    if (loaded) {
      const Tag& level = level_data(loaded->root);
      const Tag* level_name = child(level, "LevelName");
      const auto* text = level_name ? std::get_if<String>(&level_name->value) : nullptr;
      const Tag* played = child(level, "LastPlayed");
      const auto* millis = played ? std::get_if<std::int64_t>(&played->value) : nullptr;
      // A missing time, or one that is not a long, counts as 0, the same as a save that did not
      // load.
      entry.last_played = millis ? *millis : 0;
      fields["name"] = text ? utf8_from_modified(text->bytes) : folder;
      fields["allow_commands"] = cheats(level);
      fields["last_played"] = entry.last_played;
      fields["rules"] = rules_of(level);
      fields["error"] = nullptr;
    } else {
      fields["name"] = folder;
      fields["allow_commands"] = false;
      fields["last_played"] = 0;
      fields["rules"] = json::array();
      fields["error"] = loaded.error();
    }
    entries.push_back(std::move(entry));
  }

  // Stable, so saves with equal times keep the order of the folder listing.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.last_played > b.last_played; });
  json::array listed;
  listed.reserve(entries.size());
  for (Entry& entry : entries) listed.push_back(std::move(entry.fields));
  return json::value(std::move(listed));
}

boost::asio::awaitable<Result<json::value>> list_worlds(state::AppState& state, std::string id) {
  // The id moves into the work, but the state is held by reference and must outlive it.
  auto work = [&state, id = std::move(id)] { return list_worlds_now(state, id); };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds
