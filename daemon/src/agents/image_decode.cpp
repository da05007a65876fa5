// The four decoders of the thumbnail path. Each reads the image's size from its
// header first and refuses, before any pixel is decoded, what would exceed the
// decoding limits; libjpeg and libpng errors and warnings, truncated data and
// animation all end in "no image", never in a crash.
#include "agents/image_decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>

#include "agents/images.h"

namespace tovix::agents {

namespace {

using Bytes = std::span<const std::uint8_t>;

// A progressive JPEG can have any number of scans, each a pass over the whole
// image: more than this many is treated as hostile (as libjpeg-turbo's own tools do).
constexpr int kMaxJpegScans = 500;

// Zero sides fail, and the byte count is computed in 64 bits from the header's sizes.
bool within_limits(std::uint64_t width, std::uint64_t height, unsigned bytes_per_pixel) {
  return width > 0 && height > 0 && width <= kDecodeMaxSide && height <= kDecodeMaxSide &&
         width * height * bytes_per_pixel <= kDecodeMaxBytes;
}

// Only an image whose longer side exceeds the box is decoded: 800×600 with a box of 1024 gives
// false, and each decoder then returns no image.
bool needs_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  return std::max(width, height) > box;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
// The bounds check comes first, so a tag that would run past the end simply doesn't match.
bool has_tag(Bytes bytes, std::size_t at, std::string_view tag) {
  return at + tag.size() <= bytes.size() && std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0;
}

// ---- EXIF orientation ----

// The orientation tag (1–8) of EXIF data, with or without its "Exif\0\0" header;
// 1 when there is none or the data can't be read.
int exif_orientation(Bytes exif) {
  static constexpr std::uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  // `exif` is rebound to this local copy when the header is missing, so the copy must live until
  // loading ends.
  std::vector<std::uint8_t> framed;
  if (exif.size() < 6 || std::memcmp(exif.data(), kHeader, 6) != 0) {
    framed.assign(kHeader, kHeader + 6);
    framed.insert(framed.end(), exif.begin(), exif.end());
    exif = framed;
  }
  // The loader takes an unsigned int length, so larger data counts as unreadable.
  if (exif.size() > 0xFFFFFFFFu) return 1;
  ExifData* data = exif_data_new();
  if (!data) return 1;
  // Read only; don't let the library add or "repair" entries.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, exif.data(), static_cast<unsigned int>(exif.size()));
  int orientation = 1;
  // Only IFD0's orientation entry is used, and only as a SHORT of at least 2 bytes read in the
  // data's own byte order; values outside 1–8 keep 1.
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data &&
      entry->size >= 2) {
    int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(data);
  return orientation;
}

// ---- JPEG (libjpeg API: it can decode at 1/8 to 8/8 scale, bound its memory and
// hand us the EXIF segment) ----

struct JpegError {
  // `mgr` comes first so that libjpeg's err pointer, which points at it, can be cast back to
  // JpegError to find `jump`.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's way out of an error is a jump back into the step that started it.
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Trace messages (level 0 and above) are ignored; only warnings stop the decode.
void jpeg_message(j_common_ptr c, int level) {
  // Warnings (level -1) mean damaged data, a truncated file among them.
  if (level < 0) jpeg_fail(c);
}

void jpeg_silent(j_common_ptr) {}

// libjpeg calls this during decoding; once the scan number passes the limit, the decode is stopped
// with the same jump as an error.
void jpeg_progress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans)
    jpeg_fail(c);
}

// Everything the libjpeg steps touch. The steps below hold only this pointer, so a
// jump out of libjpeg skips no C++ destructor and leaves no local indeterminate.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegError error;
  jpeg_progress_mgr progress;
  // Set only after jpeg_create_decompress, so the destructor never destroys an object that was
  // never created.
  bool created = false;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint8_t* out = nullptr;  // output_height rows of `stride` bytes
  std::size_t stride = 0;
  // The output size computed before the buffer was allocated; the pixel step refuses any other
  // size.
  JDIMENSION expect_width = 0, expect_height = 0;

  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpeg_read_header_step(JpegJob* job) {
  // Each step arms its own setjmp, so an error inside libjpeg returns false from the step that
  // caused it.
  if (setjmp(job->error.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  // max_memory_to_use bounds libjpeg's own allocations by the same byte limit as the pixels.
  job->cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMaxBytes);
  job->cinfo.progress = &job->progress;
  jpeg_mem_src(&job->cinfo, job->data, static_cast<unsigned long>(job->size));
  // APP1 markers are kept up to 0xFFFF bytes so the EXIF segment can be read after the header.
  jpeg_save_markers(&job->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&job->cinfo, TRUE);
  return true;
}

bool jpeg_output_size_step(JpegJob* job) {
  if (setjmp(job->error.jump)) return false;
  jpeg_calc_output_dimensions(&job->cinfo);
  return true;
}

bool jpeg_pixels_step(JpegJob* job) {
  if (setjmp(job->error.jump)) return false;
  jpeg_start_decompress(&job->cinfo);
  // Rows are written at output_scanline × stride, so the buffer sized from the earlier calculation
  // must match exactly.
  if (job->cinfo.output_width != job->expect_width || job->cinfo.output_height != job->expect_height)
    return false;
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    JSAMPROW row = job->out + std::size_t(job->cinfo.output_scanline) * job->stride;
    if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&job->cinfo);
  return true;
}

std::optional<DecodedImage> decode_jpeg(Bytes bytes, std::uint32_t box) {
  auto job = std::make_unique<JpegJob>();
  // The error manager and handlers are installed before jpeg_create_decompress, which already
  // reports errors through cinfo.err.
  job->cinfo.err = jpeg_std_error(&job->error.mgr);
  job->error.mgr.error_exit = jpeg_fail;
  job->error.mgr.emit_message = jpeg_message;
  job->error.mgr.output_message = jpeg_silent;
  job->progress.progress_monitor = jpeg_progress;
  job->data = bytes.data();
  job->size = bytes.size();
  if (!jpeg_read_header_step(job.get())) return std::nullopt;

  jpeg_decompress_struct& cinfo = job->cinfo;
  const std::uint32_t width = cinfo.image_width, height = cinfo.image_height;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Greyscale is counted at 1 byte per pixel, every other colour space at 3.
  if (!within_limits(width, height, grey ? 1 : 3) || !needs_thumbnail(width, height, box))
    return std::nullopt;

  DecodedImage image;
  image.full_width = width;
  image.full_height = height;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      image.orientation = exif_orientation(Bytes(m->data, m->data_length));
      break;
    }
  }

  // The smallest DCT scale (n/8) that keeps both sides at least the thumbnail's.
  auto [target_w, target_h] = thumbnail_size(width, height, box);
  // Example: 4000×3000 with a box of 1024 targets 1024×768. 1/8 gives 500×375 and 2/8 gives
  // 1000×750, both too small, while 3/8 gives 1500×1125, so the scale is 3/8. If no n works, 8/8
  // is kept.
  unsigned scale = 8;
  for (unsigned n = 1; n < 8; ++n) {
    std::uint64_t w = (std::uint64_t(width) * n + 7) / 8, h = (std::uint64_t(height) * n + 7) / 8;
    if (w >= target_w && h >= target_h) {
      scale = n;
      break;
    }
  }
  cinfo.scale_num = scale;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  if (!jpeg_output_size_step(job.get())) return std::nullopt;

  const unsigned components = cinfo.output_components;
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  // The output may be no larger than the full image and must not be empty.
  if (image.width == 0 || image.height == 0 || image.width > width || image.height > height)
    return std::nullopt;
  std::vector<std::uint8_t> raw(std::size_t(image.width) * image.height * components);
  job->out = raw.data();
  job->stride = std::size_t(image.width) * components;
  job->expect_width = image.width;
  job->expect_height = image.height;
  if (!jpeg_pixels_step(job.get())) return std::nullopt;

  // Greyscale and RGB output are returned as decoded, with 1 or 3 channels.
  if (!cmyk) {
    image.channels = static_cast<std::uint8_t>(components);
    image.pixels = std::move(raw);
    return image;
  }
  // CMYK to RGB; Adobe's files store the inks inverted.
  const bool inverted = cinfo.saw_Adobe_marker;
  image.channels = 3;
  image.pixels.resize(std::size_t(image.width) * image.height * 3);
  for (std::size_t i = 0, o = 0; i < raw.size(); i += 4, o += 3) {
    // Each channel becomes ink × black / 255 in the 0–255 range. In a file without the Adobe
    // marker, bytes of 0 (no ink, no black) give 255.
    unsigned k = inverted ? raw[i + 3] : 255u - raw[i + 3];
    for (int c = 0; c < 3; ++c) {
      unsigned ink = inverted ? raw[i + c] : 255u - raw[i + c];
      image.pixels[o + c] = static_cast<std::uint8_t>(ink * k / 255);
    }
  }
  return image;
}

// ---- PNG (libpng's simplified reader: errors never leave it by a jump) ----

// The eXIf chunk before the image data, if any.
std::optional<Bytes> png_exif(Bytes bytes) {
  // Chunks start after the 8-byte signature; each is length, type, data and CRC, 12 bytes plus its
  // length.
  std::size_t pos = 8;
  while (pos + 12 <= bytes.size()) {
    std::uint32_t length = read_be32(bytes.data() + pos);
    // Written as a subtraction so a huge length can't overflow; the loop condition keeps the
    // subtraction from going below zero.
    if (length > bytes.size() - pos - 12) return std::nullopt;
    if (has_tag(bytes, pos + 4, "eXIf")) return bytes.subspan(pos + 8, length);
    // An eXIf chunk placed after the image data isn't looked for.
    if (has_tag(bytes, pos + 4, "IDAT") || has_tag(bytes, pos + 4, "IEND")) return std::nullopt;
    pos += 12 + std::size_t(length);
  }
  return std::nullopt;
}

std::optional<DecodedImage> decode_png(Bytes bytes, std::uint32_t box) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image* p;
    ~Release() { png_image_free(p); }
  } release{&png};
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;

  const bool alpha = png.format & PNG_FORMAT_FLAG_ALPHA;
  const bool colour = png.format & PNG_FORMAT_FLAG_COLOR;
  // 16-bit files are counted at twice the bytes for the limit check only; the output format chosen
  // below has 8 bits per channel.
  const bool wide = png.format & PNG_FORMAT_FLAG_LINEAR;  // 16 bits per channel in the file
  const unsigned channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  if (!within_limits(png.width, png.height, channels * (wide ? 2 : 1)) ||
      !needs_thumbnail(png.width, png.height, box))
    return std::nullopt;

  DecodedImage image;
  image.width = image.full_width = png.width;
  image.height = image.full_height = png.height;
  image.channels = static_cast<std::uint8_t>(channels);
  png.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  image.pixels.resize(std::size_t(png.width) * png.height * channels);
  // Row stride 0 lets libpng use the packed row size, which matches the buffer sized above.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
  if (auto exif = png_exif(bytes)) image.orientation = exif_orientation(*exif);
  return image;
}

// ---- WebP ----

// The EXIF chunk of an extended WebP file, if any.
std::optional<Bytes> webp_exif(Bytes bytes) {
  // The 12-byte RIFF header is skipped. Chunks are a fourcc and a little-endian size, padded to
  // even: a 5-byte chunk advances 14 bytes.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t length = read_le32(bytes.data() + pos + 4);
    if (length > bytes.size() - pos - 8) return std::nullopt;
    if (has_tag(bytes, pos, "EXIF")) return bytes.subspan(pos + 8, length);
    pos += 8 + std::size_t(length) + (length & 1);
  }
  return std::nullopt;
}

std::optional<DecodedImage> decode_webp(Bytes bytes, std::uint32_t box) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  // Animated files are refused.
  if (features.has_animation) return std::nullopt;
  const unsigned channels = features.has_alpha ? 4 : 3;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (!within_limits(width, height, channels) || !needs_thumbnail(width, height, box)) return std::nullopt;

  DecodedImage image;
  image.width = image.full_width = width;
  image.height = image.full_height = height;
  image.channels = static_cast<std::uint8_t>(channels);
  image.pixels.resize(std::size_t(width) * height * channels);
  const int stride = static_cast<int>(width * channels);
  std::uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  // A null result means the decode failed or didn't fit the buffer.
  if (!done) return std::nullopt;
  if (auto exif = webp_exif(bytes)) image.orientation = exif_orientation(*exif);
  return image;
}

// ---- GIF: the first frame on a transparent canvas of the screen's size ----

struct GifInput {
  Bytes bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  if (length <= 0) return 0;
  // Never copies past the end; near the end of the data it returns fewer bytes than asked.
  std::size_t n = std::min<std::size_t>(std::size_t(length), in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

std::optional<DecodedImage> decode_gif(Bytes bytes, std::uint32_t box) {
  GifInput input{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, gif_read, &error);
  // `Close` is declared after this check, so DGifCloseFile runs only on a handle that opened, and
  // then on every return.
  if (!gif) return std::nullopt;
  struct Close {
    GifFileType* g;
    ~Close() {
      int ignored = 0;
      DGifCloseFile(g, &ignored);
    }
  } close{gif};

  // The logical screen's size is used as the canvas, and the limit check below counts it at 4
  // bytes per pixel.
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(gif->SWidth);
  const auto height = static_cast<std::uint32_t>(gif->SHeight);
  if (!within_limits(width, height, 4) || !needs_thumbnail(width, height, box)) return std::nullopt;

  // -1 means no transparent index; a graphics control extension seen before the first frame sets
  // it.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::nullopt;
      // block[0] is the sub-block length, which is 4 for a graphics control extension.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The rest of the extension's sub-blocks are read and dropped until the library returns a
      // null block.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
    const GifImageDesc& frame = gif->Image;
    // The frame's own size bounds the decoding work, whatever the screen says.
    if (frame.Width <= 0 || frame.Height <= 0 || std::uint32_t(frame.Width) > kDecodeMaxSide ||
        std::uint32_t(frame.Height) > kDecodeMaxSide)
      return std::nullopt;
    // A frame's local colour map takes precedence over the global one.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return std::nullopt;

    DecodedImage image;
    image.width = image.full_width = width;
    image.height = image.full_height = height;
    image.channels = 4;
    // All zeros is transparent black, which stays wherever the frame doesn't reach or is
    // transparent.
    image.pixels.assign(std::size_t(width) * height * 4, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto put_row = [&](int row) {
      const long y = long(frame.Top) + row;
      if (y < 0 || y >= long(height)) return;
      for (int x = 0; x < frame.Width; ++x) {
        const long px = long(frame.Left) + x;
        const int index = line[std::size_t(x)];
        // Pixels outside the canvas, transparent ones and indexes beyond the colour map are
        // skipped.
        if (px < 0 || px >= long(width) || index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* out = image.pixels.data() + (std::size_t(y) * width + std::size_t(px)) * 4;
        out[0] = map->Colors[index].Red;
        out[1] = map->Colors[index].Green;
        out[2] = map->Colors[index].Blue;
        out[3] = 255;
      }
    };
    if (frame.Interlace) {
      // Interlaced lines arrive as rows 0, 8, 16…, then 4, 12…, then 2, 6…, then 1, 3…; each line
      // read is placed at its real row.
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
          put_row(row);
        }
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
        put_row(row);
      }
    }
    // Only the first frame is returned, and any later records are never read.
    return image;
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t box) {
  // Example: 4000×3000 with a box of 1024 gives a ratio of 0.256 and 1024×768. Each side is at
  // least 1, so 10000×1 with a box of 100 gives 100×1.
  const double ratio = std::min(double(box) / width, double(box) / height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<double>(std::round(double(v) * ratio), 1.0));
  };
  return {side(width), side(height)};
}

std::optional<ImageFormat> sniff_image_format(Bytes bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::jpeg;
  if (has_tag(bytes, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (has_tag(bytes, 0, "GIF87a") || has_tag(bytes, 0, "GIF89a")) return ImageFormat::gif;
  // WebP needs "RIFF" at offset 0 and "WEBP" at offset 8.
  if (has_tag(bytes, 0, "RIFF") && has_tag(bytes, 8, "WEBP")) return ImageFormat::webp;
  return std::nullopt;
}

std::optional<DecodedImage> decode_for_thumbnail(Bytes bytes, std::uint32_t box) {
  auto format = sniff_image_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::jpeg: return decode_jpeg(bytes, box);
    case ImageFormat::png: return decode_png(bytes, box);
    case ImageFormat::gif: return decode_gif(bytes, box);
    case ImageFormat::webp: return decode_webp(bytes, box);
  }
  // Reached only for a value outside the four formats.
  return std::nullopt;
}

}  // namespace tovix::agents
