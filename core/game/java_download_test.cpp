/*
 * Tests the package table and its validation, the metadata lookup, the download with its
 * fallbacks, and the curl-based opener. The download and metadata tests run against FakeWeb, which
 * maps an address to a list of responses and records the requested addresses, so the order of
 * attempts can be checked. Only the last test opens real connections, to a server on the loopback
 * interface. Error sentences are compared exactly in most places, so changing the wording or the
 * order of checks shows up here.
 */
#include "core/game/java_download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/game/java_packages.h"
#include "tests/support/fake_http_body.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace java_runtime;
using test_support::FakeResponse;
using test_support::FakeWeb;
using test_support::read_file;
using test_support::TempDir;

namespace {

// Short limits keep the stalled and silent responses from slowing the tests. A head or chunk that
// does not come costs at most about 150 ms.
const TransferTimings kQuick{.metadata_request = std::chrono::milliseconds(300),
                             .download_request = std::chrono::milliseconds(2000),
                             .head = std::chrono::milliseconds(150),
                             .stall = std::chrono::milliseconds(150),
                             .retry_pause = std::chrono::milliseconds(5)};

// Uses the one-shot SHA256 call, so the expected value does not come from the chunked hashing
// being tested.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

// Digest and size are computed from the given body, so a response passes verification only if it
// serves exactly these bytes.
JavaPackage temurin_package(std::string_view body) {
  return {21,
          "mac",
          "x64",
          "temurin",
          "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21%2B9/jre.tar.gz",
          sha256_hex(body),
          body.size(),
          "jre.tar.gz"};
}

// The addresses expected from download_sources for temurin_package: major 21, then "jre", arch, os
// and file name. They must match to the letter, because they are the keys of the fake routes.
const std::string kMirror1 =
    "https://mirrors.tuna.tsinghua.edu.cn/Adoptium/21/jre/x64/mac/jre.tar.gz";
const std::string kMirror2 = "https://mirror.nju.edu.cn/adoptium/21/jre/x64/mac/jre.tar.gz";

// Each call gets its own flag, so a cancellation in one call cannot leak into another.
CancelFlag fresh_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

TEST(JavaPackages, BuiltinTableReadsWithItsRows) {
  auto table = read_package_table(builtin_package_table());
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 15u);
  EXPECT_EQ((*table)[1].filename, "OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz");
  EXPECT_EQ((*table)[1].url,
            "https://github.com/adoptium/temurin8-binaries/releases/download/jdk8u504-b01/"
            "OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz");
  EXPECT_EQ((*table)[4].url,
            "https://cdn.azul.com/zulu/bin/zulu16.32.15-ca-jre16.0.2-macosx_x64.tar.gz");
  for (const auto& row : *table) {
    // With the digest set to 64 hex digits, the check depends on the other fields of each row.
    auto copy = row;
    copy.sha256 = std::string(64, 'a');
    EXPECT_TRUE(package_valid(copy)) << row.filename;
  }
}

// In order: a repeated key, a major given as text, a missing size, a negative size, an object in
// place of the array, and cut-off JSON. All of them give the same error.
TEST(JavaPackages, TableReaderRefusesRepeatsAndWrongTypes) {
  const char* broken[] = {
      R"([{"major":8,"major":9,"os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","size":1,"filename":"f"}])",
      R"([{"major":"8","os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","size":1,"filename":"f"}])",
      R"([{"major":8,"os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","filename":"f"}])",
      R"([{"major":8,"os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","size":-1,"filename":"f"}])",
      R"({"rows":[]})",
      "[",
  };
  for (const char* text : broken)
    EXPECT_EQ(read_package_table(text).error(), kBuiltinTableBroken) << text;
  // An unknown member is tolerated. The row also shows that the reader checks only shape and
  // types: "u" and "s" are accepted as address and digest, and judging such values is left to
  // package_valid.
  auto extra = read_package_table(
      R"([{"major":8,"os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","size":1,"filename":"f","note":1}])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->size(), 1u);
}

// Each case changes one thing in a package known to pass, so the refusal can only come from that
// change. The unparsable address has its own error, and the others share kPackageRejected.
TEST(JavaPackages, ValidationRules) {
  const JavaPackage good = temurin_package("archive");
  ASSERT_TRUE(package_valid(good));
  struct Case {
    const char* what;
    std::function<void(JavaPackage&)> change;
    std::string_view error;
  } cases[] = {
      {"not a url", [](auto& p) { p.url = "::::"; }, kUrlInvalid},
      {"http", [](auto& p) { p.url.replace(0, 5, "http"); }, kPackageRejected},
      {"user",
       [](auto& p) {
         p.url = "https://me@github.com/adoptium/temurin21-binaries/releases/download/x";
       },
       kPackageRejected},
      {"password",
       [](auto& p) {
         p.url = "https://me:pw@github.com/adoptium/temurin21-binaries/releases/download/x";
       },
       kPackageRejected},
      {"other host",
       [](auto& p) {
         p.url = "https://evil.example/adoptium/temurin21-binaries/releases/download/x";
       },
       kPackageRejected},
      {"other major path", [](auto& p) { p.major = 17; }, kPackageRejected},
      {"vendor", [](auto& p) { p.vendor = "other"; }, kPackageRejected},
      {"zulu on github", [](auto& p) { p.vendor = "zulu"; }, kPackageRejected},
      {"os", [](auto& p) { p.os = "linux"; }, kPackageRejected},
      {"arch", [](auto& p) { p.arch = "arm64"; }, kPackageRejected},
      {"name with slash", [](auto& p) { p.filename = "a/jre.tar.gz"; }, kPackageRejected},
      {"windows zip only", [](auto& p) { p.os = "windows"; }, kPackageRejected},
      {"short digest", [](auto& p) { p.sha256.pop_back(); }, kPackageRejected},
      {"digest not hex", [](auto& p) { p.sha256[0] = 'g'; }, kPackageRejected},
      {"size 0", [](auto& p) { p.size = 0; }, kPackageRejected},
      {"size above 512 MiB", [](auto& p) { p.size = kMaxPackageBytes + 1; }, kPackageRejected},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so changes do not add up.
    JavaPackage changed = good;
    c.change(changed);
    auto result = package_valid(changed);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // The accepting side of the limits: kMaxPackageBytes itself passes, while one byte more is
  // refused above.
  JavaPackage upper = good;
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(ch));
  upper.size = kMaxPackageBytes;
  upper.url = "https://github.com:8443/adoptium/temurin21-binaries/releases/download/x";
  EXPECT_TRUE(package_valid(upper)) << "upper-case digest, largest size and a port pass";
}

// The first mirror fails in both rounds. The second first serves 26 bytes, the same length as the
// real archive, so only the digest can expose them, and then the right content in its second
// round.
TEST(JavaDownload, FallsThroughMirrorsAndVerifies) {
  TempDir dir;
  const std::string archive = "fake runtime archive bytes";
  const JavaPackage package = temurin_package(archive);
  const fs::path target = dir / "downloads/java/java-21-x64.tar.gz.partial";
  fs::create_directories(target.parent_path());

  FakeWeb web;
  web.routes[kMirror1] = {FakeResponse{.status = 404}};
  web.routes[kMirror2] = {FakeResponse{.body = "tampered archive bytes!!!!"},
                          FakeResponse{.body = archive}};
  auto result = fetch_package(web.opener(), package, target, fresh_flag(), kQuick);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), archive);
  // Two requests per source, in source order. The official address is absent because the search
  // stops at the first verified file.
  EXPECT_EQ(web.requested, (std::vector<std::string>{kMirror1, kMirror1, kMirror2, kMirror2}));
  // The members come out in alphabetical order because nlohmann::json sorts object keys.
  EXPECT_EQ(read_file(target.parent_path() / "last-source.json"),
            R"({"arch":"x64","major":21,"source":"南京大学","verified":true})");
}

// Three sources with two rounds each make six attempts, and each attempt is set up to fail at a
// different step, so the final message must list six different reasons in order.
TEST(JavaDownload, SixAttemptsEachNamedInTheFinalSentence) {
  TempDir dir;
  const JavaPackage package = temurin_package("archive");
  const fs::path target = dir / "java.partial";
  FakeWeb web;
  // The package is 7 bytes long. Announcing 8 fails the length check before the body is read, and
  // stopping after 3 bytes runs into the stall limit.
  web.routes[kMirror1] = {FakeResponse{.announced_length = package.size + 1},
                          FakeResponse{.body = "archive", .stall_after = 3}};
  web.routes[kMirror2] = {FakeResponse{.head_never = true}, FakeResponse{.connect_fails = true}};
  // The 16-byte body must be unannounced, or the length check would refuse it before the running
  // total could. "archivX" has the right 7 bytes, so it gets as far as the digest comparison.
  web.routes[package.url] = {FakeResponse{.body = "archive and more", .unannounced = true},
                             FakeResponse{.body = "archivX"}};
  auto result = fetch_package(web.opener(), package, target, fresh_flag(), kQuick);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            std::string(kAllSourcesFailed) +
                "清华大学：文件大小与官方元数据不符；清华大学：来源传输停滞，切换下载源；"
                "南京大学：来源响应超时；南京大学：连接失败；"
                "官方源：Java 文件大小超限；官方源：SHA-256 或文件大小校验失败，未安装");
  EXPECT_FALSE(fs::exists(target)) << "every failed attempt removes the file";

  // A zulu package has no mirrors, so only its own address is tried, twice.
  JavaPackage zulu = package;
  zulu.vendor = "zulu";
  zulu.url = "https://cdn.azul.com/zulu/bin/jre.tar.gz";
  web.requested.clear();
  web.routes[zulu.url] = {FakeResponse{.status = 503}};
  result = fetch_package(web.opener(), zulu, target, fresh_flag(), kQuick);
  ASSERT_FALSE(result);
  EXPECT_EQ(web.requested.size(), 2u) << "only the official address";
  EXPECT_TRUE(result.error().starts_with(kAllSourcesFailed));
  EXPECT_NE(result.error().find("官方源：下载 Java"), std::string::npos) << result.error();

  // The flag is set before the call, so the check ahead of the first attempt must end it with the
  // plain cancel sentence and without the list of failed sources.
  auto cancel = fresh_flag();
  cancel->store(true);
  EXPECT_EQ(fetch_package(web.opener(), package, target, cancel, kQuick).error(),
            kDownloadCancelled);
  // An http address fails validation, which runs before the sources are worked out.
  JavaPackage bad = package;
  bad.url = "http://github.com/adoptium/temurin21-binaries/releases/download/x";
  web.requested.clear();
  EXPECT_EQ(fetch_package(web.opener(), bad, target, fresh_flag(), kQuick).error(),
            kPackageRejected);
  EXPECT_TRUE(web.requested.empty()) << "refused before any request";
}

TEST(JavaMetadata, AnswersAndFailures) {
  const std::string url =
      "https://api.adoptium.net/v3/assets/latest/21/"
      "hotspot?architecture=x64&image_type=jre&os=mac&vendor=eclipse";
  // The checksum is given in upper case on purpose; the lookup must hand it back in lower case.
  const std::string good =
      R"([{"binary":{"package":{"link":"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.5%2B11/OpenJDK21U-jre_x64_mac_hotspot_21.0.5_11.tar.gz","checksum":")" +
      std::string(64, 'A') +
      R"(","size":41902098,"name":"OpenJDK21U-jre_x64_mac_hotspot_21.0.5_11.tar.gz"}}}])";
  FakeWeb web;
  web.routes[url] = {FakeResponse{.body = good}};
  auto found = fetch_official_package(web.opener(), 21, "mac", "x64", fresh_flag(), kQuick);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->sha256, std::string(64, 'a'));
  EXPECT_EQ(found->vendor, "temurin");
  EXPECT_EQ(found->size, 41902098u);

  // JSON allows trailing whitespace, so padding with spaces brings a valid answer to exactly the
  // size limit. That must pass, while one more space must not.
  std::string padded = good;
  padded.resize(kMaxMetadataBytes, ' ');
  // An empty error means the lookup should succeed. The cases with missing members follow the
  // order in which they are read: link, checksum, size, name. The complete answer with link "x"
  // then fails in package_valid. The "[]" with a large announced length is only two bytes long, so
  // its refusal must come from the header alone.
  struct Case {
    FakeResponse response;
    std::string_view error;
  } cases[] = {
      {{.body = padded}, {}},
      {{.body = padded + " "}, kMetadataTooLarge},
      {{.body = "[]", .announced_length = kMaxMetadataBytes + 1}, kMetadataTooLarge},
      {{.body = "[]"}, kMetadataNoLink},
      {{.body = R"([{"binary":{"package":{"link":"x"}}}])"}, kMetadataNoChecksum},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":-3}}}])"},
       kMetadataNoSize},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":3}}}])"},
       kMetadataNoName},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":3,"name":"n"}}}])"},
       kUrlInvalid},
      {{.body = "{not json"}, kMetadataInvalid},
      {{.status = 404}, kMetadataNotOffered},
      {{.connect_fails = true}, kMetadataUnreachable},
      {{.body = "[]", .stall_after = 1}, kMetadataBroken},
  };
  for (const auto& c : cases) {
    // Replaces the whole list, so no response from the previous case is left over.
    web.routes[url] = {c.response};
    auto result = fetch_official_package(web.opener(), 21, "mac", "x64", fresh_flag(), kQuick);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Covers what the fakes cannot: real streaming, status codes, a stalled body, cancellation in
// mid-transfer and a redirect to a plain http address.
TEST(CurlOpener, StreamsFromALoopbackServerAndRefusesPlainRedirects) {
  httplib::Server server;
  server.Get("/file", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(100000, 'z'), "application/octet-stream");
  });
  server.Get("/missing",
             [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  // Sends three bytes, then goes quiet for 600 ms before ending. That is longer than the 200 ms
  // wait used below but far shorter than the 5 s limit.
  server.Get("/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write("abc", 3);
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            sink.done();
          }
          return true;
        });
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://127.0.0.1:1/elsewhere");
  });
  // Taking any free port avoids clashes with other processes. The bind happens before the thread
  // starts, so the port is known when the base address is built.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto open =
      curl_opener(HttpClientSettings{.user_agent = "kestrove-test", .connect_timeout_seconds = 5});
  const std::chrono::milliseconds limit(5000);

  {  // Every request ends before the server stops, so no connection lingers.
    auto body = open(base + "/file", limit, fresh_flag());
    ASSERT_EQ(body->head(limit), Wait::ready);
    EXPECT_EQ(body->status(), 200);
    EXPECT_EQ(body->content_length(), 100000u);
    // The final comparison also checks that next() leaves only new bytes in chunk; if it appended
    // instead, the collected text would be longer than 100000.
    std::string all, chunk;
    Wait waited;
    while ((waited = body->next(chunk, limit)) == Wait::ready) all += chunk;
    EXPECT_EQ(waited, Wait::finished);
    EXPECT_EQ(all, std::string(100000, 'z'));

    auto missing = open(base + "/missing", limit, fresh_flag());
    ASSERT_EQ(missing->head(limit), Wait::ready);
    EXPECT_EQ(missing->status(), 404);

    auto stalling = open(base + "/stall", limit, fresh_flag());
    ASSERT_EQ(stalling->head(limit), Wait::ready);
    // The first three bytes may arrive as a normal chunk, so the loop runs until the wait reports
    // something other than ready.
    while ((waited = stalling->next(chunk, std::chrono::milliseconds(200))) == Wait::ready) {
    }
    EXPECT_EQ(waited, Wait::timed_out);

    // The flag is set after the head has arrived, so this tests cancellation of a running body. If
    // it went unnoticed, the server would end the response after about 600 ms and the result would
    // be finished.
    auto cancel = fresh_flag();
    auto cancelled = open(base + "/stall", limit, cancel);
    ASSERT_EQ(cancelled->head(limit), Wait::ready);
    cancel->store(true);
    while ((waited = cancelled->next(chunk, limit)) == Wait::ready) {
    }
    EXPECT_EQ(waited, Wait::cancelled);

    // The target is plain http on port 1. Both a failed request and an unfollowed 302 are
    // accepted, as either shows that the redirect was not followed successfully.
    auto redirected = open(base + "/redirect", limit, fresh_flag());
    auto start = std::chrono::steady_clock::now();
    waited = redirected->head(limit);
    EXPECT_TRUE(waited == Wait::failed || redirected->status() == 302)
        << "redirects only go to HTTPS";
    // Rules out a result that came only from the head wait running to its full 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
  // stop() makes listen_after_bind return, so the join can complete. The join is required, because
  // destroying a joinable std::thread terminates the program.
  server.stop();
  serving.join();
}
