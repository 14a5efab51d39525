/*
 * Reads and rewrites the settings files of a game instance, which hold one key and value per line,
 * separated by a colon in options and by an equals sign in properties. `text` loads a whole file
 * under a size limit, `value` and `prop` pick one key out of it, and `save` writes it back with
 * some keys replaced. On top of these, the video functions turn the stored numbers into the ranges
 * shown to the player and back again. `save` first asks `writable`, so the files of a running
 * instance are left alone.
 */
#include "core/game/launch/instance_settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/decimal.h"
#include "core/base/file_read.h"
#include "core/base/json_fields.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"

namespace fs = std::filesystem;

namespace game::launch::instance_content {
namespace {

constexpr std::string_view kNotUtf8 = "文件内容不是有效的 UTF-8";

// The lines of a settings text: split at LF, a CR before the LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text, so it has to outlive them. A final LF does not add an empty
  // line: "a\n" gives just "a".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR at the very end of the text, with no LF after it, belongs to the line and stays.
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The separator must follow the key at once, so "fov" does not match a line that starts with
// "fovEffectScale:". The size test comes first and keeps the index inside the line.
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
    auto decoded = base::utf8::decode(value.substr(at));
    at += decoded.length;
    // Bytes that are not valid UTF-8 become U+FFFD and are written as its escape.
    char32_t c = decoded.valid ? decoded.value : U'\uFFFD';
    if (c < 128 &&
        std::string_view(":= \\!#").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 33 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      // Above U+FFFF a character takes two escapes, a surrogate pair. U+1F600 leaves F600 after
      // the subtraction, whose upper bits give D83D and lower ten bits DE00.
      c -= 0x10000;
      append_code_unit(out, 0xD800 + (c >> 10));
      append_code_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_code_unit(out, c);
    }
  }
  return out;
}

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The code unit of four characters after "\u": four hex digits, or a plus
// sign and three (the number reader the files were written for takes a sign).
std::optional<char16_t> code_unit(const std::u32string& chars, std::size_t at) {
  // The caller must make sure that four characters exist from `at` on; `prop` does so before it
  // calls. "0041" and "+041" both give 0x41, and four hex digits at most fit a 16-bit unit
  // exactly.
  unsigned value = 0;
  std::size_t first = at;
  if (chars[at] == U'+') ++first;
  if (first == at + 4) return std::nullopt;
  for (std::size_t i = first; i < at + 4; ++i) {
    const int digit = hex_digit(chars[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<char16_t>(value);
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c > 0xFFFF) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Expects no surrogates, which `from_utf16` replaces beforehand. The size of the code point picks
// one to four bytes: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string from_utf16(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate directly followed by a low one is joined: D83D and DE00 give 1F600. The
    // extra step then skips the second half, which would otherwise be taken for a lone surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::optional<double> decimal(std::string_view text) {
  // `from_chars` takes no plus sign, so one is removed here; a second one makes the text invalid.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "1.5x" is refused. `from_chars` also reads "inf" and
  // "nan", which the finite test turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::uint32_t clamped(double value, double low, double high) {
  // Limiting comes before the cast, because converting a double that does not fit the integer type
  // is undefined. An infinite product of a huge stored number therefore ends at the upper limit.
  return static_cast<std::uint32_t>(std::clamp(std::round(value), low, high));
}

}  // namespace

// If the table of running games cannot be read, the answer is a refusal, since nobody can tell
// then whether the instance is running.
Result<void> writable(state::AppState& state, std::string_view instance_id) {
  auto table = state.running_games.lock();
  if (!table) return fail(std::string(state::kRunningStateUnreadable));
  if ((*table)->contains(std::string(instance_id))) return fail(std::string(kInstanceRunning));
  return {};
}

Result<std::string> text(const fs::path& root, std::string_view relative) {
  KS_TRY_ASSIGN(fs::path file, base::safe_relative(root, relative));
  struct stat info {};
  // A file that is not there reads as empty text and not as an error. Reading then gives the
  // defaults, and `save` starts from no lines.
  if (::stat(file.c_str(), &info) != 0) return std::string();
  // The size is tested before reading, so a huge file is turned down without being loaded.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsFileBytes)
    return fail(std::string(kSettingsFileTooLarge));
  auto read = base::read_file_up_to(file, kMaxSettingsFileBytes);
  if (!read) return fail(std::string(kSettingsUnreadablePrefix) + read.error());
  // The file may have grown since it was measured.
  if (!*read) return fail(std::string(kSettingsFileTooLarge));
  std::string content = std::move(**read);
  // `save` writes the whole text back, so content that is not valid UTF-8 stops here before
  // anything is rewritten.
  if (!base::utf8::valid(content))
    return fail(std::string(kSettingsUnreadablePrefix) + std::string(kNotUtf8));
  return content;
}

// The first matching line wins. No value means the key is absent, whereas a key with nothing after
// the colon gives an empty string.
std::optional<std::string> value(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text))
    if (line_of_key(line, key, ':'))
      return std::string(state::trim_white_space(line.substr(key.size() + 1)));
  return std::nullopt;
}

Result<void> save(state::AppState& state, const state::Instance& instance,
                  std::string_view relative, const Changes& changes, char separator) {
  // Runs before the file is even looked up, so a running instance fails with that reason and not
  // with one about the file.
  KS_TRY(writable(state, instance.id));
  KS_TRY_ASSIGN(fs::path file, base::safe_relative(instance.game_dir, relative));
  KS_TRY_ASSIGN(std::string current, text(instance.game_dir, relative));

  std::string out;
  for (std::string_view line : lines_of(current)) {
    bool changed = false;
    // Every line of a changed key is dropped, repeated ones too. An old line left above the new
    // one would win, as `value` and `prop` take the first match.
    for (const auto& change : changes)
      changed = changed || line_of_key(line, change.first, separator);
    if (changed) continue;
    // Other lines keep their order and text, but end in a plain LF from now on, because `lines_of`
    // has removed the CR.
    out.append(line);
    out.push_back('\n');
  }
  for (const auto& [key, raw] : changes) {
    out += key;
    out.push_back(separator);
    // Only properties values are escaped. With a colon the raw text goes out as it is, so the
    // caller must not pass a line break in it.
    out += separator == '=' ? escape_property(raw) : raw;
    out.push_back('\n');
  }
  return base::atomic_write(file, out);
}

// Reverses `escape_property`. An absent key and an empty value both give an empty string, so a
// caller cannot tell them apart here.
std::string prop(std::string_view text, std::string_view key) {
  std::optional<std::string_view> rest;
  for (std::string_view line : lines_of(text))
    if (line_of_key(line, key, '=')) {
      rest = line.substr(key.size() + 1);
      break;
    }
  if (!rest) return std::string();
  // Decoding to whole characters first lets the escape handling below count by character and not
  // by byte.
  std::u32string chars;
  for (std::size_t at = 0; at < rest->size();) chars.push_back(base::utf8::next(*rest, at));
  // Collected as UTF-16, because a character above U+FFFF is stored as two separate escapes that
  // `from_utf16` can join only once both are here.
  std::u16string units;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (chars[i] != U'\\' || i + 1 == chars.size()) {
      append_utf16(units, chars[i]);
      continue;
    }
    const char32_t next = chars[i + 1];
    // The backslash, the "u" and four more characters take positions i to i + 5, hence the bound
    // of i + 6.
    if (next == U'u' && i + 6 <= chars.size()) {
      if (auto unit = code_unit(chars, i + 2)) {
        units.push_back(*unit);
        // Five steps here and one from the loop pass the whole escape. If the digits are not
        // valid, the switch below handles the "u" like any other character.
        i += 5;
        continue;
      }
    }
    switch (next) {
      case U't':
        units.push_back(u'\t');
        break;
      case U'n':
        units.push_back(u'\n');
        break;
      case U'r':
        units.push_back(u'\r');
        break;
      case U'f':
        units.push_back(u'\f');
        break;
      default:
        append_utf16(units, next);
    }
    ++i;
  }
  return from_utf16(units);
}

Video video_from_options(std::string_view options_text, bool has_simulation) {
  auto read = [&](std::string_view key) { return value(options_text, key); };
  Video video;
  // A missing or unreadable fov stays 0, which the next step turns into 70 degrees.
  double fov = 0;
  if (auto stored = read("fov"))
    if (auto parsed = decimal(*stored)) fov = *parsed;
  // Values from -1 to 1 are taken as the stored scale: -1 is 30, 0 is 70 and 1 is 110 degrees.
  // Anything outside is taken as degrees already, so 90 stays 90 and 150 is cut to 110.
  video.fov = clamped(fov >= -1 && fov <= 1 ? 40 * fov + 70 : fov, 30, 110);
  video.render_distance = 8;
  if (auto stored = read("renderDistance"))
    if (auto parsed = base::parse_decimal<std::uint32_t>(*stored))
      video.render_distance = std::clamp<std::uint32_t>(*parsed, 2, 32);
  // Without this setting in the game version the field stays empty, which is different from
  // holding a default.
  if (has_simulation) {
    video.simulation_distance = 5;
    if (auto stored = read("simulationDistance"))
      if (auto parsed = base::parse_decimal<std::uint32_t>(*stored))
        video.simulation_distance = std::clamp<std::uint32_t>(*parsed, 5, 32);
  }
  // Stored gamma is a fraction: 0.75 shows as 75, and anything above 1 as 100. An absent or
  // unreadable value leaves 50.
  video.brightness = 50;
  if (auto stored = read("gamma"))
    if (auto parsed = decimal(*stored)) video.brightness = clamped(*parsed * 100, 0, 100);
  return video;
}

Result<Video> options(const fs::path& game_dir, bool has_simulation) {
  KS_TRY_ASSIGN(std::string content, text(game_dir, "options.txt"));
  return video_from_options(content, has_simulation);
}

Changes video_changes(const Video& video, bool has_simulation) {
  Changes changes;
  // The reverse of the scale in `video_from_options`: 90 degrees become 0.5 and 30 become -1. The
  // cast makes this floating-point arithmetic, so 71 gives 0.025 and is not cut to a whole number.
  changes.emplace_back("fov", shortest_decimal((static_cast<double>(video.fov) - 70) / 40));
  changes.emplace_back("renderDistance", std::to_string(video.render_distance));
  // A caller that left the simulation distance empty gets 8 written.
  if (has_simulation)
    changes.emplace_back("simulationDistance",
                         std::to_string(video.simulation_distance.value_or(8)));
  changes.emplace_back("gamma", shortest_decimal(static_cast<double>(video.brightness) / 100));
  return changes;
}

std::string shortest_decimal(double value) {
  // Fixed notation writes no exponent, so the largest double needs 309 digits, which fit here.
  // Without a precision, to_chars gives the shortest text that reads back as the same number.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  std::string text(buffer, end);
  // Negative zero would print with a sign, so it is written as a plain 0.
  return text == "-0" ? "0" : text;
}

// Accepts two shapes: an array of exactly four elements in the order fov, render distance,
// simulation distance, brightness, or an object with named members. In both, the simulation
// distance may be null and then stays empty; in the object it may also be absent.
Result<Video> video_from_value(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Video";
  const base::Context context;
  Video video;
  if (const json::array* values = value.if_array()) {
    if (values->size() < 4)
      return fail("invalid length " + std::to_string(values->size()) + ", expected " +
                  std::string(kRecord) + " with 4 elements");
    if (values->size() > 4)
      return fail("invalid length " + std::to_string(values->size()) +
                  ", expected fewer elements in array");
    KS_TRY(base::read(context, (*values)[0], video.fov));
    KS_TRY(base::read(context, (*values)[1], video.render_distance));
    if (!(*values)[2].is_null()) {
      std::uint32_t distance = 0;
      KS_TRY(base::read(context, (*values)[2], distance));
      video.simulation_distance = distance;
    }
    KS_TRY(base::read(context, (*values)[3], video.brightness));
    return video;
  }
  const json::object* members = value.if_object();
  if (!members) return fail(context.mismatch(value, kRecord));
  // These flags record which members were seen, because the value in `video` cannot show whether
  // it was read or left as it was. Members with other names are skipped.
  bool fov = false, render = false, brightness = false;
  for (const auto& member : *members) {
    const std::string_view key = member.key();
    if (key == "fov") {
      KS_TRY(base::read(context, member.value(), video.fov));
      fov = true;
    } else if (key == "render_distance") {
      KS_TRY(base::read(context, member.value(), video.render_distance));
      render = true;
    } else if (key == "brightness") {
      KS_TRY(base::read(context, member.value(), video.brightness));
      brightness = true;
    } else if (key == "simulation_distance" && !member.value().is_null()) {
      std::uint32_t distance = 0;
      KS_TRY(base::read(context, member.value(), distance));
      video.simulation_distance = distance;
    }
  }
  // If several members are missing, the error names the first in this fixed order, whatever order
  // the input had.
  if (!fov) return fail(context.missing(value, "fov", kRecord));
  if (!render) return fail(context.missing(value, "render_distance", kRecord));
  if (!brightness) return fail(context.missing(value, "brightness", kRecord));
  return video;
}

}  // namespace game::launch::instance_content
