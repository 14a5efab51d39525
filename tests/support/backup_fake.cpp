/*
 * Simulates a backup service whose operations share one path and differ by the action parameter.
 * answer() receives the requests for the host, logs the action, and gives a scripted reply if the
 * test set one; otherwise reply() runs the service's own logic on the stored state. A device
 * registers its key, asks for a challenge and signs it to get the token that the snapshot and
 * object actions demand. An upload is prepared, sent in chunks and committed, after which the
 * index lists it. One mutex guards the state shared by the handler and the test's accessors.
 */
#include "tests/support/backup_fake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace test_support {
namespace {

// EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three and the
// padding must be cut off. A 32-byte key is 44 characters with one "=": 33 bytes decoded, less 1.
// A 64-byte signature is 88 characters with two: 66, less 2. Bad input gives an empty string.
std::string decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool verified(const std::string& public_key_b64, const std::string& message,
              const std::string& signature_b64) {
  const std::string key = decode_base64(public_key_b64);
  const std::string signature = decode_base64(signature_b64);
  // These are the raw Ed25519 sizes. Text that failed to decode is empty and is turned away here
  // as well.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest must be null and the message is verified in one
  // call, not in updates.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Compared with 1 because a wrong signature gives 0 and other errors may give a negative value,
  // which would count as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

FakeRoute json_reply(int status, const boost::json::value& body) {
  FakeRoute route;
  route.status = status;
  route.body = boost::json::serialize(body);
  route.content_type = "application/json";
  return route;
}

FakeRoute refusal(int status, std::string_view error) {
  return json_reply(status, boost::json::object{{"error", error}});
}

// A missing key and a value that is not a string both give an empty text, so the handlers treat
// the two alike.
std::string text_of(const boost::json::object& body, std::string_view key) {
  const boost::json::value* value = body.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The header as the server library hands it over, trailing blanks trimmed:
// "Bearer " with an empty token arrives as "Bearer".
bool bearer(const LoggedRequest& request, const std::string& token) {
  return request.authorization == "Bearer " + token ||
         (token.empty() && request.authorization == "Bearer");
}

// The value of one query parameter.
std::string query_value(const LoggedRequest& request, std::string_view name) {
  const auto query = request.target.find('?');
  if (query == std::string::npos) return {};
  std::string_view rest = std::string_view(request.target).substr(query + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // The extra 1 drops the "&"; min keeps the last pair, which has none, from running past the
    // end. For "object=a&offset=5" the first round removes 9 characters and leaves "offset=5".
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    // The "=" is part of the comparison, so a longer name with the same start does not match. The
    // first match wins, and the value is returned without percent-decoding.
    if (pair.starts_with(std::string(name) + "=")) return std::string(pair.substr(name.size() + 1));
  }
  return {};
}

// Reads the action only when it is the first parameter: "?action=chunk&object=a" gives "chunk",
// while "?object=a&action=chunk" gives an empty action.
std::string action_of(const LoggedRequest& request) {
  const auto query = request.target.find('?');
  if (query == std::string::npos) return {};
  std::string_view rest = std::string_view(request.target).substr(query + 1);
  if (!rest.starts_with("action=")) return {};
  rest.remove_prefix(7);
  return std::string(rest.substr(0, rest.find('&')));
}

}  // namespace

BackupFake::BackupFake(HttpsFake& https) {
  https.respond_to_host(kBackupHost,
                        [this](const LoggedRequest& request) { return answer(request); });
}

// Holds for every later request of the action until restore, except where a reply queued by
// replace_next comes first.
void BackupFake::replace(const std::string& action, FakeRoute reply) {
  std::lock_guard lock(mutex_);
  replaced_[action] = std::move(reply);
}
void BackupFake::restore(const std::string& action) {
  std::lock_guard lock(mutex_);
  replaced_.erase(action);
}
void BackupFake::replace_next(const std::string& action, FakeRoute reply) {
  std::lock_guard lock(mutex_);
  next_[action].push_back(std::move(reply));
}
void BackupFake::accept_at_most(std::size_t most) {
  std::lock_guard lock(mutex_);
  accept_at_most_ = most;
}
std::string BackupFake::object(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // An unknown object and an empty one look the same to the caller.
  auto found = objects_.find(name);
  return found == objects_.end() ? std::string() : found->second;
}
void BackupFake::set_object(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[name] = std::move(bytes);
}
std::vector<boost::json::object> BackupFake::prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}
std::vector<std::string> BackupFake::committed() const {
  std::lock_guard lock(mutex_);
  return committed_;
}
void BackupFake::set_manifest(const std::string& id, std::string sealed) {
  std::lock_guard lock(mutex_);
  manifests_[id] = std::move(sealed);
}
std::vector<BackupFake::Chunk> BackupFake::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}
void BackupFake::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}
void BackupFake::set_challenge_id(boost::json::value id) {
  std::lock_guard lock(mutex_);
  challenge_id_ = std::move(id);
}
void BackupFake::add_snapshot(boost::json::object snapshot) {
  std::lock_guard lock(mutex_);
  snapshots_.push_back(std::move(snapshot));
}
std::map<std::string, std::string> BackupFake::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}
std::vector<boost::json::object> BackupFake::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}
std::vector<std::string> BackupFake::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}
std::vector<std::pair<std::string, std::string>> BackupFake::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

// The order is a queued reply, then a lasting replacement, then the service's own. A scripted
// reply bypasses reply(), so it changes no devices, objects or snapshots, but the request is
// logged in either case.
std::optional<FakeRoute> BackupFake::answer(const LoggedRequest& request) {
  // An empty result leaves a request for another path unanswered by this fake.
  if (request.path != kBackupPath) return std::nullopt;
  const std::string action = action_of(request);
  std::lock_guard lock(mutex_);
  actions_.emplace_back(action, request.authorization);
  if (auto queued = next_.find(action); queued != next_.end() && !queued->second.empty()) {
    FakeRoute route = std::move(queued->second.front());
    queued->second.erase(queued->second.begin());
    return route;
  }
  if (auto found = replaced_.find(action); found != replaced_.end()) return found->second;
  return reply(action, request);
}

// Runs with mutex_ held by answer(), so it must not call the public methods, which lock it again.
// The order of the branches matters: the GET actions come before the POST check, chunk before the
// JSON parse, and the three sign-in actions before the token check.
FakeRoute BackupFake::reply(const std::string& action, const LoggedRequest& request) {
  if (action == "index") {
    if (request.method != "GET") return refusal(405, "GET only");
    if (!bearer(request, token_)) return refusal(401, "not signed in");
    return json_reply(200, boost::json::object{{"snapshots", snapshots_}});
  }
  if (action == "object") {
    if (request.method != "GET") return refusal(405, "GET only");
    if (!bearer(request, token_)) return refusal(401, "not signed in");
    auto found = objects_.find(query_value(request, "object"));
    if (found == objects_.end()) return refusal(404, "no such object");
    FakeRoute route;
    route.body = found->second;
    return route;
  }
  if (request.method != "POST") return refusal(405, "POST only");
  // Handled ahead of the parse below because a chunk's body is raw bytes, not JSON.
  if (action == "chunk") {
    if (!bearer(request, token_)) return refusal(401, "not signed in");
    const std::string name = query_value(request, "object");
    // The leading "0" turns a missing offset into 0, where stoull would throw on an empty string;
    // "512" becomes "0512", still 512 in base ten.
    const std::uint64_t offset = std::stoull("0" + query_value(request, "offset"));
    // The lookup creates the object if it is new, so even a refused chunk leaves an empty one
    // behind, and prepare then reports it with offset 0.
    std::string& held = objects_[name];
    // Logged before the offset check, so refused chunks appear in chunks() too, with the length
    // sent rather than the length taken.
    chunks_.push_back({name, offset, request.body.size()});
    // Chunks can only append. With 10 bytes held, offset 10 is accepted, while 0 or 20 gets 409
    // and leaves the object as it was.
    if (offset != held.size()) return refusal(409, "offset mismatch");
    // With a limit of 4, a 10-byte chunk at offset 0 stores 4 bytes and answers offset 4, so the
    // client has to send the rest from there.
    const std::size_t taken = accept_at_most_ && accept_at_most_ < request.body.size()
                                  ? accept_at_most_
                                  : request.body.size();
    held.append(request.body, 0, taken);
    return json_reply(200, boost::json::object{{"offset", held.size()}});
  }
  boost::system::error_code error;
  // The overload with an error code reports bad JSON without throwing, so it can be answered with
  // 400.
  boost::json::value parsed = boost::json::parse(request.body, error);
  if (error || !parsed.is_object()) return refusal(400, "body is not a JSON object");
  const boost::json::object& body = parsed.as_object();
  const std::string device = text_of(body, "device");

  if (action == "register") {
    // The signed text must match the client's byte for byte, with a newline after each part, the
    // last included. It is checked against the key in the same body, which proves that the sender
    // holds the private half.
    const std::string text =
        "vantlock-register-v1\n" + device + "\n" + text_of(body, "fingerprint") + "\n";
    if (!verified(text_of(body, "public_key"), text, text_of(body, "signature")))
      return refusal(403, "bad registration signature");
    // Registering a device again replaces its key, while registrations_ keeps both bodies.
    devices_[device] = text_of(body, "public_key");
    registrations_.push_back(body);
    return json_reply(200, boost::json::object{{"ok", true}});
  }
  if (action == "challenge") {
    if (!devices_.contains(device)) return refusal(404, "unknown device");
    const std::string challenge = "nonce-" + std::to_string(challenges_.size() + 1);
    // An id that is not a string is stored under its JSON text: the number 7 is sent as 7 but kept
    // as "7", and authenticate finds it only if the client sends back the string "7".
    const std::string id = challenge_id_.is_string() ? std::string(challenge_id_.as_string())
                                                     : boost::json::serialize(challenge_id_);
    // A new challenge under an id still open replaces the old text, so just the latest one can be
    // signed.
    challenges_[id] = challenge;
    return json_reply(200, boost::json::object{{"id", challenge_id_}, {"challenge", challenge}});
  }
  if (action == "authenticate") {
    const std::string id = text_of(body, "id");
    auto challenge = challenges_.find(id);
    auto key = devices_.find(device);
    if (challenge == challenges_.end() || key == devices_.end())
      return refusal(403, "no challenge");
    // The id here is the text the client sent, and the challenge is the one stored for it, so both
    // sides must agree on the id's text form.
    const std::string text =
        "vantlock-auth-v1\n" + device + "\n" + id + "\n" + challenge->second + "\n";
    if (!verified(key->second, text, text_of(body, "signature")))
      return refusal(403, "bad login signature");
    // Removed only after a good signature: a challenge signs in once, while a failed try leaves it
    // open. The text above must be built first, since it reads the erased entry.
    challenges_.erase(challenge);
    return json_reply(200, boost::json::object{{"token", token_}});
  }
  if (!bearer(request, token_)) return refusal(401, "not signed in");
  if (action == "prepare") {
    prepared_.push_back(body);
    const std::string id = text_of(body, "id");
    // Stored at prepare already, so the manifest action can answer for a snapshot that has not
    // been committed.
    manifests_[id] = text_of(body, "manifest");
    boost::json::object offsets;
    // Tells the client where to resume: an object already held is listed with its size, and one
    // not held is left out of the reply.
    if (const auto* listed = body.if_contains("objects"); listed && listed->is_array())
      for (const boost::json::value& entry : listed->as_array()) {
        const std::string name = entry.is_object() ? text_of(entry.as_object(), "id") : "";
        if (auto held = objects_.find(name); held != objects_.end())
          offsets[name] = held->second.size();
      }
    return json_reply(200, boost::json::object{{"offsets", offsets}});
  }
  if (action == "commit") {
    const std::string id = text_of(body, "id");
    // Searched from the end, so when an id was prepared more than once, the latest preview goes
    // into the index.
    auto made = std::find_if(prepared_.rbegin(), prepared_.rend(),
                             [&](const boost::json::object& p) { return text_of(p, "id") == id; });
    if (made == prepared_.rend()) return refusal(404, "not prepared");
    committed_.push_back(id);
    snapshots_.push_back(boost::json::object{{"id", id}, {"preview", text_of(*made, "preview")}});
    return json_reply(200, boost::json::object{{"ok", true}});
  }
  if (action == "manifest") {
    auto found = manifests_.find(text_of(body, "id"));
    if (found == manifests_.end()) return refusal(404, "no such snapshot");
    return json_reply(200, boost::json::object{{"manifest", found->second}});
  }
  if (action == "delete") {
    // Recorded first because the comparison below reads it from deleted_.back(). An id that
    // matches nothing is still recorded and answered with ok. The manifest and objects stay
    // stored.
    deleted_.push_back(text_of(body, "id"));
    // The index no longer lists the deleted snapshot.
    snapshots_.erase(std::remove_if(snapshots_.begin(), snapshots_.end(),
                                    [&](const boost::json::value& snapshot) {
                                      // Snapshots added by a test may lack an id or hold one that
                                      // is not a string; those are kept.
                                      const auto* id = snapshot.is_object()
                                                           ? snapshot.as_object().if_contains("id")
                                                           : nullptr;
                                      return id && id->is_string() &&
                                             id->as_string() == deleted_.back();
                                    }),
                     snapshots_.end());
    return json_reply(200, boost::json::object{{"ok", true}});
  }
  return refusal(400, "unknown action");
}

}  // namespace test_support
