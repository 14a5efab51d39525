#include "core/content/catalog/by_name_install.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/catalog/catalog_install.h"
#include "core/content/catalog/environment.h"
#include "core/content/folders/instance_content.h"
#include "core/game/install/companion_base_version.h"
#include "core/game/install/companion_ensure.h"
#include "core/game/install/install_pipeline.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"

namespace fs = std::filesystem;

namespace content::catalog::modrinth {
namespace {

constexpr std::size_t kMaxQueryChars = 120;
constexpr std::size_t kMaxFileNameBytes = 180;
constexpr std::size_t kIdPrefixBytes = 8;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The last component of `name` read as a path, if it has one.
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  while (!name.empty()) {
    const auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

boost::asio::awaitable<Result<json::value>> search(state::AppState& state, std::string query,
                                                   std::string kind, std::uint32_t limit) {
  const std::string trimmed(base::utf8::trim(query));
  if (trimmed.empty() || base::utf8::length(trimmed) > kMaxQueryChars)
    co_return fail(std::string(kBadQuery));
  KS_CO_TRY_ASSIGN(std::string type, project_type(kind));
  const std::string facets =
      json::compact(json::array{json::array{json::value("project_type:" + type)}});
  limit = std::clamp<std::uint32_t>(limit, 1, 20);
  std::string url = content::catalog::base_address() +
                    "/search?query=" + urlencoding_lite(trimmed) +
                    "&facets=" + urlencoding_lite(facets) + "&limit=" + std::to_string(limit);
  co_return co_await api_get(state, std::move(url));
}

Result<json::value> pick_hit(const json::array& hits, std::string_view query,
                             std::optional<std::string_view> project) {
  if (project) {
    const std::string wanted(base::utf8::trim(*project));
    if (!wanted.empty()) {
      for (const json::value& hit : hits) {
        if (!hit.is_object()) continue;
        auto slug = json::text_member(hit, "slug");
        auto id = json::text_member(hit, "project_id");
        auto title = json::text_member(hit, "title");
        if ((slug && *slug == wanted) || (id && *id == wanted) ||
            (title && base::lower(*title) == base::lower(wanted)))
          return hit;
      }
      return json::value(json::object{{"slug", wanted}, {"project_id", wanted}, {"title", wanted}});
    }
  }
  const std::string lowered = base::utf8::lower(base::utf8::trim(query));
  for (const json::value& hit : hits) {
    auto slug = json::text_member(hit, "slug");
    auto title = json::text_member(hit, "title");
    if ((slug && base::lower(*slug) == base::lower(lowered)) ||
        (title && base::utf8::lower(*title) == lowered))
      return hit;
  }
  if (hits.empty()) return fail(base::fill(kNothingFound, {std::string(query)}));
  return hits.front();
}

std::vector<std::string> loader_facet(std::string_view loader, std::string_view kind) {
  if (kind != "mods") return {"minecraft"};
  const std::string lowered = base::lower(loader);
  if (lowered.find("fabric") != std::string::npos) return {"fabric"};
  if (lowered.find("quilt") != std::string::npos) return {"quilt", "fabric"};
  if (lowered.find("neoforge") != std::string::npos) return {"neoforge"};
  if (lowered.find("forge") != std::string::npos) return {"forge"};
  return {"minecraft"};
}

Result<json::value> primary_file(const json::value& version) {
  const json::array* files = json::array_member(version, "files");
  if (!files) return fail(std::string(kNoFilesList));
  if (files->empty()) return fail(std::string(kNoFiles));
  for (const json::value& file : *files) {
    const json::value* primary = json::member(file, "primary");
    if (primary && primary->is_bool() && primary->get_bool()) return file;
  }
  return files->front();
}

Result<std::string> safe_filename(std::string_view name) {
  if (!base::utf8::valid(name)) return fail(std::string(folders::kBadName));
  auto component = last_component(name);
  if (!component) return fail(std::string(folders::kBadName));
  if (component->empty() || component->starts_with('.') ||
      component->find_first_of("/\\") != std::string_view::npos ||
      component->size() > kMaxFileNameBytes)
    return fail(std::string(kUnsafeFileName));
  for (std::size_t at = 0; at < component->size();)
    if (is_control(base::utf8::next(*component, at))) return fail(std::string(kUnsafeFileName));
  return std::string(*component);
}

bool valid_sha1(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string download_name(std::string_view project_id, std::string_view safe_name) {
  std::string prefix;
  for (char c : project_id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (plain && prefix.size() < kIdPrefixBytes) prefix.push_back(c);
  }
  return prefix + "-" + std::string(safe_name);
}

boost::asio::awaitable<Result<std::string>> install_for_instance(
    state::AppState& state, std::string instance_id, std::string kind, std::string query,
    std::optional<std::string> project, base::CancelFlag cancel) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  KS_CO_TRY(project_type(kind));
  if (cancelled()) co_return fail(std::string(game::install::kCancelled));

  std::vector<std::string> loaders;
  if (kind == "shaders") {
    KS_CO_TRY_ASSIGN(loaders, content::folders::shader_loaders(state, instance));
    if (loaders.empty()) co_return fail(std::string(catalog::kNoShaderLoader));
  } else {
    loaders = loader_facet(instance.loader, kind);
  }
  auto base = game::install::base_mc(state, instance);
  const std::string game_version = base ? *base : instance.version;

  json::value hit;
  const std::string named = project ? std::string(base::utf8::trim(*project)) : std::string();
  if (!named.empty()) {
    std::string url = content::catalog::base_address() + "/project/" + urlencoding_lite(named);
    auto direct = co_await api_get(state, std::move(url));
    if (direct) {
      hit = std::move(*direct);
    } else {
      KS_CO_TRY_ASSIGN(json::value found, co_await search(state, query, kind, 10));
      const json::array* hits = json::array_member(found, "hits");
      KS_CO_TRY_ASSIGN(hit, pick_hit(hits ? *hits : json::array(), query, named));
    }
  } else {
    KS_CO_TRY_ASSIGN(json::value found, co_await search(state, query, kind, 10));
    const json::array* hits = json::array_member(found, "hits");
    KS_CO_TRY_ASSIGN(hit, pick_hit(hits ? *hits : json::array(), query, std::nullopt));
  }
  auto id = json::text_member(hit, "id");
  if (!id) id = json::text_member(hit, "project_id");
  if (!id) co_return fail(std::string(kNoProjectId));
  const std::string project_id(*id);
  std::string title = query;
  if (auto t = json::text_member(hit, "title")) {
    title = std::string(*t);
  } else if (auto slug = json::text_member(hit, "slug")) {
    title = std::string(*slug);
  }

  KS_CO_TRY_ASSIGN(json::value version,
                   co_await resolve_version(state, project_id, game_version, loaders, kind));
  KS_CO_TRY_ASSIGN(json::value file, primary_file(version));
  auto url = json::text_member(file, "url");
  if (!url) co_return fail(std::string(kNoUrl));
  auto filename = json::text_member(file, "filename");
  KS_CO_TRY_ASSIGN(std::string name, safe_filename(filename ? *filename : "content.bin"));
  const std::string lowered = base::lower(name);
  if (kind == "mods" && !lowered.ends_with(".jar")) co_return fail(std::string(kModNotJar));
  if (kind == "resources" && !lowered.ends_with(".zip") && !lowered.ends_with(".jar"))
    co_return fail(std::string(kPackNotZip));
  const json::value* hashes = json::member(file, "hashes");
  auto sha1 = hashes ? json::text_member(*hashes, "sha1") : std::nullopt;
  if (!sha1 || !valid_sha1(*sha1)) co_return fail(std::string(kNoValidSha1));

  const fs::path folder = state.data_dir() / "downloads" / "modrinth";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) co_return fail(base::fs_error_text(error));
  KS_CO_TRY_ASSIGN(fs::path target, base::safe_relative(folder, download_name(project_id, name)));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  KS_CO_TRY(co_await net::download(client, std::string(*url), target,
                                   std::string(base::lower(*sha1)), cancel));
  if (cancelled()) {
    fs::remove(target, error);
    co_return fail(std::string(game::install::kCancelled));
  }
  auto work = [&state, instance_id, kind, path = target.string()] {
    return content::folders::import(state, instance_id, kind, {path});
  };
  KS_CO_TRY_ASSIGN(std::uint64_t imported, co_await base::blocking(std::move(work)));
  fs::remove(target, error);
  co_return base::fill(kInstalled, {title, std::string(content::catalog::kind_folder(kind)),
                                    std::to_string(imported)});
}

boost::asio::awaitable<Result<json::value>> modrinth_search(state::AppState& state,
                                                            std::string query, std::string kind) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  co_return co_await search(state, std::move(query), std::move(kind), 12);
}

boost::asio::awaitable<Result<std::string>> modrinth_install(state::AppState& state, std::string id,
                                                             std::string kind, std::string query,
                                                             std::optional<std::string> project) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  base::AsyncMutex::Guard held = co_await state.operation_lock().lock();
  // Nobody else holds this flag: a by-name install cannot be cancelled from outside.
  base::CancelFlag never = std::make_shared<std::atomic<bool>>(false);
  co_return co_await install_for_instance(state, std::move(id), std::move(kind), std::move(query),
                                          std::move(project), never);
}

}  // namespace content::catalog::modrinth
