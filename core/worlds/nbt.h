#pragma once
// The one NBT implementation of the core: the value model, a bounded reader
// that refuses hostile or damaged input with a sentence instead of running
// out of memory or stack, the payload writer, compound lookup and the loader
// of a save's level.dat.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace worlds {

inline constexpr std::string_view kIncomplete = "NBT 数据不完整";
inline constexpr std::string_view kListTooLarge = "NBT 列表过大";
inline constexpr std::string_view kTooDeepOrLarge = "NBT 结构过深或过大";
inline constexpr std::string_view kUnsupportedTag = "不支持的 NBT 标签";
inline constexpr std::string_view kNoRootCompound = "level.dat 缺少根 compound";
inline constexpr std::string_view kTrailingData = "level.dat 尾部数据异常，未修改文件";
inline constexpr std::string_view kNotGzipNbt = "level.dat 不是有效 GZIP NBT";
inline constexpr std::string_view kLevelTooLarge = "level.dat 解压后超过 16 MB";

inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::uint64_t kMaxValues = 1'000'000;
inline constexpr std::uint32_t kHardCountCap = 16'000'000;
inline constexpr std::size_t kLevelDatCap = 16 * 1024 * 1024;

struct Tag;
struct NamedTag;

// Float and Double keep the stored big-endian bytes, so NaN payloads and
// negative zero survive a read and a write untouched.
struct Float {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const Float&) const = default;
};
struct Double {
  std::array<std::uint8_t, 8> bytes{};
  bool operator==(const Double&) const = default;
};
struct ByteArray {
  std::string bytes;
  bool operator==(const ByteArray&) const = default;
};
// Raw bytes, never checked or converted as text.
struct String {
  std::string bytes;
  bool operator==(const String&) const = default;
};
struct List {
  std::uint8_t element_kind = 0;  // kept as read, also for an empty list
  std::vector<Tag> items;
  bool operator==(const List&) const;
};
// Entries in read or append order; names need not be unique.
struct Compound {
  std::vector<NamedTag> entries;
  bool operator==(const Compound&) const;
};
struct IntArray {
  std::vector<std::int32_t> values;
  bool operator==(const IntArray&) const = default;
};
struct LongArray {
  std::vector<std::int64_t> values;
  bool operator==(const LongArray&) const = default;
};

enum class Kind : std::uint8_t {
  Byte = 1,
  Short,
  Int,
  Long,
  Float,
  Double,
  ByteArray,
  String,
  List,
  Compound,
  IntArray,
  LongArray,
};

// One value. The alternatives are in kind order, so a kind number is its
// index plus one.
struct Tag {
  std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, Float, Double, ByteArray,
               String, List, Compound, IntArray, LongArray>
      value;

  Kind kind() const { return static_cast<Kind>(value.index() + 1); }
  std::uint8_t kind_number() const { return static_cast<std::uint8_t>(value.index() + 1); }
  bool operator==(const Tag&) const = default;
};

struct NamedTag {
  std::string name;
  Tag tag;
  bool operator==(const NamedTag&) const = default;
};

inline bool List::operator==(const List& other) const {
  return element_kind == other.element_kind && items == other.items;
}
inline bool Compound::operator==(const Compound& other) const {
  return entries == other.entries;
}

// A whole document: the root's name and the root Compound.
struct Document {
  std::string name;
  Tag root;
};

// Reads values off borrowed bytes within the limits: depth, the number of
// values, and the largest element count of an array or list.
class Reader {
 public:
  Reader(std::string_view input, std::uint32_t count_cap);
  Result<std::uint8_t> byte();
  Result<std::string> string();
  Result<Tag> tag(std::uint8_t kind, std::size_t depth);
  bool at_end() const { return position_ == input_.size(); }

 private:
  Result<std::string_view> bytes(std::size_t n);
  Result<std::uint32_t> count();
  template <class T>
  Result<T> integer();

  std::string_view input_;
  std::size_t position_ = 0;
  std::uint64_t values_ = 0;
  std::uint32_t count_cap_;
};

// Decodes a whole document; the count cap is at most 16,000,000.
Result<Document> decode_bounded(std::string_view input, std::uint32_t count_cap);

// Reads a gzip-compressed level.dat (16 MiB once decompressed at most).
Result<Document> load(const std::filesystem::path& path);

// Appends the payload of `tag` (no kind byte, no name).
void write(std::string& out, const Tag& tag);

// A whole document: the byte 10, the root name and the root's payload.
std::string document(std::string_view root_name, const Tag& root);

// The value of the first entry named `name`, when `tag` is a Compound.
const Tag* child(const Tag& tag, std::string_view name);
Tag* child_mut(Tag& tag, std::string_view name);

}  // namespace worlds
