// The options that change a result: the dither's generator and its
// reproducibility, the cross-fade against values worked out by hand, the
// residue dropped against the sum of the kept rows, the options' one check
// and names, and the facts of exact digital silence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bits.hpp"
#include "signals.hpp"
#include "stage/dither.hpp"
#include "vardel/vardel.hpp"

namespace {

using vardel_test::BitsEqual;

// ------------------------------------------------------------ the dither

TEST(Dither, FirstValuesArePinned) {
  // Seed 0, stream 0, and seed 7, stream 1: any change of the generator
  // changes every dithered result, and shows here first.
  const std::vector<double> seed0 = {0x1.ff38618f51e98p-1, -0x1.dac331a6bb70fp-1,
                                     0x1.011c44c571a8ep+0, 0x1.ecce8a6ed66a6p-2,
                                     0x1.329d79523c3ecp+1, 0x1.5df3997bdf1cbp-2};
  // Hexadecimal literals give the doubles exactly, so the comparison can be bit for bit, with no
  // tolerance.
  EXPECT_TRUE(BitsEqual(seed0, vardel::DitherNoise(seed0.size(), 0, 0)));
  const std::vector<double> seed7 = {0x1.ec2b2dd27d64ap-5, 0x1.493391e7626bcp-3,
                                     0x1.84c15aee4ea4dp-3, -0x1.7a6dddac52965p+0};
  EXPECT_TRUE(BitsEqual(seed7, vardel::DitherNoise(seed7.size(), 7, 1)));
  // A stretch from its first index is the same values as the whole.
  const std::vector<double> whole = vardel::DitherNoise(200, 3, 2);
  // The fourth argument is the index to start from: values 150 to 199 of the same seed and stream.
  EXPECT_TRUE(
      BitsEqual(std::span<const double>(whole).subspan(150), vardel::DitherNoise(50, 3, 2, 150)));
}

// The polar method again, with the C library's logarithm: the library's own
// series differs from it by rounding alone.
TEST(Dither, IsThePolarMethodOnSplitMixWords) {
  // The largest seed is among them so that the addition below wraps around, which unsigned
  // arithmetic defines.
  for (uint64_t seed : {uint64_t{0}, uint64_t{12345}, ~uint64_t{0}}) {
    for (int32_t stream : {0, 1, 5}) {
      // The stream is raised by one before it is multiplied, so that stream 0 shifts the seed as
      // well.
      const uint64_t state =
          vardel::detail::Mix64(seed + (static_cast<uint64_t>(stream) + 1) * 0x9e3779b97f4a7c15ULL);
      const std::vector<double> noise = vardel::DitherNoise(500, seed, stream);
      for (uint64_t i = 0; i < noise.size(); ++i) {
        double expected = 0.0;
        // About 79 % of the pairs fall inside the unit circle (pi / 4), so a value takes 1.27
        // attempts on average.
        for (uint64_t attempt = 0;; ++attempt) {
          const auto uniform = [&](uint64_t n) {
            // Index i has its own block of 8192 words, starting at i << 13 (index 2 at word
            // 16384), so a rejected pair never shifts the values after it. The shift by 11 leaves
            // 53 bits; scaled by 2^-52 and lowered by 1 they cover -1 up to, but not including, 1.
            return static_cast<double>(vardel::detail::SplitMixWord(state, (i << 13) + n) >> 11) *
                       0x1.0p-52 -
                   1.0;
          };
          const double u = uniform(2 * attempt);
          const double v = uniform(2 * attempt + 1);
          const double s = u * u + v * v;
          // Zero is refused because the logarithm and the division below need a positive s; 1 and
          // above lie outside the circle.
          if (s > 0.0 && s < 1.0) {
            // The method could give a second value from v. It is not used here, which keeps one
            // value to one index.
            expected = u * std::sqrt(-2.0 * std::log(s) / s);
            break;
          }
        }
        // The tolerance is relative, about 45 units of double rounding; the tiny constant only
        // keeps it above zero when `expected` is zero.
        ASSERT_NEAR(noise[i], expected, 1e-14 * std::fabs(expected) + 1e-300)
            << "seed " << seed << " stream " << stream << " index " << i;
      }
    }
  }
}

// The values cover the range the polar method can ask for and a little beyond. u and v are
// multiples of 2^-52, so 2^-104 is the smallest sum of squares above zero, and nextafter gives the
// largest below 1. 0.7071 and 0.70711 lie on the two sides of sqrt(1/2).
TEST(Dither, TheLogarithmNeedsNoLibraryCall) {
  for (double s : {0x1.0p-104, 1e-30, 1e-5, 0.1, 0.5, 0.7071, 0.70711, 0.9, 0.999999,
                   std::nextafter(1.0, 0.0), 1.0, 1.5, 1.9999}) {
    const double expected = std::log(s);
    // Near s = 1 the logarithm goes to zero and a relative bound with it, so the absolute 2e-16
    // takes over there.
    EXPECT_NEAR(vardel::detail::LogOfNormal(s), expected, 4e-16 * std::fabs(expected) + 2e-16) << s;
  }
}

// The seed is fixed, so the outcome is the same on every run: the bounds judge the generator, not
// the luck of a draw.
TEST(Dither, LooksLikeStandardNormalNoise) {
  const std::vector<double> z = vardel::DitherNoise(1 << 17, 99);
  double sum = 0.0;
  double squares = 0.0;
  int64_t within_one = 0;
  for (double v : z) {
    sum += v;
    squares += v * v;
    within_one += std::fabs(v) < 1.0;
  }
  const auto n = static_cast<double>(z.size());
  EXPECT_NEAR(sum / n, 0.0, 0.01);                  // 3.6 standard errors
  EXPECT_NEAR(std::sqrt(squares / n), 1.0, 0.007);  // about 3.6 standard errors
  // A normal value lies within one deviation with probability 0.6827; over 131072 values the
  // standard error is about 0.0013, so the bound is some 3.9 of them.
  EXPECT_NEAR(static_cast<double>(within_one) / n, 0.6827, 0.005);
}

// Equal bits show that the split over threads reaches neither the noise nor the sums. The run with
// seed 6 shows that the seed does reach the result; without it, a dither that was ignored would
// pass the first checks.
TEST(Dither, SameSeedSameBitsOnAnyThreadCountAnotherSeedOtherBits) {
  const std::vector<double> x = vardel_test::TonesAndNoise(1 << 15, 11);
  const auto run = [&](int32_t threads, uint64_t seed) {
    vardel::DecomposeOptions options;
    options.threads = threads;
    options.dither = {0.01, seed};
    return vardel::Decompose(x, 6, options);
  };
  const auto one = run(1, 5);
  const auto eight = run(8, 5);
  const auto other = run(8, 6);
  ASSERT_TRUE(one.ok() && eight.ok() && other.ok());
  EXPECT_TRUE(BitsEqual(one->imfs(), eight->imfs()));
  EXPECT_TRUE(BitsEqual(one->residue(), eight->residue()));
  EXPECT_FALSE(BitsEqual(one->imfs(), other->imfs()));
  // The input kept is the signal with its noise, sample by sample.
  const std::vector<double> noise = vardel::DitherNoise(x.size(), 5);
  // The sum is formed here as signal plus 0.01 times noise, for a comparison of bits rather than
  // of nearby values.
  std::vector<double> dithered(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) dithered[i] = x[i] + 0.01 * noise[i];
  EXPECT_TRUE(BitsEqual(dithered, one->input()));
  // Without a dither, the seed changes nothing.
  vardel::DecomposeOptions seeded;
  // Only the seed is set; the rms keeps its default.
  seeded.dither.seed = 77;
  const auto plain = vardel::Decompose(x, 6);
  const auto plain_seeded = vardel::Decompose(x, 6, seeded);
  ASSERT_TRUE(plain.ok() && plain_seeded.ok());
  EXPECT_TRUE(BitsEqual(plain->imfs(), plain_seeded->imfs()));
}

// Process gets both channels interleaved and eight threads. The reference decomposes and chooses
// one channel at a time on a single thread, so a noise or a buffer shared between channels would
// show as differing bits.
TEST(Dither, ChannelsSideBySideGiveTheBitsOfOneAfterAnother) {
  const int32_t frames = 5000;
  const std::vector<double> left = vardel_test::TonesAndNoise(frames, 1);
  const std::vector<double> right = vardel_test::TonesAndNoise(frames, 2);
  std::vector<double> interleaved;
  for (int32_t f = 0; f < frames; ++f) {
    interleaved.push_back(left[static_cast<std::size_t>(f)]);
    interleaved.push_back(right[static_cast<std::size_t>(f)]);
  }
  vardel::ChooseOptions choose;
  choose.threads = 8;
  const auto processed = vardel::Process(interleaved, 2, 6, 0.5, choose, {0.02, 9});
  ASSERT_TRUE(processed.ok());
  for (int32_t c = 0; c < 2; ++c) {
    vardel::DecomposeOptions options;
    options.threads = 1;
    options.dither = {0.02, 9};
    // The right channel decomposed alone must still be named channel 1: its noise depends on that
    // number, and with channel 0 it would get the left one's.
    options.channel = c;
    const auto d = vardel::Decompose(c == 0 ? left : right, 6, options);
    ASSERT_TRUE(d.ok());
    const auto choice = vardel::Choose(*d, 0.5);
    ASSERT_TRUE(choice.ok());
    EXPECT_TRUE(BitsEqual(choice->output, processed->choices[static_cast<std::size_t>(c)].output))
        << "channel " << c;
  }
  // The two channels' noises differ.
  EXPECT_FALSE(BitsEqual(vardel::DitherNoise(100, 9, 0), vardel::DitherNoise(100, 9, 1)));
}

// ------------------------------------------------------------ cross-fade and residue

// Two windows (3072 samples) over rows of constant value 1, 2, 4, 8 and 16
// and a residue of 100, so that every blended sample can be written out.
vardel::Decomposition PowersOfTwo() {
  // The rows lie one after another in a single vector, 3072 values each. Powers of two give every
  // set of kept rows a sum of its own, so a wrong row shows in the value, and sums of these whole
  // numbers are exact in a double.
  constexpr std::size_t kSamples = 3072;
  std::vector<double> imfs;
  for (double value : {1.0, 2.0, 4.0, 8.0, 16.0}) imfs.insert(imfs.end(), kSamples, value);
  // The input is 131, the five rows' 31 plus the residue's 100, so that the parts add up to the
  // signal.
  auto d = vardel::AssembleDecomposition(std::vector<double>(kSamples, 131.0), std::move(imfs),
                                         std::vector<double>(kSamples, 100.0), {5, 5, 5, 5, 5});
  EXPECT_TRUE(d.ok());
  return std::move(*d);
}

TEST(CrossFade, BlendsTheDifferingRowsAcrossTheEdgeByHand) {
  const vardel::Decomposition d = PowersOfTwo();
  struct Case {
    std::vector<int32_t> cut_imf;
    int32_t crossfade;
    bool keep_residue;
    int32_t first;                 // the first sample listed
    std::vector<double> expected;  // from `first` on
  };
  // The windows meet at sample 1024. A fade of length L starts L / 2 samples before it, rounded
  // down, and its k-th sample weighs the new side (k + 0.5) / L. For L = 4 that is 1/8, 3/8, 5/8
  // and 7/8 from sample 1022 on; for L = 3 it is 1/6, 1/2 and 5/6 from 1023 on.
  const std::vector<Case> cases = {
      // IMF 5 cut, then IMF 4: row 3 (8) fades out over 1022 .. 1025,
      // weighed 7/8, 5/8, 3/8, 1/8.
      {{5, 4}, 4, true, 1021, {115, 114, 112, 110, 108, 107}},
      // IMF 4, then IMF 6 (all kept), residue dropped: rows 3 and 4 (24)
      // fade in over 1023 and 1024, weighed 1/4 and 3/4.
      {{4, 6}, 2, false, 1022, {7, 13, 25, 31}},
      // An odd length, from IMF 2 cut to IMF 1 (only the residue kept): row 0
      // (1) fades out over 1023 .. 1025, weighed 5/6, 1/2, 1/6.
      {{2, 1}, 3, true, 1022, {101, 100.0 + 5.0 / 6.0, 100.5, 100.0 + 1.0 / 6.0, 100}},
      // The same cut on both sides: nothing to blend.
      {{4, 4}, 64, true, 1020, {107, 107, 107, 107, 107, 107, 107, 107}},
  };
  for (const Case& c : cases) {
    vardel::ChooseOptions options;
    options.crossfade = c.crossfade;
    options.keep_residue = c.keep_residue;
    // The -1 stands for all the rows decomposed, five here, which is what lets a cut of 6 keep the
    // whole set.
    const auto rebuilt = vardel::Rebuild(d, c.cut_imf, -1, options);
    ASSERT_TRUE(rebuilt.ok()) << vardel::Describe(rebuilt.error());
    const std::span<const double> got = std::span<const double>(*rebuilt).subspan(
        static_cast<std::size_t>(c.first), c.expected.size());
    EXPECT_TRUE(BitsEqual(c.expected, got))
        << "cuts " << c.cut_imf[0] << ", " << c.cut_imf[1] << ", cross-fade " << c.crossfade;
    // Away from the edge each window keeps its own choice.
    const double base = c.keep_residue ? 100.0 : 0.0;
    // A cut of c keeps c - 1 rows, which add up to 2^(c-1) - 1: a cut of 4 keeps 1 + 2 + 4 = 7.
    const auto kept = [&](int32_t cut) { return base + static_cast<double>((1 << (cut - 1)) - 1); };
    EXPECT_EQ((*rebuilt)[0], kept(c.cut_imf[0]));
    // Sample 3071 lies past the second window's first 1024 samples, so this also checks that the
    // tail takes the last cut.
    EXPECT_EQ((*rebuilt)[3071], kept(c.cut_imf[1]));
  }
}

// The fade acts on the output alone: the cuts must equal the plain choice's, and rebuilding from
// them with the same options must give the same bits.
TEST(CrossFade, ChoosesAsTheRebuildOfItsOwnCutsAndChangesOnlyTheFades) {
  const std::vector<double> x = vardel_test::TonesAndNoise(1 << 14, 4);
  const auto d = vardel::Decompose(x, 8);
  ASSERT_TRUE(d.ok());
  // Counts the edges where the cut changes, over all thresholds. Were there none, no fade would
  // happen and the comparisons would prove nothing, hence the check after the loop.
  int32_t changes = 0;
  for (double threshold : {0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) {
    const auto plain = vardel::Choose(*d, threshold);
    vardel::ChooseOptions options;
    options.crossfade = 256;
    const auto faded = vardel::Choose(*d, threshold, -1, options);
    ASSERT_TRUE(plain.ok() && faded.ok());
    EXPECT_EQ(plain->cut_imf, faded->cut_imf);
    const auto rebuilt = vardel::Rebuild(*d, faded->cut_imf, -1, options);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_TRUE(BitsEqual(*rebuilt, faded->output));
    for (std::size_t w = 1; w < plain->cut_imf.size(); ++w) {
      const bool change = plain->cut_imf[w] != plain->cut_imf[w - 1];
      changes += change;
      // Outside the fades, the samples are the plain choice's.
      const std::size_t edge = w * 1024;
      // A fade of 256 samples reaches 128 to either side of an edge, so a window is compared from
      // its sample 128 up to, but not including, 896, clear of the fades at both ends.
      for (std::size_t s = edge + 128; s < edge + 1024 - 128 && s < x.size(); ++s) {
        ASSERT_TRUE(vardel_test::SameBits(plain->output[s], faded->output[s])) << s;
      }
      // Where neighbouring cuts agree, the stretch around the edge must match too. Blending two
      // equal values could still round differently, and comparing bits would show it.
      if (!change) {
        for (std::size_t s = edge - 128; s < edge + 128; ++s) {
          ASSERT_TRUE(vardel_test::SameBits(plain->output[s], faded->output[s])) << s;
        }
      }
    }
  }
  ASSERT_GT(changes, 0) << "the case must change its cut somewhere";
}

TEST(Residue, DroppedLeavesTheSumOfTheKeptRows) {
  // The ramp added below runs from 0.5 to about 1.5, which gives the residue something to carry,
  // so that dropping it makes a difference.
  const std::vector<double> x = vardel_test::TonesAndNoise(10000, 8);
  std::vector<double> drifting(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    drifting[i] = x[i] + 0.5 + 1e-4 * static_cast<double>(i);
  const auto d = vardel::Decompose(drifting, 7);
  ASSERT_TRUE(d.ok());
  // Once with all seven rows and once with fewer than were decomposed.
  for (int32_t num_imf : {7, 5}) {
    vardel::ChooseOptions options;
    options.keep_residue = false;
    const auto dropped = vardel::Choose(*d, 0.5, num_imf, options);
    const auto kept = vardel::Choose(*d, 0.5, num_imf);
    ASSERT_TRUE(dropped.ok() && kept.ok());
    // Dropping the residue changes what is added up, not where the cut falls.
    EXPECT_EQ(dropped->cut_imf, kept->cut_imf);
    std::vector<double> expected(x.size());
    const int32_t windows = dropped->windows;
    for (std::size_t s = 0; s < x.size(); ++s) {
      // Samples past the last window's first 1024 belong to that window too: with eight windows,
      // sample 9000 would fall in window 8 and is brought back to 7.
      const auto w = std::min(static_cast<int32_t>(s / 1024), windows - 1);
      double v = 0.0;
      for (int32_t r = 0; r < dropped->cut_imf[static_cast<std::size_t>(w)] - 1; ++r) {
        // The sum starts at zero and goes up the rows, an order the comparison of bits depends on.
        // A cut of 1 adds no row and leaves zero.
        v = v + d->imf(r)[s];
      }
      expected[s] = v;
    }
    EXPECT_TRUE(BitsEqual(expected, dropped->output)) << "num_IMF " << num_imf;
  }
}

// ------------------------------------------------------------ the options' rule

TEST(MethodOptions, OneCheckRefusesBadValuesEverywhere) {
  const std::vector<double> x = vardel_test::TonesAndNoise(4096, 1);
  const auto d = vardel::Decompose(x, 4);
  ASSERT_TRUE(d.ok());
  // A negative value, one that is not a number and an infinite one. The second fails every
  // comparison, so a check written only as "less than zero" would let it through.
  for (double rms : {-1e-3, std::nan(""), HUGE_VAL}) {
    vardel::DecomposeOptions options;
    options.dither.rms = rms;
    const auto refused = vardel::Decompose(x, 4, options);
    ASSERT_FALSE(refused.ok()) << rms;
    EXPECT_EQ(refused.error().kind, vardel::ErrorKind::invalid_argument);
    // The message must name the option, so that the caller learns which value was refused.
    EXPECT_NE(vardel::Describe(refused.error()).find("dither"), std::string::npos);
    EXPECT_FALSE(vardel::Process(x, 1, 4, 0.5, {}, {rms, 0}).ok()) << rms;
  }
  // One value below the range and one above it; the loop further down shows that 1, 1023 and
  // kMaxCrossfade are taken.
  for (int32_t crossfade : {-1, 1025}) {
    vardel::ChooseOptions options;
    options.crossfade = crossfade;
    const auto chosen = vardel::Choose(*d, 0.5, -1, options);
    ASSERT_FALSE(chosen.ok()) << crossfade;
    EXPECT_NE(vardel::Describe(chosen.error()).find("cross-fade"), std::string::npos);
    // The refused choice has no cuts to pass on, so a list that fits is given: 4096 samples make
    // three windows, and a cut of 5 keeps all four rows. That leaves the cross-fade as the reason
    // for the refusal.
    EXPECT_FALSE(vardel::Rebuild(*d, chosen.ok() ? chosen->cut_imf : std::vector<int32_t>{5, 5, 5},
                                 -1, options)
                     .ok());
    EXPECT_FALSE(vardel::Process(x, 1, 4, 0.5, options).ok());
  }
  // The longest fades, odd and even, at every edge of a short signal: the
  // choice is the rebuild of its own cuts (and stays inside the signal).
  for (int32_t crossfade : {1, 1023, vardel::kMaxCrossfade}) {
    vardel::ChooseOptions longest;
    longest.crossfade = crossfade;
    // Only the run with length 1 drops the residue, so the two settings are both tried with a
    // fade.
    longest.keep_residue = crossfade != 1;
    const auto chosen = vardel::Choose(*d, 0.3, -1, longest);
    ASSERT_TRUE(chosen.ok()) << crossfade;
    std::vector<int32_t> alternating(chosen->cut_imf.size());
    // Going between 4 and 0 changes the cut at every edge, so that each one has a fade. At 1024
    // samples the fades just touch: the edge at 1024 takes 512 to 1535 and the one at 2048 takes
    // 1536 to 2559.
    for (std::size_t w = 0; w < alternating.size(); ++w) alternating[w] = w % 2 == 0 ? 4 : 0;
    const auto rebuilt = vardel::Rebuild(*d, alternating, -1, longest);
    ASSERT_TRUE(rebuilt.ok()) << crossfade;
    EXPECT_EQ(rebuilt->size(), x.size());
    const auto own = vardel::Rebuild(*d, chosen->cut_imf, -1, longest);
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(BitsEqual(*own, chosen->output)) << crossfade;
  }
}

// `tag` is the part of a file name and `text` the words for a reader. The options are given in
// order: the dither's rms and seed, the cross-fade, and whether the residue is kept.
TEST(MethodOptions, NamesAndWords) {
  struct Case {
    vardel::MethodOptions options;
    std::string tag;
    std::string text;
  };
  // In the second case a seed without a dither leaves no trace in either string, since it changes
  // no result. The last case has the largest 64-bit seed, which must be printed in full and
  // unsigned.
  const std::vector<Case> cases = {
      {{}, "", "none"},
      {{{0.0, 7}, 0, true}, "", "none"},
      {{{0.001, 7}, 0, true}, "_d0.001s7", "dither 0.001 rms, seed 7"},
      {{{0.0, 0}, 256, true}, "_x256", "cross-fade 256 samples"},
      {{{0.0, 0}, 0, false}, "_nores", "residue dropped"},
      {{{1e-05, 18446744073709551615ULL}, 1024, false},
       "_d1e-05s18446744073709551615_x1024_nores",
       "dither 1e-05 rms, seed 18446744073709551615; cross-fade 1024 samples; residue dropped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vardel::MethodOptionsTag(c.options), c.tag);
    EXPECT_EQ(vardel::MethodOptionsText(c.options), c.text);
  }
  // The tag goes between the threshold and the extension, and the name ends in .wav for a text
  // input as well.
  EXPECT_EQ(vardel::GridFileName(8, 0.5, "in.wav", cases[2].options), "k8_t0.5_d0.001s7.wav");
  EXPECT_EQ(vardel::GridFileName(8, 0.5, "in.txt", cases[0].options), "k8_t0.5.wav");
}

// ------------------------------------------------------------ exact silence

TEST(ExactSilence, CountsRunsOfExactZerosAgainstTheBound) {
  // 40960 samples: 5 % is 2048.
  constexpr std::size_t kFrames = 40960;
  // Takes pairs of start and length. The zeros alternate in sign, so a run holds only if both
  // kinds count as silence; a comparison of bits would break it at every second sample.
  const auto with_zeros = [](const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
    std::vector<double> x(kFrames, 0.25);
    for (const auto& [from, length] : runs) {
      for (std::size_t i = from; i < from + length; ++i) x[i] = (i % 2 == 0) ? 0.0 : -0.0;
    }
    return x;
  };
  struct Case {
    const char* name;
    std::vector<double> samples;
    int64_t silent;
    int64_t runs;
    int64_t longest;
    bool warn;
  };
  // The numbers after the samples are `silent`, `runs` and `longest`. A run counts from 1024
  // samples on, but `longest` also takes shorter ones: three runs of 1023 give 0, 0 and 1023. The
  // warning starts at exactly 5 %, so 2048 samples warn and 2047 do not.
  const std::vector<Case> cases = {
      {"one run just at 5 %", with_zeros({{100, 2048}}), 2048, 1, 2048, true},
      {"one run a sample short", with_zeros({{100, 2047}}), 2047, 1, 2047, false},
      {"two runs of 1024 at the ends", with_zeros({{0, 1024}, {kFrames - 1024, 1024}}), 2048, 2,
       1024, true},
      {"runs of 1023 do not count", with_zeros({{0, 1023}, {2000, 1023}, {5000, 1023}}), 0, 0, 1023,
       false},
      {"one run of 1024 and one of 1023", with_zeros({{0, 1024}, {3000, 1023}, {9000, 1024}}), 2048,
       2, 1024, true},
      {"no zeros", with_zeros({}), 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<vardel::Silence> facts = vardel::ExactSilence(c.samples);
    // This check stops the test at once, because the lines below read the first entry.
    ASSERT_EQ(facts.size(), 1u);
    // Channels are numbered from 1 in the facts, although the entries are indexed from 0.
    EXPECT_EQ(facts[0].channel, 1) << c.name;
    EXPECT_EQ(facts[0].samples, static_cast<int64_t>(kFrames)) << c.name;
    EXPECT_EQ(facts[0].silent, c.silent) << c.name;
    EXPECT_EQ(facts[0].runs, c.runs) << c.name;
    EXPECT_EQ(facts[0].longest, c.longest) << c.name;
    EXPECT_EQ(facts[0].warn, c.warn) << c.name;
  }
  // Three channels interleaved: each counted on its own, a tiny value
  // breaking a run.
  std::vector<double> three(kFrames * 3, 0.5);
  // The second channel gets one run of 2048 zeros, exactly 5 % of its own 40960 frames; measured
  // against all three channels' samples it would be a third of that.
  for (std::size_t f = 0; f < 2048; ++f) three[f * 3 + 1] = 0.0;
  // The tiny value at frame 1000 splits the third channel's zeros into runs of 1000 and 1047. The
  // first is too short to count, which leaves the 1047 expected below and no warning.
  for (std::size_t f = 0; f < 2048; ++f) three[f * 3 + 2] = f == 1000 ? 1e-300 : 0.0;
  const std::vector<vardel::Silence> facts = vardel::ExactSilence(three, 3);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_FALSE(facts[0].warn);
  EXPECT_TRUE(facts[1].warn);
  EXPECT_EQ(facts[1].channel, 2);
  EXPECT_DOUBLE_EQ(facts[1].percent(), 5.0);
  EXPECT_FALSE(facts[2].warn);
  EXPECT_EQ(facts[2].silent, 1047);
}

}  // namespace
