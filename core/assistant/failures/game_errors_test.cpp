/*
 * Follows one failed game run from its log files to the page: prepare and log turn files on disk
 * into a report, publish puts it in a table and sends an event, and game_error_pending and
 * game_error_ack decide what is still handed out. Which files count depends on their modification
 * times relative to a fixed launch time, so the tests write files and then stamp them. The
 * publishing tests go through the table in state->failure_reports, which is reached under a lock,
 * while a recording app captures events and restore calls.
 */
#include "core/assistant/failures/game_errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/assistant/automation/credential_redaction.h"
#include "core/base/json.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace assistant::failures {

namespace fs = std::filesystem;
using test_support::write_file;

using test_support::RecordingApp;

namespace {

// Sets a file's modification time to `ms` milliseconds since 1970.
void set_mtime(const fs::path& path, std::uint64_t ms) {
  struct timespec times[2];
  // Whole seconds and the remainder are split because a timespec holds seconds and nanoseconds:
  // 1,699,999,999,999 ms becomes 1,699,999,999 s and 999,000,000 ns. Dropping the remainder would
  // blur stamps that differ by a single millisecond.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // A fatal assertion returns only from this helper, so a failed stamp is recorded while the
  // calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Supplies one instance whose non-ASCII name must come through into reports unchanged, and a
// launch time against which files are stamped.
class GameErrorsTest : public test_support::OneInstanceState {
 protected:
  GameErrorsTest() { instance.name = "我的世界"; }
  // A file of the run (modified after the launch time).
  fs::path fresh(const std::string& relative, std::string_view text,
                 std::uint64_t offset_ms = 1000) {
    fs::path path = game_dir / relative;
    // The write must come before the stamp, since writing sets the modification time to the
    // current clock.
    write_file(path, text);
    set_mtime(path, started + offset_ms);
    return path;
  }

  // Lies in the past, so a file written without a stamp also counts as modified after the launch.
  const std::uint64_t started = 1'700'000'000'000;
};

TEST_F(GameErrorsTest, ReportsOnlyWhenTheRunWentWrong) {
  // A clean exit without a crash report of this run: nothing to report.
  fresh("logs/latest.log", "all good\n");
  fresh("crash-reports/old.txt", "old crash", 0);
  // One millisecond before the launch is enough to make the file stale; the offset of 0 used to
  // create it would still count, because the bound is inclusive.
  set_mtime(game_dir / "crash-reports/old.txt", started - 1);
  EXPECT_FALSE(assistant::failures::prepare(*state, "inst", started, 0, std::nullopt));

  // Any other status, or no status, gives a report with the fixed texts.
  for (std::optional<std::int32_t> code :
       {std::optional<std::int32_t>(1), std::optional<std::int32_t>()}) {
    auto report = assistant::failures::prepare(*state, "inst", started, code, std::nullopt);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, code);
    EXPECT_EQ(report->title, assistant::failures::kGameEndedTitle);
    // The log line "all good" matches no rule, so the summary and the single suggestion fall back
    // to the fixed texts.
    EXPECT_EQ(report->summary, assistant::failures::kNoFindingSummary);
    EXPECT_EQ(report->suggestions,
              std::vector<std::string>{std::string(assistant::failures::kNoFindingSuggestion)});
    EXPECT_EQ(report->instance_name, "我的世界");
    EXPECT_EQ(report->analysis_kind, "basic");
    EXPECT_EQ(report->token.size(), 36u);
    ASSERT_EQ(report->logs.size(), 1u);  // the stale crash report is not attached
    EXPECT_EQ(report->logs[0].file, "logs/latest.log");
  }

  // A fresh crash report makes even a clean exit a failure.
  fresh("crash-reports/crash-1.txt", "java.lang.NoClassDefFoundError: org/lwjgl/LWJGLException");
  auto report = assistant::failures::prepare(*state, "inst", started, 0, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 0);
  // One line can fire two rules, in table order.
  ASSERT_EQ(report->findings.size(), 2u);
  EXPECT_EQ(report->findings[0].title, "旧版图形运行依赖缺失");
  EXPECT_EQ(report->findings[1].title, "缺少启动类或运行依赖");
  // Evidence is the log's label, a full-width colon and the matching line.
  EXPECT_EQ(report->findings[0].evidence,
            "crash-reports/crash-1.txt：java.lang.NoClassDefFoundError: org/lwjgl/LWJGLException");
  // The summary is built from the first finding alone: its title, a full stop, then its detail.
  EXPECT_EQ(
      report->summary,
      "旧版图形运行依赖缺失。JVM 找不到 LWJGL 2 的核心类，可能是旧版依赖未补齐或平台版本选错。");
}

TEST_F(GameErrorsTest, AStopRequestOrAMissingInstanceMeansNoReport) {
  (**state->stop_requested.lock()).insert("inst");
  // The stop request suppresses exactly one report. The same call two lines further down succeeds,
  // so a stop cannot hide the failure of a later run.
  EXPECT_FALSE(assistant::failures::prepare(*state, "inst", started, 1, std::nullopt));
  EXPECT_TRUE((**state->stop_requested.lock()).empty());  // used up
  EXPECT_TRUE(assistant::failures::prepare(*state, "inst", started, 1, std::nullopt));
  EXPECT_FALSE(assistant::failures::prepare(*state, "gone", started, 1, std::nullopt));
}

TEST_F(GameErrorsTest, GathersTheRunsLogsInOrder) {
  fresh("logs/latest.log", "latest");
  fresh("logs/debug.log", "debug");
  // Stamps of 1000, 2000 and 3000 ms after the launch give a clear age order: c3 and c2 are
  // attached, newest first, and c1 is left out.
  for (int i = 1; i <= 3; ++i)
    fresh("crash-reports/c" + std::to_string(i) + ".txt", "crash", 1000 * i);
  // Of these two files only the newer, pid2, is attached. The file in the data folder comes after
  // it although its stamp is later, so the folders are not merged by age.
  fresh("hs_err_pid1.log", "fatal old", 100);
  fresh("hs_err_pid2.log", "fatal new", 200);
  fresh("hs_err.log", "too short a name");
  write_file(state->data_dir() / "hs_err_pid3.log", "fatal in data");
  write_file(state->data_dir() / "logs/inst.log", "launcher copy");
  // A link is never followed.
  fs::create_symlink(game_dir / "logs/latest.log", game_dir / "crash-reports/link.txt");

  // The launcher message becomes the first log entry under its own label, ahead of the files, and
  // selects the title for a failed launch.
  auto report = assistant::failures::prepare(*state, "inst", started, std::nullopt, "启动失败");
  ASSERT_TRUE(report);
  std::vector<std::string> labels;
  for (const auto& entry : report->logs) labels.push_back(entry.file);
  EXPECT_EQ(labels, (std::vector<std::string>{"启动器检查", "logs/latest.log", "logs/debug.log",
                                              "crash-reports/c3.txt", "crash-reports/c2.txt",
                                              "hs_err_pid2.log", "hs_err_pid3.log"}));
  EXPECT_EQ(report->title, assistant::failures::kLaunchFailedTitle);
  // With no matching rule, the summary is the fixed prefix followed by the message itself.
  EXPECT_EQ(report->summary, "启动检查未通过：启动失败");
  EXPECT_FALSE(report->code);
}

TEST_F(GameErrorsTest, LauncherMessagesAreRedactedAndMatched) {
  auto report = assistant::failures::prepare(*state, "inst", started, std::nullopt,
                                             "JAVA 下载失败 --accessToken secret123");
  ASSERT_TRUE(report);
  ASSERT_EQ(report->findings.size(), 1u);
  EXPECT_EQ(report->findings[0].title, "Java 下载或安装未完成");
  // Evidence is taken from the redacted text: everything from "--accessToken" onwards is replaced
  // by the placeholder, so the secret reaches neither the finding nor the page.
  EXPECT_EQ(report->findings[0].evidence,
            "启动器检查：JAVA 下载失败 " + std::string(assistant::automation::kRedactedCredential));

  // Four rules that match give the first three.
  fresh("logs/latest.log",
        "UnsupportedClassVersionError\nOutOfMemoryError: Java heap space\n"
        "Could not reserve enough space\nFound duplicate mods\n");
  report = assistant::failures::prepare(*state, "inst", started, 1, std::nullopt);
  // The duplicate-mods line would be the fourth match and is dropped; each remaining finding
  // brings one suggestion.
  ASSERT_EQ(report->findings.size(), 3u);
  EXPECT_EQ(report->findings[2].title, "系统可用内存不足");
  EXPECT_EQ(report->suggestions.size(), 3u);

  // Evidence keeps the first 260 characters of the line as read.
  fresh("logs/latest.log", "SIGSEGV " + std::string(1000, 'x') + "\r\n");
  report = assistant::failures::prepare(*state, "inst", started, 1, std::nullopt);
  ASSERT_EQ(report->findings.size(), 1u);
  // "SIGSEGV " takes 8 characters, leaving 252 of the 260 for the x's. The label and colon are not
  // counted in the limit.
  EXPECT_EQ(report->findings[0].evidence, "logs/latest.log：SIGSEGV " + std::string(252, 'x'));
}

TEST_F(GameErrorsTest, ExcerptsKeepHeadAndTailOrTail) {
  std::string big(20000, '\0');
  // The repeating alphabet makes an excerpt cut at a slightly wrong offset differ from the
  // expected text, which a single repeated letter would not show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string marker = "\n[...middle omitted...]\n";
  struct Case {
    std::string label;
    std::size_t size;
    std::string expected;
  };
  // Crash reports keep 8192 bytes at each end, so for 20000 bytes the tail starts at 11808. At
  // 10000 bytes the tail shrinks to the remaining 1808 and repeats nothing from the head; at
  // exactly 8192 there is neither tail nor marker. Other logs keep their last 12288 bytes, here
  // from offset 7712.
  const std::vector<Case> cases = {
      {"crash-reports/a.txt", 20000, big.substr(0, 8192) + marker + big.substr(11808)},
      {"crash-reports/b.txt", 10000, big.substr(0, 8192) + marker + big.substr(8192, 1808)},
      {"crash-reports/c.txt", 8192, big.substr(0, 8192)},
      {"logs/latest.log", 20000, big.substr(20000 - 12288)},
      {"logs/debug.log", 100, big.substr(0, 100)},
  };
  for (const auto& c : cases) {
    fs::path path = fresh(c.label, big.substr(0, c.size));
    auto excerpt = assistant::failures::log(path, c.label, started);
    ASSERT_TRUE(excerpt) << c.label;
    EXPECT_EQ(excerpt->text, c.expected) << c.label;
    EXPECT_EQ(excerpt->modified, started + 1000);
  }
  // Older than the launch, or a link: no excerpt.
  EXPECT_FALSE(assistant::failures::log(game_dir / "logs/latest.log", "x", started + 1001));
  fs::create_symlink(game_dir / "logs/latest.log", game_dir / "link.log");
  // A launch time of 0 rules out age as the reason, so the refusal can only come from the link.
  EXPECT_FALSE(assistant::failures::log(game_dir / "link.log", "x", 0));

  // The home folder becomes "~".
  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::string saved = home ? home : "";
  setenv("HOME", "/Users/steve", 1);
  fs::path path = fresh("logs/latest.log", "at /Users/steve/game/x and /Users/steve");
  // Both forms are covered: the folder as the start of a longer path and on its own at the end of
  // the text.
  EXPECT_EQ(assistant::failures::log(path, "logs/latest.log", started)->text, "at ~/game/x and ~");
  setenv("HOME", saved.c_str(), 1);
}

TEST_F(GameErrorsTest, PublishKeepsTwentyAndBringsTheLauncherForward) {
  RecordingApp app(state);
  // Creation times run from 100 to 120, so the 21st report pushes out t0, the oldest.
  for (std::uint64_t i = 0; i < 21; ++i) {
    assistant::failures::Report report;
    report.token = "t" + std::to_string(i);
    report.created_at = 100 + i;
    assistant::failures::publish(app, report);
  }
  auto pending = state->failure_reports.lock();
  EXPECT_EQ((*pending)->size(), 20u);
  EXPECT_FALSE((*pending)->contains("t0"));
  // Gives up the lock on the table, which the publish call further down needs again.
  pending.reset();
  ASSERT_EQ(app.events().size(), 21u);
  EXPECT_EQ(app.events().back().first, "game-failure");
  // An absent code is written as null rather than left out, and the delivered flag does not
  // appear.
  EXPECT_EQ(json::compact(app.events().back().second),
            R"({"analysis_kind":"","code":null,"created_at":120,"findings":[],"instance_id":"",)"
            R"("instance_name":"","logs":[],"started_at":0,"suggestions":[],"summary":"",)"
            R"("title":"","token":"t20"})");
  EXPECT_EQ(app.restores(), std::vector<bool>(21, true));

  // A launcher that has begun to quit stays where it is.
  services::UpdateRuntime updates;
  services::try_begin_exit(updates);
  app.updates = &updates;
  // Designated initializers must follow the declaration order of Report. Filling the lists shows
  // that the nested objects are also written with sorted keys.
  assistant::failures::Report full{.token = "late",
                                   .instance_id = "inst",
                                   .instance_name = "我的世界",
                                   .code = -1,
                                   .started_at = 5,
                                   .created_at = 6,
                                   .title = "t",
                                   .summary = "s",
                                   .findings = {{"f", "d", "e"}},
                                   .suggestions = {"a", "b"},
                                   .logs = {{"logs/latest.log", "x", 7}},
                                   .analysis_kind = "basic"};
  assistant::failures::publish(app, full);
  // The restore count stays at 21 while the event count rises to 22: quitting suppresses only the
  // window change, not the notice to the page.
  EXPECT_EQ(app.restores().size(), 21u);
  ASSERT_EQ(app.events().size(), 22u);
  EXPECT_EQ(
      json::compact(app.events().back().second),
      R"({"analysis_kind":"basic","code":-1,"created_at":6,)"
      R"("findings":[{"detail":"d","evidence":"e","title":"f"}],"instance_id":"inst",)"
      R"("instance_name":"我的世界","logs":[{"file":"logs/latest.log","modified":7,"text":"x"}],)"
      R"("started_at":5,"suggestions":["a","b"],"summary":"s","title":"t","token":"late"})");
}

TEST_F(GameErrorsTest, PendingReportsAreHandedOutOnceOldestFirst) {
  RecordingApp app(state);
  // Published out of order, with creation times 103, 101, 102 and 104, so handing out must go by
  // creation time and not by arrival.
  for (std::uint64_t i : {3, 1, 2, 4}) {
    assistant::failures::Report report;
    report.token = "t" + std::to_string(i);
    report.created_at = 100 + i;
    assistant::failures::publish(app, report);
  }
  // Shares ownership of the t1 entry; the temporary lock ends with this statement, so the calls
  // below can take it again.
  std::shared_ptr<const assistant::failures::Report> held =
      (*state->failure_reports.lock())->at("t1");
  // Acknowledging t2 before it was handed out makes the loop below skip it.
  ASSERT_TRUE(assistant::failures::game_error_ack(*state, "t2"));
  ASSERT_TRUE(assistant::failures::game_error_ack(*state, "unknown"));
  std::vector<std::string> handed;
  // Three rounds return t1, t3 and t4; the fourth returns null and ends the loop.
  for (int i = 0; i < 4; ++i) {
    auto next = assistant::failures::game_error_pending(*state);
    ASSERT_TRUE(next) << next.error();
    if (next->is_null()) break;
    handed.push_back(std::string(json::text_member(*next, "token").value_or("")));
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"t1", "t3", "t4"}));
  // Delivered reports stay for an analysis; a copy already taken is untouched.
  EXPECT_EQ((*state->failure_reports.lock())->size(), 4u);
  // Marking a report puts a changed copy in the table instead of altering the shared object, so a
  // reader holding the old pointer sees no change.
  EXPECT_FALSE(held->delivered);
  EXPECT_TRUE((*state->failure_reports.lock())->at("t1")->delivered);
}

}  // namespace

}  // namespace assistant::failures
