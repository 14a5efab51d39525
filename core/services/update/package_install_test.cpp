#include "core/services/update/package_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/folder_swap.h"
#include "platform/platform_identity.h"
#include "tests/support/random_bytes.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"
#include "tests/support/tool_run.h"

namespace services::update {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TarEntry;
using test_support::write_file;

namespace {

constexpr std::string_view kCore = "kestrove-quon-core";
// A folder of the core alone.
constexpr BundleLayout kCoreOnly{kCore, {}};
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
  auto installed = install_package(test_support::tar_gz_bytes(good_package()), bundle.path,
                                   kCoreOnly, kReference);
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
    auto installed = install_package(c.package, bundle.path, kCoreOnly, kReference);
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
      install_package(test_support::tar_gz_bytes(entries), bundle.path, kCoreOnly, kReference);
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
      install_package(test_support::tar_gz_bytes(entries), bundle.path, kCoreOnly, kReference);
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
  auto installed = install_package(package, bundle.path, kCoreOnly, kReference);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, InstallError::Kind::other);
  EXPECT_TRUE(installed.error().text.starts_with("write: ")) << installed.error().text;
  EXPECT_EQ(read_file(bundle.path / "old.txt"), "old");
  EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"});
}

namespace {

// A package as the release tools make it: `bsdtar -czf` of a folder.
std::string bsdtar_package(const fs::path& content) {
  const fs::path out = content.parent_path() / "package.tar.gz";
  const auto made =
      test_support::run_tool({"bsdtar", "-czf", out.string(), "-C", content.string(), "."});
  EXPECT_EQ(made.status, 0) << made.errors;
  return read_file(out);
}

// A file of `size` bytes that holds `pieces` at their offsets and holes
// elsewhere, made as a sparse file so that the archive records the holes.
void write_sparse(const fs::path& path, std::size_t size,
                  const std::vector<std::pair<std::size_t, std::string>>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

// Packages made by bsdtar: a file that ends in a hole, or has one in its
// middle, ends at its entry's size with its bytes in place; a gzip stream cut
// short or with a wrong check at its end is refused before anything moves,
// however early the tar inside it ended.
TEST(PackageInstall, FilesEndAtTheirEntrysSizeAndTheGzipStreamIsCheckedToItsEnd) {
  constexpr std::size_t kSize = 8u << 20;
  const std::string head = "the start of the file";
  const std::string end = "its very end";
  test_support::TempDir work;
  const fs::path content = work / "content";
  fs::create_directories(content / "share");
  write_file(content / std::string(kCore), native_program());
  fs::permissions(content / std::string(kCore), fs::perms::owner_all);
  write_sparse(content / "share/hole-at-end.bin", kSize, {{0, head}});
  write_sparse(content / "share/hole-in-middle.bin", kSize, {{0, head}, {kSize - end.size(), end}});
  const std::string package = bsdtar_package(content);
  ASSERT_GT(package.size(), 8u);

  auto expected = [&](bool with_end) {
    std::string bytes(kSize, '\0');
    bytes.replace(0, head.size(), head);
    if (with_end) bytes.replace(kSize - end.size(), end.size(), end);
    return bytes;
  };
  // The gzip trailer: the CRC-32 of the data, then its length, 4 bytes each.
  auto changed = [&](std::size_t from_end) {
    std::string bytes = package;
    bytes[bytes.size() - from_end] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    std::string package;
    bool installs;
  } cases[] = {
      {"whole", package, true},
      {"the trailer cut off", package.substr(0, package.size() - 8), false},
      {"half the trailer cut off", package.substr(0, package.size() - 4), false},
      {"a wrong CRC", changed(8), false},
      {"a wrong length", changed(4), false},
  };
  for (const auto& c : cases) {
    Bundle bundle;
    auto installed = install_package(c.package, bundle.path, kCoreOnly, kReference);
    if (!c.installs) {
      ASSERT_FALSE(installed) << c.name;
      EXPECT_EQ(installed.error().kind, InstallError::Kind::package) << c.name;
      EXPECT_EQ(read_file(bundle.path / "old.txt"), "old") << c.name;
      EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"}) << c.name;
      continue;
    }
    ASSERT_TRUE(installed) << c.name << ": " << installed.error().text;
    for (const auto& [name, with_end] :
         {std::pair{"share/hole-at-end.bin", false}, std::pair{"share/hole-in-middle.bin", true}}) {
      EXPECT_EQ(fs::file_size(bundle.path / name), kSize) << name;
      EXPECT_TRUE(read_file(bundle.path / name) == expected(with_end)) << name;
    }
  }
}

namespace {

// The launcher's whole folder: the core and every other program in its place.
std::vector<TarEntry> whole_bundle_package() {
  auto entries = good_package();
  entries.push_back({"./kestrove-web-process/", TarEntry::folder, "", 0755});
  for (const std::string_view program : platform::this_platform().bundle_programs)
    entries.push_back({"./" + std::string(program), TarEntry::file, native_program(), 0755});
  return entries;
}

BundleLayout whole_layout() {
  return {kCore, platform::this_platform().bundle_programs};
}

// An installed folder holding these programs.
void install_programs(const Bundle& bundle, const std::vector<std::string_view>& programs) {
  for (const std::string_view program : programs) {
    fs::create_directories((bundle.path / program).parent_path());
    write_file(bundle.path / program, "installed");
    fs::permissions(bundle.path / program, fs::perms::owner_all);
  }
}

}  // namespace

// A verified package that lacks a program of the installed launcher, or
// holds one that is not a regular executable file where it must be, is
// refused with its sentence and the installed launcher stays whole.
TEST(PackageInstall, APackageLackingAProgramOfTheInstalledLauncherIsRefused) {
  const auto& programs = platform::this_platform().bundle_programs;
  const std::vector<std::string_view> all(programs.begin(), programs.end());
  auto without = [](std::string_view program) {
    auto entries = whole_bundle_package();
    std::erase_if(entries,
                  [&](const TarEntry& e) { return e.name == "./" + std::string(program); });
    return entries;
  };
  auto changed = [](std::string_view program, auto change) {
    auto entries = whole_bundle_package();
    for (auto& e : entries)
      if (e.name == "./" + std::string(program)) change(e);
    return entries;
  };
  struct Case {
    std::string name;
    std::vector<TarEntry> package;
    std::vector<std::string_view> installed;  // the installed folder's programs
    bool installs;
  };
  std::vector<Case> cases = {
      {"the whole launcher", whole_bundle_package(), all, true},
      {"the core and its version alone",
       {{"./kestrove-quon-core", TarEntry::file, native_program(), 0755},
        {"./VERSION", TarEntry::file, "0.7.0", 0644}},
       all,
       false},
      {"the stub not executable", changed("vantlock", [](TarEntry& e) { e.mode = 0644; }), all,
       false},
      {"the host as a link to the core",
       changed("kestrove-quon",
               [](TarEntry& e) {
                 e.kind = TarEntry::symlink;
                 e.link_target = "kestrove-quon-core";
               }),
       all, false},
      {"the web process folder as a link",
       [] {
         auto entries = good_package();
         for (const std::string_view program : platform::this_platform().bundle_programs) {
           const std::string name(program);
           const auto slash = name.find('/');
           const std::string placed =
               slash == std::string::npos ? name : "share/" + name.substr(slash + 1);
           entries.push_back({"./" + placed, TarEntry::file, native_program(), 0755});
         }
         entries.push_back({"./kestrove-web-process", TarEntry::symlink, "", 0777, "share"});
         return entries;
       }(),
       all, false},
      // Only what the installed folder has is asked for.
      {"a folder of the core alone", good_package(), {}, true},
  };
  for (const std::string_view program : all)
    cases.push_back({"no " + std::string(program), without(program), all, false});

  for (const auto& c : cases) {
    Bundle bundle;
    install_programs(bundle, c.installed);
    auto installed = install_package(test_support::tar_gz_bytes(c.package), bundle.path,
                                     whole_layout(), kReference);
    if (c.installs) {
      EXPECT_TRUE(installed) << c.name << ": " << installed.error().text;
      continue;
    }
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind, InstallError::Kind::lacks_programs) << c.name;
    EXPECT_EQ(read_file(bundle.path / "old.txt"), "old") << c.name;
    for (const std::string_view program : c.installed)
      EXPECT_EQ(read_file(bundle.path / program), "installed") << c.name << ": " << program;
    EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"}) << c.name;
  }
}

namespace {

// Ends this process at once: a kill at the moment the swap reports.
void die_here(std::string_view) {
  ::raise(SIGKILL);
}

std::error_code no_exchange(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::function_not_supported);
}

}  // namespace

// An install killed at the swap's exact step, with the exchange of names and
// where the file system has none: the bundle's name holds a whole bundle (the
// old or the new one), or, killed between the two renames, none with the old
// one beside it; the next start or install puts it back, removes every copy
// the kill left, and an install then goes through.
TEST(PackageInstall, AKillAtTheSwapLeavesAWholeBundleOrOneTheNextStartPutsBack) {
  struct Case {
    const char* name;
    bool exchange;
    bool retry;                    // the next install, else a start that settles alone
    const char* named_after_kill;  // which bundle the name holds after the kill
  } cases[] = {
      {"exchanged, then an install", true, true, "new"},
      {"exchanged, then a start", true, false, "new"},
      {"set aside, then an install", false, true, "none"},
      {"set aside, then a start", false, false, "none"},
  };
  const std::string package = test_support::tar_gz_bytes(good_package());
  for (const auto& c : cases) {
    Bundle bundle;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!c.exchange) base::detail::replace_name_exchange(&no_exchange);
      base::detail::replace_swap_moment(&die_here);
      (void)install_package(package, bundle.path, kCoreOnly, kReference);
      ::_exit(0);  // not reached: the kill comes first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    const std::string named = fs::exists(bundle.path / "old.txt")            ? "old"
                              : fs::exists(bundle.path / std::string(kCore)) ? "new"
                                                                             : "none";
    EXPECT_EQ(named, c.named_after_kill) << c.name;
    EXPECT_GT(bundle.beside().size(), 1u) << c.name << ": the kill left a copy beside it";

    if (c.retry) {
      auto installed = install_package(package, bundle.path, kCoreOnly, kReference);
      ASSERT_TRUE(installed) << c.name << ": " << installed.error().text;
      EXPECT_EQ(read_file(bundle.path / "current"), "new pages") << c.name;
    } else {
      settle_after_kill(bundle.path);
      EXPECT_TRUE(fs::exists(bundle.path / "old.txt") ||
                  fs::exists(bundle.path / std::string(kCore)))
          << c.name << ": a whole bundle under its name";
      if (!c.exchange) EXPECT_EQ(read_file(bundle.path / "old.txt"), "old") << c.name;
    }
    EXPECT_EQ(bundle.beside(), std::vector<std::string>{"Kestrove"}) << c.name;
  }
}

}  // namespace services::update
