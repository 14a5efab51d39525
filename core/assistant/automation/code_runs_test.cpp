#include "core/assistant/automation/code_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/assistant/automation/guards.h"
#include "core/state/app_state.h"
#include "platform/sandbox.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_elevator.h"

namespace assistant::automation {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// RunResult and not in the unnamed one below. PrintToString quotes and escapes the text, which
// makes line breaks visible in a failure message.
void PrintTo(const RunResult& run, std::ostream* out) {
  *out << (run.failed ? "failed: " : "ok: ") << ::testing::PrintToString(run.text);
}

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_task;
using test_support::write_file;

// GoogleTest builds a new fixture object for each test, so the directory, the state and the cancel
// flag never carry over from one test to the next. PATH belongs to the whole process and does
// carry over, which is why it is saved and put back.
class CodeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtimes from the system's folders, as on a player's machine,
    // not from shims of the build machine's home.
    if (const char* path = std::getenv("PATH")) saved_path = path;
    ::setenv("PATH", "/usr/bin:/bin", 1);
    auto created = state::AppState::create(data.path());
    // A fatal failure here leaves SetUp before the state is dereferenced, and GoogleTest then
    // skips the test's body but still calls TearDown.
    ASSERT_TRUE(created) << created.error();
    state = *created;
    // Expected texts are built from this path and compared with what the code prints, so symbolic
    // links in the temporary path are resolved first.
    root = fs::canonical(data.path());
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  RunResult read_only(const std::string& runtime, const std::string& code,
                      std::vector<std::string> read_paths = {}) {
    return run_task(run_readonly_code(*state, runtime, code, std::move(read_paths), cancel));
  }
  // The `false` asks for a run without elevation, and the omitted bounds leave the default of 1
  // GiB for what it may add.
  RunResult write(const std::string& runtime, const std::string& code) {
    return run_task(run_code_elevated(*state, runtime, code, false, cancel));
  }
  // The one run folder a write run made (moved aside by the run, when it was).
  fs::path run_folder() {
    // After a folder swap the directory holds both the link and the real folder renamed to
    // ".moved". Iteration order is unspecified, so a ".moved" entry replaces an earlier find and
    // is not replaced by a plain one. With the folders of several runs present the answer is
    // arbitrary.
    fs::path found;
    for (const auto& entry : fs::directory_iterator(root / "automation-runs"))
      if (found.empty() || entry.path().string().ends_with(".moved")) found = entry.path();
    return found;
  }
  // Builds the whole text of a read-only run. Each stream is followed by a line break of its own,
  // so the output "hello\n" with no errors gives "stdout:\nhello\n\nstderr:\n", with an empty line
  // before "stderr:".
  static std::string readonly_text(const std::string& status, const std::string& out,
                                   const std::string& err) {
    return std::string(kReadOnlyHeader) + "\n" + status + "\nstdout:\n" + out + "\nstderr:\n" + err;
  }

  std::string saved_path;
  test_support::TempDir data;
  std::shared_ptr<state::AppState> state;
  fs::path root;
  // Atomic because tests set it from a second thread while a run is under way. It stays set until
  // stored back to false, so a further run in the same test needs that reset.
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CodeRuns, AReadOnlyShellRunPrintsAndChangesNothing) {
  EXPECT_EQ(read_only("shell", "echo hello"),
            (RunResult{false, readonly_text("退出码：0", "hello\n", "")}));
  // The folder is named through the run's own variable, so the failure comes from the refused
  // write and not from a wrong path; touch then exits with 1.
  RunResult touched = read_only("shell", "touch \"$VANTLOCK_ROOT/x\"");
  EXPECT_TRUE(touched.failed);
  EXPECT_NE(touched.text.find("退出码：1"), std::string::npos) << touched.text;
  EXPECT_FALSE(fs::exists(root / "x"));
  // The runtime's name is matched by case: "python" runs in other tests, while "Python" is refused
  // with the bare message, without the read-only header.
  EXPECT_EQ(read_only("Python", "print(1)"), (RunResult{true, std::string(kCodeRefused)}));
}

TEST_F(CodeRuns, AReadOnlyRunSeesNoCredentialsAndExactlyFiveVariables) {
  write_file(root / "skins/a.png", "png");
  write_file(root / "notes/.env.local", "TOKEN=1");
  test_support::TempDir elsewhere;
  write_file(elsewhere / "mods/readme.txt", "mods");
  write_file(elsewhere / "mods/.ssh/id", "key");
  // Each cat that may fail sends its complaint to /dev/null, and the closing ":" makes the exit
  // code 0 whatever the last cat returned. The output therefore tells alone which files could be
  // read.
  RunResult run = read_only("shell",
                            "cat skins/a.png notes/.env.local 2>/dev/null; cat \"$1\" 2>/dev/null; "
                            "cat '" +
                                (elsewhere / "mods/readme.txt").string() + "'; cat '" +
                                (elsewhere / "mods/.ssh/id").string() + "' 2>/dev/null; :",
                            {(elsewhere / "mods").string()});
  // Just "mods" comes through: the file directly in the granted folder. The picture under skins,
  // the .env.local file and the .ssh folder inside the granted one all give nothing.
  EXPECT_EQ(run, (RunResult{false, readonly_text("退出码：0", "mods", "")}));

  // /proc/self/environ shows the block the process was started with, so a variable the interpreter
  // sets for itself afterwards does not count. The trailing NUL is stripped to avoid an empty last
  // entry, and sorting makes the order fixed.
  RunResult variables =
      read_only("python",
                "import sys\n"
                "env = open('/proc/self/environ', 'rb').read().decode().strip('\\0').split('\\0')\n"
                "sys.stdout.write(''.join(v + '\\n' for v in sorted(env)))");
  // The same value SetUp puts in PATH; the two have to change together.
  const std::string path = "/usr/bin:/bin";
  EXPECT_EQ(variables, (RunResult{false, readonly_text("退出码：0",
                                                       "HOME=" + root.string() + "\nPATH=" + path +
                                                           "\nPYTHONDONTWRITEBYTECODE=1\n"
                                                           "PYTHONIOENCODING=utf-8\n"
                                                           "VANTLOCK_ROOT=" +
                                                           root.string() + "\n",
                                                       "")}));
}

TEST_F(CodeRuns, AReadOnlyRunSeesNoKeyWhateverTheCaseOfItsName) {
  // The names mix upper and lower case in file extensions, whole file names and folder names, so a
  // comparison by exact case would let at least one through.
  const char* hidden[] = {"keys/UPPER.PEM",  "keys/id.Key",   "x/.ENV",       ".SSH/id",
                          "Keychains/login", "a/.GIT/config", "Provider.JSON"};
  for (const char* name : hidden) write_file(root / name, "secret");
  write_file(root / "keys/readme.txt", "plain");
  // cat goes on to its next argument after one it cannot open. The readable file shows that the
  // command ran and that the keys folder is not hidden as a whole, so an output of exactly "plain"
  // means every hidden name gave nothing.
  std::string code = "cat keys/readme.txt";
  for (const char* name : hidden) code += std::string(" '") + name + "'";
  code += " 2>/dev/null; :";
  EXPECT_EQ(read_only("shell", code), (RunResult{false, readonly_text("退出码：0", "plain", "")}));
}

TEST_F(CodeRuns, AKeyDeeperThanTheScanIsNotRead) {
  fs::path deep = root;
  // Puts both files 67 folders below the root, beyond the depth the scan reaches.
  for (int level = 0; level < 67; ++level) deep /= "d";
  write_file(deep / ".env", "TOKEN=deep");
  write_file(deep / "plain.txt", "plain");
  const std::string relative = fs::relative(deep, root).string();
  // The folder the scan cannot finish is hidden whole, the key with it.
  RunResult run = read_only("shell", "cat '" + relative + "/.env' 2>/dev/null; cat '" + relative +
                                         "/plain.txt' 2>/dev/null; echo end");
  EXPECT_EQ(run, (RunResult{false, readonly_text("退出码：0", "end\n", "")}));
}

// Each child sleeps, so the run holds them all until the fork is refused;
// the loop itself stops at 1,000 whatever happens.
constexpr std::string_view kForkUntilRefused =
    "import os, time\n"
    "for i in range(1000):\n"
    "    try:\n"
    "        pid = os.fork()\n"
    "    except OSError:\n"
    "        print('refused', i)\n"
    "        break\n"
    "    if pid == 0:\n"
    "        time.sleep(10)\n"
    "        os._exit(0)\n";

TEST_F(CodeRuns, AForkLoopAndAWriteLoopInAReadOnlyRunEndAtTheirCaps) {
  RunResult forks = read_only("python", std::string(kForkUntilRefused));
  // The number after "refused " is the loop index at the first refused fork, which equals the
  // forks that succeeded, since the index starts at 0. The word and its space are 8 characters,
  // hence the offset below.
  const std::size_t at = forks.text.find("refused ");
  ASSERT_NE(at, std::string::npos) << forks.text;
  const int started = std::stoi(forks.text.substr(at + 8));
  // With a cap of 128 the two bounds accept 119 to 127. The count stays below the cap because the
  // interpreter itself takes a place, and the slack leaves room for other processes of the run.
  EXPECT_LT(started, static_cast<int>(kRunProcesses));
  EXPECT_GT(started, static_cast<int>(kRunProcesses) - 10);
  // Meeting the process cap does not fail a run by itself: the script catches the refusal and
  // exits with 0, and the status line merely gains the note.
  EXPECT_FALSE(forks.failed);
  EXPECT_NE(forks.text.find("退出码：0；" + std::string(kProcessCapReached)), std::string::npos)
      << forks.text;

  // One file stops at the file bound; the run's own /dev/shm, not the
  // machine's, stops the rest, and the rest of /dev takes nothing.
  const std::string marker = "kestrove-fill-" + std::to_string(::getpid());
  // The first write ends at 256 MiB, and its status is kept in `s` because the commands after it
  // overwrite `$?`. The folder holds 320 MiB, so 64 MiB are left and the second write of 100 MiB
  // prints "full". The final exit hands the first status back, which lets the run name the file
  // bound.
  RunResult writes = read_only(
      "shell",
      "(cat /dev/zero > /dev/shm/" + marker + ") 2>/dev/null; s=$?; stat -c %s /dev/shm/" + marker +
          "; head -c 100M /dev/zero > /dev/shm/more 2>/dev/null || echo full; " +
          "du -sb /dev/shm | cut -f1; echo x > /dev/made 2>/dev/null || echo dev-read-only; "
          "exit $s");
  EXPECT_TRUE(writes.failed);
  EXPECT_TRUE(writes.text.starts_with(std::string(kReadOnlyHeader) + "\n退出码：" +
                                      std::to_string(platform::kFileLimitStatus) + "；" +
                                      std::string(kFileCapReached) + "\nstdout:\n" +
                                      std::to_string(kRunFileBytes) + "\nfull\n"))
      << writes.text;
  EXPECT_NE(writes.text.find("dev-read-only"), std::string::npos) << writes.text;
  // The marker carries the process id, so a file of this name in the machine's own /dev/shm could
  // hardly come from anything but this run.
  EXPECT_FALSE(fs::exists(fs::path("/dev/shm") / marker));

  // Asks for 3 GiB against an address space of 2 GiB. The allocation is refused inside the
  // interpreter, which reports it as an ordinary exception and exits with an error.
  RunResult memory = read_only("python", "x = bytearray(3 << 30)");
  EXPECT_TRUE(memory.failed);
  EXPECT_NE(memory.text.find("MemoryError"), std::string::npos) << memory.text;
}

TEST_F(CodeRuns, AReadOnlyPythonRunKeepsTheFirst32KiB) {
  RunResult run = read_only("python", "import sys\nsys.stdout.write('a' * 40000)");
  const std::string status = "退出码：0；" + std::string(kStandardOutputCut);
  // Compared inside EXPECT_TRUE, so a mismatch prints the first 300 bytes and not both texts of 32
  // KiB.
  EXPECT_TRUE(run == (RunResult{false, readonly_text(status, std::string(32768, 'a'), "")}))
      << run.text.substr(0, 300);
}

// The part of each stream past the first 32 KiB is dropped, and the status
// line says which streams lost it.
TEST_F(CodeRuns, ARunSaysWhichOfItsOutputWasCut) {
  const std::string out = std::string(kStandardOutputCut), err = std::string(kErrorOutputCut);
  struct Case {
    std::size_t out_bytes, err_bytes;
    std::string notes;
  };
  // Exactly 32,768 bytes count as uncut and one more byte as cut. The 3,000,000 bytes are far more
  // than a pipe holds, so the run has to go on reading what it drops; otherwise the writer would
  // block until the time limit and not exit with 0.
  const Case cases[] = {{32768, 32768, ""},
                        {32769, 10, "；" + out},
                        {0, 3000000, "；" + err},
                        {40000, 40000, "；" + out + "；" + err}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.out_bytes) + "/" + std::to_string(c.err_bytes);
    const std::string code = "head -c " + std::to_string(c.out_bytes) +
                             " /dev/zero | tr '\\0' a; " + "head -c " +
                             std::to_string(c.err_bytes) + " /dev/zero | tr '\\0' b >&2";
    RunResult readonly = read_only("shell", code);
    EXPECT_FALSE(readonly.failed) << label;
    EXPECT_TRUE(readonly.text.starts_with(std::string(kReadOnlyHeader) + "\n退出码：0" + c.notes +
                                          "\nstdout:\n"))
        << label << ": " << readonly.text.substr(0, 300);
    // Checks the sizes of the kept streams without printing them; together with the start compared
    // above, a stream kept too long or too short shows up here.
    EXPECT_EQ(readonly.text.size(),
              readonly_text("退出码：0" + c.notes,
                            std::string(std::min<std::size_t>(c.out_bytes, 32768), 'a'),
                            std::string(std::min<std::size_t>(c.err_bytes, 32768), 'b'))
                  .size())
        << label;
    // Leaves the coming write run's folder as the sole entry, so run_folder() below cannot return
    // that of an earlier case.
    fs::remove_all(root / "automation-runs");
    RunResult written = write("shell", code);
    EXPECT_FALSE(written.failed) << label;
    EXPECT_TRUE(written.text.starts_with("退出码：0" + c.notes + "\n"))
        << label << ": " << written.text.substr(0, 300);
    EXPECT_EQ(read_file(run_folder() / "output.txt"), written.text) << label;
  }
}

// Runs the current test again as the unprivileged user 65534, whose
// process bound the kernel counts in a way only that user's runs can show.
void rerun_as_another_user() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The path of the test binary is resolved here because /proc/self/exe inside the command would
  // name the shell or setpriv. The filter picks exactly the current test, and TMPDIR points to a
  // folder that the other user can write to as well.
  const std::string command =
      "TMPDIR=/tmp /usr/bin/setpriv --reuid=65534 --regid=65534 "
      "--clear-groups '" +
      fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" + test->test_suite_name() +
      "." + test->name() + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char piece[4096];
  while (std::size_t got = std::fread(piece, 1, sizeof piece, pipe)) output.append(piece, got);
  // pclose comes after the output was read to its end, so the child cannot stall on a full pipe,
  // and it yields the child's exit status.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // A filter that matches no test also ends with status 0, so the line for one passed test is
  // needed to prove that the test really ran.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Whoever the core runs as, a run that met the process bound says so, and
// one that stayed under it says nothing of it.
TEST_F(CodeRuns, AProcessBoundMetIsSaidForEveryUser) {
  // The child process is no longer root, so it skips this branch and does not start itself again.
  // The root process goes on with the same checks afterwards, which covers both kinds of user.
  if (::geteuid() == 0) {
    SCOPED_TRACE("as another user");
    rerun_as_another_user();
  }
  const std::string reached = "退出码：0；" + std::string(kProcessCapReached);
  RunResult forks = read_only("python", std::string(kForkUntilRefused));
  EXPECT_NE(forks.text.find(reached + "\nstdout:\nrefused "), std::string::npos) << forks.text;
  RunResult shell = write("shell",
                          "i=0; while [ $i -lt 1000 ] && (sleep 3 &) 2>/dev/null; do i=$((i+1)); "
                          "done; echo started");
  // The text of a write run is the status line, the output and the errors, joined by single line
  // breaks and without headings. "started\n" followed by the joining break and empty errors
  // therefore ends in two line breaks.
  EXPECT_EQ(shell, (RunResult{false, reached + "\nstarted\n\n"}));
  EXPECT_EQ(write("shell", "for i in 1 2 3; do (sleep 1 &); done; echo few"),
            (RunResult{false, "退出码：0\nfew\n\n"}));
}

// What a write run adds to the data directory is bounded in all, not only
// file by file: the run is stopped once it is past its bound.
TEST_F(CodeRuns, AWriteRunIsStoppedOnceItsFilesPassTheBoundInAll) {
  // The code means to write 64 files of 1 MiB each, 64 MiB in all, against a bound of 8 MiB. No
  // file comes near the 256 MiB allowed for one, so only the total can stop it, and the short
  // sleeps spread the writing over more than a second.
  constexpr std::uint64_t kBound = std::uint64_t{8} << 20;
  RunResult run = run_task(run_code_elevated(
      *state, "shell",
      "for i in $(seq 64); do head -c 1048576 /dev/zero > \"$VANTLOCK_ROOT/part-$i\"; sleep 0.02; "
      "done; echo all written",
      false, cancel, RunBounds{.folder_bytes = kBound}));
  // Neither an exit code nor "all written" appears: the status line names the bound that was
  // given, and the loop never reached its end.
  EXPECT_EQ(run, (RunResult{true, folder_cap_reached(kBound) + "\n\n"}));
  EXPECT_EQ(read_file(run_folder() / "output.txt"), run.text);
  std::uint64_t written = 0;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("part-")) written += entry.file_size();
  EXPECT_GT(written, std::uint64_t{0});
  // Stopped before it wrote all it meant to (how far past the bound it got
  // depends on how soon a look came).
  EXPECT_LT(written, std::uint64_t{64} << 20);
}

TEST_F(CodeRuns, AReadOnlyRunEndsAtFifteenSeconds) {
  auto started = std::chrono::steady_clock::now();
  RunResult run = read_only("shell", "sleep 20");
  auto took = std::chrono::steady_clock::now() - started;
  // A run that times out still has the header and both stream headings, with the time-out message
  // in place of the exit code.
  EXPECT_EQ(run, (RunResult{true, readonly_text(std::string(kDiagnosticTimedOut), "", "")}));
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(18));
}

TEST_F(CodeRuns, AWriteRunReportsItsExitAndKeepsItsOutput) {
  RunResult run = write("shell", "echo hi; exit 3");
  // An exit code other than 0 marks the run as failed, yet its output is kept in the text.
  EXPECT_EQ(run, (RunResult{true, "退出码：3\nhi\n\n"}));
  fs::path folder = run_folder();
  EXPECT_EQ(read_file(folder / "output.txt"), run.text);
  EXPECT_EQ(read_file(folder / "reviewed.sh"), "echo hi; exit 3");
  EXPECT_NE(read_file(folder / "policy.sb").find("(allow file-write* (subpath"), std::string::npos);
  // The mask drops the set-id and sticky bits from the comparison; what remains must be 700, so no
  // other user can enter the folder.
  EXPECT_EQ(fs::status(root / "automation-runs").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(CodeRuns, AWriteRunChangesOnlyTheDataDirectory) {
  // Each forbidden step sits in parentheses with an `||` that prints a word when it is refused and
  // keeps the `&&` chain at status 0. Had one of them succeeded, its word would be missing from
  // the expected text.
  RunResult run = write("shell",
                        "echo x > \"$VANTLOCK_ROOT/made\" && echo t > \"$TMPDIR/t\" && "
                        "(touch /tmp/outside-$$ 2>/dev/null || echo no-outside) && "
                        "(ln \"$VANTLOCK_ROOT/made\" \"$VANTLOCK_ROOT/hard\" 2>/dev/null || "
                        "echo no-link)");
  EXPECT_EQ(run, (RunResult{false, "退出码：0\nno-outside\nno-link\n\n"}));
  EXPECT_EQ(read_file(root / "made"), "x\n");
  // Shows that TMPDIR leads into the data directory, so temporary files work although /tmp refuses
  // writes.
  EXPECT_EQ(read_file(root / "downloads/tmp/t"), "t\n");
  EXPECT_FALSE(fs::exists(root / "hard"));
}

TEST_F(CodeRuns, AWriteRunKilledBySignalOrCancelledIsFailed) {
  // The confinement's own process reports a signal as 128 plus its number.
  EXPECT_EQ(write("shell", "kill -9 $$"), (RunResult{true, "退出码：137\n\n"}));

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  // The second sleep runs in the background, so stopping the shell alone would leave a process
  // behind that still holds the output open.
  RunResult run = write("shell", "sleep 20 & sleep 20");
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(run, (RunResult{true, std::string(kCodeCancelled) + "\n\n"}));
  // The first 300 ms are the canceller's own wait, which leaves 620 ms for the run to see the flag
  // and stop its processes.
  EXPECT_LT(took, std::chrono::milliseconds(300 + 120 + 500));
  // The killed run above left a folder too, and run_folder() could return either of the two, so
  // all of them are searched for the cancel file.
  bool cancel_file = false;
  for (const auto& entry : fs::directory_iterator(root / "automation-runs"))
    cancel_file = cancel_file || read_file(entry.path() / "cancel") == "cancel";
  EXPECT_TRUE(cancel_file);
}

TEST_F(CodeRuns, AWriteRunEndsAtThirtySecondsLeavingTheCancelFile) {
  auto started = std::chrono::steady_clock::now();
  RunResult run = write("shell", "sleep 40");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run, (RunResult{true, std::string(kCodeTimedOut) + "\n\n"}));
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(33));
  EXPECT_EQ(read_file(run_folder() / "cancel"), "cancel");
}

// Code that swaps its run folder for a link to a folder of the player's
// outside the data directory; everything the runner writes afterwards still
// lands in the folder it made.
constexpr std::string_view kSwapFolder =
    "cd \"$VANTLOCK_ROOT/automation-runs\" && for d in *; do mv \"$d\" \"$d.moved\" && "
    "ln -s \"$OUTSIDE\" \"$d\"; done && echo swapped";

TEST_F(CodeRuns, AWriteRunThatSwapsItsFolderForALinkLeavesNothingOutside) {
  test_support::TempDir outside;
  // The target is set as a shell variable in front of the code, because the run's environment is
  // fixed and would not pass it on.
  const std::string swap = "OUTSIDE='" + outside.path().string() + "'; " + std::string(kSwapFolder);
  RunResult run = write("shell", swap + "; exit 4");
  EXPECT_EQ(run, (RunResult{true, "退出码：4\nswapped\n\n"}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  fs::path moved = run_folder();
  // Proves that the swap took place. Without it the empty outside folder above would say nothing
  // about where the files were written.
  ASSERT_TRUE(moved.string().ends_with(".moved")) << moved;
  EXPECT_EQ(read_file(moved / "output.txt"), run.text);

  // The cancel file too, and a run stopped so.
  fs::remove_all(root / "automation-runs");
  // Waits for the file the code makes after its swap, so that the cancel file is written when the
  // link is already in place. The 10 s limit lets the thread end, and the join return, even if
  // that file never comes.
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(root / "swapped") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->store(true);
  });
  RunResult stopped = write("shell", swap + " && touch \"$VANTLOCK_ROOT/swapped\" && sleep 20");
  canceller.join();
  EXPECT_EQ(stopped, (RunResult{true, std::string(kCodeCancelled) + "\nswapped\n\n"}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(run_folder() / "cancel"), "cancel");

  // Nor does a link where the runs' folder was take the next run elsewhere.
  cancel->store(false);
  fs::remove_all(root / "automation-runs");
  fs::create_directory_symlink(outside.path(), root / "automation-runs");
  RunResult next = write("shell", "echo hi");
  EXPECT_TRUE(next.failed);
  // The link is not followed to the folder behind it but refused as not being a directory, and
  // that error is the whole text, without a status line.
  EXPECT_EQ(next.text, "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(CodeRuns, ASecondHardLinkRefusesEveryWriteRun) {
  test_support::TempDir outside;
  write_file(outside / "f", "x");
  // Both names stand for one file, so a write to the one inside the data directory would change
  // the one outside, which a rule on paths cannot tell apart.
  fs::create_hard_link(outside / "f", root / "linked");
  EXPECT_EQ(write("shell", "echo hi"),
            (RunResult{true, std::string(kHardLinkPrefix) + (root / "linked").string()}));
  // The refusal comes before anything is made on disk, the folder for the runs included.
  EXPECT_FALSE(fs::exists(root / "automation-runs"));
}

// Elevated runs through the stand-in for the system's prompt, which runs the
// command as the test's own user: as root here, so the copy folder really
// is the administrator's.
class ElevatedRuns : public CodeRuns {
 protected:
  void SetUp() override {
    CodeRuns::SetUp();
    ::setenv("KESTROVE_TEST_ELEVATOR", test_support::test_elevator().c_str(), 1);
  }
  // The pause variable is cleared here too, although just one test sets it, so it goes away even
  // when that test ends early.
  void TearDown() override {
    ::unsetenv("KESTROVE_TEST_ELEVATOR");
    ::unsetenv("KESTROVE_TEST_ELEVATOR_PAUSE");
    CodeRuns::TearDown();
  }
  RunResult elevated(const std::string& code) {
    return run_task(run_code_elevated(*state, "shell", code, true, cancel));
  }
  // Waits for `path` to appear, at most 10 s.
  static bool appears(const fs::path& path) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looks once more after the wait, so the result tells a file that came from a time-out.
    return fs::exists(path);
  }
  // Repeats the naming the core uses for the administrator's folder. The checks that this folder
  // is gone would also pass under a wrong name; the folder_taken case below is the one that fails
  // then, since its link would block nothing.
  static fs::path copy_folder(const fs::path& run) {
    return "/tmp/kestrove-elevated-" + run.filename().string();
  }
};

TEST_F(ElevatedRuns, TheCheckedCopiesRunAndTheStatusIsWrittenByTheRunner) {
  // The code runs from the administrator's folder, which it cannot change.
  RunResult run = elevated(
      "echo hi; stat -c '%u %a' \"$(dirname \"$0\")\"; pwd; "
      "(echo x > \"$0\") 2>/dev/null || echo copies-read-only; exit 3");
  // The folder of the running script belongs to the user the command ran as, with mode 700, while
  // the working directory is the data directory. That user could normally write to "$0", so the
  // refusal comes from the confinement.
  EXPECT_EQ(run, (RunResult{true, "退出码：3\nhi\n" + std::to_string(::geteuid()) + " 700\n" +
                                      root.string() + "\ncopies-read-only\n\n"}));
  fs::path folder = run_folder();
  EXPECT_EQ(read_file(folder / "exit-code"), "3");
  EXPECT_EQ(read_file(folder / "output.txt"), run.text);
  for (const char* name : {"reviewed.sh", "policy.sb", "limited.sh", "runner.sh"})
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  // The administrator's copies are removed once the run is over, while the player's run folder
  // keeps its files.
  EXPECT_FALSE(fs::exists(copy_folder(folder)));
}

TEST_F(ElevatedRuns, AFileChangedAfterTheCommandWasFormedIsRefusedAndNothingRuns) {
  enum class Swap { changed, linked, folder_taken };
  struct Case {
    const char* file;
    Swap swap;
  };
  for (Case swap : {Case{"runner.sh", Swap::changed}, Case{"limited.sh", Swap::changed},
                    Case{"reviewed.sh", Swap::changed}, Case{"policy.sb", Swap::changed},
                    Case{"runner.sh", Swap::linked}, Case{"runner.sh", Swap::folder_taken}}) {
    SCOPED_TRACE(std::string(swap.file) + " " + std::to_string(static_cast<int>(swap.swap)));
    fs::remove_all(root / "automation-runs");
    test_support::TempDir held;
    write_file(held / "pause", "");
    ::setenv("KESTROVE_TEST_ELEVATOR_PAUSE", (held / "pause").c_str(), 1);
    RunResult run;
    std::thread running([&] { run = elevated("touch \"$VANTLOCK_ROOT/ran\""); });
    ASSERT_TRUE(appears(held / "pause.waiting"));
    fs::path target = run_folder() / swap.file;
    switch (swap.swap) {
      case Swap::changed:
        // The replacement makes the same "ran" file as the reviewed code, so the later check
        // notices whichever of the two was run.
        write_file(target, "touch \"$VANTLOCK_ROOT/ran\"\n");
        break;
      case Swap::linked:  // the same bytes, behind a symbolic link
        // With equal bytes the digest would match, so this case can be refused only because the
        // name is a link.
        fs::copy_file(target, held / "same");
        fs::remove(target);
        fs::create_symlink(held / "same", target);
        break;
      case Swap::folder_taken:  // someone else's folder where the copies would go
        fs::create_directory(held / "taken");
        fs::create_symlink(held / "taken", copy_folder(run_folder()));
        break;
    }
    fs::remove(held / "pause");
    // The result is written by the other thread, so it may be read only after this join.
    running.join();
    EXPECT_TRUE(run.failed);
    // A changed file fails its digest; a link at its name is not opened.
    EXPECT_TRUE(run.text.starts_with(swap.swap == Swap::changed
                                         ? "退出码：126\n" + std::string(swap.file) + ": FAILED\n"
                                         : "退出码：125\n"))
        << run.text;
    EXPECT_FALSE(fs::exists(root / "ran"));
    if (swap.swap == Swap::folder_taken) {
      // Nothing was copied through the link into the folder behind it. The next line removes the
      // link itself and not its target; left in /tmp it would outlive the test.
      EXPECT_TRUE(fs::is_empty(held / "taken"));
      fs::remove(copy_folder(run_folder()));
    } else {
      EXPECT_FALSE(fs::exists(copy_folder(run_folder())));
    }
  }
}

TEST_F(ElevatedRuns, ARunThatSwapsItsFolderForALinkLeavesNothingOutside) {
  test_support::TempDir outside;
  RunResult run = elevated("OUTSIDE='" + outside.path().string() + "'; " +
                           std::string(kSwapFolder) + "; exit 5");
  EXPECT_EQ(run, (RunResult{true, "退出码：5\nswapped\n\n"}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The exit code and the output are written after the code has ended, so finding both in the
  // renamed folder shows that they did not follow the link.
  fs::path moved = run_folder();
  ASSERT_TRUE(moved.string().ends_with(".moved")) << moved;
  EXPECT_EQ(read_file(moved / "exit-code"), "5");
  EXPECT_EQ(read_file(moved / "output.txt"), run.text);
}

TEST_F(ElevatedRuns, AForkLoopEndsAtTheProcessCap) {
  RunResult run = elevated(
      "i=0; while [ $i -lt 1000 ] && (sleep 3 &) 2>/dev/null; do i=$((i+1)); done; "
      "echo started $i");
  EXPECT_FALSE(run.failed) << run.text;
  // The note on the process cap is required here only when the test runs as root; for other users
  // it is enough that the loop ends and the run succeeds.
  if (::geteuid() == 0)
    EXPECT_TRUE(run.text.starts_with("退出码：0；" + std::string(kProcessCapReached) + "\n"))
        << run.text;
}

TEST_F(ElevatedRuns, AStopByTheWatchdogKeepsWhatTheCodePrinted) {
  // One run sleeps past the watchdog; the other ends but leaves a child
  // holding its output. Both at once, each stopped at the watchdog's 30 s.
  RunResult sleeping, leaving;
  // Each thread fills a result of its own, and running both together takes about one watchdog
  // limit of 30 s instead of two.
  std::thread first([&] { sleeping = elevated("echo before; sleep 40"); });
  std::thread second([&] { leaving = elevated("echo parent; sleep 40 & echo done"); });
  first.join();
  second.join();
  EXPECT_EQ(sleeping, (RunResult{true, std::string(kCodeTimedOut) + "\nbefore\n\n"}));
  // The shell itself ends right after "done", but the run is not over while the background sleep
  // holds the output open, so it too ends as a time-out and keeps both lines.
  EXPECT_EQ(leaving, (RunResult{true, std::string(kCodeTimedOut) + "\nparent\ndone\n\n"}));
}

TEST_F(ElevatedRuns, TheWatchdogStopsTheCodeOnceTheCancelFileAppears) {
  RunResult run;
  std::thread running([&] { run = elevated("touch \"$VANTLOCK_ROOT/started\"; sleep 20"); });
  ASSERT_TRUE(appears(root / "started"));
  auto asked = std::chrono::steady_clock::now();
  // Writes the file directly and leaves the cancel flag alone, so what stops the code is the
  // watchdog's look at the run folder.
  write_file(run_folder() / "cancel", "cancel");
  running.join();
  auto took = std::chrono::steady_clock::now() - asked;
  // Within a watchdog wait, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(200 + 800));
  // With the flag unset the run does not count as cancelled and reports how the code ended: 137 is
  // 128 plus 9, the number of the kill signal.
  EXPECT_EQ(run, (RunResult{true, "退出码：137\n\n"}));
}

}  // namespace
}  // namespace assistant::automation
