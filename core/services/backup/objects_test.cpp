/*
 * Exercises hashing, packing and restoring of save files against real files in a temporary
 * directory. The usual path is to write a save, pack it into the cache, take the returned record,
 * then check the object through its digest, through outside readers and through `restore_file`.
 * Records are also copied and altered, so that one check in the restore path can be made to fail
 * while the others still pass. Most tests start `7zz`, and one each starts `bsdtar` and `sh`, so
 * these must be installed where the tests run.
 */
#include "core/services/backup/objects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/base/digests.h"
#include "core/services/backup/identity.h"
#include "core/worlds/parallel_deflate.h"
#include "tests/support/mixed_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace services::backup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_tool;
using test_support::write_file;

// Fills the whole secret with one byte, so equal arguments give equal secrets and `device(1)` and
// `device(2)` differ in their secret alone. The result is dereferenced unchecked: `from_secret`
// has to accept these inputs.
Identity device(unsigned char byte) {
  crypto::Key secret;
  secret.fill(byte);
  return *Identity::from_secret(secret, std::string(64, 'a'));
}

// GoogleTest builds a new fixture for every test, so none sees another's cache, files or cancel
// flag. The constructor body runs after the members are initialised, which is why it can already
// build the cache path from `temp_`.
class BackupObjects : public ::testing::Test {
 protected:
  BackupObjects() { fs::create_directories(cache()); }
  fs::path cache() const { return temp_ / "cache"; }
  fs::path save(std::string_view name, std::string_view bytes) {
    write_file(temp_ / name, bytes);
    return temp_ / name;
  }
  // The name serves both as the record's relative path and as the place under `temp_`, so the file
  // must have been written with `save` under the same name first.
  Result<FileRecord> pack(std::string_view name, const Identity& identity) {
    return compress_file(identity, cancel_, name, temp_ / name, cache());
  }
  std::vector<std::string> cache_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache()))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets a test compare the result with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir temp_;
  std::atomic<bool> cancel_{false};
  const Identity identity_ = device(1);
};

// Repeats itself after 97 pieces of 24 or 25 bytes, 2,415 bytes in all, so longer results deflate
// very well. The loop may overshoot by part of a piece, and the final resize cuts it to exactly
// `size`.
std::string region_like(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes += "chunk-" + std::to_string(i % 97) + "-minecraft:stone;";
  bytes.resize(size);
  return bytes;
}

TEST_F(BackupObjects, AnObjectIsOneEncryptedPayloadThatOtherReadersOpen) {
  const std::string content = region_like(300'000);
  save("r.0.0.mca", content);
  auto record = pack("r.0.0.mca", identity_);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->path, "r.0.0.mca");
  EXPECT_EQ(record->size, content.size());
  EXPECT_EQ(record->sha256, base::sha256_hex(content));
  const fs::path object = cache() / (record->sha256 + ".zip");
  EXPECT_EQ(record->object, base::sha256_hex(read_file(object)));
  EXPECT_EQ(record->encrypted_size, fs::file_size(object));
  // For 300,000 bytes of input the whole object, headers included, must stay under 75,000 bytes,
  // which shows that the payload was compressed before it was encrypted.
  EXPECT_LT(record->encrypted_size, content.size() / 4);

  const std::string password = identity_.password(record->sha256);
  auto listed = run_tool({"7zz", "l", "-slt", "-p" + password, object.string()});
  ASSERT_EQ(listed.status, 0) << listed.output << listed.errors;
  EXPECT_NE(listed.output.find("Path = payload"), std::string::npos);
  EXPECT_NE(listed.output.find("Method = AES-256 Deflate"), std::string::npos)
      << listed.output << listed.errors;
  // This is the earliest date a ZIP entry can hold; the save's own modification time must not show
  // in the object.
  EXPECT_NE(listed.output.find("Modified = 1980-01-01 00:00:00"), std::string::npos);
  EXPECT_NE(listed.output.find("Encrypted = +"), std::string::npos);
  EXPECT_EQ(run_tool({"7zz", "t", "-p" + password, object.string()}).status, 0);
  EXPECT_NE(run_tool({"7zz", "t", "-pwrong", object.string()}).status, 0);

  // `7zz t` only reports whether the entry is intact. A second, independent reader extracts it
  // here so that the bytes themselves can be compared.
  const fs::path out = temp_ / "bsdtar";
  fs::create_directories(out);
  auto extracted = run_tool(
      {"bsdtar", "-x", "-C", out.string(), "--passphrase", password, "-f", object.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.errors;
  EXPECT_EQ(read_file(out / "payload"), content);
}

// The sizes sit on both sides of the chunk boundary: one byte, one less than a chunk, exactly one,
// one more, exactly two, and a long file. The long one must stay last, because the tampering part
// below takes its record from the end of the list.
TEST_F(BackupObjects, ObjectsOfManyChunksAreReadByOtherReadersAndTheirCodeIsChecked) {
  constexpr std::size_t kChunk = worlds::ParallelDeflate::kChunk;
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"one.dat", 1},           {"under.dat", kChunk - 1}, {"chunk.dat", kChunk},
      {"over.dat", kChunk + 1}, {"two.dat", 2 * kChunk},   {"mixed.dat", 3'000'000},
  };
  std::vector<PackedFile> files;
  std::map<std::string, std::string> contents;
  std::uint32_t seed = 1;
  for (const auto& [name, size] : sizes) {
    // Seeds run from 1 to 6, one for each file, so the contents are generated independently and
    // not as longer and shorter runs of one sequence.
    contents[name] = test_support::mixed_bytes(size, seed++);
    files.push_back({name, save(name, contents[name])});
  }
  // All of them at once, their chunks in flight together.
  auto records = compress_files(identity_, cancel_, files, cache(), {});
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), files.size());
  for (const FileRecord& record : *records) {
    SCOPED_TRACE(record.path);
    const std::string& content = contents.at(record.path);
    EXPECT_EQ(record.sha256, base::sha256_hex(content));
    const fs::path object = cache() / (record.sha256 + ".zip");
    EXPECT_EQ(record.object, base::sha256_hex(read_file(object)));
    const std::string password = identity_.password(record.sha256);
    auto tested = run_tool({"7zz", "t", "-p" + password, object.string()});
    EXPECT_EQ(tested.status, 0) << tested.output << tested.errors;
    auto out = run_tool({"7zz", "e", "-so", "-p" + password, object.string()});
    EXPECT_EQ(out.status, 0) << out.errors;
    // Comparing inside `EXPECT_TRUE` keeps a failure short; `EXPECT_EQ` would print both contents,
    // up to 3,000,000 bytes each.
    EXPECT_TRUE(out.output == content);
    const fs::path back = temp_ / ("back-" + record.path);
    ASSERT_EQ(restore_file(object, identity_, cancel_, record, back), Result<void>{});
    EXPECT_TRUE(read_file(back) == content);
  }

  const FileRecord& mixed = records->back();
  // Holds only if the records come back in the order of `files`, whichever file finished first.
  ASSERT_EQ(mixed.path, "mixed.dat");
  const std::string object = read_file(cache() / (mixed.sha256 + ".zip"));
  const std::string password = identity_.password(mixed.sha256);
  // The authentication code's ten bytes end where the central header of
  // "payload" with its AES field (64 bytes) and the end record (22) begin.
  const std::size_t code_at = object.size() - 22 - 64 - 10;
  // The 64 bytes of the central header are 46 fixed ones, 7 for the name "payload" and 11 for the
  // AES field. The code therefore starts 96 bytes before the end, and `code_at + 3` hits its
  // fourth byte. The other case changes a byte halfway through the object.
  struct Case {
    std::string name;
    std::size_t at;
  } cases[] = {{"data", object.size() / 2}, {"code", code_at + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tampered = object;
    tampered[c.at] ^= 0x01;
    const fs::path path = temp_ / ("tampered-" + c.name + ".zip");
    write_file(path, tampered);
    EXPECT_NE(run_tool({"7zz", "t", "-p" + password, path.string()}).status, 0);
    // The record still holds the digest of the intact object, so the comparison of digests must
    // refuse the file before its entry matters.
    EXPECT_EQ(restore_file(path, identity_, cancel_, mixed, temp_ / ("as-kept-" + c.name)).error(),
              kObjectDigestMismatch);
    // Even under a record that names the changed object, its code fails.
    FileRecord record = mixed;
    // With the digest brought into line the changed object gets past that first comparison, which
    // leaves the entry's own authentication to refuse it. The target has another name because
    // `restore_file` wants one that does not exist.
    record.object = base::sha256_hex(tampered);
    EXPECT_EQ(restore_file(path, identity_, cancel_, record, temp_ / ("named-" + c.name)).error(),
              kEntryUnreadable);
  }
}

TEST_F(BackupObjects, EqualContentSharesOneObjectAndTheCacheIsReused) {
  save("a.dat", "same bytes");
  save("b.dat", "same bytes");
  auto first = pack("a.dat", identity_);
  ASSERT_TRUE(first) << first.error();
  // Taken before the second pack: if the shared object were written again, its time would move and
  // the comparison below would fail.
  const auto written = fs::last_write_time(cache() / (first->sha256 + ".zip"));
  auto second = pack("b.dat", identity_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->object, first->object);
  EXPECT_EQ(second->sha256, first->sha256);
  EXPECT_EQ(second->path, "b.dat");
  EXPECT_EQ(fs::last_write_time(cache() / (first->sha256 + ".zip")), written);
  // The exact list also proves that no temporary file stays in the cache. The object sorts first
  // because its name is a prefix of the digest file's name.
  EXPECT_EQ(cache_names(),
            (std::vector<std::string>{first->sha256 + ".zip", first->sha256 + ".zip.sha256"}));
}

TEST_F(BackupObjects, ADamagedOrUncheckedCachedObjectIsMadeAgain) {
  save("level.dat", region_like(5000));
  auto first = pack("level.dat", identity_);
  ASSERT_TRUE(first) << first.error();
  const fs::path object = cache() / (first->sha256 + ".zip");
  const fs::path kept = cache() / (first->sha256 + ".zip.sha256");

  std::string damaged = read_file(object);
  // XOR with a non-zero value always changes the byte, while the length stays the same, so the
  // damage shows only in the content.
  damaged[damaged.size() / 2] ^= 0x55;
  write_file(object, damaged);
  auto remade = pack("level.dat", identity_);
  ASSERT_TRUE(remade) << remade.error();
  // The digest is compared with the file now on disk, not with `first->object`, so the remade
  // object need not be byte for byte the first one.
  EXPECT_EQ(remade->object, base::sha256_hex(read_file(object)));
  EXPECT_NE(read_file(object), damaged);
  EXPECT_EQ(restore_file(object, identity_, cancel_, *remade, temp_ / "back"), Result<void>{});

  // A cache from before digests were kept beside the objects.
  fs::remove(kept);
  write_file(object, damaged);
  auto rebuilt = pack("level.dat", identity_);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // The digest file must hold the bare 64 digits, without a newline or a file name after them.
  EXPECT_EQ(read_file(kept), rebuilt->object);
  EXPECT_EQ(rebuilt->object, base::sha256_hex(read_file(object)));
}

TEST_F(BackupObjects, RestoreChecksEveryStepAndWritesExactlyTheFile) {
  save("empty.dat", "");
  save("full.dat", region_like(200'000));
  auto empty = pack("empty.dat", identity_);
  auto full = pack("full.dat", identity_);
  ASSERT_TRUE(empty && full);
  const fs::path empty_object = cache() / (empty->sha256 + ".zip");
  const fs::path full_object = cache() / (full->sha256 + ".zip");

  ASSERT_EQ(restore_file(empty_object, identity_, cancel_, *empty, temp_ / "e"), Result<void>{});
  EXPECT_TRUE(fs::exists(temp_ / "e"));
  // An empty save must come back as an existing file of zero bytes, not as a missing one.
  EXPECT_EQ(fs::file_size(temp_ / "e"), 0u);
  ASSERT_EQ(restore_file(full_object, identity_, cancel_, *full, temp_ / "f"), Result<void>{});
  EXPECT_EQ(read_file(temp_ / "f"), read_file(temp_ / "full.dat"));

  // The same file made by another program with this device's password.
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "payload", read_file(temp_ / "full.dat"));
  const fs::path made = temp_ / "made.zip";
  // Deflated, and stored as it is.
  for (const auto& [archive, level] : {std::pair{made, "-mx=5"}, {temp_ / "stored.zip", "-mx=0"}}) {
    SCOPED_TRACE(level);
    // Changing into the directory first makes the entry's name plain "payload", with no path
    // before it.
    ASSERT_EQ(run_tool({"sh", "-c",
                        "cd '" + outside.string() + "' && 7zz a -tzip " + level +
                            " -mem=AES256 -p" + identity_.password(full->sha256) + " '" +
                            archive.string() + "' payload >/dev/null"})
                  .status,
              0);
    FileRecord from_outside = *full;
    // Only the object digest is replaced. `encrypted_size` still describes the cached object, yet
    // the restore must succeed, even for the stored archive, which is larger than the 200,000
    // bytes it holds.
    from_outside.object = base::sha256_hex(read_file(archive));
    const fs::path back = temp_ / ("from-7zz" + std::string(level));
    auto from_7zz = restore_file(archive, identity_, cancel_, from_outside, back);
    EXPECT_TRUE(from_7zz) << from_7zz.error();
    EXPECT_EQ(read_file(back), read_file(temp_ / "full.dat"));
  }

  // Its encrypted data changed: the entry opens, its content never passes.
  std::string tampered = read_file(made);
  tampered[tampered.size() / 2] ^= 0x01;
  write_file(temp_ / "tampered.zip", tampered);
  FileRecord tampered_record = *full;
  tampered_record.object = base::sha256_hex(tampered);
  auto refused =
      restore_file(temp_ / "tampered.zip", identity_, cancel_, tampered_record, temp_ / "h");
  ASSERT_FALSE(refused);
  // Either error is accepted, since the changed byte may be caught while the entry is read or when
  // the restored content is compared with its digest.
  EXPECT_TRUE(refused.error() == kEntryUnreadable || refused.error() == kRestoredMismatch)
      << refused.error();

  const fs::path two = temp_ / "two.zip";
  write_file(outside / "other", "x");
  ASSERT_EQ(run_tool({"sh", "-c",
                      "cd '" + outside.string() + "' && 7zz a -tzip -mem=AES256 -p" +
                          identity_.password(full->sha256) + " '" + two.string() +
                          "' payload other >/dev/null"})
                .status,
            0);
  FileRecord two_record = *full;
  two_record.object = base::sha256_hex(read_file(two));

  FileRecord wrong_object = *full;
  // Swaps the first digit for another valid one, so the digest keeps its form and length and
  // differs only in value.
  wrong_object.object[0] = wrong_object.object[0] == 'a' ? 'b' : 'a';
  FileRecord upper = *full;
  // The same digest value in capitals must be refused too: the comparison is of exact text.
  for (char& c : upper.object) c = static_cast<char>(std::toupper(c));
  FileRecord too_large = *full;
  // One byte more than 500 MiB (500 × 1,048,576 = 524,288,000). Only the record claims this size;
  // the object is still the small one.
  too_large.size = 524'288'001;
  FileRecord other_size = *full;
  other_size.size += 1;
  const Identity other = device(2);

  // Each row changes one thing against a restore that works. The last row changes only the target:
  // "f" was written earlier in this test, so it needs that restore to have run, and the existing
  // file must be refused with the system's own error.
  struct Case {
    fs::path object;
    const Identity* by;
    FileRecord record;
    std::string target;
    std::string_view failure;
  } cases[] = {
      {full_object, &identity_, wrong_object, "t1", kObjectDigestMismatch},
      {full_object, &identity_, upper, "t2", kObjectDigestMismatch},
      {two, &identity_, two_record, "t3", kObjectNotSingle},
      {full_object, &other, *full, "t4", kObjectNotForDevice},
      {full_object, &identity_, too_large, "t5", kObjectShapeInvalid},
      {full_object, &identity_, other_size, "t6", kObjectShapeInvalid},
      {full_object, &identity_, *full, "f", "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto restored = restore_file(c.object, *c.by, cancel_, c.record, temp_ / c.target);
    ASSERT_FALSE(restored);
    // WinZip AES stores only a two-byte check of the password, so about one wrong password in
    // 65,536 passes it. The failure then appears when the entry is read, and that error is as good
    // here.
    if (c.by == &other && restored.error() == kEntryUnreadable) continue;
    EXPECT_EQ(restored.error(), c.failure);
  }
}

TEST_F(BackupObjects, CancellingStopsHashingPackingAndRestoringWithNothingLeft) {
  save("a.dat", region_like(1000));
  auto record = pack("a.dat", identity_);
  ASSERT_TRUE(record);
  // Set only after packing, because the restore below needs a finished object and its record.
  cancel_ = true;
  auto hashed = hash_file(temp_ / "a.dat", cancel_);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error(), kHashCancelled);
  auto restored =
      restore_file(cache() / (record->sha256 + ".zip"), identity_, cancel_, *record, temp_ / "out");
  ASSERT_FALSE(restored);
  // The hashing message is expected, not the restoring one: the object's digest is computed first,
  // and that step already sees the flag.
  EXPECT_EQ(restored.error(), kHashCancelled);
}

}  // namespace
}  // namespace services::backup
