/*
 * Installs one project from the Modrinth catalogue, plus the projects it requires, into a folder
 * of a game instance. The project id is either handed in or taken from the first search hit, and
 * its title is fetched for the closing sentence. From there a queue of project ids drives the
 * work: each round asks for the versions that fit the loader and game version, downloads one file
 * of the first version listed, and queues required dependencies not seen before. The helpers build
 * request addresses and read JSON members that may be absent or of another type.
 */
#include "core/game/modrinth_install.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "core/game/companion_mod.h"
#include "core/state/ascii.h"
#include "core/state/downloads.h"
#include "core/state/http_transport.h"
#include "core/state/sentences.h"
#include "core/state/service_addresses.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace modrinth {
namespace {

// Dependencies are followed this far at most, so a cycle or a long chain in
// the catalogue cannot keep an install going.
constexpr std::size_t kMaxProjects = 16;

// Percent-encodes each byte outside the unreserved set, so a space becomes %20 and a two-byte é
// becomes %C3%A9. The loop variable is unsigned because std::isalnum and the digit index both need
// a non-negative value.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string api(std::string_view path) { return "https://" + std::string(services::kModrinthApiHost) + "/v2" + std::string(path); }

// Returns a pointer into `value`, or null when it is no object, the key is absent or the member is
// no string. The pointer is good only while that JSON document lives unchanged.
const std::string* text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A file name from the catalogue that names exactly one file in the folder.
bool plain_file_name(std::string_view name) {
  // The length 3 is spelled out because the set of refused characters ends in a NUL, at which a
  // view built from the bare literal would stop.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// The strings come by value so that they live in the coroutine frame across suspensions; `state`
// is a reference and must outlive the coroutine.
boost::asio::awaitable<Result<std::string>> install_for_instance(AppState& state, std::string instance_id,
                                                                 std::string content_kind, std::string search,
                                                                 CancelFlag cancel,
                                                                 std::optional<std::string> project_id) {
  // An empty flag means the install cannot be cancelled.
  auto cancelled = [&] { return cancel && cancel->load(); };
  KS_CO_TRY_ASSIGN(model::Instance instance, state.instance(instance_id));
  KS_CO_TRY_ASSIGN(http_transport::Client client, http_transport::state_client(state.http_client()));
  KS_CO_TRY_ASSIGN(std::string game_version, vantlock_game::base_mc(state, instance));
  const std::string loader = ascii::lower(instance.loader);

  if (!project_id) {
    const std::string search_url = api("/search?limit=1&query=" + escaped(search));
    KS_CO_TRY_ASSIGN(json found, co_await network::get_json(client, search_url));
    const json* hits = found.is_object() && found.contains("hits") ? &found["hits"] : nullptr;
    const std::string* first = hits && hits->is_array() && !hits->empty() ? text_member(hits->front(), "project_id") : nullptr;
    if (!first) co_return fail(minecraft::fill(kNothingFound, {search}));
    project_id = *first;
  }
  const std::string project_url = api("/project/" + escaped(*project_id));
  KS_CO_TRY_ASSIGN(json project, co_await network::get_json(client, project_url));
  const std::string* title = text_member(project, "title");
  if (!title) co_return fail(std::string(kCatalogueAnswerInvalid));
  const std::string project_title = *title;

  const fs::path folder = fs::path(instance.game_dir) / content_kind;
  // Both filters are JSON lists in text form: the loader fabric gives ["fabric"], sent as
  // %5B%22fabric%22%5D.
  const std::string filters = "?loaders=" + escaped(json::array({loader}).dump()) +
                              "&game_versions=" + escaped(json::array({game_version}).dump());
  std::deque<std::string> pending = {*project_id};
  // An id enters `seen` when it is queued, not when it is downloaded, so two projects needing the
  // same library queue it once. The first project counts towards kMaxProjects, which leaves room
  // for fifteen dependencies.
  std::set<std::string> seen = {*project_id};
  std::size_t written = 0;
  while (!pending.empty()) {
    if (cancelled()) co_return fail(std::string(kCancelled));
    const std::string current = pending.front();
    pending.pop_front();
    const std::string versions_url = api("/project/" + escaped(current) + "/version" + filters);
    KS_CO_TRY_ASSIGN(json versions, co_await network::get_json(client, versions_url));
    if (!versions.is_array()) co_return fail(std::string(kVersionListInvalid));
    if (versions.empty()) co_return fail(minecraft::fill(kNoFittingVersion, {game_version}));
    const json& version = versions.front();
    const json* files = version.is_object() && version.contains("files") ? &version["files"] : nullptr;
    if (!files || !files->is_array() || files->empty()) co_return fail(std::string(kCatalogueAnswerInvalid));
    // The first file is the fallback; a file marked primary takes its place, and the last such
    // mark wins.
    const json* chosen = &files->front();
    for (const json& file : *files)
      if (file.is_object() && file.value("primary", false)) chosen = &file;
    const std::string* url = text_member(*chosen, "url");
    const std::string* name = text_member(*chosen, "filename");
    const json* hashes = chosen->is_object() && chosen->contains("hashes") ? &(*chosen)["hashes"] : nullptr;
    const std::string* sha1 = hashes ? text_member(*hashes, "sha1") : nullptr;
    if (!url || !name || !plain_file_name(*name)) co_return fail(std::string(kCatalogueAnswerInvalid));
    const fs::path target = folder / *name;
    std::optional<std::string> expected;
    if (sha1) expected = *sha1;
    KS_CO_TRY(co_await network::download(client, *url, target, expected, cancel));
    ++written;

    if (const json* dependencies = version.contains("dependencies") ? &version["dependencies"] : nullptr;
        dependencies && dependencies->is_array()) {
      for (const json& dependency : *dependencies) {
        const std::string* kind = text_member(dependency, "dependency_type");
        const std::string* id = text_member(dependency, "project_id");
        if (kind && *kind == "required" && id && seen.size() < kMaxProjects && seen.insert(*id).second)
          pending.push_back(*id);
      }
    }
  }
  co_return minecraft::fill(kInstalled, {project_title, content_kind, std::to_string(written)});
}

}  // namespace modrinth
