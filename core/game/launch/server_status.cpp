/*
 * Reduces a server's status document to one flat object for the pages. summary picks out the
 * members, text flattens the description recursively, without_format_codes strips its codes and
 * title takes a line from what remains. Missing members are not an error: they become null, an
 * empty value or the default title. Depth, text length, number of sample players and length of
 * their names are bounded, because the server decides what it sends.
 */
#include "core/game/launch/server_status.h"

#include "core/base/utf8.h"

namespace game::launch {

namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxChars = 8192;
// Counted in bytes and tested after each append, so the text may run over by one element before
// cut shortens it.
constexpr std::size_t kGatherBytes = 16'384;
constexpr std::size_t kMaxSample = 20;
constexpr std::size_t kMaxNameChars = 80;

// Gives a shared null for a missing member, so lookups chain: without a version object, its name
// is null too. A found member is a reference into value, which must outlive it.
const json::value& member_or_null(const json::value& value, std::string_view key) {
  static const json::value null_value;
  const json::value* found = json::member(value, key);
  return found ? *found : null_value;
}

// The first kMaxChars characters; ill-formed bytes become U+FFFD, so the
// pages always get text they can show.
std::string cut(std::string text) {
  // take returns a prefix, so its byte size is where to cut without splitting a character: 9000
  // three-byte characters keep 24576 bytes.
  text.resize(base::utf8::take(text, kMaxChars).size());
  if (!base::utf8::valid(text)) text = base::utf8::lossy(text);
  return text;
}

// Fractions such as 20.5, negatives and other types become null.
json::value non_negative_integer(const json::value& value) {
  if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) return value;
  return nullptr;
}

}  // namespace

std::string text(const json::value& value, int depth) {
  if (depth > kMaxDepth) return {};
  if (auto own = json::as_text(value)) return cut(std::string(base::utf8::take(*own, kMaxChars)));
  if (const json::array* elements = value.if_array()) {
    std::string out;
    for (const json::value& element : *elements) {
      out += text(element, depth + 1);
      // Nothing past the cut can show; stop gathering once it is certainly reached.
      if (out.size() > 4 * kMaxChars) break;
    }
    return cut(std::move(out));
  }
  std::string out;
  auto own = json::text_member(value, "text");
  auto translate = json::text_member(value, "translate");
  // An empty text gives way to translate, whose key is shown as it stands.
  if (own && !own->empty())
    out = std::string(*own);
  else if (translate)
    out = std::string(*translate);
  if (const json::array* extra = json::array_member(value, "extra")) {
    for (const json::value& element : *extra) {
      out += text(element, depth + 1);
      if (out.size() > kGatherBytes) break;
    }
  }
  return cut(std::move(out));
}

std::string without_format_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = base::utf8::next(text, i);
    if (c == U'§') {
      // A § at the very end has nothing after it to skip and is dropped alone.
      if (i < text.size()) base::utf8::next(text, i);
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string title(std::string_view description) {
  std::size_t start = 0;
  // The <= gives an empty description one pass; start then becomes size + 1, which ends the loop.
  while (start <= description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    std::string_view line = description.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming here just tests for blankness; the returned line keeps its spaces.
    if (!base::utf8::trim(line).empty()) return std::string(line);
    start = end + 1;
  }
  return std::string(kDefaultTitle);
}

json::value summary(std::string_view address, const Endpoint& endpoint, const json::value& status,
                    std::uint64_t latency_ms) {
  const std::string description =
      without_format_codes(text(member_or_null(status, "description"), 0));
  const json::value& version = member_or_null(status, "version");
  const json::value& players = member_or_null(status, "players");

  json::array sample;
  if (const json::array* listed = json::array_member(players, "sample")) {
    std::size_t seen = 0;
    for (const json::value& entry : *listed) {
      // Entries without a name count too, so a long list of them cannot extend the walk.
      if (seen++ == kMaxSample) break;
      if (auto name = json::text_member(entry, "name"))
        sample.emplace_back(base::utf8::take(*name, kMaxNameChars));
    }
  }

  return json::value{
      {"address", address},
      {"host", endpoint.host},
      {"port", endpoint.port},
      {"reachable", true},
      {"title", title(description)},
      {"title_source", kTitleSource},
      {"description", description},
      {"version", member_or_null(version, "name")},
      {"protocol", member_or_null(version, "protocol")},
      {"online_players", non_negative_integer(member_or_null(players, "online"))},
      {"max_players", non_negative_integer(member_or_null(players, "max"))},
      {"sample_players", std::move(sample)},
      {"status_latency_ms", latency_ms},
      {"note", kStatusNote},
  };
}

}  // namespace game::launch
