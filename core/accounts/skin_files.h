#pragma once
// Reading the small files of skins: every read opens the path once, without
// following a symbolic link and without waiting on a FIFO, takes type and
// size from that open handle and reads at most one byte past its cap. The
// callers turn the three ways it can fail into their own sentences.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/json.h"

namespace accounts {

inline constexpr std::size_t kProfileCap = 65'536;

struct FileRead {
  enum class Failure {
    none,
    cannot_open,  // the entry cannot be opened (missing, no permission); `error` says why
    not_plain,    // a link, folder, device, FIFO, or more than the cap
    read_failed,  // reading failed; `error` says why
  };
  Failure failure = Failure::none;
  std::string error;  // the system's text
  std::string bytes;
  bool ok() const { return failure == Failure::none; }
};

FileRead read_capped(const std::filesystem::path& path, std::size_t cap);

// "skins/profile.json" as an object: a missing, oversized, unreadable or
// unparsable file, or another JSON value, is an empty object.
json::object read_profile(const std::filesystem::path& data_dir);

// The model a profile names: "slim" only when it says so.
std::string profile_model(const json::object& profile);

// "data:image/png;base64," and the bytes in base64.
std::string png_data_url(std::string_view png);

// A new random id of 32 lower-case hexadecimal digits.
std::string new_skin_id();

// Whether the entry exists, following links as a plain metadata read does.
bool exists(const std::filesystem::path& path);

}  // namespace accounts
