// Transfers made of parts, seen from their sinks.

#include "core/net/transfer_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/base/digests.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace net {

using namespace std::chrono_literals;
using test_support::FakeRoute;
using test_support::run_task;

namespace {

// A xorshift generator with a fixed seed: the same size gives the same bytes in each run, and a
// shorter result is the beginning of a longer one. The state must not start at zero, where it
// would stay.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 88172645u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// Takes nothing for a while once the first piece came, then opens the
// transfer's valve from another thread, as a sink waiting for its disk would.
class ClosedForAWhile final : public net::Sink {
 public:
  explicit ClosedForAWhile(std::chrono::milliseconds closed) : closed_(closed) {}
  ~ClosedForAWhile() override {
    // The opener reads `closed_` and sets `open_` in this object, and destroying a thread that is
    // still joinable ends the process, so it is joined before the members go.
    if (opener_.joinable()) opener_.join();
  }
  bool has_room() override {
    if (open_.load()) return true;
    if (!opener_.joinable()) {
      // `opener_` stays joinable until the destructor, so this branch runs once: further questions
      // while closed answer false without a second thread, and `refusals_` ends at 0 or 1.
      ++refusals_;
      opener_ = std::thread([this, valve = valve_] {
        std::this_thread::sleep_for(closed_);
        // Room is made known before the valve opens: a transfer woken first could ask again, still
        // be told no, and wait for a valve nobody opens a second time.
        open_.store(true);
        valve->open();
      });
    }
    return false;
  }
  Result<void> take(std::string_view piece) override {
    body_.append(piece);
    return {};
  }
  boost::asio::awaitable<Result<std::string>> complete(Acceptance accept) override {
    KS_CO_TRY(accept(""));
    co_return std::string();
  }
  const std::string& body() const { return body_; }
  int refusals() const { return refusals_; }

 private:
  std::chrono::milliseconds closed_;
  std::atomic<bool> open_{false};
  std::thread opener_;
  std::string body_;
  int refusals_ = 0;
};

class TransferParts : public ::testing::Test {
 protected:
  net::Source source(std::string path) {
    auto client = net::state_client(HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
    net::Source from{*client, {}, {}};
    from.request.url = "https://parts.example" + path;
    return from;
  }

  // `endpoints` is built from `fake`, so it is declared after it and destroyed before it.
  test_support::HttpsFake fake{{"parts.example"}};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir dir;
};

// The sink stays closed for 1000 ms while the piece limit is 300 ms, so the transfer can succeed
// only if waiting for room does not count as a stalled piece.
TEST_F(TransferParts, ASinkWithoutRoomPausesTheTransferWithoutStallingIt) {
  const std::string body = noise(2'000'000);
  FakeRoute route;
  route.body = body;
  fake.route("", "/big", route);
  auto from = source("/big");
  from.request.piece_limit = 300ms;
  ClosedForAWhile sink(1000ms);
  auto landed = run_task(net::run(std::move(from), sink, {}));
  ASSERT_TRUE(landed) << landed.error().text;
  EXPECT_EQ(sink.refusals(), 1);
  EXPECT_EQ(sink.body(), body) << "the piece refused is offered again, nothing is lost";
  EXPECT_EQ(landed->bytes, body.size());
}

// The body is 393,233 bytes: `take` sends three blocks of 131,072 to the writer, and the last 17
// bytes stay in the sink until `complete` sends them.
TEST_F(TransferParts, FileSinkWritesManyBlocksInOrderAndPlacesTheFile) {
  const std::string body = noise(3 * net::FileSink::kBlock + 17);
  FakeRoute route;
  route.body = body;
  fake.route("", "/blocks", route);
  const auto target = dir / "blocks.bin";
  net::FileSink sink(dir / "blocks.part-1", net::Digest::kSha256, target);
  net::DigestIs digest(base::sha256_hex(body), "digest mismatch");
  std::vector<net::Check*> checks{&digest};
  auto landed = run_task(net::run(source("/blocks"), sink, checks));
  ASSERT_TRUE(landed) << landed.error().text;
  EXPECT_EQ(landed->digest, base::sha256_hex(body));
  EXPECT_EQ(test_support::read_file(target), body);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocks.part-1"));

  // A file that cannot be created is the transfer's failure, and nothing stays.
  net::FileSink nowhere(dir / "missing/x.part-1", net::Digest::kNone, dir / "missing/x");
  // `missing` does not exist and `make_folder_if_gone` was not called, so creating the part file
  // fails with ENOENT, which is error 2.
  auto failed = run_task(net::run(source("/blocks"), nowhere, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, net::Failure::kRefused);
  EXPECT_NE(failed.error().text.find("(os error 2)"), std::string::npos) << failed.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Small files that end together are written, judged and placed together:
// each still gets its own verdict, the accepted replace their targets, the
// refused leave the old file, and no part file stays of any.
TEST_F(TransferParts, SmallFilesEndingTogetherEachGetTheirOwnVerdict) {
  // The largest body is 100 + 95 * 997 = 94,815 bytes, under one block of 131,072, so the bodies
  // are still in their sinks' buffers when `complete` is called.
  constexpr int kFiles = 96;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "gone");
  std::vector<std::unique_ptr<net::FileSink>> sinks;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path target = (i % 7 == 3 ? dir / "gone" : dir.path()) / ("f" + std::to_string(i));
    test_support::write_file(target, "old");
    bodies.push_back(noise(100 + static_cast<std::size_t>(i) * 997));
    sinks.push_back(std::make_unique<net::FileSink>(dir / ("f" + std::to_string(i) + ".part-1"),
                                                    net::Digest::kSha256, target));
    ASSERT_TRUE(sinks.back()->take(bodies.back()));
  }
  fs::remove_all(dir / "gone");  // those renames fail
  auto all = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto one = [&](int i) -> boost::asio::awaitable<std::string> {
      auto& sink = *sinks[static_cast<std::size_t>(i)];
      const std::string expected = base::sha256_hex(bodies[static_cast<std::size_t>(i)]);
      // The judgement holds copies, as it is moved into the sink and may run on a pool thread. The
      // digest is compared first, so a damaged body would show as its own verdict rather than as
      // `refused`.
      net::Sink::Acceptance accept = [i, expected](std::string_view digest) -> Result<void> {
        if (digest != expected) return fail("wrong digest");
        if (i % 5 == 1) return fail("refused");
        return {};
      };
      auto done = co_await sink.complete(std::move(accept));
      if (!done) co_await sink.discard();
      co_return done ? std::string("placed") : done.error();
    };
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < kFiles; ++i)
      results.push_back(boost::asio::co_spawn(executor, one(i), boost::asio::use_future));
    std::vector<std::string> verdicts;
    for (auto& result : results) {
      // The coroutines being awaited run on this same executor, so the result is polled and the
      // timer gives the thread back between looks; a plain `get` could block the thread they need.
      while (result.wait_for(0s) != std::future_status::ready) {
        boost::asio::steady_timer pause(executor, 1ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      verdicts.push_back(result.get());
    }
    co_return verdicts;
  };
  const auto verdicts = run_task(all());
  ASSERT_EQ(verdicts.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const auto at = static_cast<std::size_t>(i);
    EXPECT_FALSE(fs::exists(dir / ("f" + std::to_string(i) + ".part-1")));
    // `accept` runs before the rename, so refusal wins where both rules meet: 31 % 5 is 1 and 31 %
    // 7 is 3, and file 31 answers `refused`. Such a file has no old content to compare, its folder
    // being gone.
    if (i % 5 == 1) {
      EXPECT_EQ(verdicts[at], "refused");
      if (i % 7 != 3) {
        EXPECT_EQ(test_support::read_file(dir / ("f" + std::to_string(i))), "old");
      }
    } else if (i % 7 == 3) {
      EXPECT_NE(verdicts[at].find("(os error 2)"), std::string::npos) << verdicts[at];
    } else {
      EXPECT_EQ(verdicts[at], "placed");
      EXPECT_EQ(test_support::read_file(dir / ("f" + std::to_string(i))), bodies[at]);
    }
  }
}

}  // namespace

}  // namespace net
