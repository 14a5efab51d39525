/*
 * Starts a Terracotta daemon, proves that the published loopback port belongs to it, and talks to
 * it over HTTP. start_process takes the permit, installs and spawns the program, then polls the
 * lock file until owns_api_port confirms the port and "/meta" and "/state/" give the expected
 * answers. The resulting OwnedProcess carries the permit, the child's id, the API base and the
 * client. Ending relies on one order: the leader stays uncollected while its group is killed, and
 * the destructor collects it last.
 */
#include "core/multiplayer/terracotta_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <thread>

#include "core/base/decimal.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/jobs/tasks.h"
#include "core/net/http_request.h"
#include "core/process/child_process.h"
#include "core/state/app.h"
#include "platform/file_descriptor.h"
#include "platform/platform_identity.h"
#include "platform/spawn.h"

namespace multiplayer::terracotta {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long a drop waits for the killed child before leaving it to a
// background reaper.
constexpr std::chrono::milliseconds kReapWait{500};

constexpr std::string_view kMetaPath = "/meta";
constexpr std::string_view kStatePath = "/state/";
// Terracotta's own spelling of its idle state's path.
constexpr std::string_view kIdlePath = "/state/ide";

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// application/x-www-form-urlencoded: letters, digits and "*-._" as they
// are, a space as "+", every other byte as %XX.
void append_form(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and index
  // kHex out of range.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then the low one: "/" is 0x2F, so 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Without its dashes the UUID is 32 hex digits, used as the name of one start's runtime folder.
std::string random_folder_id() {
  std::string id = base::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// The port after the last ":" of the API base: an unsigned 16-bit decimal
// number, a leading "+" allowed.
std::optional<std::uint16_t> base_port(std::string_view base) {
  // The last colon is wanted, because the one after "http" comes first.
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = base.substr(colon + 1);
  return base::parse_decimal<std::uint16_t>(digits);
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ignored;
  // With the error redirected, a wait that is cut short ends the pause early instead of throwing
  // into the caller.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::optional<std::uint16_t> port_of(std::string_view content) {
  if (content.size() != 2) return std::nullopt;
  // The first byte is the high one: 0x9C 0x40 is 156 * 256 + 64 = 40000. The casts to unsigned
  // char keep bytes above 0x7F from being sign-extended into a wrong number.
  const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(content[0]) << 8) |
                                               static_cast<unsigned char>(content[1]));
  if (port == 0) return std::nullopt;
  return port;
}

std::optional<std::uint16_t> read_port(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. The checks that
  // follow use the open descriptor, so they judge the very file that is read, even if the path is
  // replaced meanwhile.
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > static_cast<off_t>(kPortFileBytes))
    return std::nullopt;
  // The buffer bounds the read by itself, should the file grow after fstat; whatever arrives,
  // port_of accepts exactly two bytes.
  char buffer[kPortFileBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    // A read may return fewer bytes than asked for, so the loop runs until the end of the file or
    // a full buffer.
    const ssize_t read = platform::retry_on_eintr(
        [&] { return ::read(file.get(), buffer + got, sizeof buffer - got); });
    if (read < 0) return std::nullopt;
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return port_of(std::string_view(buffer, got));
}

Result<net::Client> http_client() {
  net::ClientConfig config;
  config.user_agent = std::string(net::kUserAgent);
  config.request_timeout = kRequestLimit;
  // A redirect is thus not followed, and get refuses its 3xx status like any other outside 200 to
  // 299.
  config.redirects = net::Redirects::kNever;
  net::Builder builder(std::move(config));
  builder.without_proxy();
  return builder.build();
}

// The views and the query are read before the first suspension, while the URL is built. An
// awaitable does not start until it is awaited, so the arguments have to live until then.
asio::awaitable<Result<json::value>> get(std::string_view base, std::string_view path,
                                         const Query& query, net::Client client) {
  std::string url = std::string(base) + std::string(path);
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    append_form(url, query[i].first);
    url += '=';
    append_form(url, query[i].second);
  }
  struct Answer {
    std::optional<long> status;
    std::string body;
    bool too_large = false;
  };
  // Shared with both callbacks, so the answer outlives this frame if the request still holds them.
  auto answer = std::make_shared<Answer>();
  net::Request request;
  request.url = std::move(url);
  request.total_limit = kRequestLimit;
  request.on_head = [answer](const net::Response& head) -> Result<void> {
    answer->status = head.status;
    if (head.status < 200 || head.status > 299) return refuse(kRefused);
    return {};
  };
  request.on_body = [answer](std::string_view piece) -> Result<net::Flow> {
    // Tested before appending, so the body stays within 65536 bytes; exactly that many still pass.
    if (answer->body.size() + piece.size() > kAnswerBytes) {
      answer->too_large = true;
      return refuse(kAnswerTooLarge);
    }
    answer->body.append(piece);
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(std::move(client), std::move(request));
  // The order picks the sentence. Without a status nothing answered, for instance when the time
  // ran out before the head. The status and size refusals come from our own callbacks and can make
  // the outcome fail too, so they are looked at before a failed outcome is called a broken answer.
  if (!answer->status) co_return refuse(kNoAnswer);
  if (*answer->status < 200 || *answer->status > 299) co_return refuse(kRefused);
  if (answer->too_large) co_return refuse(kAnswerTooLarge);
  if (!outcome) co_return refuse(kAnswerBroken);
  if (answer->body.empty()) co_return json::value(nullptr);
  auto parsed = base::parse_tolerant(answer->body);
  if (!parsed) co_return refuse(kAnswerNotJson);
  co_return std::move(*parsed);
}

std::string exception(const json::value& answer) {
  const json::value* type = json::member(answer, "type");
  const auto number = type ? json::as_uint(*type) : std::nullopt;
  // The type has to be stored as an integer: a floating-point 1.0 counts as invalid even if
  // as_uint would convert it.
  if (!number || !(type->is_uint64() || type->is_int64())) return std::string(kSessionInvalid);
  switch (*number) {
    case 0:
    case 1:
      return std::string(kNoDirect);
    case 2:
    case 3:
      return std::string(kNetworkExited);
    case 4:
      return std::string(kLanPortClosed);
  }
  return std::string(kSessionInvalid);
}

void progress(const state::App& app, std::string_view instance, std::string_view job,
              std::string_view message) {
  json::object payload;
  payload["instance"] = instance;
  payload["job"] = job;
  payload["message"] = message;
  app.emit(state::AppEvent::multiplayer_peer_progress, payload);
  if (!job.empty()) jobs::progress(app, job, message, 0, 1, false, std::nullopt);
}

std::string_view lsof_path() {
  return platform::this_platform().lsof_program;
}

// Asks lsof for TCP sockets listening on the port and held by the pid; "-a" requires both
// conditions at once. This blocks for up to kOwnershipLimit, so the coroutines here run it through
// base::blocking. Whatever goes wrong counts as not owned.
bool owns_api_port(pid_t pid, std::uint16_t port) {
  if (pid <= 0) return false;
  process::RunOptions options;
  // One byte above the limit, so that output of exactly 4096 bytes can be told from output that
  // was longer.
  options.capture_cap = kOwnershipOutputBytes + 1;
  const process::CapturedRun run = process::run_captured(
      {std::string(lsof_path()), "-nP", "-a", "-p", std::to_string(pid),
       "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpn"},
      std::chrono::duration_cast<std::chrono::milliseconds>(kOwnershipLimit), options);
  // lsof also exits with a nonzero status when it finds no match, so a plain "not listening" ends
  // here too.
  if (!run.started || run.timed_out || !run.exited || run.exit_code != 0 ||
      run.standard_output.size() > kOwnershipOutputBytes || !base::utf8::valid(run.standard_output))
    return false;
  // "-F" output puts each field on its own line behind a letter, "p" for the process id. Whole
  // lines are compared, so "p12" does not match "p123".
  const std::string wanted = "p" + std::to_string(pid);
  std::string_view rest = run.standard_output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

OwnedProcess::OwnedProcess(StartPermit permit, std::optional<LanMonitor> monitor)
    : permit_(std::move(permit)), monitor_(std::move(monitor)) {}

// The source is left with pid 0, reaped and no folder, so its destructor signals, removes and
// collects nothing. The folder is cleared explicitly because a moved-from path may hold any value.
OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : permit_(std::move(other.permit_)),
      monitor_(std::move(other.monitor_)),
      pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      api_base_(std::move(other.api_base_)),
      runtime_folder_(std::move(other.runtime_folder_)),
      client_(std::move(other.client_)) {
  other.runtime_folder_.clear();
}

// A negative id signals the whole group, which works because the child was spawned as its group's
// leader. The guard matters for pid 0 as well: kill(0) would hit this program's own group.
void OwnedProcess::kill_group() const {
  // Only while the leader is not collected: until then its id, and so its
  // group's, cannot name anyone else's process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
}

OwnedProcess::~OwnedProcess() {
  kill_group();
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  if (!runtime_folder_.empty()) {
    // The error code overload keeps a missing file from throwing out of a destructor. Only
    // port.json goes; the folder stays.
    std::error_code ignored;
    std::filesystem::remove(runtime_folder_ / "port.json", ignored);
  }
  // Anything the child started meanwhile goes with the group too.
  kill_group();
  if (pid_ > 0 && !reaped_) {
    // Polls every 2 ms, so dropping a record can hold its thread for about 500 ms.
    const auto until = Clock::now() + kReapWait;
    int status = 0;
    while (true) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      // 0 means the child is still running. An error other than EINTR, such as ECHILD, means there
      // is nothing left to collect.
      if (got == pid_ || (got < 0 && errno != EINTR)) break;
      if (Clock::now() >= until) {
        platform::reap_in_background(pid_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
  }
}

Result<bool> OwnedProcess::exited() {
  // A record without a child counts as ended, so check and set_state refuse on it.
  if (pid_ <= 0) return true;
  // Looked at without collecting it: the ended leader keeps its group's id
  // reserved until the drop has stopped the group.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // An interrupted look proves nothing, so the child counts as running and the caller's next
    // look decides.
    if (errno == EINTR) return false;
    return fail(base::last_os_error());
  }
  // With WNOHANG, waitid also succeeds when nothing has ended, and then si_pid stays 0 from the
  // initialisation above.
  return info.si_pid == pid_;
}

Result<void> OwnedProcess::check(const base::CancelFlag& cancel, bool check_lan,
                                 std::uint16_t port) {
  KS_TRY(cancelled(cancel));
  KS_TRY_ASSIGN(const bool ended, exited());
  if (ended) return refuse(kExited);
  // Without a monitor the LAN part passes silently, even when check_lan is set.
  if (check_lan && monitor_) KS_TRY(monitor_->check(port, true));
  return {};
}

// Ownership is proven again for each request, since the child may have ended and another process
// may have taken its port. A record without an API base stops at kBadPort, before client_ is
// dereferenced.
asio::awaitable<Result<void>> OwnedProcess::set_state(std::string_view path, const Query& query) {
  KS_CO_TRY_ASSIGN(const bool ended, exited());
  if (ended) co_return refuse(kNotOurs);
  const auto port = base_port(api_base_);
  if (!port) co_return refuse(kBadPort);
  // Captures copies rather than the record, so the blocking work does not touch its members.
  auto proof = [pid = pid_, port = *port] { return owns_api_port(pid, port); };
  if (!co_await base::blocking(std::move(proof))) co_return refuse(kNotOurs);
  KS_CO_TRY(co_await get(api_base_, path, query, *client_));
  co_return Result<void>();
}

// The request for the idle state is a courtesy whose result is dropped; the kill follows either
// way. The child is not collected here, so reaped_ stays false and the destructor still has to do
// it.
asio::awaitable<void> OwnedProcess::finish(const std::atomic<bool>& abort) {
  const auto ended = exited();
  if (!abort && ended && !*ended && !api_base_.empty())
    (void)co_await set_state(kIdlePath, kNoQuery);
  kill_group();
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  const auto until = Clock::now() + kFinishWait;
  while (Clock::now() < until && !abort) {
    const auto gone = exited();
    // A state that cannot be read ends the wait as well, as more polling would not help.
    if (!gone || *gone) break;
    co_await pause(std::chrono::milliseconds(10));
  }
}

asio::awaitable<Result<OwnedProcess>> start_process(const std::filesystem::path& data_dir,
                                                    net::Client download_client,
                                                    base::CancelFlag cancel,
                                                    std::optional<LanMonitor> monitor,
                                                    const Manifest& manifest) {
  // The permit moves into the record and lives as long as it does, so a second start meanwhile
  // gets kBusy.
  auto permit = StartPermit::try_take();
  if (!permit) co_return refuse(kBusy);
  // From here every way out drops the record, which ends what it holds.
  OwnedProcess process(std::move(*permit), std::move(monitor));
  KS_CO_TRY(ensure_no_external());
  KS_CO_TRY_ASSIGN(
      const std::filesystem::path executable,
      co_await install(data_dir, download_client, cancel, process.lan_monitor(), manifest));
  KS_CO_TRY(preparation_check(cancel, process.lan_monitor()));
  // Asked again because an outside Terracotta may have been started while the install was running.
  KS_CO_TRY(ensure_no_external());
  const auto runtime = data_dir / "components" / "terracotta" / "runtime";
  KS_CO_TRY(private_dir(runtime));
  process.runtime_folder_ = runtime / random_folder_id();
  KS_CO_TRY(private_dir(process.runtime_folder_));

  if (!executable.has_parent_path()) co_return refuse(kNoFolder);
  // own_process_group makes the child's pid its group's id too, which kill_group depends on.
  platform::SpawnRequest request{.program = executable.string(),
                                 .arguments = {"--daemon"},
                                 .working_dir = executable.parent_path(),
                                 .own_process_group = true};
  auto spawned = platform::spawn(request);
  if (!spawned) co_return refuse(kNotStarted);
  if (spawned->pid <= 0) co_return refuse(kNoPid);
  // Recorded straight after the spawn: from here each early return makes the destructor kill and
  // collect the child.
  process.pid_ = spawned->pid;
  process.reaped_ = false;

  auto client = http_client();
  if (!client) co_return fail(std::move(client).error());
  process.client_ = std::move(*client);

  const auto deadline = Clock::now() + kStartLimit;
  // A missing or malformed lock file, a port that is not the child's and a failed "/meta" all lead
  // to another round. A wrong version, a failed "/state/" request or a state other than "waiting"
  // ends the start at once.
  while (true) {
    KS_CO_TRY(cancelled(cancel));
    KS_CO_TRY_ASSIGN(const bool ended, process.exited());
    if (ended) co_return refuse(kExitedAtStart);
    KS_CO_TRY_ASSIGN(const std::filesystem::path lock, global_lock());
    auto read = [lock] { return read_port(lock); };
    if (const auto port = co_await base::blocking(std::move(read))) {
      const std::string base = "http://127.0.0.1:" + std::to_string(*port);
      auto proof = [pid = process.pid_, port = *port] { return owns_api_port(pid, port); };
      // Proven before the first request, so a stale lock file cannot lead to questions on another
      // process's port.
      if (co_await base::blocking(std::move(proof))) {
        process.api_base_ = base;
        if (auto meta = co_await get(base, kMetaPath, kNoQuery, *process.client_)) {
          if (json::text_member(*meta, "version") != kVersion ||
              json::text_member(*meta, "easytier_version") != kEasyTierVersion)
            co_return refuse(kWrongVersion);
          KS_CO_TRY_ASSIGN(const json::value state,
                           co_await get(base, kStatePath, kNoQuery, *process.client_));
          if (json::text_member(state, "state") != "waiting") co_return refuse(kNotIdle);
          co_return std::move(process);
        }
      }
    }
    // Tested after an attempt, so at least one is made, and the start can outlast kStartLimit by
    // the length of one round.
    if (Clock::now() >= deadline) co_return refuse(kStartTimedOut);
    co_await pause(kStartPoll);
  }
}

}  // namespace multiplayer::terracotta
