#include "agents/images.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <stb_image_resize.h>
#include <turbojpeg.h>

#include "agents/image_decode.h"
#include "platform/files.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::agents {

namespace fs = std::filesystem;

namespace {

constexpr int kThumbnailQuality = 80;

std::optional<std::string> mime_for_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !util::is_valid_utf8(ext)) return std::nullopt;
  ext.erase(0, 1);  // the dot
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// A HEIF image (HEIC, as phones store photos): an ISO BMFF "ftyp" box first,
// whose major brand is one of HEIF's image brands.
bool is_heif(std::string_view bytes) {
  if (bytes.size() < 16 || bytes.substr(4, 4) != "ftyp") return false;
  const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
  if (size < 16) return false;
  static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                 "heis", "hevm", "hevs", "mif1", "msf1"};
  const std::string_view brand = bytes.substr(8, 4);
  return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
}

// The file begins as an image of a type the daemon sends: one it decodes
// (JPEG, PNG, GIF, WebP), or HEIC, which the phone shows as it is.
bool starts_as_image(std::string_view bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return sniff_image_format(view).has_value() || is_heif(bytes);
}

// The pixels turned by an EXIF orientation (2–8 flip and/or rotate; 1 and
// anything else leave them as they are).
std::vector<std::uint8_t> orient(const std::vector<std::uint8_t>& src, std::uint32_t& width,
                                 std::uint32_t& height, unsigned channels, int orientation) {
  if (orientation < 2 || orientation > 8) return src;
  const std::size_t w = width, h = height;
  const bool turned = orientation >= 5;
  const std::size_t out_w = turned ? h : w, out_h = turned ? w : h;
  std::vector<std::uint8_t> out(src.size());
  for (std::size_t y = 0; y < out_h; ++y) {
    for (std::size_t x = 0; x < out_w; ++x) {
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                      // mirrored
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;      // upside down
        case 4: sy = h - 1 - y; break;                      // mirrored, upside down
        case 5: sx = y; sy = x; break;                      // mirrored, turned
        case 6: sx = y; sy = h - 1 - x; break;              // turned a quarter clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;      // mirrored, turned back
        case 8: sx = w - 1 - y; sy = x; break;              // turned a quarter anticlockwise
      }
      std::memcpy(&out[(y * out_w + x) * channels], &src[(sy * w + sx) * channels], channels);
    }
  }
  width = static_cast<std::uint32_t>(out_w);
  height = static_cast<std::uint32_t>(out_h);
  return out;
}

std::optional<std::string> encode_jpeg(const RgbImage& image) {
  tjhandle encoder = tjInitCompress();
  if (!encoder) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(encoder, image.pixels.data(), static_cast<int>(image.width), 0,
                       static_cast<int>(image.height), TJPF_RGB, &buffer, &size, TJSAMP_420,
                       kThumbnailQuality, 0);
  std::optional<std::string> out;
  if (rc == 0 && buffer) out.emplace(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(encoder);
  return out;
}

}  // namespace

std::optional<core::ImageArg> parse_image_data_url(std::string_view url) {
  constexpr std::string_view scheme = "data:", marker = ";base64";
  if (url.size() <= scheme.size() || !url.starts_with(scheme)) return std::nullopt;
  auto comma = url.find(',', scheme.size());
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(scheme.size(), comma - scheme.size());
  if (!meta.ends_with(marker)) return std::nullopt;
  std::string_view mime = meta.substr(0, meta.size() - marker.size());
  if (mime.size() < 6 || !mime.starts_with("image/")) return std::nullopt;
  return core::ImageArg{std::string(mime), std::string(url.substr(comma + 1))};
}

std::optional<core::ImageArg> read_image_file(const fs::path& path) {
  auto mime = mime_for_extension(path);
  if (!mime) return std::nullopt;
  // The path comes from an agent's record, which anyone who can write to the
  // agent's folders can point anywhere: only a regular file is read (a pipe
  // there can't hold the reader), none larger than the limit, and it is sent
  // only when it begins as an image (not a private text file or the daemon's
  // own environment behind an image's name).
  auto bytes = platform::read_regular_file(path, kImageFileLimit, /*follow_links=*/true);
  if (!bytes || !*bytes || !starts_as_image(**bytes)) return std::nullopt;
  return core::ImageArg{std::move(*mime), util::base64_encode(**bytes)};
}

RgbImage flatten_onto_white(const RgbaImage& image) {
  RgbImage out{image.width, image.height, {}};
  const std::size_t count = std::size_t(image.width) * image.height;
  out.pixels.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned a = image.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      out.pixels[i * 3 + c] =
          static_cast<std::uint8_t>(((255 - a) * 255 + a * image.pixels[i * 4 + c]) / 255);
    }
  }
  return out;
}

std::optional<std::string> make_thumbnail_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t box) {
  auto decoded = decode_for_thumbnail(bytes, box);
  if (!decoded) return std::nullopt;

  // The thumbnail's size comes from the upright image as stored; the pixels may
  // already be scaled down by the decoder. Resizing before turning the image moves
  // fewer pixels and gives the same result.
  const bool turned = decoded->orientation >= 5 && decoded->orientation <= 8;
  auto [upright_w, upright_h] = turned ? std::pair(decoded->full_height, decoded->full_width)
                                       : std::pair(decoded->full_width, decoded->full_height);
  auto [target_w, target_h] = thumbnail_size(upright_w, upright_h, box);
  std::uint32_t out_w = turned ? target_h : target_w, out_h = turned ? target_w : target_h;

  const unsigned channels = decoded->channels;
  const int alpha = channels == 2 ? 1 : channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  std::vector<std::uint8_t> resized(std::size_t(out_w) * out_h * channels);
  if (!stbir_resize_uint8_generic(decoded->pixels.data(), int(decoded->width), int(decoded->height), 0,
                                  resized.data(), int(out_w), int(out_h), 0, int(channels), alpha, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr))
    return std::nullopt;
  decoded->pixels = {};
  resized = orient(resized, out_w, out_h, channels, decoded->orientation);

  // To RGBA, then onto white.
  RgbaImage rgba{out_w, out_h, {}};
  const std::size_t count = std::size_t(out_w) * out_h;
  rgba.pixels.resize(count * 4);
  const bool grey = channels <= 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &resized[i * channels];
    std::uint8_t* q = &rgba.pixels[i * 4];
    q[0] = p[0];
    q[1] = grey ? p[0] : p[1];
    q[2] = grey ? p[0] : p[2];
    q[3] = channels == 2 ? p[1] : channels == 4 ? p[3] : 255;
  }
  return encode_jpeg(flatten_onto_white(rgba));
}

core::ImageArg make_thumbnail(const core::ImageArg& image) {
  auto bytes = util::base64_decode(image.data);
  if (!bytes) return image;
  auto jpeg = make_thumbnail_jpeg(*bytes, kThumbnailSide);
  if (!jpeg) return image;
  return core::ImageArg{"image/jpeg", util::base64_encode(*jpeg)};
}

std::vector<json::Value> data_url_image_items(const std::vector<core::ImageArg>& images) {
  std::vector<json::Value> items;
  items.reserve(images.size());
  for (const auto& image : images) {
    json::Value item = json::Value::object();
    item["type"] = "image";
    item["url"] = "data:" + image.mime_type + ";base64," + image.data;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tovix::agents
