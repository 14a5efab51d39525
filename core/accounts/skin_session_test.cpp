#include "core/accounts/skin_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "core/accounts/account_skins.h"
#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_library.h"
#include "core/accounts/skin_png.h"
#include "core/accounts/skin_server.h"
#include "core/accounts/skin_signing.h"
#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/offline_uuid.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace accounts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::run_tool;
using test_support::write_file;

namespace {

const std::string kName = "Steve";
const std::string kSkinId = "0123456789abcdef0123456789abcdef";

// The core's runtime for the server: a loop on its own thread.
class Loop {
 public:
  Loop() : thread_([this] { io.run(); }) {}
  ~Loop() {
    // Work handed to the blocking pool still holds the loop's executor for a
    // moment after its answer arrived; the loop ends by itself once that is
    // let go, and is only stopped when something is still waiting after 2 s.
    work_.reset();
    for (int i = 0; i < 200 && !io.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, waiting at most `limit`;
// nothing when it is still open by then.
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

json::value parse(const std::string& text) {
  auto value = base::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::value();
}

std::string head_of(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}
std::string body_of(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

std::string head(int status, std::string_view type, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

class SkinSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    test_support::add_accounts(*state, {test_support::offline_account("off", kName),
                                        test_support::microsoft_account("ms", "Online")});
    test_support::place_agent(data());
  }
  fs::path data() const { return dir / "data"; }
  fs::path key() const { return data() / "skins/local-profile-key.pem"; }
  std::string uuid() const { return base::offline_uuid(kName); }

  void library_with(const std::string& png, const std::string& model, bool assigned = true) {
    write_file(data() / ("skins/library/" + kSkinId + ".png"), png);
    accounts::skin_library::Library library;
    library.skins.push_back({kSkinId, "Mine", model, "test", 1});
    if (assigned) library.assignments["off"] = kSkinId;
    write_file(data() / "skins/library.json", accounts::skin_library::serialize(library));
  }

  Result<std::optional<accounts::Session>> start(bool offline_account = true, bool online = false,
                                                 std::string id = {}) {
    if (id.empty()) id = uuid();
    return boost::asio::co_spawn(loop.io,
                                 accounts::session(*state, kName, id, online, offline_account),
                                 boost::asio::use_future)
        .get();
  }

  // The session's base URL port, from its first JVM argument.
  static std::uint16_t port_of(const accounts::Session& session) {
    const std::string& agent = session.jvm_arguments().at(0);
    const auto at = agent.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(agent.substr(at + 1)));
  }
  static json::value metadata_of(const accounts::Session& session) {
    const std::string prefix = "-Dauthlibinjector.yggdrasil.prefetched=";
    const std::string& argument = session.jvm_arguments().at(1);
    EXPECT_TRUE(argument.starts_with(prefix));
    return *network_parse(*base::decode(argument.substr(prefix.size())));
  }
  static std::optional<json::value> network_parse(const std::string& text) {
    auto value = base::parse(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  std::string curl(std::uint16_t port, const std::string& target,
                   const std::string& method = "GET") {
    return run_tool({"curl", "-s", "-i", "-X", method,
                     "http://127.0.0.1:" + std::to_string(port) + target})
        .output;
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  Loop loop;
  const std::string png =
      test_support::make_png({.ancillary = test_support::every_ancillary_kind()});
};

TEST_F(SkinSessionTest, ServesASignedProfileThatOpensslVerifies) {
  library_with(png, "slim");
  auto session = start();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(*session);
  const std::uint16_t port = port_of(**session);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ((*session)->jvm_arguments().at(0),
            "-javaagent:" + (data() / "agents/authlib-injector.jar").string() + "=" + base);
  EXPECT_EQ((*session)->jvm_arguments().at(2), "-Dauthlibinjector.side=client");

  // The key: 2048-bit RSA, private, and its public half is what the tool prints.
  struct stat info {};
  ASSERT_EQ(::stat(key().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  test_support::ToolRun check =
      run_tool({"openssl", "rsa", "-check", "-noout", "-text", "-in", key().string()});
  EXPECT_EQ(check.status, 0) << check.errors;
  EXPECT_NE(check.output.find("Private-Key: (2048 bit"), std::string::npos) << check.output;
  const std::string public_key =
      run_tool({"openssl", "rsa", "-in", key().string(), "-pubout"}).output;

  const std::string metadata_response = curl(port, "/");
  const std::string metadata_text = body_of(metadata_response);
  EXPECT_EQ(head_of(metadata_response), head(200, "application/json", metadata_text.size()));
  const json::value expected_metadata{{"meta",
                                       {{"feature.enable_profile_key", false},
                                        {"feature.no_mojang_namespace", true},
                                        {"implementationName", "Kestrove"},
                                        {"implementationVersion", "0.4.0"},
                                        {"serverName", "Kestrove 本机皮肤"}}},
                                      {"signaturePublickey", public_key},
                                      {"skinDomains", json::array{"127.0.0.1"}}};
  EXPECT_EQ(metadata_text, json::compact(expected_metadata));
  EXPECT_EQ(json::compact(metadata_of(**session)), metadata_text);

  // The profile, also with a query string, carries a signature over its value.
  const std::string profile_path = "/sessionserver/session/minecraft/profile/" + uuid();
  const std::string profile_text = body_of(curl(port, profile_path + "?unsigned=false"));
  EXPECT_EQ(body_of(curl(port, profile_path)), profile_text);
  const json::value profile = parse(profile_text);
  EXPECT_EQ(*json::text_member(profile, "id"), uuid());
  EXPECT_EQ(*json::text_member(profile, "name"), kName);
  const json::value& property = profile.as_object().at("properties").as_array().at(0);
  EXPECT_EQ(*json::text_member(property, "name"), "textures");
  const std::string value(*json::text_member(property, "value"));
  const std::string signature = *base::decode(*json::text_member(property, "signature"));
  write_file(dir / "pub.pem", public_key);
  write_file(dir / "sig.bin", signature);
  write_file(dir / "value.txt", value);
  test_support::ToolRun verify =
      run_tool({"openssl", "dgst", "-sha1", "-verify", (dir / "pub.pem").string(), "-signature",
                (dir / "sig.bin").string(), (dir / "value.txt").string()});
  EXPECT_EQ(verify.status, 0) << verify.errors;
  EXPECT_EQ(verify.output, "Verified OK\n");

  // The textures name the served PNG by its hash, and the PNG is the cleaned skin.
  const json::value textures = parse(*base::decode(value));
  const std::string cleaned = *accounts::clean_png(png);
  const std::string hash = base::sha256_hex(cleaned);
  const json::value& skin = textures.as_object().at("textures").as_object().at("SKIN");
  EXPECT_EQ(*json::text_member(skin, "url"), base + "textures/" + hash);
  EXPECT_EQ(*json::text_member(skin.as_object().at("metadata"), "model"), "slim");
  EXPECT_EQ(*json::text_member(textures, "profileId"), uuid());
  EXPECT_EQ(*json::text_member(textures, "profileName"), kName);
  EXPECT_EQ(*json::uint_member(textures, "timestamp") % 1000, 0u);
  const std::string texture = curl(port, "/textures/" + hash);
  EXPECT_EQ(head_of(texture), head(200, "image/png", cleaned.size()));
  EXPECT_EQ(body_of(texture), cleaned);
  EXPECT_TRUE(test_support::pngcheck(body_of(texture)).first);

  struct Route {
    std::string target, method;
    int status;
    std::string body;
  };
  std::string upper_uuid = uuid();
  for (auto& c : upper_uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string hyphens = uuid();
  hyphens.insert(20, "-").insert(16, "-").insert(12, "-").insert(8, "-");
  std::string upper_hash = hash;
  for (auto& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Route> routes = {
      {"/api/users/profiles/minecraft/" + kName, "GET", 200,
       json::compact(json::value{{"id", uuid()}, {"name", kName}})},
      {"/api/profiles/minecraft", "POST", 200, "[]"},
      {"/sessionserver/session/minecraft/profile/" + upper_uuid, "GET", 204, ""},
      {"/sessionserver/session/minecraft/profile/" + hyphens, "GET", 204, ""},
      {"/textures/" + upper_hash, "GET", 204, ""},
      {"/textures/" + hash + "/", "GET", 204, ""},
      {"/%2F", "GET", 204, ""},
      {"/", "DELETE", 200, metadata_text},
  };
  for (const auto& r : routes) {
    const std::string response = curl(port, r.target, r.method);
    EXPECT_EQ(response, head(r.status, r.status == 204 ? "application/json" : "application/json",
                             r.body.size()) +
                            r.body)
        << r.target;
  }

  // Dropping the session stops the server: the port refuses connections.
  session->reset();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    const int fd = connect_to(port);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(SkinSessionTest, RawConnectionsEmptySilentAndTooMany) {
  library_with(png, "default");
  auto session = start();
  ASSERT_TRUE(session && *session);
  const std::uint16_t port = port_of(**session);

  // An empty request and a one-token request line get 204.
  for (std::string request : {std::string(), std::string("GET\r\n\r\n")}) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    if (!request.empty()) ASSERT_TRUE(platform::write_all(fd, request));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_close(fd, 2s), head(204, "application/json", 0)) << request;
    ::close(fd);
  }

  // Eight silent clients hold every place; the ninth is closed at once.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect_to(port));
  std::this_thread::sleep_for(200ms);
  const auto before_ninth = std::chrono::steady_clock::now();
  const int ninth = connect_to(port);
  ASSERT_GE(ninth, 0);
  EXPECT_EQ(read_to_close(ninth, 1s), "");
  ::close(ninth);

  // A silent client is closed after 3 s without a response, and the places come back.
  for (int fd : silent) {
    EXPECT_EQ(read_to_close(fd, 5s), "");
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - before_ninth, 2500ms);
  const int again = connect_to(port);
  ASSERT_TRUE(platform::write_all(again, "GET /api/profiles/minecraft HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_to_close(again, 2s), head(200, "application/json", 2) + "[]");
  ::close(again);
}

TEST_F(SkinSessionTest, WhichSkinIsServedAndWhenThereIsNone) {
  // Other accounts never get a session.
  auto none = start(/*offline_account=*/false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Without a library: the current skin and its profile's model.
  const std::string small = test_support::make_png({.height = 32, .color_type = 2});
  write_file(data() / "skins/player.png", small);
  write_file(data() / "skins/profile.json", R"({"model":"slim"})");
  {
    auto session = start();
    ASSERT_TRUE(session && *session) << (session ? "" : session.error());
    const std::uint16_t port = port_of(**session);
    const json::value profile =
        parse(body_of(curl(port, "/sessionserver/session/minecraft/profile/" + uuid())));
    const json::value textures = parse(*base::decode(
        *json::text_member(profile.as_object().at("properties").as_array().at(0), "value")));
    const json::value& skin = textures.as_object().at("textures").as_object().at("SKIN");
    EXPECT_EQ(*json::text_member(skin.as_object().at("metadata"), "model"), "slim");
    const std::string cleaned = *accounts::clean_png(small);
    EXPECT_EQ(body_of(curl(port, "/textures/" + base::sha256_hex(cleaned))), cleaned);
  }

  // With a library but no assignment: nothing, even with a current skin.
  library_with(png, "default", /*assigned=*/false);
  auto unassigned = start();
  ASSERT_TRUE(unassigned);
  EXPECT_FALSE(*unassigned);

  // An assigned skin that left the index, a damaged index, a missing agent.
  write_file(data() / "skins/library.json",
             R"({"schema_version":1,"skins":[],"assignments":{"off":")" + kSkinId + "\"}}");
  EXPECT_EQ(start().error(), accounts::skin_library::kStaleAssignment);
  write_file(data() / "skins/library.json", "{");
  EXPECT_EQ(start().error(), accounts::skin_library::kIndexDamaged);
  library_with(png, "default");
  fs::remove(data() / "agents/authlib-injector.jar");
  EXPECT_EQ(start(true, /*online=*/false).error(), accounts::kAgentNotReady);
}

TEST_F(SkinSessionTest, TheKeyFileIsMadeOnceUsedAsItIsAndNeverReplaced) {
  library_with(png, "default");
  // A key the tool made beforehand is used as it is.
  fs::create_directories(data() / "skins");
  ASSERT_EQ(run_tool({"openssl", "genrsa", "-out", key().string(), "2048"}).status, 0);
  const std::string made = read_file(key());
  {
    auto session = start();
    ASSERT_TRUE(session && *session) << (session ? "" : session.error());
    const json::value metadata = metadata_of(**session);
    EXPECT_EQ(*json::text_member(metadata, "signaturePublickey"),
              run_tool({"openssl", "rsa", "-in", key().string(), "-pubout"}).output);
  }
  EXPECT_EQ(read_file(key()), made);

  // A damaged key fails every launch and stays as it is.
  write_file(key(), "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start().error(), accounts::kPublicKeyUnreadable);
  EXPECT_EQ(read_file(key()), "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  // A key of another kind is no signing key either.
  ASSERT_EQ(
      run_tool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key().string()}).status, 0);
  EXPECT_EQ(start().error(), accounts::kPublicKeyUnreadable);

  // Once removed, the next launch makes a new one.
  fs::remove(key());
  auto session = start();
  ASSERT_TRUE(session && *session);
  EXPECT_EQ(run_tool({"openssl", "rsa", "-check", "-noout", "-in", key().string()}).status, 0);
  EXPECT_NE(read_file(key()), made);
}

TEST_F(SkinSessionTest, LaunchesAtOnceHaveTheirOwnServers) {
  library_with(png, "default");
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && *first && second && *second);
  const std::uint16_t a = port_of(**first), b = port_of(**second);
  EXPECT_NE(a, b);
  first->reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(body_of(curl(b, "/api/profiles/minecraft")), "[]");
}

}  // namespace

}  // namespace accounts
