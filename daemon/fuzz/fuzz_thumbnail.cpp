// Reads arbitrary bytes as an image file, as a phone's get_images request may hand
// it over. Whatever it is, the thumbnail path must refuse it or produce a JPEG that
// fits the box, never crash or allocate beyond the decoding limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <turbojpeg.h>

#include "agents/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small box lets small inputs reach the decoders, the resize and the encoder.
  constexpr std::uint32_t kBox = 16;
  auto jpeg = tovix::agents::make_thumbnail_jpeg(std::span(data, size), kBox);
  if (!jpeg) return 0;
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &width,
                               &height, &subsampling, &colourspace);
  tjDestroy(tj);
  if (rc != 0 || width < 1 || height < 1 || std::uint32_t(width) > kBox || std::uint32_t(height) > kBox) std::abort();
  return 0;
}
