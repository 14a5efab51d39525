/*
 * Reads the last bytes of a log through one descriptor, repairs them to valid UTF-8, and filters
 * credentials before the text enters the JSON. The size and time reported come from the same open
 * file as the text.
 */
#include "core/content/advice/log_tail.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/assistant/automation/credential_redaction.h"
#include "core/base/utf8.h"
#include "platform/file_descriptor.h"

namespace content::advice {

std::string filtered_log_text(std::string_view text) {
  // The game's command line carries the session token as a plain value
  // (opaque for external-server accounts, in lists as "--accessToken, x"),
  // which no generic credential shape catches.
  static const RE2 session_token(
      R"re((?i)(--accessToken[\s,:=]+|accessToken\s*[=:]\s*)[^\s,;&\]\)"']+)re");
  // The first group puts the key back, so "accessToken=f00dfeed&x=1" keeps its key and "&x=1" and
  // loses only the value.
  const std::string keep_key =
      std::string("\\1") + std::string(assistant::automation::kRedactedCredential);
  std::string current(text);
  RE2::GlobalReplace(&current, session_token, keep_key);
  return assistant::automation::redact_receipt(current);
}

Result<json::value> tail(const std::filesystem::path& path, std::string_view label) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(std::string(kLogUnreadable));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(base::os_error_text(errno));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // A file of 20,000 bytes is read from offset 11,808; one of 8,192 or less is read from the
  // start.
  const off_t start = size > kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
  if (::lseek(file.get(), start, SEEK_SET) < 0) return fail(base::os_error_text(errno));
  std::string bytes(kTailBytes, '\0');
  std::size_t filled = 0;
  // A read may return less than asked, so the loop goes on until the buffer is full or the file
  // ends, and an interrupted read is retried.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(base::os_error_text(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Drops the unused zero bytes, which would otherwise show up in the text of a short log.
  bytes.resize(filled);

  json::value modified = nullptr;
  if (info.st_mtim.tv_sec >= 0) modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  // The flag has its own threshold: a log of 10,000 bytes is cut to 8,192 yet reports false. A
  // character split by the cut shows as U+FFFD.
  return json::object{{"file", label},
                      {"modified", std::move(modified)},
                      {"tail_only", size > kTailOnlyAbove},
                      {"text", filtered_log_text(base::utf8::lossy(bytes))}};
}

}  // namespace content::advice
