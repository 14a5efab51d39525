/*
 * Turns a filter given as JSON into a catalogue search and, when an instance is named, narrows the
 * answer to projects with a version that fits it. filter_from checks the shape of the filter, and
 * search checks its values before anything is sent. The catalogue first filters by facets; then
 * four concurrent workers look up each returned hit and share their findings through one Checks
 * object. The surviving hits, the installed content and a notice are written into the catalogue's
 * own answer. mod_catalog_search is the entry that refuses early when there is no connection.
 */
#include "core/content/catalog/catalog_search.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/json_fields.h"
#include "core/base/utf8.h"
#include "core/content/catalog/catalog_client.h"
#include "core/content/catalog/environment.h"
#include "core/content/catalog/inventory.h"
#include "core/game/install/install_pipeline.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"

namespace content::catalog {
namespace {

// Compared with the UTF-8 length of the query as given, before it is trimmed, so surrounding
// spaces count too.
constexpr std::size_t kMaxQueryChars = 120;
// Inclusive: 9900 is accepted and 9901 refused.
constexpr std::uint32_t kMaxOffset = 9900;
// Also bounds the cost of a search in an instance, as every returned hit is looked up separately.
constexpr std::uint32_t kPageSize = 16;

// The chosen value goes into the request path without encoding, so it must be one of these words.
constexpr std::string_view kSorts[] = {"relevance", "downloads", "follows", "newest", "updated"};
// The empty entry lets a search without a category pass; it adds no facet. The list is shared by
// all kinds, so whether a category suits the kind is not checked.
constexpr std::string_view kCategories[] = {"",
                                            "optimization",
                                            "adventure",
                                            "decoration",
                                            "equipment",
                                            "library",
                                            "magic",
                                            "management",
                                            "technology",
                                            "utility",
                                            "worldgen",
                                            "realistic",
                                            "semi-realistic",
                                            "cartoon",
                                            "fantasy",
                                            "vanilla-like",
                                            "potato",
                                            "low",
                                            "medium",
                                            "high",
                                            "screenshot",
                                            "pbr",
                                            "simplistic",
                                            "themed",
                                            "16x",
                                            "32x",
                                            "64x",
                                            "128x",
                                            "256x"};

// Taking the array by reference lets its length be deduced. The match is exact, including case.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Builds one inner array of the facets parameter. Modrinth treats the terms inside a group as
// alternatives and requires every group to match, so separate conditions need separate groups.
json::array group(std::initializer_list<std::string> terms) {
  json::array out;
  for (const auto& term : terms) out.emplace_back(term);
  return out;
}

// The checks of one search: hits by position, kept or not, and the first failure.
// The workers may run on different threads of the event loop.
struct Checks {
  // Borrowed from the frame of search, which waits for the workers before it lets go of the array.
  // It is read without the lock because it does not change while they run.
  const json::array* hits = nullptr;
  std::mutex mutex;
  // Adjacent entries of a vector<bool> share storage, so even writes to different positions need
  // the mutex.
  std::vector<bool> keep;
  std::size_t next = 0;
  std::optional<std::string> failure;

  // Hands out each position once, so no two workers check the same hit. With two hits and four
  // workers, two workers finish at once.
  std::optional<std::size_t> take() {
    std::lock_guard lock(mutex);
    if (next >= hits->size()) return std::nullopt;
    return next++;
  }
  void failed(std::string text) {
    std::lock_guard lock(mutex);
    // Later failures are dropped; the search can report just one.
    if (!failure) failure = std::move(text);
  }
  void kept(std::size_t at, bool keep_it) {
    // The position must come from take, and keep must already have as many entries as there are
    // hits.
    std::lock_guard lock(mutex);
    keep[at] = keep_it;
  }
};

// Runs until no position is left. The environment is a reference into the caller's frame, so the
// caller must await the worker and not detach it.
boost::asio::awaitable<void> check_worker(state::AppState& state, std::shared_ptr<Checks> checks,
                                          const Environment& environment, std::string kind) {
  while (std::optional<std::size_t> at = checks->take()) {
    const json::value& hit = (*checks->hits)[*at];
    auto id = json::text_member(hit, "project_id");
    if (!hit.is_object() || !id) {
      checks->failed(std::string(kHitWithoutId));
      // A failure does not stop the loop: the remaining hits are still looked up, although the
      // search will end in an error.
      continue;
    }
    // No lock is held across this wait, so a slow lookup delays one worker and leaves the others
    // free to take further hits.
    auto compatible = co_await compatible_version(state, std::string(*id), environment.game_version,
                                                  environment.loaders, kind);
    if (!compatible) {
      checks->failed(compatible.error());
      continue;
    }
    // A lookup that succeeds without finding a version is no failure; the hit is merely left out.
    checks->kept(*at, compatible->has_value());
  }
}

}  // namespace

// Accepts an object with named members or an array with the values in the order of kMembers. The
// first problem found is returned and no partial filter gets out.
Result<Filter> filter_from(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Filter";
  // The order matters three times: it is the order of the array form, the case numbers in
  // read_member follow it, and the check for missing members starts at index 2.
  static constexpr std::array<std::string_view, 6> kMembers = {"kind",     "instance_id", "query",
                                                               "category", "sort",        "offset"};
  const base::Context context;
  Filter filter;
  // One member by its place in kMembers.
  auto read_member = [&](std::size_t field, const json::value& member) -> Result<void> {
    switch (field) {
      case 0:
        return base::read(context, member, filter.kind);
      case 1:
        // Null means that no instance is chosen, the same as leaving the member out of an object.
        if (member.is_null()) {
          filter.instance_id.reset();
          return {};
        } else {
          std::string id;
          KS_TRY(base::read(context, member, id));
          filter.instance_id = std::move(id);
          return {};
        }
      case 2:
        return base::read(context, member, filter.query);
      case 3:
        return base::read(context, member, filter.category);
      case 4:
        return base::read(context, member, filter.sort);
      default:
        return base::read(context, member, filter.offset);
    }
  };
  if (const json::array* values = value.if_array()) {
    // Five values give "invalid length 5, expected struct Filter with 6 elements"; seven give
    // "invalid length 7, expected fewer elements in array".
    if (values->size() != kMembers.size())
      return fail("invalid length " + std::to_string(values->size()) + ", expected " +
                  (values->size() < kMembers.size() ? std::string(kRecord) + " with 6 elements"
                                                    : std::string("fewer elements in array")));
    for (std::size_t i = 0; i < kMembers.size(); ++i) KS_TRY(read_member(i, (*values)[i]));
    return filter;
  }
  const json::object* object = value.if_object();
  if (!object) return fail(context.mismatch(value, kRecord));
  std::array<bool, 6> given{};
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const auto known = std::find(kMembers.begin(), kMembers.end(), key);
    // An unknown name is refused and not skipped, and the message lists the accepted names in
    // backquotes.
    if (known == kMembers.end()) {
      std::string detail = "unknown field `" + std::string(key) + "`, expected one of ";
      for (std::size_t i = 0; i < kMembers.size(); ++i)
        detail.append(i ? ", `" : "`").append(kMembers[i]).append("`");
      return fail(std::move(detail));
    }
    const auto field = static_cast<std::size_t>(known - kMembers.begin());
    KS_TRY(read_member(field, member.value()));
    given[field] = true;
  }
  // The first two members, kind and instance_id, may be absent and then keep the defaults of
  // Filter; the other four are required. In the array form all six must be present.
  for (std::size_t i = 2; i < kMembers.size(); ++i)
    if (!given[i]) return fail(context.missing(value, kMembers[i], kRecord));
  return filter;
}

// Refuses bad values before any request, then builds the facets from the general to the specific.
boost::asio::awaitable<Result<json::value>> search(state::AppState& state, Filter filter) {
  if (base::utf8::length(filter.query) > kMaxQueryChars || !listed(kSorts, filter.sort) ||
      filter.offset > kMaxOffset)
    co_return fail(std::string(kBadFilter));
  KS_CO_TRY_ASSIGN(std::string type, content_type(filter.kind));
  if (!listed(kCategories, filter.category)) co_return fail(std::string(kBadCategory));

  json::array facets;
  facets.push_back(group({facet("project_type", type)}));
  // Leaves out mods that do not run on the client; other kinds get no such condition.
  if (filter.kind == "mods")
    facets.push_back(group({"client_side:required", "client_side:optional"}));
  // An empty id counts as no instance: the search is then not limited by version or loader, and
  // the hits are passed on unchecked.
  const bool for_instance = filter.instance_id && !filter.instance_id->empty();
  std::optional<Environment> environment;
  json::value installed = json::array();
  if (for_instance) {
    KS_CO_TRY_ASSIGN(Environment found,
                     content_environment(state, *filter.instance_id, filter.kind));
    // Having no usable loader is answered with a notice and an empty list, not an error, and
    // without asking the catalogue. This is the one answer with compatible set to false.
    if (found.loaders.empty()) {
      json::object notice;
      notice["hits"] = json::array();
      notice["total_hits"] = 0;
      notice["source"] = "modrinth";
      notice["notice"] = filter.kind == "shaders" ? kNoShaderLoaderNotice : kNoModLoaderNotice;
      notice["shader_loaders"] = json::array();
      notice["installed"] = json::array();
      notice["compatible"] = false;
      co_return json::value(std::move(notice));
    }
    facets.push_back(group({facet("versions", found.game_version)}));
    // The loaders share one group, so a project made for any one of them matches.
    json::array loaders;
    for (const auto& loader : found.loaders) loaders.emplace_back(facet("categories", loader));
    facets.push_back(std::move(loaders));
    KS_CO_TRY_ASSIGN(std::vector<LocalMod> mods,
                     inventory_kind(state, *filter.instance_id, filter.kind));
    installed = to_json(mods);
    // The move comes last because the facets above still read from found.
    environment = std::move(found);
  }
  if (!filter.category.empty()) facets.push_back(group({facet("categories", filter.category)}));

  // The query and the facets are free text or JSON and must be encoded; the sort word has been
  // checked against kSorts and the rest are numbers.
  std::string path = "/search?query=" + encode(base::utf8::trim(filter.query)) +
                     "&facets=" + encode(json::compact(facets)) + "&index=" + filter.sort +
                     "&offset=" + std::to_string(filter.offset) +
                     "&limit=" + std::to_string(kPageSize);
  KS_CO_TRY_ASSIGN(json::value answer, co_await api(state, std::move(path)));
  // An answer that is not an object is replaced by an empty one, so the fields below can still be
  // set.
  if (!answer.is_object()) answer = json::object();
  json::object& out = answer.as_object();

  // The catalogue matches version and loader separately, so a project may have one file for the
  // version and another for the loader. Each hit is therefore checked for a single version that
  // fits both.
  if (environment) {
    json::array hits;
    if (const json::value* listed_hits = out.if_contains("hits");
        listed_hits && listed_hits->is_array())
      hits = listed_hits->get_array();
    auto checks = std::make_shared<Checks>();
    checks->hits = &hits;
    // Has to happen before the workers start. Entries begin as false, so a hit is dropped unless a
    // worker has confirmed it.
    checks->keep.assign(hits.size(), false);
    using namespace boost::asio::experimental::awaitable_operators;
    auto worker = [&] { return check_worker(state, checks, *environment, filter.kind); };
    // Waits for all four. Workers report failures through checks and return normally, so one
    // failed lookup does not cancel the others.
    co_await (worker() && worker() && worker() && worker());
    // One failed lookup fails the whole search, as a shortened list would look like a complete
    // one.
    if (checks->failure) co_return fail(std::move(*checks->failure));
    json::array kept;
    // Goes by position, so the catalogue's ranking survives whatever order the lookups finished
    // in: with keep as true, false, true, hits 0 and 2 remain in that order.
    for (std::size_t i = 0; i < hits.size(); ++i)
      if (checks->keep[i]) kept.push_back(std::move(hits[i]));
    // Only the list is replaced. total_hits keeps the catalogue's count, so a page may hold fewer
    // than 16 hits, or none, while later pages still have some.
    out["hits"] = std::move(kept);
  }
  json::array shader_loaders;
  if (environment && filter.kind == "shaders")
    for (const auto& loader : environment->loaders) shader_loaders.emplace_back(loader);
  // Set for every kind, and empty unless shaders were searched for an instance.
  out["shader_loaders"] = std::move(shader_loaders);
  out["source"] = "modrinth";
  out["compatible"] = true;
  out["installed"] = std::move(installed);
  out["notice"] = kNotice;
  co_return std::move(answer);
}

boost::asio::awaitable<Result<json::value>> mod_catalog_search(state::AppState& state,
                                                               Filter filter) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  // Checked before the filter's values, so without a connection even a bad filter gets the offline
  // sentence.
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  co_return co_await search(state, std::move(filter));
}

}  // namespace content::catalog
