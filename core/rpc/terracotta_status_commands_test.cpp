// The Terracotta component's status through the built core's line protocol.

#include <gtest/gtest.h>

#include "core/multiplayer/terracotta_component.h"
#include "tests/support/core_session.h"

namespace rpc {
namespace {

using test_support::result_of;

// Asks a running core for the component's status before and after a file with the executable's
// name is put into the component folder, and expects only the cached flag to change.
TEST(TerracottaStatusCommand, TellsThePinnedReleaseAndWhetherItsExecutableIsThere) {
  // The expected size, folder and file name come from this manifest, so the test stops here when
  // the platform has none.
  const auto* manifest = multiplayer::terracotta::this_manifest();
  ASSERT_NE(manifest, nullptr);
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  // Builds the whole answer, so an extra or missing member also fails.
  auto status = [&](bool cached) {
    return result_of(json::object{{"archive_bytes", manifest->archive_size},
                                  {"cached", cached},
                                  {"supported", true},
                                  {"version", "0.4.2"}});
  };
  EXPECT_EQ(session.ask("terracotta_status"), status(false));
  // Any file of that name counts, checked or not.
  const auto folder = multiplayer::terracotta::component_dir(session.data(), manifest->platform);
  std::filesystem::create_directories(folder);
  test_support::write_file(folder / manifest->primary.name, "not the release");
  EXPECT_EQ(session.ask("terracotta_status", json::object{{"ignored", 1}}), status(true));
}

}  // namespace
}  // namespace rpc
