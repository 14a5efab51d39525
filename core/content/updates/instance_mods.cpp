/*
 * Lists an instance's mods and reads the icons stored in their JARs. Both public coroutines give
 * their disk work to base::blocking and turn an exception that surfaces there into a failed
 * Result. The list starts from the inventory and takes extra fields from cache rows that match a
 * mod's file and stamp. For an icon, a JAR's metadata yields candidate entry names, and the first
 * entry that passes as a PNG of acceptable size wins. A JAR without one is left out of the answer,
 * while a name that cannot be resolved or opened fails the whole call.
 */
#include "core/content/updates/instance_mods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <exception>

#include "core/base/ascii.h"
#include "core/base/data_url.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/content/folders/jar_archive.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace content::updates {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Takes a plain string, or an object keyed by size, where "64" is preferred to "128" and other
// keys are ignored. {"32":"s.png","128":"b.png"} gives b.png; {"32":"s.png"} alone gives nothing.
std::optional<std::string> declared_icon(const json::value* icon) {
  if (!icon) return std::nullopt;
  if (icon->is_string()) return std::string(icon->get_string());
  if (!icon->is_object()) return std::nullopt;
  for (std::string_view size : {"64", "128"})
    if (auto name = json::text_member(*icon, size)) return std::string(*name);
  return std::nullopt;
}

// An absent entry, text above 64 KiB, invalid UTF-8 and broken JSON all give nullopt, so
// icon_candidates simply goes on to its next source.
std::optional<json::value> metadata(const content::folders::JarArchive& jar,
                                    std::string_view name) {
  auto text = jar.read(name, kMaxIconMetadataBytes);
  if (!text || text->size() > kMaxIconMetadataBytes || !base::utf8::valid(*text))
    return std::nullopt;
  auto value = base::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Candidate icon entries, the declaration read last first.
std::deque<std::string> icon_candidates(const content::folders::JarArchive& jar) {
  // Each declaration found below is pushed in front of these defaults, so the search runs
  // neoforge.mods.toml, mods.toml, Quilt, Fabric, then these three names.
  std::deque<std::string> candidates = {"icon.png", "logo.png", "assets/icon.png"};
  if (auto fabric = metadata(jar, "fabric.mod.json"))
    if (auto icon = declared_icon(json::member(*fabric, "icon"))) candidates.push_front(*icon);
  if (auto quilt = metadata(jar, "quilt.mod.json")) {
    const json::value* loader = json::member(*quilt, "quilt_loader");
    const json::value* meta = loader ? json::member(*loader, "metadata") : nullptr;
    if (auto icon = declared_icon(meta ? json::member(*meta, "icon") : nullptr))
      candidates.push_front(*icon);
  }
  for (std::string_view toml : {"META-INF/mods.toml", "META-INF/neoforge.mods.toml"}) {
    auto text = jar.read(toml, kMaxIconMetadataBytes);
    if (!text || text->size() > kMaxIconMetadataBytes || !base::utf8::valid(*text)) continue;
    // A scan for logoFile lines rather than a TOML parse: the table a line stands in plays no
    // part, and with several such lines the last one ends up in front.
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "logoFile")
        continue;
      // For `  logoFile = "logo.png"` with a trailing carriage return, trimming leaves the quoted
      // name and the two loops then strip the quotes, giving logo.png.
      std::string_view value = trimmed(line.substr(equals + 1));
      while (!value.empty() && (value.front() == '"' || value.front() == '\''))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\''))
        value.remove_suffix(1);
      candidates.push_front(std::string(value));
    }
  }
  return candidates;
}

// The caller must have checked that four bytes exist at `at`. The cast to unsigned char keeps
// bytes of 0x80 and above from sign-extending over the higher bits; 00 00 04 00 gives 1024.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool usable_png(std::string_view bytes) {
  // 24 bytes cover the signature (8), the first chunk's length and type (8), and the width and
  // height at offsets 16 and 20. Nothing after them is examined.
  if (bytes.size() < 24 || !bytes.starts_with(kPngSignature)) return false;
  const std::uint32_t width = big_endian(bytes, 16), height = big_endian(bytes, 20);
  return width >= 1 && width <= 1024 && height >= 1 && height <= 1024;
}

// A name's icon, nothing when it has none, or the sentence that ends the call.
Result<std::optional<Icon>> icon_of(const fs::path& game_dir, const std::string& name) {
  KS_TRY_ASSIGN(fs::path path, base::safe_relative(game_dir, "mods/" + name));
  struct stat info {};
  // A missing file fails here and ends the call, whereas a folder or an oversized file merely has
  // no icon.
  if (::lstat(path.c_str(), &info) != 0) return fail(base::os_error_text(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxModFileBytes)
    return std::optional<Icon>();
  // O_NOFOLLOW makes the open fail if the name has become a symlink since the lstat above.
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return fail(base::os_error_text(errno));
  auto jar = content::folders::JarArchive::from_descriptor(file.get());
  if (!jar) return std::optional<Icon>();
  for (const std::string& candidate : icon_candidates(*jar)) {
    auto bytes = jar->read(candidate, kMaxJarIconBytes);
    // An unsuitable candidate only moves the search on, so a declared JPEG can still give way to
    // icon.png.
    if (!bytes || bytes->size() > kMaxJarIconBytes || !usable_png(*bytes)) continue;
    return std::optional<Icon>(Icon{name, base::data_url("image/png", *bytes)});
  }
  return std::optional<Icon>();
}

}  // namespace

void to_json(json::value& out, const Icon& icon) {
  json::object object;
  object["file"] = icon.file;
  object["image"] = icon.image;
  out = std::move(object);
}

// Only these four fields come from the cache; the rest, sha1 included, stay as the inventory
// reported them. A mod without a matching row is returned unchanged.
std::vector<LocalMod> with_updates(std::vector<LocalMod> mods, const Cache& cache) {
  for (LocalMod& mod : mods)
    if (const LocalMod* row = row_of(cache, mod.file, mod.stamp)) {
      mod.project_id = row->project_id;
      mod.version_id = row->version_id;
      mod.update = row->update;
      mod.icon_url = row->icon_url;
    }
  return mods;
}

boost::asio::awaitable<Result<json::value>> instance_mods(state::AppState& state, std::string id) {
  // The job holds `state` by reference, so the AppState must outlive the await; the id is copied.
  auto job = [&state, id]() -> Result<json::value> {
    KS_TRY_ASSIGN(std::vector<LocalMod> mods, content::catalog::inventory(state, id));
    return content::catalog::to_json(with_updates(std::move(mods), read(state.data_dir(), id)));
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return fail(std::string(failure.what()));
  }
}

boost::asio::awaitable<Result<std::vector<Icon>>> instance_mod_icons(
    state::AppState& state, std::string id, std::vector<std::string> files) {
  // The count is checked before the instance is looked up, and repeated names count too.
  if (files.size() > kMaxIconFiles) co_return fail(std::string(kTooManyIcons));
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  auto job = [game_dir = fs::path(instance.game_dir),
              files = std::move(files)]() -> Result<std::vector<Icon>> {
    std::vector<Icon> icons;
    for (const std::string& name : files) {
      // The first name that fails discards the icons gathered so far. Names without an icon add
      // nothing, so callers must match results by Icon::file and not by position.
      KS_TRY_ASSIGN(std::optional<Icon> icon, icon_of(game_dir, name));
      if (icon) icons.push_back(std::move(*icon));
    }
    return icons;
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return fail(std::string(failure.what()));
  }
}

}  // namespace content::updates
