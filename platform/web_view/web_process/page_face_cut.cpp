// page_face_cut [--latin] SOURCE INDEX OUTPUT STYLE TEXT...: a build tool.
// Cuts from face INDEX of the font file SOURCE the glyphs of every character
// in the TEXT files (read as UTF-8; a folder: its pages and sources, all the
// way down) and of the ranges below, and writes them as one face of the
// family kFamily, style STYLE, to OUTPUT. With --latin it cuts the Latin and
// Cyrillic ranges alone, as a face of the family kLatinFamily.
//
// The pages draw their texts in one CJK face whose file holds some 65,000
// glyphs; each glyph drawn costs the web process a page of that file. The
// cut face holds the few thousand the pages' own texts and the core's
// sentences use, in one small file, and comes first in the pages' font
// list: a character it lacks is drawn from the next family, the whole face.
//
// The Simplified Chinese face sets quotes, the middle dot and the ellipsis
// a full em wide, as Chinese text wants them. English and Russian pages put
// the Latin face first, cut from a face of the same collection whose
// punctuation has Latin widths.

#include <harfbuzz/hb-subset.h>
#include <harfbuzz/hb.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFamily = "Kestrove Page Sans";
constexpr std::string_view kLatinFamily = "Kestrove Page Latin";

// The Latin face: letters, digits and punctuation of English and Russian text.
constexpr std::pair<hb_codepoint_t, hb_codepoint_t> kLatinRanges[] = {
    {0x0020, 0x007E},  // ASCII
    {0x00A0, 0x017F},  // Latin-1 and Latin Extended-A
    {0x0400, 0x04FF},  // Cyrillic
    {0x2000, 0x206F},  // general punctuation
    {0x2116, 0x2116},  // numero sign
};

// Always kept: what names, numbers and addresses from outside are written in.
constexpr std::pair<hb_codepoint_t, hb_codepoint_t> kRanges[] = {
    {0x0020, 0x007E},  // ASCII
    {0x00A0, 0x00FF},  // Latin-1
    {0x0400, 0x04FF},  // Cyrillic, for the Russian pages
    {0x2000, 0x206F},  // general punctuation
    {0x2190, 0x21FF},  // arrows
    {0x3000, 0x303F},  // CJK punctuation
    {0xFF00, 0xFFEF},  // full- and half-width forms
};

namespace fs = std::filesystem;

int fail(const std::string& message) {
  std::fprintf(stderr, "page_face_cut: %s\n", message.c_str());
  return 1;
}

// Every code point of valid UTF-8 in `text`; other bytes are passed over.
void add_characters(std::string_view text, hb_set_t* into) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || at + length > text.size()) {
      ++at;
      continue;
    }
    hb_codepoint_t point = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next >> 6) != 0x2) valid = false;
      point = (point << 6) | (next & 0x3F);
    }
    if (valid && point >= 0x20) hb_set_add(into, point);
    at += valid ? length : 1;
  }
}

void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A 'name' table (format 0, Windows platform, Unicode BMP, US English) for
// the family and style; records in the order the format asks (by name id).
std::string name_table(std::string_view family_name, std::string_view style) {
  const std::string family(family_name);
  std::string postscript;
  for (char c : family + "-" + std::string(style))
    if (c != ' ') postscript.push_back(c);
  const std::vector<std::pair<unsigned, std::string>> names = {
      {1, family},     {2, std::string(style)},
      {3, postscript}, {4, family + " " + std::string(style)},
      {6, postscript},
  };
  std::string strings;
  std::string records;
  for (const auto& [id, text] : names) {
    put16(records, 3);       // Windows
    put16(records, 1);       // Unicode BMP
    put16(records, 0x0409);  // US English
    put16(records, id);
    put16(records, static_cast<unsigned>(text.size() * 2));
    put16(records, static_cast<unsigned>(strings.size()));
    for (char c : text) put16(strings, static_cast<unsigned char>(c));  // ASCII names only
  }
  std::string table;
  put16(table, 0);
  put16(table, static_cast<unsigned>(names.size()));
  put16(table, static_cast<unsigned>(6 + records.size()));
  return table + records + strings;
}

}  // namespace

int main(int argc, char** argv) {
  const bool latin = argc > 1 && std::string_view(argv[1]) == "--latin";
  if (latin) {
    --argc;
    ++argv;
  }
  if (argc < 5) return fail("usage: page_face_cut [--latin] SOURCE INDEX OUTPUT STYLE TEXT...");
  hb_blob_t* source = hb_blob_create_from_file_or_fail(argv[1]);
  if (!source) return fail(std::string(argv[1]) + ": cannot be read");
  hb_face_t* face = hb_face_create(source, static_cast<unsigned>(std::stoul(argv[2])));
  if (hb_face_get_glyph_count(face) == 0) return fail(std::string(argv[1]) + ": no such face");

  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) return fail("out of memory");
  hb_set_t* characters = hb_subset_input_unicode_set(input);
  if (latin) {
    for (const auto& [first, last] : kLatinRanges) hb_set_add_range(characters, first, last);
  } else {
    for (const auto& [first, last] : kRanges) hb_set_add_range(characters, first, last);
  }
  std::vector<fs::path> texts;
  for (int i = 5; i < argc && !latin; ++i) {
    if (!fs::is_directory(argv[i])) {
      texts.emplace_back(argv[i]);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() &&
          (extension == ".js" || extension == ".html" || extension == ".css" ||
           extension == ".cpp" || extension == ".h"))
        texts.push_back(entry.path());
    }
  }
  for (const auto& path : texts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path.string() + ": cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    add_characters(text, characters);
  }
  hb_face_t* cut = hb_subset_or_fail(face, input);
  if (!cut) return fail("the face could not be cut");

  // The cut face's tables under a name of its own, so that the whole face
  // stays a family apart for what the cut one lacks.
  hb_blob_t* cut_blob = hb_face_reference_blob(cut);
  hb_face_t* tables = hb_face_create(cut_blob, 0);
  hb_face_t* builder = hb_face_builder_create();
  // Every table, however many there are.
  std::vector<hb_tag_t> tags(hb_face_get_table_tags(tables, 0, nullptr, nullptr));
  unsigned count = static_cast<unsigned>(tags.size());
  hb_face_get_table_tags(tables, 0, &count, tags.data());
  for (unsigned i = 0; i < count; ++i) {
    if (tags[i] == HB_TAG('n', 'a', 'm', 'e')) continue;
    hb_blob_t* table = hb_face_reference_table(tables, tags[i]);
    hb_face_builder_add_table(builder, tags[i], table);
    hb_blob_destroy(table);
  }
  const std::string name = name_table(latin ? kLatinFamily : kFamily, argv[4]);
  hb_blob_t* name_blob = hb_blob_create(name.data(), static_cast<unsigned>(name.size()),
                                        HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr);
  hb_face_builder_add_table(builder, HB_TAG('n', 'a', 'm', 'e'), name_blob);
  hb_blob_t* out = hb_face_reference_blob(builder);
  unsigned size = 0;
  const char* data = hb_blob_get_data(out, &size);
  if (size == 0) return fail("the cut face is empty");

  std::error_code made;
  fs::create_directories(fs::path(argv[3]).parent_path(), made);
  const std::string temporary = std::string(argv[3]) + ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(data, size);
    if (!file) return fail(temporary + ": cannot be written");
  }
  if (std::rename(temporary.c_str(), argv[3]) != 0)
    return fail(std::string(argv[3]) + ": cannot be written");
  std::printf("page_face_cut: %s, %u glyphs, %u bytes\n", argv[3], hb_face_get_glyph_count(tables),
              size);
  return 0;
}
