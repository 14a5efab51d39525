/*
 * Works out which options.txt lines a launch has to change and rewrites the file with them.
 * prepare obtains the system locale when it is needed and hands over to prepare_with_locale, which
 * collects the changes, reads the old text, and writes the result of apply_changes. The language
 * value passes through two steps: language_code maps a locale to a lower-case game code, then
 * code_for_version adapts its spelling to the core jar id. With no changes collected, the file is
 * not touched.
 */
#include "core/game/launch/options_txt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/base/decimal.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/process/child_process.h"
#include "core/state/app_state.h"
#include "platform/system_locale.h"

namespace fs = std::filesystem;

namespace game::launch {

namespace {

// Locales whose region is kept. Other regions of these languages fall through to kLanguages or the
// en_us default: "fr_ca" matches here, while "fr_be" becomes "fr_fr".
constexpr std::string_view kRegionalCodes[] = {"en_us", "en_gb", "en_au", "en_ca",
                                               "en_nz", "es_es", "es_mx", "es_ar",
                                               "fr_fr", "fr_ca", "pt_br", "pt_pt"};

constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
    {"ja", "ja_jp"}, {"ko", "ko_kr"}, {"de", "de_de"}, {"fr", "fr_fr"}, {"es", "es_es"},
    {"pt", "pt_pt"}, {"it", "it_it"}, {"nl", "nl_nl"}, {"ru", "ru_ru"}, {"uk", "uk_ua"},
    {"pl", "pl_pl"}, {"sv", "sv_se"}, {"no", "nb_no"}, {"nb", "nb_no"}, {"da", "da_dk"},
    {"fi", "fi_fi"}, {"tr", "tr_tr"}, {"cs", "cs_cz"}, {"hu", "hu_hu"}, {"el", "el_gr"},
    {"ro", "ro_ro"}, {"th", "th_th"}};

// Cuts the encoding or modifier and unifies separators and case, so "de_DE.UTF-8" becomes "de_de".
// Without '.' or '@' the search yields npos and the whole text is kept. Only ASCII letters are
// lowered, independent of the C locale.
std::string normalised_locale(std::string_view locale) {
  std::string text(locale.substr(0, locale.find_first_of(".@")));
  for (char& c : text) {
    if (c == '-')
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// options.txt as text. Only a file that does not exist reads as empty: one
// that exists but cannot be read must stop the launch rather than be
// rewritten from nothing, which would wipe the player's game settings.
Result<std::string> read_options_txt(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(base::last_os_error());
  }
  KS_TRY_ASSIGN(std::string text, base::read_whole_file(file));
  // Refused rather than converted, because the text is written back and a conversion would alter
  // lines the launch has no business changing.
  if (!base::utf8::valid(text)) return fail(base::os_error_text(EILSEQ));
  return text;
}

}  // namespace

std::string system_locale() {
#ifdef __APPLE__
  // The exit status does not matter: whatever it printed is the answer.
  process::CapturedRun run = process::run_captured(
      {"/usr/bin/defaults", "read", "-g", "AppleLocale"}, process::kSystemToolLimit);
  // A run that printed nothing gives an empty string, which language_code maps to en_us.
  std::string text = base::utf8::lossy(run.standard_output);
  return std::string(base::utf8::trim(text));
#else
  return std::string(base::utf8::trim(base::utf8::lossy(platform::system_locale())));
#endif
}

std::string language_code(std::string_view locale) {
  const std::string text = normalised_locale(locale);
  // Chinese is decided first, as script or region may mark it traditional: "zh-Hant_TW" and
  // "zh_HK" give zh_tw, "zh-Hans_CN" gives zh_cn.
  if (text.starts_with("zh")) {
    const bool traditional = text.find("tw") != std::string::npos ||
                             text.find("hk") != std::string::npos ||
                             text.find("hant") != std::string::npos;
    return traditional ? "zh_tw" : "zh_cn";
  }
  const std::string_view first_five = std::string_view(text).substr(0, 5);
  for (std::string_view code : kRegionalCodes)
    if (first_five == code) return std::string(code);
  // Without an underscore the whole text is the language, so "no" works alone. The length check
  // keeps "jpn" out; "pt_ao" yields "pt" and then pt_pt.
  const std::string_view language = std::string_view(text).substr(0, text.find('_'));
  if (language.size() == 2)
    for (const auto& [name, code] : kLanguages)
      if (language == name) return std::string(code);
  return "en_us";
}

// Only ids of the form "1.N" with N up to 10 get the upper-case region: "1.7.10" leaves "7.10",
// then "7", so en_us becomes en_US. "1.20.1" gives 20 and "23w31a" lacks the prefix, so both keep
// the code, as does an N that does not parse.
std::string code_for_version(std::string_view code, std::string_view core_jar_id) {
  if (!core_jar_id.starts_with("1.")) return std::string(code);
  std::string_view minor = core_jar_id.substr(2);
  minor = minor.substr(0, minor.find('.'));
  const auto value = base::parse_decimal<unsigned>(minor);
  if (!value || *value > 10) return std::string(code);
  const std::size_t underscore = code.find('_');
  if (underscore == std::string_view::npos) return std::string(code) + "_US";
  std::string region(code.substr(underscore + 1));
  for (char& c : region)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string(code.substr(0, underscore)) + "_" + region;
}

// Drops each line that belongs to a changed key, duplicates included, and appends the new lines in
// the order of changes. Kept lines end in a plain '\n' afterwards, even if they had "\r\n" or were
// an unterminated last line.
std::string apply_changes(std::string_view text,
                          const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The colon must follow the key directly, so "lang" does not remove "language:x". The length
    // comparison comes first to keep the index inside the line.
    const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
      return line.size() > change.first.size() && line.starts_with(change.first) &&
             line[change.first.size()] == ':';
    });
    if (replaced) continue;
    out.append(line);
    out.push_back('\n');
  }
  for (const auto& [key, value] : changes) out += key + ":" + value + "\n";
  return out;
}

Result<void> prepare_with_locale(const state::Instance& instance, const Options& options,
                                 bool auto_language, const CoreJarId& core_jar_id,
                                 std::string_view locale) {
  std::vector<std::pair<std::string, std::string>> changes;
  // The jar id is looked up only when the language is to change, so a failing lookup cannot stop a
  // launch that leaves the language alone.
  if (options.auto_language.value_or(auto_language)) {
    std::string code = language_code(locale);
    KS_TRY_ASSIGN(std::string jar_id, core_jar_id());
    changes.emplace_back("lang", code_for_version(code, jar_id));
  }
  // "default" leaves the key as the player set it; any mode other than "fullscreen" writes false.
  if (options.window_mode != "default")
    changes.emplace_back("fullscreen", options.window_mode == "fullscreen" ? "true" : "false");
  if (changes.empty()) return {};

  // The path check comes before reading and writing: a symbolic link at options.txt ends here with
  // an error.
  KS_TRY_ASSIGN(fs::path file, base::safe_relative(instance.game_dir, "options.txt"));
  KS_TRY_ASSIGN(std::string text, read_options_txt(file));
  return base::atomic_write(file, apply_changes(text, changes));
}

Result<void> prepare(state::AppState&, const state::Instance& instance, const Options& options,
                     bool auto_language, const CoreJarId& core_jar_id) {
  // Repeats the choice made in prepare_with_locale so that the locale, which on macOS takes a
  // child process, is queried only if used.
  const bool wants_language = options.auto_language.value_or(auto_language);
  return prepare_with_locale(instance, options, auto_language, core_jar_id,
                             wants_language ? system_locale() : std::string());
}

}  // namespace game::launch
