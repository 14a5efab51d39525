/*
 * Builds the failure report of a game run and keeps it until the page has fetched it. prepare
 * decides whether a run deserves a report, collects excerpts of its logs and lets match_rules look
 * for known faults in them; publish then stores the report by token and announces it.
 * game_error_pending and game_error_ack mark stored reports as delivered without removing them, so
 * a later AI analysis can still find one by its token. Stored reports are never changed in place:
 * under the table's lock, the shared pointer is swapped for a new object.
 */
#include "core/assistant/failures/game_errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/assistant/automation/credential_redaction.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace assistant::failures {
namespace {

// Patterns are searched for in a lowered line, so one containing an ASCII capital could never
// match.
struct Rule {
  std::string_view title;
  std::string_view detail;
  std::vector<std::string_view> patterns;  // lower case
  std::string_view suggestion;
};

// The order is a ranking. match_rules stops after three findings and the first one becomes the
// summary, so narrow rules belong ahead of broad ones: a missing LWJGLException class fits both
// its own rule and the general missing class rule, and the former must lead. The table is built
// once, and its views point at string literals.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"Java 版本不匹配",
       "日志中的类文件版本高于当前 Java 能支持的版本。",
       {"unsupportedclassversionerror",
        "has been compiled by a more recent version of the java runtime",
        "unsupported major.minor version"},
       "在实例的“选择 Java”中改回自动选择，再使用与此 Minecraft / 整合包匹配的 Java 主版本。"},
      {"游戏内存不足",
       "JVM 报告 Java 堆或直接缓冲区内存不足。",
       {"outofmemoryerror: java heap space", "outofmemoryerror: gc overhead",
        "outofmemoryerror: direct buffer"},
       "先关闭占用内存的程序并使用自动内存分配；若仍不足，减少大型模组、资源包或视距。"},
      {"系统可用内存不足",
       "JVM 无法保留或分配所需的本机内存。",
       {"could not reserve enough space", "native memory allocation (malloc) failed",
        "insufficient memory for the java runtime",
        "outofmemoryerror: unable to create native thread"},
       "降低手动设置的游戏内存或改用自动分配，并关闭其他占用内存的程序。不要继续盲目增大内存。"},
      {"检测到重复模组",
       "加载器明确报告了重复模组或重复 ID。",
       {"duplicatemodsfoundexception", "found duplicate mods", "duplicate mod id",
        "duplicate mods:"},
       "按日志中的模组 ID 检查重复版本，在实例管理中停用多余副本后重试。"},
      {"模组依赖或版本不匹配",
       "加载器未能满足整合包的依赖约束。",
       {"missing or unsupported mandatory dependencies", "incompatible mod set",
        "modresolutionexception", "missing mandatory dependencies",
        "some of your mods are incompatible"},
       "根据日志核对缺失前置、Minecraft "
       "版本与加载器。使用整合包指定的模组版本，避免直接升级所有模组。"},
      {"JAR 文件损坏或不完整",
       "日志报告压缩包结构无效，通常与下载不完整或文件损坏有关。",
       {"zip end header not found", "invalid loc header", "invalid cen header",
        "error in opening zip file"},
       "找到日志提到的具体 JAR，重新下载对应版本；不要删除整个 mods 或存档目录。"},
      {"模组注入失败",
       "Mixin 在修改游戏类时失败，可能存在版本不匹配或模组冲突；仅凭此信息不能认定某个模组负责。",
       {"mixinapplyerror", "invalidmixinexception", "mixintransformererror",
        "mixin prepare failed"},
       "先核对报错中的模组和前置版本。每次只停用一个怀疑项并重试，保留原文件。"},
      {"显卡或 OpenGL 初始化失败",
       "游戏未能创建所需的图形环境。",
       {"glfw error 65542", "glfw error 65543", "pixel format not accelerated",
        "failed to create window", "opengl is not supported"},
       "检查系统与显卡驱动是否支持该游戏版本；远程桌面或虚拟机也可能限制图形功能。"},
      {"本地库或处理器架构不匹配",
       "游戏加载本地库时失败。",
       {"unsatisfiedlinkerror", "incompatible architecture", "wrong architecture",
        "bad cpu type in executable"},
       "核对 Java 和游戏本地库是否匹配 Intel / Apple Silicon 或 Windows x64 架构。"},
      {"旧版图形运行依赖缺失",
       "JVM 找不到 LWJGL 2 的核心类，可能是旧版依赖未补齐或平台版本选错。",
       {"noclassdeffounderror: org/lwjgl/lwjglexception",
        "classnotfoundexception: org.lwjgl.lwjglexception"},
       "联网后再次启动，托管实例会自动补齐运行依赖；导入实例请先在原启动器补全，或复制导入后启动。"
       "无需清空存档或模组。"},
      {"缺少启动类或运行依赖",
       "JVM 找不到日志中指定的类。",
       {"could not find or load main class", "noclassdeffounderror", "classnotfoundexception"},
       "若是主启动类缺失，请补全游戏或加载器；若来自模组，先核对它的前置依赖和加载器版本。"},
      {"磁盘空间不足",
       "系统报告无法继续写入文件。",
       {"no space left on device", "not enough space on the disk", "disk quota exceeded"},
       "释放启动器数据所在磁盘的空间后重试，保留存档与配置。"},
      {"文件访问受阻",
       "游戏读取或写入文件时遇到权限或占用问题。",
       {"accessdeniedexception", "operation not permitted", "permission denied",
        "being used by another process"},
       "先退出共用该目录的游戏和其他启动器，并检查文件权限。macOS 可检查完全磁盘访问授权。"},
      {"Java 或本地组件发生崩溃",
       "JVM 生成了本地崩溃信息，可能涉及 Java、驱动或本地库；退出码不能单独确定责任组件。",
       {"a fatal error has been detected by the java runtime", "exception_access_violation",
        "sigsegv", "sigbus"},
       "查看 hs_err 日志中的 Problematic frame，先核对 Java 主版本、处理器架构和图形组件。"},
      {"Java 下载或安装未完成",
       "启动检查在准备 Java 阶段失败。",
       {"java 下载", "java 安装", "java sha-256", "java 文件大小", "无法获取最新 java"},
       "重新尝试安装；启动器会先使用国内镜像并回退到其他来源。若仍失败，可在实例设置中选择本机兼容"
       "的 Java。"},
  };
  return table;
}

constexpr std::size_t kMaxFindings = 3;
// gather_logs gives at most seven: two game logs, two crash reports, two fatal error logs and the
// launcher's log. Only a launcher message in front makes eight, and then the last one,
// launcher.log, is dropped.
constexpr std::size_t kMaxLogs = 7;
constexpr std::size_t kEvidenceCharacters = 260;
constexpr std::size_t kSummaryMessageCharacters = 700;
constexpr std::size_t kCrashReportScan = 1024;
constexpr std::size_t kFatalErrorScan = 2048;
constexpr std::size_t kHeadTailBytes = 8192;
constexpr std::size_t kTailBytes = 12288;
constexpr std::string_view kOmittedMarker = "\n[...middle omitted...]\n";

// Advances by whole decoded characters, so the cut does not split one. The result is a view into
// `text` and lives no longer than it does.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count)
    offset += base::utf8::decode(text.substr(offset)).length;
  return text.substr(0, offset);
}

// Lower case for matching the rule patterns. The patterns are ASCII and CJK
// text, so the only characters whose lower case can take part in a match are
// the ASCII capitals and the Kelvin sign (which lowers to "k"); every other
// character is kept, which gives the same matches as full lower-casing.
std::string lower_for_matching(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    // These three bytes are the Kelvin sign, U+212A. They shrink to one, so positions in the
    // lowered line need not fit the original; match_rules therefore quotes the line from its start
    // and not from the match.
    if (line.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 3;
      continue;
    }
    char c = line[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Chooses how log reads a file. Crash reports and JVM fatal error logs state the cause near the
// top, so their beginning is kept as well as their end; running logs are read from the end only.
bool label_has_head(std::string_view label) {
  return label.starts_with("crash-reports/") || label.starts_with("hs_err");
}

std::optional<std::uint64_t> millis_of(const struct timespec& time) {
  // A time before 1970 would wrap to a huge unsigned number and pass for very recent. Otherwise 5
  // s and 250,000,000 ns give 5250.
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 +
         static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

// Reads up to `count` bytes at `offset`; nothing on an error.
std::optional<std::string> read_at(int fd, off_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  // pread may return fewer bytes than asked for, so reading goes on until the count is reached or
  // the file ends. A file shorter than expected just gives a shorter string.
  while (filled < count) {
    ssize_t got = platform::retry_on_eintr([&] {
      return ::pread(fd, bytes.data() + filled, count - filled,
                     offset + static_cast<off_t>(filled));
    });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Trailing slashes are removed so that "/home/a/" also matches inside "/home/a/mods". A home of
// "/" gives an empty text, since replacing it would turn every slash in a log into "~".
std::string home_folder_text() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::string text = base::utf8::lossy(home);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text == "/" ? std::string() : text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty text is found at every position, so the loop below would keep inserting and not end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement is not itself searched again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct Listed {
  std::string name;
  std::optional<std::uint64_t> modified;
};

// The first `limit` entries of a folder that `keep` accepts, oldest first
// (entries without a readable time before all others), in a stable order.
std::vector<Listed> list_by_time(const fs::path& folder, std::size_t limit,
                                 bool (*keep)(const fs::path&, std::string_view, const struct stat&,
                                              bool)) {
  std::vector<Listed> found;
  // A folder that is missing or cannot be opened counts as empty; many runs leave no crash reports
  // at all.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  std::size_t seen = 0;
  while (seen < limit) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Rejected entries count as well, so the limit bounds the work done in a crowded folder and
    // not the number of results.
    ++seen;
    struct stat own {};
    // Links are described as themselves, which lets is_regular_entry turn them away.
    bool stat_ok = ::fstatat(::dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (!keep(folder, name, own, stat_ok)) continue;
    found.push_back({std::string(name), stat_ok ? millis_of(own.st_mtim) : std::nullopt});
  }
  ::closedir(dir);
  std::stable_sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    // Two entries without a time compare as equal, as std::stable_sort needs for a consistent
    // order. The newest ends up at the back, where gather_logs takes it.
    if (!a.modified || !b.modified) return !a.modified && b.modified.has_value();
    return *a.modified < *b.modified;
  });
  return found;
}

bool is_regular_entry(const fs::path&, std::string_view, const struct stat& own, bool stat_ok) {
  return stat_ok && S_ISREG(own.st_mode);
}

// Looks at the name alone; a folder or link with a fitting name is turned away later, by the file
// check in log.
bool is_fatal_error_name(const fs::path&, std::string_view name, const struct stat&, bool) {
  return base::utf8::valid(name) && name.size() >= 10 && name.starts_with("hs_err_pid") &&
         name.ends_with(".log");
}

void add_log(std::vector<Log>& logs, const Result<fs::path>& path, std::string_view label,
             std::uint64_t started_at) {
  // A path that cannot be resolved and a file that log rejects are both passed over silently,
  // since a run seldom leaves every kind of log.
  if (!path) return;
  if (auto excerpt = log(*path, label, started_at)) logs.push_back(std::move(*excerpt));
}

// The order of collection matters twice: match_rules takes its evidence from the first log that
// fits, and prepare cuts surplus logs from the end.
std::vector<Log> gather_logs(state::AppState& state, const state::Instance& instance,
                             std::uint64_t started_at) {
  std::vector<Log> logs;
  const fs::path game_dir = instance.game_dir;
  for (std::string_view name : {"logs/latest.log", "logs/debug.log"})
    add_log(logs, base::safe_relative(game_dir, name), name, started_at);

  if (auto crash_dir = base::safe_relative(game_dir, "crash-reports")) {
    auto reports = list_by_time(*crash_dir, kCrashReportScan, is_regular_entry);
    // Takes the two newest. If even these are older than the run, log refuses them, and the ones
    // behind them would be refused too.
    for (std::size_t taken = 0; taken < 2 && !reports.empty(); ++taken) {
      std::string label = "crash-reports/" + base::utf8::lossy(reports.back().name);
      add_log(logs, base::safe_relative(game_dir, label), label, started_at);
      reports.pop_back();
    }
  }

  // Each folder gives at most its newest fatal error log, so a pile of old ones in one folder
  // cannot crowd out the other.
  for (const fs::path& folder : {game_dir, state.data_dir()}) {
    auto errors = list_by_time(folder, kFatalErrorScan, is_fatal_error_name);
    if (errors.empty()) continue;
    const std::string& name = errors.back().name;
    add_log(logs, base::safe_relative(folder, name), name, started_at);
  }

  // The label hides the file's real name, which is made of the instance id.
  add_log(logs, base::safe_relative(state.data_dir(), "logs/" + instance.id + ".log"),
          "launcher.log", started_at);
  return logs;
}

// Rules form the outer loop, so findings follow the table's order and not the order of lines in
// the logs. Each rule adds at most one finding and one suggestion, from the first matching line of
// the first matching log.
void match_rules(const std::vector<Log>& logs, Report& report) {
  for (const Rule& rule : rules()) {
    if (report.findings.size() >= kMaxFindings) break;
    bool fired = false;
    for (const Log& entry : logs) {
      std::string_view text = entry.text;
      while (!fired) {
        // On the last line there is no newline, and npos as a length takes all that is left; the
        // loop ends only after that line has been tested too.
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Windows line ends would otherwise leave a carriage return in the quoted evidence.
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string lowered = lower_for_matching(line);
        for (std::string_view pattern : rule.patterns) {
          if (lowered.find(pattern) == std::string::npos) continue;
          report.findings.push_back(
              {std::string(rule.title), std::string(rule.detail),
               entry.file + "：" + std::string(first_characters(line, kEvidenceCharacters))});
          report.suggestions.emplace_back(rule.suggestion);
          fired = true;
          break;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
      }
      if (fired) break;
    }
  }
}

}  // namespace

json::value report_value(const Report& report) {
  json::array findings;
  findings.reserve(report.findings.size());
  for (const Finding& finding : report.findings)
    findings.push_back(json::object{
        {"title", finding.title}, {"detail", finding.detail}, {"evidence", finding.evidence}});
  json::array suggestions(report.suggestions.begin(), report.suggestions.end());
  json::array logs;
  logs.reserve(report.logs.size());
  for (const Log& entry : report.logs)
    logs.push_back(
        json::object{{"file", entry.file}, {"text", entry.text}, {"modified", entry.modified}});
  // Stays null when no exit code is known, which the page can tell apart from an exit code of 0.
  json::value code = nullptr;
  if (report.code) code = *report.code;
  return json::object{{"token", report.token},
                      {"instance_id", report.instance_id},
                      {"instance_name", report.instance_name},
                      {"code", std::move(code)},
                      {"started_at", report.started_at},
                      {"created_at", report.created_at},
                      {"title", report.title},
                      {"summary", report.summary},
                      {"findings", std::move(findings)},
                      {"suggestions", std::move(suggestions)},
                      {"logs", std::move(logs)},
                      {"analysis_kind", report.analysis_kind}};
}

std::uint64_t millis() {
  return base::millis();
}

// Gives nothing when the file is missing, not a regular file, unreadable or last modified before
// the run began. The last test keeps an earlier run's log from explaining this one; a time equal
// to `started_at` still counts.
std::optional<Log> log(const fs::path& path, std::string_view label, std::uint64_t started_at) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return std::nullopt;
  auto modified = millis_of(own.st_mtim);
  if (!modified || *modified < started_at) return std::nullopt;

  // O_NOFOLLOW makes the open fail if the path has become a link since the check above.
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return std::nullopt;
  const int fd = file.get();
  const auto size = static_cast<std::size_t>(own.st_size);
  std::optional<std::string> bytes;
  if (label_has_head(label)) {
    bytes = read_at(fd, 0, kHeadTailBytes);
    if (bytes && size > kHeadTailBytes) {
      // The tail never starts inside the head. With 20,000 bytes it starts at 11,808 and the
      // middle is left out; with 10,000 it starts at 8192 instead of 1808, so no byte appears
      // twice.
      auto tail = read_at(fd, static_cast<off_t>(std::max(size - kHeadTailBytes, kHeadTailBytes)),
                          kHeadTailBytes);
      if (tail) {
        bytes->append(kOmittedMarker);
        bytes->append(*tail);
      } else {
        // A failed tail read discards the head too, rather than passing off half an excerpt as the
        // whole.
        bytes.reset();
      }
    }
  } else {
    // Of 20,000 bytes, the last 12,288 are read, starting at 7712; a smaller file is read from its
    // beginning.
    bytes = read_at(fd, static_cast<off_t>(size > kTailBytes ? size - kTailBytes : 0), kTailBytes);
  }
  if (!bytes) return std::nullopt;

  // A byte offset can fall in the middle of a character, so the lossy conversion has to come
  // before the steps that treat the excerpt as text.
  std::string text = assistant::automation::redact_receipt(base::utf8::lossy(*bytes));
  replace_all(text, home_folder_text(), "~");
  return Log{std::string(label), std::move(text), *modified};
}

std::optional<Report> prepare(state::AppState& state, std::string_view instance_id,
                              std::uint64_t started_at, std::optional<std::int32_t> code,
                              std::optional<std::string_view> launcher_message) {
  if (auto stops = state.stop_requested.lock()) {
    // Erasing uses the stop request up: a run the player ended gives no report, while the next run
    // of the same instance is judged normally.
    if ((*stops)->erase(std::string(instance_id)) > 0) return std::nullopt;
  }
  auto instance = state.instance(instance_id);
  if (!instance) return std::nullopt;

  std::vector<Log> logs;
  std::string redacted_message;
  if (launcher_message) {
    redacted_message = assistant::automation::redact_receipt(base::utf8::lossy(*launcher_message));
    // Placed first so that the rules try the launcher's own message before any file and the cut to
    // seven logs cannot remove it.
    logs.push_back({std::string(kLauncherCheckLabel), redacted_message, millis()});
  }
  for (Log& entry : gather_logs(state, *instance, started_at)) logs.push_back(std::move(entry));
  if (logs.size() > kMaxLogs) logs.resize(kMaxLogs);

  // Presence is proof enough, because log has already refused files older than the run.
  bool fresh_crash = std::ranges::any_of(logs, [](const Log& entry) {
    return entry.file.starts_with("crash-reports/") || entry.file.starts_with("hs_err");
  });
  // A clean exit gives no report, but an exit code of 0 beside a fresh crash file still does, and
  // so does an unknown exit code.
  if (!fresh_crash && !launcher_message && code && *code == 0) return std::nullopt;

  Report report;
  match_rules(logs, report);
  if (!report.findings.empty()) {
    // The first finding belongs to the highest ranked rule that matched, so it speaks for the
    // report.
    report.summary = report.findings.front().title + "。" + report.findings.front().detail;
  } else {
    report.summary = kNoFindingSummary;
    report.suggestions = {std::string(kNoFindingSuggestion)};
    // With no rule matching, the launcher's message says more than the general sentence. The
    // redacted copy is used, cut to 700 characters.
    if (launcher_message)
      report.summary = std::string(kLaunchCheckFailedPrefix) +
                       std::string(first_characters(redacted_message, kSummaryMessageCharacters));
  }
  report.token = base::new_uuid_v4();
  report.instance_id = instance_id;
  report.instance_name = instance->name;
  report.code = code;
  report.started_at = started_at;
  report.created_at = millis();
  report.title = launcher_message ? kLaunchFailedTitle : kGameEndedTitle;
  report.logs = std::move(logs);
  // Tells the AI analysis that these findings come from the local rules and may be sent along as
  // such.
  report.analysis_kind = "basic";
  return report;
}

// The report is stored before the event goes out, so a page reacting to the event can already look
// up its token. The event is sent even when the table could not be locked.
void publish(const state::App& app, const Report& report) {
  if (state::AppState* state = app.state()) {
    if (auto pending = state->failure_reports.lock()) {
      auto& table = **pending;
      table[report.token] = std::make_shared<const Report>(report);
      // One report is added per call, so removing the one with the earliest creation time makes up
      // for it. A reader that still shares the removed report keeps it alive.
      if (table.size() > kPendingReportLimit) {
        auto oldest = std::ranges::min_element(
            table, {}, [](const auto& entry) { return entry.second->created_at; });
        table.erase(oldest);
      }
    }
  }
  const services::UpdateRuntime* updates = app.update_runtime();
  // Without an update runtime, the launcher counts as running normally. In any other exit state
  // the window stays as it is.
  if (!updates || updates->exit_state() == services::UpdateRuntime::running)
    app.restore_main_window(true);
  app.emit(state::AppEvent::game_failure, report_value(report));
}

namespace {

// Entries are immutable and shared with readers: marking one replaces it.
void mark_delivered(std::shared_ptr<const Report>& entry) {
  auto marked = std::make_shared<Report>(*entry);
  marked->delivered = true;
  entry = std::move(marked);
}

}  // namespace

// Hands out one undelivered report per call, oldest first, and null once none is left. Marking
// happens under the same lock as the search, so two callers cannot be given the same report.
Result<json::value> game_error_pending(state::AppState& state) {
  auto pending = state.failure_reports.lock();
  if (!pending) return fail(std::string(kReportsUnavailable));
  // Points at the table's own slot and not at a copy of the pointer, so that mark_delivered
  // replaces the stored entry.
  std::shared_ptr<const Report>* oldest = nullptr;
  for (auto& [token, entry] : **pending)
    if (entry && !entry->delivered && (!oldest || entry->created_at < (*oldest)->created_at))
      oldest = &entry;
  if (!oldest) return json::value(nullptr);
  mark_delivered(*oldest);
  return report_value(**oldest);
}

Result<void> game_error_ack(state::AppState& state, std::string token) {
  auto pending = state.failure_reports.lock();
  if (!pending) return fail(std::string(kReportsUnavailable));
  // An unknown token is not an error, as the report may have been pushed out by newer ones;
  // acknowledging twice changes nothing further.
  if (auto found = (*pending)->find(token); found != (*pending)->end() && found->second)
    mark_delivered(found->second);
  return {};
}

}  // namespace assistant::failures
