// Median milliseconds of the three steps of one screenshot at 1920 x 1080 and 3840 x 2160:
// capture from the X server, the blur, and JPEG encoding at quality 70. One thread each.
// Beside the JPEG step, TurboJPEG's own tjCompress2 of the same frame with the same settings
// (quality 70, 4:4:4, accurate integer DCT, alpha skipped): the floor of this library.
// The blur is also timed with AVX2 and SSE2 only, as on processors without AVX-512.
// Capture uses DISPLAY when its screen is large enough, else a private Xvfb of 3840 x 2160.
// The capture's pixel conversion is also timed alone for the screen layouts it meets: 32-bit
// XRGB (the byte shuffle), 16-bit RGB565 and 10 bits per channel (the masked loop).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "screenshot/blur.h"
#include "screenshot/jpeg_encode.h"
#include "x11/screen_capture.h"
#include "x11/screen_capture_pixels.h"

namespace {

using agent::x11::Monitor;

// Screen-like content: flat areas with text-sized detail, so the encoder sees realistic data.
std::vector<std::uint8_t> desktop_like(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> img(std::size_t{w} * h * 4);
  std::mt19937 gen(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(std::size_t{y} * w + x) * 4];
      const bool text = (y / 16) % 3 == 0 && (x / 8) % 5 != 0 && (gen() & 3) == 0;
      p[0] = text ? 20 : static_cast<std::uint8_t>(230 - (x >> 5));
      p[1] = text ? 20 : static_cast<std::uint8_t>(235 - (y >> 5));
      p[2] = text ? 30 : 240;
      p[3] = 255;
    }
  return img;
}

void BM_Blur(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto img = desktop_like(w, h);
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::screenshot::gaussian_blur_rgba(img.data(), w, h));
}

// The blur on the narrower instruction sets a user's processor may be limited to.
void BM_BlurAvx2(benchmark::State& state) {
  const auto img = desktop_like(1920, 1080);
  if (!agent::screenshot::blur_isa_supported(agent::screenshot::BlurIsa::Avx2)) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::screenshot::gaussian_blur_rgba(
        img.data(), 1920, 1080, agent::screenshot::BlurIsa::Avx2));
  }
}
void BM_BlurSse2(benchmark::State& state) {
  const auto img = desktop_like(1920, 1080);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::screenshot::gaussian_blur_rgba(
        img.data(), 1920, 1080, agent::screenshot::BlurIsa::Sse2));
  }
}

void BM_JpegQuality70(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto img = desktop_like(w, h);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = agent::screenshot::encode_jpeg_rgba(img.data(), w, h, 70);
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["bytes"] = double(bytes);
}

void BM_TurboJpegQuality70(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  const auto img = desktop_like(std::uint32_t(w), std::uint32_t(h));
  tjhandle tj = tjInitCompress();
  if (!tj) {
    state.SkipWithError("tjInitCompress failed");
    return;
  }
  // A fresh buffer per call, as encode_jpeg_rgba hands back a new vector each time.
  std::size_t bytes = 0;
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, img.data(), w, 0, h, TJPF_RGBX, &out, &size, TJSAMP_444, 70,
                    TJFLAG_ACCURATEDCT) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      tjFree(out);
      break;
    }
    bytes = size;
    tjFree(out);
  }
  tjDestroy(tj);
  state.counters["bytes"] = double(bytes);
}

// range(0): 0 XRGB 8888, 1 RGB565, 2 10 bits per channel; 3840 x 2160 of varied pixels.
void BM_ConvertPixels(benchmark::State& state) {
  using agent::x11::PixelFormat;
  const PixelFormat formats[] = {
      {24, 32, 32, true, 0xFF0000, 0x00FF00, 0x0000FF, false},
      {16, 16, 32, true, 0xF800, 0x07E0, 0x001F, false},
      {30, 32, 32, true, 0x3FF00000, 0x000FFC00, 0x000003FF, false},
  };
  const char* names[] = {"xrgb8888", "rgb565", "rgb30"};
  const agent::x11::PixelConverter converter(formats[state.range(0)]);
  constexpr std::uint32_t w = 3840, h = 2160;
  std::vector<std::uint8_t> src(converter.image_bytes(w, h));
  std::mt19937 gen(7);
  for (auto& b : src) b = static_cast<std::uint8_t>(gen());
  std::vector<std::uint8_t> dst(std::size_t{w} * h * 4);
  for (auto _ : state) {
    converter.to_rgba(src.data(), w, h, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(names[state.range(0)]);
}

void BM_Capture(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto capture = agent::x11::make_xcb_screen_capture();
  const Monitor m{"bench", true, 0, 0, w, h};
  try {
    if (capture->capture(m).width != w) {
      state.SkipWithError("the X screen is smaller than the capture area");
      return;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(capture->capture(m));
}

#define SIZES                         \
  ->Args({1920, 1080})                \
      ->Args({3840, 2160})            \
      ->Unit(benchmark::kMillisecond) \
      ->Repetitions(7)                \
      ->ReportAggregatesOnly(true)    \
      ->UseRealTime()
BENCHMARK(BM_Capture) SIZES;
BENCHMARK(BM_ConvertPixels)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Blur) SIZES;
BENCHMARK(BM_JpegQuality70) SIZES;
BENCHMARK(BM_TurboJpegQuality70) SIZES;
BENCHMARK(BM_BlurAvx2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BlurSse2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

bool screen_at_least(std::uint32_t w, std::uint32_t h) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ok = s->width_in_pixels >= w && s->height_in_pixels >= h;
  }
  xcb_disconnect(c);
  return ok;
}

pid_t start_large_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "3840x2160x24", "-noreset",
           "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = -1;
  if (!screen_at_least(3840, 2160)) xvfb = start_large_xvfb();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return 0;
}
