// The terminal QR drawing must scan: the drawing is read back into modules, drawn
// as an image and decoded by a real QR reader (zbarimg).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/qr.h"
#include "support/files.h"

namespace {

using tovix::cli::encode_qr;
using tovix::cli::render_qr;

// Splits the drawing into lines of code points.
std::vector<std::vector<std::string>> drawing_cells(const std::string& drawing) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < drawing.size();) {
    unsigned char c = drawing[i];
    if (c == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    lines.back().push_back(drawing.substr(i, n));
    i += n;
  }
  return lines;
}

// The filled cells of the drawing (quiet zone included), two rows per line.
std::vector<std::vector<bool>> filled_cells(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : drawing_cells(drawing)) {
    std::vector<bool> upper, lower;
    for (const auto& cell : line) {
      if (cell == " ") upper.push_back(false), lower.push_back(false);
      else if (cell == "\u2580") upper.push_back(true), lower.push_back(false);
      else if (cell == "\u2584") upper.push_back(false), lower.push_back(true);
      else if (cell == "\u2588") upper.push_back(true), lower.push_back(true);
      else ADD_FAILURE() << "unexpected cell " << cell;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

std::string decode_with_zbar(const std::vector<std::vector<bool>>& filled, int rows) {
  const int scale = 4;
  const int w = static_cast<int>(filled[0].size()) * scale;
  const int h = rows * scale;
  tovix::test::TempDir dir("tovix-qr");
  auto path = dir.path() / "code.pgm";
  {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out.put(filled[y / scale][x / scale] ? char(255) : char(0));
  }
  std::string cmd = "zbarimg --raw -q '" + path.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrDrawing, ScansBackToTheLink) {
  for (std::string link : {
           std::string("tovix://pair?v=1&mac=") + std::string(64, 'a') +
               "&relay=https%3A%2F%2Frelay.example.com&key=abc123&name=Ann%E2%80%99s%20Mac&code=ABCD-EFGH",
           std::string("x"),
       }) {
    auto matrix = encode_qr(link);
    ASSERT_TRUE(matrix.has_value()) << matrix.error();
    std::string drawing = render_qr(*matrix);
    ASSERT_NE(drawing.back(), '\n');

    int rows = matrix->width + 8;
    auto filled = filled_cells(drawing);
    ASSERT_EQ(filled.size(), static_cast<std::size_t>((rows + 1) / 2 * 2));
    // QR sizes are odd, so the last line has no lower half.
    for (bool lower : filled.back()) EXPECT_FALSE(lower);
    // The quiet zone, 4 modules wide, is filled on every side.
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < rows; ++j) {
        EXPECT_TRUE(filled[i][j] && filled[rows - 1 - i][j] && filled[j][i] && filled[j][rows - 1 - i]);
      }
    }
    EXPECT_EQ(decode_with_zbar(filled, rows), link);
  }
}

TEST(QrDrawing, SmallestVersionAtLevelM) {
  // Version 1 at level M holds 14 bytes, version 2 holds 26.
  EXPECT_EQ(encode_qr(std::string(14, 'z'))->width, 21);
  EXPECT_EQ(encode_qr(std::string(15, 'z'))->width, 25);
  // Digits are packed more densely than bytes: 34 digits still fit version 1.
  EXPECT_EQ(encode_qr(std::string(34, '7'))->width, 21);
}

TEST(QrDrawing, EmptyTextIsStillACode) {
  auto matrix = encode_qr("");
  ASSERT_TRUE(matrix.has_value()) << matrix.error();
  EXPECT_EQ(matrix->width, 21);
}

TEST(QrDrawing, TooLongIsRefusedWithAReason) {
  auto matrix = encode_qr(std::string(3000, 'a'));
  ASSERT_FALSE(matrix.has_value());
  EXPECT_FALSE(matrix.error().empty());
}

}  // namespace
