/*
 * Finds a version's JSON file, merges it with the versions it inherits from, and derives the
 * library files from the result. `resolve_version` calls itself for the parent first, then lays
 * the child over it and the child's patches, in order of priority, over both. `libraries` reads
 * such a merged document and lists what belongs on the class path, which archives hold natives,
 * and what to fetch. `merge_into` holds the merge rules for parents and patches alike. File sizes,
 * inheritance depth, patch count and folder scans are limited.
 */
#include "core/game/version_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <type_traits>

#include "core/game/version_rules.h"
#include "core/state/file_read.h"
#include "core/state/paths.h"
#include "core/state/sentences.h"
#include "core/state/utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace minecraft {

namespace {

// Lets a unique_ptr close the directory on each way out of the scan, the failing ones included.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<std::string> read_whole(const fs::path& path) { return model::read_whole_file(path); }

// One of the three members with the right type is enough; this keeps unrelated JSON files in the
// folder from being taken for the version.
bool looks_like_version_file(const json& value) {
  if (!value.is_object()) return false;
  auto has = [&](const char* key, auto check) {
    auto it = value.find(key);
    return it != value.end() && check(*it);
  };
  return has("mainClass", [](const json& v) { return v.is_string(); }) ||
         has("libraries", [](const json& v) { return v.is_array(); }) ||
         has("patches", [](const json& v) { return v.is_array(); });
}

}  // namespace

// For id 1.20.1 and kind json the expected path is versions/1.20.1/1.20.1.json. When that is no
// regular file, a single other file of that kind in the folder stands in, and two candidates are
// an error. With none, the expected path is returned even if nothing is there, so the caller must
// still check that it exists.
Result<fs::path> version_file(const fs::path& root, std::string_view id, std::string_view kind) {
  if (!valid_version_id(id)) return fail(std::string(kVersionIdInvalid));
  const std::string folder_text = "versions/" + std::string(id);
  KS_TRY_ASSIGN(fs::path named, model::safe_relative(root, folder_text + "/" + std::string(id) +
                                                               "." + std::string(kind)));
  std::error_code error;
  if (fs::is_regular_file(named, error)) return named;
  KS_TRY_ASSIGN(fs::path folder, model::safe_relative(root, folder_text));
  if (!fs::is_directory(folder, error)) return named;

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(last_os_error());
  const std::string extension = "." + std::string(kind);
  std::optional<fs::path> counted;
  std::size_t examined = 0;
  while (examined < kMaxGuessedEntries) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(last_os_error());
      break;
    }
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    ++examined;
    struct stat own {};
    // lstat does not follow links, so a symbolic link is passed over here.
    if (::lstat((folder / raw).c_str(), &own) != 0) return fail(last_os_error());
    if (!S_ISREG(own.st_mode)) continue;
    if (fs::path(raw).extension() != extension) continue;

    const std::string name = utf8::lossy(raw);
    KS_TRY_ASSIGN(fs::path candidate, model::safe_relative(root, folder_text + "/" + name));
    // JSON candidates are also opened: one that is too large, unparsable or without the telling
    // members is passed over, not reported.
    if (kind == "json") {
      struct stat metadata {};
      if (::stat(candidate.c_str(), &metadata) != 0) return fail(last_os_error());
      if (static_cast<std::uintmax_t>(metadata.st_size) > kMaxVersionFileBytes) continue;
      KS_TRY_ASSIGN(std::string bytes, read_whole(candidate));
      json parsed = json::parse(bytes, nullptr, false);
      if (parsed.is_discarded() || !looks_like_version_file(parsed)) continue;
    }
    if (counted) return fail(fill(kSeveralVersionFiles, {id, kind}));
    counted = std::move(candidate);
  }
  return counted ? *counted : named;
}

namespace {

// group:artifact:classifier; the version does not take part.
std::string library_key(const json& entry) {
  // A name of a:b:1.0:c gives a:b:c, while a:b:1.0 and a:b:2.0 both give a:b: with an empty last
  // part. Equal keys make two entries the same library to the merge, so the one merged later
  // replaces the earlier, whatever the version numbers say.
  std::string_view parts[4];
  if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
    std::string_view text = name->get_ref<const std::string&>();
    std::size_t index = 0, start = 0;
    while (index < 4) {
      std::size_t colon = text.find(':', start);
      parts[index++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  std::string key;
  key.reserve(parts[0].size() + parts[1].size() + parts[3].size() + 2);
  key.append(parts[0]).append(":").append(parts[1]).append(":").append(parts[3]);
  return key;
}

// A missing priority, a fraction, another type or a number above the int64_t range counts as 0.
// The parser stores non-negative whole numbers as unsigned, which is why they get their own
// branch.
std::int64_t patch_priority(const json& patch) {
  if (!patch.is_object()) return 0;
  auto priority = patch.find("priority");
  if (priority == patch.end()) return 0;
  if (priority->is_number_integer() && !priority->is_number_unsigned())
    return priority->get<std::int64_t>();
  if (priority->is_number_unsigned()) {
    auto value = priority->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value);
  }
  return 0;
}

}  // namespace

namespace {

// Shared by the copying and the moving form: `Fragment` is `const json&` or `json&&`.
template <class Fragment>
Result<void> merge_into(json& target, Fragment&& fragment, bool patch_mode,
                        const platform::PlatformIdentity& system) {
  // True when the fragment was passed as an rvalue; `take` then lets each value be moved out, and
  // otherwise leaves it to be copied. After the moving form the fragment's contents are spent.
  constexpr bool moving = !std::is_lvalue_reference_v<Fragment>;
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (moving)
      return std::move(value);
    else
      return static_cast<const json&>(value);
  };
  if (!fragment.is_object()) return fail(std::string(kVersionStructureInvalid));
  if (!target.is_object()) target = json::object();

  // The old list is replaced at the end in any case, so it is taken, not copied.
  json libraries = json::array();
  std::vector<std::string> keys;
  if (auto existing = target.find("libraries"); existing != target.end() && existing->is_array()) {
    libraries = std::move(*existing);
    keys.reserve(libraries.size());
    for (const auto& entry : libraries) keys.push_back(library_key(entry));
  }
  if (auto incoming = fragment.find("libraries");
      incoming != fragment.end() && incoming->is_array()) {
    for (auto& entry : *incoming) {
      if (!rules_allow_for_os(entry, system)) continue;
      std::string key = library_key(entry);
      // A library already listed is dropped and the new one goes to the end: a:x:1, a:y:1 merged
      // with a:x:2 gives a:y:1, a:x:2. Both lists are rebuilt together because keys[i] must keep
      // describing libraries[i].
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        json kept = json::array();
        std::vector<std::string> kept_keys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) continue;
          kept.push_back(std::move(libraries[i]));
          kept_keys.push_back(std::move(keys[i]));
        }
        libraries = std::move(kept);
        keys = std::move(kept_keys);
      }
      libraries.push_back(take(entry));
      keys.push_back(std::move(key));
    }
  }

  for (auto& [name, value] : fragment.items()) {
    // Libraries were merged above and patches are applied by `resolve_version`, so neither may
    // overwrite the target here; a null does not erase an inherited value.
    if (value.is_null() || name == "libraries" || name == "patches") continue;
    // A patch adds to a version without changing its id, jar or parent.
    if (patch_mode && (name == "id" || name == "jar" || name == "inheritsFrom")) continue;
    if (name == "arguments") {
      json& arguments = target["arguments"];
      if (!arguments.is_object()) arguments = json::object();
      // Argument lists are joined rather than replaced, the target's first: a parent's jvm list
      // [A] and a child's [B] give [A, B]. Both lists exist afterwards, empty if neither side had
      // one.
      for (const char* list : {"jvm", "game"}) {
        json combined = json::array();
        if (auto old = arguments.find(list); old != arguments.end() && old->is_array())
          combined = std::move(*old);
        if (value.is_object()) {
          if (auto added = value.find(list); added != value.end() && added->is_array())
            for (auto& item : *added) combined.push_back(take(item));
        }
        arguments[list] = std::move(combined);
      }
      continue;
    }
    target[name] = take(value);
  }
  target["libraries"] = std::move(libraries);
  return {};
}

}  // namespace

Result<void> merge_version(json& target, const json& fragment, bool patch_mode,
                           const platform::PlatformIdentity& system) {
  return merge_into(target, fragment, patch_mode, system);
}

// `depth` rises by one per parent, so a version that inherits from itself, directly or in a
// circle, ends in the too-deep failure instead of recursing forever.
Result<ResolvedVersion> resolve_version(const fs::path& root, std::string_view id, unsigned depth,
                                        const platform::PlatformIdentity& system) {
  if (depth > kMaxInheritanceDepth) return fail(std::string(kInheritanceTooDeep));
  KS_TRY_ASSIGN(fs::path file, version_file(root, id, "json"));
  struct stat metadata {};
  if (::stat(file.c_str(), &metadata) != 0) return fail(fill(kVersionMetadataMissing, {id}));
  if (static_cast<std::uintmax_t>(metadata.st_size) > kMaxVersionFileBytes)
    return fail(std::string(kVersionMetadataTooLarge));
  KS_TRY_ASSIGN(std::string bytes, read_whole(file));
  json own = json::parse(bytes, nullptr, false);
  if (own.is_discarded()) return fail(std::string(kVersionMetadataCorrupt));

  // Without a parent the merge starts from an empty object and the jar is named after the version
  // itself.
  ResolvedVersion parent{json::object(), std::string(id)};
  if (own.is_object()) {
    if (auto inherits = own.find("inheritsFrom"); inherits != own.end() && inherits->is_string()) {
      KS_TRY_ASSIGN(parent, resolve_version(root, inherits->get_ref<const std::string&>(),
                                            depth + 1, system));
    }
  }
  // The jar name and the patches are taken out first because the merge below consumes `own`.
  std::optional<std::string> own_jar;
  json patches_member;
  if (own.is_object()) {
    if (auto jar = own.find("jar"); jar != own.end() && jar->is_string())
      own_jar = jar->get<std::string>();
    if (auto patches = own.find("patches"); patches != own.end())
      patches_member = std::move(*patches);
  }

  json merged = std::move(parent.document);
  // The file is not needed afterwards: its members move into the merge.
  KS_TRY(merge_into(merged, std::move(own), false, system));

  if (const json* patches = &patches_member; patches->is_array()) {
    if (patches->size() > kMaxPatches) return fail(std::string(kTooManyPatches));
    std::vector<const json*> ordered;
    for (const auto& patch : *patches) ordered.push_back(&patch);
    // Lowest priority first, so the patch with the highest is merged last and its plain members
    // win; the stable sort keeps equal priorities in file order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const json* a, const json* b) {
      return patch_priority(*a) < patch_priority(*b);
    });
    for (const json* patch : ordered) {
      if (patch->is_object()) {
        auto nested = patch->find("patches");
        auto inherits = patch->find("inheritsFrom");
        // A patch must stand alone: it may neither carry patches nor inherit, since neither would
        // be followed here.
        if ((nested != patch->end() && nested->is_array()) ||
            (inherits != patch->end() && inherits->is_string()))
          return fail(std::string(kNestedPatches));
      }
      KS_TRY(merge_version(merged, *patch, true, system));
    }
  }
  merged["id"] = std::string(id);

  // The version's own jar comes first, then the parent's: a version that inherits from 1.20.1 and
  // names no jar ends up with 1.20.1, unless that parent names another.
  std::string jar_id = own_jar ? std::move(*own_jar) : std::move(parent.jar_id);
  if (!valid_version_id(jar_id)) return fail(std::string(kJarIdInvalid));
  return ResolvedVersion{std::move(merged), std::move(jar_id)};
}

namespace {

const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> optional_sha1(const json& object) {
  if (const std::string* sha1 = string_member(object, "sha1")) return *sha1;
  return std::nullopt;
}

// `what` must not be empty, or the search would find a match forever. It goes on behind the
// inserted text, so a replacement is not searched again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// One entry can give a class path file, a native archive or both; an entry whose rules refuse the
// system gives nothing. `files` receives a download for each path put in the other two lists, in
// the order of the document.
Result<LibrarySet> libraries(const fs::path& root, const json& document,
                             const platform::PlatformIdentity& system) {
  auto list = document.is_object() ? document.find("libraries") : document.end();
  if (!document.is_object() || list == document.end() || !list->is_array())
    return fail(std::string(kNoLibraryList));

  LibrarySet set;
  for (const auto& entry : *list) {
    if (!rules_allow_for_os(entry, system)) continue;
    const json* downloads = nullptr;
    if (entry.is_object()) {
      if (auto it = entry.find("downloads"); it != entry.end()) downloads = &*it;
    }
    const json* artifact = nullptr;
    if (downloads && downloads->is_object()) {
      if (auto it = downloads->find("artifact"); it != downloads->end()) artifact = &*it;
    }

    if (const std::string* path = artifact ? string_member(*artifact, "path") : nullptr) {
      KS_TRY_ASSIGN(fs::path target, model::safe_relative(root, "libraries/" + *path));
      set.class_path.push_back(target);
      const std::string* url = string_member(*artifact, "url");
      if (!url) return fail(std::string(kLibraryUrlMissing));
      set.files.push_back(FileSpec{*url, std::move(target), optional_sha1(*artifact)});
    } else if (const std::string* name = string_member(entry, "name"); name && !downloads) {
      // Without a downloads member the path is built from the coordinate: org.example:lib:1.0
      // gives org/example/lib/1.0/lib-1.0.jar, and a fourth part c makes the name lib-1.0-c.jar.
      // Only dots in the group become slashes.
      std::vector<std::string_view> parts;
      std::string_view text = *name;
      for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      bool valid = parts.size() >= 3 && parts.size() <= 4;
      for (auto part : parts)
        if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) valid = false;
      if (!valid) return fail(std::string(kLibraryCoordinateInvalid));
      std::string group(parts[0]);
      std::replace(group.begin(), group.end(), '.', '/');
      std::string relative = group + "/" + std::string(parts[1]) + "/" + std::string(parts[2]) +
                             "/" + std::string(parts[1]) + "-" + std::string(parts[2]);
      if (parts.size() == 4) relative += "-" + std::string(parts[3]);
      relative += ".jar";
      KS_TRY_ASSIGN(fs::path target, model::safe_relative(root, "libraries/" + relative));
      set.class_path.push_back(target);
      // The entry's url is a base address here, not a full one; trailing slashes go so that
      // exactly one joins it to the path. This form passes on no checksum.
      std::string base = std::string(kOfficialLibraryBase);
      if (const std::string* url = string_member(entry, "url")) base = *url;
      while (!base.empty() && base.back() == '/') base.pop_back();
      set.files.push_back(FileSpec{base + "/" + relative, std::move(target), std::nullopt});
    }

    const json* natives =
        entry.is_object() && entry.contains("natives") ? &entry["natives"] : nullptr;
    const std::string native_key(system.natives_key);
    if (const std::string* named =
            natives ? string_member(*natives, native_key.c_str()) : nullptr) {
      std::string classifier = *named;
      // natives-windows-${arch} becomes natives-windows-64; the width is fixed, not taken from
      // `system`.
      replace_all(classifier, "${arch}", "64");
      const json* classifiers = nullptr;
      if (downloads && downloads->is_object()) {
        if (auto it = downloads->find("classifiers"); it != downloads->end()) classifiers = &*it;
      }
      if (classifiers && classifiers->is_object()) {
        // A classifier that is not listed adds nothing and is no error, unlike a listed one that
        // has a path but no url.
        auto native = classifiers->find(classifier);
        if (native != classifiers->end() && native->is_object()) {
          if (const std::string* path = string_member(*native, "path")) {
            KS_TRY_ASSIGN(fs::path target, model::safe_relative(root, "libraries/" + *path));
            set.natives.push_back(target);
            const std::string* url = string_member(*native, "url");
            if (!url) return fail(std::string(kNativeUrlMissing));
            set.files.push_back(FileSpec{*url, std::move(target), optional_sha1(*native)});
          }
        }
      }
    }
  }
  return set;
}

}  // namespace minecraft
