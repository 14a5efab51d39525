/*
 * Turns a version id into one merged JSON document, and such a document into lists of library
 * files. resolve_version finds the file through version_file, resolves the parent first by
 * recursion, then lays the file's own members and its patches over the parent's result with
 * merge_into. libraries reads the list of the document it is given and follows no parent itself,
 * so inheritance has to be resolved before it is called. The first failure ends the work and comes
 * back as the text of the Result; nothing is kept between calls.
 */
#include "core/game/versions/version_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/game/versions/confined_joins.h"
#include "core/game/versions/json_members.h"
#include "core/game/versions/version_rules.h"

namespace fs = std::filesystem;

namespace game::versions {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<std::string> read_whole(const fs::path& path) {
  return base::read_whole_file(path);
}

// One of the three members is enough. version_file uses this to pass over other JSON files that
// lie in a version folder.
bool looks_like_version_file(const json::value& value) {
  return json::string_member(value, "mainClass") || json::array_member(value, "libraries") ||
         json::array_member(value, "patches");
}

}  // namespace

// The exact name wins without a look at its content or at other files of that kind. The returned
// path need not exist: without a folder or a candidate the usual name comes back, so callers check
// the file themselves, as resolve_version does with stat.
Result<fs::path> version_file(const fs::path& root, std::string_view id, std::string_view kind) {
  if (!base::valid_version_id(id)) return fail(std::string(kVersionIdInvalid));
  const std::string folder_text = "versions/" + std::string(id);
  KS_TRY_ASSIGN(fs::path named, base::safe_relative(root, folder_text + "/" + std::string(id) +
                                                              "." + std::string(kind)));
  std::error_code error;
  if (fs::is_regular_file(named, error)) return named;
  KS_TRY_ASSIGN(fs::path folder, base::safe_relative(root, folder_text));
  if (!fs::is_directory(folder, error)) return named;

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(base::last_os_error());
  const std::string extension = "." + std::string(kind);
  std::optional<fs::path> counted;
  std::size_t examined = 0;
  // Entries of whatever type count towards the limit, so the search of a huge folder ends early
  // and what was found until then decides.
  while (examined < kMaxGuessedEntries) {
    // readdir gives null both at the end and on failure; errno, cleared beforehand, tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(base::last_os_error());
      break;
    }
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    ++examined;
    struct stat own {};
    if (::lstat((folder / raw).c_str(), &own) != 0) return fail(base::last_os_error());
    // lstat described the entry itself, so a symbolic link is skipped here even when it points to
    // a regular file.
    if (!S_ISREG(own.st_mode)) continue;
    // Only the last extension counts and case matters: "core.json" passes, "core.json.bak" and
    // "core.JSON" do not.
    if (fs::path(raw).extension() != extension) continue;

    const std::string name = base::utf8::lossy(raw);
    KS_TRY_ASSIGN(fs::path candidate, base::safe_relative(root, folder_text + "/" + name));
    if (kind == "json") {
      struct stat metadata {};
      if (::stat(candidate.c_str(), &metadata) != 0) return fail(base::last_os_error());
      // A candidate over the limit is passed over unread, whereas resolve_version reports an error
      // when the file it was given is too large.
      if (static_cast<std::uintmax_t>(metadata.st_size) > kMaxVersionFileBytes) continue;
      KS_TRY_ASSIGN(std::string bytes, read_whole(candidate));
      auto parsed = base::parse_tolerant(bytes);
      if (!parsed || !looks_like_version_file(*parsed)) continue;
    }
    // A second candidate is an error instead of a choice by listing order, which is arbitrary.
    // Jars are not looked into, so two jars of whatever content conflict.
    if (counted) return fail(base::fill(kSeveralVersionFiles, {id, kind}));
    counted = std::move(candidate);
  }
  return counted ? *counted : named;
}

namespace {

// group:artifact:classifier; the version does not take part.
std::string library_key(const json::value& entry) {
  // Parts that are absent stay empty and a fifth is ignored: "g:a:1.0:natives" gives
  // "g:a:natives", "g:a:2.0" gives "g:a:". A library and its native variant therefore keep
  // separate keys, while two releases of one library share a key.
  std::string_view parts[4];
  if (auto name = json::text_member(entry, "name")) {
    std::string_view text = *name;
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

std::int64_t patch_priority(const json::value& patch) {
  // A patch without a priority counts as 0: after the negative ones, before the positive ones.
  return json::int_member(patch, "priority").value_or(0);
}

// Shared by the copying and the moving form: `Fragment` is `const json::value&`
// or `json::value&&`. Whole values are moved or copied; nothing here walks
// into them.
template <class Fragment>
Result<void> merge_into(json::value& target, Fragment&& fragment, bool patch_mode,
                        const platform::PlatformIdentity& system) {
  // Fragment is deduced as a reference type for the copying call in merge_version and as plain
  // json::value for the moving calls in resolve_version.
  constexpr bool moving = !std::is_lvalue_reference_v<Fragment>;
  // Gives back a reference in both forms, so nothing is copied or moved until the receiving
  // container takes the value.
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (moving)
      return std::move(value);
    else
      return static_cast<const json::value&>(value);
  };
  // Checked before the target is touched, so a refused fragment leaves the target as it was. No
  // later step here reports a failure.
  auto* from = fragment.if_object();
  if (!from) return fail(std::string(kVersionStructureInvalid));
  if (!target.is_object()) target.emplace_object();
  json::object& into = target.get_object();

  // The old list is replaced at the end in any case, so it is taken, not copied.
  json::array libraries;
  // keys[i] belongs to libraries[i]; whatever removes, moves or appends in one must do the same in
  // the other.
  std::vector<std::string> keys;
  if (json::value* existing = into.if_contains("libraries"); existing && existing->is_array()) {
    libraries = std::move(existing->get_array());
    keys.reserve(libraries.size());
    for (const json::value& entry : libraries) keys.push_back(library_key(entry));
  }
  if (auto* incoming = from->if_contains("libraries"); incoming && incoming->is_array()) {
    for (auto& entry : incoming->get_array()) {
      // Only incoming entries are filtered. Those already in the target are kept as they are; in
      // resolve_version they came in through an earlier merge and were filtered there.
      if (!rules_allow_for_os(entry, system)) continue;
      std::string key = library_key(entry);
      // Drops the entries with the same key and closes the gaps, then the new one goes to the end.
      // With keys "g:a:", "x:y:", "g:a:n" and an incoming "g:a:", the result is "x:y:", "g:a:n",
      // "g:a:". This also applies between two entries of one fragment: the later wins.
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) continue;
          // Until the first gap both indexes are equal, and a string moved onto itself has no
          // guaranteed content.
          if (kept != i) {
            libraries[kept] = std::move(libraries[i]);
            keys[kept] = std::move(keys[i]);
          }
          ++kept;
        }
        libraries.resize(kept);
        keys.resize(kept);
      }
      libraries.push_back(take(entry));
      keys.push_back(std::move(key));
    }
  }

  for (auto* member : sorted_members(*from)) {
    const std::string_view name = member->key();
    auto& value = member->value();
    // A null keeps the target's value. Libraries were merged above, and patches are applied by
    // resolve_version, so they do not reach the merged document.
    if (value.is_null() || name == "libraries" || name == "patches") continue;
    // A patch may change what the version contains, but not which version it is, its jar or its
    // parent.
    if (patch_mode && (name == "id" || name == "jar" || name == "inheritsFrom")) continue;
    if (name == "arguments") {
      json::value& arguments = into["arguments"];
      if (!arguments.is_object()) arguments.emplace_object();
      json::object& lists = arguments.get_object();
      for (std::string_view list : {std::string_view("jvm"), std::string_view("game")}) {
        // The target's items come first and the fragment's follow, so a parent's arguments precede
        // the child's. Both lists are written even when empty, and arguments that were not an
        // object, such as a text, are replaced by one.
        json::array combined;
        if (json::value* old = lists.if_contains(list); old && old->is_array())
          combined = std::move(old->get_array());
        if (auto* added_lists = value.if_object())
          if (auto* added = added_lists->if_contains(list); added && added->is_array())
            for (auto& item : added->get_array()) combined.push_back(take(item));
        lists[list] = std::move(combined);
      }
      continue;
    }
    // Objects are not merged member by member: a nested object in the fragment replaces the
    // target's whole one.
    into[name] = take(value);
  }
  // Written even when neither side had a list, so a successful merge leaves an array that
  // libraries can read.
  into["libraries"] = std::move(libraries);
  return {};
}

}  // namespace

// The fragment is copied from and stays usable; the target is changed in place.
Result<void> merge_version(json::value& target, const json::value& fragment, bool patch_mode,
                           const platform::PlatformIdentity& system) {
  return merge_into(target, fragment, patch_mode, system);
}

// The parent is resolved before this file is merged, since the later merge wins. The requested
// version has depth 0, so with a limit of 8 it may have eight ancestors. No visited ids are kept:
// a cycle such as a, b, a runs until depth 9 and ends with the same error.
Result<ResolvedVersion> resolve_version(const fs::path& root, std::string_view id, unsigned depth,
                                        const platform::PlatformIdentity& system) {
  if (depth > kMaxInheritanceDepth) return fail(std::string(kInheritanceTooDeep));
  KS_TRY_ASSIGN(fs::path file, version_file(root, id, "json"));
  struct stat metadata {};
  // A pipe or device named like the file is no version file, and is never read.
  if (::stat(file.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode))
    return fail(base::fill(kVersionMetadataMissing, {id}));
  if (static_cast<std::uintmax_t>(metadata.st_size) > kMaxVersionFileBytes)
    return fail(std::string(kVersionMetadataTooLarge));
  KS_TRY_ASSIGN(std::string bytes, read_whole(file));
  // The bounded reader: no later merge or copy of this file can go deeper
  // than its nesting limit.
  auto parsed = base::parse_tolerant(bytes);
  if (!parsed) return fail(std::string(kVersionMetadataCorrupt));
  json::value own = std::move(*parsed);

  // Stands for "no parent": an empty document and the version's own id as jar id. With a parent
  // both are replaced, so the jar id of the nearest version that names a jar comes down, or else
  // the id of the topmost ancestor.
  ResolvedVersion parent{json::object(), std::string(id)};
  if (auto inherits = json::text_member(own, "inheritsFrom")) {
    KS_TRY_ASSIGN(parent, resolve_version(root, *inherits, depth + 1, system));
  }
  std::optional<std::string> own_jar;
  // Copied, because the text belongs to own, whose members are moved away below.
  if (auto jar = json::text_member(own, "jar")) own_jar = std::string(*jar);
  json::value patches_member;
  // Taken out now for the same reason: own is used up by the merge, and the patches are applied
  // after it.
  if (json::value* patches = json::member(own, "patches")) patches_member = std::move(*patches);

  json::value merged = std::move(parent.document);
  // The file is not needed afterwards: its members move into the merge.
  KS_TRY(merge_into(merged, std::move(own), false, system));

  if (json::array* patches = patches_member.if_array()) {
    if (patches->size() > kMaxPatches) return fail(std::string(kTooManyPatches));
    // Pointers are sorted instead of whole patches; they stay valid because the list itself is not
    // changed. Only the priority is compared, and the stable sort keeps file order among equals:
    // 5, none, -1, 5 is merged as -1, none, first 5, second 5, so the second 5 wins.
    std::vector<std::pair<std::int64_t, json::value*>> ordered;
    ordered.reserve(patches->size());
    for (json::value& patch : *patches) ordered.emplace_back(patch_priority(patch), &patch);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [priority, patch] : ordered) {
      if (json::array_member(*patch, "patches") || json::text_member(*patch, "inheritsFrom"))
        return fail(std::string(kNestedPatches));
      KS_TRY(merge_into(merged, std::move(*patch), true, system));
    }
  }
  // The merges above made this an object. The requested id replaces whatever id the parent or the
  // file brought along.
  merged.get_object()["id"] = id;

  std::string jar_id = own_jar ? std::move(*own_jar) : std::move(parent.jar_id);
  // The id was checked by version_file, but a jar name is file content and may hold something like
  // "../x".
  if (!base::valid_version_id(jar_id)) return fail(std::string(kJarIdInvalid));
  return ResolvedVersion{std::move(merged), std::move(jar_id)};
}

namespace {

std::optional<std::string> optional_sha1(const json::value& object) {
  if (auto sha1 = json::text_member(object, "sha1")) return std::string(*sha1);
  return std::nullopt;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string libraries_path(std::string_view relative) {
  std::string path;
  // 10 is the length of "libraries/".
  path.reserve(10 + relative.size());
  path.append("libraries/").append(relative);
  return path;
}

}  // namespace

// An entry can add a main jar, a native jar, both or neither. files receives both kinds,
// class_path the main jars and natives the native ones, in list order. The first malformed entry
// fails the whole call.
Result<LibrarySet> libraries(const fs::path& root, const json::value& document,
                             const platform::PlatformIdentity& system) {
  const json::array* list = json::array_member(document, "libraries");
  if (!list) return fail(std::string(kNoLibraryList));

  // One root for the whole list: its folders are looked at once, not once per file.
  ConfinedJoins joins(root);
  LibrarySet set;
  set.files.reserve(list->size());
  set.class_path.reserve(list->size());
  for (const json::value& entry : *list) {
    // Checked here as well, since the document may not have gone through a merge.
    if (!rules_allow_for_os(entry, system)) continue;
    const json::value* downloads = json::member(entry, "downloads");
    const json::value* artifact = downloads ? json::member(*downloads, "artifact") : nullptr;

    if (auto path = artifact ? json::text_member(*artifact, "path") : std::nullopt) {
      KS_TRY_ASSIGN(fs::path target, joins.join(libraries_path(*path)));
      set.class_path.push_back(target);
      auto url = json::text_member(*artifact, "url");
      if (!url) return fail(std::string(kLibraryUrlMissing));
      set.files.push_back(FileSpec{std::string(*url), target.string(), optional_sha1(*artifact),
                                   json::uint_member(*artifact, "size").value_or(0)});
    } else if (auto name = json::text_member(entry, "name"); name && !downloads) {
      // Reached only without a downloads member: an entry that has one but no artifact path gets
      // no main jar guessed from its name.
      std::vector<std::string_view> parts;
      std::string_view text = *name;
      for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      // The parts become folder and file names, so an empty one or one with a slash is refused.
      // "a:b:" fails too, as its third part is empty.
      bool valid = parts.size() >= 3 && parts.size() <= 4;
      for (auto part : parts)
        if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) valid = false;
      if (!valid) return fail(std::string(kLibraryCoordinateInvalid));
      std::string group(parts[0]);
      // Only the group's dots become folders: "com.example:tool:1.0:natives" gives
      // "com/example/tool/1.0/tool-1.0-natives.jar".
      std::replace(group.begin(), group.end(), '.', '/');
      std::string relative = group + "/" + std::string(parts[1]) + "/" + std::string(parts[2]) +
                             "/" + std::string(parts[1]) + "-" + std::string(parts[2]);
      if (parts.size() == 4) relative += "-" + std::string(parts[3]);
      relative += ".jar";
      KS_TRY_ASSIGN(fs::path target, joins.join(libraries_path(relative)));
      set.class_path.push_back(target);
      // Slashes at the end are dropped below, so exactly one stands between base and path.
      std::string base = std::string(kOfficialLibraryBase);
      if (auto url = json::text_member(entry, "url")) base = std::string(*url);
      while (!base.empty() && base.back() == '/') base.pop_back();
      set.files.push_back(FileSpec{base + "/" + relative, target.string(), std::nullopt});
    }

    // Not an alternative to the branches above: one entry may give a main jar and a native jar.
    const json::value* natives = json::member(entry, "natives");
    if (auto named = natives ? json::text_member(*natives, system.natives_key) : std::nullopt) {
      std::string classifier(*named);
      // The classifier may leave the word size open: "x-${arch}" is looked up as "x-64".
      replace_all(classifier, "${arch}", "64");
      const json::value* classifiers =
          downloads ? json::member(*downloads, "classifiers") : nullptr;
      // A classifier that is not listed, or has no path, adds nothing; one with a path but no
      // address is an error.
      const json::value* native = classifiers ? json::member(*classifiers, classifier) : nullptr;
      if (auto path = native ? json::text_member(*native, "path") : std::nullopt) {
        KS_TRY_ASSIGN(fs::path target, joins.join(libraries_path(*path)));
        set.natives.push_back(target);
        auto url = json::text_member(*native, "url");
        if (!url) return fail(std::string(kNativeUrlMissing));
        set.files.push_back(FileSpec{std::string(*url), target.string(), optional_sha1(*native),
                                     json::uint_member(*native, "size").value_or(0)});
      }
    }
  }
  return set;
}

}  // namespace game::versions
