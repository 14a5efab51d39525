// The schematic library: its name rules, its listing and its imports.

#include "core/worlds/schematic_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/async_mutex.h"
#include "core/game/versions/content_roots.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_library_import.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds::schematics {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// A file of `size` bytes that takes no room until written.
void sparse_file(const fs::path& path, std::uint64_t size) {
  // The file is extended by resizing, so the tests can use sizes up to 64 MiB without writing that
  // much data.
  write_file(path, "");
  fs::resize_file(path, size);
}

// With an error code passed in, a missing folder gives an empty iteration and not an exception.
std::vector<std::string> left_temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with(kTemporaryPrefix))
      found.push_back(entry.path().filename().string());
  return found;
}

TEST(SchematicNames, PlainSchematicNamesOnly) {
  // 234 letters plus the 6 bytes of ".schem" make exactly 240, the longest name accepted. The case
  // with one more letter is 241.
  const std::string long_stem(240 - 6, 'a');
  // The format is checked apart from the refusal, because extension looks only at the tail: "
  // a.schem" is refused as a name but still has the format "schem". The \x7f literal is split
  // because the "b" would otherwise be read as another hex digit.
  const struct {
    std::string name;
    std::string_view refusal;  // empty: accepted
    std::string_view format;
  } cases[] = {
      {"a.SCHEM", "", "schem"},
      {"house.Litematic", "", "litematic"},
      {"x..schematic", "", "schematic"},
      {"com10.schem", "", "schem"},
      {"console.schem", "", "schem"},
      {long_stem + ".schem", "", "schem"},
      {".schem", kBadName, ""},
      {"x.nbt", kBadName, ""},
      {"schem", kBadName, ""},
      {"a.schem ", kBadName, ""},
      {" a.schem", kBadName, "schem"},
      {long_stem + "a.schem", kBadName, "schem"},
      {"a:b.schem", kBadName, "schem"},
      {"dir/a.schem", kBadName, "schem"},
      {"a\\b.schem", kBadName, "schem"},
      {"a\x7f"
       "b.schem",
       kBadName, "schem"},
      {"a\u0085b.schem", kBadName, "schem"},
      {"a\tb.schem", kBadName, "schem"},
      {"a?.schem", kBadName, "schem"},
      {"", kBadName, ""},
      {"con.schem", kReservedName, "schem"},
      {"Aux.litematic", kReservedName, "litematic"},
      {"COM0.schematic", kReservedName, "schematic"},
      {"lpt9.schem", kReservedName, "schem"},
      {"nul.tar.schem", kReservedName, "schem"},
  };
  for (const auto& c : cases) {
    auto checked = valid_name(c.name);
    if (c.refusal.empty())
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    else
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    EXPECT_EQ(extension(c.name).value_or(""), c.format) << c.name;
  }
}

// Runs each test on a fresh instance called "inst", with the library folder and the folder of
// chosen files kept apart. The folder does not exist at the start; tests create it through
// write_file or an import. The helpers import and remove run the real coroutines to their end, so
// they include the lock and the running check.
class Library : public test_support::OneInstanceState {
 protected:
  fs::path folder = game_dir / "schematics";
  fs::path outside = dir / "chosen";

  fs::path source(const std::string& name, std::string_view bytes = "schematic bytes") {
    write_file(outside / name, bytes);
    return outside / name;
  }
  // Reads through list_files, so stray temporaries and other files do not show up here;
  // left_temporaries looks for those.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listed = list_files(game_dir);
    EXPECT_TRUE(listed) << listed.error();
    if (listed)
      for (const Entry& entry : *listed) out.push_back(entry.name);
    return out;
  }
  Result<Imported> import(std::vector<std::string> paths) {
    return test_support::run_task(schematic_import(*state, "inst", std::move(paths)));
  }
  Result<void> remove(std::string name) {
    return test_support::run_task(schematic_delete(*state, "inst", std::move(name)));
  }
};

TEST_F(Library, ListsSchematicsOnlyInDisplayOrder) {
  // Listing must neither fail on a missing folder nor create it, which the next line confirms.
  EXPECT_TRUE(list_files(game_dir).value().empty());  // no folder yet
  EXPECT_FALSE(fs::exists(folder));
  write_file(folder / "b.schem", "b");
  write_file(folder / "A.litematic", "a");
  write_file(folder / "a.SCHEM", "a");
  write_file(folder / "Ä.schematic", "x");
  write_file(folder / ".schem", "hidden");
  write_file(folder / "x.nbt", "nbt");
  // The folder, the link and the pipe all end in ".schem", so only the check of the file kind can
  // keep them out. ".schem" and "x.nbt" already fail on their extension.
  fs::create_directories(folder / "folder.schem");
  fs::create_symlink(folder / "b.schem", folder / "link.schem");
  ::mkfifo((folder / "pipe.schem").c_str(), 0600);
  const auto listed = names();
  ASSERT_EQ(listed.size(), 4u);
  // "a.litematic" sorts before "a.schem"; "ä" is two bytes above every ASCII letter.
  EXPECT_EQ(listed, (std::vector<std::string>{"A.litematic", "a.SCHEM", "b.schem", "Ä.schematic"}));
  // Index 1 is "a.SCHEM", which shows that the format is lowered while the name keeps its case.
  const Entry first = list_files(game_dir).value()[1];
  EXPECT_EQ(first.format, "schem");
  EXPECT_EQ(first.bytes, 1u);
  EXPECT_TRUE(first.previewable);
  EXPECT_FALSE(first.reason);
  EXPECT_EQ(first.signature.size(), 64u);
  // The bound tells milliseconds from seconds: the same time in seconds would be a thousand times
  // smaller and fail.
  EXPECT_GT(first.modified, 1'600'000'000'000u);
}

TEST_F(Library, SignatureFollowsReplacementsAndReasonsFollowSizes) {
  const RenderBudget budget = detail_budget();
  write_file(folder / "a.schem", "one");
  const std::string before = list_files(game_dir).value()[0].signature;
  // Reading the listing twice must not change the signature of an untouched file.
  EXPECT_EQ(list_files(game_dir).value()[0].signature, before);
  write_file(folder / "b.schem", "one");
  // Both files exist at the same moment, so they have different inodes, and the signature must
  // change although name and size match.
  fs::rename(folder / "b.schem", folder / "a.schem");  // same name and size, another file
  EXPECT_NE(list_files(game_dir).value()[0].signature, before);

  // The sizes sit on the edges: empty, exactly at the thumbnail limit, which still has no reason,
  // and one byte over the preview limit.
  const struct {
    std::uint64_t bytes;
    bool previewable;
    std::string reason;
  } cases[] = {
      {0, false, std::string(kEmptyFile)},
      {kThumbnailMaxBytes, true, ""},
      {budget.input_bytes + 1, false,
       "文件超过本机当前 " + std::to_string(budget.input_bytes / 1'048'576) +
           " MB 详细预览限制，只提供文件管理。"},
  };
  for (const auto& c : cases) {
    sparse_file(folder / "a.schem", c.bytes);
    const Entry entry = list_files(game_dir).value()[0];
    EXPECT_EQ(entry.previewable, c.previewable) << c.bytes;
    EXPECT_EQ(entry.reason.value_or(""), c.reason) << c.bytes;
  }
  // A file can be previewable without a thumbnail only if the preview limit is the larger one.
  // Otherwise this size would get the preview limit's text instead.
  if (budget.input_bytes > kThumbnailMaxBytes) {
    sparse_file(folder / "a.schem", kThumbnailMaxBytes + 1);
    EXPECT_EQ(list_files(game_dir).value()[0].reason, kNoThumbnail);
  }
}

TEST_F(Library, AtMost4096Schematics) {
  fs::create_directories(folder);
  // The files are empty on purpose: an empty schematic cannot be previewed but still counts
  // towards the limit.
  for (int i = 0; i < 4096; ++i) write_file(folder / (std::to_string(i) + ".schem"), "");
  write_file(folder / "other.txt", "not counted");
  EXPECT_EQ(list_files(game_dir).value().size(), 4096u);
  // The 4097th schematic turns the whole listing into an error; the list is not cut short.
  write_file(folder / "4096.litematic", "");
  EXPECT_EQ(list_files(game_dir).error(), kTooManyListed);
}

TEST_F(Library, TheFolderMustBePlain) {
  // A plain file in the folder's place gives two different errors: without `create` the stat finds
  // it, with `create` making the directory fails first.
  write_file(game_dir / "schematics", "a file");
  EXPECT_EQ(root(game_dir, false).error(), kNotAFolder);
  EXPECT_EQ(root(game_dir, true).error().substr(0, kCannotCreateFolder.size()),
            kCannotCreateFolder);
  fs::remove(game_dir / "schematics");
  fs::create_directories(dir / "elsewhere");
  // A link is refused even though it leads to a real directory. The expected text is taken from
  // plain_relative, which root calls.
  fs::create_directory_symlink(dir / "elsewhere", game_dir / "schematics");
  EXPECT_EQ(root(game_dir, false).error(),
            game::versions::plain_relative(game_dir, "schematics").error());
  fs::remove(game_dir / "schematics");
  // Here the game directory itself is reached through a link, which the walk over the parents must
  // catch.
  fs::create_directory_symlink(game_dir, dir / "linked");
  EXPECT_EQ(root(dir / "linked", false).error(), game::versions::kTreeHasSymlink);
  EXPECT_EQ(root(game_dir, true).value(), fs::canonical(game_dir) / "schematics");
  EXPECT_TRUE(fs::is_directory(folder));
}

// Nearly every refused batch starts with the good file `a`. If copying began before all the checks
// were done, "a.SCHEM" would appear in the folder and the loop below would see it.
TEST_F(Library, ImportChecksEveryFileBeforeCopyingAny) {
  const std::string a = source("a.SCHEM").string();
  fs::create_directories(outside / "other");
  // Same name as `a` apart from case, but in another folder, so the clash can only come from
  // comparing names within the batch.
  const std::string upper = source("other/A.schem").string();
  write_file(outside / "b.schem", "");
  fs::create_directories(outside / "dir.schem");
  fs::create_symlink(a, outside / "link.schem");
  sparse_file(outside / "big.schem", kMaxFileBytes + 1);
  write_file(folder / "taken.schem", "old");
  const std::string taken = source("taken.schem", "new").string();
  // "x.nbt" and "con.schem" are never created. Their expected errors are about the name, which
  // shows that the name is checked before the disk is touched.
  const struct {
    std::vector<std::string> paths;
    std::string refusal;
  } cases[] = {
      {{}, std::string(kImportCount)},
      {std::vector<std::string>(33, a), std::string(kImportCount)},
      {{"a.schem"}, std::string(kNeedFullPath)},
      {{""}, std::string(kNeedFullPath)},
      {{a, (outside / "x.nbt").string()}, std::string(kBadName)},
      {{a, (outside / "con.schem").string()}, std::string(kReservedName)},
      {{a, (outside / "missing.schem").string()},
       "无法读取 missing.schem：" +
           game::versions::ensure_plain_entry(outside / "missing.schem").error()},
      {{a, (outside / "link.schem").string()},
       "无法读取 link.schem：" + std::string(game::versions::kTreeHasSymlink)},
      {{a, (outside / "dir.schem").string()}, std::string(kSourceNotRegular)},
      {{a, (outside / "b.schem").string()}, "b.schem 为空或超过 64 MB，未导入。"},
      {{a, (outside / "big.schem").string()}, "big.schem 为空或超过 64 MB，未导入。"},
      {{a, upper}, "已存在同名文件 A.schem，请重命名后再导入。"},
      {{a, taken}, "已存在同名文件 taken.schem，请重命名后再导入。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import(c.paths).error(), c.refusal) << c.paths.size();
    EXPECT_EQ(names(), std::vector<std::string>{"taken.schem"});
    EXPECT_TRUE(left_temporaries(folder).empty());
  }
  // The file already in the library must keep its old content after an import under the same name
  // was refused.
  EXPECT_EQ(test_support::read_file(folder / "taken.schem"), "old");
  // Refused imports must release the operation lock as well.
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(Library, ImportsUpToTheLimitsExactly) {
  // Exactly 64 MiB is still accepted; ImportChecksEveryFileBeforeCopyingAny covers one byte more.
  sparse_file(outside / "full.schem", kMaxFileBytes);
  Imported one = import({(outside / "full.schem").string()}).value();
  EXPECT_EQ(one.imported, 1u);
  EXPECT_EQ(one.names, std::vector<std::string>{"full.schem"});
  EXPECT_TRUE(one.errors.empty());
  EXPECT_EQ(fs::file_size(folder / "full.schem"), kMaxFileBytes);
  // Removed so that the later check for an empty library holds.
  fs::remove(folder / "full.schem");

  std::vector<std::string> paths;
  // 32 files of 8 MiB make 256 MiB, which meets the limits on count and on total size at the same
  // time.
  for (int i = 0; i < 32; ++i) {
    paths.push_back((outside / ("p" + std::to_string(i) + ".schem")).string());
    sparse_file(paths.back(), kThumbnailMaxBytes);
  }
  sparse_file(outside / "one-more.schem", 1);
  auto over = paths;
  over.push_back((outside / "one-more.schem").string());
  EXPECT_EQ(import(over).error(), kImportCount);
  over.back() = (outside / "full.schem").string();
  // Dropping one path brings the count back to 32, so the refusal comes from the total and not
  // from the number of files.
  over.erase(over.begin());
  EXPECT_EQ(import(over).error(), kImportTotal);  // 31 × 8 MiB + 64 MiB
  EXPECT_TRUE(names().empty());

  Imported all = import(paths).value();
  EXPECT_EQ(all.imported, 32u);
  // Names are reported in the order the paths were given.
  EXPECT_EQ(all.names.front(), "p0.schem");
  EXPECT_EQ(names().size(), 32u);
  EXPECT_EQ(fs::file_size(folder / "p31.schem"), kThumbnailMaxBytes);
  EXPECT_TRUE(left_temporaries(folder).empty());
}

TEST_F(Library, ImportedFilesKeepTheirBytesAndDeleteRemovesOne) {
  Imported done =
      import({source("a.SCHEM", "first").string(), source("b.litematic", "second").string()})
          .value();
  EXPECT_EQ(done.names, (std::vector<std::string>{"a.SCHEM", "b.litematic"}));
  EXPECT_EQ(test_support::read_file(folder / "a.SCHEM"), "first");
  EXPECT_EQ(test_support::read_file(folder / "b.litematic"), "second");
  // An import copies, so the chosen file must still be in its place.
  EXPECT_TRUE(fs::exists(outside / "a.SCHEM"));

  EXPECT_EQ(remove("c.schem").error(), kItemMissing);
  EXPECT_EQ(remove("x.nbt").error(), kBadName);
  // A folder passes the name and path checks of item_path and fails only on its kind.
  fs::create_directories(folder / "d.schem");
  EXPECT_EQ(remove("d.schem").error(), kItemNotRegular);
  // The link is stopped by plain_relative, before item_path can report a missing item, so the
  // expected error comes from there.
  fs::create_symlink(folder / "a.SCHEM", folder / "l.schem");
  EXPECT_EQ(remove("l.schem").error(), game::versions::plain_relative(folder, "l.schem").error());
  EXPECT_TRUE(remove("a.SCHEM"));
  EXPECT_EQ(names(), std::vector<std::string>{"b.litematic"});
}

TEST_F(Library, ChangesWaitForTheFileTaskLockAndTheGame) {
  const std::string a = source("a.schem").string();
  // The test holds the lock itself, so the import below has to wait at its first step.
  base::AsyncMutex::Guard held = state->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  boost::asio::io_context io;
  auto importing =
      boost::asio::co_spawn(io, schematic_import(*state, "inst", {a}), boost::asio::use_future);
  // poll runs whatever is ready without waiting. The import gets its chance to run and must still
  // be pending, with not even the folder created.
  io.poll();
  EXPECT_EQ(importing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(folder));
  held.release();
  io.run();
  EXPECT_EQ(importing.get().value().imported, 1u);

  held = state->operation_lock().try_lock();
  auto deleting = boost::asio::co_spawn(io, schematic_delete(*state, "inst", "a.schem"),
                                        boost::asio::use_future);
  // run left the context stopped once its work was done; without restart, poll would return
  // immediately and the check below would prove nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(deleting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The file is still there while the deletion waits for the lock.
  EXPECT_TRUE(fs::exists(folder / "a.schem"));
  held.release();
  io.run();
  EXPECT_TRUE(deleting.get());
  EXPECT_FALSE(fs::exists(folder / "a.schem"));

  write_file(folder / "b.schem", "b");
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  // running looks only for the instance's key in the table, so the pid of 42 plays no part.
  EXPECT_TRUE(running(*state, "inst").value());
  EXPECT_EQ(import({a}).error(), kGameRunning);
  EXPECT_EQ(remove("b.schem").error(), kGameRunning);
  EXPECT_EQ(import({"relative"}).error(), kGameRunning);  // before any file check
  // After this the table cannot be locked. Changes must then be refused with the unreadable text,
  // not allowed as if no game were running.
  state->running_games.break_for_test();
  EXPECT_EQ(writable(*state, "inst").error(), kRunningUnreadable);
  EXPECT_EQ(remove("b.schem").error(), kRunningUnreadable);
  // The file has survived each refused deletion above, and the refused imports have added nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"b.schem"}));
  EXPECT_FALSE(fs::exists(folder / "a.schem"));
}

// Calls copy_new directly, since an import takes this path only where the file system refuses hard
// links.
TEST(SchematicCopy, AnExclusiveCopyNeverReplacesAndLeavesNoHalfFile) {
  test_support::TempDir dir;
  write_file(dir / "tmp", "12345");
  write_file(dir / "taken.schem", "old");
  EXPECT_TRUE(copy_new(dir / "tmp", dir / "t.schem", 5));
  EXPECT_EQ(test_support::read_file(dir / "t.schem"), "12345");
  // Only the start of the message is compared, because the system's own error text follows it.
  EXPECT_EQ(copy_new(dir / "tmp", dir / "taken.schem", 5).error().substr(0, kNotSaved.size()),
            kNotSaved);
  EXPECT_EQ(test_support::read_file(dir / "taken.schem"), "old");
  // The source has 5 bytes. Expecting 4 reads one byte too many, expecting 6 reaches the end one
  // byte early, and both must remove the target.
  for (std::uint64_t expected : {4u, 6u}) {
    EXPECT_EQ(copy_new(dir / "tmp", dir / "short.schem", expected).error(), kTemporaryChanged);
    EXPECT_FALSE(fs::exists(dir / "short.schem"));
  }
  // A missing source is reported before the target is created, so there is nothing to clean up.
  EXPECT_EQ(
      copy_new(dir / "missing", dir / "m.schem", 5).error().substr(0, kTemporaryUnreadable.size()),
      kTemporaryUnreadable);
}

}  // namespace

}  // namespace worlds::schematics
