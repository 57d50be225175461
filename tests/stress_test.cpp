// A long signal through the built program: ten minutes at 48 kHz, which must
// run to completion with a peak memory close to what the decomposition
// needs, the IMF table and the work arrays, and not a copy more.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "driver_support.hpp"

namespace {

using vardel_test::ProcessResult;
using vardel_test::TempDir;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int64_t kFrames = int64_t{kRate} * 600;
constexpr int kImfs = 8;

// One tone for each IMF, a factor of three to five apart, so that every
// row sifts in a few iterations (a row with nothing left to extract could
// take hundreds); the amplitudes add up to less than full scale.
constexpr double kTones[kImfs][2] = {{4000, 0.1}, {1500, 0.12}, {440, 0.2},  {97, 0.2},
                                     {23, 0.15},  {5, 0.1},     {1.1, 0.07}, {0.25, 0.05}};

// Written a piece at a time, so that this process never holds the whole
// signal (a forked child's peak counts the pages it shares with its parent).
void WriteTones(const fs::path& path) {
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  info.channels = 1;
  info.samplerate = kRate;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<double> piece(1 << 16);
  for (int64_t done = 0; done < kFrames;) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(piece.size()), kFrames - done);
    for (int64_t i = 0; i < n; ++i) {
      const double w = 2 * std::numbers::pi * static_cast<double>(done + i) / kRate;
      double v = 0.0;
      for (int k = 0; k < kImfs; ++k) v += kTones[k][1] * std::sin(kTones[k][0] * w + k);
      piece[i] = v;
    }
    ASSERT_EQ(sf_writef_double(file, piece.data(), n), n);
    done += n;
  }
  ASSERT_EQ(sf_close(file), 0);
}

TEST(Stress, TenMinutesAt48kHzRunToCompletionInBoundedMemory) {
  TempDir dir;
  WriteTones(dir / "long.wav");
  // The dump of 28.8 million samples would take 300 MB of disk; it is still
  // written, to a device that keeps nothing.
  fs::create_symlink("/dev/null", dir / "arquivo.dat");

  const ProcessResult run = vardel_test::RunVardelBinary(
      {"long.wav", "out.wav", std::to_string(kImfs), "0.5", "off"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Arquivo de entrada: long.wav\nArquivo de saida: out.wav\n### FIM ###\n");

  SF_INFO info{};
  SNDFILE* output = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(output, nullptr) << sf_strerror(nullptr);
  sf_close(output);
  EXPECT_EQ(info.frames, kFrames);
  EXPECT_EQ(info.samplerate, kRate);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  // What the run needs: the IMF table, num_IMF rows of doubles, and about a
  // dozen signal-long arrays (input, output, residue, extrema lists, the two
  // envelopes' knots and coefficients). The bound leaves room for two more
  // such arrays and the libraries, but not for another copy of the table.
  const double samples = static_cast<double>(kFrames);
  const double bound = (kImfs + 14) * samples * sizeof(double) + 256.0 * (1 << 20);
  const double peak = static_cast<double>(run.peak_rss_kib) * 1024;
  std::printf("peak resident set: %ld MiB\n", run.peak_rss_kib / 1024);
  // Under AddressSanitizer the shadow memory and the quarantine of freed
  // blocks come on top, and they are not the program's.
  if (!vardel_test::kAddressSanitizer) {
    EXPECT_LE(peak, bound) << "peak " << peak / (1 << 20) << " MiB, bound " << bound / (1 << 20)
                           << " MiB";
  }
}

}  // namespace
