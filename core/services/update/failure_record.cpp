/*
 * Saves an update failure as one JSON object, reads it back and removes it once a later package
 * makes it outdated. Writing replaces the record before it, so there is a single one to read.
 * Reading keeps absence, which is an empty result, apart from damage, which is an error, and the
 * clearing step builds on that reading to choose what stays.
 */
#include "core/services/update/failure_record.h"

#include <ctime>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/services/update/update_folder.h"

namespace services::update {

std::string failure_text(const UpdateFailure& failure) {
  json::object record;
  // An unknown version is written as null, not left out; parse_failure takes null and a missing
  // member alike.
  if (failure.version)
    record["version"] = *failure.version;
  else
    record["version"] = nullptr;
  record["silent_update"] = failure.silent_update;
  record["error"] = failure.error;
  record["failed_at"] = failure.failed_at;
  record["operation"] = failure.operation;
  return json::compact_ordered(record);
}

std::optional<UpdateFailure> parse_failure(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& object = parsed->get_object();
  UpdateFailure failure;
  if (const json::value* version = object.if_contains("version")) {
    if (version->is_string())
      failure.version = std::string(version->get_string());
    else if (!version->is_null())
      return std::nullopt;
  }
  const json::value* silent = object.if_contains("silent_update");
  const json::value* error = object.if_contains("error");
  const json::value* at = object.if_contains("failed_at");
  if (!silent || !silent->is_bool() || !error || !error->is_string() || !at) return std::nullopt;
  if (at->is_uint64())
    failure.failed_at = at->get_uint64();
  else if (at->is_int64() && at->get_int64() >= 0)
    failure.failed_at = static_cast<std::uint64_t>(at->get_int64());
  else
    return std::nullopt;
  failure.silent_update = silent->get_bool();
  failure.error = error->get_string();
  // A record without an operation is still valid; the field stays empty and so cannot match
  // kInstall in clear_failure_after_prepare.
  if (const json::value* operation = object.if_contains("operation")) {
    if (!operation->is_string()) return std::nullopt;
    failure.operation = operation->get_string();
  }
  return failure;
}

Result<std::optional<UpdateFailure>> read_failure(const std::filesystem::path& data_dir) {
  KS_TRY_ASSIGN(const bool present, cache_access(data_dir, false));
  if (!present) return std::optional<UpdateFailure>{};
  KS_TRY_ASSIGN(auto bytes, read_bounded(failure_path(data_dir), kMaxRecordBytes));
  if (!bytes) return std::optional<UpdateFailure>{};
  auto failure = parse_failure(*bytes);
  if (!failure) return fail(std::string(kFailureCorrupt));
  return failure;
}

Result<void> write_failure(const std::filesystem::path& data_dir,
                           const std::optional<std::string>& version, bool silent_update,
                           std::string_view operation, std::string_view error) {
  KS_TRY(cache_access(data_dir, true));
  const std::time_t now = std::time(nullptr);
  // std::time gives -1 when the clock cannot be read; storing 0 then avoids a huge unsigned value.
  // Only the error text is cut, while version and operation are stored whole.
  UpdateFailure failure{version, silent_update,
                        std::string(base::utf8::take(error, kMaxFailureChars)),
                        now > 0 ? static_cast<std::uint64_t>(now) : 0, std::string(operation)};
  if (!base::atomic_write(failure_path(data_dir), failure_text(failure)))
    return fail(std::string(kFailureNotSaved));
  return {};
}

Result<std::optional<UpdateFailure>> clear_failure_after_prepare(
    const std::filesystem::path& data_dir, std::string_view version) {
  // A failed read counts as no match, so a corrupt record is removed below instead of failing the
  // prepare. With an install failure of 1.4.0 stored, preparing 1.4.0 keeps it and preparing 1.5.0
  // removes it. The versions are compared as plain text.
  if (auto stored = read_failure(data_dir);
      stored && *stored && (*stored)->operation == kInstall && (*stored)->version == version)
    return stored;
  KS_TRY(remove_file_if_present(failure_path(data_dir)));
  return std::optional<UpdateFailure>{};
}

}  // namespace services::update
