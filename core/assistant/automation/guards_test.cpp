/*
 * Pins the guard functions to exact answers and error texts. Cases about links, canonical paths
 * and scan depth build real entries in temporary directories, since those properties exist only on
 * disk. The ReadFolders fixture also points HOME into such a directory and clears XDG_DATA_HOME,
 * because the refusal of broad folders is tested against both, and puts the old values back
 * afterwards.
 */
#include "core/assistant/automation/guards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Success maps to an empty string, so comparing with an expected error text also fails when the
// call unexpectedly succeeds.
std::string error_of(const auto& result) {
  return result ? std::string() : result.error();
}

TEST(CodeGuard, TakesTheThreeRuntimesWithNonBlankCodeUpTo64KiB) {
  EXPECT_TRUE(code_guard("python", std::string(kMaxCodeBytes, 'x')));
  EXPECT_TRUE(code_guard("javascript", "1"));
  EXPECT_TRUE(code_guard("shell", " :\n"));
  // The limit is inclusive: 65536 bytes pass above, 65537 fail here. Runtime names must match in
  // case too, and every refusal shares one text.
  for (auto [runtime, code] : std::vector<std::pair<std::string, std::string>>{
           {"python", std::string(kMaxCodeBytes + 1, 'x')},
           {"Python", "print(1)"},
           {"ruby", "p 1"},
           {"shell", " \n\t\n "},
           {"shell", ""}})
    EXPECT_EQ(error_of(code_guard(runtime, code)), kCodeRefused) << runtime;
}

TEST(PrivatePath, NamesCredentialsCachesAndBackups) {
  for (const char* path :
       {"a/.git/config", ".ssh", "x/node_modules", "target/debug", ".local/s", "/h/.aws/c",
        ".gnupg", "w/.vantlock-backups/1", ".env", ".env.local", "cfg/.envrc", "keys/Server.PEM",
        "a.key", "b.p12", "c.PFX", "gcloud/credentials.json", "provider.json"})
    EXPECT_TRUE(private_path(path)) << path;
  // Near misses. A folder name has to match a whole component, so "targets" and ".gitignore" pass,
  // and a key extension must end the name exactly, so "my.keys" passes.
  for (const char* path : {"", "instances", "a/.gitignore", ".en", "env", "x.env/.y/", "my.keys",
                           "provider.json.bak", "targets", "Git/x"})
    EXPECT_FALSE(private_path(path)) << path;
}

TEST(HiddenName, OneRuleForRunsAndReadsWhateverTheCase) {
  for (const char* name :
       {"UPPER.PEM", "server.pem", "id.Key", "b.P12", "c.pfx", ".env", ".ENV", ".Env.local", ".SSH",
        ".Aws", ".gnupg", ".GIT", "Node_Modules", "Keychains", "KEYCHAINS", "Provider.JSON",
        "gcloud-CREDENTIALS.json", ".vantlock-BACKUPS"})
    EXPECT_TRUE(hidden_name(name)) << name;
  // A bare "pem" has no extension, and "Keychain" and "keychains2" differ from the store's name by
  // one character.
  for (const char* name :
       {"notes.txt", "pem", "key.txt", ".en", "env", "Keychain", "keychains2", "provider.json.bak"})
    EXPECT_FALSE(hidden_name(name)) << name;
  // One hidden component is enough wherever it stands: "login.db" is an ordinary name, but the
  // "Keychains" above it hides the path.
  EXPECT_TRUE(hidden_path("keys/UPPER.PEM"));
  EXPECT_TRUE(hidden_path("Library/Keychains/login.db"));
  EXPECT_TRUE(hidden_path("a/.SSH/config"));
  EXPECT_FALSE(hidden_path("instances/a/options.txt"));
}

TEST(Workspace, IsTheCanonicalDataDirectoryWithoutControlCharacters) {
  TempDir home;
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  EXPECT_EQ(*workspace(home / "link"), fs::canonical(home / "real"));
  EXPECT_EQ(error_of(workspace(home / "missing")), kDataDirUnusable);
  // This folder exists, so the refusal can only come from the newline in its name.
  fs::create_directories(home / "a\nb");
  EXPECT_EQ(error_of(workspace(home / "a\nb")), kDataDirUnusable);
}

TEST(HardLinkScan, RefusesASecondHardLinkButNotASymbolicLink) {
  TempDir root;
  write_file(root / "deep/er/file.txt", "x");
  // A symbolic link adds no second name to the file itself, whose link count stays at one.
  fs::create_symlink(root / "deep/er/file.txt", root / "deep/link");
  EXPECT_TRUE(reject_existing_hardlinks(root.path(), 0));

  TempDir outside;
  write_file(outside / "secret", "s");
  fs::create_hard_link(outside / "secret", root / "deep/er/copy");
  // The error names the entry inside the scanned folder, not the outside file it shares its
  // content with.
  EXPECT_EQ(error_of(reject_existing_hardlinks(root.path(), 0)),
            std::string(kHardLinkPrefix) + (root / "deep/er/copy").string());
  // A missing root is an error, not an empty tree that passes.
  EXPECT_EQ(error_of(reject_existing_hardlinks(root / "gone", 0)),
            std::string(kCannotScanPrefix) + "No such file or directory (os error 2)");
}

TEST(HardLinkScan, DescendsSixtyFourLevelsAndNoFurther) {
  TempDir root;
  fs::path folder = root.path();
  // The root is depth 0, so 64 nested folders put the deepest one at depth 64, the last that is
  // allowed. The extra folder below lies at 65 and fails although it is empty.
  for (int level = 0; level < kMaxScanDepth; ++level) folder /= "d";
  fs::create_directories(folder);
  EXPECT_TRUE(reject_existing_hardlinks(root.path(), 0));
  fs::create_directory(folder / "d");
  EXPECT_EQ(error_of(reject_existing_hardlinks(root.path(), 0)), kNestedTooDeep);
}

class ReadFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // Keeps "unset" apart from "set to empty", so that TearDown can restore either. The text is
    // copied because setenv may invalidate the pointer from getenv.
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_data_ = data ? std::optional<std::string>(data) : std::nullopt;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    if (saved_data_)
      ::setenv("XDG_DATA_HOME", saved_data_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // Creates the folder below the temporary root and returns its path. Calling it again with the
  // same name is harmless, as existing folders are accepted.
  std::string folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return (root_ / name).string();
  }

  TempDir root_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_data_;
};

TEST_F(ReadFolders, TakesEightConcreteFoldersEachOnce) {
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(folder("src" + std::to_string(i)));
  auto taken = external_read_paths(eight);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->size(), 8u);
  eight.push_back(folder("src8"));
  EXPECT_EQ(error_of(external_read_paths(eight)), kTooManyReadFolders);

  fs::create_directory_symlink(folder("mods"), root_ / "mods-link");
  // The link resolves to "mods", so three inputs give two folders, in the order of their first
  // appearance.
  auto once = external_read_paths({folder("mods"), (root_ / "mods-link").string(), folder("b")});
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(*once,
            (std::vector<fs::path>{fs::canonical(root_ / "mods"), fs::canonical(root_ / "b")}));
}

TEST_F(ReadFolders, RefusesRelativePrivateBroadAndMissingFolders) {
  write_file(root_ / "file.txt", "x");
  // The link's own name is harmless, so its refusal has to come from the resolved target.
  fs::create_directory_symlink(folder("home/.ssh"), root_ / "innocent");
  // The expected text shows which check refuses. The "\.git" path does not exist on disk and still
  // gets the first text rather than the unreadable one, so the path's text is judged before the
  // disk is consulted.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"~/x", std::string(kReadFolderNotAbsolute)},
      {"", std::string(kReadFolderNotAbsolute)},
      {"mods", std::string(kReadFolderNotAbsolute)},
      {folder("repo/.git"), std::string(kReadFolderNotAbsolute)},
      {folder("keys/.ssh"), std::string(kReadFolderNotAbsolute)},
      {folder("certs.PEM"), std::string(kReadFolderNotAbsolute)},
      {root_.path().string() + "\\.git", std::string(kReadFolderNotAbsolute)},
      {folder("line\nbreak"), std::string(kReadFolderNotAbsolute)},
      {"/", std::string(kReadFolderTooBroad)},
      {(root_ / "home").string(), std::string(kReadFolderTooBroad)},
      {(root_ / "home/").string(), std::string(kReadFolderTooBroad)},
      {(root_ / "file.txt").string(), std::string(kReadFolderTooBroad)},
      {(root_ / "innocent").string(), std::string(kReadFolderTooBroad)},
      {(root_ / "absent").string(), unreadable_folder((root_ / "absent").string())},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(external_read_paths({c.path})), c.error) << c.path;
}

TEST_F(ReadFolders, RefusesAFolderHoldingTheSecretStoreOrTheDataDirectory) {
  // The home's parent holds the home's keyrings, whether they exist yet or
  // not; so does the top of a separate data folder, and its store itself.
  folder("home/.local/share/keyrings");
  folder("data-home/keyrings/login");
  const std::string data = folder("app/data");
  folder("app/other");
  // The first four cases pass no data directory, so only the secret store can refuse them; the
  // last two rest on the data directory, once from above and once as the folder itself.
  struct Case {
    std::string path;
    std::string data_dir;
  } refused[] = {
      {root_.path().string(), ""},
      {folder("data-home"), ""},
      {folder("data-home/keyrings"), ""},
      {folder("data-home/keyrings/login"), ""},
      {folder("app"), data},
      {data, data},
  };
  ::setenv("XDG_DATA_HOME", (root_ / "data-home").c_str(), 1);
  for (const Case& c : refused)
    EXPECT_EQ(error_of(external_read_paths({c.path}, c.data_dir)), kReadFolderTooBroad) << c.path;
  // A sibling of the data directory and a plain folder below the home stay allowed, so the refusal
  // covers neither their parents' other children nor the whole home.
  for (const std::string& path : {folder("app/other"), folder("home/projects")})
    EXPECT_TRUE(external_read_paths({path}, data)) << path;
}

TEST(ShellQuote, WritesSingleQuotesAsFiveCharacters) {
  // The quoted text ends, a double-quoted single quote follows, and a new quoted text begins,
  // since nothing can be escaped inside single quotes.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  // The empty pair keeps an empty argument present; without it the shell would see no argument.
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace assistant::automation
