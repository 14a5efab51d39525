// Finding, reading and caching the block assets of one instance.

#include "core/worlds/schematic_assets.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <limits>

#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/small_file.h"
#include "core/worlds/world_import_archive.h"

namespace fs = std::filesystem;

namespace worlds::schematics {
namespace {

constexpr std::size_t kOptionsLimit = 1'048'576;
constexpr std::string_view kPacksKey = "resourcePacks:";
constexpr std::size_t kMaxTextureEntries = 256;
constexpr std::size_t kMaxTextureVariable = 128;
constexpr std::size_t kMaxTextureValue = 256;
constexpr std::size_t kMaxElements = 128;

// Only the first "{}" is replaced; a pattern without one comes back unchanged.
std::string filled(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// lstat does not follow links, so a symlink to a jar is not a regular file here and mod_jars
// leaves it out.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True for a file, a folder or a link, even a dangling one, since the link itself is what gets
// looked at.
bool exists_plain(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The enabled packs named in options.txt, the one listed last (the one on
// top) first.
std::vector<fs::path> resource_packs(const fs::path& game_folder) {
  // An options.txt that cannot be read within the limit or is not UTF-8 means no packs rather than
  // an error.
  auto options = game::versions::read_small_file(game_folder / "options.txt", kOptionsLimit);
  if (!options || !base::utf8::valid(*options)) return {};
  std::string_view text = *options;
  std::optional<std::string_view> line;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    // The first line with the key wins; later ones are not looked at. On a last line without a
    // newline `end` is npos, and substr then takes all that is left.
    if (current.starts_with(kPacksKey)) {
      line = current.substr(kPacksKey.size());
      break;
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would take nothing off and
    // the same line would come round again.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!line) return {};
  auto list = base::parse_tolerant(*line);
  if (!list || !list->is_array()) return {};
  std::vector<std::string_view> names;
  for (const auto& entry : list->as_array()) {
    auto name = json::as_text(entry);
    // One entry that is not text discards the whole list, not just that entry.
    if (!name) return {};
    names.push_back(*name);
  }
  std::vector<fs::path> packs;
  // The cap counts list entries before any are filtered, so a name without "file/" uses up a slot
  // too. With 10 names `first` is 2, and the loop visits 9 down to 2.
  const std::size_t first = names.size() > kMaxResourcePacks ? names.size() - kMaxResourcePacks : 0;
  // The test compares before it decrements, so the body sees size - 1 down to `first` and the
  // unsigned index is never used after wrapping.
  for (std::size_t i = names.size(); i-- > first;) {
    std::string_view name = names[i];
    if (!name.starts_with("file/")) continue;
    std::string relative = "resourcepacks/";
    relative += name.substr(5);
    auto joined = game::versions::plain_relative(game_folder, relative);
    if (!joined || !exists_plain(*joined)) continue;
    packs.push_back(std::move(*joined));
  }
  return packs;
}

// The first 64 jars the mods folder lists, in path order.
std::vector<fs::path> mod_jars(const fs::path& game_folder) {
  std::vector<fs::path> jars;
  const fs::path folder = game_folder / "mods";
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return jars;
  // The unique_ptr closes the directory on each way out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return jars;
  while (jars.size() < kMaxModJars) {
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    fs::path path = folder / entry->d_name;
    if (path.extension() != ".jar" || !regular_file(path)) continue;
    jars.push_back(std::move(path));
  }
  // readdir promises no order, so sorting makes the search order of the collected jars repeatable.
  // The cap was applied before this, in listing order.
  std::sort(jars.begin(), jars.end());
  return jars;
}

// The entry's bytes when it holds at most `limit` of them, whatever its
// directory record claims; nothing when it holds more or cannot be read.
std::optional<std::string> read_entry_bytes(zip_file_t* file, std::size_t declared,
                                            std::size_t limit) {
  // One byte beyond the declared size leaves room for the read that returns 0 at the end. With
  // declared 100 and limit 100 the buffer is 101 bytes: a 100-byte entry ends with a byte to
  // spare, and a longer one fills it and is refused.
  std::string bytes(std::min(declared, limit) + 1, '\0');
  std::size_t got = 0;
  while (got <= limit) {
    // Reached when the entry holds more than it declared. From declared 0 and limit 100 the buffer
    // grows 1, 2, 4 and so on to 64, then 101, so memory stays bounded by the limit and not by the
    // data.
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    const zip_int64_t n = zip_fread(file, bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Upper case is refused, and so is '/', which location() allows in the path but not in the
// namespace.
bool namespace_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

// The path is the key read_from_archive finds an open archive by.
struct Assets::OpenArchive {
  fs::path path;
  world_import::Archive zip;
};

// Splits at the first colon only, so in "a:b:c" the path is "b:c" and its colon fails the
// character check. Both parts are checked before the result is put together, as it is later used
// to look into folders as well as archives.
Result<std::string> location(std::string_view resource, std::string_view kind,
                             std::string_view extension) {
  std::string_view space = "minecraft";
  std::string_view path = resource;
  if (auto colon = resource.find(':'); colon != std::string_view::npos) {
    space = resource.substr(0, colon);
    path = resource.substr(colon + 1);
  }
  const auto invalid = [] { return fail(std::string(kLocationInvalid)); };
  if (space.empty() || space.size() > 64 || !std::ranges::all_of(space, namespace_char))
    return invalid();
  if (path.empty() || path.size() > 220 ||
      !std::ranges::all_of(path, [](char c) { return namespace_char(c) || c == '/'; }))
    return invalid();
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // For the last segment `slash` is npos and the count is huge; substr cuts it to what is left.
    // A trailing slash as in "stone/" gives an empty last segment, which is refused.
    const std::string_view segment = path.substr(start, slash - start);
    // Dots are allowed characters, so "." and ".." have to be caught as whole segments here.
    if (segment.empty() || segment == "." || segment == "..") return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = "assets/";
  out.append(space).append("/").append(kind).append("/").append(path).append(".").append(extension);
  return out;
}

// The order of the pushes is the search order of read(). The client jar is added without a look at
// the disk; if it is missing, read_from_archive refuses it on first use and the search goes on.
Assets Assets::for_instance(const fs::path& game_folder, const fs::path& client_jar) {
  Assets assets;
  assets.sources_ = resource_packs(game_folder);
  assets.sources_.push_back(client_jar);
  for (fs::path& jar : mod_jars(game_folder)) assets.sources_.push_back(std::move(jar));
  return assets;
}

// Defaulted here and not in the header because destroying a unique_ptr<OpenArchive> needs the
// complete type.
Assets::Assets(Assets&&) noexcept = default;
Assets& Assets::operator=(Assets&&) noexcept = default;
Assets::~Assets() = default;

// An archive or entry that cannot be used gives an empty optional, not an error, so read() moves
// on to the next source. The archive is taken out of archives_ while in use and put back at the
// end, which keeps the deque in order of use.
Result<std::optional<std::string>> Assets::read_from_archive(const fs::path& source,
                                                             std::string_view asset_path,
                                                             std::size_t limit) {
  auto held =
      std::ranges::find_if(archives_, [&](const auto& open) { return open->path == source; });
  std::unique_ptr<OpenArchive> open;
  if (held != archives_.end()) {
    // Moved out before the erase, which would otherwise close the archive.
    open = std::move(*held);
    archives_.erase(held);
  } else {
    if (refused_.contains(source)) return std::optional<std::string>();
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxArchiveBytes) {
      // Remembered for as long as this object lives: a source missing at its first use stays
      // refused even if the file turns up later.
      refused_.insert(source);
      return std::optional<std::string>();
    }
    auto opened = world_import::archive(source);
    if (!opened) {
      refused_.insert(source);
      return std::optional<std::string>();
    }
    open = std::make_unique<OpenArchive>(OpenArchive{source, std::move(*opened)});
  }

  std::optional<std::string> found;
  zip_t* handle = open->zip.get();
  const std::string name(asset_path);
  // ZIP_FL_ENC_RAW compares the stored name bytes as they are, without converting their encoding.
  const zip_int64_t index = zip_name_locate(handle, name.c_str(), ZIP_FL_ENC_RAW);
  if (index >= 0) {
    auto entry = world_import::read_entry(open->zip, static_cast<std::uint64_t>(index));
    // The declared size is a cheap first filter; read_entry_bytes holds the real data to the same
    // limit.
    if (entry && world_import::entry_name(*entry) && entry->size <= limit) {
      if (zip_file_t* file = zip_fopen_index(handle, static_cast<zip_uint64_t>(index), 0)) {
        found = read_entry_bytes(file, static_cast<std::size_t>(entry->size), limit);
        zip_fclose(file);
      }
    }
  }

  // Goes to the back as the one used last; with four already open, the front one is closed to make
  // room.
  archives_.push_back(std::move(open));
  while (archives_.size() > kMaxOpenArchives) archives_.pop_front();
  return found;
}

// Tries the sources in order and charges the bytes found to total_. Misses are remembered by path
// alone, so one caused by a small limit also answers a later call with a larger limit.
Result<std::string> Assets::read(std::string_view asset_path, std::size_t limit) {
  // A budget used up exactly already refuses, before any source is touched.
  if (total_ > kReadBudget - 1) return fail(std::string(kAssetsOverBudget));
  const std::string key(asset_path);
  if (missing_.contains(key)) return fail(std::string(kAssetKnownMissing));

  std::optional<std::string> found;
  for (const fs::path& source : sources_) {
    struct stat info {};
    // Looked at on each read, so a folder pack is read from disk afresh while any other source
    // goes through the archive code.
    if (::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      auto joined = game::versions::plain_relative(source, asset_path);
      if (!joined) continue;
      found = game::versions::read_small_file(*joined, limit, game::versions::FinalLink::refuse);
    } else {
      KS_TRY_ASSIGN(found, read_from_archive(source, asset_path, limit));
    }
    if (found) break;
  }

  if (!found) {
    // Once the memory is full, further misses are still reported but searched for again each time.
    if (missing_.size() < kMaxRememberedMisses) missing_.insert(key);
    return fail(filled(kAssetMissing, asset_path));
  }
  if (found->size() > std::numeric_limits<std::uint64_t>::max() - total_) {
    // Pinned at the maximum so that the check at the top refuses all later reads.
    total_ = std::numeric_limits<std::uint64_t>::max();
    return fail(std::string(kAssetsOverflow));
  }
  // Charged before the check, so the read that goes over fails and leaves total_ above the budget,
  // which ends the later ones too.
  total_ += found->size();
  if (total_ > kReadBudget) return fail(std::string(kAssetsOverBudget));
  return std::move(*found);
}

Result<json::value> Assets::json(std::string_view asset_path) {
  KS_TRY_ASSIGN(std::string bytes, read(asset_path, kJsonLimit));
  auto parsed = base::parse_tolerant(bytes);
  if (!parsed) return fail(std::string(kModelJsonInvalid));
  return std::move(*parsed);
}

// Loads the parent first, then lays this file's textures and elements over what it brought. The
// result is stored in models_, so a parent shared by many blocks is read once.
Result<Model> Assets::model(const std::string& name, std::vector<std::string>& chain) {
  // Comes before the chain check, so a model already loaded does not count its own parents towards
  // the depth again.
  if (auto known = models_.find(name); known != models_.end()) return known->second;
  // The chain holds the models still being loaded, so meeting a name again means a loop. With 16
  // names in it a 17th model is refused.
  if (chain.size() >= kMaxModelChain || std::ranges::find(chain, name) != chain.end())
    return fail(std::string(kModelChainTooLong));
  if (models_.size() >= kMaxModels) return fail(std::string(kTooManyModels));

  KS_TRY_ASSIGN(std::string path, location(name, "models", "json"));
  chain.push_back(name);
  // Takes the name off on each return below, including those hidden in KS_TRY_ASSIGN, so the
  // caller's chain comes back as it was.
  struct PopChain {
    std::vector<std::string>& chain;
    ~PopChain() { chain.pop_back(); }
  } pop{chain};
  KS_TRY_ASSIGN(json::value file, json(path));

  Model model;
  if (auto parent = json::text_member(file, "parent")) {
    // Checked before the recursion, which would otherwise look for "builtin/entity" as a model
    // file.
    if (parent->starts_with("builtin/") || parent->starts_with("minecraft:builtin/"))
      return fail(std::string(kBuiltinModel));
    KS_TRY_ASSIGN(model, this->model(std::string(*parent), chain));
  }
  // A model without a parent gets empty parts, so both pointers can be followed below and by
  // callers without a null check.
  if (!model.textures)
    model.textures = std::make_shared<const std::map<std::string, std::string>>();
  if (!model.elements) model.elements = std::make_shared<const json::array>();

  if (const json::object* textures = json::object_member(file, "textures")) {
    const auto too_many = [] { return fail(std::string(kTooManyModelTextures)); };
    if (textures->size() > kMaxTextureEntries) return too_many();
    // Merges into a copy, because the inherited map is shared with the parent stored in models_.
    auto merged = std::make_shared<std::map<std::string, std::string>>(*model.textures);
    for (const auto& [variable, value] : *textures) {
      auto text = json::as_text(value);
      // A value that is not text is skipped and leaves an inherited one in place.
      if (!text) continue;
      if (variable.size() > kMaxTextureVariable || text->size() > kMaxTextureValue)
        return too_many();
      (*merged)[std::string(variable)] = std::string(*text);
      // Both maps can fit while their union does not: 200 inherited and 100 new names make 300.
      if (merged->size() > kMaxTextureEntries) return too_many();
    }
    model.textures = std::move(merged);
  }
  // Elements replace the inherited list as a whole; they are never merged.
  if (const json::array* elements = json::array_member(file, "elements")) {
    if (elements->size() > kMaxElements) return fail(std::string(kTooManyElements));
    model.elements = std::make_shared<const json::array>(*elements);
  }

  // Reached only on success, so a failed model is not remembered and is tried again when next
  // asked for.
  models_.emplace(name, model);
  return model;
}

}  // namespace worlds::schematics
