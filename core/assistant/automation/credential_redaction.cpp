#include "core/assistant/automation/credential_redaction.h"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "core/base/utf8.h"

namespace assistant::automation {
namespace {

// Unicode white space, as the patterns mean it (RE2's \s is ASCII only).
#define KS_WHITE_SPACE   \
  "\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define KS_KEY_WORDS                                                                     \
  "--accessToken|access_token|refresh_token|client_token|authorization|password|passwd|" \
  "sessionid"
#define KS_TOKEN "[A-Za-z0-9._~+/=-]+"

struct Pass {
  const RE2* pattern;
  // The replacement: the marker, or for a JSON member its name, separator
  // and opening quote (group 1), the marker and the closing quote.
  bool keeps_member_name;
};

// Applied in this order: a later pass sees the markers of the earlier ones.
const std::array<Pass, 5>& passes() {
  static const RE2 api_key("sk-[A-Za-z0-9_-]{12,}");
  // A value that is the word Bearer takes the blanks and the token after it
  // too, so "Authorization: Bearer x" becomes one marker.
  static const RE2 assignment("(?i)(?:" KS_KEY_WORDS ")[" KS_WHITE_SPACE
                              ":=]+(?:bearer[" KS_WHITE_SPACE "]+" KS_TOKEN "|[^" KS_WHITE_SPACE
                              ",;]+)");
  static const RE2 bearer("(?i)Bearer[" KS_WHITE_SPACE "]+" KS_TOKEN);
  static const RE2 web_token("eyJ[A-Za-z0-9_-]{20,}\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+");
  // "password": "x" keeps its JSON shape: only the value inside its quotes goes.
  static const RE2 json_member("(?i)(\"(?:" KS_KEY_WORDS ")\"[" KS_WHITE_SPACE "]*:[" KS_WHITE_SPACE
                               "]*\")(?:[^\"\\\\]|\\\\.)*\"");
  static const std::array<Pass, 5> all = {Pass{&api_key, false}, Pass{&assignment, false},
                                          Pass{&bearer, false}, Pass{&web_token, false},
                                          Pass{&json_member, true}};
  return all;
}

#undef KS_TOKEN
#undef KS_KEY_WORDS
#undef KS_WHITE_SPACE

// Characters looked at past the cut, so that a secret running across it is
// still found whole; no credential is anywhere near this long.
constexpr std::size_t kLookPastCut = 8192;

// The byte offset after the first `limit` scalar values of valid UTF-8.
std::size_t offset_after(std::string_view text, std::size_t limit) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < limit && offset < text.size(); ++count)
    offset += base::utf8::decode(text.substr(offset)).length;
  return offset;
}

// One left-to-right pass replacing every match. `cut`, when given, is a byte
// offset into `text` that is kept pointing at the same place in the result;
// a match running across it moves it to the end of the replacement.
std::string apply(const Pass& pass, std::string_view text, std::optional<std::size_t>& cut) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  std::optional<std::size_t> new_cut;
  re2::StringPiece groups[2];
  const int group_count = pass.keeps_member_name ? 2 : 1;
  while (position <= text.size() &&
         pass.pattern->Match(re2::StringPiece(text.data(), text.size()), position, text.size(),
                             RE2::UNANCHORED, groups, group_count)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (cut && !new_cut && *cut <= start) new_cut = out.size() + (*cut - position);
    out.append(text.substr(position, start - position));
    if (pass.keeps_member_name) out.append(groups[1].data(), groups[1].size());
    out.append(kRedactedCredential);
    if (pass.keeps_member_name) out.push_back('"');
    if (cut && !new_cut && *cut < end) new_cut = out.size();
    if (end == start) {  // never: every pattern needs characters, but stay safe
      if (start < text.size()) out.push_back(text[start]);
      position = start + 1;
    } else {
      position = end;
    }
  }
  if (position < text.size()) {
    if (cut && !new_cut) new_cut = out.size() + (*cut - position);
    out.append(text.substr(position));
  } else if (cut && !new_cut) {
    new_cut = out.size();
  }
  if (cut) cut = new_cut;
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  std::string current(text);
  std::optional<std::size_t> no_cut;
  for (const Pass& pass : passes()) current = apply(pass, current, no_cut);
  return current;
}

std::string redact_receipt(std::string_view text) {
  const std::size_t cut_offset = offset_after(text, kRedactionCharacterLimit);
  const std::size_t window = cut_offset + offset_after(text.substr(cut_offset), kLookPastCut);
  std::string current(text.substr(0, window));
  std::optional<std::size_t> cut = cut_offset;
  for (const Pass& pass : passes()) current = apply(pass, current, cut);
  current.resize(std::min(*cut, current.size()));
  return current;
}

json::value redact_values(json::value value) {
  if (value.is_string()) return json::string(redact_credentials(std::string(value.as_string())));
  if (value.is_array())
    for (json::value& element : value.as_array()) element = redact_values(std::move(element));
  if (value.is_object())
    for (auto& member : value.as_object())
      member.value() = redact_values(std::move(member.value()));
  return value;
}

}  // namespace assistant::automation
