/*
 * Turns a game server's status answer into a flat JSON summary. `summary` first flattens the
 * nested description into text, then strips the formatting codes and only then picks a title, so
 * neither field holds codes. Missing members read as null, and text length, nesting and the player
 * sample are capped, so an odd or oversized answer still gives a summary.
 */
#include "core/game/server_status.h"

#include <nlohmann/json.hpp>

#include "core/state/utf8.h"

using nlohmann::json;

namespace mc_status {

namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxChars = 8192;
constexpr std::size_t kGatherBytes = 16'384;
constexpr std::size_t kMaxSample = 20;
constexpr std::size_t kMaxNameChars = 80;

// Gives a shared null instead of failing, so lookups can be chained: for a status without players,
// the sample, online and max members all read as null. The result can refer into `value` and must
// not outlive it.
const json& member(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string cut(std::string text) {
  text.resize(utf8::take(text, kMaxChars).size());
  return text;
}

// The parser stores 20 as unsigned and -1 as signed, hence the two tests; negative numbers,
// fractions and other types come out as null.
json non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value;
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value;
  return nullptr;
}

}  // namespace

// Flattens a string, a list or an object with nested parts, depth first. An object gives its
// non-empty text, or else its translate key as written, followed by its extra parts. Values nested
// deeper than kMaxDepth add nothing, which bounds the recursion.
std::string text(const json& value, int depth) {
  if (depth > kMaxDepth) return {};
  if (value.is_string())
    return std::string(utf8::take(value.get_ref<const std::string&>(), kMaxChars));
  if (value.is_array()) {
    std::string out;
    for (const json& element : value) {
      out += text(element, depth + 1);
      // Nothing past the cut can show; stop gathering once it is certainly reached.
      if (out.size() > 4 * kMaxChars) break;
    }
    return cut(std::move(out));
  }
  std::string out;
  const json& own = member(value, "text");
  const json& translate = member(value, "translate");
  if (own.is_string() && !own.get_ref<const std::string&>().empty())
    out = own.get<std::string>();
  else if (translate.is_string())
    out = translate.get<std::string>();
  const json& extra = member(value, "extra");
  if (extra.is_array()) {
    for (const json& element : extra) {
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
    char32_t c = utf8::next(text, i);
    // The sign and the character after it go together: §aHello §lWorld becomes Hello World. A § at
    // the very end has no partner and is dropped alone.
    if (c == U'§') {
      if (i < text.size()) utf8::next(text, i);
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string title(std::string_view description) {
  std::size_t start = 0;
  while (start <= description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    std::string_view line = description.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The test trims but the line is returned untrimmed, so leading spaces survive; only a
    // trailing carriage return is cut.
    if (!utf8::trim(line).empty()) return std::string(line);
    start = end + 1;
  }
  return std::string(kDefaultTitle);
}

json summary(std::string_view address, const Endpoint& endpoint, const json& status,
             std::uint64_t latency_ms) {
  const std::string description = without_format_codes(text(member(status, "description"), 0));
  const json& version = member(status, "version");
  const json& players = member(status, "players");

  json sample = json::array();
  const json& listed = member(players, "sample");
  if (listed.is_array()) {
    std::size_t seen = 0;
    for (const json& entry : listed) {
      // Counts entries looked at, named or not, so a long list of nameless ones ends the loop too.
      if (seen++ == kMaxSample) break;
      const json& name = member(entry, "name");
      if (name.is_string())
        sample.push_back(
            std::string(utf8::take(name.get_ref<const std::string&>(), kMaxNameChars)));
    }
  }

  const json& version_name = member(version, "name");
  const json& protocol = member(version, "protocol");
  return json{
      {"address", std::string(address)},
      {"host", endpoint.host},
      {"port", endpoint.port},
      {"reachable", true},
      {"title", title(description)},
      {"title_source", std::string(kTitleSource)},
      {"description", description},
      {"version", version_name},
      {"protocol", protocol},
      {"online_players", non_negative_integer(member(players, "online"))},
      {"max_players", non_negative_integer(member(players, "max"))},
      {"sample_players", std::move(sample)},
      {"status_latency_ms", latency_ms},
      {"note", std::string(kStatusNote)},
  };
}

}  // namespace mc_status
