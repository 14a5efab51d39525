/*
 * Turns version text into three numbers and two identifier lists, writes it back, and ranks two
 * versions. Parsing peels the text from the right: build part, then pre-release, then exactly
 * three numbers, giving up at the first broken rule. Ranking relies on the parser having refused
 * leading zeros, so a version filled in by hand must obey that too.
 */
#include "core/services/update/semver.h"

#include <algorithm>
#include <charconv>

#include "core/base/decimal.h"

namespace services::update {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  return base::parse_digits<std::uint64_t>(text);
}

// Dot-separated identifiers, none empty; pre-release numbers without leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = text.find('.');
    // With no dot left, this takes the whole rest; a trailing dot leaves an empty part for the
    // next round to refuse.
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char))
      return std::nullopt;
    if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0')
      return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  // Without leading zeros the longer number is larger, so 11 beats 2, and comparing as text also
  // ranks numbers beyond 64 bits.
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  // A number ranks below a word: alpha.1 comes before alpha.beta.
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + joined(pre_release);
  if (!build.empty()) out += "+" + joined(build);
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build part is cut off first since it may hold hyphens: in "1.0.0+a-b" the dash search
  // would otherwise find a pre-release inside it.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; in "1.0.0-alpha-1.0a" the second stays in the identifier
  // "alpha-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // True exceeds false, so the side without a pre-release ranks higher, and two plain releases are
  // equal.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // The shared identifiers all matched, so the longer list wins: alpha.1 above alpha.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace services::update
