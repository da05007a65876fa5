// Thumbnails of a 12-megapixel photo (4000 × 3000 JPEG, quality 90, 4:2:0), next to
// libjpeg-turbo's own `djpeg -scale 1/8` on the same file, measured in the same run.
// ThumbnailVsDjpeg alternates the two and reports their ratio per repetition.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/image_decode.h"
#include "agents/images.h"
#include "platform/process.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A photo-like picture: smooth gradients with fine noise, so that the JPEG holds
// detail in every block as a camera's would.
std::string make_photo(int width, int height) {
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-5, 5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = std::uint8_t(std::clamp(x * 255 / width + noise(random), 0, 255));
      p[1] = std::uint8_t(std::clamp(y * 255 / height + noise(random), 0, 255));
      p[2] = std::uint8_t(std::clamp(((x / 40 + y / 40) % 2) * 160 + noise(random), 0, 255));
    }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return jpeg;
}

struct Photo {
  fs::path path;
  std::string bytes;
  tovix::core::ImageArg image;

  Photo() {
    bytes = make_photo(4000, 3000);
    path = fs::temp_directory_path() / ("tovix-bench-photo-" + std::to_string(::getpid()) + ".jpg");
    std::ofstream(path, std::ios::binary) << bytes;
    image = {"image/jpeg", tovix::util::base64_encode(bytes)};
  }
  ~Photo() { fs::remove(path); }
};

const Photo& photo() {
  static Photo p;
  return p;
}

void run_djpeg(const fs::path& file) {
  tovix::platform::Command cmd("djpeg");
  cmd.args({"-scale", "1/8", "-outfile", "/dev/null", file.string()});
  cmd.stdout_mode(tovix::platform::Stdio::null);
  auto child = tovix::platform::spawn(cmd);
  if (!child) throw std::runtime_error("djpeg: " + child.error().message);
  auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error("djpeg failed");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void MakeThumbnail(benchmark::State& state) {
  const auto& p = photo();
  for (auto _ : state) {
    auto out = tovix::agents::make_thumbnail(p.image);
    if (out.mime_type != "image/jpeg") state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(out);
  }
  state.counters["photo_MB"] = double(p.bytes.size()) / 1e6;
}
BENCHMARK(MakeThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The base64 on either side alone (decoding the photo's text, encoding a thumbnail's
// worth of bytes).
void Base64Only(benchmark::State& state) {
  const auto& p = photo();
  const std::string small(12000, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovix::util::base64_decode(p.image.data));
    benchmark::DoNotOptimize(tovix::util::base64_encode(small));
  }
}
BENCHMARK(Base64Only)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without the base64 on either side: the decoding, resizing and encoding alone.
void ThumbnailOfBytes(benchmark::State& state) {
  const auto& p = photo();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.bytes.data()), p.bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(tovix::agents::make_thumbnail_jpeg(bytes, 300));
}
BENCHMARK(ThumbnailOfBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoding alone (at 1/8 scale for this photo).
void DecodeOnly(benchmark::State& state) {
  const auto& p = photo();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.bytes.data()), p.bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(tovix::agents::decode_for_thumbnail(bytes, 300));
}
BENCHMARK(DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void DjpegScale8(benchmark::State& state) {
  const auto& p = photo();
  for (auto _ : state) run_djpeg(p.path);
}
BENCHMARK(DjpegScale8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn, so that the machine's load falls on both alike; "ratio" is ours over
// djpeg's for the repetition.
void ThumbnailVsDjpeg(benchmark::State& state) {
  const auto& p = photo();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(tovix::agents::make_thumbnail(p.image));
    ours += seconds_since(start);
    start = Clock::now();
    run_djpeg(p.path);
    theirs += seconds_since(start);
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["djpeg_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(ThumbnailVsDjpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(7);

}  // namespace
