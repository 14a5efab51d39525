#include "core/net/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>

#include "core/base/file_hash.h"
#include "core/base/json.h"
#include "core/net/allow_list.h"
#include "core/net/downloads.h"
#include "core/net/http_engine.h"
#include "core/net/mirrors.h"
#include "core/net/segmented_transfer.h"
#include "core/net/service_addresses.h"
#include "core/net/source_health.h"
#include "core/net/transfer_batch.h"
#include "core/net/transfer_files.h"
#include "core/net/transfer_share.h"
#include "core/net/transfer_timing.h"
#include "core/state/app_state.h"
#include "tests/support/digests.h"
#include "tests/support/error_text.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace net {

namespace fs = std::filesystem;
using test_support::error_text;
using namespace std::chrono_literals;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::read_file;
using test_support::run_task;
using test_support::TempDir;
using test_support::TestEndpoints;
using test_support::write_file;

namespace {

// A xorshift generator with a fixed seed, so two calls with one size give equal bytes and a test
// can compute the expected hash apart from the body it serves. The bytes do not repeat in a short
// cycle, so segments joined in the wrong order would change the hash.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// `path` brings its own leading slash; nothing is added between the two.
std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// The extra host is one the allow list does not hold. The fake answers for it too, so a request
// that wrongly went there would be counted instead of failing for want of a server.
std::vector<std::string> fake_hosts() {
  auto listed = net::allowed_hosts();
  std::vector<std::string> hosts(listed.begin(), listed.end());
  hosts.push_back("evil.example");
  return hosts;
}

// A folder that does not exist gives an empty list, because the error code takes the place of an
// exception: an empty answer means no files, not that the folder is there. The names are sorted
// since a directory is read in no fixed order.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Transfer : public ::testing::Test {
 protected:
  // Failures noted by an earlier test would change the order in which sources are tried in this
  // one.
  void SetUp() override { net::source_health().forget_for_test(); }

  Result<void> download(const std::string& url, const fs::path& target,
                        std::optional<std::string> sha1, base::CancelFlag cancel = nullptr) {
    return run_task(net::download(client(), url, target, std::move(sha1), std::move(cancel)));
  }
  // `once` asks the one address it is given, while `download` goes through the candidate sources
  // and words its error as a list of them. Tests of a single source's behaviour use this one, so
  // that its error arrives bare.
  Result<void> once(const std::string& url, const fs::path& target, std::optional<std::string> sha1,
                    base::CancelFlag cancel = nullptr) {
    return run_task(net::download_once(client(), url, target, std::move(sha1), std::move(cancel)));
  }
  static net::Client client() {
    HttpClientSettings settings{"Vantlock/0.6.22", 10, 120, 4};
    return *net::state_client(settings);
  }

  // Sets `cancel` once the fake has seen `requests` requests for `path`
  // (or after five seconds).
  void cancel_once_asked(const base::CancelFlag& cancel, std::string_view path,
                         std::size_t requests) {
    // The wait is bounded, so a request that never arrives makes the test fail on its counts
    // instead of hanging in `join`.
    for (int i = 0; i < 500 && fake.count("", path) < requests; ++i)
      std::this_thread::sleep_for(10ms);
    cancel->store(true);
  }

  // One second for each of these, so that a test of a hanging server ends soon. The values take
  // effect through a `ScopedTiming`; the other limits keep their defaults.
  net::Timing short_limits() {
    net::Timing limits;
    limits.probe = limits.head = limits.piece = 1000ms;
    limits.metadata_attempt = 1000ms;
    return limits;
  }

  TempDir dir;
  // `endpoints` is built from `fake` and so comes after it: members are destroyed in reverse, and
  // the fake outlives what refers to it.
  HttpsFake fake{fake_hosts()};
  TestEndpoints endpoints{fake};
};

// Library files come from the official host alone when no SHA-1 is given.
const std::string kLibraryPath = "/org/example/lib/1.0/lib-1.0.jar";

}  // namespace

TEST_F(Transfer, FetchesVerifiesAndKeepsFilesThatAlreadyMatch) {
  const std::string body = pattern(300'000);
  FakeRoute route;
  route.body = body;
  fake.route(std::string(net::kGameLibraryHost), kLibraryPath, route);
  const auto url = https(net::kGameLibraryHost, kLibraryPath);
  const auto target = dir / "libraries/org/example/lib-1.0.jar";

  // Without a SHA-1 nothing is compared, and the missing folders above the target are made on the
  // way.
  ASSERT_TRUE(download(url, target, std::nullopt));
  EXPECT_EQ(read_file(target), body);
  // The one entry is the target itself: the temporary name beside it was renamed, not copied.
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"lib-1.0.jar"});

  // A matching file is kept without any request; one without an expected
  // SHA-1 is never replaced.
  fake.clear_log();
  ASSERT_TRUE(download(url, target, test_support::sha1_hex(body)));
  // The edit no longer matches the body. With no expected SHA-1 there is nothing to hold against
  // it, so the next call succeeds and leaves it alone.
  write_file(target, "local edit");
  ASSERT_TRUE(download(url, target, std::nullopt));
  EXPECT_EQ(read_file(target), "local edit");
  // The log was cleared after the first download, so this covers both later calls.
  EXPECT_TRUE(fake.requests().empty());

  // A target must be an absolute path; a relative one is refused with its own error.
  EXPECT_EQ(error_text(once(url, "relative.jar", std::nullopt)), net::kBadTargetPath);
}

// Four ways to be refused: plain HTTP on an allowed host, a host off the list, text that is no
// URL, and an allowed address that redirects off the list. They share one target, so a single look
// after the loop shows that none of them wrote it.
TEST_F(Transfer, RefusedUrlsFetchNothing) {
  FakeRoute evil;
  evil.body = "payload";
  fake.route("evil.example", "/x.jar", evil);
  FakeRoute away;
  away.redirect_to = "https://evil.example/x.jar";
  fake.route(std::string(net::kModrinthCdnHost), "/away.jar", away);
  const auto target = dir / "mods/x.jar";

  struct Case {
    std::string url;
    std::string_view error;
  } cases[] = {
      {"http://" + std::string(net::kModrinthCdnHost) + "/x.jar", net::kNotAllowed},
      {https("evil.example", "/x.jar"), net::kNotAllowed},
      {"::not a url", net::kMalformedUrl},
      {https(net::kModrinthCdnHost, "/away.jar"), net::kNotAllowed},
  };
  for (const auto& c : cases) {
    auto result = once(c.url, target, std::nullopt);
    EXPECT_EQ(error_text(result), c.error) << c.url;
  }
  // The count covers two cases, the address asked for directly and the one reached by the
  // redirect.
  EXPECT_EQ(fake.count("evil.example", "/x.jar"), 0u)
      << "a refused redirect target is never contacted";
  EXPECT_FALSE(fs::exists(target));
}

// The same mirror address is asked twice. With a SHA-1 the bytes are judged by their hash, so the
// redirect off the list is followed; without one only the host could vouch for them, and the hop
// is refused.
TEST_F(Transfer, MirrorMayRedirectAnywhereOnHttpsWhenTheHashDecides) {
  const std::string body = pattern(5'000);
  FakeRoute elsewhere;
  elsewhere.body = body;
  fake.route("evil.example", "/cdn/file", elsewhere);
  FakeRoute away;
  away.redirect_to = "https://evil.example/cdn/file";
  fake.route(std::string(net::kTrustedMirror1Host), "/libraries/a.jar", away);
  const auto mirror = https(net::kTrustedMirror1Host, "/libraries/a.jar");
  const auto target = dir / "a.jar";

  EXPECT_TRUE(once(mirror, target, test_support::sha1_hex(body)));
  EXPECT_EQ(read_file(target), body);
  // The landed file is removed so that the second call has to go to the network and cannot be
  // answered by a target already in place.
  fs::remove(target);
  EXPECT_EQ(error_text(once(mirror, target, std::nullopt)), net::kNotAllowed);
}

// Each case fails at a different stage, over an older file that has to survive: the hash, the
// length received, the length declared, the status. The error has to name all the sources tried,
// and the folder must hold the old file alone.
TEST_F(Transfer, FailedTransfersLeaveTheOldFileAndNoPartFile) {
  const std::string body = pattern(200'000);
  const std::string good = "the older good file";
  struct Case {
    const char* name;
    FakeRoute route;
    std::string sha1;
    std::string_view error;
  };
  std::vector<Case> cases;
  {
    FakeRoute r;
    r.body = pattern(200'000);
    // One bit differs and the length is right, so nothing before the hash comparison can notice
    // it.
    r.body[100] ^= 1;
    cases.push_back({"wrong bytes", r, test_support::sha1_hex(body), net::kSha1Mismatch});
  }
  {
    FakeRoute r;
    r.body = body;
    // 70,000 of 200,000 bytes arrive before the connection ends.
    r.cut_after = 70'000;
    cases.push_back({"cut short", r, test_support::sha1_hex(body), net::kInterrupted});
  }
  {
    FakeRoute r;
    r.body = body;
    // 201,000 bytes are announced and 200,000 come. These would match the SHA-1, yet the transfer
    // counts as interrupted: a body shorter than declared is not complete.
    r.declared_length = body.size() + 1000;
    cases.push_back({"lying length", r, test_support::sha1_hex(body), net::kInterrupted});
  }
  {
    FakeRoute r;
    r.body = body;
    // One byte over the limit is declared while the real body is small, so the refusal has to come
    // from the header and not from counting what arrives.
    r.declared_length = net::kMaxFileBytes + 1;
    cases.push_back(
        {"declared over 1 GiB", r, test_support::sha1_hex(body), net::kDeclaredTooLarge});
  }
  {
    FakeRoute r;
    r.status = 404;
    cases.push_back({"missing", r, test_support::sha1_hex(body),
                     "下载 lib.jar：无法找到资源，文件可能已迁移或该版本暂不可用（HTTP 404）"});
  }

  const auto official = https(net::kGameLibraryHost, kLibraryPath);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is put under the official path and under three mirror prefixes, so that the four
    // sources the error text counts meet the same one.
    fake.route("", kLibraryPath, c.route);
    for (const char* prefix : {"/libraries", "/repository/public", "/maven2"})
      fake.route("", prefix + kLibraryPath, c.route);
    const auto target = dir / c.name / "lib.jar";
    fs::create_directories(target.parent_path());
    write_file(target, good);
    // The case before has just failed on these sources. Their health is forgotten so that this one
    // starts with the same order.
    net::source_health().forget_for_test();

    auto result = download(official, target, c.sha1);
    ASSERT_FALSE(result);
    EXPECT_EQ(read_file(target), good);
    EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"lib.jar"});

    const auto& text = result.error();
    EXPECT_TRUE(text.starts_with("已尝试全部 4 个下载来源，均未完成。\n")) << text;
    EXPECT_TRUE(text.ends_with("\n请稍后重试，已校验完成的文件会复用。")) << text;
    // Every candidate's address has to stand in the text, whatever order they were tried in.
    for (const auto& candidate : net::file_candidates(official, true))
      EXPECT_NE(text.find("；地址：" + candidate), std::string::npos) << candidate << "\n" << text;
    EXPECT_NE(text.find("来源 1/4 未完成：" + std::string(c.error)), std::string::npos) << text;
  }
}

// Small files in a folder held in memory are written and placed without the
// pool or a flush; the rules are those of the disk: verified before they
// replace anything, and a failure leaves the old file and no part file.
TEST_F(Transfer, SmallFilesInMemoryKeepTheRulesOfTheDisk) {
  const std::string body = pattern(40'000);
  std::string wrong = body;
  // One flipped bit keeps the length, so the hash alone tells this body from the right one.
  wrong[7] ^= 1;
  const std::string sha1 = test_support::sha1_hex(body);
  const std::string good = "the older good file";
  FakeRoute right_route, wrong_route;
  right_route.body = body;
  wrong_route.body = wrong;
  for (int i = 0; i < 3; ++i)
    fake.route(std::string(net::kGameLibraryHost), "/org/example/a/" + std::to_string(i),
               right_route);
  fake.route(std::string(net::kGameLibraryHost), "/org/example/wrong", wrong_route);
  auto url = [](const std::string& name) {
    return https(net::kGameLibraryHost, "/org/example/" + name);
  };

  // `/dev/shm` is a memory file system on Linux. The bodies of 40,000 bytes fit in one block,
  // which is what the path without the pool asks for.
  TempDir memory("/dev/shm");
  const std::pair<const TempDir*, bool> media[] = {{&dir, false}, {&memory, true}};
  for (const auto& [folder, in_memory] : media) {
    SCOPED_TRACE(in_memory ? "memory" : "disk");
    // The test needs both media to be what they are called: the ordinary temporary folder has to
    // lie on a disk, or this expectation fails for it.
    EXPECT_EQ(net::on_memory_file_system(folder->path()), in_memory);
    const fs::path objects = *folder / "objects/ab";
    // The first file makes the folder; the next ones find it known.
    for (int i = 0; i < 3; ++i) {
      const fs::path target = objects / ("a" + std::to_string(i));
      ASSERT_TRUE(once(url("a/" + std::to_string(i)), target, sha1));
      EXPECT_EQ(read_file(target), body);
    }
    // Wrong bytes, over an older file and where there was none.
    write_file(objects / "kept", good);
    // The first call has an older file to preserve and the second has none, so the second also
    // shows that a refused file leaves no target behind.
    EXPECT_EQ(error_text(once(url("wrong"), objects / "kept", sha1)), net::kSha1Mismatch);
    EXPECT_EQ(error_text(once(url("wrong"), objects / "new", sha1)), net::kSha1Mismatch);
    EXPECT_EQ(read_file(objects / "kept"), good);
    // `new` is absent, `kept` is still there, and no temporary name is left from the two refused
    // downloads.
    EXPECT_EQ(entries_of(objects), (std::vector<std::string>{"a0", "a1", "a2", "kept"}));
    // A known folder that was removed since is made again.
    fs::remove_all(*folder / "objects");
    // The folder was in use a moment ago, so anything remembered about it is out of date; the
    // file's creation has to make it again instead of failing.
    ASSERT_TRUE(once(url("a/0"), objects / "a0", sha1));
    EXPECT_EQ(read_file(objects / "a0"), body);
  }
}

// A small file (written once all of it is in) that lands leaves only
// itself; one cut short while its body comes leaves no temporary file: on
// a disk or in memory, alone or in a batch (where a verified file on a disk
// keeps its temporary name until the batch is placed).
TEST_F(Transfer, ASmallFileCutShortLeavesNoTemporaryFile) {
  const std::string body = pattern(20'000);
  const std::string sha1 = test_support::sha1_hex(body);
  FakeRoute whole, cut;
  whole.body = cut.body = body;
  // The cut comes at 16,000 of 20,000 bytes, before a block of 131,072 is full, so the sink still
  // holds the bytes in its buffer and has sent nothing to the writer.
  cut.cut_after = 16'000;
  fake.route(std::string(net::kGameLibraryHost), "/org/example/whole", whole);
  fake.route(std::string(net::kGameLibraryHost), "/org/example/cut", cut);

  TempDir memory("/dev/shm");
  struct Case {
    const char* name;
    const TempDir* folder;
    bool shared;
  };
  const Case cases[] = {{"disk", &dir, false},
                        {"disk, in a batch", &dir, true},
                        {"memory", &memory, false},
                        {"memory, in a batch", &memory, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = *c.folder / c.name;
    write_file(folder / "other", "bytes");
    for (const char* path : {"whole", "cut"}) {
      SCOPED_TRACE(path);
      // A fresh share for each download, with one connection, which is enough for a single stream.
      auto share = c.shared ? std::make_shared<TransferShare>(1) : nullptr;
      auto result = run_task(net::download_once(
          client(), https(net::kGameLibraryHost, std::string("/org/example/") + path),
          folder / path, sha1, nullptr, {}, 0, share));
      if (share) {
        // Placing must also succeed with nothing held, which is the case after a cut download, and
        // after a whole one in memory: a file that needs no flush is renamed at once and not
        // handed to the share.
        ASSERT_TRUE(share->place());
      }
      if (std::string_view(path) == "whole") {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_file(folder / path), body);
      } else {
        EXPECT_EQ(error_text(result), net::kInterrupted);
      }
      // `whole` is fetched first and stays, so the same two names are right after both downloads;
      // a temporary file would be a third.
      EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"other", "whole"}));
    }
  }
}

namespace {

// Stands in for the file system's flush: counts its calls and fails the
// ones asked to, after a pause that lets other callers gather behind it.
struct FlushStandIn {
  // The replaced flush is a plain function without an object, so its state is static. It is atomic
  // because the flush may be called from several threads at once.
  static inline std::atomic<int> calls{0}, failing{0};
  static int flush(int) {
    ++calls;
    // With nothing left to fail the flush reports success at once. Otherwise one failure is used
    // up, so setting 2 makes the next two calls fail and the third succeed.
    if (failing.load() <= 0) return 0;
    --failing;
    std::this_thread::sleep_for(50ms);
    // Set after the sleep, which may change `errno` itself.
    errno = EIO;
    return -1;
  }
  FlushStandIn() : before(detail::replace_file_system_flush(&flush)) { calls = failing = 0; }
  // The former flush is put back even when a test ends early on a failed assertion.
  ~FlushStandIn() { detail::replace_file_system_flush(before); }
  detail::FileSystemFlush before;
};

// Owns a descriptor on a new file of five bytes. The check of `write` also reports a failed
// `open`, as writing to descriptor -1 gives -1 and not 5.
struct OpenFile {
  explicit OpenFile(const fs::path& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_EQ(::write(fd, "bytes", 5), 5);
  }
  ~OpenFile() { ::close(fd); }
  int fd;
};

}  // namespace

// `a` and `b` lie on one file system and `c` on another, so three files cost two flushes. This
// holds only where the ordinary temporary folder is not on the same file system as `/dev/shm`.
TEST(FileSystemFlushes, OnePerFileSystemAndAFailedOneLeavesEveryFileToItsOwnFlush) {
  TempDir disk, memory("/dev/shm");
  OpenFile a(disk / "a"), b(disk / "b"), c(memory / "c");
  FlushStandIn stand_in;
  EXPECT_EQ(flush_file_systems({a.fd, b.fd, c.fd}), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(FlushStandIn::calls, 2);
  // Both flushes of the next round fail, one for each file system, so no file may be reported as
  // on the disk. The count below goes on from the first round: 2 + 2 = 4.
  FlushStandIn::failing = 2;
  EXPECT_EQ(flush_file_systems({a.fd, b.fd, c.fd}), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(FlushStandIn::calls, 4);
  // A descriptor that names no file is never answered as on the disk.
  EXPECT_EQ(flush_file_systems({-1}), (std::vector<bool>{false}));
}

TEST(FileSystemFlushes, CallersWaitingOnAFailedFlushAreServedByTheNextOne) {
  TempDir disk;
  FlushStandIn stand_in;
  // The one failing flush pauses for 50 ms, time for the other callers to queue behind it.
  FlushStandIn::failing = 1;
  // The first caller leads a round of its own, which fails; those that come
  // while it runs share the next, which began after their writes.
  constexpr int kCallers = 8;
  // Held by pointer, since a copied `OpenFile` would close the same descriptor twice.
  std::vector<std::unique_ptr<OpenFile>> files;
  for (int i = 0; i < kCallers; ++i)
    files.push_back(std::make_unique<OpenFile>(disk / std::to_string(i)));
  // Plain integers rather than `bool`: a `vector<bool>` packs neighbours into one word, and
  // threads writing their own answers would race. The -1 tells a caller that never answered from
  // one that was told no.
  std::vector<int> answers(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { answers[i] = flush_file_systems({files[i]->fd}).at(0); });
  for (auto& caller : callers) caller.join();
  // Just the caller whose round failed hears of it. The others must not take over that failure,
  // because a later flush covers their writes.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kCallers - 1);
  // How many callers share a round depends on the scheduler, so the bound is the worst case of one
  // flush per caller.
  EXPECT_LE(FlushStandIn::calls, kCallers);
}

TEST_F(Transfer, SmallFilesWhoseSharedFlushFailsAreFlushedOnTheirOwn) {
  const std::string body = pattern(40'000);
  FakeRoute route;
  route.body = body;
  fake.route(std::string(net::kGameLibraryHost), "/org/example/small", route);
  FlushStandIn stand_in;
  // More failures than the test can use up, so no shared flush succeeds. The file then reaches the
  // disk by the flush `close` makes of it alone, and the download still succeeds.
  FlushStandIn::failing = 1'000;
  const fs::path target = dir / "objects" / "small";
  ASSERT_TRUE(once(https(net::kGameLibraryHost, "/org/example/small"), target,
                   test_support::sha1_hex(body)));
  EXPECT_EQ(read_file(target), body);
  // Shows that the shared flush was tried first, and that the file did not take a path that skips
  // it.
  EXPECT_GE(FlushStandIn::calls, 1);
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"small"});
}

TEST_F(Transfer, StallsAreCutAndRetriedOnceWithTheCompatibleClient) {
  auto shorter = short_limits();
  // The head gets more time than a body piece, so that a loaded machine's
  // slow handshake is not taken for a stall.
  shorter.head = 2000ms;
  // The slow route sends 20,000 bytes a second against a floor of 200,000. Its 100,000 bytes would
  // need about five seconds, so a window of one second closes well before the body is complete.
  shorter.low_speed_window = std::chrono::seconds(1);
  shorter.low_speed_bytes_per_second = 200'000;
  net::ScopedTiming limits(shorter);
  FakeRoute stalled;
  stalled.body = pattern(100'000);
  stalled.stall_after = 10'000;
  FakeRoute silent;
  silent.stall_head = true;
  FakeRoute slow;
  slow.body = pattern(100'000);
  slow.bytes_per_second = 20'000;
  struct Case {
    const char* name;
    FakeRoute route;
    std::string_view first;
    // Empty where the first failure is final and no second request may follow.
    std::optional<std::string_view> retry;
  } cases[] = {
      {"stalled body", stalled, net::kNoData, net::kNoData},
      {"no head", silent, net::kSlowResponse, net::kSlowResponse},
      {"too slow", slow, net::kTooSlow, std::nullopt},  // slowness is no reason to retry
  };
  const auto url = https(net::kModrinthCdnHost, "/data/abc/x.jar");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("", "/data/abc/x.jar", c.route);
    fake.clear_log();
    const auto target = dir / c.name / "x.jar";
    fs::create_directories(target.parent_path());
    write_file(target, "old");
    // The silent route has no body, so its SHA-1 is that of nothing. That does not matter, as the
    // transfer fails before a hash is compared, and `old` does not match it either.
    auto result = download(url, target, test_support::sha1_hex(c.route.body));
    std::string message(c.first);
    // A retry that fails too appends its own reason after the first one, in the same entry of the
    // list: the two attempts count as one source.
    if (c.retry) message += std::string(net::kRetriedWithCompatible) + std::string(*c.retry);
    EXPECT_EQ(error_text(result), "已尝试全部 1 个下载来源，均未完成。\n来源 1/1 未完成：" +
                                      message + "；地址：" + url +
                                      "\n请稍后重试，已校验完成的文件会复用。");
    // The count tells the cases apart at the server: two requests where the transfer was tried
    // again, one where slowness ended it.
    EXPECT_EQ(fake.count("", "/data/abc/x.jar"), c.retry ? 2u : 1u);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"x.jar"});
  }
}

// The body stalls after 10,000 bytes, so the transfer is still under way when the flag is set and
// the cancel meets it in the middle of the body.
TEST_F(Transfer, CancelStopsAtOnceLeavesNoFileAndIsNotHeldAgainstTheSource) {
  FakeRoute stalled;
  stalled.body = pattern(100'000);
  stalled.stall_after = 10'000;
  fake.route("", "/v1/objects/abc/server.jar", stalled);
  const auto official = https(net::kGameDownloadHost, "/v1/objects/abc/server.jar");
  const auto target = dir / "server.jar";
  write_file(target, "old");

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] { cancel_once_asked(cancel, "/v1/objects/abc/server.jar", 1); });
  // The SHA-1 is that of other bytes, so the old file does not match and a request has to be made.
  auto result = download(official, target, test_support::sha1_hex("something"), cancel);
  canceller.join();
  EXPECT_EQ(error_text(result), net::kDownloadCancelled);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"server.jar"});
  const auto candidates = net::file_candidates(official, true);
  // A source noted as failing would move back in the order; an unchanged list shows that the
  // cancel left no mark on it.
  EXPECT_EQ(net::healthy_order(candidates), candidates);
  EXPECT_EQ(fake.count(net::kTrustedMirror1Host, "/v1/objects/abc/server.jar"), 1u);
  EXPECT_EQ(fake.count(net::kGameDownloadHost, "/v1/objects/abc/server.jar"), 0u)
      << "no further source is tried after a cancel";

  // The flag is still set. Without it this call would succeed at once, since the target exists and
  // no SHA-1 is given, so the cancel has to be looked at first.
  EXPECT_EQ(error_text(download(official, target, std::nullopt, cancel)), net::kDownloadCancelled);
}

TEST_F(Transfer, MirrorsAreTriedInHealthOrder) {
  const std::string body = pattern(4'000);
  FakeRoute served;
  served.body = body;
  FakeRoute broken;
  broken.status = 503;
  fake.route(std::string(net::kTrustedMirror1Host), "/assets/ab/abcd", broken);
  fake.route(std::string(net::kGameAssetHost), "/ab/abcd", served);
  // The mirror could serve the second file as well. If it is not asked for it, the reason is its
  // place in the order and not a missing file.
  fake.route(std::string(net::kTrustedMirror1Host), "/assets/cd/cdef", served);
  fake.route(std::string(net::kGameAssetHost), "/cd/cdef", served);

  ASSERT_TRUE(download(https(net::kGameAssetHost, "/ab/abcd"), dir / "ab/abcd",
                       test_support::sha1_hex(body)));
  auto log = fake.requests();
  // The first file costs two requests: the mirror answers 503, then the official host delivers.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, net::kTrustedMirror1Host);
  EXPECT_EQ(log[1].host, net::kGameAssetHost);

  // The mirror failed with a server error: it now cools, and goes last.
  fake.clear_log();
  ASSERT_TRUE(download(https(net::kGameAssetHost, "/cd/cdef"), dir / "cd/cdef",
                       test_support::sha1_hex(body)));
  log = fake.requests();
  // A single request: the official host now comes first and succeeds, so the mirror is not
  // reached.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, net::kGameAssetHost);
}

// The body is 16,777,217 bytes, one over the minimum, and does not divide by four. The segment
// length is rounded up to 4,194,305, so three segments have that length and the last has the
// remaining 4,194,302.
TEST_F(Transfer, ClientJarComesInFourSegments) {
  const std::string body = pattern(net::segmented::kMinimumSize + 1);
  FakeRoute route;
  route.body = body;
  route.headers = {{"ETag", "\"v1\""}};
  fake.route("", "/v1/objects/abc/client.jar", route);
  const auto target = dir / "versions/1.21/1.21.jar";

  ASSERT_TRUE(once(https(net::kGameDownloadHost, "/v1/objects/abc/client.jar"), target,
                   test_support::sha1_hex(body)));
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"1.21.jar"});

  std::vector<std::string> ranges;
  // The probe is a HEAD request and is counted apart below.
  for (const auto& request : fake.requests())
    if (request.method == "GET") ranges.push_back(request.range);
  // Segments run side by side and arrive in no fixed order. Sorting is by text, which is why the
  // range from 12582915 stands before the one from 4194305.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4194304", "bytes=12582915-16777216",
                                              "bytes=4194305-8388609", "bytes=8388610-12582914"}));
  EXPECT_EQ(fake.count("", "/v1/objects/abc/client.jar", "HEAD"), 1u);
}

// Each source here lacks one thing segments need, and the download must still succeed. The first
// two show it only when a range is asked for, the others by their headers or by their size.
TEST_F(Transfer, UnfitSourcesFallBackToOneStream) {
  const std::string body = pattern(net::segmented::kMinimumSize);
  struct Case {
    const char* name;
    FakeRoute route;
    std::size_t body_size;
  };
  std::vector<Case> cases;
  FakeRoute ignores;
  ignores.ranges = FakeRoute::Ranges::kIgnore;
  cases.push_back({"range answered with 200", ignores, body.size()});
  FakeRoute wrong;
  wrong.ranges = FakeRoute::Ranges::kWrong;
  cases.push_back({"206 with a wrong range", wrong, body.size()});
  FakeRoute capitalised;
  capitalised.accept_ranges = "Bytes";
  cases.push_back({"accept-ranges Bytes", capitalised, body.size()});
  FakeRoute none;
  none.accept_ranges = "";
  cases.push_back({"no ranges offered", none, body.size()});
  // The default route serves ranges, so the size of 16,777,215 bytes is the one reason left.
  cases.push_back({"one byte too small", FakeRoute{}, body.size() - 1});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.route.body = body.substr(0, c.body_size);
    fake.route("", "/v1/objects/abc/client.jar", c.route);
    fake.clear_log();
    const auto target = dir / c.name / "versions/1.21/1.21.jar";
    ASSERT_TRUE(once(https(net::kGameDownloadHost, "/v1/objects/abc/client.jar"), target,
                     test_support::sha1_hex(c.route.body)));
    // The size is enough here: the bytes were already checked against the SHA-1 before the file
    // was placed.
    EXPECT_EQ(read_file(target).size(), c.body_size);
    EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"1.21.jar"});
    // Requests with a range may stand in the log as well, from an attempt that was given up. What
    // counts is one GET without a range.
    bool plain_get = false;
    for (const auto& request : fake.requests())
      plain_get |= request.method == "GET" && request.range.empty();
    EXPECT_TRUE(plain_get) << "the file came as one stream";
  }
}

TEST_F(Transfer, CancelDuringSegmentsGivesTheSegmentSentence) {
  FakeRoute route;
  route.body = pattern(net::segmented::kMinimumSize);
  // Each segment stops after 1,000 bytes, so none can finish before the cancel comes.
  route.stall_after = 1000;
  fake.route("", "/v1/objects/abc/client.jar", route);
  const auto target = dir / "versions/1.21/1.21.jar";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The probe and the four segments have reached the server.
  std::thread canceller([&] { cancel_once_asked(cancel, "/v1/objects/abc/client.jar", 5); });
  auto result = once(https(net::kGameDownloadHost, "/v1/objects/abc/client.jar"), target,
                     test_support::sha1_hex(route.body), cancel);
  canceller.join();
  // A cancel among the segments has a sentence of its own, different from the one a single stream
  // gives.
  EXPECT_EQ(error_text(result), net::segmented::kCancelled);
  EXPECT_TRUE(entries_of(target.parent_path()).empty());
}

// The mirror redirects off the allow list. Metadata has no hash to judge it by, so the hop is
// refused and the official host supplies the document.
TEST_F(Transfer, MetadataComesFromTheMirrorOrTheNextCandidate) {
  FakeRoute away;
  away.redirect_to = "https://evil.example/manifest.json";
  fake.route(std::string(net::kTrustedMirror1Host), "/mc/game/version_manifest.json", away);
  FakeRoute document;
  document.body = R"({"latest": {"release": "1.21.1"}})";
  fake.route(std::string(net::kGameLegacyMetadataHost), "/mc/game/version_manifest.json", document);

  auto fetched = run_task(net::get_json(
      client(), https(net::kGameLegacyMetadataHost, "/mc/game/version_manifest.json")));
  ASSERT_TRUE(fetched) << fetched.error();
  // Compared in compact form, so the spaces of the served text do not count.
  EXPECT_EQ(json::compact(*fetched), R"({"latest":{"release":"1.21.1"}})");
  EXPECT_EQ(fake.count("evil.example", "/manifest.json"), 0u);

  struct Case {
    const char* name;
    FakeRoute route;
    std::string error;
  };
  std::vector<Case> cases;
  // At the limit the body is read whole (and found not to be JSON); one byte
  // more is refused before it is parsed.
  FakeRoute exact;
  exact.body = std::string(net::kMaxMetadataBytes, 'x');
  cases.push_back({"exactly 16 MiB", exact, std::string(net::kMetadataNotJson)});
  FakeRoute over = exact;
  over.body += "x";
  cases.push_back({"one byte over", over, std::string(net::kMetadataTooLarge)});
  FakeRoute not_json;
  not_json.body = "{\"a\": ";
  cases.push_back({"not JSON", not_json, std::string(net::kMetadataNotJson)});
  FakeRoute deep;
  // The brackets balance, so the text is refused for its depth alone: 100,000 levels would exhaust
  // the stack of a parser that recursed into them.
  deep.body = std::string(100'000, '[') + std::string(100'000, ']');
  cases.push_back({"nested too deep", deep, std::string(net::kMetadataNotJson)});
  FakeRoute server_error;
  server_error.status = 500;
  cases.push_back({"server error", server_error, "获取下载信息：服务器内部出错（HTTP 500）"});
  FakeRoute cut;
  cut.body = R"({"versions": []})";
  // Five of the sixteen bytes arrive. The error has to be that of an interrupted transfer, not
  // that of text that fails to parse.
  cut.cut_after = 5;
  cases.push_back({"cut short", cut, std::string(net::kMetadataInterrupted)});
  const auto url = https(net::kModrinthApiHost, "/v2/project/x");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("", "/v2/project/x", c.route);
    auto result = run_task(net::get_json(client(), url));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(error_text(result), c.error + "；来源：" + url);
    }
  }

  // Shortened only now, so that the bodies of 16 MiB above had the ordinary limits to arrive in.
  net::ScopedTiming limits(short_limits());
  FakeRoute hang;
  hang.stall_head = true;
  fake.route("", "/v2/project/x", hang);
  EXPECT_EQ(error_text(run_task(net::get_json(client(), url))),
            std::string(net::kMetadataUnreachable) + "；来源：" + url);
}

// Times are handed in rather than waited for, so the rule is checked at exact moments. `add`
// answers false once a full window has brought too few bytes.
TEST(SpeedRule, MeasuresOnlyWholeWindowsOfTenSeconds) {
  net::Timing limits;
  const auto start = net::SpeedWindow::Clock::now();
  auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<net::SpeedWindow::Clock::duration>(
                       std::chrono::duration<double>(seconds));
  };
  net::SpeedWindow slow(start, limits);
  EXPECT_TRUE(slow.add(100, at(9.9))) << "no test before ten whole seconds";
  // The window is now 10.5 seconds old and holds 100 + 299,900 = 300,000 bytes, which is too few.
  EXPECT_FALSE(slow.add(299'900, at(10.5)));

  net::SpeedWindow enough(start, limits);
  // 327,680 bytes in the same time are enough, and a new window begins at this moment.
  EXPECT_TRUE(enough.add(327'680, at(10.5)));
  EXPECT_TRUE(enough.add(1, at(20.0))) << "the window started again at 10.5 s";
  // 10.1 seconds after the restart the new window holds 2 bytes. What came before the restart does
  // not help it.
  EXPECT_FALSE(enough.add(1, at(20.6)));
}

// Both ends belong to the range: 16,777,216 is 16 MiB and 1,073,741,824 is 1 GiB, and a leading
// plus is accepted. The last refused text does not fit in 64 bits and must not wrap round to a
// length that looks valid.
TEST(SegmentSize, AcceptsDecimalLengthsFromSixteenMiBToOneGiB) {
  EXPECT_EQ(net::segmented::segmentable_length("16777216"), 16'777'216u);
  EXPECT_EQ(net::segmented::segmentable_length("+1073741824"), 1'073'741'824u);
  for (auto text : {"16777215", "1073741825", "", "+", "-16777216", "16777216 ", "0x1000000",
                    "99999999999999999999"})
    EXPECT_EQ(net::segmented::segmentable_length(text), std::nullopt) << text;
}

TEST(TransferNames, ReplaceTheLastExtensionOrAddOne) {
  EXPECT_EQ(net::beside("/d/client.jar", "part-u"), fs::path("/d/client.part-u"));
  EXPECT_EQ(net::beside("/d/archive.tar.gz", "segment-u-0"),
            fs::path("/d/archive.tar.segment-u-0"));
  EXPECT_EQ(net::beside("/d/abcdef", "part-u"), fs::path("/d/abcdef.part-u"));
  // Names whose dots are not an extension, as the standard library reads them.
  for (const char* target : {"/d/.hidden", "/d/..", "/d/.", "/d/name.", "/d.x/name", "name.jar",
                             "/", "/d/a..b", "/d/.x.y"}) {
    // The standard library supplies the expected name: `/d/.hidden` has no extension and becomes
    // `/d/.hidden.part-u`, while `/d/name.` has an empty one that is replaced, giving
    // `/d/name.part-u`.
    fs::path expected(target);
    expected.replace_extension("part-u");
    EXPECT_EQ(net::beside(target, "part-u"), expected) << target;
  }
}

TEST(FileHash, HashesFilesAndReportsSystemErrors) {
  TempDir dir;
  write_file(dir / "empty", "");
  // The SHA-1 of no bytes at all, so an empty file is hashed like any other and is not an error.
  EXPECT_EQ(base::file_hash(dir / "empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const std::string bytes = pattern(200'001);
  write_file(dir / "data", bytes);
  EXPECT_EQ(base::file_hash(dir / "data"), test_support::sha1_hex(bytes));
  auto missing = base::file_hash(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// Runs `parallel` workers, each given its number, side by side until all
// have ended, none with a failed download; the connections they opened.
template <class Worker>
std::uint64_t connections_opened_by(int parallel, Worker& worker) {
  // The counter is shared by the whole process and is not reset, so the answer is the difference
  // between two readings.
  const std::uint64_t before = net::detail::Engine::connections_opened();
  boost::asio::io_context io;
  std::vector<std::future<int>> workers;
  for (int w = 0; w < parallel; ++w)
    workers.push_back(boost::asio::co_spawn(io, worker(w), boost::asio::use_future));
  // Returns when no worker has anything left to do, so the `get` calls after it do not wait.
  // `worker` is taken by reference because the coroutines go on using its captures until then.
  io.run();
  for (auto& failed : workers) EXPECT_EQ(failed.get(), 0);
  return net::detail::Engine::connections_opened() - before;
}

// A batch of downloads from one host, N at a time, keeps N connections from
// its start to its end, however unevenly its transfers end and start again;
// the small files of the batch all land whole where they belong.
TEST(TransferConnections, ABatchNAtATimeOpensAtMostNPlusFourConnections) {
  net::source_health().forget_for_test();
  constexpr int kParallel = 8;
  constexpr int kFiles = 200;
  const std::string host(net::kGameLibraryHost);
  HttpsFake server{{host}, true, /*keeps_connections=*/true};
  TestEndpoints endpoints{server};
  TempDir dir;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    // Sizes from 1 KB to 60 KB, so that the transfers end out of step.
    FakeRoute route;
    // File 0 has 1,000 bytes, file 1 has 8,919 and file 8 has 4,352. All stay below 61,000, far
    // from the size at which a file is split into segments.
    route.body = pattern(1'000 + static_cast<std::size_t>(i * 7'919) % 60'000);
    bodies.push_back(route.body);
    server.route(host, "/org/example/many/1.0/many-" + std::to_string(i) + ".jar", route);
  }
  auto client = *net::state_client(HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
  auto worker = [&](int first) -> boost::asio::awaitable<int> {
    int failed = 0;
    // Worker 0 takes files 0, 8, 16 and so on, worker 1 takes 1, 9, 17: no file is fetched twice,
    // and each of the eight workers has 25 of the 200.
    for (int i = first; i < kFiles; i += kParallel) {
      const std::string name = "many-" + std::to_string(i) + ".jar";
      auto landed = co_await net::download_once(
          client, https(host, "/org/example/many/1.0/" + name), dir / "libraries" / name,
          test_support::sha1_hex(bodies[static_cast<std::size_t>(i)]), nullptr);
      if (!landed) ++failed;
    }
    co_return failed;
  };

  const std::uint64_t opened = connections_opened_by(kParallel, worker);
  // Twelve at most for 200 files. Without reuse there would be about one connection per file.
  EXPECT_LE(opened, static_cast<std::uint64_t>(kParallel + 4));
  EXPECT_GE(opened, 1u);
  // One request per file: no probe for small files, and no retry hidden behind a success.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; i += 37)
    EXPECT_EQ(read_file(dir / "libraries" / ("many-" + std::to_string(i) + ".jar")),
              bodies[static_cast<std::size_t>(i)]);
  EXPECT_EQ(entries_of(dir / "libraries").size(), static_cast<std::size_t>(kFiles))
      << "no part file is left";
}

// Small files of a batch on a disk: verified and written under their
// temporary names, they keep them until the batch is placed and then take
// their targets' names straight away, after one flush of their file system
// for all of them; a file settled after that lands at once. A flush that
// fails leaves each file to a flush of its own, and every file still lands
// whole.
TEST_F(Transfer, ABatchOnADiskIsFlushedOnceBeforeItsFilesAreRenamed) {
  // Eleven files go into the batch; the last is kept back to arrive after it has been placed.
  constexpr int kFiles = 12;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    FakeRoute route;
    route.body = pattern(1'000 + static_cast<std::size_t>(i) * 3'001);
    bodies.push_back(route.body);
    fake.route(std::string(net::kGameLibraryHost), "/org/example/batch/" + std::to_string(i),
               route);
  }
  auto fetch = [&](const std::shared_ptr<TransferShare>& share, int i, const fs::path& folder) {
    return run_task(net::download_once(
        client(), https(net::kGameLibraryHost, "/org/example/batch/" + std::to_string(i)),
        folder / std::to_string(i), test_support::sha1_hex(bodies[static_cast<std::size_t>(i)]),
        nullptr, {}, 0, share));
  };
  for (const int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    const fs::path folder = dir / ("batch-" + std::to_string(failing));
    // Built anew in each round, which sets both counters to zero.
    FlushStandIn stand_in;
    FlushStandIn::failing = failing;
    auto share = std::make_shared<TransferShare>(4);
    for (int i = 0; i + 1 < kFiles; ++i) ASSERT_TRUE(fetch(share, i, folder)) << i;
    EXPECT_EQ(FlushStandIn::calls, 0) << "no file is flushed before the batch is placed";
    std::vector<std::string> names = entries_of(folder);
    // Eleven entries for eleven downloads that have already answered with success: success here
    // means verified and held, not yet placed.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles - 1));
    // Each waits under the temporary name it was written under, none under
    // its target's.
    for (const auto& name : names) EXPECT_NE(name.find(".part-"), std::string::npos) << name;

    ASSERT_TRUE(share->place());
    EXPECT_EQ(FlushStandIn::calls, 1);
    for (int i = 0; i + 1 < kFiles; ++i)
      EXPECT_EQ(read_file(folder / std::to_string(i)), bodies[static_cast<std::size_t>(i)]);
    // Late: flushed on its own and placed before its download answers.
    ASSERT_TRUE(fetch(share, kFiles - 1, folder));
    // The share was placed before, so this file was flushed and renamed inside its own download,
    // with no second call of `place`.
    EXPECT_EQ(read_file(folder / std::to_string(kFiles - 1)), bodies.back());
    EXPECT_EQ(entries_of(folder).size(), static_cast<std::size_t>(kFiles)) << "no part file left";
  }
}

// A batch that is never placed (its process went on without it) leaves
// neither its targets nor its temporary files.
TEST_F(Transfer, AnUnplacedBatchLeavesNoFile) {
  FakeRoute route;
  route.body = pattern(5'000);
  fake.route(std::string(net::kGameLibraryHost), "/org/example/unplaced", route);
  const fs::path target = dir / "unplaced" / "file";
  {
    // The inner scope ends the share's life: its destructor unlinks the files still held, which
    // needs this to be the last owner.
    auto share = std::make_shared<TransferShare>(1);
    ASSERT_TRUE(run_task(
        net::download_once(client(), https(net::kGameLibraryHost, "/org/example/unplaced"), target,
                           test_support::sha1_hex(route.body), nullptr, {}, 0, share)));
    // The download has answered with success, yet the target does not exist until `place` is
    // called.
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_TRUE(entries_of(target.parent_path()).empty());
}

// Over HTTP/1.1 every request in flight has a connection of its own: a
// batch N at a time whose client jar comes in four segments beside the
// other files still opens no more than N connections, the jar's probe and
// segments holding connections of the batch's.
TEST(TransferConnections, ABatchSharingNConnectionsOpensNoMoreWithASegmentedJar) {
  net::source_health().forget_for_test();
  constexpr int kParallel = 4;
  constexpr int kFiles = 120;
  const std::string host(net::kGameDownloadHost);
  HttpsFake server{{host}, true, /*keeps_connections=*/true};
  TestEndpoints endpoints{server};
  TempDir dir;
  FakeRoute jar;
  // The smallest size that is still fetched in segments.
  jar.body = pattern(net::segmented::kMinimumSize);
  server.route(host, "/v1/objects/jar/client.jar", jar);
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    FakeRoute route;
    route.body = pattern(1'000 + static_cast<std::size_t>(i * 7'919) % 30'000);
    bodies.push_back(route.body);
    server.route(host, "/v1/objects/small/" + std::to_string(i), route);
  }
  auto client = *net::state_client(HttpClientSettings{"Vantlock/0.6.22", 10, 120, 4});
  // Given to all the downloads below, the jar's and the small files', so that they draw on the
  // same four permits. A share of their own for each would set no common ceiling.
  auto share = std::make_shared<TransferShare>(kParallel);
  auto worker = [&](int first) -> boost::asio::awaitable<int> {
    int failed = 0;
    // The first worker fetches the jar before its small files, while the three others are already
    // busy with theirs, so segments and single streams compete for the permits.
    if (first == 0) {
      auto landed = co_await net::download_once(
          client, https(host, "/v1/objects/jar/client.jar"), dir / "versions/1.21/1.21.jar",
          test_support::sha1_hex(jar.body), nullptr, {}, 0, share);
      if (!landed) ++failed;
    }
    for (int i = first; i < kFiles; i += kParallel) {
      auto landed = co_await net::download_once(
          client, https(host, "/v1/objects/small/" + std::to_string(i)),
          dir / "objects" / std::to_string(i),
          test_support::sha1_hex(bodies[static_cast<std::size_t>(i)]), nullptr, {}, 0, share);
      if (!landed) ++failed;
    }
    co_return failed;
  };

  const std::uint64_t opened = connections_opened_by(kParallel, worker);
  // No spare connections are allowed here, unlike the batch without a share: the permits are the
  // ceiling.
  EXPECT_LE(opened, static_cast<std::uint64_t>(kParallel));
  // As many GET requests as segments: the jar did come in parts and did not fall back to one
  // stream, which would make the ceiling easy to keep.
  EXPECT_EQ(server.count("", "/v1/objects/jar/client.jar", "GET"),
            static_cast<std::size_t>(net::segmented::kSegments));
  // Until this call the verified files wait under temporary names, so the targets can be read only
  // after it.
  ASSERT_TRUE(share->place());
  EXPECT_EQ(read_file(dir / "versions/1.21/1.21.jar"), jar.body);
  for (int i = 0; i < kFiles; i += 17)
    EXPECT_EQ(read_file(dir / "objects" / std::to_string(i)), bodies[static_cast<std::size_t>(i)]);
  EXPECT_EQ(entries_of(dir / "objects").size(), static_cast<std::size_t>(kFiles));
}

}  // namespace net
