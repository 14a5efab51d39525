/*
 * Looks up one text value in a binary property list without building the whole tree. The trailer
 * at the end of the buffer is checked first, because it gives the place of the offset table and
 * the widths used everywhere else. The reader then goes from the top object to its dictionary,
 * compares the keys one after another and decodes the value of the first match. Malformed data on
 * that path ends in an empty result, not an error text.
 */
#include "core/content/packs/binary_property_list.h"

#include <cstdint>
#include <vector>

namespace content::packs {
namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;
// A dictionary bigger than this is not a web location file.
constexpr std::uint64_t kMaxEntries = 4096;

struct Trailer {
  unsigned offset_size = 0;
  unsigned ref_size = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top_object = 0;
  std::uint64_t offset_table = 0;
};

// The bounds test subtracts from the buffer size instead of adding to the position, so a huge
// position can't wrap around and pass.
std::optional<std::uint64_t> big_endian(std::string_view bytes, std::uint64_t at, unsigned width) {
  if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width)
    return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Relies on a trailer that read_trailer has accepted: widths of 1 to 8 and an offset table that
// fits before the trailer.
class Reader {
 public:
  Reader(std::string_view bytes, Trailer trailer) : bytes_(bytes), trailer_(trailer) {}

  // Where object `index` begins, inside the object area.
  std::optional<std::uint64_t> object_offset(std::uint64_t index) const {
    if (index >= trailer_.object_count) return std::nullopt;
    auto offset = big_endian(bytes_, trailer_.offset_table + index * trailer_.offset_size,
                             trailer_.offset_size);
    // An object must start after the header and before the offset table, so an offset can't lead
    // into the table or the trailer.
    if (!offset || *offset < kHeaderSize || *offset >= trailer_.offset_table) return std::nullopt;
    return offset;
  }

  // The marker's count, with the follow-on integer for counts of 15 and up.
  // `at` moves past the marker and the count.
  std::optional<std::uint64_t> count(std::uint64_t& at) const {
    auto marker = big_endian(bytes_, at, 1);
    if (!marker) return std::nullopt;
    ++at;
    std::uint64_t low = *marker & 0x0F;
    if (low != 0x0F) return low;
    auto int_marker = big_endian(bytes_, at, 1);
    if (!int_marker || (*int_marker & 0xF0) != 0x10) return std::nullopt;
    // The low four bits are a power of two: bytes 5F 10 14 mean a width of 1 and a count of 20,
    // and the position moves by 3. Widths above 8 are refused by big_endian.
    unsigned width = 1u << (*int_marker & 0x0F);
    auto value = big_endian(bytes_, at + 1, width);
    if (!value) return std::nullopt;
    at += 1 + width;
    return value;
  }

  // The text of object `index` (ASCII or UTF-16 string) in UTF-8.
  std::optional<std::string> text(std::uint64_t index) const {
    auto at = object_offset(index);
    if (!at) return std::nullopt;
    auto marker = big_endian(bytes_, *at, 1);
    if (!marker) return std::nullopt;
    std::uint64_t position = *at;
    auto length = count(position);
    if (!length) return std::nullopt;
    const std::uint64_t end = trailer_.offset_table;
    if ((*marker & 0xF0) == 0x50) {
      if (position > end || *length > end - position) return std::nullopt;
      std::string out(bytes_.substr(position, *length));
      for (unsigned char c : out)
        if (c >= 0x80) return std::nullopt;
      return out;
    }
    if ((*marker & 0xF0) == 0x60) {
      // Counts are in 16-bit units, and dividing the room by two avoids overflow from doubling a
      // huge count.
      if (position > end || *length > (end - position) / 2) return std::nullopt;
      return utf16_to_utf8(position, *length);
    }
    return std::nullopt;
  }

  std::optional<std::string> dictionary_text(std::string_view key) const {
    auto at = object_offset(trailer_.top_object);
    if (!at) return std::nullopt;
    auto marker = big_endian(bytes_, *at, 1);
    if (!marker || (*marker & 0xF0) != 0xD0) return std::nullopt;
    std::uint64_t position = *at;
    auto entries = count(position);
    if (!entries || *entries > kMaxEntries) return std::nullopt;
    // All key references come first, then all value references. With 3 entries and one-byte
    // references, key 1 is at position + 1 and its value at position + 4. The entry limit above
    // keeps this product small.
    const std::uint64_t refs_end = position + 2 * *entries * trailer_.ref_size;
    if (refs_end > trailer_.offset_table) return std::nullopt;
    for (std::uint64_t i = 0; i < *entries; ++i) {
      auto key_ref = big_endian(bytes_, position + i * trailer_.ref_size, trailer_.ref_size);
      if (!key_ref) return std::nullopt;
      auto name = text(*key_ref);
      // A key that can't be read as text is skipped, so it doesn't spoil the search for the
      // others.
      if (!name || *name != key) continue;
      auto value_ref =
          big_endian(bytes_, position + (*entries + i) * trailer_.ref_size, trailer_.ref_size);
      if (!value_ref) return std::nullopt;
      return text(*value_ref);
    }
    return std::nullopt;
  }

 private:
  // The unchecked dereferences depend on text() having made sure that all the units lie before the
  // offset table.
  std::optional<std::string> utf16_to_utf8(std::uint64_t at, std::uint64_t units) const {
    std::string out;
    for (std::uint64_t i = 0; i < units; ++i) {
      char32_t c = static_cast<char32_t>(*big_endian(bytes_, at + 2 * i, 2));
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= units) return std::nullopt;
        char32_t low = static_cast<char32_t>(*big_endian(bytes_, at + 2 * (i + 1), 2));
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired half refuses
        // the whole string.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return std::nullopt;
      }
      append(out, c);
    }
    return out;
  }

  static void append(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::string_view bytes_;
  Trailer trailer_;
};

std::optional<Trailer> read_trailer(std::string_view bytes) {
  // The least size, 40 bytes, guarantees that the fixed trailer reads below have a value.
  if (bytes.size() < kHeaderSize + kTrailerSize || !bytes.starts_with(kBinaryPropertyListMagic))
    return std::nullopt;
  const std::uint64_t at = bytes.size() - kTrailerSize;
  Trailer trailer;
  trailer.offset_size = static_cast<unsigned>(*big_endian(bytes, at + 6, 1));
  trailer.ref_size = static_cast<unsigned>(*big_endian(bytes, at + 7, 1));
  trailer.object_count = *big_endian(bytes, at + 8, 8);
  trailer.top_object = *big_endian(bytes, at + 16, 8);
  trailer.offset_table = *big_endian(bytes, at + 24, 8);
  if (trailer.offset_size < 1 || trailer.offset_size > 8 || trailer.ref_size < 1 ||
      trailer.ref_size > 8)
    return std::nullopt;
  // The offset table lies between the objects and the trailer.
  if (trailer.offset_table < kHeaderSize || trailer.offset_table > at) return std::nullopt;
  // Dividing the room by the entry width keeps a huge count from overflowing, and it also bounds
  // the multiplication in object_offset.
  if (trailer.object_count == 0 ||
      trailer.object_count > (at - trailer.offset_table) / trailer.offset_size)
    return std::nullopt;
  return trailer;
}

}  // namespace

std::optional<std::string> binary_property_list_text(std::string_view bytes, std::string_view key) {
  auto trailer = read_trailer(bytes);
  if (!trailer) return std::nullopt;
  return Reader(bytes, *trailer).dictionary_text(key);
}

}  // namespace content::packs
