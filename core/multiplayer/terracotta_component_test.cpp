/*
 * Exercises the component code on temporary folders, a spawned lock holder and the downloads that
 * `TerracottaLab` serves. The install tests run the coroutine to its end through `install_with`,
 * vary either the served reply or the manifest, and compare the error with the header's sentences.
 * The folder, file and lock tests call the checks directly, the lock test with HOME pointing at a
 * temporary folder. The permit test needs the process-wide flag to be free when it begins.
 */
#include "core/multiplayer/terracotta_component.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/base/strict_json.h"
#include "core/net/http_transport.h"
#include "platform/spawn.h"
#include "tests/support/digests.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/run_task.h"
#include "tests/support/terracotta_fake.h"

namespace multiplayer::terracotta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::error_text;
using test_support::TarEntry;
using test_support::TerracottaLab;

net::Client test_client() {
  net::ClientConfig config;
  config.user_agent = "test";
  config.request_timeout = kDownloadLimit;
  config.max_redirects = 4;
  return *net::Builder(config).build();
}

// lstat reports a link itself rather than its target, and the mask keeps the setuid, setgid and
// sticky bits in the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// gtest builds a new fixture for each test, so served replies, request counts and the data folder
// start afresh. Cases looped inside one test share them.
class TerracottaInstall : public ::testing::Test {
 protected:
  // On a context of its own that runs until the pool's last reply is in.
  Result<fs::path> install_with(const Manifest& manifest, base::CancelFlag cancel = nullptr) {
    // The null monitor stands for no LAN game: `preparation_check` then looks at the cancel flag
    // alone.
    return test_support::run_task(
        install(lab.data(), test_client(), std::move(cancel), nullptr, manifest));
  }
  // The platform name has to agree with the lab's manifest, because the path that install returns
  // is compared with this folder.
  fs::path component() const { return component_dir(lab.data(), "test-platform"); }

  TerracottaLab lab;
};

TEST_F(TerracottaInstall, AVerifiedReleaseIsUnpackedPrivatelyOnceAndThenReused) {
  const Manifest manifest = lab.manifest();
  const auto executable = install_with(manifest);
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, component() / TerracottaLab::kExecutable);
  EXPECT_EQ(test_support::read_file(*executable), TerracottaLab::script());
  EXPECT_EQ(mode_of(*executable), 0700u);
  // Parents are checked too: whoever can write to a parent can rename the private folder inside it
  // and put another in its place.
  for (const fs::path& folder : {lab.data() / "components", lab.data() / "components/terracotta",
                                 component().parent_path(), component()})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(fs::file_size(component() / "LICENSE"), 34523u);
  EXPECT_EQ(fs::file_size(component() / "EASYTIER-LICENSE"), 7652u);
  EXPECT_TRUE(fs::exists(component() / "README.md"));
  EXPECT_TRUE(fs::exists(component() / "SOURCES.txt"));

  ASSERT_TRUE(install_with(manifest));
  // Two installs but one request, so the second was served from the component folder.
  EXPECT_EQ(lab.server().count(TerracottaLab::kHost, "/v0.4.2/terracotta-test.tar.gz"), 1u);
  std::size_t siblings = 0;
  for (const auto& entry : fs::directory_iterator(component().parent_path())) {
    (void)entry;
    ++siblings;
  }
  EXPECT_EQ(siblings, 1u);  // no staging folder left
}

TEST_F(TerracottaInstall, AComponentFolderThatIsALinkIsMovedAsideAndReplaced) {
  const Manifest manifest = lab.manifest();
  ASSERT_TRUE(install_with(manifest));
  const fs::path valid = component().parent_path() / "elsewhere";
  // The valid folder is renamed, not deleted, so the link leads to files with the right sizes and
  // digests. Only its being a link can make `cache_valid` refuse it.
  fs::rename(component(), valid);
  fs::create_directory_symlink(valid, component());
  ASSERT_TRUE(install_with(manifest));
  // The second request shows that the link was not accepted as a cache.
  EXPECT_EQ(lab.server().count(TerracottaLab::kHost, "/v0.4.2/terracotta-test.tar.gz"), 2u);
  EXPECT_FALSE(fs::is_symlink(component()));
  bool moved_link = false;
  // symlink_status looks at the moved entry itself; following it would report the folder behind
  // the link.
  for (const auto& entry : fs::directory_iterator(component().parent_path()))
    if (entry.path().filename().string().starts_with("test-platform.invalid-"))
      moved_link = fs::is_symlink(entry.symlink_status());
  EXPECT_TRUE(moved_link);
}

TEST_F(TerracottaInstall, ArchivesUnlikeTheManifestAreRefusedAndLeaveNothing) {
  const std::string program = TerracottaLab::script();
  const std::string name(TerracottaLab::kExecutable);
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
    std::string_view refusal;
  };
  // The last two rows separate the size check from the digest check. One extra byte is refused as
  // unlike the manifest, while the same number of other bytes gets as far as the file digest.
  const std::vector<Case> cases = {
      {"twice",
       {{.name = name, .data = program}, {.name = "x"}, {.name = name, .data = program}},
       kNotTheManifest},
      {"in a folder", {{.name = "dist/" + name, .data = program}}, kMissingFiles},
      {"missing", {{.name = "README", .data = "x"}}, kMissingFiles},
      {"link",
       {{.name = name, .kind = TarEntry::symlink, .link_target = "/bin/sh"}},
       kNotTheManifest},
      // A folder's path ends in "/", so it is another name.
      {"folder", {{.name = name, .kind = TarEntry::folder}}, kMissingFiles},
      {"hard link",
       {{.name = name, .kind = TarEntry::hardlink, .link_target = "x"}},
       kNotTheManifest},
      {"other size", {{.name = name, .data = program + "#"}}, kNotTheManifest},
      {"other bytes", {{.name = name, .data = std::string(program.size(), 'x')}}, kFileDigest},
  };
  for (const auto& c : cases) {
    const std::string archive = test_support::tar_gz_bytes(c.entries);
    lab.serve({.body = archive});
    // The manifest is made from the very archive being served, so its own size and digest fit and
    // the refusal comes from what is inside.
    const auto installed = install_with(TerracottaLab::manifest_of(archive, program));
    EXPECT_EQ(error_text(installed), c.refusal) << c.label;
    EXPECT_FALSE(fs::exists(component())) << c.label;
    // The parent must be empty, with neither a staging folder nor one moved aside. A leftover
    // would be reported again under the labels of later cases.
    for (const auto& entry : fs::directory_iterator(component().parent_path()))
      ADD_FAILURE() << c.label << " left " << entry.path();
  }
}

TEST_F(TerracottaInstall, AnArchiveTheReaderCannotReadFailsWithTheReadersText) {
  const std::string& release = lab.release();
  // One archive is a release cut in half, the other no gzip at all. Each gets a manifest of its
  // own bytes, so the archive digest does not refuse it before the reader does.
  for (const std::string& archive :
       {release.substr(0, release.size() / 2), std::string("not a gzip stream at all")}) {
    lab.serve({.body = archive});
    const auto installed =
        install_with(TerracottaLab::manifest_of(archive, TerracottaLab::script()));
    ASSERT_FALSE(installed);
    // The wording belongs to the archive reader, so the test asks only for some text other than
    // the missing-files sentence.
    EXPECT_NE(installed.error(), "");
    EXPECT_NE(installed.error(), kMissingFiles);
    EXPECT_FALSE(fs::exists(component()));
  }
}

TEST_F(TerracottaInstall, DownloadsUnlikeThePinnedArchiveAreRefused) {
  const Manifest manifest = lab.manifest();
  const std::string& archive = lab.release();
  // A declared length one byte too large is refused as a bad response. The chunked reply declares
  // no length, so its extra byte shows only while the body arrives and gives the over-size
  // sentence. The body without its first byte arrives whole and fails on the digest.
  const std::vector<std::pair<test_support::FakeRoute, std::string_view>> cases = {
      {{.status = 404, .body = archive}, kBadResponse},
      {{.body = archive, .declared_length = archive.size() + 1}, kBadResponse},
      {{.body = archive + "x", .chunked = true}, kOverSize},
      {{.body = archive.substr(1)}, kArchiveDigest},
      {{.body = archive, .cut_after = 100}, kDownloadBroken},
  };
  for (const auto& [route, refusal] : cases) {
    lab.serve(route);
    EXPECT_EQ(error_text(install_with(manifest)), refusal) << route.status;
  }
  Manifest nowhere = manifest;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no response exists to judge.
  nowhere.archive_url = "https://127.0.0.1:1/terracotta.tar.gz";
  EXPECT_EQ(error_text(install_with(nowhere)), kDownloadFailed);
  Manifest unpinned = manifest;
  unpinned.archive_digest.clear();  // the build's settings before they are set
  lab.serve({.body = archive});
  EXPECT_EQ(error_text(install_with(unpinned)), kArchiveDigest);
}

TEST_F(TerracottaInstall, ACancelEndsAStalledDownloadPromptly) {
  // The server sends 10 bytes and then stalls for 10 s, while the cancel comes after 500 ms.
  // Ending within 400 ms of it leaves room for two polls of 150 ms and cannot come from the stall
  // running out.
  lab.serve({.body = lab.release(), .stall_after = 10, .stall_time = 10s});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancelled_at = std::chrono::steady_clock::now();
    *cancel = true;
  });
  const auto installed = install_with(lab.manifest(), cancel);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_EQ(error_text(installed), kCancelled);
  EXPECT_LT(took, 400ms);
}

TEST(TerracottaFolders, OnlyOurOwnPlainFoldersAreUsedAndClosedToOthers) {
  test_support::TempDir root;
  const fs::path made = root / "made";
  ASSERT_TRUE(private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);

  const fs::path open = root / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  // A folder of ours that is open to everybody is accepted and closed, not refused: 0777 becomes
  // 0700.
  ASSERT_TRUE(private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);

  test_support::write_file(root / "file", "x");
  fs::create_directory_symlink(made, root / "link");
  const fs::path foreign = root / "foreign";
  fs::create_directory(foreign);
  const unsigned foreign_mode = mode_of(foreign);
  // Only root may give a folder away, so the refusals below run only for root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  for (const char* refused : {"file", "link", "foreign"})
    EXPECT_EQ(error_text(private_dir(root / refused)), kNotAFolder) << refused;
  EXPECT_EQ(mode_of(foreign), foreign_mode);  // left as it was
  // `private_dir` makes one level, so with the parent missing mkdir fails and the system's error
  // comes back.
  EXPECT_NE(error_text(private_dir(root / "missing/parent")), "");
}

TEST(TerracottaFiles, OnlyAnExactRegularFileIsValid) {
  test_support::TempDir root;
  test_support::write_file(root / "good", "terracotta");
  // "terracotta" is 10 bytes long, which is the exact size the entry asks for.
  const FileEntry entry{"good", test_support::sha256_hex("terracotta"), 10};
  EXPECT_TRUE(file_valid(root / "good", entry));
  // Size 11 fails before any byte is read; the next line keeps size 10, so there the digest
  // decides.
  EXPECT_FALSE(file_valid(root / "good", {"good", entry.digest, 11}));
  EXPECT_FALSE(file_valid(root / "good", {"good", std::string(64, '0'), 10}));
  fs::create_symlink(root / "good", root / "link");
  // The link leads to the valid file, yet O_NOFOLLOW makes the open fail.
  EXPECT_FALSE(file_valid(root / "link", entry));
  const Manifest manifest{.platform = "p", .primary = entry};
  EXPECT_TRUE(cache_valid(root.path(), manifest));
  fs::create_directory_symlink(root.path(), root / "folder-link");
  // The same files pass through the real folder above; here lstat sees a link and refuses before
  // looking at them.
  EXPECT_FALSE(cache_valid(root / "folder-link", manifest));
}

TEST(TerracottaGlobalLock, OnlyALockSomeoneHoldsMeansAnotherTerracotta) {
  test_support::TempDir home;
  // With HOME redirected, the test neither reads nor disturbs the lock of a Terracotta running on
  // this machine.
  test_support::ScopedVariable variable("HOME", home.path().string());
  EXPECT_EQ(*global_lock(), home / "terracotta/terracotta.lock");
  EXPECT_EQ(error_text(ensure_no_external()), "");
  fs::create_directory(home / "terracotta");
  test_support::write_file(home / "terracotta/terracotta.lock", "ab");  // stale
  EXPECT_EQ(error_text(ensure_no_external()), "");

  // A process that holds the lock as Terracotta does, until its input ends.
  const std::string lock = (home / "terracotta/terracotta.lock").string();
  // The holder has to be another process: POSIX record locks belong to a process and do not
  // conflict with its own later requests.
  auto holder = platform::spawn({.program = "python3",
                                 .arguments = {"-c",
                                               "import fcntl,os,sys\n"
                                               "fd=os.open(sys.argv[1],os.O_RDWR)\n"
                                               "fcntl.lockf(fd,fcntl.LOCK_EX)\n"
                                               "print('held',flush=True)\n"
                                               "sys.stdin.read()",
                                               lock},
                                 .standard_input = platform::StandardStream::pipe(),
                                 .standard_output = platform::StandardStream::pipe()});
  ASSERT_TRUE(holder);
  char held[5] = {};
  // Waiting for "held" makes sure that the lock is taken before it is probed.
  ASSERT_EQ(::read(holder->standard_output.get(), held, 4), 4);
  EXPECT_EQ(error_text(ensure_no_external()), kExternalRunning);
  // Closing the pipe ends the script's read, so it exits and the kernel drops its lock. The reap
  // comes before the next probe, which expects the lock to be free.
  holder->standard_input.reset();
  platform::reap(holder->pid);
  EXPECT_EQ(error_text(ensure_no_external()), "");

  fs::remove(lock);
  fs::create_symlink(home / "elsewhere", lock);
  EXPECT_EQ(error_text(ensure_no_external()), "");  // a link to nothing: nobody there
  // The link now has a target, so stat succeeds and lstat goes on to find the link.
  test_support::write_file(home / "elsewhere", "ab");
  EXPECT_EQ(error_text(ensure_no_external()), kLockIsLink);
}

TEST(TerracottaManifest, TheMacRowIsThePinnedReleaseAndEveryRowHasItsSystemName) {
  const Manifest* mac = manifest_for("macos", "x86_64");
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->platform, "macos-x86_64");
  EXPECT_EQ(mac->archive_size, 14'738'467u);
  EXPECT_EQ(mac->primary.name, "terracotta-0.4.2-macos-x86_64");
  EXPECT_EQ(mac->primary.size, 7'911'156u);
  EXPECT_TRUE(mac->archive_url.ends_with("/v0.4.2/terracotta-0.4.2-macos-x86_64-pkg.tar.gz"))
      << mac->archive_url;
  // With no second file, `cache_valid` rests on the executable alone for this row.
  EXPECT_FALSE(mac->second);
  const Manifest* linux_row = manifest_for("linux", "x86_64");
  ASSERT_NE(linux_row, nullptr);
  EXPECT_EQ(linux_row->platform, "linux-x86_64");
  EXPECT_EQ(manifest_for("linux", "riscv64"), nullptr);
}

TEST(TerracottaPermit, OneAtATimeAndBackWhenDropped) {
  auto first = StartPermit::try_take();
  ASSERT_TRUE(first);
  EXPECT_FALSE(StartPermit::try_take());
  first.reset();
  // The permit taken here is a temporary, dropped at the end of the statement, so the flag is free
  // again afterwards.
  EXPECT_TRUE(StartPermit::try_take());
}

}  // namespace
}  // namespace multiplayer::terracotta
