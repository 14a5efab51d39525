#include "core/services/update/package_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"

namespace services::update {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TarEntry;
using test_support::write_file;

namespace {

constexpr std::string_view kCore = "kestrove-quon-core";
// This test's own executable: a program for this machine.
const fs::path kReference = fs::read_symlink("/proc/self/exe");

std::string native_program() {
  return read_file(kReference).substr(0, 64);
}

std::vector<TarEntry> good_package() {
  return {{"./", TarEntry::folder, "", 0755},
          {"./kestrove-quon-core", TarEntry::file, native_program(), 0755},
          {"./share/", TarEntry::folder, "", 0755},
          {"./share/pages.txt", TarEntry::file, "new pages", 0640},
          {"./current", TarEntry::symlink, "", 0777, "share/pages.txt"}};
}

struct Bundle {
  test_support::TempDir home;
  fs::path path = home / "Kestrove";
  Bundle() {
    fs::create_directories(path);
    write_file(path / "old.txt", "old");
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.path()))
      names.push_back(entry.path().filename());
    return names;
  }
};

}  // namespace

TEST(PackageInstall, SwapsInTheUnpackedPackageWithItsModesAndInsideLinks) {
  Bundle bundle;
  auto installed =
      install_package(test_support::tar_gz_bytes(good_package()), bundle.path, kCore, kReference);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_FALSE(fs::exists(bundle.path / "old.txt"));
  EXPECT_EQ(read_file(bundle.path / "current"), "new pages");
  EXPECT_EQ(fs::read_symlink(bundle.path / "current"), "share/pages.txt");
  struct stat seen {};
  ASSERT_EQ(::stat((bundle.path / "share/pages.txt").c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((bundle.path / std::string(kCore)).c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0755u);
  EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"}) << "nothing left beside it";
}

TEST(PackageInstall, RefusesPackagesThatDoNotBelongHereAndKeepsTheOldFolder) {
  auto with = [](TarEntry extra) {
    auto entries = good_package();
    entries.push_back(std::move(extra));
    return test_support::tar_gz_bytes(entries);
  };
  auto with_links = [](std::vector<std::pair<const char*, const char*>> links) {
    auto entries = good_package();
    for (const auto& [name, target] : links)
      entries.push_back({name, TarEntry::symlink, "", 0777, target});
    return test_support::tar_gz_bytes(entries);
  };
  auto without_core = [] {
    auto entries = good_package();
    entries.erase(entries.begin() + 1);
    return entries;
  };
  std::string foreign = native_program();
  foreign[18] ^= 0x7f;  // another machine
  struct Case {
    const char* name;
    std::string package;
  } cases[] = {
      {"a name climbing out", with({"../escaped", TarEntry::file, "x"})},
      {"a name inside that climbs out", with({"share/../../escaped", TarEntry::file, "x"})},
      {"an absolute name", with({"/tmp/escaped", TarEntry::file, "x"})},
      {"a link leaving the folder", with({"out", TarEntry::symlink, "", 0777, "../../etc"})},
      {"an absolute link", with({"out", TarEntry::symlink, "", 0777, "/etc/passwd"})},
      {"a hard link", with({"again", TarEntry::hardlink, "", 0644, "share/pages.txt"})},
      {"a file through a link", with({"current/x", TarEntry::file, "x"})},
      {"a link climbing through a link to its own folder", with_links({{"x", "."}, {"y", "x/.."}})},
      {"a link made before the link it climbs through", with_links({{"y", "x/.."}, {"x", "."}})},
      {"a chain of links climbing to an absolute path",
       with_links(
           {{"x", "."}, {"y", "x/.."}, {"z", "y/.."}, {"w", "z/.."}, {"passwd", "w/etc/passwd"}})},
      {"a link in a folder climbing through a link",
       with_links({{"share/up", ".."}, {"share/out", "up/.."}})},
      {"a loop of links", with_links({{"a", "b"}, {"b", "a"}})},
      {"no core", test_support::tar_gz_bytes(without_core())},
      {"a core that does not run",
       [] {
         auto entries = good_package();
         entries[1].mode = 0644;
         return test_support::tar_gz_bytes(entries);
       }()},
      {"a core of another machine",
       [&] {
         auto entries = good_package();
         entries[1].data = foreign;
         return test_support::tar_gz_bytes(entries);
       }()},
      {"no archive at all", "not a tar"},
      {"a package cut short",
       [] {
         auto entries = good_package();
         entries.push_back(
             {"./share/big.bin", TarEntry::file, test_support::random_bytes(1 << 20)});
         const std::string whole = test_support::tar_gz_bytes(entries);
         return whole.substr(0, whole.size() / 2);
       }()},
  };
  for (const auto& c : cases) {
    Bundle bundle;
    auto installed = install_package(c.package, bundle.path, kCore, kReference);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind, InstallError::Kind::package) << c.name;
    EXPECT_EQ(read_file(bundle.path / "old.txt"), "old") << c.name;
    EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"}) << c.name;
    EXPECT_FALSE(fs::exists(bundle.home / "escaped")) << c.name;
  }
}

TEST(PackageInstall, LinksThroughOtherLinksThatStayInsideInstall) {
  Bundle bundle;
  auto entries = good_package();
  entries.push_back({"./pages", TarEntry::symlink, "", 0777, "share"});
  entries.push_back({"./latest", TarEntry::symlink, "", 0777, "pages/pages.txt"});
  entries.push_back({"./share/here", TarEntry::symlink, "", 0777, "."});
  entries.push_back({"./share/again", TarEntry::symlink, "", 0777, "here/../share/pages.txt"});
  entries.push_back({"./share/top", TarEntry::symlink, "", 0777, "../current"});
  auto installed =
      install_package(test_support::tar_gz_bytes(entries), bundle.path, kCore, kReference);
  ASSERT_TRUE(installed) << installed.error().text;
  for (const char* name : {"current", "latest", "share/again", "share/top"})
    EXPECT_EQ(read_file(bundle.path / name), "new pages") << name;
}

// Bytes go out on other threads than the reading, in pieces of their own:
// every file arrives whole and in order, across the pieces' edges, with its
// mode, also when more files are in flight than stay open at once.
TEST(PackageInstall, EveryFileArrivesWholeAcrossPiecesAndManyFiles) {
  constexpr std::size_t kPiece = 1 << 20;
  auto entries = good_package();
  std::vector<std::pair<std::string, std::string>> expected;
  const std::size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7};
  unsigned mode = 0600;
  for (std::size_t size : sizes) {
    const std::string name = "share/sized-" + std::to_string(size);
    entries.push_back({"./" + name, TarEntry::file, test_support::random_bytes(size), mode});
    expected.emplace_back(name, entries.back().data);
    mode = mode == 0600 ? 0755 : 0600;
  }
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many/file-" + std::to_string(i);
    entries.push_back({"./" + name, TarEntry::file, "content of " + std::to_string(i), 0644});
    expected.emplace_back(name, entries.back().data);
  }
  Bundle bundle;
  auto installed =
      install_package(test_support::tar_gz_bytes(entries), bundle.path, kCore, kReference);
  ASSERT_TRUE(installed) << installed.error().text;
  for (const auto& [name, data] : expected)
    EXPECT_TRUE(read_file(bundle.path / name) == data) << name;
  struct stat seen {};
  ASSERT_EQ(::stat((bundle.path / "share/sized-1").c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((bundle.path / "share/sized-0").c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 0777, 0600u);
}

// A write that fails on the writing threads ends the install with its own
// error, and the old folder stays as it was with nothing left beside it.
TEST(PackageInstall, AFailedWriteEndsTheInstallAndKeepsTheOldFolder) {
  auto entries = good_package();
  entries.push_back({"./share/big.bin", TarEntry::file, test_support::random_bytes(3 << 20)});
  entries.push_back({"./share/after.txt", TarEntry::file, "after"});
  const std::string package = test_support::tar_gz_bytes(entries);
  Bundle bundle;
  // Files of this process may not grow beyond 1 MiB for the while: the
  // kernel refuses the rest of the big file's bytes.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto installed = install_package(package, bundle.path, kCore, kReference);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, InstallError::Kind::other);
  EXPECT_TRUE(installed.error().text.starts_with("write: ")) << installed.error().text;
  EXPECT_EQ(read_file(bundle.path / "old.txt"), "old");
  EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"});
}

}  // namespace services::update
