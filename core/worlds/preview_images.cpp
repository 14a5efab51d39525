/*
 * Decodes PNG pictures to RGBA, shrinks them to thumbnail size and encodes RGBA or RGB pixels as
 * PNG. A Channel connects each libpng call to its input or output bytes. libpng reports errors by
 * calling on_error, which jumps back to the setjmp in decode or encode_rows, where the error
 * becomes a Result. The small wrapper classes release libpng's structures on every return. Size
 * limits are checked before the large buffers are made.
 */
#include "core/worlds/preview_images.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace worlds {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// What libpng's callbacks see: the input still to read and the last error.
struct Channel {
  std::span<const std::uint8_t> input;
  std::size_t at = 0;
  // Set for encoding only; it points to a string in encode_rows.
  std::string* output = nullptr;
  char message[256] = {};
  // Filled by setjmp in the function that drives libpng, and valid only while that function runs.
  std::jmp_buf jump;
};

Channel& channel_of(png_structp png) {
  return *static_cast<Channel*>(png_get_error_ptr(png));
}

// libpng requires that an error handler does not return. The message is copied first, cut to fit
// the buffer, because it has to outlast the jump.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  Channel& channel = channel_of(png);
  std::snprintf(channel.message, sizeof channel.message, "%s", message ? message : "");
  std::longjmp(channel.jump, 1);
}

// An empty handler keeps libpng from printing warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto& channel = *static_cast<Channel*>(png_get_io_ptr(png));
  // `at` does not pass the end, so the subtraction cannot wrap. png_error does not return, so the
  // copy below runs only with enough input.
  if (channel.input.size() - channel.at < length) png_error(png, "unexpected end of data");
  std::memcpy(out, channel.input.data() + channel.at, length);
  channel.at += length;
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto& channel = *static_cast<Channel*>(png_get_io_ptr(png));
  channel.output->append(reinterpret_cast<const char*>(data), length);
}

// The output is a string in memory, so there is nothing to flush.
void flush_nothing(png_structp) {}

// The caller makes sure that four bytes follow `at`. 00 00 01 00 reads as 256.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The product is taken in 64 bits: 65,536 by 65,536 would come out as 0 in 32 bits and pass.
bool within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side,
            std::uint64_t max_pixels) {
  return width >= 1 && height >= 1 && width <= max_side && height <= max_side &&
         std::uint64_t{width} * height <= max_pixels;
}

// Owns the read structures. Creation can fail halfway, so ok() must be asked before png() and
// info() are used, and the destructor copes with either one missing.
class ReadStruct {
 public:
  explicit ReadStruct(Channel& channel)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &channel, on_error, on_warning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~ReadStruct() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The same ownership for encoding; libpng has a separate destroy function for it.
class WriteStruct {
 public:
  explicit WriteStruct(Channel& channel)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &channel, on_error, on_warning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~WriteStruct() {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }
  WriteStruct(const WriteStruct&) = delete;
  WriteStruct& operator=(const WriteStruct&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Tells decode, after a jump, how far it had come and so which message to return.
enum class Stage { header, frame };

}  // namespace

// Checks the size from the raw header, lets libpng convert the rows to 8 bits a channel, then
// spreads them to four channels. Each buffer size is tested against `max_pixels` first.
Result<Picture> decode(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                       std::uint64_t max_pixels) {
  if (bytes.size() < kSignature.size() || bytes.size() > kMaxInputBytes ||
      !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
    return fail(std::string(kNotPng));

  // The header chunk comes first in every PNG; a picture too large for the
  // caller is refused from it before libpng allocates anything.
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 &&
      !within(big_endian(bytes, 16), big_endian(bytes, 20), max_side, max_pixels))
    return fail(std::string(kTooLarge));

  Channel channel;
  channel.input = bytes;
  ReadStruct reader(channel);
  if (!reader.ok()) return fail(std::string(kCorrupt));
  png_structp png = reader.png();
  png_infop info = reader.info();

  // Declared ahead of setjmp, so that a jump back does not skip their destructors.
  Picture picture;
  std::vector<std::uint8_t> frame;
  std::vector<png_bytep> rows;
  // Changed after setjmp and read after the jump; without volatile its value would be
  // indeterminate there.
  volatile Stage stage = Stage::header;
  // Returns 0 when first called and 1 when on_error jumps here. It must come before the libpng
  // calls below, which can all end in that jump.
  if (setjmp(channel.jump))
    return fail(std::string(stage == Stage::header ? kCorrupt : kDecodeFailed));

  png_set_read_fn(png, &channel, read_bytes);
  png_set_user_limits(png, max_side, max_side);
  // Limits the memory for a single chunk to 8 bytes per allowed pixel, cut down to what libpng's
  // size type can hold.
  png_set_chunk_malloc_max(
      png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(8 * max_pixels, PNG_SIZE_MAX)));
  png_read_info(png, info);

  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  // Asked again with libpng's own reading, since the check above is passed over when IHDR is not
  // where it looks.
  if (!within(width, height, max_side, max_pixels)) return fail(std::string(kTooLarge));

  // Turns palette colours into RGB, widens small grey depths to 8 bits and makes transparency data
  // an alpha channel. With 16-bit samples cut to 8, each channel is one byte.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  // Must follow the conversions: the row size, colour type and channel count read below describe
  // the converted rows only after this call.
  png_read_update_info(png, info);

  const std::size_t row_bytes = png_get_rowbytes(png, info);
  const std::uint64_t frame_bytes = std::uint64_t{row_bytes} * height;
  // Four bytes a pixel is the most the conversions should leave, so anything larger is refused
  // before the buffer is made.
  if (row_bytes == 0 || frame_bytes > 4 * max_pixels) return fail(std::string(kDecodedTooLarge));

  const int colour = png_get_color_type(png, info);
  const int channels = png_get_channels(png, info);
  frame.resize(frame_bytes);
  rows.resize(height);
  // The pointers lead into `frame`, which must not be resized from here on.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = frame.data() + std::size_t{y} * row_bytes;
  stage = Stage::frame;
  png_read_image(png, rows.data());

  if (colour == PNG_COLOR_TYPE_PALETTE) return fail(std::string(kColourUnsupported));
  // The copy loop relies on this: one byte per channel and no padding between rows.
  if (channels < 1 || channels > 4 || row_bytes != std::size_t{width} * channels)
    return fail(std::string(kPixelCountInvalid));

  picture.width = width;
  picture.height = height;
  picture.pixels.resize(std::size_t{width} * height * 4);
  const std::size_t count = std::size_t{width} * height;
  const std::uint8_t* in = frame.data();
  std::uint8_t* out = picture.pixels.data();
  // The steps differ: `in` moves by the source's channels, `out` by four. Grey is repeated into
  // red, green and blue, and a missing alpha becomes 255.
  for (std::size_t i = 0; i < count; ++i, in += channels, out += 4) {
    switch (channels) {
      case 1:
        out[0] = out[1] = out[2] = in[0], out[3] = 255;
        break;
      case 2:
        out[0] = out[1] = out[2] = in[0], out[3] = in[1];
        break;
      case 3:
        out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
        break;
      default:
        std::memcpy(out, in, 4);
        break;
    }
  }
  return picture;
}

Result<Picture> decode(std::string_view png, std::uint32_t max_side, std::uint64_t max_pixels) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), max_side,
                max_pixels);
}

// Nearest-neighbour reduction of RGBA pixels: the longer side becomes kThumbnailSide and the other
// keeps the proportion. Pictures that already fit are copied unchanged.
Picture shrink(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  if (width <= kThumbnailSide && height <= kThumbnailSide)
    return Picture{width, height, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
  const double factor = std::min(1.0, double(kThumbnailSide) / double(std::max(width, height)));
  const auto side = [&](std::uint32_t length) {
    // At least 1, because the short side of a very long picture could round to 0.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(length * factor)));
  };
  Picture out{side(width), side(height), {}};
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t j = 0; j < out.height; ++j) {
    // Rounds down, so the row stays below `height`: from 5 rows to 2, rows 0 and 2 are used.
    const std::uint64_t source_row = std::uint64_t{j} * height / out.height;
    for (std::uint32_t i = 0; i < out.width; ++i) {
      const std::uint64_t source_column = std::uint64_t{i} * width / out.width;
      const std::size_t from = (source_row * width + source_column) * 4;
      // If `pixels` is shorter than the size promises, the target pixel stays at zero, which is
      // transparent black.
      if (from + 4 > pixels.size()) continue;
      std::memcpy(out.pixels.data() + (std::size_t{j} * out.width + i) * 4, pixels.data() + from,
                  4);
    }
  }
  return out;
}

namespace {

// Shared by both encoders; `channels` and `colour_type` must describe the same layout, since
// libpng takes the row length from the type.
Result<std::string> encode_rows(std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> pixels, unsigned channels,
                                int colour_type) {
  // An exact match is required, as libpng reads whole rows through the pointers made below.
  if (width == 0 || height == 0 || pixels.size() != std::uint64_t{width} * height * channels)
    return fail(std::string(kPixelCountInvalid));
  std::string bytes;
  Channel channel;
  channel.output = &bytes;
  WriteStruct writer(channel);
  if (!writer.ok()) return fail(std::string("PNG encoder could not start"));
  png_structp png = writer.png();
  png_infop info = writer.info();
  std::vector<png_bytep> rows(height);
  // libpng's row type is not const, hence the cast.
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t{y} * width * channels);
  // Reached a second time when libpng fails; the text saved by on_error becomes the result and the
  // bytes written so far are dropped.
  if (setjmp(channel.jump)) return fail(std::string(channel.message));

  png_set_write_fn(png, &channel, write_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The order is fixed by the format: header, rows, end chunk.
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return bytes;
}

}  // namespace

Result<std::string> encode(std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> pixels) {
  return encode_rows(width, height, pixels, 4, PNG_COLOR_TYPE_RGB_ALPHA);
}

Result<std::string> encode_rgb(std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> pixels) {
  return encode_rows(width, height, pixels, 3, PNG_COLOR_TYPE_RGB);
}

}  // namespace worlds
