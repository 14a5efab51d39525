/*
 * Reads and rewrites line-based settings files inside an instance's game folder. Reading yields
 * the whole text, from which one value can be picked by its key. Saving first refuses an instance
 * found in the running table, then reads the current text through the same checks as a plain read,
 * drops the lines of the changed keys, appends the new ones and hands the result to a single
 * write. A file that is too large or not UTF-8 therefore stops a save before anything is written.
 */
#include "core/content/instance_settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/state/app_state.h"
#include "core/state/file_read.h"
#include "core/state/paths.h"
#include "core/state/utf8.h"

namespace fs = std::filesystem;

namespace instance_content {
namespace {

constexpr std::string_view kNotUtf8 = "文件内容不是有效的 UTF-8";

// The lines of a settings text: split at LF, a CR before the LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR at the very end with no LF after it belongs to the line and stays: "a\r\nb\r" gives "a"
    // and "b\r".
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The size test comes first so that reading the separator stays inside the line. Requiring the
// separator keeps "fov" from matching "fovScale:1".
bool line_of_key(std::string_view line, std::string_view key, char separator) {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == separator;
}

void append_code_unit(std::string& out, char32_t unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
  out += buffer;
}

// A properties value, one UTF-16 code unit at a time.
std::string escape_property(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    auto decoded = utf8::decode(value.substr(at));
    at += decoded.length;
    char32_t c = decoded.valid ? decoded.value : U'\uFFFD';
    // The range test must come before the narrowing cast: U+013A would otherwise shrink to 0x3A
    // and be taken for a colon.
    if (c < 128 &&
        std::string_view(":= \\!#").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 33 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      c -= 0x10000;
      append_code_unit(out, 0xD800 + (c >> 10));
      append_code_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_code_unit(out, c);
    }
  }
  return out;
}

}  // namespace

Result<void> writable(AppState& state, std::string_view instance_id) {
  // A table that can't be locked is an error, so an unknown state doesn't pass as "not running".
  auto table = state.running_games.lock();
  if (!table) return fail(std::string(kRunningTableBroken));
  if ((*table)->contains(std::string(instance_id))) return fail(std::string(kInstanceRunning));
  return {};
}

Result<std::string> text(const fs::path& root, std::string_view relative) {
  KS_TRY_ASSIGN(fs::path file, model::safe_relative(root, relative));
  struct stat info {};
  // Any failed stat counts as an empty text, which lets a first save start from nothing.
  if (::stat(file.c_str(), &info) != 0) return std::string();
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsFileBytes)
    return fail(std::string(kSettingsFileTooLarge));
  auto read = model::read_file_up_to(file, kMaxSettingsFileBytes);
  if (!read) return fail(std::string(kSettingsUnreadablePrefix) + read.error());
  // The file may have grown since it was measured.
  if (!*read) return fail(std::string(kSettingsFileTooLarge));
  std::string content = std::move(**read);
  if (!utf8::valid(content))
    return fail(std::string(kSettingsUnreadablePrefix) + std::string(kNotUtf8));
  return content;
}

std::optional<std::string> value(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text))
    if (line_of_key(line, key, ':'))
      return std::string(model::trim_white_space(line.substr(key.size() + 1)));
  return std::nullopt;
}

Result<void> save(AppState& state, const model::Instance& instance, std::string_view relative,
                  const Changes& changes, char separator) {
  KS_TRY(writable(state, instance.id));
  KS_TRY_ASSIGN(fs::path file, model::safe_relative(instance.game_dir, relative));
  KS_TRY_ASSIGN(std::string current, text(instance.game_dir, relative));

  std::string out;
  for (std::string_view line : lines_of(current)) {
    bool changed = false;
    for (const auto& change : changes)
      changed = changed || line_of_key(line, change.first, separator);
    // Each old line of a changed key goes, duplicates included, so the key ends up once, at the
    // end.
    if (changed) continue;
    out.append(line);
    out.push_back('\n');
  }
  for (const auto& [key, raw] : changes) {
    out += key;
    out.push_back(separator);
    // Only '=' files get the properties escapes; with another separator the value is written as
    // given.
    out += separator == '=' ? escape_property(raw) : raw;
    out.push_back('\n');
  }
  return model::atomic_write(file, out);
}

}  // namespace instance_content
