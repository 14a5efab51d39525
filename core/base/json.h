#pragma once
// The core's one JSON layer over Boost.JSON: the value type, the strict
// reader (json_strict::, in strict_json.h), the writers below and checked
// member access for outside documents. Nothing here throws on a bad value:
// a member of the wrong type reads as absent.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"

namespace json {

using value = boost::json::value;
using object = boost::json::object;
using array = boost::json::array;
using string = boost::json::string;

// ---- Writers ---------------------------------------------------------------
//
// Every form the system writes. Text that is not valid UTF-8 is written with
// U+FFFD in its place. Control characters below 0x20 are escaped as \b \t \n
// \f \r or \u00xx (lower-case hex); '"' and '\\' are escaped; nothing else is.
// Integers are written exactly (64-bit signed or unsigned); doubles with the
// digits of Grisu2, which read back to the same value and are nearly always
// the shortest such, in plain notation from 1e-5 up to below 1e15 (".0" on
// whole numbers) and as d.ddde+NN / d.ddde-NN otherwise (as the state file and
// the frames have always had them); a non-finite double is "null".

// Compact, object members in ascending byte order of their keys: wire frames,
// value forms and every file whose keys were always sorted.
std::string compact(const value& v);

// Compact, object members in the order they were inserted.
std::string compact_ordered(const value& v);

// Indented by `indent` spaces per level, one member or element per line,
// `": "` after keys, empty containers as `{}` / `[]`, no final line break.
// `sorted` chooses ascending key order over insertion order.
std::string pretty(const value& v, int indent = 2, bool sorted = true);

// The writers' choices, for forms that differ from the ones above.
struct WriteStyle {
  // Spaces per level; below zero the compact form.
  int indent = -1;
  // Ascending key order over insertion order.
  bool sorted = true;
  // Doubles with a whole value within +-9.2e18 are written as integers
  // (no ".0"), down to 512 levels deep.
  bool whole_numbers = false;
  // "<", ">" and "&" are written as \u003c, \u003e and \u0026.
  bool escape_markup = false;
};

// Appends `v` (or the object `o`, without wrapping it in a value) to `out`
// in `style`.
void append_styled(std::string& out, const value& v, const WriteStyle& style);
void append_styled(std::string& out, const object& o, const WriteStyle& style);

// One JSON string literal (with its quotes) for `text`, U+FFFD for bad bytes.
std::string quoted(std::string_view text);

// Appends quoted(text) to `out`.
void append_quoted(std::string& out, std::string_view text);

// Appends the compact sorted form of `v` to `out` (no intermediate string).
void append_compact(std::string& out, const value& v);

// ---- Checked member access ---------------------------------------------------
//
// `v` may be anything: a non-object, a missing member and a member of another
// type all give nullptr / nullopt.

const value* member(const value& v, std::string_view key);
value* member(value& v, std::string_view key);
const object* object_member(const value& v, std::string_view key);
const array* array_member(const value& v, std::string_view key);
const string* string_member(const value& v, std::string_view key);
std::optional<std::string_view> text_member(const value& v, std::string_view key);
// The text member as a string; "" when it is missing or not text.
std::string text_or_empty(const value& v, std::string_view key);
std::optional<bool> bool_member(const value& v, std::string_view key);
// Integers only (no fraction, no exponent), within int64_t / uint64_t.
std::optional<std::int64_t> int_member(const value& v, std::string_view key);
std::optional<std::uint64_t> uint_member(const value& v, std::string_view key);
// Any number, as a double.
std::optional<double> number_member(const value& v, std::string_view key);

// The same checks on a value itself.
std::optional<std::string_view> as_text(const value& v);
std::optional<std::int64_t> as_int(const value& v);
std::optional<std::uint64_t> as_uint(const value& v);
std::optional<double> as_number(const value& v);

// Deep equality that never recurses past base::kMaxDepth levels
// (deeper values compare unequal).
bool equal(const value& a, const value& b);

}  // namespace json
