#pragma once
// How the host writes the files of the data directory: state.json in its
// indented, sorted form, every other file compact, each through a private
// ".kestrove-save-" temporary beside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace engine {

inline constexpr std::string_view kTemporaryPrefix = ".kestrove-save-";

// Two-space indent, members in ascending byte order at every depth, whole
// numbers without a fraction, "<", ">" and "&" as \u003c, \u003e and \u0026,
// one final line feed.
std::string state_text(const json::value& document);
// The same for a document held as an object, with room for `size_hint`
// bytes made first (the size it had when read, say).
std::string state_text(const json::object& document, std::size_t size_hint);

// Compact, members in ascending byte order.
std::string compact(const json::value& value);

// The form of the host's other files: compact, members in ascending byte
// order, whole numbers without a fraction, "<", ">" and "&" as \u003c,
// \u003e and \u0026, no final line feed.
std::string compact_file(const json::value& value);

// Replaces `target` atomically: folders made with mode 0700, the bytes
// written to a ".kestrove-save-" file of mode 0600, flushed and renamed over
// the target. The temporary name never stays behind; on failure the target
// is unchanged and the answer is the system's error.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace engine
