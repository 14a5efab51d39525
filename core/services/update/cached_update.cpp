/*
 * Keeps one downloaded update package on disk with a JSON record describing it, and decides on
 * loading whether the pair still applies. Storing removes the old record, writes the package and
 * writes the new record last, so a record is saved only once its package has been. Loading goes
 * from the record to the system and version checks, then to the package's type and size. The
 * functions share only the files under data_dir, and those that touch the disk call cache_access
 * first.
 */
#include "core/services/update/cached_update.h"

#include <limits>
#include <system_error>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/services/update/update_folder.h"
#include "platform/platform_identity.h"

namespace services::update {
namespace fs = std::filesystem;

// Platform and arch come from the running system, since status has neither; update() later refuses
// the record where they differ.
CachedUpdate CachedUpdate::from_update(const UpdateStatus& status, std::uint64_t size) {
  const auto& identity = platform::this_platform();
  return {1,
          status.latest_version,
          status.download_url,
          status.signature,
          std::string(identity.platform_name),
          identity.update_arch,
          size};
}

bool CachedUpdate::matches(const UpdateStatus& status) const {
  return version == status.latest_version && url == status.download_url &&
         signature == status.signature;
}

Result<UpdateStatus> CachedUpdate::update(std::string_view current) const {
  const auto& identity = platform::this_platform();
  // Both ends of the size range are allowed: 134,217,728 passes, 0 and 134,217,729 do not.
  if (schema != 1 || platform != identity.platform_name || arch != identity.update_arch ||
      size < 1 || size > kMaxPackageBytes)
    return fail(std::string(kRecordNotApplicable));
  // Going through a Feed makes status() repeat its version, URL and signature checks on text read
  // from disk. Notes and history stay empty.
  Feed feed;
  feed.latest_version = version;
  feed.download_url = url;
  feed.signature = signature;
  feed.silent_update = true;
  return status(feed, current);
}

std::string record_text(const CachedUpdate& record) {
  json::object out;
  out["schema"] = record.schema;
  out["version"] = record.version;
  out["url"] = record.url;
  out["signature"] = record.signature;
  out["platform"] = record.platform;
  out["arch"] = record.arch;
  out["size"] = record.size;
  return json::compact_ordered(out);
}

std::optional<CachedUpdate> parse_record(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& object = parsed->get_object();
  auto unsigned_member = [&](std::string_view key,
                             std::uint64_t max) -> std::optional<std::uint64_t> {
    const json::value* v = object.if_contains(key);
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    if (v->is_uint64())
      n = v->get_uint64();
    else if (v->is_int64() && v->get_int64() >= 0)
      n = static_cast<std::uint64_t>(v->get_int64());
    else
      return std::nullopt;
    if (n > max) return std::nullopt;
    return n;
  };
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = object.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  // The limit of 255 keeps the narrowing to uint8_t below exact; without it a schema of 257 would
  // become 1 and pass update().
  auto schema = unsigned_member("schema", 255);
  auto size = unsigned_member("size", std::numeric_limits<std::uint64_t>::max());
  auto version = text_member("version"), url = text_member("url"),
       signature = text_member("signature"), platform = text_member("platform"),
       arch = text_member("arch");
  // Only presence and type are judged here; a size of 0 gets through and is refused by update().
  if (!schema || !size || !version || !url || !signature || !platform || !arch) return std::nullopt;
  return CachedUpdate{static_cast<std::uint8_t>(*schema),
                      std::move(*version),
                      std::move(*url),
                      std::move(*signature),
                      std::move(*platform),
                      std::move(*arch),
                      *size};
}

Result<std::optional<CachedUpdate>> load_cached(const fs::path& data_dir,
                                                std::string_view current) {
  KS_TRY_ASSIGN(const bool present, cache_access(data_dir, false));
  if (!present) return std::optional<CachedUpdate>{};
  KS_TRY_ASSIGN(auto bytes, read_bounded(manifest_path(data_dir), kMaxRecordBytes));
  if (!bytes) return std::optional<CachedUpdate>{};
  auto record = parse_record(*bytes);
  if (!record) return fail(std::string(kRecordCorrupt));
  KS_TRY_ASSIGN(const UpdateStatus status, record->update(current));
  // A record for 1.4.0 loaded while 1.4.0 runs is no longer newer, so both files go and the caller
  // sees nothing prepared.
  if (!status.available) {
    KS_TRY(clear_prepared(data_dir));
    return std::optional<CachedUpdate>{};
  }
  std::error_code error;
  // symlink_status does not follow links, so a link in the package's place is refused as not a
  // regular file.
  const fs::file_status package = fs::symlink_status(payload_path(data_dir), error);
  if (error) return fail(std::string(kPackageMissing));
  if (package.type() != fs::file_type::regular) return fail(std::string(kPackageIncomplete));
  const auto size = fs::file_size(payload_path(data_dir), error);
  if (error) return fail(std::string(kPackageMissing));
  if (size != record->size) return fail(std::string(kPackageIncomplete));
  return record;
}

Result<std::optional<UpdateFailure>> store_prepared(const fs::path& data_dir,
                                                    const CachedUpdate& record,
                                                    std::string_view package) {
  KS_TRY(cache_access(data_dir, true));
  // From here on the old package no longer counts as prepared.
  KS_TRY(remove_file_if_present(manifest_path(data_dir)));
  // If this write fails the old record is already gone, so load_cached reports nothing prepared
  // instead of pairing that record with other bytes.
  if (!base::atomic_write(payload_path(data_dir), package))
    return fail(std::string(kPackageNotSaved));
  if (!base::atomic_write(manifest_path(data_dir), record_text(record)))
    return fail(std::string(kRecordNotSaved));
  return clear_failure_after_prepare(data_dir, record.version);
}

Result<void> clear_prepared(const fs::path& data_dir) {
  KS_TRY_ASSIGN(const bool present, cache_access(data_dir, false));
  if (!present) return {};
  // Record first: should the second removal fail, the package left behind has no record and
  // load_cached ignores it.
  KS_TRY(remove_file_if_present(manifest_path(data_dir)));
  return remove_file_if_present(payload_path(data_dir));
}

}  // namespace services::update
