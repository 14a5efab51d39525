#include "core/multiplayer/dedicated_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "core/base/json.h"
#include "core/base/json_fields.h"
#include "tests/support/core_session.h"
#include "tests/support/temp_dir.h"

namespace multiplayer {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

TEST(DedicatedServer, OneFolderPerInstanceSaveAndVersion) {
  // sha256("inst\nWorld\n1.20.1"), its first 24 digits
  EXPECT_EQ(server_folder_key("inst", "World", "1.20.1"), "609b899b60ee4248f184bc8d");
  EXPECT_NE(server_folder_key("inst", "World", "1.20.2"),
            server_folder_key("inst", "World", "1.20.1"));
}

TEST(DedicatedServer, HeapFollowsTheRequestWithinWhatTheMachineSpares) {
  struct Case {
    std::uint32_t requested;
    process::Memory memory;
    std::uint32_t heap;
  };
  const Case cases[] = {
      {16384, {16384, 6000, "normal"}, 4464},  // free beyond the headroom decides
      {2048, {16384, 6000, "normal"}, 2048},
      {32768, {65536, 60000, "normal"}, 8192},  // never above 8 GiB
      {4096, {2048, 1000, "normal"}, 512},      // never below 512 MiB
      {600, {4096, 8000, "normal"}, 600},
      {4096, {6000, 16000, "normal"}, 3000},  // half the machine
      {0, {16384, 6000, "normal"}, process::allocation({16384, 6000, "normal"}, false)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_heap_mb(c.requested, c.memory), c.heap)
        << c.requested << " of " << c.memory.total_mb << "/" << c.memory.available_mb;
}

TEST(DedicatedServer, PropertiesAreTheTwelveLines) {
  StartRequest direct{.network = "direct", .max_players = 7, .offline_identity = true};
  EXPECT_EQ(server_properties(direct, 25570),
            "server-ip=0.0.0.0\nserver-port=25570\nlevel-name=world\nmax-players=7\n"
            "online-mode=false\nenforce-secure-profile=false\nview-distance=8\n"
            "simulation-distance=6\nspawn-protection=16\nenable-rcon=false\nenable-query=false\n"
            "motd=Vantlock\n");
  StartRequest relay{.network = "relay", .max_players = 20, .offline_identity = false};
  EXPECT_EQ(server_properties(relay, 1),
            "server-ip=127.0.0.1\nserver-port=1\nlevel-name=world\nmax-players=20\n"
            "online-mode=true\nenforce-secure-profile=true\nview-distance=8\n"
            "simulation-distance=6\nspawn-protection=16\nenable-rcon=false\nenable-query=false\n"
            "motd=Vantlock\n");
}

base::CancelFlag flag(bool raised = false) {
  return std::make_shared<std::atomic<bool>>(raised);
}

TEST(CopyWorld, CopiesFoldersAndFilesButNotTheSessionLockOrSpecialFiles) {
  test_support::TempDir dir;
  const fs::path save = dir / "save";
  write_file(save / "level.dat", "level");
  write_file(save / "session.lock", "lock");
  write_file(save / "region" / "r.0.0.mca", std::string(70000, 'r'));
  write_file(save / "DIM1" / "session.lock" / "inner", "a folder named so is skipped too");
  fs::create_directories(save / "empty");
  ASSERT_EQ(::mkfifo((save / "pipe").c_str(), 0600), 0);

  ASSERT_TRUE(copy_world(save, dir / "servers" / "copy", flag()));
  EXPECT_EQ(test_support::listing(dir / "servers" / "copy"),
            (std::map<std::string, std::string>{
                {"DIM1", "dir"},
                {"empty", "dir"},
                {"level.dat", "file:level"},
                {"region", "dir"},
                {"region/r.0.0.mca", "file:" + std::string(70000, 'r')}}));
}

TEST(CopyWorld, RefusesALinkAnywhereBeforeCopyingAndStopsOnCancel) {
  test_support::TempDir dir;
  const fs::path save = dir / "save";
  write_file(save / "level.dat", "level");
  write_file(dir / "elsewhere" / "secret", "outside the save");
  fs::create_directories(save / "data");
  fs::create_directory_symlink(dir / "elsewhere", save / "data" / "link");

  EXPECT_EQ(copy_world(save, dir / "copy", flag()).error(), kWorldHasLink);
  EXPECT_EQ(test_support::listing(dir / "copy").count("level.dat"), 0u);

  fs::remove(save / "data" / "link");
  EXPECT_EQ(copy_world(save, dir / "cancelled", flag(true)).error(), kWorldCopyCancelled);
}

}  // namespace
}  // namespace multiplayer
