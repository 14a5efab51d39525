/*
 * Plays a Yggdrasil authentication site on one host of an HttpsFake. The constructor registers a
 * handler per path, and they all run through answer, which locks the mutex, counts the request,
 * applies a fault set for the endpoint and then hands over to the endpoint's own method. Sign-ins,
 * refreshes and issue write the token map that refresh and validate look up, and a user must be
 * added before signing in. The test's calls and the handlers share this state under one mutex that
 * is not recursive, so the methods that answer calls take no lock of their own.
 */
#include "tests/support/yggdrasil_fake.h"

#include <cstdio>
#include <stdexcept>

#include "core/base/strict_json.h"
#include "tests/support/json_values.h"

namespace test_support {
namespace {

constexpr std::size_t kCap = 1'048'576;

// A fresh RSA public key in PEM, from the openssl tool as a site would make it.
std::string make_public_key() {
  // Only the public half comes out of the pipe: the private key passes from one openssl process to
  // the other and is not kept.
  FILE* pipe = ::popen(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
      "openssl pkey -pubout 2>/dev/null",
      "r");
  if (!pipe) throw std::runtime_error("openssl did not start");
  std::string pem;
  char buffer[1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) pem.append(buffer, n);
  // The shell reports the exit status of the last command in the pipeline, so the output is also
  // searched for the PEM header.
  if (::pclose(pipe) != 0 || pem.find("-----BEGIN PUBLIC KEY-----") == std::string::npos)
    throw std::runtime_error("openssl made no public key");
  return pem;
}

FakeRoute json_answer(int status, const json::value& body) {
  FakeRoute route;
  route.status = status;
  route.body = json::compact(body);
  route.content_type = "application/json; charset=utf-8";
  return route;
}

FakeRoute forbidden(std::string_view message) {
  return json_answer(403, {{"error", "ForbiddenOperationException"}, {"errorMessage", message}});
}

// A JSON document of exactly `size` bytes.
std::string padded_document(std::size_t size) {
  // The wrapper takes 10 bytes, 8 before the padding and 2 after it, so a size of 1,048,576 leaves
  // room for 1,048,566 x's. A size below 10 would wrap around, because the subtraction is
  // unsigned.
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

YggdrasilFake::YggdrasilFake(HttpsFake& fake, std::string host, std::string api_path)
    : fake_(fake),
      host_(std::move(host)),
      api_path_(std::move(api_path)),
      public_key_(make_public_key()) {
  // The handlers capture this, so the object has to outlive the requests that the HttpsFake may
  // still pass to it.
  for (std::string endpoint : {"authenticate", "refresh", "validate"})
    fake_.respond(
        host_, api_path_ + "authserver/" + endpoint,
        [this, endpoint](const LoggedRequest& request) { return answer(endpoint, request); });
  fake_.respond(host_, api_path_,
                [this](const LoggedRequest& request) { return answer("metadata", request); });
  // With an API path of "/" the metadata handler already owns the root, and a location set by
  // point_root is then not sent.
  if (api_path_ != "/")
    fake_.respond(host_, "/",
                  [this](const LoggedRequest& request) { return answer("root", request); });
}

std::string YggdrasilFake::api_location() const {
  return "https://" + host_ + api_path_;
}

void YggdrasilFake::add_user(User user) {
  std::lock_guard lock(mutex_);
  // std::move is only a cast here: the key is read from user before the assignment empties it. A
  // second user of the same name replaces the first.
  users_[user.username] = std::move(user);
}

void YggdrasilFake::point_root(std::string location) {
  std::lock_guard lock(mutex_);
  root_location_ = std::move(location);
}

void YggdrasilFake::fail(const std::string& endpoint, Fault fault) {
  std::lock_guard lock(mutex_);
  // The fault stays for later requests until it is replaced; Fault::none lifts it.
  faults_[endpoint] = fault;
}

void YggdrasilFake::expire_tokens() {
  std::lock_guard lock(mutex_);
  // The tokens stay in the map and are only marked, and pairs issued later start out live.
  for (auto& [access, token] : tokens_) token.live = false;
}

void YggdrasilFake::set_server_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  server_name_ = std::move(name);
}

std::size_t YggdrasilFake::count(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(endpoint);
  return found == counts_.end() ? 0 : found->second;
}

json::value YggdrasilFake::issue(const std::string& username, const std::string& profile) {
  std::lock_guard lock(mutex_);
  // Both numbers come from the counter that authenticate and refresh also use, so no access token
  // repeats: a first call gives access-1 and client-2.
  const std::string access = "access-" + std::to_string(++issued_);
  const std::string client = "client-" + std::to_string(++issued_);
  tokens_[access] = Token{username, client, profile};
  return {{"accessToken", access}, {"clientToken", client}};
}

FakeRoute YggdrasilFake::answer(const std::string& endpoint, const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  // Counted before the fault is looked up, so a request answered with a failure shows in count
  // too.
  ++counts_[endpoint];
  // The root returns before the fault lookup, so fail has no effect on it.
  if (endpoint == "root") {
    if (root_location_.empty()) return metadata();
    FakeRoute route = metadata();
    route.headers.emplace_back("X-Authlib-Injector-API-Location", root_location_);
    return route;
  }
  switch (faults_.contains(endpoint) ? faults_[endpoint] : Fault::none) {
    case Fault::none:
      break;
    case Fault::unauthorized:
      return json_answer(401, {{"error", "Unauthorized"}, {"errorMessage", "Unauthorized"}});
    case Fault::throttled:
      return json_answer(429, {{"error", "TooManyRequestsException"}, {"errorMessage", "slow"}});
    case Fault::redirect: {
      FakeRoute route;
      route.redirect_to = "https://elsewhere.example.test" + request.path;
      return route;
    }
    case Fault::stall: {
      FakeRoute route;
      route.stall_head = true;
      return route;
    }
    case Fault::body_at_cap:
    case Fault::body_over_cap: {
      FakeRoute route;
      const bool over = faults_[endpoint] == Fault::body_over_cap;
      std::string document = padded_document(kCap);
      if (endpoint == "metadata") {
        // Still a metadata document, grown to the size asked for.
        json::value meta = {{"signaturePublickey", public_key_}, {"pad", ""}};
        // The size is measured with an empty pad. Each x then adds exactly one byte, since it
        // needs no escape, and the document ends up at kCap bytes.
        const std::size_t base = json::compact(meta).size();
        meta.as_object()["pad"] = std::string(kCap - base, 'x');
        document = json::compact(meta);
      }
      // White space may follow a JSON document, so the body of 1,048,577 bytes still parses and
      // differs from the one at the cap in size alone.
      route.body = over ? document + " " : document;
      route.content_type = "application/json";
      return route;
    }
  }
  // Metadata needs nothing from the request body, so it is answered before the parse that the
  // other endpoints depend on.
  if (endpoint == "metadata") return metadata();
  auto body = base::parse(request.body);
  if (!body || !body->is_object()) return forbidden("Invalid request.");
  if (endpoint == "authenticate") return authenticate(*body);
  if (endpoint == "refresh") return refresh(*body);
  return validate(*body);
}

FakeRoute YggdrasilFake::metadata() {
  json::value document = {{"skinDomains", json::array{host_}}, {"signaturePublickey", public_key_}};
  if (server_name_)
    document.as_object()["meta"] = {{"serverName", *server_name_},
                                    {"implementationName", "test"},
                                    {"implementationVersion", "1"}};
  return json_answer(200, document);
}

json::value YggdrasilFake::profile_value(const Profile& profile) const {
  return {{"id", profile.id}, {"name", profile.name}};
}

const YggdrasilFake::Profile* YggdrasilFake::profile_of(const User& user,
                                                        const std::string& id) const {
  // The result points into the user's own list, so it holds only while that user is not replaced;
  // callers use it under the lock.
  for (const auto& profile : user.profiles)
    if (profile.id == id) return &profile;
  return nullptr;
}

FakeRoute YggdrasilFake::authenticate(const json::value& body) {
  const std::string username = text(at(body, "username"));
  const std::string password = text(at(body, "password"));
  auto user = users_.find(username);
  if (user == users_.end() || user->second.password != password)
    return forbidden("Invalid credentials. Invalid username or password.");
  std::string client_token = text(at(body, "clientToken"));
  // A sign-in without a client token gets one made here. As the very first request it yields
  // server-client-1 and access-2; with a token of its own it yields access-1.
  if (client_token.empty()) client_token = "server-client-" + std::to_string(++issued_);
  const std::string access = "access-" + std::to_string(++issued_);
  tokens_[access] = Token{username, client_token, user->second.selected};

  json::array available;
  for (const auto& profile : user->second.profiles) available.push_back(profile_value(profile));
  json::value reply = {{"accessToken", access},
                       {"clientToken", client_token},
                       {"availableProfiles", std::move(available)},
                       {"user", {{"id", username + "-id"}}}};
  if (user->second.selected) {
    const Profile* bound = profile_of(user->second, *user->second.selected);
    // The selected id may be missing from the user's profiles. The reply then still names that id,
    // so a test can offer a binding outside the available list.
    reply.as_object()["selectedProfile"] =
        bound ? profile_value(*bound)
              : json::value{{"id", *user->second.selected}, {"name", "Outside"}};
  }
  return json_answer(200, reply);
}

FakeRoute YggdrasilFake::refresh(const json::value& body) {
  auto token = tokens_.find(text(at(body, "accessToken")));
  if (token == tokens_.end() || token->second.client_token != text(at(body, "clientToken")))
    return forbidden("Invalid token.");
  // issue takes any user name, so a token to be refreshed must belong to a user who was added, or
  // at throws.
  const User& user = users_.at(token->second.user);
  std::optional<std::string> profile = token->second.profile;
  if (const json::value& chosen = at(body, "selectedProfile"); !chosen.is_null()) {
    const std::string id = text(at(chosen, "id"));
    // A bound token may name its own profile again but no other. An unbound one can take any
    // profile of its user.
    if (profile && *profile != id) return forbidden("Access token already has a profile assigned.");
    if (!profile_of(user, id)) return forbidden("Invalid profile.");
    profile = id;
  }
  // Copied before the erase, which invalidates the iterator. The old access token is unknown from
  // then on, while the client token carries over.
  Token renewed{token->second.user, token->second.client_token, profile};
  tokens_.erase(token);
  const std::string access = "access-" + std::to_string(++issued_);
  tokens_[access] = renewed;
  json::value reply = {{"accessToken", access}, {"clientToken", renewed.client_token}};
  // A bound id that is not among the user's profiles is left out of this reply, unlike in
  // authenticate.
  if (profile)
    if (const Profile* bound = profile_of(user, *profile))
      reply.as_object()["selectedProfile"] = profile_value(*bound);
  return json_answer(200, reply);
}

FakeRoute YggdrasilFake::validate(const json::value& body) {
  auto token = tokens_.find(text(at(body, "accessToken")));
  const json::value& client = at(body, "clientToken");
  // The client token is compared only when the request carries one; an access token alone is
  // enough.
  if (token == tokens_.end() || !token->second.live ||
      (!client.is_null() && text(client) != token->second.client_token))
    return forbidden("Invalid token.");
  FakeRoute route;
  route.status = 204;
  return route;
}

}  // namespace test_support
