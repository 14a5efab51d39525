/*
 * Runs the storage and unpacking code against real temporary folders and small archives built on
 * the spot. The storage tests check which root is chosen, which odd entries are refused and that a
 * refused replacement moves nothing. The unpacking tests check names, modes, links, the size
 * budget and cancellation. Expected messages are compared with the constants of the production
 * headers, so rewording a message does not break a test, while returning a different one does.
 */
#include "core/game/java/java_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/game/java/runtime_archive.h"
#include "core/game/versions/content_roots.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"

namespace game::java {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TarEntry;
using test_support::TempDir;
using test_support::write_file;
using namespace game::java;

namespace {

// Uses lstat so that a link would show its own mode, and the mask 07777 keeps set-id and sticky
// bits visible. A missing path leaves the struct zeroed and gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Points the per-user application folder into a temporary folder for one test.
struct UserFolder {
  // Declared first and so destroyed last, after the destructor body has restored the variable that
  // points at it.
  TempDir dir;
  std::string old_value;
  // Tells a variable that was unset from one that was set to an empty string, so each is restored
  // as it was.
  bool had = false;
  UserFolder() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) had = true, old_value = v;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so a value left behind would leak into later
  // tests.
  ~UserFolder() {
    if (had)
      ::setenv("XDG_CONFIG_HOME", old_value.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // The path is only computed; a test that needs the folder has to create it.
  fs::path bundle() const { return dir / std::string(game::java::kBundleId); }
};

// A new flag for each call, initially not cancelled, so one test cannot cancel another.
base::CancelFlag fresh_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

TEST(StorageRoots, SecondRootOnlyWhenItIsAnotherPlace) {
  UserFolder user;
  TempDir elsewhere;
  // The bundle folder does not exist yet, so canonical cannot resolve it; the plain comparison of
  // paths has to find the match.
  EXPECT_EQ(game::java::storage_roots(user.bundle()), std::vector<fs::path>{user.bundle()});
  EXPECT_EQ(game::java::storage_roots(elsewhere.path()),
            (std::vector<fs::path>{elsewhere.path(), user.bundle()}));
  fs::create_directories(user.bundle());
  // The link and its target differ as text, so only the comparison of resolved paths can reduce
  // the result to one root.
  fs::create_directory_symlink(user.bundle(), elsewhere / "link");
  EXPECT_EQ(game::java::storage_roots(elsewhere / "link").size(), 1u);
}

TEST(PrepareStorage, ReadiesFoldersAndRefusesOddEntries) {
  TempDir root;
  ASSERT_TRUE(game::java::prepare_storage(root.path(), "java-17-x64"));
  EXPECT_TRUE(fs::is_directory(root / "runtimes"));
  EXPECT_TRUE(fs::is_directory(root / "downloads/java"));
  // An empty folder also shows that preparing does not create the folder of a runtime that is not
  // installed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "runtimes"), {}), 0)
      << "probe files are removed";

  // The link target is never created. Following the link would report a missing file and pass, so
  // this proves the link itself is examined.
  fs::create_symlink(root / "elsewhere", root / "downloads/java/java-17-x64.tar.gz.partial");
  EXPECT_EQ(game::java::prepare_storage(root.path(), "java-17-x64").error().text,
            game::java::kDownloadNotRegular);
  fs::remove(root / "downloads/java/java-17-x64.tar.gz.partial");
  // A partial download left by an earlier run must survive preparation with its contents.
  write_file(root / "downloads/java/java-17-x64.tar.gz.partial", "partial");
  EXPECT_TRUE(game::java::prepare_storage(root.path(), "java-17-x64"));
  EXPECT_EQ(read_file(root / "downloads/java/java-17-x64.tar.gz.partial"), "partial")
      << "not truncated";

  // A plain file stands where the runtime folder belongs; it must be reported and not overwritten.
  write_file(root / "runtimes/java-21-x64", "a file");
  auto not_folder = game::java::prepare_storage(root.path(), "java-21-x64");
  EXPECT_EQ(not_folder.error().text, game::java::kRuntimeNotFolderPrepare);
  EXPECT_EQ(not_folder.error().kind, game::java::IoKind::invalid_data);
  // The runtime folder is real but holds a link deeper down, which the tree check has to find.
  fs::create_directories(root / "runtimes/java-8-x64/bin");
  fs::create_symlink("/bin/sh", root / "runtimes/java-8-x64/bin/java");
  EXPECT_EQ(game::java::prepare_storage(root.path(), "java-8-x64").error().text,
            game::versions::kTreeHasSymlink);
}

TEST(SelectStorage, MovesOnAndListsEveryFailure) {
  TempDir first, second;
  // A file named "runtimes" makes folder creation fail in the first root, so the choice falls on
  // the second, at index 1.
  write_file(first / "runtimes", "a file where the store belongs");
  auto chosen = game::java::select_storage({first.path(), second.path()}, "java-17-x64");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->first, 1u);
  EXPECT_EQ(chosen->second, second.path());

  TempDir third;
  // Here "runtimes" can be created and only "downloads/java" fails, so the two roots fail at
  // different steps.
  write_file(third / "downloads", "a file too");
  auto none = game::java::select_storage({first.path(), third.path()}, "java-17-x64");
  ASSERT_FALSE(none);
  const std::string& text = none.error();
  // The general message comes first, directly followed by the first root; later roots are each
  // introduced by the "；" separator.
  EXPECT_TRUE(
      text.starts_with(std::string(game::java::kNoStorageRoot) + first.path().string() + "："));
  EXPECT_NE(text.find("；" + third.path().string() + "："), std::string::npos) << text;
}

TEST(ReplaceRuntime, SwapsWholeAndChecksNames) {
  TempDir root;
  const std::string staging = ".java-0f8fad5b-d9cb-469f-a165-70867728950e";
  // A successful replacement moves the staging folder away, so each round has to stage it again
  // under the same name.
  auto stage = [&](const std::string& marker) {
    write_file(root / "runtimes" / staging / "bin/java", marker);
  };
  // The first round has no old runtime and takes the single rename; the second, with "newer", goes
  // through the swap and the deletion of the backup.
  stage("new");
  ASSERT_TRUE(game::java::replace_managed_runtime(root.path(), staging, 17, "x64"));
  EXPECT_EQ(read_file(root / "runtimes/java-17-x64/bin/java"), "new");

  stage("newer");
  ASSERT_TRUE(game::java::replace_managed_runtime(root.path(), staging, 17, "x64"));
  EXPECT_EQ(read_file(root / "runtimes/java-17-x64/bin/java"), "newer");
  for (const auto& entry : fs::directory_iterator(root / "runtimes"))
    EXPECT_EQ(entry.path().filename(), "java-17-x64") << "staging and backup are gone";

  // Staged once more so that the refusals below have a real folder they could wrongly move.
  stage("x");
  // The first three names fail on upper-case digits, missing hyphens and a wrong prefix. The last
  // two have a valid name but an id outside the managed set: major 11 is not supported, and the
  // known spelling is "aarch64", not "arm64".
  struct Case {
    std::string name;
    std::uint64_t major;
    std::string arch;
    std::string_view error;
  } cases[] = {
      {".java-0F8FAD5B-D9CB-469F-A165-70867728950E", 17, "x64", game::java::kStagingInvalid},
      {".java-0f8fad5bd9cb469fa16570867728950e", 17, "x64", game::java::kStagingInvalid},
      {".jdk-0f8fad5b-d9cb-469f-a165-70867728950e", 17, "x64", game::java::kStagingInvalid},
      {staging, 11, "x64", game::java::kNotManagedRuntime},
      {staging, 17, "arm64", game::java::kNotManagedRuntime},
  };
  for (const auto& c : cases) {
    auto result = game::java::replace_managed_runtime(root.path(), c.name, c.major, c.arch);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
    EXPECT_EQ(result.error().kind, game::java::IoKind::invalid_data);
  }
  // The name is well formed but nothing is staged under it.
  EXPECT_FALSE(game::java::replace_managed_runtime(
      root.path(), ".java-00000000-0000-4000-8000-000000000000", 17, "x64"));
  // Well formed again, but the entry is a file, so the folder check has to refuse it.
  write_file(root / "runtimes/.java-00000000-0000-4000-8000-000000000001", "a file");
  EXPECT_EQ(game::java::replace_managed_runtime(
                root.path(), ".java-00000000-0000-4000-8000-000000000001", 17, "x64")
                .error()
                .text,
            game::java::kStagingInvalid);
  // The staging folder is valid this time and the target is the obstacle.
  write_file(root / "runtimes/java-21-x64", "file");
  EXPECT_EQ(game::java::replace_managed_runtime(root.path(), staging, 21, "x64").error().text,
            game::java::kRuntimeNotFolderReplace);
  EXPECT_EQ(read_file(root / "runtimes" / staging / "bin/java"), "x") << "refusals move nothing";
}

// The entries mix odd modes, a leading "/" and "./", both kinds of link and a name that reduces to
// nothing. Links and the empty name are skipped without failing the whole archive.
TEST(UnpackArchive, UnpacksFilesAndFoldersWithSafeModes) {
  TempDir dir;
  test_support::write_tar_gz(
      dir / "jre.tar.gz",
      {
          {.name = "jdk-17/", .kind = TarEntry::folder, .mode = 0777},
          {.name = "jdk-17/bin/java", .data = "#!/bin/sh\n", .mode = 0755},
          {.name = "/jdk-17/release", .data = "JAVA_VERSION=17", .mode = 0666},
          {.name = "./jdk-17/lib/suid", .data = "s", .mode = 04777},
          {.name = "jdk-17/lib/link", .kind = TarEntry::symlink, .link_target = "/etc/passwd"},
          {.name = "jdk-17/lib/hard", .kind = TarEntry::hardlink, .link_target = "jdk-17/release"},
          {.name = "./", .kind = TarEntry::folder},
      });
  // Unpacking does not check the form of the staging name, so a short one will do here.
  const fs::path staging = dir / "runtimes/.java-x";
  auto result = game::java::unpack_runtime_archive(dir / "jre.tar.gz", staging, fresh_flag());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read_file(staging / "jdk-17/bin/java"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(staging / "jdk-17/bin/java"), 0755u);
  EXPECT_EQ(read_file(staging / "jdk-17/release"), "JAVA_VERSION=17");
  // 0666 masked with 0755 leaves 0644.
  EXPECT_EQ(mode_of(staging / "jdk-17/release"), 0644u);
  // 04777 masked with 0755 loses the set-id bit and the write bits of group and others.
  EXPECT_EQ(mode_of(staging / "jdk-17/lib/suid"), 0755u);
  EXPECT_EQ(mode_of(staging / "jdk-17"), 0755u);
  // symlink_status looks at the entry itself, so even a dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk-17/lib/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "jdk-17/lib/hard")));
  EXPECT_EQ(fs::last_write_time(staging / "jdk-17/release").time_since_epoch().count() != 0, true);
}

TEST(UnpackArchive, RefusesEscapesBudgetsAndCancellation) {
  TempDir dir;
  const fs::path staging = dir / "stage";
  // Each call overwrites the same archive and unpacks into the same staging folder, so entries
  // from earlier calls are still there.
  auto unpack = [&](const std::vector<TarEntry>& entries,
                    std::uint64_t budget = game::java::kUnpackBudget,
                    base::CancelFlag cancel = fresh_flag()) {
    test_support::write_tar_gz(dir / "a.tar.gz", entries);
    return game::java::unpack_runtime_archive(dir / "a.tar.gz", staging, cancel, budget);
  };
  // The ".." is refused while the name is being split, before any folder is made for the entry.
  auto escape = unpack({{.name = "jdk/../../outside", .data = "x"}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text, game::java::kArchivePathUnsafe);
  EXPECT_EQ(escape.error().kind, game::java::IoKind::invalid_data);
  EXPECT_FALSE(fs::exists(dir / "outside"));

  // A link planted in the staging folder is not followed out of it.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(staging);
  fs::create_directory_symlink(dir / "elsewhere", staging / "planted");
  // The only parent is the planted link, which already exists, so the last check in create_parents
  // must catch it.
  auto link_out = unpack({{.name = "planted/evil", .data = "x"}});
  ASSERT_FALSE(link_out);
  EXPECT_EQ(link_out.error().text, game::java::kArchivePathUnsafe);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/evil"));
  // Here "sub" would have to be created behind the link, so the check must come before mkdir.
  auto deep_link_out = unpack({{.name = "planted/sub/evil", .data = "x"}});
  ASSERT_FALSE(deep_link_out);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/sub"));

  // Declared sizes count against the budget, skipped entries included.
  std::vector<TarEntry> sized = {{.name = "a", .data = std::string(60, 'a')},
                                 {.name = "b", .data = std::string(40, 'b')}};
  // 60 + 40 is exactly 100, and reaching the budget is allowed. With 99 the first file fits and
  // the second is refused.
  EXPECT_TRUE(unpack(sized, 100));
  EXPECT_EQ(unpack(sized, 99).error().text, game::java::kUnpackTooLarge);

  // Only a header claims the size, so the refusal has to come from the declared number and not
  // from bytes read.
  test_support::write_tar_gz_header_only(dir / "huge.tar.gz", "big", game::java::kUnpackBudget + 1);
  EXPECT_EQ(
      game::java::unpack_runtime_archive(dir / "huge.tar.gz", staging, fresh_flag()).error().text,
      game::java::kUnpackTooLarge);

  auto cancel = fresh_flag();
  // Set before unpacking starts, so the check after the first header stops it.
  cancel->store(true);
  auto cancelled = unpack(sized, game::java::kUnpackBudget, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, game::java::kInstallCancelled);
  EXPECT_EQ(cancelled.error().kind, game::java::IoKind::interrupted);

  // Opening and reading headers report through the same helper, so the error kind does not depend
  // on which of them rejects the text.
  write_file(dir / "not-an-archive", "plain text");
  auto garbage = game::java::unpack_runtime_archive(dir / "not-an-archive", staging, fresh_flag());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, game::java::IoKind::invalid_data);
}

}  // namespace game::java
