#include "core/accounts/skin_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace accounts {
namespace {

// libpng reports errors by longjmp. Each stage below that calls into it
// keeps only trivially destructible locals between its setjmp and the
// calls, and everything C++ owns lives outside those frames, so a jump
// never skips a destructor.
struct PngIo {
  const unsigned char* input = nullptr;
  std::size_t input_size = 0;
  std::size_t input_offset = 0;
  std::string* output = nullptr;
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp text) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::strncpy(io->message, text ? text : "", sizeof io->message - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep into, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->input_size - io->input_offset < length) png_error(png, "truncated");
  std::memcpy(into, io->input + io->input_offset, length);
  io->input_offset += length;
}

void write_bytes(png_structp png, png_bytep from, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool written = true;
  try {
    io->output->append(reinterpret_cast<const char*>(from), length);
  } catch (...) {
    written = false;
  }
  if (!written) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct Header {
  png_uint_32 width = 0, height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
};

// Reads up to the image data and sets the expansions; false when the header
// cannot be read.
bool read_header(png_structp png, png_infop info, Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_chunk_malloc_max(png, 64u << 20);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // The cleaned skin keeps none of these, and libpng's handlers of them
  // allocate whatever length a chunk states even past the limit above (that
  // is only a warning for an ancillary chunk): a 63-byte file could ask for
  // 2 GB. Skipped, a chunk is read through in small pieces and a stated
  // length beyond the file ends in the same refusal as any truncation.
  static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL\0eXIf";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  return true;
}

// Applies palette and low-bit expansion, transparency to alpha and 16 to 8
// bits; false when the decoder cannot state the row size.
bool prepare_decoding(png_structp png, png_infop info, Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->color_type = png_get_color_type(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return png_get_bit_depth(png, info) == 8 && header->row_bytes != 0;
}

bool decode_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool encode_rows(png_structp png, png_infop info, const Header* header, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, header->width, header->height, 8, header->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::string> clean_png(std::string_view bytes) {
  if (bytes.size() > kMaxSkinBytes) return fail(std::string(kSkinTooLarge));

  PngIo io;
  io.input = reinterpret_cast<const unsigned char*>(bytes.data());
  io.input_size = bytes.size();
  Reader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (!reader.png) return fail(std::string(kSkinNotPng));
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return fail(std::string(kSkinNotPng));
  png_set_read_fn(reader.png, &io, read_bytes);

  Header header;
  if (bytes.size() < 8 || png_sig_cmp(io.input, 0, 8) != 0 ||
      !read_header(reader.png, reader.info, &header))
    return fail(std::string(kSkinNotPng));
  if (header.width != 64 || (header.height != 64 && header.height != 32))
    return fail(std::string(kSkinWrongSize));
  if (!prepare_decoding(reader.png, reader.info, &header))
    return fail(std::string(kSkinSizeInvalid));

  std::vector<unsigned char> pixels(header.row_bytes * header.height);
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = pixels.data() + y * header.row_bytes;
  if (!decode_rows(reader.png, rows.data())) return fail(std::string(kSkinPixelsDamaged));

  std::string cleaned;
  PngIo out;
  out.output = &cleaned;
  Writer writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, on_error, on_warning);
  if (!writer.png) return fail(std::string("out of memory"));
  writer.info = png_create_info_struct(writer.png);
  if (!writer.info) return fail(std::string("out of memory"));
  png_set_write_fn(writer.png, &out, write_bytes, flush_nothing);
  if (!encode_rows(writer.png, writer.info, &header, rows.data()))
    return fail(std::string(out.message));
  return cleaned;
}

}  // namespace accounts
