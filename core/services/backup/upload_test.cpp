/*
 * Tests the upload against a fake backup service reached through a fake HTTPS host. The fixture
 * registers an identity and connects once per test, object() puts a patterned file into a
 * temporary cache, and upload() runs upload_objects over such records with a one-second reply
 * limit. The tests then compare the stored contents, the chunks the fake recorded, the progress
 * reports and the error texts. Where a test needs a particular reply, it replaces the "chunk"
 * route, either for good or for the next request only.
 */
#include "core/services/backup/upload.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/base64.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/remote.h"
#include "tests/support/backup_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace services::backup {
namespace {

namespace fs = std::filesystem;
using test_support::run_task;
using Chunk = test_support::BackupFake::Chunk;

TEST(BackupResumeOffsets, OnlyNonNegativeIntegersCount) {
  // Only "a" holds a usable value. The negative number, the fraction and the digits given as text
  // read as 0, just like the absent "e".
  const json::value offsets = json::object{{"a", 7}, {"b", -5}, {"c", 12.5}, {"d", "9"}};
  EXPECT_EQ(resume_offset(offsets, "a"), 7u);
  EXPECT_EQ(resume_offset(offsets, "b"), 0u);
  EXPECT_EQ(resume_offset(offsets, "c"), 0u);
  EXPECT_EQ(resume_offset(offsets, "d"), 0u);
  EXPECT_EQ(resume_offset(offsets, "e"), 0u);
  EXPECT_EQ(resume_offset(json::value(nullptr), "a"), 0u);
  // Offsets that are no object at all, such as null or an array, also mean a start from 0.
  EXPECT_EQ(resume_offset(json::array{7}, "a"), 0u);
}

// The order of the members matters: https_ must be built before endpoints_ and service_, which
// take it in their initializers.
class BackupUpload : public ::testing::Test {
 protected:
  BackupUpload() {
    crypto::Key secret;
    secret.fill(0x21);
    identity_ = *Identity::from_secret(secret, std::string(64, 'e'));
    // The identity has to be registered through a first Remote before connect is called with it.
    remote_ = run_task([this]() -> boost::asio::awaitable<Result<Remote>> {
      KS_CO_TRY_ASSIGN(Remote open, Remote::open(settings_url()));
      KS_CO_TRY(co_await register_device(open, identity_, ""));
      co_return co_await Remote::connect(settings_url(), identity_);
    }());
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // connection is only recorded here.
    EXPECT_TRUE(remote_) << remote_.error();
  }
  // A cached object of `size` bytes; its name is `name`.
  FileRecord object(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // The bytes step by 31 modulo 256 from the name's first letter, so objects with different
    // letters differ. For "a" (97) they begin 97, 128, 159.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + name[0]) & 0xff);
    test_support::write_file(temp_ / (name + "-content.zip"), bytes);
    contents_[name] = bytes;
    // The "-content" text stands where the hash belongs, because upload_one looks for the hash
    // plus ".zip" in the cache. It is no real digest of the bytes.
    return FileRecord{"p/" + name, size, name + "-content", name, size};
  }
  Result<void> upload(std::vector<FileRecord> records, json::value offsets = nullptr) {
    UploadPlan plan;
    // Keeps the tests with a silent service short: an attempt gives up after one second without a
    // reply head.
    plan.reply_limit = std::chrono::milliseconds(1000);
    plan.records = std::move(records);
    plan.offsets = std::move(offsets);
    plan.cache = temp_.path();
    plan.remote = &*remote_;
    plan.cancel = cancel_;
    plan.report = [this](std::uint64_t current, std::uint64_t total) {
      reports_.emplace_back(current, total);
    };
    return run_task(upload_objects(std::move(plan)));
  }
  // Objects travel in parallel and their chunks may arrive in any order, so they are sorted by
  // object and offset before a comparison.
  std::vector<Chunk> chunks() const {
    std::vector<Chunk> sent = service_.chunks();
    std::sort(sent.begin(), sent.end(), [](const Chunk& a, const Chunk& b) {
      return std::tie(a.object, a.offset) < std::tie(b.object, b.offset);
    });
    return sent;
  }

  test_support::TempDir temp_;
  test_support::HttpsFake https_{{test_support::kBackupHost}};
  test_support::TestEndpoints endpoints_{https_};
  test_support::BackupFake service_{https_};
  Identity identity_;
  Result<Remote> remote_;
  base::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::string> contents_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

TEST_F(BackupUpload, PiecesOfOneMebibyteFromTheResumeOffset) {
  const FileRecord exact = object("a", kPieceBytes);
  const FileRecord longer = object("b", kPieceBytes + 1);
  const FileRecord held = object("c", 500);
  reports_.clear();
  const std::size_t before = service_.chunks().size();
  // "c" is held in full, 500 of 500 bytes, and must cause no chunk. The unusable offsets of "a"
  // and "b" count as 0, so both are sent from the start.
  auto done = upload({exact, longer, held}, json::object{{"c", 500}, {"a", -5}, {"b", 12.5}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(service_.object("a"), contents_["a"]);
  EXPECT_EQ(service_.object("b"), contents_["b"]);
  std::vector<Chunk> sent = service_.chunks();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(sent.begin(), sent.end(), [](const Chunk& x, const Chunk& y) {
    return std::tie(x.object, x.offset) < std::tie(y.object, y.offset);
  });
  // "a" fits exactly one piece, with no empty piece after it, while the one byte more in "b" needs
  // a second piece at offset 1,048,576.
  EXPECT_EQ(sent, (std::vector<Chunk>{
                      {"a", 0, kPieceBytes}, {"b", 0, kPieceBytes}, {"b", kPieceBytes, 1}}));
  const std::uint64_t total = 2 * kPieceBytes + 1 + 500;
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), std::make_pair(total, total));
  // Three objects stay under the limit of four and start together, so the 500 bytes held of "c"
  // are expected in the count before the first reply is reported.
  for (const auto& [current, all] : reports_) EXPECT_GE(current, 500u);
}

TEST_F(BackupUpload, PartialAcceptanceContinuesFromTheReportedOffset) {
  // The service takes 1000 bytes of each piece. The first offers 2500 from 0, the next 1500 from
  // 1000, the last 500 from 2000, so each offers all that is left.
  service_.accept_at_most(1000);
  ASSERT_EQ(upload({object("d", 2500)}), Result<void>{});
  EXPECT_EQ(chunks(), (std::vector<Chunk>{{"d", 0, 2500}, {"d", 1000, 1500}, {"d", 2000, 500}}));
  EXPECT_EQ(service_.object("d"), contents_["d"]);
}

// For an object of 100 bytes, 0 is no progress and 101 lies past the end, while a text or an array
// holds no usable offset. Status 500 passes on the service's own message.
TEST_F(BackupUpload, RepliesThatEndAnObject) {
  struct Case {
    int status;
    std::string body;
    std::string_view failure;
  } cases[] = {
      {200, R"({"offset":0})", kUploadProgressInvalid},
      {200, R"({"offset":101})", kUploadProgressInvalid},
      {200, R"({"offset":"100"})", kUploadOffsetInvalid},
      {200, R"([100])", kUploadOffsetInvalid},
      {500, R"({"error":"坏了"})", "云备份：坏了（HTTP 500）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::FakeRoute reply;
    reply.status = c.status;
    reply.body = c.body;
    service_.replace("chunk", reply);
    // Drops the requests of earlier cases, so that the count below is this upload's alone.
    https_.clear_log();
    auto done = upload({object("e", 100)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.failure);
    EXPECT_EQ(https_.requests().size(), 1u) << "never tried again";
  }
  test_support::FakeRoute whole;
  whole.body = R"({"offset":100})";
  service_.replace("chunk", whole);
  EXPECT_EQ(upload({object("e", 100)}), Result<void>{});
  // A resume offset of 101 for 100 bytes fails in upload_one before a piece is read.
  auto beyond = upload({object("f", 100)}, json::object{{"f", 101}});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), kResumeOffsetInvalid);
}

TEST_F(BackupUpload, APieceWithoutReplyIsTriedThreeTimesOneSecondApart) {
  test_support::FakeRoute silent;
  silent.stall_head = true;
  // Longer than the reply limit of 1000 ms, so the attempt ends before this head would come.
  silent.stall_time = std::chrono::milliseconds(2500);
  service_.replace_next("chunk", silent);
  service_.replace_next("chunk", silent);
  const auto start = std::chrono::steady_clock::now();
  auto retried = upload({object("g", 10)});
  ASSERT_TRUE(retried) << retried.error();
  // Two failed attempts are each followed by the plan's default pause of 1000 ms, which alone
  // makes 2000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(service_.object("g"), contents_["g"]);

  // Three silent replies use up kAttempts, so the upload gives up and nothing of "h" is stored.
  for (int i = 0; i < 3; ++i) service_.replace_next("chunk", silent);
  auto interrupted = upload({object("h", 10)});
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), kUploadInterrupted);
  EXPECT_EQ(service_.object("h"), "");
}

TEST_F(BackupUpload, AtMostFourObjectsTravelAtOnceAndACancelSendsNothing) {
  test_support::FakeRoute slow;
  slow.head_delay = std::chrono::milliseconds(200);
  std::vector<FileRecord> six;
  for (char name : std::string("ijklmn")) six.push_back(object(std::string(1, name), 10));
  for (int i = 0; i < 6; ++i) {
    // The offset equals the object's size, so each object is complete after one request.
    slow.body = R"({"offset":10})";
    service_.replace_next("chunk", slow);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(upload(six), Result<void>{});
  // Six objects, four at a time, need two rounds of 200 ms. All six at once would take about 200
  // ms and fail here; 390 leaves a little room for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
  const auto sent = service_.chunks();
  EXPECT_TRUE(sent.empty()) << "the replies came from the queue";

  // upload() puts this same flag into the plan, so it is already raised when the upload starts.
  cancel_->store(true);
  https_.clear_log();
  auto cancelled = upload({object("o", 10)});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kUploadCancelled);
  EXPECT_TRUE(https_.requests().empty());
}

}  // namespace
}  // namespace services::backup
