#pragma once
// The one thing the launcher reads from a binary property list: the text
// stored under a key of its top-level dictionary, as the system's web
// location files keep their address. Every offset, count and size is
// checked against the buffer before it is used.

#include <optional>
#include <string>
#include <string_view>

namespace content::packs {

inline constexpr std::string_view kBinaryPropertyListMagic = "bplist00";

// The text value of `key` in the top-level dictionary of `bytes`, in UTF-8;
// none when the list is malformed, its top object is no dictionary, or the
// key is missing or holds no text.
std::optional<std::string> binary_property_list_text(std::string_view bytes, std::string_view key);

}  // namespace content::packs
