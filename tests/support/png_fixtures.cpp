/*
 * Builds PNG files by hand from a PngSpec and works out separately what they should decode to.
 * make_png packs the values of sample() into scanlines, deflates them and wraps them in chunks;
 * expected_rgba asks sample() for the same pixels and scales them to 8 bits. The two agree only
 * while both draw on that function and on kPalette. The last functions examine finished bytes,
 * through libpng, through pngcheck or by walking the chunks.
 */
#include "tests/support/png_fixtures.h"

#include <png.h>
#include <zlib.h>

#include <array>
#include <stdexcept>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace test_support {
namespace {

// Most significant byte first, as PNG stores its integers: 45455 becomes 00 00 B1 8F.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so these two are joined first.
  std::string body = type + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

int channels(int color_type) {
  switch (color_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    default:
      return 4;
  }
}

// The sample of channel c at (x, y), within the bit depth.
std::uint32_t sample(const PngSpec& spec, std::uint32_t x, std::uint32_t y, int c) {
  const std::uint32_t max = (1u << spec.bit_depth) - 1;
  const std::uint32_t v = x * 7u + y * 13u + static_cast<std::uint32_t>(c) * 31u + spec.seed * 5u;
  if (spec.color_type == 3) return v % 4;  // four palette entries
  // The multiplication spreads small values over both bytes, which would otherwise leave the high
  // byte at zero: v = 1 gives 0x79B1.
  if (spec.bit_depth == 16) return (v * 2654435761u) & max;
  return v & max;
}

constexpr std::array<std::array<std::uint8_t, 3>, 4> kPalette = {
    {{{10, 20, 30}}, {{200, 100, 50}}, {{0, 255, 0}}, {{255, 255, 255}}}};

std::string scanline(const PngSpec& spec, std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
  std::string row(1, '\0');  // filter type 0
  const int n = channels(spec.color_type);
  std::uint32_t bits = 0, acc = 0;
  for (std::uint32_t x = x0; x < spec.width; x += dx)
    for (int c = 0; c < n; ++c) {
      const std::uint32_t s = sample(spec, x, y, c);
      if (spec.bit_depth == 16) {
        row.push_back(static_cast<char>(s >> 8));
        row.push_back(static_cast<char>(s));
      } else if (spec.bit_depth == 8) {
        row.push_back(static_cast<char>(s));
      } else {
        // Small samples fill a byte from its high end: at depth 2, the samples 1, 2, 3, 0 make 01
        // 10 11 00, or 0x6C. Depths of 1, 2 and 4 divide 8, so the count meets 8 exactly.
        acc = (acc << spec.bit_depth) | s;
        bits += static_cast<std::uint32_t>(spec.bit_depth);
        if (bits == 8) {
          row.push_back(static_cast<char>(acc));
          acc = bits = 0;
        }
      }
    }
  // A row ends on a byte boundary, with zeros in the unused low bits: 1, 0, 1 at depth 1 becomes
  // 0xA0.
  if (bits) row.push_back(static_cast<char>(acc << (8 - bits)));
  return row;
}

std::string raw_image(const PngSpec& spec) {
  std::string raw;
  if (!spec.interlaced) {
    for (std::uint32_t y = 0; y < spec.height; ++y) raw += scanline(spec, y, 0, 1);
    return raw;
  }
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  // The Adam7 passes in file order, which together visit each pixel once. In a picture 5 wide and
  // 1 high, the first takes column 0, the second 4, the fourth 2 and the sixth 1 and 3; the others
  // start below the only row.
  constexpr Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const Pass& pass : passes) {
    // A pass without columns must add nothing; its rows would otherwise still contribute their
    // filter bytes.
    if (pass.x0 >= spec.width) continue;
    for (std::uint32_t y = pass.y0; y < spec.height; y += pass.dy)
      raw += scanline(spec, y, pass.x0, pass.dx);
  }
  return raw;
}

std::string deflate(const std::string& raw) {
  // Starts as the worst-case size and is overwritten by compress2 with the real one, to which the
  // string is then cut.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

}  // namespace

std::string make_png(const PngSpec& spec) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, spec.width);
  // Only the header changes; the image data still holds spec.height rows.
  put32(header, spec.header_height ? spec.header_height : spec.height);
  header.push_back(static_cast<char>(spec.bit_depth));
  header.push_back(static_cast<char>(spec.color_type));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\0\0", 2);
  header.push_back(spec.interlaced ? 1 : 0);
  png += chunk("IHDR", header);
  for (const auto& [type, data] : spec.ancillary) png += chunk(type, data);
  if (spec.color_type == 3) {
    std::string palette;
    for (const auto& entry : kPalette)
      for (auto v : entry) palette.push_back(static_cast<char>(v));
    png += chunk("PLTE", palette);
  }
  // A palette gets alpha for its first two entries, the rest staying opaque; grey and RGB name
  // black as the transparent colour, in two bytes per channel. Types 4 and 6 carry their own alpha
  // and get no chunk.
  if (spec.transparency) {
    if (spec.color_type == 3)
      png += chunk("tRNS", std::string("\0\x80", 2));
    else if (spec.color_type == 0)
      png += chunk("tRNS", std::string("\0\0", 2));
    else if (spec.color_type == 2)
      png += chunk("tRNS", std::string(6, '\0'));
  }
  std::string data = deflate(raw_image(spec));
  // Cut before chunk() runs, so length and checksum fit the shortened data and only the compressed
  // stream is incomplete. The min keeps an oversized cut from wrapping around.
  data.resize(data.size() - std::min(data.size(), spec.truncate_image_data));
  std::string end = chunk("IDAT", data) + chunk("IEND", "");
  if (spec.pad_to) {
    // The 12 bytes are the padding chunk's own length, type and checksum. With fixed at 200, a
    // pad_to of 250 takes 50 filler bytes, and 200 an empty chunk.
    const std::size_t fixed = png.size() + end.size() + 12;
    if (spec.pad_to < fixed) throw std::runtime_error("pad_to too small");
    png += chunk("prVt", std::string(spec.pad_to - fixed, 'p'));
  }
  return png + end;
}

std::vector<std::pair<std::string, std::string>> every_ancillary_kind() {
  std::string time;
  for (int v : {7, 234, 12, 19, 10, 30, 0}) time.push_back(static_cast<char>(v));  // 2026-12-19
  std::string gamma;
  put32(gamma, 45455);
  std::string icc = std::string("icc\0\0", 5) + deflate(std::string(128, 'i'));
  std::string actl;
  put32(actl, 1);
  put32(actl, 0);
  std::string fctl;
  put32(fctl, 0);
  // The frame is 64 by 64, the default size of a PngSpec.
  put32(fctl, 64);
  put32(fctl, 64);
  put32(fctl, 0);
  put32(fctl, 0);
  fctl += std::string("\0\x01\0\x64\0\0", 6);
  return {{"tEXt", std::string("Comment\0made by a test", 22)},
          {"zTXt", std::string("Author\0\0", 8) + deflate("someone")},
          {"iCCP", icc},
          {"gAMA", gamma},
          {"tIME", time},
          {"acTL", actl},
          {"fcTL", fctl}};
}

DecodedPng decode_rgba(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  // The size macro depends on the format, so that is set first.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return out;
  }
  // Filled in only after a complete decode, so a failure midway still returns an empty result.
  out.width = image.width;
  out.height = image.height;
  out.rgba = std::move(pixels);
  return out;
}

DecodedPng expected_rgba(const PngSpec& spec) {
  DecodedPng out{spec.width, spec.height, {}};
  auto to8 = [&](std::uint32_t s) -> std::uint8_t {
    // Rounds to the nearest 8-bit value: 128 gives 0, 129 gives 1 and 65535 gives 255.
    if (spec.bit_depth == 16) return static_cast<std::uint8_t>((s * 255 + 32895) >> 16);
    const std::uint32_t max = (1u << spec.bit_depth) - 1;
    // Exact at these depths, since 1, 3, 15 and 255 all divide 255: a 2 at depth 2 becomes 510 / 3
    // = 170.
    return static_cast<std::uint8_t>(s * 255 / max);
  };
  for (std::uint32_t y = 0; y < spec.height; ++y)
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      std::array<std::uint8_t, 4> px{};
      if (spec.color_type == 3) {
        const auto index = sample(spec, x, y, 0);
        px = {kPalette[index][0], kPalette[index][1], kPalette[index][2],
              static_cast<std::uint8_t>(!spec.transparency || index > 1 ? 255
                                        : index == 0                    ? 0
                                                                        : 0x80)};
      } else {
        const int n = channels(spec.color_type);
        std::array<std::uint32_t, 4> s{};
        for (int c = 0; c < n; ++c) s[static_cast<std::size_t>(c)] = sample(spec, x, y, c);
        if (n <= 2) {
          const auto g = to8(s[0]);
          px = {g, g, g, n == 2 ? to8(s[1]) : std::uint8_t{255}};
          // Compares the raw sample, not the scaled one: a 16-bit 100 also scales to 0 but stays
          // opaque.
          if (spec.transparency && n == 1 && s[0] == 0) px[3] = 0;
        } else {
          px = {to8(s[0]), to8(s[1]), to8(s[2]), n == 4 ? to8(s[3]) : std::uint8_t{255}};
          if (spec.transparency && n == 3 && s[0] == 0 && s[1] == 0 && s[2] == 0) px[3] = 0;
        }
      }
      out.rgba.insert(out.rgba.end(), px.begin(), px.end());
    }
  return out;
}

std::pair<bool, std::string> pngcheck(const std::string& png) {
  TempDir dir;
  const auto file = dir / "check.png";
  write_file(file, png);
  ToolRun run = run_tool({"pngcheck", "-v", file.string()});
  return {run.status == 0, run.output};
}

std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  // Starts after the 8-byte signature and steps over length, type, data and checksum: IHDR at 8
  // with 13 data bytes puts the next chunk at 33. Checksums are not verified.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = (static_cast<std::uint8_t>(png[at]) << 24) |
                                 (static_cast<std::uint8_t>(png[at + 1]) << 16) |
                                 (static_cast<std::uint8_t>(png[at + 2]) << 8) |
                                 static_cast<std::uint8_t>(png[at + 3]);
    types.push_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  return types;
}

}  // namespace test_support
