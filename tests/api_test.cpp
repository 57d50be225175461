// The public interface: a decomposition and its choices against the stage
// as Vardel runs it, the exact cases, and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "golden.hpp"
#include "hig/hig.hpp"
#include "programs/diagnostics.hpp"
#include "signal_io/signal_files.hpp"
#include "signals.hpp"
#include "stage/rebuild.hpp"
#include "stage_run.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace vardel {
// A failed call's reason, for the assertions' messages.
inline std::ostream& operator<<(std::ostream& os, const Error& error) {
  // The overload sits in namespace vardel so that argument-dependent lookup finds it when an
  // assertion streams result.error(). GoogleTest evaluates the streamed part only when the
  // assertion fails, so the error of a successful result is not read.
  return os << Describe(error);
}
}  // namespace vardel

namespace {

using vardel_test::BitsEqual;

// What Vardel's stage gives for num_IMF and the threshold, with the
// exponents of every window as vardel-inspect lists them.
struct StageRun {
  std::vector<double> output;
  // One flat list, window after window, in the layout of Choice::exponents: the value for window w
  // and candidate c is at w * candidates + c.
  std::vector<double> exponents;
  // Counted from 1, unlike the row numbers of the stage, because Choice::cut_imf counts that way.
  std::vector<int32_t> cut_imf;
  std::vector<uint8_t> hit;
  WalkTotals totals;
};

// Runs the stage from the signal itself, with a decomposition of exactly num_imf rows, and gathers
// through its events what a Choice holds. That makes it an independent reference: it shares no
// rows with the larger decomposition under test.
StageRun RunAsInspect(const std::vector<double>& x, int32_t num_imf, double threshold) {
  StageRun run;
  StageEvents events;
  // The comparison needs the complete list of exponents for each window, since ExpectSameChoice
  // compares whole vectors and a shorter list would fail on its length alone.
  events.every_exponent = true;
  events.window = [&](const WindowVisit& visit) {
    run.exponents.insert(run.exponents.end(), visit.exponents.begin(), visit.exponents.end());
    // cut_row counts from 0 and cut IMFs from 1: a cut at row 3 is recorded as IMF 4.
    run.cut_imf.push_back(visit.choice.cut_row + 1);
    run.hit.push_back(visit.choice.hit ? 1 : 0);
  };
  events.finished = [&](const WalkTotals& totals) { run.totals = totals; };
  std::ostringstream diagnostics;
  vardel::Result<std::vector<double>> outcome =
      RunStage(x, num_imf, threshold, PrintingTo(diagnostics), events);
  // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and cannot be used in a
  // function that returns one. After a failed run the output stays empty, so the caller's
  // comparison fails as well.
  EXPECT_TRUE(outcome.ok());
  if (outcome.ok()) run.output = std::move(*outcome);
  return run;
}

// Compares field by field with EXPECT, so one difference does not hide the others; the caller's
// SCOPED_TRACE tells which num_IMF and threshold were at work. Doubles go through the bitwise
// helpers because == would call 0.0 and -0.0 equal and a NaN unequal to itself.
void ExpectSameChoice(const StageRun& expected, const vardel::Choice& choice) {
  EXPECT_TRUE(BitsEqual(expected.output, choice.output)) << "output";
  EXPECT_TRUE(BitsEqual(expected.exponents, choice.exponents)) << "exponents";
  EXPECT_EQ(expected.cut_imf, choice.cut_imf);
  EXPECT_EQ(expected.hit, choice.hit);
  EXPECT_EQ(expected.totals.windows, choice.windows);
  EXPECT_EQ(expected.totals.hit_count, choice.hits);
  EXPECT_TRUE(vardel_test::SameBits(expected.totals.average(), choice.average_cut_imf()));
}

// One decomposition into 10 rows serves every smaller num_IMF, also where
// the residue ran out of extrema early and the shorter decomposition moved
// it into its last row.
TEST(Library, ChoicesFromOneDecompositionEqualSeparateRuns) {
  struct Case {
    const char* name;
    std::vector<double> signal;
    bool exhausted;  // some row before the last was not sifted
  };
  // Three sines with periods of about 203, 885 and 33 samples, so 4096 samples hold roughly 20,
  // 4.6 and 124 cycles. So few components leave the residue without enough extrema long before 10
  // rows are filled.
  std::vector<double> tones(4096);
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const double t = static_cast<double>(i);
    tones[i] = 0.4 * std::sin(0.031 * t) + 0.25 * std::sin(0.0071 * t) + 0.15 * std::sin(0.19 * t);
  }
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  vardel_test::Random random(7);
  std::vector<double> noise(8192);
  for (double& v : noise) v = random.Gaussian();
  const std::vector<Case> cases = {
      {"tones, exhausted at row 4", tones, true},
      {"white noise", noise, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decomposed once, outside the loops over thresholds and num_IMF. The Choose calls below share
    // this object, so one that altered it would spoil the comparisons after it.
    const vardel::Result<vardel::Decomposition> d = vardel::Decompose(c.signal, 10);
    ASSERT_TRUE(d.ok()) << d.error();
    bool unsifted = false;
    // An iteration count of 0 marks a row that was not sifted. The last row is left out of the
    // search: with 10 rows, r runs from 0 to 8.
    for (int32_t r = 0; r + 1 < d->rows(); ++r) unsifted |= d->iterations()[r] == 0;
    // Checks the test's own premise. If the tones stopped running out of extrema early, the
    // comparisons below could still pass without meeting the case of the moved residue.
    EXPECT_EQ(unsifted, c.exhausted);
    for (const double threshold : {0.3, 0.7, 1.1}) {
      // Both ends matter: 0 uses no rows at all and 10 uses the whole decomposition. With three
      // thresholds this makes 33 comparisons for each signal.
      for (int32_t k = 0; k <= 10; ++k) {
        SCOPED_TRACE("num_IMF " + std::to_string(k) + ", threshold " + std::to_string(threshold));
        const vardel::Result<vardel::Choice> choice = vardel::Choose(*d, threshold, k);
        ASSERT_TRUE(choice.ok()) << choice.error();
        ExpectSameChoice(RunAsInspect(c.signal, k, threshold), *choice);
      }
    }
  }
}

// A decomposition that consumes its signal forms the residue in the
// signal's storage: the same rows, residue and choices of every row as one
// that keeps the input, bit for bit, also where the residue ran out of
// extrema before the last row; what needs the input is refused.
TEST(Library, ADecompositionWithoutItsInputGivesTheSameBits) {
  std::vector<double> tones(4096);
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const double t = static_cast<double>(i);
    tones[i] = 0.4 * std::sin(0.031 * t) + 0.25 * std::sin(0.0071 * t) + 0.15 * std::sin(0.19 * t);
  }
  const std::vector<std::pair<const char*, std::vector<double>>> cases = {
      {"tones, exhausted at row 4", tones},
      {"tones and noise", vardel_test::TonesAndNoise(6000, 5)},
  };
  for (const auto& [name, signal] : cases) {
    SCOPED_TRACE(name);
    const vardel::Result<vardel::Decomposition> kept = vardel::Decompose(signal, 9);
    ASSERT_TRUE(kept.ok()) << kept.error();
    vardel::DecomposeOptions consume;
    consume.keep_input = false;
    // A copy, since the decomposition takes over this vector's storage while `signal` is still
    // needed for the span form below.
    std::vector<double> storage = signal;
    // Taken before the move. Moving a vector hands its buffer on without reallocating, so the same
    // address must turn up as the residue's if no second array was made.
    const double* const at = storage.data();
    const vardel::Result<vardel::Decomposition> consumed =
        vardel::Decompose(std::move(storage), 9, consume);
    ASSERT_TRUE(consumed.ok()) << consumed.error();
    // The residue lives where the signal did: no array of its own.
    EXPECT_EQ(consumed->residue().data(), at);
    EXPECT_TRUE(consumed->input().empty());
    // The sample count must outlast the input: it cannot be read from input(), which is empty
    // here.
    EXPECT_EQ(consumed->samples(), signal.size());
    EXPECT_TRUE(BitsEqual(kept->imfs(), consumed->imfs()));
    EXPECT_TRUE(BitsEqual(kept->residue(), consumed->residue()));
    // Copied into vectors so that GoogleTest compares the counts element by element and prints
    // them on a failure.
    EXPECT_EQ(std::vector<int32_t>(kept->iterations().begin(), kept->iterations().end()),
              std::vector<int32_t>(consumed->iterations().begin(), consumed->iterations().end()));
    // The first form consumes its own copy, and leaves the caller's alone.
    const vardel::Result<vardel::Decomposition> copied =
        vardel::Decompose(std::span<const double>(signal), 9, consume);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_TRUE(BitsEqual(kept->residue(), copied->residue()));
    for (const double threshold : {0.3, 0.7}) {
      const vardel::Result<vardel::Choice> a = vardel::Choose(*kept, threshold);
      // Naming all 9 rows must act like leaving num_IMF out: the residue of the full decomposition
      // is still there, so the call needs no input and is not refused.
      const vardel::Result<vardel::Choice> b = vardel::Choose(*consumed, threshold, 9);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(BitsEqual(a->output, b->output));
      EXPECT_EQ(a->cut_imf, b->cut_imf);
    }
    const vardel::Result<std::vector<double>> exponents = vardel::WindowExponents(*consumed);
    ASSERT_TRUE(exponents.ok()) << exponents.error();
    EXPECT_TRUE(BitsEqual(*vardel::WindowExponents(*kept), *exponents));
    // Fewer rows have the residue of the input less those rows.
    const vardel::Result<vardel::Choice> fewer = vardel::Choose(*consumed, 0.5, 8);
    ASSERT_FALSE(fewer.ok());
    EXPECT_EQ(fewer.error().kind, vardel::ErrorKind::invalid_argument);
    EXPECT_FALSE(vardel::WindowExponents(*consumed, 6).ok());
    const auto choice = vardel::Choose(*kept, 0.5);
    // The cuts come from the decomposition that kept its input and fit this one because their rows
    // are equal bit for bit. With 8 of the 9 rows the rebuild is refused, with the full count it
    // gives the walk's output, and Removed is refused even at the full count.
    EXPECT_FALSE(vardel::Rebuild(*consumed, choice->cut_imf, 8).ok());
    EXPECT_TRUE(BitsEqual(choice->output, *vardel::Rebuild(*consumed, choice->cut_imf)));
    EXPECT_FALSE(vardel::Removed(*consumed, choice->output).ok());
  }
}

TEST(Library, GivesTheExactWholeRuns) {
  VARDEL_REQUIRE_GOLDEN("runs/cases.tsv");
  const auto dir = vardel_test::GoldenDir() / "runs";
  // Columns of a case: row[0] is its name and the stem of its expected files, row[1] the input
  // file, row[2] the arguments "num_IMF threshold" separated by white space.
  for (const auto& row : vardel_test::ReadCases(dir / "cases.tsv")) {
    SCOPED_TRACE(row[0]);
    std::istringstream arguments(row[2]);
    int32_t num_imf = 0;
    double threshold = 0.0;
    arguments >> num_imf >> threshold;
    const vardel::Result<vardel::Signal> signal = vardel::ReadSignal((dir / row[1]).string());
    ASSERT_TRUE(signal.ok()) << signal.error();
    // Decomposed into more rows than the run asks for, and chosen twice.
    const vardel::Result<vardel::Decomposition> d = vardel::Decompose(signal->samples, num_imf + 2);
    ASSERT_TRUE(d.ok());
    // The second pass shows that Choose leaves the decomposition as it was: a choice that wrote
    // into the rows would give another output the next time.
    for (int repeat = 0; repeat < 2; ++repeat) {
      const vardel::Result<vardel::Choice> choice = vardel::Choose(*d, threshold, num_imf);
      ASSERT_TRUE(choice.ok()) << choice.error();
      EXPECT_TRUE(BitsEqual(vardel_test::ReadF64((dir / (row[0] + ".output.f64")).string()),
                            choice->output));
      const std::string stdout_text = vardel_test::ReadText((dir / (row[0] + ".stdout")).string());
      // The average is compared only for cases whose recorded output has this line; the others are
      // checked by their samples alone.
      if (const auto at = stdout_text.find("Valor medio da primeira IMF extraida: ");
          at != std::string::npos) {
        // A default stream prints six significant digits, so the average is compared as text at
        // the recorded precision: 13/3 becomes 4.33333.
        std::ostringstream average;
        average << choice->average_cut_imf();
        // The line feed after the number keeps a shorter number from matching the beginning of a
        // longer one: "4.3" followed by a line feed is not found in a line ending in 4.33333.
        EXPECT_NE(stdout_text.find(average.str() + "\n", at), std::string::npos) << average.str();
      }
    }
  }
}

TEST(Library, AnyThreadCountGivesTheSameBits) {
  const std::vector<double> x = vardel_test::TonesAndNoise(1 << 16, 3);
  vardel::DecomposeOptions one;
  one.threads = 1;
  vardel::DecomposeOptions four;
  four.threads = 4;
  const auto a = vardel::Decompose(x, 6, one);
  const auto b = vardel::Decompose(x, 6, four);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(BitsEqual(a->imfs(), b->imfs()));
  vardel::ChooseOptions choose_one;
  choose_one.threads = 1;
  // The options come after num_IMF, so it has to be given here; -1 takes the whole decomposition,
  // as leaving it out does in the next call. That call also leaves the thread count at its
  // default, so the two sides differ in both the decomposition's and the choice's threads.
  const auto ca = vardel::Choose(*a, 0.5, -1, choose_one);
  const auto cb = vardel::Choose(*b, 0.5);
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_TRUE(BitsEqual(ca->output, cb->output));
  EXPECT_TRUE(BitsEqual(ca->exponents, cb->exponents));
}

TEST(Library, DecompositionKeepsRowsResidueAndHurstEstimate) {
  const std::vector<double> x = vardel_test::TonesAndNoise(4096, 11);
  std::ostringstream ignored;
  // The estimator is used in a fixed order: set_emd fixes the sifting limit, 7 rows and 4096
  // samples, dec_emd fills the table, and only then do iterations() and hurst_emd have results to
  // give.
  emd_estimator reference(PrintingTo(ignored));
  ASSERT_TRUE(reference.set_emd(kSiftingLimit, 7, 4096).ok());
  const ImfTable& table = reference.dec_emd(x);
  const auto d = vardel::Decompose(x, 7);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->rows(), 7);
  std::vector<double> residue = x;
  for (int32_t r = 0; r < 7; ++r) {
    EXPECT_TRUE(BitsEqual(table.row(r), d->imf(r))) << "row " << r;
    // The rows are taken off one at a time in row order, because rounding depends on the order. In
    // doubles 1e16 - 1 - 1 stays 1e16, while 1e16 - (1 + 1) is 9999999999999998, so subtracting
    // the sum of the rows could differ in the last bits.
    for (std::size_t s = 0; s < residue.size(); ++s) residue[s] = residue[s] - table.row(r)[s];
  }
  EXPECT_TRUE(BitsEqual(residue, d->residue()));
  EXPECT_TRUE(BitsEqual(x, d->input()));
  EXPECT_EQ(std::vector<int32_t>(reference.iterations().begin(), reference.iterations().end()),
            std::vector<int32_t>(d->iterations().begin(), d->iterations().end()));
  const auto hurst = vardel::HurstEmd(*d, 2, 6);
  ASSERT_TRUE(hurst.ok());
  EXPECT_TRUE(vardel_test::SameBits(*reference.hurst_emd(2, 6), *hurst));
  hig_estimator higuchi;
  // The same 2048 samples reach both sides, once as pointer and length and once as a span.
  // Starting at sample 100 shows that the estimate follows the part it is given and not the start
  // of the signal.
  EXPECT_TRUE(vardel_test::SameBits(higuchi.gen_hig(x.data() + 100, 2048),
                                    vardel::Higuchi(std::span(x).subspan(100, 2048))));
}

TEST(Library, RefusesWithVardelsMessages) {
  const std::vector<double> x = vardel_test::TonesAndNoise(4096, 5);
  const auto d = vardel::Decompose(x, 5);
  ASSERT_TRUE(d.ok());
  struct Case {
    const char* name;
    vardel::Error error;
    vardel::ErrorKind kind;
    std::string message;
  };
  std::vector<double> big = x;
  // Finite, so this is not the infinite-sample refusal, but above the limit of 2^960, about
  // 9.7e288. The message must name sample 7, counted from 0.
  big[7] = 1e300;
  std::vector<double> stereo(2 * x.size(), 0.25);
  // Index 7 of the interleaved samples is frame 3 of the second channel: the message counts
  // samples from 0 but channels from 1.
  stereo[2 * 3 + 1] = 1e20;
  // The same samples pass for a double output and are refused for a 32-bit float one below: 1e20
  // is above 2^64, about 1.8e19, yet far below 2^960. The limit therefore follows the output's
  // format.
  EXPECT_TRUE(vardel::CheckSamples(stereo, vardel::DoubleWavInfo(8000, 2)).ok());
  // Turns a success into a default Error, so a call that should have been refused shows up as a
  // wrong kind or message and error() is not read from a result that has none. It returns by value
  // because the results passed in are temporaries.
  const auto error_of = [](const auto& result) {
    return result.ok() ? vardel::Error{} : result.error();
  };
  // The calls run while this list is built, before the loop below, so each entry holds a finished
  // Error. The short signal is decomposed without complaint at 2047 samples; the refusal comes
  // from Choose, which needs a full window of 2048.
  const std::vector<Case> cases = {
      {"negative num_imf", error_of(vardel::Decompose(x, -1)), vardel::ErrorKind::invalid_argument,
       "num_IMF -1 is negative; the number of IMFs must be 0 or more"},
      {"table beyond memory", error_of(vardel::Decompose(x, std::numeric_limits<int32_t>::max())),
       vardel::ErrorKind::out_of_memory, "not enough memory for 2147483647 IMFs of 4096 samples"},
      {"num_imf above the rows", error_of(vardel::Choose(*d, 0.5, 6)),
       vardel::ErrorKind::invalid_argument, "num_IMF 6 is above the 5 IMFs of the decomposition"},
      {"short signal",
       error_of(vardel::Choose(*vardel::Decompose(std::span(x).first(2047), 5), 0.5)),
       vardel::ErrorKind::too_short,
       "signal has 2047 samples; at least 2048 are needed for one window"},
      {"IMF range", error_of(vardel::HurstEmd(*d, 0, 5)), vardel::ErrorKind::invalid_argument,
       "IMF range 0 .. 5 is not within 1 .. 5"},
      {"missing input", error_of(vardel::ReadSignal("/nonexistent/in.txt")),
       vardel::ErrorKind::cannot_open, "Not able to open input file /nonexistent/in.txt."},
      {"output folder missing",
       error_of(vardel::WriteSignal("/nonexistent/out.wav", x, vardel::DoubleWavInfo())),
       vardel::ErrorKind::cannot_write,
       "/nonexistent/out.wav: cannot create a file in its folder: No such file or directory"},

      {"empty input path", error_of(vardel::ReadSignal("")), vardel::ErrorKind::cannot_open,
       "the input path is empty"},
      {"a sample the decomposition would overflow on", error_of(vardel::Decompose(big, 5)),
       vardel::ErrorKind::sample_too_large,
       "1 sample of magnitude above 2^960 (9.7e+288), the first (1e+300) at sample 7 (counted "
       "from 0); the decomposition's arithmetic would overflow and make the output NaN"},
      {"a float beyond what a float output holds",
       error_of(vardel::CheckSamples(stereo, {4096, 8000, 2, 0x010006, 1, 1})),
       vardel::ErrorKind::sample_too_large,
       "1 sample of magnitude above 2^64 (1.8e+19), the first (1e+20) at sample 3 of channel 2 "
       "(counted from 0); its rebuilt signal could exceed the largest 32-bit float the output "
       "holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.error.kind), static_cast<int>(c.kind));
    // The memory case goes on with the sizes needed and available.
    EXPECT_EQ(vardel::Describe(c.error).rfind(c.message, 0), 0u) << vardel::Describe(c.error);
  }
}

// Each fault is a kind with its facts, never a message to be read back.
TEST(Library, EachFaultHasItsKindAndFacts) {
  vardel_test::TempDir dir;
  // The bad token is on the second line, after a valid number, so the error must tell both the
  // line (2, counted from 1) and the token itself.
  vardel_test::WriteFile(dir / "bad.txt", "1 2\n3 abc\n");
  // A regular file used below as if it were a folder: the path through it fails with ENOTDIR,
  // where a folder that is missing gives ENOENT.
  vardel_test::WriteFile(dir / "a_file", "");
  std::filesystem::create_directory(dir / "folder");
  std::vector<double> x = vardel_test::TonesAndNoise(4096, 5);
  std::vector<double> infinite = x;
  infinite[1234] = -std::numeric_limits<double>::infinity();
  const std::string no_folder = (dir / "no" / "out.wav").string();
  const std::string under_file = (dir / "a_file" / "out.wav").string();
  const auto error_of = [](const auto& result) {
    return result.ok() ? vardel::Error{} : result.error();
  };
  struct Case {
    const char* name;
    vardel::Error error;
    vardel::ErrorKind kind;
    // The system's errno where a system call failed, and 0 where the library itself found the
    // fault, as with a bad number or an infinite sample.
    int error_number;
    std::string path;
  };
  // The checks after the loop pick cases 0, 3 and 6 by position, so a new case belongs at the end,
  // or those indices must move with it.
  const std::vector<Case> cases = {
      {"bad number", error_of(vardel::ReadSignal((dir / "bad.txt").string())),
       vardel::ErrorKind::not_a_number, 0, (dir / "bad.txt").string()},
      {"missing", error_of(vardel::ReadSignal((dir / "missing.txt").string())),
       vardel::ErrorKind::cannot_open, ENOENT, (dir / "missing.txt").string()},
      {"folder", error_of(vardel::ReadSignal((dir / "folder").string())),
       vardel::ErrorKind::cannot_open, EISDIR, (dir / "folder").string()},
      {"infinite", error_of(vardel::Decompose(infinite, 4)), vardel::ErrorKind::infinite_sample, 0,
       ""},
      {"no folder", error_of(vardel::WriteSignal(no_folder, x, vardel::DoubleWavInfo())),
       vardel::ErrorKind::cannot_write, ENOENT, no_folder},
      {"under a file", error_of(vardel::WriteSignal(under_file, x, vardel::DoubleWavInfo())),
       vardel::ErrorKind::cannot_write, ENOTDIR, under_file},
      {"grid value", error_of(vardel::ParseThresholdList("0.5, 0.7")),
       vardel::ErrorKind::bad_grid_value, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.error.kind), static_cast<int>(c.kind));
    EXPECT_EQ(c.error.error_number, c.error_number);
    EXPECT_EQ(c.error.path, c.path);
  }
  // The facts themselves: where the first infinite sample and the bad token are.
  const vardel::Error inf = cases[3].error;
  EXPECT_EQ(inf.sample, 1234);
  EXPECT_EQ(inf.channel, 0);  // a lone signal names no channel
  EXPECT_TRUE(inf.negative);
  EXPECT_EQ(cases[0].error.line, 2);
  EXPECT_EQ(cases[0].error.token, "abc");
  // The token keeps the space after the comma: the list is split at commas and the pieces are not
  // trimmed, which is why "0.5, 0.7" is refused.
  EXPECT_EQ(cases[6].error.token, " 0.7");
}
// Only Decompose makes a decomposition, so no accessor meets a null state.
static_assert(
    !std::is_constructible_v<vardel::Decomposition, std::shared_ptr<vardel::Decomposition::State>>);
// The traits judge from outside the class, where a private constructor counts as none. Making
// either constructor public would therefore stop this file from compiling.
static_assert(!std::is_default_constructible_v<vardel::Decomposition>);

TEST(Library, ProgressStopsTheDecomposition) {
  const std::vector<double> x = vardel_test::TonesAndNoise(8192, 2);
  int calls = 0;
  vardel::DecomposeOptions options;
  // Returns true for calls 1 to 4 and false on the fifth. The count must then be exactly 5: a
  // higher one would mean that the decomposition went on asking after it was told to stop.
  options.progress = [&](int32_t, int32_t, int32_t) { return ++calls < 5; };
  const auto d = vardel::Decompose(x, 8, options);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(static_cast<int>(d.error().kind), static_cast<int>(vardel::ErrorKind::cancelled));
  EXPECT_EQ(calls, 5);

  const auto whole = vardel::Decompose(x, 8);
  ASSERT_TRUE(whole.ok());
  vardel::ChooseOptions stop;
  // Refuses at the first question, so Choose must ask at least once even for a signal this short.
  stop.keep_going = [] { return false; };
  const auto choice = vardel::Choose(*whole, 0.5, -1, stop);
  ASSERT_FALSE(choice.ok());
  EXPECT_EQ(static_cast<int>(choice.error().kind), static_cast<int>(vardel::ErrorKind::cancelled));
}

// A cancellation only the calling thread can see (as Python's signals are):
// once that thread has no channel of its own left, it keeps asking, so the
// channel another thread is running stops too, well before its end.
TEST(Library, ACancellationTheCallerAloneSeesStopsEveryChannel) {
  constexpr int32_t kFrames = 1 << 19;
  // Three silent channels, done at once, and one of noise that takes seconds.
  const std::vector<double> noise = vardel_test::TonesAndNoise(kFrames, 3, 1.0);
  // Frames are interleaved, so channel c of frame f is at f * 4 + c. The zeros already form
  // channels 0 to 2, and the noise goes to channel 3.
  std::vector<double> interleaved(static_cast<std::size_t>(kFrames) * 4, 0.0);
  for (std::size_t f = 0; f < noise.size(); ++f) interleaved[f * 4 + 3] = noise[f];
  const std::thread::id caller = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  // Both values are atomic because keep_going is called from the worker threads as well as from
  // the caller.
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> asked_at_ms{-1};
  vardel::ChooseOptions options;
  options.threads = 4;
  // Only the calling thread can turn the stop on; the others merely read the flag. If the caller
  // stopped asking once its own channels were done, the flag would stay false and the noise
  // channel would run to its end.
  options.keep_going = [&] {
    if (std::this_thread::get_id() != caller) return !stopped.load();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // exchange returns the old value, so the time is stored only on the first question at 300 ms
    // or later. If the caller never asks that late, asked_at_ms stays at -1.
    if (ms >= 300 && !stopped.exchange(true)) asked_at_ms = ms;
    return !stopped.load();
  };
  const auto processed = vardel::Process(interleaved, 4, 12, 0.5, options);
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  ASSERT_FALSE(processed.ok()) << "the run ended after " << took_ms << " ms";
  EXPECT_EQ(static_cast<int>(processed.error().kind),
            static_cast<int>(vardel::ErrorKind::cancelled));
  // An ASSERT, because the difference below means nothing while the stored time is still -1.
  ASSERT_GE(asked_at_ms.load(), 300) << "the calling thread never saw the stop";
  // Stopped a bounded time after the caller saw it (the whole run takes
  // many seconds here; the bound is for a busy machine).
  EXPECT_LT(took_ms - asked_at_ms.load(), 2000) << "stopped " << took_ms << " ms in";
}

TEST(Library, WritesAsVardelAndCountsSaturatedSamples) {
  vardel_test::TempDir dir;
  // 16-bit PCM WAV, two channels: 1.5 and -2 are beyond full scale.
  vardel::StreamInfo info{0, 8000, 2, 0x010002, 1, 1};
  const std::vector<double> frames = {0.5, 1.5, -2.0, 0.25, std::nan(""), -0.5};
  const auto path = (dir / "out.wav").string();
  const auto written = vardel::WriteSignal(path, frames, info);
  ASSERT_TRUE(written.ok()) << written.error();
  // 1.5 and -2.0 are the two counted samples; the NaN at index 4 is not counted as saturated.
  EXPECT_EQ(*written, 2);
  const auto back = vardel::ReadSignal(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->channels(), 2);
  EXPECT_EQ(back->frames(), 3u);
  // 16-bit samples run from -32768 to 32767 in steps of 1/32768, so the largest value is
  // 32767/32768, one step below 1.0, while -1.0 itself can be held.
  EXPECT_EQ(back->samples[1], 1.0 - 1.0 / 32768.0);
  EXPECT_EQ(back->samples[2], -1.0);
  // channel() counts from 0, so channel 1 is the second one: indices 1, 3 and 5 of the three
  // interleaved frames.
  EXPECT_EQ(back->channel(1),
            (std::vector<double>{back->samples[1], back->samples[3], back->samples[5]}));
  // Frames that do not fill the channels are refused, and nothing is made.
  const auto odd =
      vardel::WriteSignal((dir / "odd.wav").string(), std::span(frames).first(5), info);
  EXPECT_FALSE(odd.ok());
  // The whole folder is listed, not just odd.wav looked for, so a temporary file left behind by
  // the refused write would fail the test too.
  EXPECT_EQ(vardel_test::Listing(dir.path()), std::set<std::string>{"out.wav"});
  // So are they by an output opened first: the last, partial frame is not
  // dropped with a success.
  auto opened = vardel::OutputFile::Create((dir / "odd.wav").string(), info);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::vector<double> five(frames.begin(), frames.begin() + 5);
  const auto partial = opened->Write(five);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(static_cast<int>(partial.error().kind),
            static_cast<int>(vardel::ErrorKind::invalid_argument));
  EXPECT_NE(vardel::Describe(partial.error()).find("no whole frames of 2 channels"),
            std::string::npos)
      << vardel::Describe(partial.error());
  // The right side runs first: the second output is created for the same path while the first is
  // still open, and only the assignment then destroys the first. Neither was finished, so the
  // folder must still hold out.wav alone.
  opened = vardel::OutputFile::Create((dir / "odd.wav").string(), info);  // the first vanishes
  EXPECT_EQ(vardel_test::Listing(dir.path()), std::set<std::string>{"out.wav"});
}

}  // namespace

namespace {

// The same signal as the tones in ChoicesFromOneDecompositionEqualSeparateRuns, where running out
// of extrema within 10 rows is checked. The tests below rely on that and do not check it again, so
// the formulas should change together.
std::vector<double> ExhaustedTones() {
  std::vector<double> tones(4096);
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const double t = static_cast<double>(i);
    tones[i] = 0.4 * std::sin(0.031 * t) + 0.25 * std::sin(0.0071 * t) + 0.15 * std::sin(0.19 * t);
  }
  return tones;
}

}  // namespace

// With a choice's own cut IMFs the caller's rebuild is the walk's output, for
// every num_IMF of one decomposition (the moved last row included), and every
// row's exponents hold the walk's own from IMF 4 on.
TEST(Library, RebuildWithTheWalksCutsIsTheWalk) {
  const vardel::Result<vardel::Decomposition> d = vardel::Decompose(ExhaustedTones(), 10);
  ASSERT_TRUE(d.ok());
  for (int32_t k = 0; k <= 10; ++k) {
    SCOPED_TRACE("num_IMF " + std::to_string(k));
    const vardel::Result<vardel::Choice> choice = vardel::Choose(*d, 0.5, k);
    ASSERT_TRUE(choice.ok());
    // k is passed along with the cuts because the residue depends on it: with fewer rows in use,
    // the rows left out belong to the residue.
    const vardel::Result<std::vector<double>> rebuilt = vardel::Rebuild(*d, choice->cut_imf, k);
    ASSERT_TRUE(rebuilt.ok()) << vardel::Describe(rebuilt.error());
    EXPECT_TRUE(BitsEqual(choice->output, *rebuilt));
    const vardel::Result<std::vector<double>> all = vardel::WindowExponents(*d, k);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), static_cast<std::size_t>(choice->windows * k));
    for (int32_t w = 0; w < choice->windows; ++w) {
      for (int32_t c = 0; c < choice->candidates; ++c) {
        // The walk's exponents start at IMF 4, row 3, while WindowExponents starts at IMF 1, hence
        // the + 3. With k = 6 and 3 candidates, window 1 and c = 2 compare index 5 of the walk's
        // with index 11 of the full list, both IMF 6.
        ASSERT_TRUE(vardel_test::SameBits(choice->exponents[w * choice->candidates + c],
                                          (*all)[w * k + c + 3]))
            << "window " << w << ", IMF " << c + 4;
      }
    }
  }
}

TEST(Library, RebuildRefusesCutsThatDoNotFit) {
  const vardel::Result<vardel::Decomposition> d = vardel::Decompose(ExhaustedTones(), 6);
  ASSERT_TRUE(d.ok());
  const int32_t windows = vardel::WindowCount(d->samples());
  struct Case {
    std::vector<int32_t> cuts;
    int32_t num_imf;
    const char* message;
  };
  // Each case has one fault. Cuts may go from 0 to num_IMF + 1, so 7 is the highest for 6 IMFs and
  // 8 is the first one refused; windows are counted from 0. The last case has three valid cuts,
  // which leaves num_IMF as the only reason to refuse.
  const std::vector<Case> cases = {
      {std::vector<int32_t>(windows - 1, 4), 6, "2 cut IMFs for the 3 windows of 4096 samples"},
      {{4, 8, 4}, 6, "cut IMF 8 of window 1 is not within 0 .. 7"},
      {{4, -1, 4}, 6, "cut IMF -1 of window 1 is not within 0 .. 7"},
      {{4, 4, 4}, 7, "num_IMF 7 is above the 6 IMFs of the decomposition"},
  };
  for (const Case& c : cases) {
    const vardel::Result<std::vector<double>> rebuilt = vardel::Rebuild(*d, c.cuts, c.num_imf);
    ASSERT_FALSE(rebuilt.ok());
    EXPECT_EQ(rebuilt.error().kind, vardel::ErrorKind::invalid_argument);
    EXPECT_EQ(vardel::Describe(rebuilt.error()).rfind(c.message, 0), 0u)
        << vardel::Describe(rebuilt.error());
  }
}

// The whole job over interleaved channels is each channel decomposed and
// chosen alone; a decomposition put back from its arrays chooses the same.
TEST(Library, ProcessAndAssembledDecompositionsChooseAsTheOriginal) {
  vardel_test::Random random(11);
  std::vector<double> stereo(std::size_t{2} * 5000);
  for (double& v : stereo) v = random.Gaussian();
  const vardel::Result<vardel::Processed> processed = vardel::Process(stereo, 2, 7, 0.5);
  ASSERT_TRUE(processed.ok()) << vardel::Describe(processed.error());
  ASSERT_EQ(processed->choices.size(), 2u);
  for (int32_t c = 0; c < 2; ++c) {
    std::vector<double> channel;
    for (std::size_t f = 0; f < 5000; ++f) channel.push_back(stereo[2 * f + c]);
    const vardel::Result<vardel::Decomposition> d = vardel::Decompose(channel, 7);
    const vardel::Result<vardel::Choice> alone = vardel::Choose(*d, 0.5);
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(BitsEqual(alone->output, processed->choices[c].output));
    std::vector<double> column;
    // The result is held twice, per channel in choices and interleaved in output. Both are
    // compared, so a mistake in interleaving alone is found as well.
    for (std::size_t f = 0; f < 5000; ++f) column.push_back(processed->output[2 * f + c]);
    EXPECT_TRUE(BitsEqual(alone->output, column));

    // Input, rows, residue and iteration counts are copied out and handed back in that order.
    // Choosing from the result shows that these four arrays hold what a choice needs.
    const vardel::Result<vardel::Decomposition> back = vardel::AssembleDecomposition(
        {d->input().begin(), d->input().end()}, {d->imfs().begin(), d->imfs().end()},
        {d->residue().begin(), d->residue().end()},
        {d->iterations().begin(), d->iterations().end()});
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(BitsEqual(alone->output, vardel::Choose(*back, 0.5)->output));
  }
  // One iteration count means one row, which needs 3 values for 3 samples; only 2 are given.
  EXPECT_FALSE(vardel::AssembleDecomposition({1, 2, 3}, {1, 2}, {1, 2, 3}, {0}).ok());
  // The 4094 values would be enough for a window if counted together, but each channel has only
  // 2047 frames, so the length must be judged per channel.
  EXPECT_FALSE(vardel::Process(std::vector<double>(std::size_t{2} * 2047), 2, 4, 0.5)
                   .ok());  // one window short
}

TEST(Library, FormatsByName) {
  struct Case {
    const char* container;
    const char* encoding;
    int32_t format;  // 0: refused
  };
  // Names match in either case, as "wav", "ogg" and "double" show. The refusals differ in reason:
  // FLAC and DOUBLE are both known but do not go together, while WAVE and PCM_12 are not names the
  // library knows.
  const std::vector<Case> cases = {
      {"WAV", "PCM_16", 0x010002},
      {"wav", "", 0x010007},
      {"FLAC", "", 0x170003},
      {"ogg", "", 0x200060},
      {"AIFF", "double", 0x020007},
      {"FLAC", "DOUBLE", 0},
      {"WAVE", "", 0},
      {"WAV", "PCM_12", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container) + " " + c.encoding);
    const vardel::Result<int32_t> format = vardel::FormatOf(c.container, c.encoding);
    EXPECT_EQ(format.ok() ? *format : 0, c.format);
    if (format.ok()) {
      const vardel::FormatNames names = vardel::NamesOf(*format);
      // The names must lead back to the same number, so what NamesOf returns can be given to
      // FormatOf again.
      EXPECT_EQ(vardel::FormatOf(names.container, names.encoding).value(), *format);
    }
  }
  const vardel::FormatNames names = vardel::NamesOf(0x010002);
  EXPECT_EQ(names.container_description, "WAV (Microsoft)");
  EXPECT_EQ(names.encoding_description, "Signed 16 bit PCM");
  EXPECT_EQ(vardel::NamesOf(0x7f0000).container, "");
  EXPECT_TRUE(vardel::CheckExtension("x.wav", 0x010002).ok());
  // An extension that names no container is let through; only one that names a different container
  // is refused, as x.flac is for a WAV format below.
  EXPECT_TRUE(vardel::CheckExtension("x.out", 0x010002).ok());
  EXPECT_TRUE(vardel::CheckExtension("X.FLAC", 0x170002).ok());
  EXPECT_FALSE(vardel::CheckExtension("x.flac", 0x010002).ok());
  EXPECT_EQ(vardel::ContainerForPath("a/b.Flac"), "FLAC");
  EXPECT_EQ(vardel::ContainerForPath("b.txt"), "");
}
// ------------------------------------------------ mean period

struct PeriodCase {
  std::string name;
  std::vector<double> row;
  // 0 stands for an unknown rate: the period in samples is still found, but there is no frequency.
  double samplerate;
  int64_t crossings;
  double period;  // NaN: none
  double hertz;   // NaN: none
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name for the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

// The phase is in whole turns, not radians: 0.1 starts the sine a tenth of a period in.
std::vector<double> Sine(std::size_t n, double period, double phase) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(2.0 * std::numbers::pi * (static_cast<double>(i) / period + phase));
  }
  return x;
}

class MeanPeriod : public ::testing::TestWithParam<PeriodCase> {};

// Against periods worked out by hand (the crossings placed by linear
// interpolation), and a sine's own period, which linear interpolation
// meets to within its curvature between two samples.
TEST_P(MeanPeriod, ComesFromTheZeroCrossings) {
  const PeriodCase& c = GetParam();
  const vardel::MeanPeriod p = vardel::MeanPeriodOf(c.row, c.samplerate);
  EXPECT_EQ(p.zero_crossings, c.crossings);
  // NaN needs its own branch: EXPECT_NEAR fails when either value is NaN, even when NaN is what
  // the case expects.
  if (std::isnan(c.period)) {
    EXPECT_TRUE(std::isnan(p.samples)) << p.samples;
  } else {
    EXPECT_NEAR(p.samples, c.period, 1e-9 * c.period);
  }
  if (std::isnan(c.hertz)) {
    EXPECT_TRUE(std::isnan(p.hertz)) << p.hertz;
  } else {
    EXPECT_NEAR(p.hertz, c.hertz, 1e-9 * c.hertz);
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The period is twice the mean gap between crossings, so one crossing gives none. For sine_20 the
// crossings fall at samples 8, 18 and so on to 1998, which makes 200 of them 10 apart: a period of
// 20, and 8000 / 20 = 400 Hz. They fall on samples, so the tight tolerance holds.
INSTANTIATE_TEST_SUITE_P(
    , MeanPeriod,
    ::testing::Values(PeriodCase{"empty", {}, 8000.0, 0, kNan, kNan},
                      PeriodCase{"zeros", std::vector<double>(64, 0.0), 8000.0, 0, kNan, kNan},
                      PeriodCase{"one_crossing", {1.0, 2.0, -1.0, -3.0}, 8000.0, 1, kNan, kNan},
                      // Crossings at 1.5 (1, 0, 0, -1: zeros passed over) and 4 (-1, 0, 1):
                      // a half period of 2.5.
                      PeriodCase{
                          "zeros_between", {1.0, 0.0, 0.0, -1.0, 0.0, 1.0}, 10.0, 2, 5.0, 2.0},
                      // 3 -> -1 crosses at 0.75, -1 -> 1 at 1.5, 1 -> -3 at 2.25.
                      PeriodCase{"interpolated", {3.0, -1.0, 1.0, -3.0}, 0.0, 3, 1.5, kNan},
                      PeriodCase{"nan_passed_over", {1.0, kNan, -1.0, kNan, 1.0}, 4.0, 2, 4.0, 1.0},
                      PeriodCase{"sine_20", Sine(2000, 20.0, 0.1), 8000.0, 200, 20.0, 400.0}));

// A suite name of its own, since GoogleTest does not let a plain TEST share a suite with the
// TEST_P fixture MeanPeriod.
TEST(MeanPeriodOfSine, IsItsPeriodToTheInterpolationsError) {
  // These periods are not whole numbers, so the crossings fall between samples at changing places
  // and the interpolation error shows. The tolerance is therefore a thousandth instead of 1e-9:
  // 0.0073 samples for the period of 7.3.
  for (const double period : {7.3, 41.0, 333.3}) {
    const vardel::MeanPeriod p = vardel::MeanPeriodOf(Sine(20000, period, 0.13), 44100.0);
    EXPECT_NEAR(p.samples, period, 1e-3 * period) << period;
    EXPECT_NEAR(p.hertz, 44100.0 / period, 1e-3 * 44100.0 / period) << period;
  }
}
