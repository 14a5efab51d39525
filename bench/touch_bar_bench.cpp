// The Touch Bar controller's repeated update (a page refreshing five
// buttons that did not change) on the record-only windows and on the GTK
// backend over a real window, and the Dock repair's plan over a Dock of 500
// tiles. The GTK case needs a display: run it under tests/support/on-display.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <string>

#include "bench/smoke.h"
#include "core/accounts/mac_branding.h"
#include "touchbar/controller.h"
#include "touchbar/fake_backend.h"
#include "touchbar/gtk_backend.h"

namespace {

namespace plist = platform::plist;

// Passed to each update as the press callback; nothing here presses a button, so it has no work to
// do.
void pressed(const char*) {}

// The list as JSON text, the same on each call. Only button 0 is primary and goes without a
// leading comma: i = 1 appends
// ,{"action":"instances","label":"按钮1","enabled":true,"primary":false,"token":"token-1"}.
std::string five_buttons() {
  std::string out = "[";
  const char* actions[] = {"launch", "instances", "downloads", "settings", "themes"};
  for (int i = 0; i < 5; ++i)
    out += std::string(i ? "," : "") + R"({"action":")" + actions[i] + R"(","label":"按钮)" +
           std::to_string(i) + R"(","enabled":true,"primary":)" + (i == 0 ? "true" : "false") +
           R"(,"token":"token-)" + std::to_string(i) + R"("})";
  return out + "]";
}

// Both window cases run through here. `window` is untyped because its real type depends on the
// backend, so the two must match. The controllers end with this call, before the caller's window
// does.
void updates(benchmark::State& state, touchbar::BarBackend& backend, void* window) {
  touchbar::BarControllers controllers(backend);
  std::string list = five_buttons();
  // The first update makes the items, so it stays outside the timed loop, which then measures
  // repeats alone.
  if (controllers.update(window, list.c_str(), pressed) != 1) {
    state.SkipWithError("the list was refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(controllers.update(window, list.c_str(), pressed));
  // Shows that the repeats left the bar as it was: however many ran, the five items and the single
  // identifier change must all come from the first update.
  const touchbar::BarModel& model = controllers.find(window)->model();
  if (model.items_made != 5 || model.identifier_changes != 1)
    state.SkipWithError("an update made items or replaced the identifiers");
  state.SetItemsProcessed(state.iterations());
}

void FakeWindowUpdates(benchmark::State& state) {
  touchbar::FakeBarBackend backend;
  touchbar::FakeWindow window;
  updates(state, backend, &window);
}
BENCHMARK(FakeWindowUpdates)->Iterations(bench::iterations(10000))->Unit(benchmark::kMicrosecond);

void GtkWindowUpdates(benchmark::State& state) {
  // Unlike gtk_init, this returns false without a display, so the other benchmarks can still run.
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display: run under tests/support/on-display");
    return;
  }
  // Makes this thread the owner of the default main context while the window lives; the release at
  // the end pairs with it.
  g_main_context_acquire(g_main_context_default());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  touchbar::GtkBarBackend backend;
  updates(state, backend, window);
  gtk_widget_destroy(window);
  g_main_context_release(g_main_context_default());
}
BENCHMARK(GtkWindowUpdates)->Iterations(bench::iterations(10000))->Unit(benchmark::kMicrosecond);

plist::Value text(std::string value) {
  return plist::Value{std::move(value)};
}

// Half the tiles the launcher's, at an older place and name.
plist::Dictionary dock(int tiles) {
  plist::Array apps;
  for (int i = 0; i < tiles; ++i) {
    // Even tiles are the launcher's: of 4 tiles, 0 and 2; of 500, 250 of them.
    bool ours = i % 2 == 0;
    plist::Dictionary file_data{
        {"_CFURLString", text(ours ? "file:///Users/p/Old%20Apps/Vantlock.app/"
                                   : "file:///Applications/App" + std::to_string(i) + ".app/")},
        {"_CFURLStringType", plist::Value{std::uint64_t{15}}}};
    plist::Dictionary tile_data{
        {"bundle-identifier", text(ours ? std::string(accounts::mac_branding::kBundleIdentifier)
                                        : "com.example.app" + std::to_string(i))},
        {"file-label", text(ours ? "Vantlock" : "App " + std::to_string(i))},
        {"file-data", plist::Value{std::move(file_data)}},
        {"file-type", plist::Value{std::uint64_t{41}}}};
    apps.push_back(plist::Value{plist::Dictionary{{"tile-data", plist::Value{std::move(tile_data)}},
                                                  {"tile-type", text("file-tile")}}});
  }
  return {{"persistent-apps", plist::Value{std::move(apps)}},
          {"tilesize", plist::Value{std::uint64_t{48}}},
          {"autohide", plist::Value{false}}};
}

void DockPlan(benchmark::State& state) {
  // Built once, outside the timed loop, so only the planning is measured.
  plist::Dictionary domain = dock(bench::sized(500, 4));
  for (auto _ : state) {
    auto plan = accounts::mac_branding::native::plan(domain, "file:///Applications/Kestrove.app/");
    // An empty plan would mean that the launcher's tiles were not recognized, and the time would
    // be that of a mere scan.
    if (!plan || plan->changed == 0) state.SkipWithError("nothing planned");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(DockPlan)->Iterations(bench::iterations(200))->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
