// Themes and backgrounds on both sides: checking and encoding a full library
// (20 themes of 10 backgrounds; the file flush left out), an import into a
// folder of 1,000 pictures, the core's framing walk beside libturbojpeg's
// header read on the same 256 KB JPEG, and the peak heap of an import of a
// data URL at the size cap (beyond the data URL itself).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "core/accounts/themes/jpeg_frame.h"
#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/base64.h"
#include "core/base/paths.h"
#include "host/engine/files.h"
#include "host/engine/themes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kPages[] = {"home",  "instances", "instance", "mods",     "multiplayer",
                              "cloud", "themes",    "accounts", "settings", "changelog"};

std::vector<json::value> full_library() {
  std::vector<json::value> themes;
  for (int i = 0; i < 20; ++i) {
    json::value theme = accounts::themes::builtins().at(i % 4);
    theme.as_object()["id"] = "custom-" + std::to_string(i);
    json::object backgrounds;
    for (int p = 0; p < 10; ++p)
      backgrounds[kPages[p]] = {{"image", "bg-" + std::string(63, 'a') + std::to_string(p)},
                                {"overlay", 0.8},
                                {"blur", 8}};
    theme.as_object()["backgrounds"] = std::move(backgrounds);
    themes.push_back(std::move(theme));
  }
  return themes;
}

// A 1600x1200 grey-scale JPEG from libturbojpeg, padded with a comment
// segment to exactly 262,144 bytes; `mark` varies the comment.
std::string picture(char mark = 'k') {
  std::vector<unsigned char> pixels(1600 * 1200);
  for (std::size_t y = 0; y < 1200; ++y)
    for (std::size_t x = 0; x < 1600; ++x)
      pixels[y * 1600 + x] = static_cast<unsigned char>(x / 8 + y / 8);
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle.get(), pixels.data(), 1600, 0, 1200, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 80,
              0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  std::string comments;
  for (std::size_t left = 262144 - jpeg.size(); left > 0;) {
    std::size_t segment = std::min<std::size_t>(left, 2 + 65535);
    if (left - segment > 0 && left - segment < 4) segment -= 4;
    comments += "\xff\xfe";
    comments.push_back(static_cast<char>((segment - 2) >> 8));
    comments.push_back(static_cast<char>((segment - 2) & 0xff));
    comments.append(segment - 4, mark);
    left -= segment;
  }
  return jpeg.substr(0, 2) + comments + jpeg.substr(2);
}

std::string data_url(const std::string& jpeg) {
  return std::string(accounts::themes::theme_backgrounds::kDataUrlPrefix) + base::encode(jpeg);
}

void BM_ValidateAndEncodeLibrary_Core(benchmark::State& state) {
  const std::vector<json::value> themes = full_library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto library =
        accounts::themes::replacement_library("custom-0", themes, accounts::themes::core_rules());
    std::string text = json::pretty(accounts::themes::library_value(*library), 2, true);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_ValidateAndEncodeLibrary_Host(benchmark::State& state) {
  const std::vector<json::value> themes = full_library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto library =
        accounts::themes::replacement_library("custom-0", themes, engine::host_theme_rules());
    std::string text = engine::compact_file(accounts::themes::library_value(*library));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

// 1,000 stored pictures of 32 KiB (sparse), then one new picture per
// iteration, removed again outside the timing.
template <bool host>
void BM_ImportIntoAThousand(benchmark::State& state) {
  test_support::TempDir dir;
  const fs::path folder = accounts::themes::theme_backgrounds::folder(dir.path());
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "bg-%064x.jpg", i);
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    (void)::ftruncate(fd, 32768);
    ::close(fd);
  }
  const std::string jpeg = picture();
  std::vector<std::string> urls;
  for (char mark = 'a'; mark <= 'z'; ++mark) urls.push_back(data_url(picture(mark)));
  const accounts::themes::theme_backgrounds::ImportSide core_side{
      .rules = accounts::themes::core_rules(),
      .folder = [&]() -> Result<fs::path> { return folder; },
      .stored_themes = [&]() -> Result<std::vector<json::value>> {
        KS_TRY_ASSIGN(auto library,
                      accounts::themes::read_library(dir.path(), accounts::themes::core_rules()));
        return library.themes;
      },
      .write = [](const fs::path& target,
                  std::string_view bytes) { return base::atomic_write(target, bytes); },
  };
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& url = urls[next++ % urls.size()];
    auto id = host ? engine::ImportBackground(dir.path(), url, {})
                   : accounts::themes::theme_backgrounds::import_picture(core_side, url, {});
    if (!id) {
      state.SkipWithError(id.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(folder / (*id + ".jpg"));
    state.ResumeTiming();
  }
}

void BM_HeaderRead_FramingWalk(benchmark::State& state) {
  const std::string jpeg = picture();
  for (auto _ : state) benchmark::DoNotOptimize(accounts::themes::frame_size(jpeg));
}

void BM_HeaderRead_TurboJpeg(benchmark::State& state) {
  const std::string jpeg = picture();
  for (auto _ : state) benchmark::DoNotOptimize(engine::turbojpeg_header(jpeg));
}

}  // namespace

// Heap bytes in use and their peak, counted by the global allocation
// functions: freed memory the allocator keeps would hide growth from the
// resident size.
namespace heap {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace heap

void* operator new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + heap::kHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t now = heap::live.fetch_add(size) + size;
  for (std::size_t seen = heap::peak.load();
       now > seen && !heap::peak.compare_exchange_weak(seen, now);) {
  }
  return block + heap::kHeader;
}
void operator delete(void* pointer) noexcept {
  if (!pointer) return;
  auto* block = static_cast<unsigned char*>(pointer) - heap::kHeader;
  heap::live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}
// The library's temporary buffers come from the non-throwing form and go
// back through the plain delete above: both must be ours.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  operator delete(pointer);
}

namespace {

// The heap's peak in KiB above what was in use when it was reset.
std::size_t peak_base = 0;
void reset_peak() {
  peak_base = heap::live.load();
  heap::peak.store(peak_base);
}
long peak_kib() {
  return static_cast<long>((heap::peak.load() - peak_base) / 1024);
}

// One import of the largest accepted picture and one of a data URL of
// 360,000 characters (refused by its size), each measured from a reset peak.
template <bool host>
void BM_ImportPeakMemory(benchmark::State& state) {
  test_support::TempDir dir;
  const std::string accepted = data_url(picture());
  std::string capped = accepted;
  capped.resize(accounts::themes::theme_backgrounds::kDataUrlPrefix.size() + 360000, 'A');
  const accounts::themes::theme_backgrounds::ImportSide core_side{
      .rules = accounts::themes::core_rules(),
      .folder = [&]() -> Result<fs::path> {
        return accounts::themes::theme_backgrounds::folder(dir.path());
      },
      .stored_themes = []() -> Result<std::vector<json::value>> { return {}; },
      .write = [](const fs::path& target,
                  std::string_view bytes) { return base::atomic_write(target, bytes); },
  };
  auto import = [&](const std::string& url) {
    return host ? engine::ImportBackground(dir.path(), url, {})
                : accounts::themes::theme_backgrounds::import_picture(core_side, url, {});
  };
  long accepted_kib = 0, capped_kib = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "themes");
    reset_peak();
    benchmark::DoNotOptimize(import(accepted));
    accepted_kib = peak_kib();
    reset_peak();
    benchmark::DoNotOptimize(import(capped));
    capped_kib = peak_kib();
  }
  state.counters["peak_kib_stored"] = static_cast<double>(accepted_kib);
  state.counters["peak_kib_360000"] = static_cast<double>(capped_kib);
}

}  // namespace

BENCHMARK(BM_ValidateAndEncodeLibrary_Core)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateAndEncodeLibrary_Host)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportIntoAThousand<false>)
    ->Name("BM_ImportIntoAThousand_Core")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportIntoAThousand<true>)
    ->Name("BM_ImportIntoAThousand_Host")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderRead_FramingWalk);
BENCHMARK(BM_HeaderRead_TurboJpeg);
BENCHMARK(BM_ImportPeakMemory<false>)
    ->Name("BM_ImportPeakMemory_Core")
    ->Iterations(bench::iterations(1));
BENCHMARK(BM_ImportPeakMemory<true>)
    ->Name("BM_ImportPeakMemory_Host")
    ->Iterations(bench::iterations(1));

KESTROVE_BENCH_MAIN();
