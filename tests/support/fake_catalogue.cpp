/*
 * Plays a mod catalogue's API and file hosts from projects declared by the test. The constructor
 * points both hosts at answer(), which builds each reply from projects_ at the time of the
 * request, so projects can be added at any moment. File requests are settled first, then a chosen
 * trouble replaces every API reply, and only then is the path matched to an endpoint. One mutex
 * guards the projects, settings and counters, and is let go only while a version list is being
 * delayed. The request log of fake_ supplies the counts and targets that tests check.
 */
#include "tests/support/fake_catalogue.h"

#include <thread>

#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game_service.h"

namespace test_support {
namespace {

const std::string kApiHost(net::kModrinthApiHost);
const std::string kCdnHost(net::kModrinthCdnHost);

FakeRoute json_route(const json::value& value) {
  return {.body = json::compact(value), .content_type = "application/json"};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %5B%22a%22%5D into ["a"]. A percent sign without two hex digits after it is kept as it is,
// and so is a plus sign.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The query's parameters, decoded.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A name without an equals sign gets an empty value, and a repeated name keeps its last value.
    out[percent_decoded(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Whether `wanted` (a JSON array of texts, or nothing) shares a text with `have`.
bool shares(const std::optional<std::string>& wanted, const std::vector<std::string>& have) {
  // A missing filter accepts everything, while one that isn't a JSON array, or is an empty array,
  // matches nothing.
  if (!wanted) return true;
  auto list = base::parse(*wanted);
  if (!list || !list->is_array()) return false;
  for (const json::value& item : list->get_array())
    for (const std::string& one : have)
      if (item.is_string() && item.get_string() == one) return true;
  return false;
}

}  // namespace

json::value requires_project(std::string_view project_id,
                             std::optional<std::string_view> version_id, std::string_view type) {
  json::object out;
  out["project_id"] = project_id;
  // Without a version the member is still written, as null.
  out["version_id"] = version_id ? json::value(*version_id) : json::value();
  out["dependency_type"] = type;
  return out;
}

namespace {

std::pair<std::string, std::string> host_and_path(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  const auto slash = url.find('/');
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

// The hosts of the two reachability probes are included, so that go_offline() can change their
// answers too.
std::vector<std::string> catalogue_hosts() {
  std::vector<std::string> hosts = {kApiHost, kCdnHost};
  for (std::string_view probe : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld})
    hosts.push_back(host_and_path(probe).first);
  return hosts;
}

}  // namespace

FakeCatalogue::FakeCatalogue() : fake_(catalogue_hosts()) {
  serve_online(fake_);
  fake_.respond_to_host(kApiHost, [this](const LoggedRequest& request) { return answer(request); });
  fake_.respond_to_host(kCdnHost, [this](const LoggedRequest& request) { return answer(request); });
  endpoints_ = std::make_unique<TestEndpoints>(fake_);
}

FakeCatalogue::~FakeCatalogue() = default;

void FakeCatalogue::add(CatalogueProject project) {
  std::lock_guard lock(mutex_);
  projects_.push_back(std::move(project));
}

// Only the two probe addresses turn to 503; the handlers of the API and file hosts stay in place.
void FakeCatalogue::go_offline() {
  for (std::string_view probe : {net::kReachabilityProbeChina, net::kReachabilityProbeWorld}) {
    auto [host, path] = host_and_path(probe);
    fake_.route(host, path, FakeRoute{.status = 503});
  }
}

// From now on a search returns exactly these hits, even an empty list, in place of ones made from
// the projects.
void FakeCatalogue::set_hits(json::array hits) {
  std::lock_guard lock(mutex_);
  hits_ = std::move(hits);
}

void FakeCatalogue::trouble(Trouble kind) {
  std::lock_guard lock(mutex_);
  trouble_ = kind;
}

// The delay is looked up by project id, so it also applies when the versions are asked for by
// slug.
void FakeCatalogue::delay_versions(std::string project_id, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[std::move(project_id)] = delay;
}

// answer() compares request addresses with this same function's result, so the two can't drift
// apart. The first file of version v1 in project p1 ends in /data/p1/versions/v1/0.
std::string FakeCatalogue::file_url(std::string_view project_id, std::string_view version_id,
                                    std::size_t index) {
  return "https://" + kCdnHost + "/data/" + std::string(project_id) + "/versions/" +
         std::string(version_id) + "/" + std::to_string(index);
}

json::value FakeCatalogue::version_json(const CatalogueProject& project,
                                        const CatalogueVersion& version) const {
  json::array files;
  for (std::size_t i = 0; i < version.files.size(); ++i) {
    const CatalogueFile& file = version.files[i];
    json::object hashes;
    // The sha1 can be left out, replaced by a given text, or computed. The sha512 always comes
    // from content, so a file whose served bytes differ from content is announced with a digest
    // that doesn't match them.
    if (!file.omit_sha1) hashes["sha1"] = file.sha1 ? *file.sha1 : sha1_hex(file.content);
    hashes["sha512"] = sha512_hex(file.content);
    files.push_back(json::object{{"url", file_url(project.id, version.id, i)},
                                 {"filename", file.filename},
                                 {"primary", file.primary},
                                 {"hashes", std::move(hashes)},
                                 {"size", file.content.size()}});
  }
  json::array games, loaders;
  for (const auto& game : version.game_versions) games.emplace_back(game);
  for (const auto& loader : version.loaders) loaders.emplace_back(loader);
  // The version id also serves as its name and number.
  return json::object{{"id", version.id},
                      {"project_id", project.id},
                      {"name", version.id},
                      {"version_number", version.id},
                      {"game_versions", std::move(games)},
                      {"loaders", std::move(loaders)},
                      {"files", std::move(files)},
                      {"dependencies", version.dependencies}};
}

// The pointer leads into projects_, which add() may reallocate, so it is good only while the
// caller holds the mutex.
const CatalogueProject* FakeCatalogue::find(std::string_view id_or_slug) const {
  for (const auto& project : projects_)
    if (project.id == id_or_slug || project.slug == id_or_slug) return &project;
  return nullptr;
}

std::optional<FakeRoute> FakeCatalogue::answer(const LoggedRequest& request) {
  // A unique_lock, because the version list below releases the mutex for its delay.
  std::unique_lock lock(mutex_);
  const std::string path = request.path;
  if (request.host == kCdnHost) {
    // /data/{project}/versions/{version}/{index}
    for (const auto& project : projects_)
      for (const auto& version : project.versions)
        for (std::size_t i = 0; i < version.files.size(); ++i)
          if ("https://" + kCdnHost + path == file_url(project.id, version.id, i)) {
            const CatalogueFile& file = version.files[i];
            // served replaces the bytes sent but not the digests or the size in version_json(),
            // which lets a test deliver altered content.
            return FakeRoute{.body = file.served ? *file.served : file.content,
                             .bytes_per_second = file.bytes_per_second};
          }
    return FakeRoute{.status = 404, .body = "no such file"};
  }

  // File requests have returned by now, so a trouble affects the API host alone.
  switch (trouble_) {
    case Trouble::kNone:
      break;
    case Trouble::kOversize:
    case Trouble::kExactlyAtCap: {
      // The body is a JSON string of total bytes, quotes included: 8,388,606 letters and two
      // quotes make 8,388,608, and kOversize adds one letter more.
      const std::size_t total = 8'388'608 + (trouble_ == Trouble::kOversize ? 1 : 0);
      return FakeRoute{.body = "\"" + std::string(total - 2, 'x') + "\"",
                       .content_type = "application/json"};
    }
    case Trouble::kForeignRedirect:
      // The target carries the query along with the path, so the redirect differs only in its
      // host.
      return FakeRoute{.redirect_to = "https://catalogue.example.net" + request.target};
    case Trouble::kNotJson:
      return FakeRoute{.body = "<html>busy</html>", .content_type = "text/html"};
    case Trouble::kTooManyRequests:
      return FakeRoute{.status = 429, .body = "{}"};
    case Trouble::kServerError:
      return FakeRoute{.status = 500, .body = "{}"};
  }

  if (!path.starts_with("/v2/")) return FakeRoute{.status = 404, .body = "{}"};
  // Drops /v2 but keeps the slash: /v2/search becomes /search.
  const std::string rest = path.substr(3);
  if (rest == "/search") {
    json::array hits;
    if (hits_) {
      hits = *hits_;
    } else {
      for (const auto& project : projects_)
        hits.push_back(json::object{{"project_id", project.id},
                                    {"slug", project.slug},
                                    {"title", project.title},
                                    {"project_type", project.project_type}});
    }
    // Counted before hits is moved into the reply. The total claims 100 more than are sent, so two
    // hits report 102.
    const std::size_t total = hits.size();
    return json_route(json::object{
        {"hits", std::move(hits)}, {"total_hits", total + 100}, {"offset", 0}, {"limit", 16}});
  }
  if (rest == "/version_files") {
    auto body = base::parse(request.body);
    // Stays empty when the body can't be parsed or has no hashes array, and unknown hashes are
    // simply absent. Files are matched by the real sha1 of content, not by an overriding sha1; if
    // several versions hold the same content, the last one wins.
    json::object found;
    const json::array* hashes = body ? json::array_member(*body, "hashes") : nullptr;
    for (const auto& project : projects_)
      for (const auto& version : project.versions)
        for (const auto& file : version.files)
          if (hashes)
            for (const json::value& hash : *hashes)
              if (hash.is_string() && hash.get_string() == sha1_hex(file.content))
                found[hash.get_string()] = version_json(project, version);
    return json_route(found);
  }
  if (rest == "/version_files/update") {
    // The newest version (last declared) of the file's project that fits the
    // loaders and game versions asked for.
    auto body = base::parse(request.body);
    const json::array* hashes = body ? json::array_member(*body, "hashes") : nullptr;
    // A key absent from the body sets no limit; an array must share at least one text with what
    // the version has.
    const auto listed = [&](const char* key, const std::vector<std::string>& have) {
      const json::array* wanted = body ? json::array_member(*body, key) : nullptr;
      if (!wanted) return true;
      for (const json::value& item : *wanted)
        for (const std::string& one : have)
          if (item.is_string() && item.get_string() == one) return true;
      return false;
    };
    // Each fitting version overwrites the one before it, so the last declared remains. If a
    // project has versions a, b and c and only a and b fit, the reply is b, whichever of the three
    // holds the file. A hash with no fitting version is left out.
    json::object latest;
    for (const auto& project : projects_)
      for (const auto& version : project.versions)
        for (const auto& file : version.files)
          if (hashes)
            for (const json::value& hash : *hashes)
              if (hash.is_string() && hash.get_string() == sha1_hex(file.content))
                for (const auto& newer : project.versions)
                  if (listed("loaders", newer.loaders) &&
                      listed("game_versions", newer.game_versions))
                    latest[hash.get_string()] = version_json(project, newer);
    return json_route(latest);
  }
  if (rest == "/projects") {
    auto query = query_of(request.target);
    json::array answered;
    json::value ids;
    if (auto it = query.find("ids"); it != query.end())
      if (auto parsed = base::parse(it->second)) ids = std::move(*parsed);
    // Rows follow the order of the ids asked for. Unknown ids are skipped, and an id given twice
    // gets two rows.
    if (ids.is_array())
      for (const json::value& id : ids.get_array())
        if (const CatalogueProject* project = id.is_string() ? find(id.get_string()) : nullptr) {
          json::object row{{"id", project->id}, {"slug", project->slug}, {"title", project->title}};
          row["icon_url"] = project->icon_url ? json::value(*project->icon_url) : json::value();
          answered.push_back(std::move(row));
        }
    return json_route(answered);
  }
  if (rest.starts_with("/version/")) {
    // Nine is the length of /version/, which leaves the bare version id.
    const std::string id = rest.substr(9);
    for (const auto& project : projects_)
      for (const auto& version : project.versions)
        if (version.id == id) return json_route(version_json(project, version));
    return FakeRoute{.status = 404, .body = "{}"};
  }
  if (rest.starts_with("/project/")) {
    std::string name = rest.substr(9);
    const bool versions = name.ends_with("/version");
    // Removes the eight characters of /version, so abc/version becomes abc.
    if (versions) name.resize(name.size() - 8);
    const CatalogueProject* project = find(name);
    if (!project) return FakeRoute{.status = 404, .body = "{}"};
    if (!versions)
      return json_route(json::object{{"id", project->id},
                                     {"slug", project->slug},
                                     {"title", project->title},
                                     {"project_type", project->project_type}});
    auto query = query_of(request.target);
    // Keeps a missing parameter apart from an empty one: shares() accepts everything for the first
    // and nothing for the second.
    auto wanted = [&](const char* key) -> std::optional<std::string> {
      auto it = query.find(key);
      if (it == query.end()) return std::nullopt;
      return it->second;
    };
    json::array listed;
    for (const auto& version : project->versions)
      if (shares(wanted("game_versions"), version.game_versions) &&
          shares(wanted("loaders"), version.loaders))
        listed.push_back(version_json(*project, version));
    std::chrono::milliseconds delay{0};
    if (auto it = delays_.find(project->id); it != delays_.end()) delay = it->second;
    // The peak is updated while the mutex is still held, so overlapping requests are all counted.
    // If two lists are already in flight, this one raises the count to three.
    most_version_lists_ = std::max(most_version_lists_, ++version_lists_in_flight_);
    // Released for the sleep so that other requests can run meanwhile; holding it would keep the
    // peak at one. The reply is already built and the delay copied, so project isn't touched after
    // this, when add() may move it.
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The counter is shared, so the lock is taken again before it goes down.
    lock.lock();
    --version_lists_in_flight_;
    return json_route(listed);
  }
  return FakeRoute{.status = 404, .body = "{}"};
}

std::vector<LoggedRequest> FakeCatalogue::api_requests() const {
  std::vector<LoggedRequest> out;
  for (auto& request : fake_.requests())
    if (request.host == kApiHost) out.push_back(std::move(request));
  return out;
}

std::vector<std::string> FakeCatalogue::api_targets() const {
  std::vector<std::string> out;
  // Drops the /v2 prefix and keeps the query: /v2/search?query=a is listed as /search?query=a.
  for (const auto& request : api_requests())
    out.push_back(request.target.starts_with("/v2") ? request.target.substr(3) : request.target);
  return out;
}

std::size_t FakeCatalogue::most_parallel_version_lists() const {
  std::lock_guard lock(mutex_);
  return most_version_lists_;
}

std::size_t FakeCatalogue::file_downloads() const {
  std::size_t count = 0;
  // Adds one for each request to the file host, whether it was answered with a file or with 404.
  for (const auto& request : fake_.requests()) count += request.host == kCdnHost;
  return count;
}

}  // namespace test_support
