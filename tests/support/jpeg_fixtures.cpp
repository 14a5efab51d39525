/*
 * Makes JPEG pictures by writing a grey-scale PGM into a temporary folder, running cjpeg on it and
 * reading the result back. When an exact size is asked for, the missing bytes are made up with
 * comment segments, which decoders skip, so the picture itself stays the same.
 */
#include "tests/support/jpeg_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

std::string gradient_pgm(const JpegRequest& request) {
  std::string pgm =
      "P5\n" + std::to_string(request.width) + " " + std::to_string(request.height) + "\n255\n";
  pgm.reserve(pgm.size() + std::size_t{request.width} * request.height);
  // Brightness rises by one every 8 pixels across and down and wraps at 256. With seed 1, the
  // pixel at x 16, y 8 is 2 + 1 + 37 = 40. Seeds that differ by 256 give the same picture.
  for (unsigned y = 0; y < request.height; ++y)
    for (unsigned x = 0; x < request.width; ++x)
      pgm.push_back(static_cast<char>((x / 8 + y / 8 + request.seed * 37) % 256));
  return pgm;
}

// Comment segments of `bytes` bytes in all (at least 4).
std::string comments(std::size_t bytes) {
  // The two marker bytes plus the most a 16-bit length can say; that length counts its own two
  // bytes but not the marker.
  constexpr std::size_t kLargest = 2 + 65535;
  std::string out;
  while (bytes > 0) {
    // For 65539 bytes a full segment would leave 2, so this one shrinks to 65533 and the last
    // takes 6.
    std::size_t segment = std::min(bytes, kLargest);
    // Never leave a rest too small for a segment of its own.
    if (bytes - segment > 0 && bytes - segment < 4) segment -= 4;
    const std::size_t length = segment - 2;
    out += "\xff\xfe";
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    // A segment of 4 bytes is marker and length alone, with no filler.
    out.append(length - 2, 'k');
    bytes -= segment;
  }
  return out;
}

}  // namespace

std::string make_jpeg(const JpegRequest& request) {
  TempDir work;
  write_file(work / "in.pgm", gradient_pgm(request));
  platform::SpawnRequest run{.program = "cjpeg"};
  if (request.progressive) run.arguments.push_back("-progressive");
  run.arguments.insert(run.arguments.end(),
                       {"-outfile", (work / "out.jpg").string(), (work / "in.pgm").string()});
  run.standard_error = platform::StandardStream::inherited();
  auto child = platform::spawn(run);
  if (!child) {
    ADD_FAILURE() << "cjpeg does not start";
    return "";
  }
  auto status = platform::reap(child->pid);
  if (!status || *status != 0) {
    ADD_FAILURE() << "cjpeg failed";
    return "";
  }
  std::string jpeg = read_file(work / "out.jpg");
  if (request.exact_bytes == 0) return jpeg;
  // The smallest comment segment takes 4 bytes, so the padding needs at least that much room.
  if (request.exact_bytes < jpeg.size() + 4) {
    ADD_FAILURE() << "cjpeg wrote " << jpeg.size() << " bytes, more than asked for";
    return jpeg;
  }
  // The first two bytes are the start-of-image marker, which has to stay in front.
  return jpeg.substr(0, 2) + comments(request.exact_bytes - jpeg.size()) + jpeg.substr(2);
}

std::string jpeg_data_url(const std::string& bytes) {
  // Four characters for every three bytes begun: 4 bytes give 8. The NUL that EVP_EncodeBlock adds
  // falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return "data:image/jpeg;base64," + out;
}

}  // namespace test_support
