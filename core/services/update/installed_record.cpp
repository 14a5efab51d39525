/*
 * Writes and consumes the small JSON note that tells a newly started launcher which version was
 * just installed. The installing side calls write_installed, and the started one calls
 * take_installed, which reads the note once and removes it.
 */
#include "core/services/update/installed_record.h"

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/services/update/semver.h"
#include "core/services/update/update_folder.h"

namespace services::update {

namespace {

constexpr std::string_view kNotSaved = "更新记录未能保存，请检查目录权限。";

}  // namespace

std::filesystem::path installed_path(const std::filesystem::path& data_dir) {
  return folder_path(data_dir) / "installed.json";
}

Result<void> write_installed(const std::filesystem::path& data_dir, std::string_view version) {
  KS_TRY(cache_access(data_dir, true));
  json::object record;
  record["version"] = version;
  // An atomic write leaves no half-written note for the next start to read.
  if (!base::atomic_write(installed_path(data_dir), json::compact_ordered(record)))
    return fail(std::string(kNotSaved));
  return {};
}

std::optional<std::string> take_installed(const std::filesystem::path& data_dir,
                                          std::string_view running) {
  auto access = cache_access(data_dir, false);
  if (!access || !*access) return std::nullopt;
  auto bytes = read_bounded(installed_path(data_dir), kMaxRecordBytes);
  if (!bytes || !*bytes) return std::nullopt;
  (void)remove_file_if_present(installed_path(data_dir));
  // The note is already removed here, so a malformed one or one for another version is not met
  // again at the next start.
  auto parsed = base::parse(**bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::value* version = parsed->get_object().if_contains("version");
  if (!version || !version->is_string()) return std::nullopt;
  const auto noted = parse_semver(std::string_view(version->get_string()));
  const auto current = parse_semver(running);
  // Versions are compared by precedence, not by text, and the caller gets its own spelling back.
  if (!noted || !current || precedence(*noted, *current) != 0) return std::nullopt;
  return std::string(running);
}

}  // namespace services::update
