/*
 * Checks the image handling of the agents code. data: URLs are parsed strictly; image files named
 * by a path are accepted only when they begin with an image signature, are regular files and fit a
 * size limit. Thumbnails come out as JPEGs no longer than 300 on the long side, turned upright by
 * EXIF and flattened onto white. Each thumbnail test builds a file with image_samples.h,
 * base64-wraps it with arg, runs make_thumbnail and decodes the result with thumbnail_pixels. It
 * then compares sampled pixels with expect_near. Inputs that are too large, broken or not images
 * must come back from make_thumbnail unchanged.
 */
#include "agents/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/image_decode.h"
#include "image_samples.h"
#include "support/files.h"
#include "support/pipe_deadline.h"
#include "util/encoding.h"

namespace fs = std::filesystem;
using namespace tovix;
using agents::make_thumbnail;
using core::ImageArg;
using test::Pixel;

namespace {

// The MIME type is not checked against the bytes, so tests can label any content as PNG.
ImageArg arg(const std::string& bytes, std::string mime = "image/png") {
  return ImageArg{std::move(mime), util::base64_encode(bytes)};
}

// The thumbnail's pixels; a test failure when it isn't a JPEG of that size.
std::optional<test::Rgb> thumbnail_pixels(const std::string& file, int width, int height) {
  // The size check runs on the decoded JPEG, so a thumbnail of the wrong size is still returned
  // for pixel checks after recording the failure.
  ImageArg out = make_thumbnail(arg(file));
  EXPECT_EQ(out.mime_type, "image/jpeg");
  auto bytes = util::base64_decode(out.data);
  // A base64 failure returns nothing, so the caller's ASSERT_TRUE stops that test.
  if (!bytes) return std::nullopt;
  auto rgb = test::decode_jpeg(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(rgb);
  if (!rgb) return std::nullopt;
  EXPECT_EQ(rgb->width, width);
  EXPECT_EQ(rgb->height, height);
  return rgb;
}

void expect_near(Pixel got, Pixel want, const std::string& where) {
  // Only the three colour channels are compared. A tolerance of 40 absorbs JPEG loss and the
  // blending a downscale leaves near colour edges.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 40) << where << " channel " << c;
}

constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255};

// Four quadrants of the stored image: red, green / blue, black.
Pixel quadrant(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // Halves use integer division: for w = 800, x of 400 or more counts as right.
  bool right = x >= w / 2, bottom = y >= h / 2;
  return bottom ? (right ? kBlack : kBlue) : (right ? kGreen : kRed);
}

// The scheme and the "base64" marker must match exactly in lower case, and the type must begin
// "image/". The split is at the first comma, so later commas stay in the payload, and an empty
// payload is accepted.
TEST(ImageDataUrl, Parse) {
  struct Case {
    const char* url;
    std::optional<ImageArg> want;
  } cases[] = {
      {"data:image/png;base64,iVBORw0K", ImageArg{"image/png", "iVBORw0K"}},
      {"data:image/;base64,", ImageArg{"image/", ""}},
      {"data:image/png;base64,a,b", ImageArg{"image/png", "a,b"}},
      {"data:image/png,iVBORw0K", std::nullopt},
      {"data:image/png;BASE64,iVBORw0K", std::nullopt},
      {"data:text/plain;base64,aGk=", std::nullopt},
      {"data:imag;base64,aGk=", std::nullopt},
      {"data:image/png", std::nullopt},
      {"data:", std::nullopt},
      {"DATA:image/png;base64,aGk=", std::nullopt},
      {"data:x,image/png;base64,aGk=", std::nullopt},  // only the first comma counts
  };
  for (const auto& c : cases) EXPECT_EQ(agents::parse_image_data_url(c.url), c.want) << c.url;
}

// The first bytes of a PNG, then `size` bytes in all.
std::string png_sized(std::size_t size) {
  // Only the 8-byte PNG signature is real; the rest is filler. That passes a begins-as-image check
  // but would not decode.
  std::string bytes(size, 'x');
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
  return bytes;
}

TEST(ImageFile, TypeBySuffixAndSizeLimit) {
  const test::TempDir dir("tovix-images");
  auto put = [&](const std::string& name, std::size_t size) {
    test::write_file(dir.path() / name, png_sized(size));
    return dir.path() / name;
  };
  // The suffix is matched case-insensitively and decides the type alone: these PNG-signed bytes
  // are reported as image/jpeg.
  auto photo = agents::read_image_file(put("photo.JPG", 11));
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->mime_type, "image/jpeg");
  EXPECT_EQ(photo->data, util::base64_encode(png_sized(11)));
  EXPECT_EQ(agents::read_image_file(put("a.webp", 11))->mime_type, "image/webp");
  EXPECT_EQ(agents::read_image_file(put("a.Gif", 11))->mime_type, "image/gif");
  // A TIFF suffix is refused, as are the name "png" and the dot-file ".png", neither of which has
  // an image suffix.
  EXPECT_FALSE(agents::read_image_file(put("scan.tiff", 11)));
  EXPECT_FALSE(agents::read_image_file(put("png", 11)));
  EXPECT_FALSE(agents::read_image_file(put(".png", 11)));
  // A missing path and a directory with an image name are both refused.
  EXPECT_FALSE(agents::read_image_file(dir.path() / "missing.png"));
  fs::create_directories(dir.path() / "folder.png");
  EXPECT_FALSE(agents::read_image_file(dir.path() / "folder.png"));
  // A pipe, named as an image or behind a link so named, is not read and
  // doesn't hold the reader waiting for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  // The link has an image name and points at the FIFO, so the check has to look at the target, not
  // the name.
  fs::create_symlink(dir.path() / "pipe.png", dir.path() / "link-to-pipe.png");
  for (const char* name : {"pipe.png", "link-to-pipe.png"}) {
    const fs::path path = dir.path() / name;
    // Both the FIFO and the link must yield nothing, and the call runs through open_with_deadline.
    EXPECT_FALSE(test::open_with_deadline(path, [&] { return agents::read_image_file(path); })) << name;
  }

  // A file of exactly kImageFileLimit bytes is accepted. Its base64 text is four characters per
  // started three bytes, as 11 bytes give 16.
  auto exact = agents::read_image_file(put("big.png", agents::kImageFileLimit));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->data.size(), (agents::kImageFileLimit + 2) / 3 * 4);
  EXPECT_FALSE(agents::read_image_file(put("bigger.png", agents::kImageFileLimit + 1)));
}

// A history's image path may point anywhere: only a file that begins as an
// image is sent, whatever its name says; the type still comes from the name.
TEST(ImageFile, OnlyFilesThatBeginAsImages) {
  const test::TempDir dir("tovix-images");
  // The two 24-byte boxes differ only in their brands. Below, the heic one is sent under a .jpg
  // name, and the isom one is not.
  const std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  const std::string not_heif = std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24);
  // A text file that one case reaches through an image-named link. Its owner-only permissions
  // still let the test user read it, so only the content check can refuse it.
  test::write_file(dir.path() / "secret.txt", "API_KEY=hunter2\n");
  fs::permissions(dir.path() / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  test::write_file(dir.path() / "real.png", png_sized(64));
  struct Case {
    const char* name;  // the file the history names
    std::optional<std::string> bytes;  // its bytes; none: a link to `target`
    const char* target;
    bool sent;
  } cases[] = {
      {"text.png", "just some text, no picture", nullptr, false},
      {"empty.png", "", nullptr, false},
      {"short.png", "\x89PN", nullptr, false},
      {"jpeg.png", "\xff\xd8\xff\xe0 and the rest", nullptr, true},  // a mislabelled image still goes
      {"anim.gif", "GIF89a and the rest", nullptr, true},
      {"pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), nullptr, true},
      {"riff.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr, false},
      {"photo.jpg", heic, nullptr, true},
      {"movie.jpg", not_heif, nullptr, false},
      {"link-to-secret.png", std::nullopt, "secret.txt", false},
      {"environ.png", std::nullopt, "/proc/self/environ", false},
      {"link-to-real.png", std::nullopt, "real.png", true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    if (c.bytes) {
      test::write_file(path, *c.bytes);
    } else {
      // Absolute targets are linked as given; relative ones are resolved inside the temp
      // directory.
      fs::create_symlink(fs::path(c.target).is_absolute() ? fs::path(c.target) : dir.path() / c.target, path);
    }
    EXPECT_EQ(agents::read_image_file(path).has_value(), c.sent) << c.name;
  }
  // JPEG bytes under a .png name are sent, but typed image/png: the signature only gates, and the
  // name sets the type.
  EXPECT_EQ(agents::read_image_file(dir.path() / "jpeg.png")->mime_type, "image/png");
}

TEST(Thumbnail, LargePhotoBecomesSmallJpeg) {
  // 4000 × 3000 scales to 300 × 225, keeping 4:3 with the long side at 300.
  const std::uint32_t w = 4000, h = 3000;
  auto jpeg = test::jpeg_of(w, h, [&](auto x, auto y) { return quadrant(x, y, w, h); });
  auto rgb = thumbnail_pixels(jpeg, 300, 225);
  ASSERT_TRUE(rgb);
  // Samples sit 10 pixels inside each corner, away from the quadrant borders where resampling
  // blends colours.
  expect_near(rgb->at(10, 10), kRed, "top left");
  expect_near(rgb->at(290, 10), kGreen, "top right");
  expect_near(rgb->at(10, 215), kBlue, "bottom left");
  expect_near(rgb->at(290, 215), kBlack, "bottom right");
}

TEST(Thumbnail, OrientationMakesItUpright) {
  // Stored 800 × 400 with red, green / blue, black quadrants; each orientation's
  // upright corners (top left, top right, bottom left, bottom right).
  const std::uint32_t w = 800, h = 400;
  struct Case {
    int orientation;
    Pixel tl, tr, bl, br;
  } cases[] = {
      {1, kRed, kGreen, kBlue, kBlack},  {2, kGreen, kRed, kBlack, kBlue},
      {3, kBlack, kBlue, kGreen, kRed},  {4, kBlue, kBlack, kRed, kGreen},
      {5, kRed, kBlue, kGreen, kBlack},  {6, kBlue, kRed, kBlack, kGreen},
      {7, kBlack, kGreen, kBlue, kRed},  {8, kGreen, kBlack, kRed, kBlue},
  };
  auto paint = [&](std::uint32_t x, std::uint32_t y) { return quadrant(x, y, w, h); };
  for (const auto& c : cases) {
    // Orientations 5 to 8 swap width and height, so the 800 × 400 image becomes a 150 × 300
    // thumbnail; orientations 1 to 4 give 300 × 150.
    const bool turned = c.orientation >= 5;
    const int tw = turned ? 150 : 300, th = turned ? 300 : 150;
    for (std::string format : {"jpeg", "png", "webp"}) {
      // The same painting is encoded three ways, and the orientation travels in each container's
      // own EXIF slot: JPEG APP1, a PNG eXIf chunk, and a WebP EXIF chunk inside an extended
      // header.
      std::string file = format == "jpeg"  ? test::jpeg_of(w, h, paint, 90, c.orientation)
                         : format == "png" ? test::png_of(w, h, 3, paint, c.orientation)
                                           : test::webp_with_orientation(test::webp_of(w, h, false, paint), w, h,
                                                                         c.orientation);
      auto rgb = thumbnail_pixels(file, tw, th);
      ASSERT_TRUE(rgb);
      std::string where = format + " " + std::to_string(c.orientation);
      // Probes are 5 pixels in from each corner, so a thumbnail of width tw is read at x = 5 and x
      // = tw − 6.
      expect_near(rgb->at(5, 5), c.tl, where + " top left");
      expect_near(rgb->at(tw - 6, 5), c.tr, where + " top right");
      expect_near(rgb->at(5, th - 6), c.bl, where + " bottom left");
      expect_near(rgb->at(tw - 6, th - 6), c.br, where + " bottom right");
    }
  }
}

TEST(Thumbnail, EveryFormatAndTransparencyOntoWhite) {
  // Fully transparent; the colour bytes don't matter, because the tests expect such areas to come
  // out white.
  static constexpr Pixel kClear{0, 0, 0, 0};
  // Pixels as the format stores them: grey+alpha images take {grey, alpha}.
  struct Case {
    std::string name, file;
    // The expected thumbnail size, with the long side scaled to 300: 600 × 600 gives 300 × 300 and
    // 400 × 800 gives 150 × 300. The 401-row interlaced GIF gives 300 × 201.
    int width, height;
    Pixel left, right;  // expected at the middle of each edge
  } cases[] = {
      {"rgba png", test::png_of(600, 600, 4, [](auto x, auto) { return x < 300 ? kClear : kRed; }), 300, 300,
       kWhite, kRed},
      {"grey+alpha png", test::png_of(600, 300, 2, [](auto x, auto) { return x < 300 ? kClear : Pixel{40, 255}; }),
       300, 150, kWhite, Pixel{40, 40, 40, 255}},
      {"grey png", test::png_of(400, 800, 1, [](auto x, auto) { return Pixel{std::uint8_t(x < 200 ? 0 : 200)}; }),
       150, 300, kBlack, Pixel{200, 200, 200, 255}},
      {"webp", test::webp_of(800, 600, false, [](auto x, auto) { return x < 400 ? kGreen : kBlue; }), 300, 225,
       kGreen, kBlue},
      {"webp with alpha", test::webp_of(600, 400, true, [](auto x, auto) { return x < 300 ? kClear : kGreen; }),
       300, 200, kWhite, kGreen},
      {"gif", test::gif_of(600, 400, false, [](auto x, auto) { return x < 300 ? 3 : 2; }), 300, 200, kWhite, kBlue},
      {"interlaced gif", test::gif_of(600, 401, true, [](auto x, auto) { return x < 300 ? 1 : 0; }), 300, 201,
       kGreen, kRed},
      // Outside its one small frame a GIF's screen is transparent.
      {"gif frame smaller than its screen",
       test::gif_of(300, 400, false, [](auto, auto) { return 0; }, std::pair{600, 400}), 300, 200, kRed, kWhite},
      // Inverted CMYK as Adobe writes it: 255 is no ink.
      {"cmyk jpeg",
       test::jpeg_of(640, 480, [](auto x, auto) { return x < 320 ? Pixel{255, 255, 255, 255} : Pixel{255, 0, 0, 255}; },
                     95, std::nullopt, true),
       300, 225, kWhite, kRed},
  };
  for (const auto& c : cases) {
    auto rgb = thumbnail_pixels(c.file, c.width, c.height);
    ASSERT_TRUE(rgb) << c.name;
    // Each image changes colour only across x, so the middle of the left and right edges checks
    // both halves.
    expect_near(rgb->at(5, c.height / 2), c.left, c.name + " left");
    expect_near(rgb->at(c.width - 6, c.height / 2), c.right, c.name + " right");
  }
}

TEST(Thumbnail, LeftAsItIs) {
  // Images that need no shrinking, whose sizes pass the side limit, or that fail to decode all
  // come back unchanged.
  const auto small = test::png_of(300, 200, 3, [](auto, auto) { return kRed; });
  // The colour bytes wrap every 256 pixels, so this photo has sharp edges that JPEG handles poorly
  // once cut short.
  auto photo = test::jpeg_of(1200, 900, [](auto x, auto y) { return Pixel{std::uint8_t(x), std::uint8_t(y), 9, 255}; });
  const auto rgba = test::png_of(400, 300, 4, [](auto, auto) { return kRed; });
  std::string huge_jpeg = photo;
  // turbojpeg writes a baseline frame header by default. The assertion stops the test if that
  // marker is missing.
  auto sof = huge_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the 2-byte marker, the 2-byte length and the 1-byte precision, height and then width
  // start at offset 5.
  huge_jpeg.replace(sof + 5, 4, std::string("\xFF\xF0\xFF\xF0", 4));  // 65520 × 65520
  struct Case {
    std::string name;
    ImageArg image;
  } cases[] = {
      {"small png", arg(small)},
      {"small gif", arg(test::gif_of(300, 300, false, [](auto, auto) { return 1; }))},
      {"wide beyond the limit", arg(test::png_of(9000, 100, 1, [](auto, auto) { return kBlack; }))},
      // Sides within the limit, but 8192 × 8192 × 4 bytes: a GIF that would decode
      // (its one frame is a pixel) and a PNG header.
      {"gif screen of 256 MiB", arg(test::gif_of(1, 1, false, [](auto, auto) { return 0; }, std::pair{8192, 8192}))},
      {"png of 8000 x 8000 rgba", arg(test::png_claiming(rgba, 8000, 8000))},
      {"png claiming 100000 wide", arg(test::png_claiming(rgba, 100000, 300))},
      {"claimed 65520 square", arg(huge_jpeg)},
      {"truncated jpeg", arg(photo.substr(0, photo.size() / 2))},
      {"truncated png", arg(test::png_of(800, 600, 3, [](auto x, auto) { return Pixel{std::uint8_t(x), 1, 2, 255}; }).substr(0, 2000))},
      {"not an image", arg("plain text, no image at all")},
      {"not base64", ImageArg{"image/png", "%%%not base64"}},
      {"empty", ImageArg{"image/png", ""}},
  };
  // The whole ImageArg is compared, so both the MIME type and the base64 text must be returned
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(make_thumbnail(c.image), c.image) << c.name;
}

TEST(Thumbnail, FlattenOntoWhite) {
  // One row of four pixels, with alpha 0, 255, 128 and 100.
  agents::RgbaImage rgba{4, 1, {10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 128, 200, 100, 0, 100}};
  auto rgb = agents::flatten_onto_white(rgba);
  EXPECT_EQ(rgb.width, 4u);
  EXPECT_EQ(rgb.height, 1u);
  // Each channel blends toward white: (c·a + 255·(255 − a)) / 255. Alpha 0 gives white and alpha
  // 255 keeps the colour. For alpha 100 and red 200, (20000 + 39525) / 255 ≈ 233.
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{255, 255, 255, 10, 20, 30, 127, 127, 127, 233, 194, 155}));
}

}  // namespace
