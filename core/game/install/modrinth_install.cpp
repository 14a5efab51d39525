/*
 * Turns a search text or a project id into files in one content folder of an instance. The project
 * is settled first and its title read; then a queue of project ids is worked off in order. Each
 * round asks for the versions that fit the loader and the game version, takes the first, downloads
 * one file of it and queues its required dependencies. The cancel flag is looked at between rounds
 * and also handed to the download. An error ends the install at once, and files of earlier rounds
 * stay in the folder.
 */
#include "core/game/install/modrinth_install.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <set>

#include "core/game/install/companion_mod.h"
#include "core/state/ascii.h"
#include "core/state/downloads.h"
#include "core/state/http_transport.h"
#include "core/state/json.h"
#include "core/state/sentences.h"
#include "core/state/service_addresses.h"

namespace fs = std::filesystem;

namespace modrinth {
namespace {

// Dependencies are followed this far at most, so a cycle or a long chain in
// the catalogue cannot keep an install going.
constexpr std::size_t kMaxProjects = 16;

// Percent-encodes byte by byte, so one UTF-8 character can become several escapes. A space (0x20)
// gives "%20": 0x20 >> 4 is 2 and 0x20 & 15 is 0. Reading the bytes as unsigned keeps the table
// index within 0 to 15.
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

std::string api(std::string_view path) {
  return "https://" + std::string(services::kModrinthApiHost) + "/v2" + std::string(path);
}

// A file name from the catalogue that names exactly one file in the folder.
bool plain_file_name(std::string_view name) {
  // The explicit length 3 makes the NUL one of the refused characters; as a plain literal the set
  // would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> install_for_instance(
    AppState& state, std::string instance_id, std::string content_kind, std::string search,
    CancelFlag cancel, std::optional<std::string> project_id) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  KS_CO_TRY_ASSIGN(model::Instance instance, state.instance(instance_id));
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  KS_CO_TRY_ASSIGN(std::string game_version, vantlock_game::base_mc(state, instance));
  const std::string loader = ascii::lower(instance.loader);

  if (!project_id) {
    const std::string search_url = api("/search?limit=1&query=" + escaped(search));
    KS_CO_TRY_ASSIGN(json::value found, co_await network::get_json(client, search_url));
    const json::array* hits = json::array_member(found, "hits");
    // A missing list and an empty one end the same way, in the nothing-found sentence; front() is
    // reached only when there is an entry.
    auto first =
        hits && !hits->empty() ? json::text_member(hits->front(), "project_id") : std::nullopt;
    if (!first) co_return fail(minecraft::fill(kNothingFound, {search}));
    project_id = std::string(*first);
  }
  const std::string project_url = api("/project/" + escaped(*project_id));
  KS_CO_TRY_ASSIGN(json::value project, co_await network::get_json(client, project_url));
  auto title = json::text_member(project, "title");
  if (!title) co_return fail(std::string(kCatalogueAnswerInvalid));
  const std::string project_title(*title);

  const fs::path folder = fs::path(instance.game_dir) / content_kind;
  // Both filters are JSON arrays written as text and then escaped: the loader fabric gives
  // ["fabric"], sent as %5B%22fabric%22%5D.
  const std::string filters = "?loaders=" + escaped(json::compact(json::array{loader})) +
                              "&game_versions=" + escaped(json::compact(json::array{game_version}));
  // The first project counts as seen from the start, so a dependency leading back to it is not
  // queued again.
  std::deque<std::string> pending = {*project_id};
  std::set<std::string> seen = {*project_id};
  std::size_t written = 0;
  while (!pending.empty()) {
    if (cancelled()) co_return fail(std::string(kCancelled));
    const std::string current = pending.front();
    pending.pop_front();
    const std::string versions_url = api("/project/" + escaped(current) + "/version" + filters);
    KS_CO_TRY_ASSIGN(json::value versions, co_await network::get_json(client, versions_url));
    const json::array* listed = versions.if_array();
    if (!listed) co_return fail(std::string(kVersionListInvalid));
    if (listed->empty()) co_return fail(minecraft::fill(kNoFittingVersion, {game_version}));
    const json::value& version = listed->front();
    const json::array* files = json::array_member(version, "files");
    if (!files || files->empty()) co_return fail(std::string(kCatalogueAnswerInvalid));
    // The last file marked primary, else the first; a mark that is not a
    // boolean makes the answer unusable.
    const json::value* chosen = &files->front();
    for (const json::value& file : *files) {
      if (!file.is_object()) continue;
      const json::value* primary = json::member(file, "primary");
      if (!primary) continue;
      if (!primary->is_bool()) co_return fail(std::string(kCatalogueAnswerInvalid));
      if (primary->get_bool()) chosen = &file;
    }
    auto url = json::text_member(*chosen, "url");
    auto name = json::text_member(*chosen, "filename");
    const json::value* hashes = json::member(*chosen, "hashes");
    auto sha1 = hashes ? json::text_member(*hashes, "sha1") : std::nullopt;
    if (!url || !name || !plain_file_name(*name))
      co_return fail(std::string(kCatalogueAnswerInvalid));
    // Joined only after the name has passed plain_file_name; a name with a separator could lead
    // out of the folder.
    const fs::path target = folder / std::string(*name);
    std::optional<std::string> expected;
    // A file without a sha1 is still accepted; the download then gets an empty optional.
    if (sha1) expected = std::string(*sha1);
    KS_CO_TRY(co_await network::download(client, std::string(*url), target, expected, cancel));
    ++written;

    if (const json::array* dependencies = json::array_member(version, "dependencies")) {
      for (const json::value& dependency : *dependencies) {
        auto kind = json::text_member(dependency, "dependency_type");
        auto id = json::text_member(dependency, "project_id");
        // The size is tested before the insert, so the limit of 16 includes the first project and
        // leaves room for 15 dependencies; further ones are left out without an error. insert
        // answers false for an id already seen, which keeps a shared dependency from being fetched
        // twice.
        if (kind && *kind == "required" && id && seen.size() < kMaxProjects &&
            seen.insert(std::string(*id)).second)
          pending.push_back(std::string(*id));
      }
    }
  }
  co_return minecraft::fill(kInstalled, {project_title, content_kind, std::to_string(written)});
}

}  // namespace modrinth
