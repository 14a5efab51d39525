/*
 * Tests the lookup, validation and download of Java packages, with a loopback fake answering for
 * the metadata service, the mirrors and the vendor hosts. The package tests need no network: they
 * read the built-in table or change a good package one property at a time. The download tests
 * script answers per address, run the coroutine to its end with run_task, then compare the result,
 * the target file and the fake's request log, so the order of sources counts as much as the
 * outcome.
 */
#include "core/game/java/java_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/game/java/java_packages.h"
#include "core/game/java/runtime_archive.h"
#include "platform/platform_identity.h"
#include "tests/support/digests.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace game::java {

namespace fs = std::filesystem;
using namespace game::java;
using test_support::FakeRoute;
using test_support::read_file;
using test_support::run_task;
using test_support::TempDir;

using test_support::sha256_hex;

namespace {

// Short enough for quick tests, long enough for a loopback TLS handshake
// under the sanitizers.
// Short enough that the fake's stalls (3 s) trip them, long enough that a
// handshake on a machine busy with the whole parallel suite does not.
const game::java::TransferTimings kQuick{.metadata_request = std::chrono::milliseconds(2500),
                                         .download_request = std::chrono::milliseconds(8000),
                                         .head = std::chrono::milliseconds(2000),
                                         .stall = std::chrono::milliseconds(2000),
                                         .retry_pause = std::chrono::milliseconds(5)};

// Packages, mirror paths and metadata queries carry this system's name.
const std::string kOs(platform::this_platform().java_os);

// Builds a package whose size and digest are those of `body`, so a test can let the fake serve the
// same bytes and expect success. Served bytes that differ must then fail on size or on SHA-256.
game::java::JavaPackage temurin_package(std::string_view body) {
  return {21,
          kOs,
          "x64",
          "temurin",
          "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21%2B9/jre.tar.gz",
          sha256_hex(body),
          body.size(),
          "jre.tar.gz"};
}

const std::string kMirrorPath = "/21/jre/x64/" + kOs + "/jre.tar.gz";
const std::string kMirror1 = "https://mirrors.tuna.tsinghua.edu.cn/Adoptium" + kMirrorPath;
const std::string kMirror2 = "https://mirror.nju.edu.cn/adoptium" + kMirrorPath;

base::CancelFlag fresh_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Every host these downloads reach, played by one loopback fake; the host
// "refused.example" refuses connections.
struct Web {
  test_support::HttpsFake fake{{"api.adoptium.net", "github.com", "mirrors.tuna.tsinghua.edu.cn",
                                "mirror.nju.edu.cn", "cdn.azul.com"}};
  test_support::TestEndpoints endpoints{fake, {"refused.example"}};
  net::Client client =
      *game::java::java_client(net::HttpClientSettings{.user_agent = "kestrove-test"});
};

// A response whose connection cannot be made.
const FakeRoute kConnectFails{.redirect_to = "https://refused.example/file"};

}  // namespace

// Reads the built-in table through the real parser and pins two rows, one from each vendor, by
// index, so reordering the table breaks this test as well as editing those rows.
TEST(JavaPackages, BuiltinTableReadsWithItsRows) {
  auto table = game::java::read_package_table(game::java::builtin_package_table());
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 15u);
  EXPECT_EQ((*table)[1].filename, "OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz");
  EXPECT_EQ((*table)[1].url,
            "https://github.com/adoptium/temurin8-binaries/releases/download/jdk8u504-b01/"
            "OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz");
  EXPECT_EQ((*table)[4].url,
            "https://cdn.azul.com/zulu/bin/zulu16.32.15-ca-jre16.0.2-macosx_x64.tar.gz");
  // The rows are the macOS build's; no other system takes them.
  const auto mac = platform::macos_identity("x86_64", "");
  const auto linux = platform::linux_identity("x86_64", "");
  for (const auto& row : *table) {
    auto copy = row;
    // Supplies a well-formed digest so that the result depends on the remaining rules: address,
    // system, architecture, file name and size.
    copy.sha256 = std::string(64, 'a');
    // The macOS identity is expected to take the windows rows as well, not just the mac ones.
    EXPECT_TRUE(game::java::package_valid(copy, mac)) << row.filename;
    EXPECT_EQ(game::java::package_valid(copy, linux).error(), game::java::kPackageRejected)
        << row.filename;
  }
}

// One bad row spoils the whole table: the reader returns an error instead of the rows it could
// read. The texts cover a repeated key, a number given as a string, a missing size, a negative
// size, an object where the array belongs, and cut-off JSON.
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
    EXPECT_EQ(game::java::read_package_table(text).error(), game::java::kBuiltinTableBroken)
        << text;
  // An unknown key is ignored, so a row may carry extra fields without breaking this reader.
  auto extra = game::java::read_package_table(
      R"([{"major":8,"os":"mac","arch":"x64","vendor":"zulu","url":"u","sha256":"s","size":1,"filename":"f","note":1}])");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->size(), 1u);
}

// Starts from a package that passes and applies one change per case, so that a refusal points to
// the rule behind it. Only the address that cannot be parsed yields kUrlInvalid; the other cases
// share kPackageRejected.
TEST(JavaPackages, ValidationRules) {
  const game::java::JavaPackage good = temurin_package("archive");
  ASSERT_TRUE(game::java::package_valid(good));
  struct Case {
    const char* what;
    std::function<void(game::java::JavaPackage&)> change;
    std::string_view error;
  } cases[] = {
      {"not a url", [](auto& p) { p.url = "::::"; }, game::java::kUrlInvalid},
      {"http", [](auto& p) { p.url.replace(0, 5, "http"); }, game::java::kPackageRejected},
      {"user",
       [](auto& p) {
         p.url = "https://me@github.com/adoptium/temurin21-binaries/releases/download/x";
       },
       game::java::kPackageRejected},
      {"password",
       [](auto& p) {
         p.url = "https://me:pw@github.com/adoptium/temurin21-binaries/releases/download/x";
       },
       game::java::kPackageRejected},
      {"other host",
       [](auto& p) {
         p.url = "https://evil.example/adoptium/temurin21-binaries/releases/download/x";
       },
       game::java::kPackageRejected},
      {"other major path", [](auto& p) { p.major = 17; }, game::java::kPackageRejected},
      {"vendor", [](auto& p) { p.vendor = "other"; }, game::java::kPackageRejected},
      {"zulu on github", [](auto& p) { p.vendor = "zulu"; }, game::java::kPackageRejected},
      {"another system", [](auto& p) { p.os = kOs == "linux" ? "mac" : "linux"; },
       game::java::kPackageRejected},
      {"arch", [](auto& p) { p.arch = "arm64"; }, game::java::kPackageRejected},
      {"name with slash", [](auto& p) { p.filename = "a/jre.tar.gz"; },
       game::java::kPackageRejected},
      {"windows zip only", [](auto& p) { p.os = "windows"; }, game::java::kPackageRejected},
      {"short digest", [](auto& p) { p.sha256.pop_back(); }, game::java::kPackageRejected},
      {"digest not hex", [](auto& p) { p.sha256[0] = 'g'; }, game::java::kPackageRejected},
      {"size 0", [](auto& p) { p.size = 0; }, game::java::kPackageRejected},
      {"size above 512 MiB", [](auto& p) { p.size = game::java::kMaxPackageBytes + 1; },
       game::java::kPackageRejected},
  };
  for (const auto& c : cases) {
    game::java::JavaPackage changed = good;
    c.change(changed);
    auto result = game::java::package_valid(changed);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // The accepted edges: hex digits may be upper case, the size limit is inclusive, and the port is
  // no part of the host comparison, so :8443 passes.
  game::java::JavaPackage upper = good;
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(ch));
  upper.size = game::java::kMaxPackageBytes;
  upper.url = "https://github.com:8443/adoptium/temurin21-binaries/releases/download/x";
  EXPECT_TRUE(game::java::package_valid(upper))
      << "upper-case digest, largest size and a port pass";
}

// Walks the source list until one answer passes. Each source gets two attempts: the first mirror
// answers 404, the second sends a damaged archive and then the right one, so four requests are
// logged and the official address is not reached.
TEST(JavaDownload, FallsThroughMirrorsAndVerifies) {
  TempDir dir;
  std::string archive;
  for (int i = 0; archive.size() < 300'000; ++i)
    archive += "runtime archive bytes " + std::to_string(i);
  const game::java::JavaPackage package = temurin_package(archive);
  const fs::path target = dir / "downloads/java/java-21-x64.tar.gz.partial";
  fs::create_directories(target.parent_path());

  Web web;
  std::string tampered = archive;
  // Flipping one bit keeps the length, so only the SHA-256 comparison can catch this answer.
  tampered[200'000] ^= 1;
  web.fake.route_url(kMirror1, {FakeRoute{.status = 404}});
  web.fake.route_url(kMirror2, {FakeRoute{.body = tampered}, FakeRoute{.body = archive}});
  auto result =
      run_task(game::java::fetch_package(web.client, package, target, fresh_flag(), kQuick));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), archive);
  EXPECT_EQ(web.fake.urls(), (std::vector<std::string>{kMirror1, kMirror1, kMirror2, kMirror2}));
  // A success also leaves a record beside the target, naming the source that delivered the
  // verified file.
  EXPECT_EQ(read_file(target.parent_path() / "last-source.json"),
            R"({"arch":"x64","major":21,"source":"南京大学","verified":true})");

  // Redirects are followed to HTTPS addresses only.
  web.fake.clear_log();
  // The plain HTTP target is not requested: that attempt fails, and the retry at the same mirror
  // gets the HTTPS redirect. The log therefore holds the mirror twice and the moved address once.
  web.fake.route_url(kMirror1, {FakeRoute{.redirect_to = "http://github.com/plain"},
                                FakeRoute{.redirect_to = "https://github.com/moved"}});
  web.fake.route_url("https://github.com/moved", {FakeRoute{.body = archive}});
  result = run_task(game::java::fetch_package(web.client, package, target, fresh_flag(), kQuick));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), archive);
  EXPECT_EQ(web.fake.urls(),
            (std::vector<std::string>{kMirror1, kMirror1, "https://github.com/moved"}));
}

// Gives each of the six attempts, two for each of three sources, a different failure and checks
// that the final message lists them in order under the source's name. The package is the 7 bytes
// of "archive", against which the lengths below are measured.
TEST(JavaDownload, SixAttemptsEachNamedInTheFinalSentence) {
  TempDir dir;
  const game::java::JavaPackage package = temurin_package("archive");
  const fs::path target = dir / "java.partial";
  Web web;
  // Declares 8 bytes for a 7-byte package, which fails as a length mismatch. The next answer stops
  // after 3 bytes and must trip the 2 s stall limit before the fake's 3 s pause ends.
  web.fake.route_url(kMirror1, {FakeRoute{.body = "archive", .declared_length = package.size + 1},
                                FakeRoute{.body = "archive", .stall_after = 3}});
  web.fake.route_url(kMirror2, {FakeRoute{.stall_head = true}, kConnectFails});
  // A chunked body declares no length, so its 16 bytes are caught only while streaming, once they
  // pass 7. "archivX" has the right size and fails on its digest.
  web.fake.route_url(package.url, {FakeRoute{.body = "archive and more", .chunked = true},
                                   FakeRoute{.body = "archivX"}});
  auto result =
      run_task(game::java::fetch_package(web.client, package, target, fresh_flag(), kQuick));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            std::string(game::java::kAllSourcesFailed) +
                "清华大学：文件大小与官方元数据不符；清华大学：来源传输停滞，切换下载源；"
                "南京大学：来源响应超时；南京大学：连接失败；"
                "官方源：Java 文件大小超限；官方源：SHA-256 或文件大小校验失败，未安装");
  EXPECT_FALSE(fs::exists(target)) << "every failed attempt removes the file";

  game::java::JavaPackage zulu = package;
  zulu.vendor = "zulu";
  zulu.url = "https://cdn.azul.com/zulu/bin/jre.tar.gz";
  web.fake.clear_log();
  web.fake.route_url(zulu.url, {FakeRoute{.status = 503}});
  result = run_task(game::java::fetch_package(web.client, zulu, target, fresh_flag(), kQuick));
  ASSERT_FALSE(result);
  EXPECT_EQ(web.fake.urls(), (std::vector<std::string>{zulu.url, zulu.url}))
      << "only the official address";
  EXPECT_TRUE(result.error().starts_with(game::java::kAllSourcesFailed));
  EXPECT_NE(result.error().find("官方源：下载 Java"), std::string::npos) << result.error();

  auto cancel = fresh_flag();
  cancel->store(true);
  EXPECT_EQ(
      run_task(game::java::fetch_package(web.client, package, target, cancel, kQuick)).error(),
      game::java::kDownloadCancelled);
  // fetch_package applies the package rule itself, so a caller that skipped package_valid still
  // gets kPackageRejected.
  game::java::JavaPackage bad = package;
  bad.url = "http://github.com/adoptium/temurin21-binaries/releases/download/x";
  web.fake.clear_log();
  EXPECT_EQ(
      run_task(game::java::fetch_package(web.client, bad, target, fresh_flag(), kQuick)).error(),
      game::java::kPackageRejected);
  EXPECT_TRUE(web.fake.requests().empty()) << "refused before any request";
}

// Cancels while the body is stalled after 3 of 7 bytes. The result must be the cancel message, the
// partial file must be gone, and no second attempt may start.
TEST(JavaDownload, CancellingAStalledBodyEndsTheDownload) {
  TempDir dir;
  const game::java::JavaPackage package = temurin_package("archive");
  const fs::path target = dir / "java.partial";
  Web web;
  web.fake.route_url(kMirror1, {FakeRoute{.body = "archive", .stall_after = 3}});
  game::java::TransferTimings patient = kQuick;
  // Much longer than the 100 ms pause before the cancel, so the stall limit does not end the
  // attempt first.
  patient.stall = std::chrono::milliseconds(2500);
  auto cancel = fresh_flag();
  std::thread canceller([&] {
    // Waits for the request to show in the fake's log, then a little longer, so that the flag is
    // set during the transfer and not before it begins.
    while (web.fake.count("", "/Adoptium" + kMirrorPath) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->store(true);
  });
  auto result = run_task(game::java::fetch_package(web.client, package, target, cancel, patient));
  canceller.join();
  EXPECT_EQ(result.error(), game::java::kDownloadCancelled);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(web.fake.urls().size(), 1u);
}

TEST(JavaMetadata, AnswersAndFailures) {
  const std::string url =
      "https://api.adoptium.net/v3/assets/latest/21/"
      "hotspot?architecture=x64&image_type=jre&os=" +
      kOs + "&vendor=eclipse";
  // The link and the name say mac whatever kOs is. package_valid compares the host, the path
  // prefix and the name's ending, so a system name inside them that differs from kOs is no reason
  // for refusal.
  const std::string good =
      R"([{"binary":{"package":{"link":"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.5%2B11/OpenJDK21U-jre_x64_mac_hotspot_21.0.5_11.tar.gz","checksum":")" +
      std::string(64, 'A') +
      R"(","size":41902098,"name":"OpenJDK21U-jre_x64_mac_hotspot_21.0.5_11.tar.gz"}}}])";
  Web web;
  web.fake.route_url(url, {FakeRoute{.body = good}});
  auto found = run_task(
      game::java::fetch_official_package(web.client, 21, kOs, "x64", fresh_flag(), kQuick));
  ASSERT_TRUE(found) << found.error();
  // The service's upper-case checksum comes back in lower case.
  EXPECT_EQ(found->sha256, std::string(64, 'a'));
  EXPECT_EQ(found->vendor, "temurin");
  EXPECT_EQ(found->size, 41902098u);
  EXPECT_EQ(web.fake.urls(), std::vector<std::string>{url});

  std::string padded = good;
  // Trailing spaces bring the JSON to exactly 1 MiB without changing its meaning. That size
  // passes; one more space is refused, whether the length is declared or the body is chunked.
  padded.resize(game::java::kMaxMetadataBytes, ' ');
  // An empty `error` marks a case that must succeed. The field cases add one member at a time in
  // the order link, checksum, size, name, and expect the message for the next one lacking; with
  // all four present, the address "x" still fails the package rule.
  struct Case {
    FakeRoute response;
    std::string_view error;
  } cases[] = {
      {{.body = padded}, {}},
      {{.body = padded + " "}, game::java::kMetadataTooLarge},
      {{.body = padded + " ", .chunked = true}, game::java::kMetadataTooLarge},
      {{.body = "[]", .declared_length = game::java::kMaxMetadataBytes + 1},
       game::java::kMetadataTooLarge},
      {{.body = "[]"}, game::java::kMetadataNoLink},
      {{.body = R"([{"binary":{"package":{"link":"x"}}}])"}, game::java::kMetadataNoChecksum},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":-3}}}])"},
       game::java::kMetadataNoSize},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":3}}}])"},
       game::java::kMetadataNoName},
      {{.body = R"([{"binary":{"package":{"link":"x","checksum":"c","size":3,"name":"n"}}}])"},
       game::java::kUrlInvalid},
      {{.body = "{not json"}, game::java::kMetadataInvalid},
      {{.status = 404}, game::java::kMetadataNotOffered},
      {kConnectFails, game::java::kMetadataUnreachable},
      {{.stall_head = true}, game::java::kMetadataUnreachable},
      {{.body = "[]", .stall_after = 1}, game::java::kMetadataBroken},
  };
  for (const auto& c : cases) {
    web.fake.route_url(url, {c.response});
    auto result = run_task(
        game::java::fetch_official_package(web.client, 21, kOs, "x64", fresh_flag(), kQuick));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // An already cancelled lookup reports kInstallCancelled, unlike a cancelled fetch_package, which
  // reports kDownloadCancelled.
  auto cancel = fresh_flag();
  cancel->store(true);
  EXPECT_EQ(run_task(game::java::fetch_official_package(web.client, 21, kOs, "x64", cancel, kQuick))
                .error(),
            game::java::kInstallCancelled);
}

}  // namespace game::java
