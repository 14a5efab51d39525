/*
 * Checks the offline launch script at three levels: its exact text, what a real shell makes of it,
 * and the file written for an instance. The shell test replaces the launcher with a small program
 * that records its arguments. The file tests use an application state in a temporary directory and
 * cover the mode, refused ids and a write that cannot succeed.
 */
#include "core/game/install/offline_script.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/base/paths.h"
#include "tests/support/temp_dir.h"

namespace game::install {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// The text is compared as a whole, since scripts already written follow the same form: the two
// fallback lines have to come between the BIN line and the exec that uses it.
TEST(OfflineScript, HasTheSixLinesExactly) {
  EXPECT_EQ(
      game::install::offline_script_text("/opt/Kestrove/core", "3f2a"),
      "#!/bin/sh\n"
      "# Kestrove 离线启动；不含密钥或登录令牌。\n"
      "BIN='/opt/Kestrove/core'\n"
      "if [ ! -x \"$BIN\" ] && [ -x /Applications/Kestrove.app/Contents/MacOS/vantlock ]; then "
      "BIN=/Applications/Kestrove.app/Contents/MacOS/vantlock; fi\n"
      "if [ ! -x \"$BIN\" ] && [ -x /Applications/Vantlock.app/Contents/MacOS/vantlock ]; then "
      "BIN=/Applications/Vantlock.app/Contents/MacOS/vantlock; fi\n"
      "exec \"$BIN\" --launch-offline '3f2a'\n");
  // A single quote cannot stand inside single quotes, so it's becomes three joined pieces: 'it',
  // then "'" in double quotes, then 's'.
  EXPECT_EQ(process::shell_quote("it's"), "'it'\"'\"'s'");
}

// The shell hands the recorded program exactly the id, whatever quotes and
// blanks the id or the program's path hold.
TEST(OfflineScript, TheShellPassesTheExactTexts) {
  test_support::TempDir dir;
  const fs::path program = dir / "app's \"core\" $HOME";
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/seen\"\n");
  fs::permissions(program, fs::perms::owner_all);
  // Backticks and $(id) would run as commands if the quoting let the shell look inside the text.
  const std::string id = "it's a `test` $(id) \"x\"";
  write_file(dir / "run.command", game::install::offline_script_text(program.string(), id));

  int status = std::system(("sh '" + (dir / "run.command").string() + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir / "seen"), "--launch-offline\n" + id + "\n");
}

class OfflineScriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = state::AppState::create(dir.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
  }
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
};

TEST_F(OfflineScriptFile, WritesAndRewritesWithOwnerOnlyMode) {
  // The id is set by hand, so the path of the script can be written out in full below.
  state::Instance instance{.id = "0b6a", .name = "A", .version = "1.20.1", .loader = "原版"};
  // This system's form: a ".sh" file that runs by itself.
  const fs::path script = dir / "launch-scripts" / "0b6a.sh";
  ASSERT_TRUE(game::install::offline_script(*state, instance));
  // Both the mode and the content are changed, so the second call has to restore each of them.
  fs::permissions(script, fs::perms::all);
  write_file(script, "changed by the player");
  ASSERT_TRUE(game::install::offline_script(*state, instance));

  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // The mask 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops the
  // file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string text = read_file(script);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
  // The running program is the test itself, so the BIN line must name the target of
  // /proc/self/exe.
  EXPECT_NE(text.find("BIN='" + fs::read_symlink("/proc/self/exe").string() + "'\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("--launch-offline '0b6a'\n"));
  EXPECT_FALSE(fs::exists(dir / "launch-scripts" / "0b6a.command"));
}

TEST_F(OfflineScriptFile, AnIdThatIsNoFileNameIsRefused) {
  for (std::string id : {"../escape", "a/b", ""}) {
    state::Instance instance{.id = id};
    auto written = game::install::offline_script(*state, instance);
    ASSERT_FALSE(written) << id;
    EXPECT_EQ(written.error(), base::kPathEscapes);
  }
  // "../escape" joined to the scripts folder would have landed exactly here, one level up.
  EXPECT_FALSE(fs::exists(dir / "escape.sh"));
}

// A plain file where the folder belongs makes the write fail in the file system, and that message
// must reach the caller unchanged enough to hold the error number.
TEST_F(OfflineScriptFile, AFolderInTheWayGivesTheSystemText) {
  write_file(dir / "launch-scripts", "a file where the folder should be");
  auto written = game::install::offline_script(*state, state::Instance{.id = "x"});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
}

}  // namespace

}  // namespace game::install
