/*
 * Settles which loader version to install and which version id an official installer jar will
 * leave behind, working only from text, JSON and files already at hand. The choosers each reduce a
 * service's list to one version text, and the Fabric and Forge ones pass it through
 * valid_loader_version first. installer_version_id reads the jar through read_entry, whose `out`
 * carries either the entry's bytes or the error text. Failures come back as the error of a Result.
 */
#include "core/game/install/loader_installers.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/decimal.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

// The numeric key NeoForge versions are ordered by.
std::vector<std::uint32_t> numeric_key(std::string_view version) {
  // "20.2.10" becomes {20, 2, 10} and sorts after {20, 2, 9}, where plain text order would put it
  // first. A part that parse_digits rejects counts as 0.
  std::vector<std::uint32_t> key;
  std::size_t start = 0;
  while (true) {
    std::size_t end = version.find('.', start);
    std::string_view part =
        version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    key.push_back(base::parse_digits<std::uint32_t>(part).value_or(0));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key;
}

// Archives are only read here, so they are dropped with zip_discard, which writes nothing back.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// missing is kept apart from failed because installer_version_id goes on to another entry after
// the first but gives up on the second.
enum class EntryRead { found, missing, failed };

// At most `cap` bytes of the entry.
EntryRead read_entry(zip_t* archive, const char* name, std::size_t cap, std::string& out) {
  zip_int64_t index = zip_name_locate(archive, name, 0);
  if (index < 0) return EntryRead::missing;
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    out = zip_strerror(archive);
    return EntryRead::failed;
  }
  out.clear();
  char buffer[1 << 16];
  // Each read asks for no more than what is left of the cap. A larger entry still ends as found,
  // with its tail cut off.
  while (out.size() < cap) {
    zip_int64_t got = zip_fread(file, buffer, std::min(sizeof buffer, cap - out.size()));
    if (got < 0) {
      // The message must be copied before zip_fclose frees the handle it belongs to.
      out = zip_file_strerror(file);
      zip_fclose(file);
      return EntryRead::failed;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  return EntryRead::found;
}

}  // namespace

std::string label(std::string_view kind) {
  // Takes kinds, not labels: the match is exact, so "Fabric" itself falls through to
  // kVanillaLabel.
  if (kind == "fabric") return "Fabric";
  if (kind == "quilt") return "Quilt";
  if (kind == "forge") return "Forge";
  if (kind == "neoforge") return "NeoForge";
  return std::string(kVanillaLabel);
}

bool is_vanilla(std::string_view loader) {
  return loader == "vanilla" || loader == kVanillaLabel;
}

bool valid_loader_version(std::string_view version) {
  if (version.empty() || version.size() > 120) return false;
  // Plain ranges keep the answer independent of the locale and refuse the bytes of multi-byte
  // characters. A slash, space or question mark is refused too, so the text cannot split a path or
  // start a query.
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
  });
}

Result<std::string> choose_fabric_loader(const json::value& list) {
  const json::array* entries = list.if_array();
  if (!entries) return fail(std::string(kLoaderListInvalid));
  if (entries->empty()) return fail(std::string(kNoLoaderVersion));
  // The first entry is the fallback when none qualifies. Nothing is sorted, so the outcome depends
  // on the list's own order.
  const json::value* chosen = &entries->front();
  for (const json::value& element : *entries) {
    const json::value* loader = json::member(element, "loader");
    if (!loader) continue;
    auto version = json::text_member(*loader, "version");
    // Either sign is enough: 0.16.9+build.3 passes unflagged because it has no hyphen, and
    // 0.16-pre passes when flagged stable.
    if (json::bool_member(*loader, "stable") == std::optional<bool>(true) ||
        (version && version->find('-') == std::string_view::npos)) {
      chosen = &element;
      break;
    }
  }
  // The chosen entry may still lack a loader or a text version, as the flag alone can select it.
  // That is a failure; the search does not resume.
  const json::value* loader = json::member(*chosen, "loader");
  auto version = loader ? json::text_member(*loader, "version") : std::nullopt;
  if (!version) return fail(std::string(kNoLoaderVersion));
  // The version becomes part of a URL and a version id: it must be a plain version text.
  if (!valid_loader_version(*version)) return fail(std::string(kNoLoaderVersion));
  return std::string(*version);
}

Result<std::string> choose_forge_version(const json::value& promotions,
                                         std::string_view game_version) {
  const json::value* promos = json::member(promotions, "promos");
  // Recommended wins whenever it is usable. With only "1.21-latest" listed, the first lookup for
  // 1.21 is empty and the second answers.
  for (std::string_view suffix : {"-recommended", "-latest"}) {
    auto value = promos
                     ? json::text_member(*promos, std::string(game_version) + std::string(suffix))
                     : std::nullopt;
    // The version becomes part of a URL and a file name: one that could not
    // counts as absent, and the next promotion is looked at.
    if (value && valid_loader_version(*value)) return std::string(*value);
  }
  return fail(base::fill(kNoForge, {game_version}));
}

Result<std::string> choose_neoforge_version(std::string_view metadata_xml,
                                            std::string_view game_version) {
  if (game_version == "1.20.1") return fail(std::string(kNeoForgeNot1201));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = game_version.find('.', start);
    parts.push_back(game_version.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2 || parts[0] != "1") return fail(std::string(kNeoForgeUnsupported));
  // The leading 1 is dropped: 1.20.2 gives "20.2." and 1.21 gives "21.0.". The closing dot keeps
  // 20.20.1 from matching "20.2.".
  const std::string prefix =
      std::string(parts[1]) + "." + std::string(parts.size() > 2 ? parts[2] : "0") + ".";

  // Only digits and dots may stand between the tags, so 20.2.3-beta is never captured.
  static const RE2 pattern("<version>([0-9.]+)</version>");
  re2::StringPiece input(metadata_xml.data(), metadata_xml.size());
  std::vector<std::string> found;
  std::string version;
  while (RE2::FindAndConsume(&input, pattern, &version))
    if (version.starts_with(prefix)) found.push_back(version);
  if (found.empty()) return fail(base::fill(kNoStableNeoForge, {game_version}));
  // Equal keys keep their document order, so back() takes the later one: 21.0.1 followed by
  // 21.0.01 yields 21.0.01.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return numeric_key(a) < numeric_key(b);
  });
  return found.back();
}

Result<std::string> checksum_token(std::string_view document) {
  std::string_view rest = document;
  std::size_t start = std::string_view::npos;
  std::size_t position = 0;
  std::size_t end = document.size();
  while (!rest.empty()) {
    base::utf8::Decoded decoded = base::utf8::decode(rest);
    // Invalid UTF-8 counts as part of the token, so it reaches the hex check below and fails
    // there. `position` advances by byte lengths, which is what substr needs.
    bool blank = decoded.valid && base::utf8::is_space(decoded.value);
    if (!blank && start == std::string_view::npos) start = position;
    if (blank && start != std::string_view::npos) {
      end = position;
      break;
    }
    position += decoded.length;
    rest.remove_prefix(decoded.length);
  }
  if (start == std::string_view::npos) return fail(std::string(kChecksumMissing));
  std::string token(document.substr(start, end - start));
  if (token.size() != 40 || !std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return fail(std::string(kChecksumMalformed));
  return base::lower(token);
}

Result<std::string> installer_version_id(const fs::path& installer) {
  int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::last_os_error());
  int error = 0;
  // On success libzip takes over fd and closes it with the archive; on failure it still belongs to
  // this function, hence the close below.
  ZipArchive archive(zip_fdopen(fd, ZIP_RDONLY, &error));
  if (!archive) {
    ::close(fd);
    return fail(std::string(kInstallerCorrupt));
  }
  std::string bytes;
  // Only a missing version.json leads on to install_profile.json. One that is corrupt or has no
  // text id ends in failure.
  switch (read_entry(archive.get(), "version.json", kInstallerEntryCap, bytes)) {
    case EntryRead::failed:
      return fail(bytes);
    case EntryRead::found: {
      auto version = base::parse_tolerant(bytes);
      if (!version) return fail(std::string(kVersionJsonCorrupt));
      auto id = json::text_member(*version, "id");
      if (!id) return fail(std::string(kInstallProfileWithoutId));
      return std::string(*id);
    }
    case EntryRead::missing:
      break;
  }
  switch (read_entry(archive.get(), "install_profile.json", kInstallerEntryCap, bytes)) {
    case EntryRead::failed:
      return fail(bytes);
    case EntryRead::missing:
      return fail(std::string(kInstallProfileMissing));
    case EntryRead::found:
      break;
  }
  auto profile = base::parse_tolerant(bytes);
  if (!profile) return fail(std::string(kInstallProfileCorrupt));
  std::optional<std::string_view> id;
  // versionInfo.id comes before the top-level version. If that id is a number, it counts as absent
  // and version is used.
  if (const json::value* info = json::member(*profile, "versionInfo"))
    id = json::text_member(*info, "id");
  if (!id) id = json::text_member(*profile, "version");
  if (!id) return fail(std::string(kInstallProfileWithoutId));
  return std::string(*id);
}

Result<void> ensure_launcher_profiles(const fs::path& root) {
  const fs::path file = root / "launcher_profiles.json";
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone. A failed lookup reads as absent and leads to the write, whose result is returned.
  if (fs::exists(fs::symlink_status(file, error))) return {};
  return base::atomic_write(file,
                            R"({"clientToken":"vantlock","profiles":{},"selectedProfile":""})");
}

}  // namespace game::install
