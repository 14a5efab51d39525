// The resolver behind the entry points that core/lazy_libraries.cmake
// generates for the libraries the core opens on first use.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace {

// The program cannot go on without a function it calls; the loader ends a
// program whose library is missing the same way, with the same status.
constexpr std::string_view kLibraryMissing = "A library the core needs could not be opened";
constexpr int kLoaderFailureStatus = 127;

}  // namespace

// Laid out as the generated assembly lays it out.
struct KestroveLazyLibrary {
  const char* soname;
  const char* names;             // the function names, each ending in a NUL
  const std::uint32_t* offsets;  // where each name starts in `names`
  void** slots;                  // filled here, read by the entry points
  std::uint32_t count;
  std::uint32_t reserved;
  void* handle;  // under the resolver's lock
};

// The address the entry point of function `index` continues to; it never
// returns without one.
extern "C" __attribute__((visibility("hidden"))) void* kestrove_lazy_resolve(
    KestroveLazyLibrary* library, std::uint32_t index) {
  // First calls are a few dozen in a core's life; one lock for all of them.
  static std::mutex resolving;
  std::lock_guard lock(resolving);
  if (void* known = __atomic_load_n(&library->slots[index], __ATOMIC_ACQUIRE)) return known;
  const char* name = library->names + library->offsets[index];
  // As the loader would have opened it: its own dependencies at once, its
  // symbols visible to the libraries opened after it.
  if (!library->handle) library->handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
  void* address = library->handle ? ::dlsym(library->handle, name) : nullptr;
  if (!address) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "%.*s: %s (%s)\n", static_cast<int>(kLibraryMissing.size()),
                 kLibraryMissing.data(), reason ? reason : library->soname, name);
    std::fflush(stderr);
    ::_exit(kLoaderFailureStatus);
  }
  __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
  return address;
}
