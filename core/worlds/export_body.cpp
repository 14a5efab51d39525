// The export body: the save's lock, a working folder beside the result, one
// of the three writers, and publication that never overwrites.

#include "core/worlds/export_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/base/sentences.h"
#include "core/jobs/job.h"
#include "core/state/app.h"
#include "core/worlds/block_grid.h"
#include "core/worlds/model_export.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/zip_export.h"

namespace worlds {
namespace {

namespace fs = std::filesystem;
namespace wed = worlds::world_export_data;

// Removes the working folder on every way out.
class WorkingFolder {
 public:
  explicit WorkingFolder(fs::path path) : path_(std::move(path)) {}
  ~WorkingFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the original still uses it.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Looks in the "Data" compound when there is one, else in the root. A missing version comes back
// as 0, and found tells that apart from a stored 0.
std::int32_t level_data_version(const worlds::Document& level, bool& found) {
  const worlds::Tag* data = worlds::child(level.root, "Data");
  const worlds::Tag& holder =
      data && std::holds_alternative<worlds::Compound>(data->value) ? *data : level.root;
  auto version = wed::number(worlds::child(holder, "DataVersion"));
  found = version.has_value();
  return version.value_or(0);
}

Result<void> publish_model(const fs::path& working, const fs::path& final_folder,
                           const base::CancelFlag& cancel) {
  // mkdir fails if the name is taken, so this call both checks and claims the folder in one step,
  // and an existing one is left untouched.
  if (::mkdir(final_folder.c_str(), 0777) != 0) return fail(std::string(kModelFolderExists));
  std::vector<fs::path> published;
  for (std::string_view name : {kModelFile, kMaterialsFile, kReadmeFile}) {
    auto copied = publish_new(working / name, final_folder / name, cancel);
    if (!copied) {
      // Rolls back only the files this call has published. A file put there by someone else
      // survives, and then the folder does too.
      for (const auto& path : published) ::unlink(path.c_str());
      ::rmdir(final_folder.c_str());  // only when empty
      return fail(base::fill(kModelSaveFailed, {copied.error()}));
    }
    published.push_back(final_folder / name);
  }
  return {};
}

}  // namespace

Result<std::string> export_body(const jobs::Reporter& reporter, const ExportJob& job) {
  const JobReport report{&reporter};
  reporter.begin(kStepCheck);
  KS_TRY(wed::cancelled(job.cancel));
  // Held until the function returns. Locals are destroyed in reverse order, so the working folder
  // is removed before the lock object goes.
  KS_TRY_ASSIGN(worlds::SaveLock lock,
                worlds::editable(*reporter.app().state(), job.instance_id, job.save_folder));

  const fs::path working_path = job.destination / (".kestrove-export-" + job.job_id);
  // The guard is created only after mkdir has succeeded: if the folder already existed, the job
  // fails without deleting contents it did not make.
  if (::mkdir(working_path.c_str(), 0777) != 0) return fail(base::last_os_error());
  WorkingFolder working(working_path);

  reporter.begin(kStepExport);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // With second 1700000000 and job id "a1b2c3d4e5" the name is "world-1700000000-a1b2c3d4", plus
  // the format as extension. For "obj" the result is a folder, so it gets none.
  const std::string base = "world-" + std::to_string(seconds) + "-" + job.job_id.substr(0, 8);
  const std::string result_name = job.format == "obj" ? base : base + "." + job.format;
  std::string note;
  if (job.format == "zip") {
    // The archive takes the box as it is, present or not; the other formats cannot work without
    // one.
    KS_TRY(zip_world(job.save_folder, working.path() / result_name, working.path(), job.dimension,
                     job.bounds, job.cancel, report));
  } else {
    if (!job.bounds) return fail(std::string(kBoxMissing));
    // Checked before read_grid(), which allocates a cell for each block of the box.
    KS_TRY(job.bounds->validate(job.format));
    KS_TRY_ASSIGN(fs::path dimension_folder, dimension(job.save_folder, job.dimension));
    KS_TRY_ASSIGN(worlds::Document level, metadata(job.save_folder));
    bool has_version = false;
    const std::int32_t version = level_data_version(level, has_version);
    // Block entities are collected only for "schem", so an unmappable one cannot fail a model
    // export.
    KS_TRY_ASSIGN(Grid grid, read_grid(dimension_folder, *job.bounds, version,
                                       job.format == "schem", job.cancel, report));
    // Still 0 when the level names no version and no numeric chunk has raised it; 1631 is then
    // used. A 0 that the level really stores is kept.
    if (grid.data_version == 0) grid.data_version = has_version ? version : 1631;
    if (job.format == "obj") {
      KS_TRY(obj(working.path(), grid, job.cancel, report));
    } else {
      KS_TRY(schematic(grid, working.path() / result_name, job.name, job.cancel));
    }
    if (grid.missing > 0) note = base::fill(kMissingNote, {std::to_string(grid.missing)});
  }
  // The last check before anything appears under the final name; publishing gets the cancel flag
  // as well.
  KS_TRY(wed::cancelled(job.cancel));

  reporter.begin(kStepSave);
  const fs::path final_path = job.destination / result_name;
  // publish_model() builds its own full message for a failed copy, so its error passes through
  // unchanged, while a single file's error is wrapped here.
  if (job.format == "obj") {
    KS_TRY(publish_model(working.path(), final_path, job.cancel));
  } else if (auto published = publish_new(working.path() / result_name, final_path, job.cancel);
             !published) {
    return fail(base::fill(kSaveFailed, {published.error()}));
  }
  return base::fill(kDone, {final_path.string(), note});
}

}  // namespace worlds
