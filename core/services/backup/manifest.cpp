/*
 * Turns manifests and their file records into JSON values and back. Writing builds the nested file
 * array first and then the enclosing object; reading goes through one typed member helper and
 * stops at the first member that fails, so callers get a complete manifest or an error.
 */
#include "core/services/backup/manifest.h"

#include "core/base/json.h"
#include "core/base/json_fields.h"

namespace services::backup {
namespace {

template <class T>
bool read_member(const json::value& object, std::string_view key, T& out) {
  // The null test must come first, since the next line dereferences the pointer; an absent member
  // and an unreadable one both return false.
  const json::value* member = json::member(object, key);
  return member && base::read(base::Context{}, *member, out).has_value();
}

bool read_record(const json::value& value, FileRecord& record) {
  return value.is_object() && read_member(value, "path", record.path) &&
         read_member(value, "size", record.size) && read_member(value, "sha256", record.sha256) &&
         read_member(value, "object", record.object) &&
         read_member(value, "encrypted_size", record.encrypted_size);
}

}  // namespace

json::value to_value(const FileRecord& record) {
  json::object object;
  object["path"] = record.path;
  object["size"] = record.size;
  object["sha256"] = record.sha256;
  object["object"] = record.object;
  object["encrypted_size"] = record.encrypted_size;
  return object;
}

json::value to_value(const Manifest& manifest) {
  json::array files;
  files.reserve(manifest.files.size());
  for (const FileRecord& record : manifest.files) files.push_back(to_value(record));
  json::object object;
  object["version"] = manifest.version;
  object["world"] = manifest.world;
  object["instance"] = manifest.instance;
  object["created"] = manifest.created;
  object["files"] = std::move(files);
  object["skipped"] = manifest.skipped;
  return object;
}

Result<Manifest> read_manifest(const json::value& value) {
  Manifest manifest;
  // A value that is not an object becomes a null pointer here, so the check below rejects it
  // together with a missing list.
  const json::array* files = value.is_object() ? json::array_member(value, "files") : nullptr;
  if (!files || !read_member(value, "version", manifest.version) ||
      !read_member(value, "world", manifest.world) ||
      !read_member(value, "instance", manifest.instance) ||
      !read_member(value, "created", manifest.created) ||
      !read_member(value, "skipped", manifest.skipped))
    return fail(std::string(kManifestInvalid));
  // Sized up front so that element i is filled in place from array element i, keeping list order;
  // an empty array is accepted and gives no records.
  manifest.files.resize(files->size());
  for (std::size_t i = 0; i < files->size(); ++i)
    if (!read_record((*files)[i], manifest.files[i])) return fail(std::string(kManifestInvalid));
  return manifest;
}

}  // namespace services::backup
