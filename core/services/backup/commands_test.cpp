/*
 * Checks that deletion is refused while the operation lock is taken, and that opened_index handles
 * good, foreign, misplaced, missing and partial previews. The first test needs an AppState in a
 * temporary directory but no service, since the refusal comes before any connection. The second
 * works on JSON values alone, sealing its previews with real identities and comparing the compact
 * text of the results.
 */
#include "core/services/backup/commands.h"

#include <gtest/gtest.h>

#include "core/base/async_mutex.h"
#include "core/services/backup/identity.h"
#include "core/state/app_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace services::backup {
namespace {

TEST(BackupDelete, RefusesAtOnceWhileAnotherFileTaskRuns) {
  test_support::TempDir temp;
  auto state = state::AppState::create(temp / "data");
  ASSERT_TRUE(state) << state.error();
  // The guard must stay alive until the deletion has run; releasing it earlier would let
  // backup_delete go on to load an identity.
  base::AsyncMutex::Guard held = (*state)->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  auto deleted = test_support::run_task(backup_delete(**state, "s1"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kTaskRunning);
}

TEST(BackupIndexReply, OpensPreviewsAndPassesOtherShapesUnchanged) {
  crypto::Key secret;
  secret.fill(0x11);
  // Both identities share the secret and differ only in the 64-character text, which is enough to
  // keep one from opening what the other sealed.
  const Identity identity = *Identity::from_secret(secret, std::string(64, 'a'));
  const Identity other = *Identity::from_secret(secret, std::string(64, 'b'));
  const json::value preview =
      json::object{{"world", "W"}, {"instance", "I"}, {"file_count", 3}, {"skipped", 1}};
  const json::value partial = json::object{{"world", "P"}};
  // In order: a good preview beside a stale "world", one sealed by the other identity, one sealed
  // under the label of s1, none at all, one with a single member, and an entry that is no object.
  json::array snapshots = {
      json::object{{"id", "s1"},
                   {"preview", *identity.seal("s1:preview", preview)},
                   {"size", 10},
                   {"world", "stale"}},
      json::object{{"id", "s2"}, {"preview", *other.seal("s2:preview", preview)}},
      json::object{{"id", "s3"}, {"preview", *identity.seal("s1:preview", preview)}},
      json::object{{"id", "s4"}},
      json::object{{"id", "s5"}, {"preview", *identity.seal("s5:preview", partial)}},
      5,
  };
  // The extra member "more" shows that what lies beside the snapshots is kept.
  const json::value opened =
      opened_index(json::object{{"snapshots", snapshots}, {"more", true}}, identity);
  EXPECT_EQ(json::compact(opened),
            json::compact(json::object{
                {"more", true},
                {"snapshots", json::array{json::object{{"id", "s1"},
                                                       {"size", 10},
                                                       {"world", "W"},
                                                       {"instance", "I"},
                                                       {"file_count", 3},
                                                       {"skipped", 1}},
                                          json::object{{"id", "s2"}, {"error", kDecryptFailed}},
                                          json::object{{"id", "s3"}, {"error", kDecryptFailed}},
                                          json::object{{"id", "s4"}, {"error", kSealedSize}},
                                          json::object{{"id", "s5"},
                                                       {"world", "P"},
                                                       {"instance", nullptr},
                                                       {"file_count", nullptr},
                                                       {"skipped", nullptr}},
                                          5}}}));
  // Replies without a snapshot array: an array comes back as it was, an object lacking "snapshots"
  // gains a null one, and a "snapshots" that is text is left alone.
  EXPECT_EQ(json::compact(opened_index(json::array{1, 2}, identity)), "[1,2]");
  EXPECT_EQ(json::compact(opened_index(json::object{{"a", 1}}, identity)),
            R"({"a":1,"snapshots":null})");
  EXPECT_EQ(json::compact(opened_index(json::object{{"snapshots", "x"}}, identity)),
            R"({"snapshots":"x"})");
}

}  // namespace
}  // namespace services::backup
