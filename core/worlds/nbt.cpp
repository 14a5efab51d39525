/*
 * Turns NBT bytes into a tree of Tags and back. Reader moves one position through the input, and
 * its first failure is returned up through the callers, so no partial tree comes out. Its tag()
 * calls itself for the contents of lists and compounds, with depth and a running value count as
 * brakes. write() produces the same layout from a tree, and document() puts the root's kind and
 * name in front.
 */
#include "core/worlds/nbt.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/worlds/compression.h"

namespace worlds {
namespace {

// Big-endian, high byte first. The unsigned copy keeps the shifts free of sign bits: an int16 of
// -2 goes out as FF FE.
template <class T>
void put_integer(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  U bits = static_cast<U>(value);
  // `shift` must be signed, or the test for >= 0 would not end the loop. Four bytes use 24, 16, 8
  // and 0.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

void put_count(std::string& out, std::size_t count) {
  put_integer(out, static_cast<std::int32_t>(count));
}

// The prefix counts bytes, not characters, in 16 bits.
void put_string(std::string& out, std::string_view text) {
  put_integer(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

}  // namespace

// The input is borrowed and must outlive the Reader. A larger cap is lowered to the hard one.
Reader::Reader(std::string_view input, std::uint32_t count_cap)
    : input_(input), count_cap_(std::min(count_cap, kHardCountCap)) {}

Result<std::string_view> Reader::bytes(std::size_t n) {
  // Compared with what is left rather than by adding to the position, so a huge `n` cannot wrap
  // around. On failure the position stays where it was.
  if (n > input_.size() - position_) return fail(std::string(kIncomplete));
  std::string_view taken = input_.substr(position_, n);
  position_ += n;
  return taken;
}

// Collects the bytes in unsigned form, high byte first, and converts at the end: FF FE becomes
// 0xFFFE, and -2 as an int16.
template <class T>
Result<T> Reader::integer() {
  KS_TRY_ASSIGN(std::string_view raw, bytes(sizeof(T)));
  std::make_unsigned_t<T> bits = 0;
  for (char c : raw)
    bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | static_cast<std::uint8_t>(c));
  return static_cast<T>(bits);
}

Result<std::uint8_t> Reader::byte() {
  return integer<std::uint8_t>();
}

Result<std::string> Reader::string() {
  KS_TRY_ASSIGN(std::uint16_t length, integer<std::uint16_t>());
  KS_TRY_ASSIGN(std::string_view raw, bytes(length));
  return std::string(raw);
}

// Read as unsigned, so a negative stored count shows up above 0x7FFFFFFF and is refused.
Result<std::uint32_t> Reader::count() {
  KS_TRY_ASSIGN(std::uint32_t n, integer<std::uint32_t>());
  if (n > 0x7FFFFFFFu || n > count_cap_) return fail(std::string(kListTooLarge));
  return n;
}

// Reads one payload; the kind was read by the caller, from the entry head or the list head.
Result<Tag> Reader::tag(std::uint8_t kind, std::size_t depth) {
  // Containers count as values too. The root has depth 0, so depth 64 is still read and 65
  // refused, which bounds the recursion.
  ++values_;
  if (depth > kMaxDepth || values_ > kMaxValues) return fail(std::string(kTooDeepOrLarge));
  switch (kind) {
    case 1: {
      KS_TRY_ASSIGN(auto v, integer<std::int8_t>());
      return Tag{v};
    }
    case 2: {
      KS_TRY_ASSIGN(auto v, integer<std::int16_t>());
      return Tag{v};
    }
    case 3: {
      KS_TRY_ASSIGN(auto v, integer<std::int32_t>());
      return Tag{v};
    }
    case 4: {
      KS_TRY_ASSIGN(auto v, integer<std::int64_t>());
      return Tag{v};
    }
    case 5: {
      KS_TRY_ASSIGN(std::string_view raw, bytes(4));
      Float f;
      std::memcpy(f.bytes.data(), raw.data(), 4);
      return Tag{f};
    }
    case 6: {
      KS_TRY_ASSIGN(std::string_view raw, bytes(8));
      Double d;
      std::memcpy(d.bytes.data(), raw.data(), 8);
      return Tag{d};
    }
    case 7: {
      KS_TRY_ASSIGN(std::uint32_t n, count());
      // The check inside bytes() comes before the copy, so a count can
      // never ask for more than the input holds.
      KS_TRY_ASSIGN(std::string_view raw, bytes(n));
      return Tag{ByteArray{std::string(raw)}};
    }
    case 8: {
      KS_TRY_ASSIGN(std::string text, string());
      return Tag{String{std::move(text)}};
    }
    // The element kind is looked at only when an element is read. An empty list may therefore have
    // kind 0, while kind 0 with a count of 1 ends in the default case.
    case 9: {
      List list;
      KS_TRY_ASSIGN(list.element_kind, byte());
      KS_TRY_ASSIGN(std::uint32_t n, count());
      // Grown one element at a time: the count is not trusted for memory.
      for (std::uint32_t i = 0; i < n; ++i) {
        KS_TRY_ASSIGN(Tag item, tag(list.element_kind, depth + 1));
        list.items.push_back(std::move(item));
      }
      return Tag{std::move(list)};
    }
    case 10: {
      Compound compound;
      // A zero kind byte has no name or payload and closes the compound. If the input ends before
      // it, the read fails as incomplete.
      for (;;) {
        KS_TRY_ASSIGN(std::uint8_t entry_kind, byte());
        if (entry_kind == 0) break;
        KS_TRY_ASSIGN(std::string name, string());
        KS_TRY_ASSIGN(Tag value, tag(entry_kind, depth + 1));
        compound.entries.push_back({std::move(name), std::move(value)});
      }
      return Tag{std::move(compound)};
    }
    // Elements do not add to the value count; the count cap limits them. The array grows as
    // elements are read, so a large count over short input fails early.
    case 11: {
      KS_TRY_ASSIGN(std::uint32_t n, count());
      IntArray array;
      for (std::uint32_t i = 0; i < n; ++i) {
        KS_TRY_ASSIGN(auto v, integer<std::int32_t>());
        array.values.push_back(v);
      }
      return Tag{std::move(array)};
    }
    case 12: {
      KS_TRY_ASSIGN(std::uint32_t n, count());
      LongArray array;
      for (std::uint32_t i = 0; i < n; ++i) {
        KS_TRY_ASSIGN(auto v, integer<std::int64_t>());
        array.values.push_back(v);
      }
      return Tag{std::move(array)};
    }
    default:
      return fail(std::string(kUnsupportedTag));
  }
}

Result<Document> decode_bounded(std::string_view input, std::uint32_t count_cap) {
  Reader reader(input, count_cap);
  KS_TRY_ASSIGN(std::uint8_t first, reader.byte());
  if (first != 10) return fail(std::string(kNoRootCompound));
  Document document;
  KS_TRY_ASSIGN(document.name, reader.string());
  KS_TRY_ASSIGN(document.root, reader.tag(10, 0));
  // The root must use up the input exactly; a single byte after its end marker refuses the
  // document.
  if (!reader.at_end()) return fail(std::string(kTrailingData));
  return document;
}

Result<Document> load(const std::filesystem::path& path) {
  auto inflated = inflate_file(path, Compression::gzip, kLevelDatCap);
  if (!inflated) {
    // A file that cannot be opened keeps its own message; failures other than size are reported as
    // bad gzip.
    switch (inflated.error().kind) {
      case InflateError::open:
        return fail(inflated.error().text);
      case InflateError::too_large:
        return fail(std::string(kLevelTooLarge));
      default:
        return fail(std::string(kNotGzipNbt));
    }
  }
  return decode_bounded(*inflated, kMaxValues);
}

// Mirrors Reader::tag: each branch must write the layout that the matching case reads.
void write(std::string& out, const Tag& tag) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<V>) {
          put_integer(out, v);
        } else if constexpr (std::is_same_v<V, Float> || std::is_same_v<V, Double>) {
          out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        } else if constexpr (std::is_same_v<V, ByteArray>) {
          put_count(out, v.bytes.size());
          out.append(v.bytes);
        } else if constexpr (std::is_same_v<V, String>) {
          put_string(out, v.bytes);
        } else if constexpr (std::is_same_v<V, List>) {
          // The stored kind is written, not one derived from the items, so an empty list keeps its
          // kind. Items added by a caller must match it.
          out.push_back(static_cast<char>(v.element_kind));
          put_count(out, v.items.size());
          for (const Tag& item : v.items) write(out, item);
        } else if constexpr (std::is_same_v<V, Compound>) {
          for (const NamedTag& entry : v.entries) {
            out.push_back(static_cast<char>(entry.tag.kind_number()));
            put_string(out, entry.name);
            write(out, entry.tag);
          }
          // The end marker is written for an empty compound as well.
          out.push_back(0);
        } else {
          // IntArray and LongArray share this branch; the element type sets the width that
          // put_integer writes.
          put_count(out, v.values.size());
          for (auto value : v.values) put_integer(out, value);
        }
      },
      tag.value);
}

// The kind byte is fixed at 10, so `root` has to be a Compound for the result to be read back.
std::string document(std::string_view root_name, const Tag& root) {
  std::string out;
  out.push_back(10);
  put_string(out, root_name);
  write(out, root);
  return out;
}

// Linear search. The pointer leads into `tag` and goes stale when the entries around it are added
// to or removed.
const Tag* child(const Tag& tag, std::string_view name) {
  const auto* compound = std::get_if<Compound>(&tag.value);
  if (!compound) return nullptr;
  for (const NamedTag& entry : compound->entries)
    if (entry.name == name) return &entry.tag;
  return nullptr;
}

Tag* child_mut(Tag& tag, std::string_view name) {
  // Casting const away is allowed here because the caller passed a tag it may change.
  return const_cast<Tag*>(child(std::as_const(tag), name));
}

}  // namespace worlds
