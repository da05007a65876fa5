/*
 * Builds small encoded images in memory for the image tests. Each colour encoder takes a callback
 * that gives an RGBA pixel for each position. pixels_of packs those pixels into a row-major
 * buffer, and the JPEG, PNG and WebP makers hand that buffer to turbojpeg, libpng or libwebp. An
 * EXIF orientation is added afterwards by splicing the TIFF block from exif_tiff into each
 * container's own slot, so the encoders never see it. The GIF maker takes palette indices instead
 * of colours, and decode_jpeg reads a thumbnail back into an Rgb for checking.
 */
#pragma once
// Small images made at run time for the image tests: every format the thumbnail
// path reads, with an EXIF orientation where the format carries one.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovix::test {

using Pixel = std::array<std::uint8_t, 4>;  // RGBA
using PixelAt = std::function<Pixel(std::uint32_t x, std::uint32_t y)>;

// Keeps only the first `channels` bytes of each RGBA pixel, so one channel takes red as grey and
// two take {red, green} as {grey, alpha}. With four channels and CMYK, the four bytes are read as
// C, M, Y, K.
inline std::vector<std::uint8_t> pixels_of(std::uint32_t w, std::uint32_t h, unsigned channels,
                                           const PixelAt& at) {
  // Rows are packed with no padding, so each row is w * channels bytes, as the encoders below
  // expect when given a zero or w * channels stride.
  std::vector<std::uint8_t> out(std::size_t(w) * h * channels);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      Pixel p = at(x, y);
      // The offset is row-major: for w = 800 and three channels, pixel (2, 1) starts at (800 + 2)
      // * 3 = 2406.
      std::memcpy(&out[(std::size_t(y) * w + x) * channels], p.data(), channels);
    }
  return out;
}

// A TIFF block holding one IFD with the orientation tag (little-endian).
inline std::string exif_tiff(int orientation) {
  // The whole block is 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a
  // 4-byte next-IFD link. That length is even, which matters for the WebP padding below.
  std::string t("II*\0\x08\0\0\0", 8);
  t += std::string("\x01\x00", 2);                                  // one entry
  t += std::string("\x12\x01\x03\x00\x01\x00\x00\x00", 8);          // 0x0112, SHORT, 1
  t += std::string(1, char(orientation)) + std::string("\0\0\0", 3);  // value, padded
  t += std::string("\0\0\0\0", 4);                                  // no next IFD
  return t;
}

inline std::string jpeg_of(std::uint32_t w, std::uint32_t h, const PixelAt& at, int quality = 90,
                           std::optional<int> orientation = std::nullopt, bool cmyk = false) {
  auto px = pixels_of(w, h, cmyk ? 4 : 3, at);
  // Return codes are not checked, so a failed compress leaves buf null and size zero, giving an
  // empty string.
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 tells turbojpeg that rows are w times the pixel size. CMYK is written with 4:4:4
  // sampling and RGB with 4:2:0.
  tjCompress2(tj, px.data(), int(w), 0, int(h), cmyk ? TJPF_CMYK : TJPF_RGB, &buf, &size,
              cmyk ? TJSAMP_444 : TJSAMP_420, quality, 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  if (orientation) {
    // The APP1 body is the six-byte "Exif" header followed by the TIFF block: 6 + 26 = 32 bytes.
    std::string body = std::string("Exif\0\0", 6) + exif_tiff(*orientation);
    // The JPEG segment length counts its own two length bytes but not the marker, so here it is
    // 34, written big-endian.
    std::size_t len = body.size() + 2;
    std::string app1 = std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + body;
    // Offset 2 is just after the start-of-image marker, so APP1 becomes the first segment, where
    // readers look for EXIF.
    jpeg.insert(2, app1);
  }
  return jpeg;
}

// Bitwise CRC-32 as PNG chunks require: start with all ones, process each byte low bit first, and
// invert at the end.
inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only on a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Big-endian, as PNG lengths and CRCs are stored.
inline std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// channels: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA.
inline std::string png_of(std::uint32_t w, std::uint32_t h, unsigned channels, const PixelAt& at,
                          std::optional<int> orientation = std::nullopt) {
  // The same row-major packing as pixels_of, so channels here must match the chosen PNG format's
  // sample count.
  auto px = pixels_of(w, h, channels, at);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 2 ? PNG_FORMAT_GA
               : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, given no buffer, only reports the needed size. The second writes into a buffer
  // of that size and may shrink size, hence the resize.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string png(size, '\0');
  png_image_write_to_memory(&image, png.data(), &size, 0, px.data(), 0, nullptr);
  png.resize(size);
  if (orientation) {
    std::string type_and_data = "eXIf" + exif_tiff(*orientation);
    // A PNG chunk's length field counts only its data, hence minus 4 for the type. Here that is
    // 26. The CRC covers type and data together.
    std::string chunk = be32(std::uint32_t(type_and_data.size() - 4)) + type_and_data + be32(crc32_of(type_and_data));
    // The signature is 8 bytes and IHDR is 4 + 4 + 13 + 4 = 25, so offset 33 puts eXIf straight
    // after the header chunk.
    png.insert(8 + 25, chunk);  // after the signature and IHDR
  }
  return png;
}

inline std::string webp_of(std::uint32_t w, std::uint32_t h, bool alpha, const PixelAt& at) {
  auto px = pixels_of(w, h, alpha ? 4 : 3, at);
  std::uint8_t* out = nullptr;
  // With alpha the image is encoded lossless from RGBA; without alpha it is encoded lossy from RGB
  // at quality 90. The stride is the packed row width in each case.
  std::size_t size = alpha ? WebPEncodeLosslessRGBA(px.data(), int(w), int(h), int(w * 4), &out)
                           : WebPEncodeRGB(px.data(), int(w), int(h), int(w * 3), 90, &out);
  std::string webp(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return webp;
}

// Little-endian, as RIFF and WebP chunk fields are stored.
inline std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A simple (lossy) WebP rewrapped as an extended one with an EXIF chunk.
inline std::string webp_with_orientation(const std::string& webp, std::uint32_t w, std::uint32_t h,
                                         int orientation) {
  // VP8X stores canvas sides minus one in three bytes, so an 800 × 400 canvas is written as 799
  // and 399.
  auto le24 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
  std::string tiff = exif_tiff(orientation);
  std::string body = "WEBP";
  body += "VP8X" + le32(10) + std::string("\x08\0\0\0", 4) + le24(w - 1) + le24(h - 1);
  // Dropping the 12-byte RIFF header ("RIFF", size, "WEBP") keeps the encoder's image chunk as the
  // second chunk of the new body.
  body += webp.substr(12);
  // RIFF chunks are padded to an even length. The 26-byte TIFF block needs no pad, but the check
  // keeps the layout right for any length.
  body += "EXIF" + le32(std::uint32_t(tiff.size())) + tiff + (tiff.size() % 2 ? std::string(1, '\0') : "");
  // The RIFF size counts everything after itself, which is exactly body, starting with "WEBP".
  return "RIFF" + le32(std::uint32_t(body.size())) + body;
}

// A GIF of one frame with a 4-colour palette; palette index 3 is transparent. The
// screen is the frame's size unless given.
inline std::string gif_of(std::uint32_t w, std::uint32_t h, bool interlaced,
                          const std::function<int(std::uint32_t x, std::uint32_t y)>& index_at,
                          std::optional<std::pair<int, int>> screen = std::nullopt) {
  std::string out;
  // giflib passes back the UserData set by EGifOpen, here the address of `out`, so each encoded
  // block is appended to the result string.
  auto write = [](GifFileType* gif, const GifByteType* data, int len) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(len));
    return len;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write, &err);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // The graphics control extension needs GIF89, so the version is set before anything is written.
  EGifSetGifVersion(gif, true);
  // The screen may be larger than the frame, which sits at (0, 0). Colour resolution 2 and a
  // global four-entry palette match the map above.
  EGifPutScreenDesc(gif, screen ? screen->first : int(w), screen ? screen->second : int(h), 2, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = 3;
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  // The control block precedes the image descriptor so that it applies to this frame and makes
  // index 3 transparent.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, int(w), int(h), interlaced, nullptr);
  std::vector<GifPixelType> line(w);
  std::vector<std::uint32_t> rows;
  if (interlaced) {
    // EGifPutLine writes lines in the order given, so interlaced rows are fed in the four-pass
    // order. For h = 5 that is 0, 4, 2, 1, 3.
    for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
      for (std::uint32_t y = start; y < h; y += step) rows.push_back(y);
  } else {
    for (std::uint32_t y = 0; y < h; ++y) rows.push_back(y);
  }
  for (auto y : rows) {
    for (std::uint32_t x = 0; x < w; ++x) line[x] = GifPixelType(index_at(x, y));
    EGifPutLine(gif, line.data(), int(w));
  }
  EGifCloseFile(gif, &err);
  // The map has been copied into the file state, so it can be freed after the file is closed.
  GifFreeMapObject(map);
  return out;
}

// The PNG with its header's size changed (and the header's checksum made right).
inline std::string png_claiming(std::string png, std::uint32_t w, std::uint32_t h) {
  // The width and height sit at offsets 16 and 20: an 8-byte signature, 4 bytes of length and the
  // "IHDR" type come first.
  png.replace(16, 8, be32(w) + be32(h));
  // The IHDR CRC covers its 4-byte type plus 13 data bytes, 17 bytes from offset 12, and lives at
  // offset 29. A decoder that checks it therefore sees a valid header with the false size.
  png.replace(29, 4, be32(crc32_of(std::string_view(png).substr(12, 17))));
  return png;
}

// The RGB pixels of a JPEG, with its size.
struct Rgb {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  Pixel at(int x, int y) const {
    // Rows are packed three bytes per pixel. The alpha returned is always 255, so Pixel
    // comparisons ignore it.
    const auto* p = &pixels[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2], 255};
  }
};

inline std::optional<Rgb> decode_jpeg(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  Rgb out;
  int sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  // The header is read first to learn the size before allocating. Any failure destroys the handle
  // and yields no image.
  if (tjDecompressHeader3(tj, data, jpeg.size(), &out.width, &out.height, &sub, &cs) != 0) {
    tjDestroy(tj);
    return std::nullopt;
  }
  out.pixels.resize(std::size_t(out.width) * out.height * 3);
  // A pitch of 0 means rows of width × 3, matching the buffer size above.
  int rc = tjDecompress2(tj, data, jpeg.size(), out.pixels.data(), out.width, 0, out.height, TJPF_RGB, 0);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return out;
}

}  // namespace tovix::test
