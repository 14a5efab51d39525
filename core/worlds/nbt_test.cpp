/*
 * Tests the NBT reader and writer against hand-built bytes, a sample document and a second
 * implementation, the peer. The helpers below assemble small documents byte by byte, so that a
 * test can place a wrong count, kind or depth exactly. Limits are tried on both sides: the largest
 * accepted value and the one after it. Round trips compare bytes, not trees, which also covers
 * names, order and number encodings.
 */
#include "core/worlds/nbt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/worlds/compression.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

// High byte first, as the reader expects: be32(1000) is 00 00 03 E8.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A document whose root holds one entry of `kind` named "v" with `payload`.
std::string with_entry(char kind, std::string_view payload) {
  // Lengths are given because the literals contain zero bytes, at which a plain C string would
  // stop. The parts are the root kind with an empty name, the entry's kind and name, the payload,
  // and the root's end marker.
  return std::string("\x0a\x00\x00", 3) + kind + std::string("\x00\x01v", 3) +
         std::string(payload) + std::string(1, '\0');
}

// `levels` lists nested inside the root, the innermost one empty.
std::string nested_lists(int levels) {
  // The header already opens the first list as a root entry with an empty name.
  std::string doc("\x0a\x00\x00\x09\x00\x00", 6);
  // Each round adds a list that holds exactly one list. For two levels that is one round: kind 9,
  // count 1, then the inner list with kind 0 and count 0.
  for (int i = 1; i < levels; ++i) doc += std::string("\x09", 1) + be32(1);
  doc += std::string("\x00", 1) + be32(0);
  return doc + std::string(1, '\0');
}

TEST(Nbt, TheShippedBigTestRoundTripsByteForByteAndThePeerReadsOurCopy) {
  const std::string original =
      test_support::read_file(test_support::nbt_peer_sample("bigtest.nbt"));
  // Without this an unreadable sample would show up as a decoding error.
  ASSERT_FALSE(original.empty());
  auto decoded = worlds::decode_bounded(original, 1'000'000);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->name, "Level");
  const std::string again = worlds::document(decoded->name, decoded->root);
  EXPECT_EQ(again, original);

  test_support::TempDir dir;
  test_support::write_file(dir / "ours.nbt", again);
  // The peer prints both files, and equal output shows that it understands our copy as it does the
  // sample.
  EXPECT_EQ(
      test_support::nbt_peer({"read", (dir / "ours.nbt").string()}),
      test_support::nbt_peer({"read", test_support::nbt_peer_sample("bigtest.nbt").string()}));
}

TEST(Nbt, DamagedAndHostileInputGetsItsSentence) {
  // Each input breaks one rule. In the third, the fourth byte closes the root and the fifth is
  // left over. In the fourth, a list of kind 0 claims one element. The thousand-byte array has
  // only four bytes behind its count.
  const struct {
    std::string input;
    std::string_view sentence;
  } cases[] = {
      {"", worlds::kIncomplete},
      {std::string("\x08\x00\x00", 3), worlds::kNoRootCompound},
      {std::string("\x0a\x00\x00\x00\x00", 5), worlds::kTrailingData},
      {with_entry(9, std::string("\x00", 1) + be32(1)), worlds::kUnsupportedTag},
      {with_entry(13, ""), worlds::kUnsupportedTag},
      {with_entry(9, std::string("\x01", 1) + be32(0x80000000u)), worlds::kListTooLarge},
      // A count far beyond the input: refused before anything that size is made.
      {with_entry(7, be32(0x7FFFFFFFu)), worlds::kListTooLarge},
      {with_entry(7, be32(1000) + "abc"), worlds::kIncomplete},
      {with_entry(11, be32(15'000'000)), worlds::kIncomplete},
      {nested_lists(65), worlds::kTooDeepOrLarge},
  };
  for (const auto& c : cases) {
    // The high cap lets the count of 15,000,000 through, so that case fails for lack of data and
    // not for its count.
    auto decoded = worlds::decode_bounded(c.input, 16'000'000);
    ASSERT_FALSE(decoded) << c.sentence;
    EXPECT_EQ(decoded.error(), c.sentence);
  }
  // The outermost list has depth 1, so 64 levels end exactly at the depth limit and 65 go one past
  // it.
  EXPECT_TRUE(worlds::decode_bounded(nested_lists(64), 1'000'000));
}

TEST(Nbt, ValueAndCountLimitsHoldAtTheirEdges) {
  // Root + list + items: exactly 1,000,000 values, then one more.
  for (std::uint32_t items : {999'998u, 999'999u}) {
    // Both counts are within the cap of 1,000,000, so the value limit decides: 999,998 items plus
    // the list and the root make 1,000,000.
    auto doc = with_entry(9, std::string("\x01", 1) + be32(items) + std::string(items, '\x07'));
    auto decoded = worlds::decode_bounded(doc, 1'000'000);
    EXPECT_EQ(decoded.has_value(), items == 999'998u);
    if (!decoded) {
      EXPECT_EQ(decoded.error(), worlds::kTooDeepOrLarge);
    }
  }
  // Array elements are not values; their count is held to the cap.
  for (std::uint32_t count : {1'000'000u, 1'000'001u}) {
    // The data is complete in both rounds and the document has just two values, so only the count
    // cap can refuse the larger one.
    auto doc = with_entry(11, be32(count) + std::string(std::size_t{count} * 4, '\x01'));
    auto decoded = worlds::decode_bounded(doc, 1'000'000);
    EXPECT_EQ(decoded.has_value(), count == 1'000'000u);
    if (!decoded) {
      EXPECT_EQ(decoded.error(), worlds::kListTooLarge);
    }
  }
}

TEST(Nbt, EverythingReadIsWrittenBackUnchanged) {
  // An empty list of kind 0, two entries of one name, text that is not
  // UTF-8, a NaN with a payload and a negative zero.
  std::string payload;
  // The literal is split before the name because "e" is a hex digit and would otherwise join the
  // \x01 escape. The same goes for "d" and "f" below.
  payload += std::string(
                 "\x09\x00\x01"
                 "e"
                 "\x00",
                 5) +
             be32(0);
  // The first of two entries named "d", with the value 1; the next one holds 2.
  payload += std::string(
                 "\x03\x00\x01"
                 "d",
                 4) +
             be32(1);
  payload += std::string(
                 "\x03\x00\x01"
                 "d",
                 4) +
             be32(2);
  payload += std::string(
      "\x08\x00\x01"
      "s"
      "\x00\x02\xff\xfe",
      8);
  // The four bytes must come back as they are; a trip through a machine float could change a NaN's
  // payload.
  payload += std::string(
      "\x05\x00\x01"
      "f"
      "\x7f\xc0\x12\x34",
      8);
  payload += std::string(
      "\x06\x00\x01"
      "g"
      "\x80\x00\x00\x00\x00\x00\x00\x00",
      12);
  const std::string doc = std::string("\x0a\x00\x01R", 4) + payload + std::string(1, '\0');
  auto decoded = worlds::decode_bounded(doc, 1'000'000);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(worlds::document(decoded->name, decoded->root), doc);
  // Lookup has to return the earlier of the two, while the count below shows that the later one
  // was kept.
  const Tag* first = worlds::child(decoded->root, "d");
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<std::int32_t>(first->value), 1);
  EXPECT_EQ(std::get<worlds::Compound>(decoded->root.value).entries.size(), 6u);
  EXPECT_EQ(std::get<worlds::List>(worlds::child(decoded->root, "e")->value).element_kind, 0);
  // `first` is an Int, so looking for a child in it gives null instead of failing.
  EXPECT_EQ(worlds::child(*first, "x"), nullptr);
}

TEST(Nbt, LevelDatIsReadWithinSixteenMebibytes) {
  test_support::TempDir dir;
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  // One document of exactly the limit and one a byte longer; both are well-formed, so size alone
  // separates them.
  for (std::size_t size : {kCap, kCap + 1}) {
    // Seventeen ByteArrays (each within the count cap) fill it: 4 bytes of
    // root, 8 per entry head.
    std::string doc("\x0a\x00\x00", 3);
    // The 4 bytes are the root's kind, empty name and end marker; the 8 are an entry's kind, name
    // and count. At the limit 16,777,076 remain, so sixteen arrays of 1,000,000 leave 777,076 for
    // the last.
    std::size_t left = size - 4 - 17 * 8;
    for (int i = 0; i < 17; ++i) {
      std::size_t n = i < 16 ? 1'000'000 : left;
      left -= n;
      doc += std::string("\x07\x00\x01v", 4) + be32(static_cast<std::uint32_t>(n)) +
             std::string(n, 'x');
    }
    doc += std::string(1, '\0');
    // Checks the arithmetic above, without which the test would miss the edge.
    ASSERT_EQ(doc.size(), size);
    test_support::write_file(dir / "level.dat",
                             worlds::compress(doc, worlds::Compression::gzip, 1));
    auto loaded = worlds::load(dir / "level.dat");
    if (size == kCap)
      EXPECT_TRUE(loaded) << loaded.error();
    else
      EXPECT_EQ(loaded.error(), worlds::kLevelTooLarge);
  }
  // A valid document that was not compressed, so the gzip step is what refuses it.
  test_support::write_file(dir / "plain.dat", with_entry(1, "\x01"));
  EXPECT_EQ(worlds::load(dir / "plain.dat").error(), worlds::kNotGzipNbt);
  EXPECT_FALSE(worlds::load(dir / "missing.dat"));
}

TEST(Nbt, ALevelDatWrittenByThePeerIsRead) {
  test_support::TempDir dir;
  // The long is given to the peer as a string. The name has a letter outside ASCII, to show that
  // its UTF-8 bytes arrive unchanged.
  test_support::write_file(dir / "level.json", R"({"type":"compound","name":"","value":{"Data":
    {"type":"compound","value":{"DataVersion":{"type":"int","value":3465},
     "LevelName":{"type":"string","value":"Wörld"},"LastPlayed":{"type":"long","value":"-2"}}}}})");
  ASSERT_TRUE(test_support::nbt_peer(
      {"write", (dir / "level.json").string(), (dir / "level.dat").string(), "gz"}));
  auto loaded = worlds::load(dir / "level.dat");
  ASSERT_TRUE(loaded) << loaded.error();
  const Tag* data = worlds::child(loaded->root, "Data");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<std::int32_t>(worlds::child(*data, "DataVersion")->value), 3465);
  EXPECT_EQ(std::get<worlds::String>(worlds::child(*data, "LevelName")->value).bytes, "Wörld");
  EXPECT_EQ(std::get<std::int64_t>(worlds::child(*data, "LastPlayed")->value), -2);
}

}  // namespace

}  // namespace worlds
