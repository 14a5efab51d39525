#pragma once
// Terracotta's room codes ("U/" and four groups of four) and the launcher's
// enhanced-direct invitation codes ("VLT1-") that carry one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace multiplayer::terracotta {

inline constexpr std::string_view kCodePrefix = "VLT1-";
inline constexpr std::string_view kRoomAlphabet = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::uint64_t kCodeValidity = 28800;
inline constexpr std::uint64_t kCodeValidityMargin = 29100;
inline constexpr std::size_t kCodeBytes = 2048;
inline constexpr std::size_t kVersionBytes = 80;

inline constexpr std::string_view kRoomShape = "陶瓦房间码格式无效，请完整复制 U/ 开头的房间码。";
inline constexpr std::string_view kRoomSeparators = "陶瓦房间码格式无效。";
inline constexpr std::string_view kRoomCharacters = "陶瓦房间码包含无效字符。";
inline constexpr std::string_view kRoomChecksum = "陶瓦房间码校验失败，请重新复制。";
inline constexpr std::string_view kCodeTooLong = "增强直连联机码过长。";
inline constexpr std::string_view kCodeEncoding = "增强直连联机码编码无效。";
inline constexpr std::string_view kCodeContent = "增强直连联机码内容无效。";
inline constexpr std::string_view kCodeExpired =
    "增强直连联机码已过期或版本无效，请让房主重新创建。";

// Whether a pasted code is one of Terracotta's (a "VLT1-" code or a room).
bool accepts_code(std::string_view text);

Result<std::string> normalize_room(std::string_view text);

// "VLT1-" + the unpadded URL-safe base64 of {"v":1,"room","expires","version"}.
Result<std::string> encode_code(std::string_view room, std::string_view version,
                                std::uint64_t expires);

// What a joiner takes from a pasted Terracotta code.
struct Invite {
  std::string room;                    // normalised
  std::uint64_t expires = 0;           // Unix seconds
  std::optional<std::string> version;  // none for a bare room code
};

// Reads a trimmed or untrimmed pasted code at the wall-clock time `now`.
Result<Invite> decode_code(std::string_view text, std::uint64_t now);

}  // namespace multiplayer::terracotta
