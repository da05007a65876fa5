#pragma once
// The decoders behind make_thumbnail (images.h), with their limits. Internal to the
// image code; a separate header so that the fuzz target can reach the decoders.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovix::agents {

enum class ImageFormat { jpeg, png, gif, webp };

// The size that fits `box` × `box` keeping the aspect ratio: the longer side becomes
// `box`, the other is scaled by the same factor, rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t box);

// The format by the file's leading bytes, or none.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// A decoded image, 8 bits per channel: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA.
struct DecodedImage {
  std::uint32_t width = 0, height = 0;  // of `pixels`, before orientation
  std::uint8_t channels = 0;
  std::vector<std::uint8_t> pixels;
  // The image's size as stored, before any scaling while decoding.
  std::uint32_t full_width = 0, full_height = 0;
  int orientation = 1;  // EXIF orientation 1–8 (1 when the image has none)
};

// Decodes an image for a thumbnail that fits `box` × `box`. Checks the size in the
// header first: none when a side exceeds kDecodeMaxSide, the decoded pixels would
// need more than kDecodeMaxBytes, or neither side exceeds `box` (nothing to do).
// A JPEG may come back scaled down while decoding, never below the thumbnail's
// size. None for an unknown format and for any decoding error or warning
// (truncated or damaged data).
std::optional<DecodedImage> decode_for_thumbnail(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t box);

// The thumbnail of an image file's bytes as JPEG bytes (make_thumbnail without the
// base64 on either side), or none when the image is left as it is.
std::optional<std::string> make_thumbnail_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t box);

}  // namespace tovix::agents
