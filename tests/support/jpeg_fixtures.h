#pragma once
// JPEG pictures for tests, made by Debian's cjpeg (libjpeg-turbo-progs) from a
// generated grey-scale gradient, and grown to an exact size with comment
// segments right after the start marker.

#include <cstddef>
#include <string>

namespace test_support {

struct JpegRequest {
  unsigned width = 16;
  unsigned height = 16;
  bool progressive = false;
  // The picture padded to exactly this many bytes (0: as cjpeg wrote it).
  std::size_t exact_bytes = 0;
  // Varies the picture, so that two requests can give different bytes.
  unsigned seed = 0;
};

// The JPEG bytes; fails the test (and gives "") when cjpeg does not run.
std::string make_jpeg(const JpegRequest& request);

// "data:image/jpeg;base64," and the standard base64 of `bytes`, computed
// with OpenSSL.
std::string jpeg_data_url(const std::string& bytes);

}  // namespace test_support
