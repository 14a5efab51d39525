#pragma once
// The cloud backup service on a loopback HTTPS fake: one endpoint taking
// its operation as the `action` query parameter, keeping devices and
// snapshots between requests, checking the Ed25519 signatures of
// registrations and sign-ins with OpenSSL, and storing sealed texts as they
// come. A reply of any action can be replaced for the test's cases.

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/https_fake.h"

namespace test_support {

inline constexpr const char* kBackupHost = "backup.vantlock.app";
inline constexpr const char* kBackupPath = "/vantlock/backup/backup.php";

class BackupFake {
 public:
  // Answers every request to the backup host on `https`, which outlives it.
  explicit BackupFake(HttpsFake& https);

  // From now on `action` gets this reply instead of the service's own.
  void replace(const std::string& action, FakeRoute reply);
  void restore(const std::string& action);
  // The next request of `action` only gets this reply; several queue up.
  void replace_next(const std::string& action, FakeRoute reply);

  // Objects as the chunks built them, and each chunk as (object, offset,
  // length); `most` bytes of a chunk are taken (0: all of it).
  void accept_at_most(std::size_t most);
  std::string object(const std::string& name) const;
  // Stores (or replaces) an object as if it had been uploaded.
  void set_object(const std::string& name, std::string bytes);
  struct Chunk {
    std::string object;
    std::uint64_t offset;
    std::size_t length;
    bool operator==(const Chunk&) const = default;
  };
  std::vector<Chunk> chunks() const;

  // What authenticate gives, and the challenge's id (a text by default).
  void set_token(std::string token);
  void set_challenge_id(boost::json::value id);

  // A snapshot as the index lists it.
  void add_snapshot(boost::json::object snapshot);
  // The bodies "prepare" sent, and the ids committed since.
  std::vector<boost::json::object> prepared() const;
  std::vector<std::string> committed() const;
  // The sealed manifest "manifest" answers for a snapshot id.
  void set_manifest(const std::string& id, std::string sealed);

  // Registered devices: id -> public key (base64), and each register body.
  std::map<std::string, std::string> devices() const;
  std::vector<boost::json::object> registrations() const;
  std::vector<std::string> deleted() const;
  // The actions asked, in order, with the Authorization header each carried.
  std::vector<std::pair<std::string, std::string>> actions() const;

 private:
  std::optional<FakeRoute> answer(const LoggedRequest& request);
  FakeRoute reply(const std::string& action, const LoggedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, FakeRoute> replaced_;
  std::map<std::string, std::vector<FakeRoute>> next_;
  std::size_t accept_at_most_ = 0;
  std::map<std::string, std::string> objects_;
  std::vector<Chunk> chunks_;
  std::string token_ = "token-1";
  boost::json::value challenge_id_ = "challenge-1";
  std::map<std::string, std::string> challenges_;  // challenge id -> text
  std::map<std::string, std::string> devices_;
  std::vector<boost::json::object> registrations_;
  boost::json::array snapshots_;
  std::vector<boost::json::object> prepared_;
  std::vector<std::string> committed_;
  std::map<std::string, std::string> manifests_;  // snapshot id -> sealed manifest
  std::vector<std::string> deleted_;
  std::vector<std::pair<std::string, std::string>> actions_;
};

}  // namespace test_support
