/*
 * Runs the package download and its signature check against a fake HTTPS server. Each test builds
 * a Fixture, registers how /k.tar.gz is served, and runs the coroutine to its end through
 * run_task. The results are compared as exact sentences, so a change of wording or of the order of
 * methods shows up here. The recorded app events and the runtime status show what the pages would
 * have been told.
 */
#include "core/services/update_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/net/http_messages.h"
#include "core/services/update/cached_update.h"
#include "core/services/update_runtime.h"
#include "tests/support/https_fake.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"

namespace services {

using namespace std::chrono_literals;
using test_support::FakeRoute;

namespace {

constexpr std::string_view kHost = "dl.example";
constexpr std::string_view kVersion = "0.7.0";

net::Client client() {
  auto builder = net::builder();
  builder.config().user_agent = "Kestrove/test";
  builder.config().max_redirects = 4;
  return *builder.build();
}

// download_payload reads only the URL from this object; the signature test sets the signature and
// key itself.
UpdateObject release(std::string path = "/k.tar.gz") {
  return {std::string(kVersion), "https://" + std::string(kHost) + path, "", "", {}};
}

FakeRoute serving(std::string body) {
  FakeRoute route;
  route.body = std::move(body);
  return route;
}

// Success gives an empty string, so one comparison covers both outcomes and prints the sentence
// when a download fails unexpectedly.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// The order of members matters: `endpoints` is built from `fake`, and `app` points to `runtime`.
// Destruction runs in reverse, so what is pointed to goes last.
struct Fixture {
  test_support::HttpsFake fake{{std::string(kHost)}};
  test_support::TestEndpoints endpoints{fake};
  UpdateRuntime runtime;
  test_support::RecordingApp app;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Gives silent progress a runtime status to move.
  Fixture() { app.updates = &runtime; }

  Result<std::string> download(Methods methods, bool silent = false,
                               UpdateObject what = release()) {
    // download_payload holds `what` by reference; the parameter lives until run_task has returned.
    return test_support::run_task(download_payload(what, app, cancel, silent, std::move(methods)));
  }
  Result<std::string> download_one(bool silent = false) {
    return download({{"兼容连接", client()}}, silent);
  }
};

}  // namespace

TEST(UpdateDownload, TakesWholeBodiesOnlyAndWordsEachFailure) {
  const std::string ten = "0123456789";
  struct Case {
    const char* name;
    FakeRoute route;
    std::string error;  // empty: the body comes back
  } cases[] = {
      {"a stated length", serving(ten), ""},
      {"no stated length",
       [&] {
         auto r = serving(ten);
         r.chunked = true;
         return r;
       }(),
       ""},
      {"9 of 10 bytes",
       [&] {
         // The stated length stays 10, so the sentence is the same whether the transport reports a
         // broken body or the final length check finds 9 bytes.
         auto r = serving(ten);
         r.cut_after = 9;
         return r;
       }(),
       std::string(kPackageIncomplete)},
      {"an empty body", serving(""), std::string(kPackageIncomplete)},
      {"an empty chunked body",
       [] {
         // No length is stated here, so it is the check for an empty body that refuses it.
         auto r = serving("");
         r.chunked = true;
         return r;
       }(),
       std::string(kPackageIncomplete)},
      {"one more than 128 MiB announced",
       [&] {
         // Only the announced length is too large; the body is still ten bytes. The refusal
         // therefore has to come from the header.
         auto r = serving(ten);
         r.declared_length = update::kMaxPackageBytes + 1;
         return r;
       }(),
       std::string(kAnnouncedTooLarge)},
      {"a missing package",
       [&] {
         auto r = serving("gone");
         r.status = 404;
         return r;
       }(),
       net::http(404, kDownloadAction)},
  };
  for (auto& c : cases) {
    Fixture f;
    f.fake.route(std::string(kHost), "/k.tar.gz", c.route);
    auto body = f.download_one();
    // download_payload wraps the attempt's own sentence with the count and the method's label,
    // even when there was a single method.
    const std::string expected =
        c.error.empty() ? "" : "更新包下载未完成，已尝试 1 种连接方式。兼容连接：" + c.error;
    EXPECT_EQ(error_of(body), expected) << c.name;
    if (body) EXPECT_EQ(*body, ten) << c.name;
  }
}

// Chunked, so no length is announced and only the count in on_body can enforce the limit. Exactly
// 128 MiB passes; one byte more fails.
TEST(UpdateDownload, The128MiBCapHoldsForAStreamedBody) {
  Fixture f;
  FakeRoute route = serving(std::string(update::kMaxPackageBytes, 'p'));
  route.chunked = true;
  f.fake.route(std::string(kHost), "/k.tar.gz", route);
  auto body = f.download_one();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), update::kMaxPackageBytes);

  route.body.push_back('p');
  f.fake.route(std::string(kHost), "/k.tar.gz", route);
  EXPECT_EQ(error_of(f.download_one()),
            "更新包下载未完成，已尝试 1 种连接方式。兼容连接：" + std::string(kBodyTooLarge));
}

TEST(UpdateDownload, CountsFailedMethodsAndStopsAtACancel) {
  Fixture f;
  FakeRoute missing = serving("");
  missing.status = 503;
  f.fake.route(std::string(kHost), "/k.tar.gz", missing);
  // Both labels appear in the order of the list, each with its own reason.
  EXPECT_EQ(error_of(f.download({{"兼容连接", client()}, {"直接连接", client()}})),
            "更新包下载未完成，已尝试 2 种连接方式。兼容连接：" + net::http(503, kDownloadAction) +
                "；直接连接：" + net::http(503, kDownloadAction));

  FakeRoute stalled = serving(std::string(100, 'p'));
  // The server goes quiet after 10 of 100 bytes, so without the cancel the request would wait on,
  // at most until its total limit.
  stalled.stall_after = 10;
  f.fake.route(std::string(kHost), "/k.tar.gz", stalled);
  // Leaves the first download's requests out of the count at the end.
  f.fake.clear_log();
  // The cancel comes from a second thread because the download blocks this one until it ends.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    f.cancel->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(f.download({{"兼容连接", client()}, {"直接连接", client()}})),
            std::string(kDownloadCancelled));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the wait ends at the cancel";
  EXPECT_EQ(f.fake.count(kHost, "/k.tar.gz"), 1u) << "no other method is tried";
}

TEST(UpdateDownload, OnlyASilentDownloadMovesTheRuntimeStatus) {
  // A fresh fixture for each mode, so that the silent run cannot hide a wrong status left by the
  // other.
  for (const bool silent : {false, true}) {
    Fixture f;
    f.fake.route(std::string(kHost), "/k.tar.gz", serving("package"));
    ASSERT_TRUE(f.download_one(silent));
    const auto status = **f.runtime.status.lock();
    EXPECT_EQ(status.phase, silent ? "downloading" : "idle");
    EXPECT_EQ(status.silent_update, silent);
    const auto events = f.app.events();
    const auto first = std::find_if(events.begin(), events.end(), [](const auto& event) {
      return event.first == "software-update-progress";
    });
    ASSERT_NE(first, events.end());
    // The first event is sent before any request is made, hence 0 received and no total.
    EXPECT_EQ(first->second, (json::object{{"phase", "downloading"},
                                           {"received", 0},
                                           {"total", nullptr},
                                           {"silent_update", silent}}));
    const bool moved = std::any_of(events.begin(), events.end(), [](const auto& event) {
      return event.first == "software-update-state";
    });
    EXPECT_EQ(moved, silent);
  }
}

TEST(UpdateDownload, KeepsNothingThatFailsItsSignature) {
  test_support::MinisignSigner signer("ours");
  const std::string package = "package bytes";
  std::string flipped = package;
  // One changed bit keeps the length right, so the download succeeds and only the signature can
  // refuse it.
  flipped[0] ^= 1;
  struct Case {
    const char* name;
    std::string served, signature;
    bool verifies;
  } cases[] = {
      {"signed for this version", package, signer.feed_signature(package, "0.7.0"), true},
      {"a flipped byte", flipped, signer.feed_signature(package, "0.7.0"), false},
      {"signed for 0.6.24", package, signer.feed_signature(package, "0.6.24"), false},
  };
  for (auto& c : cases) {
    Fixture f;
    f.endpoints.trust_update_key(signer.public_key());
    f.fake.route(std::string(kHost), "/k.tar.gz", serving(c.served));
    UpdateObject what = release();
    what.signature = c.signature;
    what.public_key = signer.public_key();
    auto verified = test_support::run_task(download_verified(what, f.app, f.cancel, false));
    // The sentence stands without the count of methods, because verification comes after
    // download_payload has succeeded.
    EXPECT_EQ(error_of(verified), c.verifies ? "" : update_error({UpdaterError::Kind::signature}))
        << c.name;
    if (verified) EXPECT_EQ(verified->bytes, package);
  }
}

}  // namespace services
