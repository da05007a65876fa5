#pragma once
// QR codes for the terminal: the module matrix of a text (error correction level M,
// the smallest version, segment modes chosen by the encoder) and its drawing with
// half-block characters, two module rows per text line.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::cli {

struct QrMatrix {
  int width = 0;           // modules per side, quiet zone not included
  bool micro = false;      // a Micro QR code (quiet zone of 2 instead of 4)
  std::vector<bool> dark;  // row-major, width * width

  bool is_dark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
  int quiet_zone() const { return micro ? 2 : 4; }
};

// The matrix of `text`, or the encoder's reason for refusing it (too long for any
// version at level M).
std::expected<QrMatrix, std::string> encode_qr(std::string_view text);

// The drawing: light modules and the quiet zone are filled, dark modules are blank.
// Lines are joined with "\n"; no line feed at the end.
std::string render_qr(const QrMatrix& matrix);

}  // namespace tovix::cli
