#include "cli/qr.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <qrencode.h>

namespace tovix::cli {

namespace {

struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
struct InputFree {
  void operator()(QRinput* in) const { QRinput_free(in); }
};

std::string refusal_text(int err) {
  if (err == ERANGE) return "the text is too long for a QR code";
  return std::strerror(err);
}

}  // namespace

std::expected<QrMatrix, std::string> encode_qr(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (text.empty()) {
    // The string encoder refuses empty input; an input with no segment is still a
    // valid (empty) code.
    std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
    if (!input) return std::unexpected(refusal_text(errno));
    code.reset(QRcode_encodeInput(input.get()));
  } else if (text.find('\0') == std::string_view::npos) {
    std::string owned(text);
    // Case-sensitive, with numeric and alphanumeric runs split out where shorter.
    code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) return std::unexpected(refusal_text(errno ? errno : EINVAL));

  QrMatrix m;
  m.width = code->width;
  m.micro = false;
  m.dark.resize(static_cast<std::size_t>(m.width) * m.width);
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string render_qr(const QrMatrix& matrix) {
  const int quiet = matrix.quiet_zone();
  const int size = matrix.width + 2 * quiet;
  // A cell is filled when it is light or part of the quiet zone.
  auto filled = [&](int x, int y) {
    int mx = x - quiet, my = y - quiet;
    if (mx < 0 || my < 0 || mx >= matrix.width || my >= matrix.width) return true;
    return !matrix.is_dark(mx, my);
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out.push_back('\n');
    for (int x = 0; x < size; ++x) {
      bool upper = filled(x, y);
      bool lower = y + 1 < size && filled(x, y + 1);
      if (upper && lower) out += "\u2588";
      else if (upper) out += "\u2580";
      else if (lower) out += "\u2584";
      else out.push_back(' ');
    }
  }
  return out;
}

}  // namespace tovix::cli
