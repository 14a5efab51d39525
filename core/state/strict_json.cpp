#include "core/state/strict_json.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/state/utf8.h"

namespace json_strict {
namespace {

using nlohmann::json;
using Offsets = std::unordered_map<const json*, std::size_t>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
  return utf8::lossy(what) + " at " + describe(position_at(text, offset));
}

// The library's messages carry its own prefix and position; ours come after.
std::string_view bare_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
  }
  return what;
}

bool is_gap(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the value from the parser's events. The events arrive in text order
// and each stands for one token, so walking the text alongside them (skipping
// the separators, which have no events) finds where every token begins.
class Builder {
 public:
  Builder(std::string_view text, json& root, Offsets* offsets, bool track)
      : text_(text), root_(root), offsets_(offsets), track_(track) {}

  bool null() { return add(json(nullptr), take(Token::word)); }
  bool boolean(bool value) { return add(json(value), take(Token::word)); }
  bool number_integer(std::int64_t value) { return add(json(value), take(Token::number)); }
  bool number_unsigned(std::uint64_t value) { return add(json(value), take(Token::number)); }
  bool number_float(double value, const std::string&) {
    return add(json(value), take(Token::number));
  }
  bool string(std::string& value) { return add(json(std::move(value)), take(Token::string)); }
  // JSON text has no binary values; kept for the parser's interface.
  bool binary(json::binary_t& value) {
    return add(json::binary(std::move(value)), take(Token::single));
  }

  bool start_object(std::size_t) { return open(json::object(), take(Token::single)); }
  bool start_array(std::size_t) { return open(json::array(), take(Token::single)); }

  bool key(std::string& name) {
    const std::size_t start = take(Token::string);
    const auto& object = *frames_.back().container->get_ptr<const json::object_t*>();
    if (object.contains(name)) return refuse(start, "duplicate member \"" + name + "\"");
    key_ = std::move(name);
    return true;
  }

  bool end_object() {
    take(Token::single);
    frames_.pop_back();
    return true;
  }

  bool end_array() {
    take(Token::single);
    Frame& frame = frames_.back();
    if (offsets_) {
      const auto& array = *frame.container->get_ptr<const json::array_t*>();
      for (std::size_t i = 0; i < array.size(); ++i)
        (*offsets_)[&array[i]] = frame.element_offsets[i];
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // `position` counts the bytes read; the last of them is the offending one.
    error_ = error_at(text_, position == 0 ? 0 : position - 1, bare_message(e.what()));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Token { single, word, number, string };

  struct Frame {
    json* container;
    std::vector<std::size_t> element_offsets;  // array elements, entered when it closes
  };

  // Moves past the token of the current event and returns where it began.
  std::size_t take(Token token) {
    if (!track_) return 0;
    const std::size_t size = text_.size();
    while (cursor_ < size && is_gap(text_[cursor_])) ++cursor_;
    const std::size_t start = cursor_;
    switch (token) {
      case Token::single:
        ++cursor_;
        break;
      case Token::word:
        while (cursor_ < size && text_[cursor_] >= 'a' && text_[cursor_] <= 'z') ++cursor_;
        break;
      case Token::number:
        while (cursor_ < size && is_number_char(text_[cursor_])) ++cursor_;
        break;
      case Token::string:
        ++cursor_;
        while (cursor_ < size && text_[cursor_] != '"') cursor_ += text_[cursor_] == '\\' ? 2 : 1;
        ++cursor_;
        break;
    }
    if (cursor_ > size) cursor_ = size;
    return start;
  }

  json* insert(json value, std::size_t start) {
    if (frames_.empty()) {
      root_ = std::move(value);
      record(&root_, start);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_object()) {
      auto& object = *frame.container->get_ptr<json::object_t*>();
      auto& member = object.emplace(std::move(key_), std::move(value)).first->second;
      record(&member, start);
      return &member;
    }
    auto& array = *frame.container->get_ptr<json::array_t*>();
    array.push_back(std::move(value));
    if (offsets_) frame.element_offsets.push_back(start);
    return &array.back();
  }

  bool add(json value, std::size_t start) {
    insert(std::move(value), start);
    return true;
  }

  bool open(json container, std::size_t start) {
    if (frames_.size() >= kMaxDepth)
      return refuse(start, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    json* inserted = insert(std::move(container), start);
    frames_.push_back({inserted, {}});
    return true;
  }

  void record(const json* value, std::size_t start) {
    if (offsets_) (*offsets_)[value] = start;
  }

  bool refuse(std::size_t offset, std::string_view what) {
    error_ = error_at(text_, offset, what);
    return false;
  }

  std::string_view text_;
  json& root_;
  Offsets* offsets_;
  bool track_;
  std::size_t cursor_ = 0;
  std::vector<Frame> frames_;
  std::string key_;
  std::string error_;
};

Result<void> build_once(std::string_view text, json& root, Offsets* offsets, bool track);

// Following the text beside the parser to know where each token starts costs
// a second scan; without a side table it only serves error messages, so a
// good text is read without it and a bad one read again with it.
Result<void> build(std::string_view text, json& root, Offsets* offsets) {
  if (offsets) return build_once(text, root, offsets, true);
  if (build_once(text, root, nullptr, false)) return {};
  root = json();
  return build_once(text, root, nullptr, true);
}

Result<void> build_once(std::string_view text, json& root, Offsets* offsets, bool track) {
  // White space is all the text may hold besides the value; a byte order mark is not.
  if (text.starts_with(kByteOrderMark))
    return fail(error_at(text, 0, "unexpected byte order mark"));
  Builder builder(text, root, offsets, track);
  try {
    const char* begin = text.data();
    if (json::sax_parse(begin, begin + text.size(), &builder, json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false))
      return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (builder.error().empty()) return fail("invalid JSON");
  return fail(builder.error());
}

}  // namespace

std::string describe(Position position) {
  return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

Result<json> parse(std::string_view text) {
  json root;
  KS_TRY(build(text, root, nullptr));
  return root;
}

Document::Document() : root_(std::make_unique<json>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text) {
  Document document;
  KS_TRY(build(text, *document.root_, &document.offsets_));
  document.text_ = text;
  return document;
}

std::optional<Position> Document::position(const json& value) const {
  const auto found = offsets_.find(&value);
  if (found == offsets_.end()) return std::nullopt;
  return position_at(text_, found->second);
}

}  // namespace json_strict
