#pragma once
// Images that travel between the Mac and the phone as `ImageArg` (a MIME type and
// standard base64 of the file's bytes): reading them from an agent's history, and
// shrinking large ones to thumbnails for the phone.
//
// None of these report errors: the readers answer none and make_thumbnail hands
// back the image it was given, so the phone gets the full image instead. Decoding
// is bounded before it starts: images larger than 8192 pixels on a side or needing
// more than 128 MiB are never decoded, whatever their file claims later.
// All functions are blocking and may run on any thread at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/args.h"

namespace tovix::agents {

inline constexpr std::uint64_t kImageFileLimit = 10'485'760;    // 10 MiB, that size included
inline constexpr std::uint32_t kDecodeMaxSide = 8192;           // pixels, width and height
inline constexpr std::uint64_t kDecodeMaxBytes = 134'217'728;   // 128 MiB of decoded pixels
inline constexpr std::uint32_t kThumbnailSide = 300;            // a thumbnail fits 300 × 300

// 8 bits per channel, rows from the top, pixels from the left.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes per pixel
};
struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // 3 bytes per pixel
};

// "data:image/…;base64,<data>" → the MIME type and the data text exactly as it
// stands (neither decoded nor checked). Only the first comma counts; the type must
// start with "image/" and be followed by ";base64" (exact case).
std::optional<core::ImageArg> parse_image_data_url(std::string_view url);

// An image file of at most kImageFileLimit bytes, typed by its extension (png, jpg,
// jpeg, gif, webp in any letter case), as base64. None for another extension, a
// file that can't be read, one that is larger (which is never read), anything
// but a regular file (links are followed), and one whose first bytes aren't
// the signature of JPEG, PNG, GIF, WebP or HEIC.
std::optional<core::ImageArg> read_image_file(const std::filesystem::path& path);

// A JPEG (quality 80) that fits kThumbnailSide on both sides, upright by the
// image's EXIF orientation, transparency flattened onto white. The format is
// recognised from the bytes (JPEG, PNG, GIF, WebP). Returns `image` unchanged when
// it is already small enough, or when anything fails (bad base64, unknown format,
// over the decoding limits, damaged data).
core::ImageArg make_thumbnail(const core::ImageArg& image);

// Each colour channel c with alpha a becomes ((255 − a) × 255 + a × c) / 255
// (integer division); the alpha channel is dropped.
RgbImage flatten_onto_white(const RgbaImage& image);

// One {"type": "image", "url": "data:{mime};base64,{data}"} item per image,
// in order; MIME type and data copied unchecked.
std::vector<json::Value> data_url_image_items(const std::vector<core::ImageArg>& images);

}  // namespace tovix::agents
