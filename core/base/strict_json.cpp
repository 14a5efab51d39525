#include "core/base/strict_json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace base {
namespace {

using boost::json::error_code;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

boost::json::parse_options strict_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

Position position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position position;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

// The message may quote raw bytes of the text; it must stay valid UTF-8.
std::string error_at(std::string_view text, std::size_t offset, std::string_view what) {
  return base::utf8::lossy(what) + " at " + describe(position_at(text, offset));
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number that begins at `start`, by the grammar's rules.
std::string_view number_at(std::string_view text, std::size_t start) {
  std::size_t end = start;
  const auto digits = [&] {
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  };
  if (end < text.size() && text[end] == '-') ++end;
  digits();
  if (end < text.size() && text[end] == '.') {
    ++end;
    digits();
  }
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    ++end;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    digits();
  }
  return text.substr(start, end - start);
}

std::string overflow_message(std::string_view number) {
  return "number overflow parsing '" + std::string(number) + "'";
}

// The parser's own conversion of decimals can be off in the last bit; the
// text is read again exactly. A number too large for a double is refused, one
// too small reads as zero of its sign.
std::optional<double> exact_double(std::string_view number) {
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc() && end == number.data() + number.size()) return value;
  // Out of range: the place of the first significant digit tells which way.
  const bool negative = number.starts_with('-');
  std::size_t i = negative ? 1 : 0;
  long long place = 0;  // of the first significant digit, as a power of ten
  bool significant = false;
  long long integer_digits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++integer_digits) {
    if (!significant && number[i] != '0') {
      significant = true;
      place = -integer_digits;  // completed once the count is known
    }
  }
  if (significant) place += integer_digits - 1;
  if (i < number.size() && number[i] == '.') {
    for (long long k = 1; ++i < number.size() && number[i] >= '0' && number[i] <= '9'; ++k) {
      if (!significant && number[i] != '0') {
        significant = true;
        place = -k;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    const bool down = ++i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i)
      exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    if (down) exponent = -exponent;
  }
  if (!significant) return negative ? -0.0 : 0.0;
  if (place + exponent >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// Builds the value from the parser's events as the library's own reader does
// (on its value stack), plus the check for a member named twice, made when an
// object closes, and for a number too large. Its refusals carry no position;
// the tracker below explains them.
class Builder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // With `last_duplicate_wins` a member named twice keeps its last value.
  Builder(bool last_duplicate_wins, boost::json::storage_ptr storage)
      : last_duplicate_wins_(last_duplicate_wins) {
    stack_.reset(std::move(storage));
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }

  bool on_object_end(std::size_t n, error_code& ec) {
    if (!last_duplicate_wins_) {
      if (has_duplicate(n)) return refuse(ec);
      const std::size_t first = key_ends_.size() - n;
      keys_.resize(first == 0 ? 0 : key_ends_[first - 1]);
      key_ends_.resize(first);
    }
    stack_.push_object(n);
    return true;
  }

  bool on_array_end(std::size_t n, error_code&) {
    stack_.push_array(n);
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    if (!last_duplicate_wins_) keys_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    stack_.push_key(s);
    if (!last_duplicate_wins_) {
      keys_.append(s);
      key_ends_.push_back(keys_.size());
    }
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    stack_.push_string(s);
    return true;
  }

  bool on_number_part(std::string_view s, error_code&) {
    number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double, std::string_view s, error_code& ec) {
    std::optional<double> exact;
    if (number_.empty()) {
      exact = exact_double(s);
    } else {
      number_.append(s);
      exact = exact_double(number_);
      number_.clear();
    }
    if (!exact) return refuse(ec);
    stack_.push_double(*exact);
    return true;
  }

  bool on_bool(bool b, error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

  json::value take_root() { return stack_.release(); }

 private:
  // Whether two of the closing object's `n` member names are the same.
  bool has_duplicate(std::size_t n) {
    if (n < 2) return false;
    const std::size_t first = key_ends_.size() - n;
    names_.clear();
    std::size_t begin = first == 0 ? 0 : key_ends_[first - 1];
    for (std::size_t i = first; i < key_ends_.size(); ++i) {
      names_.emplace_back(keys_.data() + begin, key_ends_[i] - begin);
      begin = key_ends_[i];
    }
    // Names in strictly ascending order (as a sorted writer leaves them)
    // are all different.
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = names_[i - 1] < names_[i];
    if (ascending) return false;
    // Objects are small: comparing each pair beats sorting up to a few dozen.
    constexpr std::size_t kPairwiseLimit = 24;
    if (n <= kPairwiseLimit) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (names_[i] == names_[j]) return true;
      return false;
    }
    std::sort(names_.begin(), names_.end());
    return std::adjacent_find(names_.begin(), names_.end()) != names_.end();
  }

  bool refuse(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  bool last_duplicate_wins_;
  boost::json::value_stack stack_;
  std::string keys_;  // the member names of the open objects, back to back
  std::vector<std::size_t> key_ends_;
  std::vector<std::string_view> names_;
  std::string number_;  // a number that arrives in parts
};

// Follows the text beside the parser to know where each token starts: for
// explaining a refusal, and for a document's positions. The events arrive in
// text order and each stands for one token, so skipping the separators (which
// have no events) between them finds where every token begins.
class Tracker {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // `starts` receives where each value begins, in the order a depth-first
  // walk of the value meets them.
  Tracker(std::string_view text, std::vector<std::size_t>* starts, bool check_duplicates)
      : text_(text), starts_(starts), check_duplicates_(check_duplicates) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    record(take_single());
    objects_.push_back(true);
    names_.emplace_back();
    return true;
  }
  bool on_array_begin(error_code&) {
    record(take_single());
    objects_.push_back(false);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    take_single();
    objects_.pop_back();
    names_.pop_back();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    take_single();
    objects_.pop_back();
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (!in_parts_) part_start_ = skip_gap();
    in_parts_ = true;
    chars_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code& ec) {
    const std::size_t start = take_string(s);
    if (!check_duplicates_) {
      chars_.clear();
      return true;
    }
    std::string name = chars_.empty() ? std::string(s) : std::move(chars_.append(s));
    chars_.clear();
    if (names_.back().contains(name))
      return refuse(ec, start, "duplicate member " + json::quoted(name));
    names_.back().insert(std::move(name));
    return true;
  }

  bool on_string_part(std::string_view, std::size_t, error_code&) {
    if (!in_parts_) part_start_ = skip_gap();
    in_parts_ = true;
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    record(take_string(s));
    return true;
  }

  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view s, error_code&) {
    record(take_number(s));
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view s, error_code&) {
    record(take_number(s));
    return true;
  }
  bool on_double(double, std::string_view s, error_code& ec) {
    const std::size_t start = take_number(s);
    const std::string_view number = text_.substr(start, cursor_ - start);
    if (!exact_double(number)) return refuse(ec, start, overflow_message(number));
    record(start);
    return true;
  }

  bool on_bool(bool, error_code&) {
    record(take_word());
    return true;
  }
  bool on_null(error_code&) {
    record(take_word());
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

  const std::string& refusal() const { return refusal_; }

  // Where the token after the last complete one begins.
  std::size_t next_token() {
    skip_gap();
    return cursor_;
  }

 private:
  static bool is_gap(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
  }

  bool inside_text(std::string_view s) const {
    return s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size();
  }

  std::size_t skip_gap() {
    while (cursor_ < text_.size() && is_gap(text_[cursor_])) ++cursor_;
    return cursor_;
  }

  std::size_t take_single() {
    const std::size_t start = skip_gap();
    ++cursor_;
    return start;
  }

  std::size_t take_word() {
    const std::size_t start = skip_gap();
    while (cursor_ < text_.size() && text_[cursor_] >= 'a' && text_[cursor_] <= 'z') ++cursor_;
    return start;
  }

  std::size_t take_number(std::string_view s) {
    if (inside_text(s)) {
      const auto start = static_cast<std::size_t>(s.data() - text_.data());
      cursor_ = start + s.size();
      return start;
    }
    const std::size_t start = skip_gap();
    while (cursor_ < text_.size() && is_number_char(text_[cursor_])) ++cursor_;
    return start;
  }

  // `last` is the final part the parser gave; when it lies in the text the
  // closing quote follows it and the string need not be scanned.
  std::size_t take_string(std::string_view last) {
    const std::size_t start = in_parts_ ? part_start_ : skip_gap();
    in_parts_ = false;
    if (inside_text(last)) {
      const auto end = static_cast<std::size_t>(last.data() - text_.data()) + last.size();
      if (end < text_.size() && text_[end] == '"' && end > start) {
        cursor_ = end + 1;
        return start;
      }
    }
    cursor_ = start + 1;
    while (cursor_ < text_.size() && text_[cursor_] != '"')
      cursor_ += text_[cursor_] == '\\' ? 2 : 1;
    if (cursor_ < text_.size()) ++cursor_;
    return start;
  }

  void record(std::size_t start) {
    if (starts_) starts_->push_back(start);
  }

  bool refuse(error_code& ec, std::size_t offset, std::string_view what) {
    refusal_ = error_at(text_, offset, what);
    ec = boost::json::error::syntax;
    return false;
  }

  std::string_view text_;
  std::vector<std::size_t>* starts_;
  bool check_duplicates_;
  std::size_t cursor_ = 0;
  std::vector<bool> objects_;
  std::vector<std::unordered_set<std::string>> names_;  // of each open object
  std::string chars_;
  bool in_parts_ = false;
  std::size_t part_start_ = 0;
  std::string refusal_;
};

std::string describe_byte(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
}

// Says what is wrong with a text the builder refused, and where.
std::string explain(std::string_view text, std::vector<std::size_t>* starts,
                    bool check_duplicates) {
  boost::json::basic_parser<Tracker> parser(strict_options(), text, starts, check_duplicates);
  error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  Tracker& tracker = parser.handler();
  if (!tracker.refusal().empty()) return tracker.refusal();
  if (!ec) {
    if (read < text.size())
      return error_at(
          text, read,
          "syntax error: unexpected " + describe_byte(text, read) + "; expected end of input");
    return "invalid JSON";
  }
  if (ec == boost::json::error::too_deep)
    return error_at(text, read, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  if (ec == boost::json::error::incomplete)
    return error_at(text, read, "syntax error: unexpected end of input");
  if (ec == boost::json::error::exponent_overflow) {
    std::size_t start = std::min(read, text.size());
    while (start > 0 && is_number_char(text[start - 1])) --start;
    return error_at(text, start, overflow_message(number_at(text, start)));
  }
  // Inside a string the fault is its content, not the token.
  const std::size_t token = tracker.next_token();
  if (token < read && token < text.size() && text[token] == '"') {
    const auto c = static_cast<unsigned char>(read < text.size() ? text[read] : 0);
    const char* what = c < 0x20    ? "control character in a string"
                       : c >= 0x80 ? "invalid UTF-8 in a string"
                                   : "invalid escape in a string";
    if (read < text.size()) return error_at(text, read, std::string("syntax error: ") + what);
  }
  return error_at(text, read, "syntax error: unexpected " + describe_byte(text, read));
}

Result<json::value> build(std::string_view text, boost::json::storage_ptr storage = {}) {
  // White space is all the text may hold besides the value; a byte order mark is not.
  if (text.starts_with(kByteOrderMark))
    return fail(error_at(text, 0, "unexpected byte order mark"));
  boost::json::basic_parser<Builder> parser(strict_options(), false, std::move(storage));
  error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && read == text.size()) return parser.handler().take_root();
  return fail(explain(text, nullptr, true));
}

}  // namespace

std::string describe(Position position) {
  return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

Result<json::value> parse(std::string_view text) {
  return build(text);
}

Result<json::value> parse(std::string_view text, boost::json::storage_ptr storage) {
  return build(text, std::move(storage));
}

Result<json::value> parse_tolerant(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  boost::json::basic_parser<Builder> parser(strict_options(), true, boost::json::storage_ptr());
  error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && read == text.size()) return parser.handler().take_root();
  return fail(explain(text, nullptr, false));
}

Document::Document() : root_(std::make_unique<json::value>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text) {
  // A document is read, not edited: its values live in one arena that goes
  // with the last of them (a copy taken out keeps it alive).
  KS_TRY_ASSIGN(json::value root,
                build(text, boost::json::make_shared_resource<boost::json::monotonic_resource>()));
  Document document;
  *document.root_ = std::move(root);
  document.text_ = text;
  return document;
}

std::optional<Position> Document::position(const json::value& value) const {
  // The value's place in a depth-first walk, matched with the starts the
  // tracker finds in the same order.
  std::size_t index = 0;
  bool found = false;
  std::vector<const json::value*> pending{root_.get()};
  while (!pending.empty()) {
    const json::value* next = pending.back();
    pending.pop_back();
    if (next == &value) {
      found = true;
      break;
    }
    ++index;
    if (const json::array* array = next->if_array()) {
      for (auto it = array->rbegin(); it != array->rend(); ++it) pending.push_back(&*it);
    } else if (const json::object* object = next->if_object()) {
      for (auto it = object->end(); it != object->begin();) pending.push_back(&(--it)->value());
    }
  }
  if (!found) return std::nullopt;
  std::vector<std::size_t> starts;
  starts.reserve(index + 1);
  explain(text_, &starts, false);
  if (index >= starts.size()) return std::nullopt;
  return position_at(text_, starts[index]);
}

}  // namespace base
