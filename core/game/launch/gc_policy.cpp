/*
 * Picks the garbage collector flags for a game's Java and tries them on that Java before they are
 * used. The setting, the hardware and the major version lead to one candidate list; supported()
 * then takes the answer from a small JSON cache or makes a trial run that can record it. When a
 * condition is not met, the decision carries no flags and a message with the reason. The hardware,
 * with the release year read from the processor's brand, is consulted here just for the setting
 * "auto".
 */
#include "core/game/launch/gc_policy.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/base/digests.h"
#include "core/base/java_environment.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/process/child_process.h"
#include "platform/system_probes.h"

namespace fs = std::filesystem;

namespace game::launch {

namespace {

constexpr std::string_view kCollectorNames[] = {"UseZGC",           "UseG1GC",
                                                "UseSerialGC",      "UseParallelGC",
                                                "UseParallelOldGC", "UseConcMarkSweepGC",
                                                "UseParNewGC",      "UseShenandoahGC",
                                                "UseEpsilonGC",     "ZGenerational"};

constexpr std::string_view kCacheFile = "runtime/gc-capabilities.json";
constexpr std::uintmax_t kMaxCacheBytes = 65'536;
constexpr std::size_t kMaxCacheEntries = 32;
constexpr auto kTrialLimit = std::chrono::seconds(2);

using base::sha256_hex;

Decision keep_java_default(std::string message, bool strip = false) {
  return Decision{std::move(message), {}, kLabelJavaDefault, strip};
}

// Cuts the option variables' values at white space and looks for a collector flag among the
// pieces. In "-Xmx2G -XX:+UseG1GC" the first piece ends at offset 6, the space is skipped, and the
// second piece gives true. Values that are not valid UTF-8 are passed over.
bool environment_names_a_collector() {
  for (std::string_view name : base::kOptionVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) continue;
    std::string_view text(value);
    if (!base::utf8::valid(text)) continue;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i, end = i;
      bool space = false;
      while (end < text.size()) {
        std::size_t next = end;
        if (base::utf8::is_space(base::utf8::next(text, next))) {
          space = true;
          break;
        }
        end = next;
      }
      if (end > start && gc_argument(text.substr(start, end - start))) return true;
      i = end;
      if (space) base::utf8::next(text, i);
    }
  }
  return false;
}

// Release year of the processor when its brand tells one.
std::optional<int> release_year(const std::string& brand) {
  // The patterns contain lower case letters only, so the brand must have been through
  // normalised_brand() first.
  static const RE2 intel_core(R"(\bi[3579][- ](\d{4,5}))");
  static const RE2 core_series(R"(\bcore\s+[3579]\s+\d{3}[uht]\b)");
  static const RE2 ryzen(
      R"((?:ryzen(?:\s+threadripper(?:\s+pro)?)?|threadripper(?:\s+pro)?)(?:\s+[3579])?\s+(\d{4,5}))");
  static const RE2 epyc(R"(\bepyc\s+[a-z0-9]{3}([1-9])\b)");
  static const RE2 xeon_scalable(R"((?:platinum|gold|silver|bronze)\s+(\d{4}))");
  static const RE2 xeon_workstation(R"(\b(?:w|e)-[23]2\d{2}|\bw[3579]-\d{4})");

  std::string model;
  if (RE2::PartialMatch(brand, intel_core, &model)) {
    // Five digits carry a two-digit generation, four a one-digit one: 12700 gives 12 and the year
    // 2021, 9900 gives 9 and 2018, 8700 gives 8 and 2017, which eligible() turns down.
    const int generation = model.size() == 5 ? std::stoi(model.substr(0, 2)) : model[0] - '0';
    if (generation == 0) return std::nullopt;
    if (generation <= 7) return 2016;
    if (generation <= 13) return 2009 + generation;
    return 2023;
  }
  if (RE2::PartialMatch(brand, core_series)) return 2024;
  if (RE2::PartialMatch(brand, ryzen, &model)) {
    // Indexed by the first digit of the model number: 5800 gives 2020. A leading 0 has no year and
    // is caught below.
    static constexpr int kYears[] = {0, 2017, 2018, 2019, 2020, 2020, 2022, 2022, 2024, 2024};
    const int digit = model[0] - '0';
    if (digit == 0) return std::nullopt;
    return kYears[digit];
  }
  if (RE2::PartialMatch(brand, epyc, &model)) {
    // The last digit of the model counts here, so 7763 gives 2021; the pattern admits 1 to 9,
    // which keeps the index off the unused first entry.
    static constexpr int kYears[] = {0, 2017, 2019, 2021, 2022, 2024, 2024, 2024, 2024, 2024};
    return kYears[model[0] - '0'];
  }
  if (brand.find("xeon") != std::string::npos) {
    if (RE2::PartialMatch(brand, xeon_scalable, &model)) {
      static constexpr int kYears[] = {0, 2017, 2019, 2021, 2023, 2023, 2023, 2023, 2023, 2023};
      const int digit = model[1] - '0';
      if (digit == 0) return std::nullopt;
      return kYears[digit];
    }
    if (RE2::PartialMatch(brand, xeon_workstation)) return 2019;
  }
  return std::nullopt;
}

// Turns "Intel(R) Core(TM) i7" into "intel core i7". Letters are lowered before the marks are
// searched for, so (R) and (r) are both found by one spelling.
std::string normalised_brand(std::string_view brand) {
  std::string out;
  for (std::size_t i = 0; i < brand.size();) {
    std::size_t start = i;
    char32_t c = base::utf8::next(brand, i);
    if (c == U'\u00AE' || c == U'\u2122') continue;
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else
      out.append(brand.substr(start, i - start));
  }
  for (std::string_view mark : {std::string_view("(r)"), std::string_view("(tm)")}) {
    for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.erase(at, mark.size());
  }
  return out;
}

// Size and modification time stand for the Java binary in the cache key, so a replaced Java is
// tried again.
struct JavaFile {
  std::uint64_t modified_ns = 0;
  std::uint64_t size = 0;
};

// When stat fails both values are 0; a time before 1970 also counts as 0.
JavaFile java_file(const fs::path& java) {
  struct stat info {};
  if (::stat(java.c_str(), &info) != 0) return {};
  JavaFile file;
  file.size = static_cast<std::uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0)
    file.modified_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000ull +
                       static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  return file;
}

// The cache's entries; anything unreadable or malformed reads as an empty cache.
json::object read_cache(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kMaxCacheBytes) return {};
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
  auto document = base::parse_tolerant(text);
  if (!document) return {};
  json::value* entries = json::member(*document, "entries");
  if (!entries || !entries->is_object()) return {};
  for (const auto& entry : entries->get_object())
    if (!entry.value().is_bool()) return {};
  // All values are known to be bools by now, which is what lets supported() call get_bool()
  // without asking.
  return std::move(entries->get_object());
}

bool trial_run(const fs::path& java, const std::vector<std::string>& flags, const fs::path& folder,
               const fs::path& cache_path, const std::string& key) {
  std::vector<std::string> args = flags;
  args.insert(args.end(), {"-Xms16M", "-Xmx64M", "-version"});
  std::vector<std::string> argv{java.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The option variables are taken out so that the trial answers for these flags alone. The output
  // is of no interest, just the exit code.
  auto run = process::run_captured(
      argv, std::chrono::duration_cast<std::chrono::milliseconds>(kTrialLimit),
      {.capture_cap = 0, .folder = folder, .removed_variables = base::kOptionVariables});
  // A start that failed or ran into the two seconds is not recorded, so the next launch tries
  // again; an ordinary refusal is recorded below.
  if (!run.started || run.timed_out) return false;
  const bool accepted = run.exited && run.exit_code == 0;

  // Launches hold the operation lock, so no other writer races this update.
  json::object entries = read_cache(cache_path);
  // The full cache gives up its entries of lowest key first.
  while (entries.size() >= kMaxCacheEntries)
    entries.erase(
        std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
          return std::string_view(a.key()) < std::string_view(b.key());
        }));
  // At most 31 entries are left at this point, so the limit of 32 holds after the insertion.
  entries[key] = accepted;
  json::value document = {{"entries", std::move(entries)}};
  (void)base::atomic_write(cache_path, json::pretty(document, 2, true));
  return accepted;
}

// `hardware` null: this machine's, detected only when needed.
boost::asio::awaitable<Decision> decide(std::string setting, fs::path java, std::uint32_t major,
                                        fs::path data_dir, const Hardware* hardware) {
  if (environment_names_a_collector())
    co_return keep_java_default(std::string(kEnvironmentDecides), setting == "default");

  std::string collector;
  if (setting == "auto") {
    if (!(hardware ? eligible(*hardware) : eligible()))
      co_return keep_java_default(std::string(kAutoNotEligible));
    collector = "zgc";
  } else if (setting == "zgc" || setting == "g1") {
    collector = setting;
  } else {
    co_return keep_java_default(std::string(kDefaultChosen), setting == "default");
  }

  // ZGC left its experimental stage with Java 15; earlier releases that have it want an extra
  // unlock flag.
  const std::uint32_t minimum = collector == "zgc" ? 15 : 8;
  if (major < minimum) {
    co_return keep_java_default(base::fill(kJavaTooOld, {std::to_string(major)}));
  }

  std::vector<std::string> candidate = flags(collector, major);
  if (!co_await supported(java, major, candidate, data_dir))
    co_return keep_java_default(std::string(kTrialFailed));
  co_return Decision{std::string(setting == "auto" ? kAutoAccepted : kChoiceAccepted),
                     std::move(candidate), collector == "zgc" ? kLabelZgc : kLabelG1, true};
}

}  // namespace

// Quotes around the text are dropped and the rest must match a name in full: "-XX:-UseZGC" counts
// although it switches the collector off, while -XX:+UseZGCx does not.
bool gc_argument(std::string_view text) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  if (!text.starts_with("-XX:+") && !text.starts_with("-XX:-")) return false;
  text.remove_prefix(5);
  for (std::string_view name : kCollectorNames)
    if (text == name) return true;
  return false;
}

std::vector<std::string> flags(std::string_view collector, std::uint32_t major) {
  if (collector == "zgc") {
    // Java 21 and 22 have a generational ZGC that must be asked for; from 23 on it is the default
    // mode.
    if (major == 21 || major == 22) return {"-XX:+UseZGC", "-XX:+ZGenerational"};
    return {"-XX:+UseZGC"};
  }
  if (collector == "g1") return {"-XX:+UseG1GC"};
  return {};
}

const Hardware& detect_hardware() {
  static const Hardware hardware = [] {
    platform::ProcessorReading reading = platform::read_processor();
    std::string brand = base::utf8::lossy(reading.brand);
    while (!brand.empty() && brand.front() == '\0') brand.erase(0, 1);
    while (!brand.empty() && brand.back() == '\0') brand.pop_back();
    return Hardware{std::string(base::utf8::trim(brand)), reading.memory_bytes >> 20,
                    reading.physical_cores};
  }();
  return hardware;
}

bool eligible() {
  return eligible(detect_hardware());
}

bool eligible(const Hardware& hardware) {
  // 15,872 MiB are 15.5 GiB, which lets through a 16 GiB machine that reports slightly less than
  // its full memory.
  if (hardware.memory_mb < 15'872 || hardware.cores < 8) return false;
  const std::string brand = normalised_brand(hardware.brand);
  // Families accepted without a release year; a brand that is neither here nor dated by
  // release_year() is not eligible.
  for (std::string_view family : {"apple m", "core ultra", "ryzen ai", "snapdragon x", "ampereone",
                                  "ampere altra", "microsoft sq"})
    if (brand.find(family) != std::string::npos) return true;
  auto year = release_year(brand);
  return year && *year >= 2018;
}

// Path, time, size, major version and flags all go into the key, the flags in their given order.
// The form of this text must stay the same from run to run, since a change would make stored
// answers unreachable.
std::string cache_key(const fs::path& java, std::uint32_t major,
                      const std::vector<std::string>& flags) {
  const JavaFile file = java_file(java);
  std::string list = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) list += (i ? ", \"" : "\"") + flags[i] + "\"";
  list += "]";
  return sha256_hex("gc-v1|" + java.string() + "|" + std::to_string(file.modified_ns) + "|" +
                    std::to_string(file.size) + "|" + std::to_string(major) + "|" + list);
}

boost::asio::awaitable<bool> supported(fs::path java, std::uint32_t major,
                                       std::vector<std::string> flags, fs::path data_dir) {
  auto check = [java = std::move(java), major, flags = std::move(flags),
                data_dir = std::move(data_dir)] {
    auto cache_path = base::safe_relative(data_dir, kCacheFile);
    if (!cache_path) return false;
    const std::string key = cache_key(java, major, flags);
    json::object entries = read_cache(*cache_path);
    // A stored refusal counts as much as a stored success, so a rejected combination is not tried
    // again until its key changes or its entry is dropped.
    if (const json::value* known = entries.if_contains(key)) return known->get_bool();

    std::error_code error;
    const fs::path folder = cache_path->parent_path();
    fs::create_directories(folder, error);
    if (error) return false;
    return trial_run(java, flags, folder, *cache_path, key);
  };
  // The trial can take two seconds, so the work runs through base::blocking and not in the
  // coroutine itself.
  co_return co_await base::blocking(std::move(check));
}

boost::asio::awaitable<Decision> resolve(std::string setting, fs::path java, std::uint32_t major,
                                         fs::path data_dir) {
  co_return co_await decide(std::move(setting), std::move(java), major, std::move(data_dir),
                            nullptr);
}

// The hardware is passed on by address, so the caller's object must live until the awaited result
// is there.
boost::asio::awaitable<Decision> resolve(std::string setting, fs::path java, std::uint32_t major,
                                         fs::path data_dir, const Hardware& hardware) {
  co_return co_await decide(std::move(setting), std::move(java), major, std::move(data_dir),
                            &hardware);
}

}  // namespace game::launch
