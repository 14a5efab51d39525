#pragma once
// A loopback stand-in for the mod catalogue's API (version 2) and its file
// host, answering from projects a test declares: search hits, projects by id
// or slug, version lists filtered by game version and loader, single
// versions, and the identification of files by SHA-1. Files are served
// with their real SHA-1 and SHA-512 unless a test says otherwise; knobs make
// every API answer misbehave in one of the ways the client must survive.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/https_fake.h"

namespace test_support {

struct CatalogueFile {
  std::string filename;
  std::string content;
  bool primary = true;
  std::optional<std::string> sha1;    // what the catalogue claims; none: the content's own
  bool omit_sha1 = false;             // no "sha1" at all
  std::optional<std::string> served;  // what the file host sends; none: `content`
  std::size_t bytes_per_second = 0;   // the file host's pace; 0: unlimited
};

struct CatalogueVersion {
  std::string id;
  std::vector<std::string> game_versions = {"1.20.1"};
  std::vector<std::string> loaders = {"fabric"};
  std::vector<CatalogueFile> files;
  json::array dependencies;  // {project_id, version_id, dependency_type} objects as given
};

struct CatalogueProject {
  std::string id;
  std::string slug;
  std::string title;
  std::string project_type = "mod";
  std::vector<CatalogueVersion> versions;
  std::optional<std::string> icon_url;  // as "/projects" reports it
};

// A required dependency on a project (and optionally one version of it).
json::value requires_project(std::string_view project_id,
                             std::optional<std::string_view> version_id = std::nullopt,
                             std::string_view type = "required");

class FakeCatalogue {
 public:
  enum class Trouble {
    kNone,
    kOversize,         // a JSON body one byte over 8 MiB
    kExactlyAtCap,     // a JSON body of exactly 8 MiB
    kForeignRedirect,  // a redirect to a host off the allow-list
    kNotJson,
    kTooManyRequests,  // 429
    kServerError,      // 500
  };

  // Serves the catalogue's API and file hosts; the core's connections go to
  // it for the fake's lifetime.
  FakeCatalogue();
  ~FakeCatalogue();

  void add(CatalogueProject project);
  // The search answer's hits; by default every project, in the order added.
  void set_hits(json::array hits);
  void trouble(Trouble kind);
  // The reachability probes fail from now on (they answer by default).
  void go_offline();
  // Answers for this project's version list come only after `delay`.
  void delay_versions(std::string project_id, std::chrono::milliseconds delay);

  // A version as the API writes it.
  json::value version_json(const CatalogueProject& project, const CatalogueVersion& version) const;
  // The file host's URL of a version's n-th file.
  static std::string file_url(std::string_view project_id, std::string_view version_id,
                              std::size_t index);

  HttpsFake& https() { return fake_; }
  // The API requests as sent (path after "/v2" and query), in order.
  std::vector<std::string> api_targets() const;
  std::vector<LoggedRequest> api_requests() const;
  std::size_t file_downloads() const;
  // The most version-list requests that were in the fake at one time.
  std::size_t most_parallel_version_lists() const;
  void clear_log() { fake_.clear_log(); }

 private:
  std::optional<FakeRoute> answer(const LoggedRequest& request);
  const CatalogueProject* find(std::string_view id_or_slug) const;

  HttpsFake fake_;
  std::unique_ptr<TestEndpoints> endpoints_;
  mutable std::mutex mutex_;
  std::vector<CatalogueProject> projects_;
  std::optional<json::array> hits_;
  Trouble trouble_ = Trouble::kNone;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::size_t version_lists_in_flight_ = 0;
  std::size_t most_version_lists_ = 0;
};

}  // namespace test_support
