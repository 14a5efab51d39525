/*
 * Holds the current render budget, lets a guard replace it for a scope, and picks a larger one
 * when memory allows.
 */
#include "core/process/hardware_probes.h"
#include "core/worlds/schematic_grid.h"

namespace worlds::schematics {

// One per thread, so a guard changes only its own thread's budget.
thread_local constinit RenderBudget BUDGET = kDefaultBudget;

BudgetGuard::BudgetGuard(const RenderBudget& budget) : previous_(BUDGET) {
  BUDGET = budget;
}

BudgetGuard::~BudgetGuard() {
  BUDGET = previous_;
}

RenderBudget detail_budget() {
  const auto memory = process::memory();
  if (!memory) return kDefaultBudget;
  if (memory->pressure != "normal" || memory->available_mb < 1536 || memory->total_mb < 8192)
    return kDefaultBudget;
  // With 20,000 MB in total but 2,000 available, this fails and the medium budget is used.
  if (memory->total_mb >= 16384 && memory->available_mb >= 3072) return kLargeDetailBudget;
  return kMediumDetailBudget;
}

}  // namespace worlds::schematics
