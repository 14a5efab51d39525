/*
 * Keeps a library of player skins: one JSON index that lists the skins and says which account
 * wears which, and one PNG per skin named after its id. load is the way in; it reads the index or,
 * where there is none, builds the first one from the single older skin file. add writes the image
 * before the index that names it, and each index read passes through parse_index, which refuses
 * the whole library if one record is wrong. The Library value belongs to the caller, and save
 * writes it out in full.
 */
#include "core/accounts/skin_library.h"

#include <algorithm>
#include <set>

#include "core/accounts/skin_files.h"
#include "core/accounts/skin_png.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/wall_clock.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace accounts::skin_library {
namespace {

constexpr std::size_t kMaxNameLength = 40;
// A longer source is cut to this length by add, whereas a name that is too long is refused.
constexpr std::size_t kMaxSourceLength = 120;

// The id becomes a file name, so allowing nothing but these digits keeps separators and dots out
// of the path.
bool valid_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing member and one of another type are the same to the callers.
std::optional<std::string> text_of(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string(found->value().get_string());
}

// The parser may hold a non-negative number as either integer type, so both are accepted. A
// negative number or a floating-point value such as 1.0 is not.
std::optional<std::uint64_t> whole_number(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->value().is_uint64()) return found->value().get_uint64();
  if (found->value().is_int64() && found->value().get_int64() >= 0)
    return static_cast<std::uint64_t>(found->value().get_int64());
  return std::nullopt;
}

// Checks that the members exist and have the right types. Whether the id, name and model are
// acceptable is decided later in parse_index.
Result<Skin> parse_skin(const json::value& value) {
  const json::object* record = value.if_object();
  if (!record) return fail(std::string(kIndexDamaged));
  Skin skin;
  auto id = text_of(*record, "id");
  auto name = text_of(*record, "name");
  auto model = text_of(*record, "model");
  auto source = text_of(*record, "source");
  auto created_at = whole_number(*record, "created_at");
  if (!id || !name || !model || !source || !created_at) return fail(std::string(kIndexDamaged));
  return Skin{*id, *name, *model, *source, *created_at};
}

// The offline accounts' ids, under the account database lock.
Result<std::vector<std::string>> offline_account_ids(state::AppState& state) {
  // The ids are copied so that the lock can end with this function and the caller can go on to
  // write files without it.
  auto db = state.database.lock();
  if (!db) return fail(std::string(kAccountsUnreadable));
  std::vector<std::string> ids;
  for (const auto& account : (*db)->accounts)
    if (account.kind == "offline") ids.push_back(account.id);
  return ids;
}

}  // namespace

fs::path index_path(const fs::path& data_dir) {
  return data_dir / "skins/library.json";
}

// The id is checked before it is joined to the path, so every caller that goes from an id to a
// file gets that check.
Result<fs::path> image_path(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return fail(std::string(kIdInvalid));
  return data_dir / "skins/library" / (std::string(id) + ".png");
}

Result<fs::path> image_path(state::AppState& state, std::string_view id) {
  return image_path(state.data_dir(), id);
}

Result<std::string> read_file(const fs::path& path) {
  accounts::FileRead read = accounts::read_capped(path, kMaxFileBytes);
  switch (read.failure) {
    case accounts::FileRead::Failure::none:
      return std::move(read.bytes);
    case accounts::FileRead::Failure::cannot_open:
      return fail(std::string(kCannotReadPrefix) + read.error);
    case accounts::FileRead::Failure::not_plain:
      return fail(std::string(kNotPlainFile));
    // Leaves the switch for the return below, which passes on the system's text without the prefix
    // used for a failed open.
    case accounts::FileRead::Failure::read_failed:
      break;
  }
  return fail(std::move(read.error));
}

// Trims first and measures the result, so spaces at the ends do not count towards the limit of 40.
// parse_index calls this for its verdict alone and keeps the name as stored.
Result<std::string> name(std::string_view proposed) {
  const std::string_view trimmed = base::utf8::trim(proposed);
  const std::size_t length = base::utf8::length(trimmed);
  bool control = false;
  for (std::size_t at = 0; at < trimmed.size();) {
    const char32_t c = base::utf8::next(trimmed, at);
    // Covers the control characters below space, then DEL and the range 0x80 to 0x9f. These are
    // compared as decoded characters, since in UTF-8 the bytes 0x80 to 0x9f also occur inside
    // ordinary letters.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) control = true;
  }
  if (length < 1 || length > kMaxNameLength || control || !base::utf8::valid(trimmed))
    return fail(std::string(kNameInvalid));
  return std::string(trimmed);
}

Result<std::string> model(std::string_view proposed) {
  if (proposed != "default" && proposed != "slim") return fail(std::string(kModelInvalid));
  return std::string(proposed);
}

// Works in two passes: first the shape of the JSON is turned into a Library, then its contents are
// checked against each other. The first problem ends the read; no partial library is returned.
Result<Library> parse_index(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kIndexDamaged));
  const json::object& root = parsed->as_object();
  auto version = whole_number(root, "schema_version");
  auto skins = root.find("skins");
  auto assignments = root.find("assignments");
  // The version has to be limited before it is narrowed to eight bits: 257 would otherwise become
  // 1 and pass as the supported version.
  if (!version || *version > 255 || skins == root.end() || !skins->value().is_array() ||
      assignments == root.end() || !assignments->value().is_object())
    return fail(std::string(kIndexDamaged));
  Library library;
  library.schema_version = static_cast<std::uint8_t>(*version);
  for (const auto& record : skins->value().get_array()) {
    KS_TRY_ASSIGN(Skin skin, parse_skin(record));
    library.skins.push_back(std::move(skin));
  }
  for (const auto& entry : assignments->value().get_object()) {
    if (!entry.value().is_string()) return fail(std::string(kIndexDamaged));
    library.assignments[std::string(entry.key())] = std::string(entry.value().get_string());
  }

  if (library.schema_version != 1 || library.skins.size() > kMaxSkins)
    return fail(std::string(kVersionOrCount));
  // The set holds views into the strings of library.skins, so that vector must not change while
  // the set is in use.
  std::set<std::string_view> seen;
  for (const auto& skin : library.skins) {
    if (!valid_id(skin.id)) return fail(std::string(kIdInvalid));
    KS_TRY(name(skin.name));
    KS_TRY(model(skin.model));
    // insert reports false when the id is already there, which means two records would share one
    // image file.
    if (!seen.insert(skin.id).second) return fail(std::string(kDuplicate));
  }
  // Runs after all ids are collected, since an assignment may name any skin in the list.
  for (const auto& [account, skin] : library.assignments)
    if (!seen.contains(skin)) return fail(std::string(kStaleAssignment));
  return library;
}

// With version 1, no skins and no assignments this gives
// {"schema_version":1,"skins":[],"assignments":{}}. Texts go through append_quoted because a name
// may contain quotes or backslashes; the numbers need no quoting.
std::string serialize(const Library& library) {
  // Member order is part of the format, so the text is written by hand.
  std::string out =
      "{\"schema_version\":" + std::to_string(library.schema_version) + ",\"skins\":[";
  for (std::size_t i = 0; i < library.skins.size(); ++i) {
    const Skin& skin = library.skins[i];
    if (i) out += ',';
    out += "{\"id\":";
    json::append_quoted(out, skin.id);
    out += ",\"name\":";
    json::append_quoted(out, skin.name);
    out += ",\"model\":";
    json::append_quoted(out, skin.model);
    out += ",\"source\":";
    json::append_quoted(out, skin.source);
    out += ",\"created_at\":" + std::to_string(skin.created_at) + "}";
  }
  out += "],\"assignments\":{";
  bool first = true;
  for (const auto& [account, skin] : library.assignments) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, account);
    out += ':';
    json::append_quoted(out, skin);
  }
  out += "}}";
  return out;
}

// A missing index is an error here; load tests for the file first.
Result<Library> read_index(const fs::path& data_dir) {
  KS_TRY_ASSIGN(std::string text, read_file(index_path(data_dir)));
  return parse_index(text);
}

Result<Library> read_index(state::AppState& state) {
  return read_index(state.data_dir());
}

// An index that exists but cannot be read or parsed is returned as an error and is not replaced by
// a new one. The rest of the function runs when there is no index yet.
Result<Library> load(state::AppState& state) {
  if (accounts::exists(index_path(state.data_dir()))) return read_index(state);
  Library library;
  const fs::path current = state.data_dir() / "skins/player.png";
  if (accounts::exists(current)) {
    KS_TRY_ASSIGN(std::string bytes, read_file(current));
    // A missing or unreadable profile gives an empty object and therefore the model "default", so
    // it does not stop the import.
    const std::string legacy_model =
        accounts::profile_model(accounts::read_profile(state.data_dir()));
    KS_TRY_ASSIGN(std::string cleaned, accounts::clean_png(bytes));
    const std::string id = accounts::new_skin_id();
    KS_TRY_ASSIGN(fs::path path, image_path(state, id));
    // The image is in place before the index is saved, so the saved index does not name a file
    // that was never written.
    KS_TRY(base::atomic_write(path, cleaned));
    library.skins.push_back(Skin{id, std::string(kLegacyName), legacy_model,
                                 std::string(kLegacySource), base::seconds()});
    // The one older skin is assigned to each offline account now in the list; accounts of other
    // kinds get no entry.
    KS_TRY_ASSIGN(std::vector<std::string> offline, offline_account_ids(state));
    for (const auto& account : offline) library.assignments[account] = id;
  }
  // Saved even when there was nothing to import, so that the next load finds an index and takes
  // the short way at the top.
  KS_TRY(save(state, library));
  return library;
}

Result<void> save(state::AppState& state, const Library& library) {
  return base::atomic_write(index_path(state.data_dir()), serialize(library));
}

// Checks the room, the name, the model and the image before anything is written, so a refused skin
// leaves no file behind. Returns the new id, which the caller needs for an assignment.
Result<std::string> add(state::AppState& state, Library& library, std::string_view bytes,
                        std::string_view proposed_name, std::string_view source,
                        std::string_view proposed_model) {
  if (library.skins.size() >= kMaxSkins) return fail(std::string(kLibraryFull));
  KS_TRY_ASSIGN(std::string trimmed, name(proposed_name));
  KS_TRY_ASSIGN(std::string checked_model, model(proposed_model));
  KS_TRY_ASSIGN(std::string cleaned, accounts::clean_png(bytes));
  const std::string id = accounts::new_skin_id();
  KS_TRY_ASSIGN(fs::path path, image_path(state, id));
  KS_TRY(base::atomic_write(path, cleaned));
  library.skins.push_back(Skin{id, std::move(trimmed), std::move(checked_model),
                               std::string(base::utf8::take(source, kMaxSourceLength)),
                               base::seconds()});
  // Without a saved index nothing on disk refers to the new image, so it is removed again. An
  // error from the removal is dropped in favour of the one from saving, which is the cause.
  if (auto saved = save(state, library); !saved) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return fail(std::move(saved).error());
  }
  return id;
}

// Success means the account exists and is offline. An account of another kind and an id that is
// not in the list get different errors. The lock ends on return, so the answer describes that
// moment.
Result<void> offline_account(state::AppState& state, std::string_view account_id) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(kAccountsUnreadable));
  for (const auto& account : (*db)->accounts) {
    if (account.id != account_id) continue;
    if (account.kind != "offline") return fail(std::string(kManagedElsewhere));
    return {};
  }
  return fail(std::string(kAccountRemoved));
}

// The stored file goes through clean_png again on every read, so what is on disk meets the same
// check as a new upload.
Result<std::string> clean_image(state::AppState& state, std::string_view id) {
  KS_TRY_ASSIGN(fs::path path, image_path(state, id));
  KS_TRY_ASSIGN(std::string bytes, read_file(path));
  return accounts::clean_png(bytes);
}

json::object view(state::AppState& state, const Library& library) {
  json::array skins;
  skins.reserve(library.skins.size());
  for (const auto& skin : library.skins) {
    // An image that cannot be read or cleaned becomes null in its own entry, and the other skins
    // are still listed.
    auto image = clean_image(state, skin.id);
    skins.push_back(json::object{
        {"id", skin.id},
        {"name", skin.name},
        {"model", skin.model},
        {"source", skin.source},
        {"created_at", skin.created_at},
        {"image", image ? json::value(accounts::png_data_url(*image)) : json::value(nullptr)}});
  }
  json::object assignments;
  for (const auto& [account, skin] : library.assignments) assignments[account] = skin;
  return json::object{
      {"skins", std::move(skins)}, {"assignments", std::move(assignments)}, {"limit", kMaxSkins}};
}

}  // namespace accounts::skin_library
