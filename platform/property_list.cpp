/*
 * Converts between libplist's node trees and the Value type, and gives Value its comparison and
 * dictionary access. Reading goes from parse through from_node, which copies a tree into Values;
 * writing goes from to_binary through to_node, which builds a fresh tree. In both directions a
 * Node owns the root of the tree and frees it as a whole, so no Value refers to libplist memory
 * afterwards.
 */
#include "platform/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace platform::plist {

namespace {

// Applied to the root only: freeing a root frees its children too, so nodes borrowed from a tree
// must not be wrapped in Node.
struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// For buffers that libplist allocates and leaves to the caller to free.
struct TextFree {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// The order of entries does not matter: {a, b} equals {b, a}. Looking up one side's keys in the
// other is enough because the sizes match and put keeps keys unique.
bool dictionaries_equal(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = find(b, key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Copies the node and what lies below it; the node stays owned by its tree. The root is depth 0
// and each array or dictionary adds one, so the limit bounds the recursion on deeply nested input.
// A failure anywhere below gives up the whole conversion.
Expected<Value> from_node(plist_t node, std::size_t depth) {
  if (depth > kMaxDepth) return failure("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return Value{flag != 0};
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      return Value{number};
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return Value{number};
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      Text text(raw);
      return Value{std::string(text ? text.get() : "")};
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      Text bytes(raw);
      // The length is passed along because data may contain NUL bytes. Without a buffer it is
      // forced to 0, so nothing is read past the empty literal.
      return Value{Data{std::string(bytes ? bytes.get() : "", bytes ? length : 0)}};
    }
    case PLIST_DATE: {
      Date date;
      plist_get_date_val(node, &date.seconds, &date.microseconds);
      return Value{date};
    }
    case PLIST_UID: {
      Uid uid;
      plist_get_uid_val(node, &uid.value);
      return Value{uid};
    }
    case PLIST_ARRAY: {
      Array out;
      uint32_t size = plist_array_get_size(node);
      out.reserve(size);
      for (uint32_t i = 0; i < size; ++i) {
        Expected<Value> item = from_node(plist_array_get_item(node, i), depth + 1);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return Value{std::move(out)};
    }
    case PLIST_DICT: {
      Dictionary out;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      // The iterator is a separate allocation that the caller must free; holding it here covers
      // the early return on a failed item as well.
      std::unique_ptr<void, decltype(&std::free)> held(iterator, &std::free);
      while (true) {
        char* raw_key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &raw_key, &item);
        Text key(raw_key);
        // A null item marks the end of the dictionary. The key is a fresh copy on each step and is
        // freed by its holder, while the item still belongs to the tree.
        if (!item) break;
        Expected<Value> value = from_node(item, depth + 1);
        if (!value) return value;
        put(out, key ? key.get() : "", std::move(*value));
      }
      return Value{std::move(out)};
    }
    default:
      return failure("property list value of an unknown kind");
  }
}

// The caller owns the returned node until it is added to an array or dictionary, which then frees
// it along with itself. That is why the children built below are not wrapped in Node.
plist_t to_node(const Value& value) {
  struct Visitor {
    plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
    plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
    plist_t operator()(std::uint64_t number) const { return plist_new_uint(number); }
    plist_t operator()(double number) const { return plist_new_real(number); }
    plist_t operator()(const Data& data) const {
      return plist_new_data(data.bytes.data(), data.bytes.size());
    }
    plist_t operator()(const Date& date) const {
      return plist_new_date(date.seconds, date.microseconds);
    }
    plist_t operator()(const Uid& uid) const { return plist_new_uid(uid.value); }
    plist_t operator()(const Array& array) const {
      plist_t node = plist_new_array();
      for (const Value& item : array) plist_array_append_item(node, to_node(item));
      return node;
    }
    plist_t operator()(const Dictionary& dictionary) const {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : dictionary)
        plist_dict_set_item(node, key.c_str(), to_node(item));
      return node;
    }
  };
  return std::visit(Visitor{}, value.v);
}

}  // namespace

// Values of different kinds are never equal, even when the numbers agree: the integer 1 differs
// from the real 1.0. Arrays compare item by item in order, dictionaries by key.
bool operator==(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const Dictionary* left = a.dictionary()) return dictionaries_equal(*left, *b.dictionary());
  if (const Array* left = a.array()) {
    const Array& right = *b.array();
    return left->size() == right.size() && std::equal(left->begin(), left->end(), right.begin());
  }
  return std::visit(
      [&](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        // Both kinds were answered above, so this branch only keeps the visitor complete for them.
        // For the others, std::get cannot throw because the indexes are known to match.
        if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Dictionary>) {
          return false;
        } else {
          return left == std::get<T>(b.v);
        }
      },
      a.v);
}

// A linear search with an exact key match. The result points at the held value itself, so it is of
// use only while that entry stays in place.
const Value* find(const Dictionary& dictionary, std::string_view key) {
  for (const auto& [name, value] : dictionary)
    if (name == key) return &value;
  return nullptr;
}

Value* find(Dictionary& dictionary, std::string_view key) {
  for (auto& [name, value] : dictionary)
    if (name == key) return &value;
  return nullptr;
}

// Replacing a value keeps the entry's position, and a new key goes to the end. Putting a=1, b=2,
// a=3 leaves a=3, b=2.
void put(Dictionary& dictionary, std::string_view key, Value value) {
  if (Value* held = find(dictionary, key)) {
    *held = std::move(value);
    return;
  }
  dictionary.emplace_back(std::string(key), std::move(value));
}

Expected<Value> parse(std::string_view bytes) {
  // libplist takes the length as 32 bits; without this check the cast would turn a size of
  // 4294967296 into 0.
  if (bytes.size() > std::numeric_limits<uint32_t>::max())
    return failure("property list too large");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  Node node(raw);
  // raw stays null when libplist cannot read the bytes, so the pointer is what tells failure here.
  if (!node) return failure("not a property list");
  return from_node(node.get(), 0);
}

Expected<std::string> to_binary(const Value& value) {
  Node node(to_node(value));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(node.get(), &raw, &length);
  if (!raw) return failure("property list could not be written");
  // Built with the length, since binary output may contain NUL bytes. The copy is made before
  // libplist's buffer is released with the library's own function.
  std::string out(raw, length);
  plist_to_bin_free(raw);
  return out;
}

}  // namespace platform::plist
