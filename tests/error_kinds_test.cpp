// Each fault is one kind, with the same facts, whichever public call meets
// it: a table of call x fault -> kind and a key fact, so that a call that
// wraps another's error, or words it as text, fails here.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "signals.hpp"
#include "vardel/output_folder.hpp"
#include "vardel/vardel.hpp"

namespace {

using vardel::ErrorKind;

// The error of a failed result; nothing for a call that succeeded.
template <typename T>
std::optional<vardel::Error> ErrorOf(const vardel::Result<T>& result) {
  // An empty optional is how the table later recognises a call that wrongly succeeded, so error()
  // is read only from a failed result.
  if (result.ok()) return std::nullopt;
  return result.error();
}

// What a failed call says; "(succeeded)" for one that did not fail.
template <typename T>
std::string TextOf(const vardel::Result<T>& result) {
  // The placeholder lets a text comparison fail with a readable message when the call did not
  // fail, instead of asking a good result for its error.
  return result.ok() ? "(succeeded)" : vardel::Describe(result.error());
}

// The fact a row names, as a number.
enum class Fact { none, count, needed, num_imf, sample, channel, error_number, no_detail, value };

// Widens whichever fact a row names to int64_t, so that one integer column in the table can hold a
// sample index, an errno or a count alike.
int64_t FactOf(const vardel::Error& error, Fact fact) {
  switch (fact) {
    // The row loop skips the comparison for this fact, so the zero is never checked.
    case Fact::none:
      return 0;
    case Fact::count:
      return error.count;
    case Fact::needed:
      return static_cast<int64_t>(error.needed);
    case Fact::num_imf:
      return error.num_imf;
    case Fact::sample:
      return error.sample;
    case Fact::channel:
      return error.channel;
    case Fact::error_number:
      return error.error_number;
    case Fact::no_detail:
      // A kind whose facts say it all carries no free text.
      return error.detail.empty() ? 1 : 0;
    case Fact::value:
      // The cast drops any fraction, so rows can only name whole values: a dither of -1.0 is
      // compared as -1.
      return static_cast<int64_t>(error.value);
  }
  return 0;
}

const char* FactName(Fact fact) {
  // Indexed by the enumerator's number, so the names must stay in the order of Fact. A fact added
  // in the middle of the enum needs its name at the same place here, and one added at the end
  // needs a name too, or the lookup runs past the array.
  static const char* const kNames[] = {"none",    "count",        "needed",    "num_imf", "sample",
                                       "channel", "error_number", "no_detail", "value"};
  return kNames[static_cast<int>(fact)];
}

// A signal one sample longer than the decomposer takes, never read: zero
// pages reserved, not committed, so that a call that checks the length
// first refuses it without touching it.
class TooLongSignal {
 public:
  // 2^29 + 1 = 536,870,913 samples. At 8 bytes each that is 4,294,967,304 bytes, just over 4 GiB,
  // so the product in Bytes() needs a 64-bit size_t.
  static constexpr std::size_t kSamples = (std::size_t{1} << 29) + 1;
  TooLongSignal() {
    void* map =
        mmap(nullptr, Bytes(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null. Keeping null for that case gives
    // the destructor, mapped() and samples() one common test.
    if (map != MAP_FAILED) map_ = map;
  }
  ~TooLongSignal() {
    // munmap must get the length that was mapped, which is why both calls take it from Bytes().
    if (map_ != nullptr) munmap(map_, Bytes());
  }
  // A copy would hold the same address, and the second destructor would unmap a range that is
  // already gone and may have been reused.
  TooLongSignal(const TooLongSignal&) = delete;
  TooLongSignal& operator=(const TooLongSignal&) = delete;
  bool mapped() const { return map_ != nullptr; }
  std::span<const double> samples() const {
    // Without a mapping the span is empty rather than a null pointer with a huge length.
    return {static_cast<const double*>(map_), map_ != nullptr ? kSamples : 0};
  }

 private:
  static std::size_t Bytes() { return kSamples * sizeof(double); }
  void* map_ = nullptr;
};

// One line of the table. The error is a copy taken when the row is built, and an empty one means
// that the call succeeded. Left at its default, fact limits the check to the kind, and value is
// then ignored.
struct Row {
  std::string call;
  std::string fault;
  std::optional<vardel::Error> error;
  ErrorKind kind;
  Fact fact = Fact::none;
  int64_t value = 0;
};

// Wraps bare samples as a signal for the calls that take one. The samples come by value and are
// moved in, so the vectors shared between rows stay intact.
vardel::Signal SignalOf(std::vector<double> samples, const std::string& path = "in.txt") {
  vardel::Signal signal;
  signal.path = path;
  signal.info = vardel::DoubleWavInfo();
  signal.samples = std::move(samples);
  return signal;
}

// Sweeps a single grid point, num_imf with 0.5, through a writer that accepts every output. The
// writer therefore never causes the failure: it comes from the signal, the number of IMFs or
// keep_going.
vardel::Result<std::vector<vardel::SweepRow>> SweepOf(const vardel::Signal& signal, int32_t num_imf,
                                                      std::function<bool()> keep_going = {}) {
  const std::vector<vardel::GridPoint> points{{num_imf, 0.5}};
  vardel::SweepOptions options;
  options.keep_going = std::move(keep_going);
  options.write = [](const vardel::GridOutput&) -> vardel::Result<bool> { return true; };
  return vardel::Sweep(signal, points, options);
}

// Every call runs while the table is being built, and the loop at the end only compares the stored
// errors. A new fault needs just a new row, plus a new Fact if no existing one tells it apart.
TEST(ErrorKinds, EachFaultIsOneKindWhicheverCallReportsIt) {
  const std::vector<double> x = vardel_test::TonesAndNoise(4096, 5);
  // One sample short of the 2048 that a window needs. It must still decompose, because Choose,
  // WindowExponents and Rebuild can only refuse a decomposition that exists.
  const std::vector<double> short_x(x.begin(), x.begin() + 2047);
  const vardel::Result<vardel::Decomposition> whole = vardel::Decompose(x, 5);
  const vardel::Result<vardel::Decomposition> short_d = vardel::Decompose(short_x, 5);
  vardel::DecomposeOptions no_input;
  no_input.keep_input = false;
  const vardel::Result<vardel::Decomposition> inputless = vardel::Decompose(x, 5, no_input);
  // The rows dereference all three results, so a failure has to end the test here.
  ASSERT_TRUE(whole.ok() && short_d.ok() && inputless.ok());
  const std::vector<int32_t> no_cuts;
  // One cut for each window of x, with the count asked of the library so that the list follows any
  // change in how windows are laid out.
  const std::vector<int32_t> whole_cuts(static_cast<std::size_t>(vardel::WindowCount(x.size())), 6);

  std::vector<double> infinite = x;
  // The position is distinctive because the rows check it: the error must name sample 1234,
  // counted from zero.
  infinite[1234] = std::numeric_limits<double>::infinity();
  std::vector<double> stereo_infinite(2 * x.size(), 0.25);
  // Samples are interleaved, so this is frame 1234 of the second channel, at index 2469. The rows
  // expect channel 2, which means that channels are counted from one. The negative sign covers the
  // other infinity.
  stereo_infinite[2 * 1234 + 1] = -std::numeric_limits<double>::infinity();
  std::vector<double> huge = x;
  // Finite, so it passes as a number, but above 2^960, which is about 9.7e288. It must be reported
  // as too large and not as infinite.
  huge[77] = 1e300;

  vardel::ChooseOptions stop;
  // Answers no the first time it is asked, so a call that consults it at all has to end as
  // cancelled.
  stop.keep_going = [] { return false; };
  vardel::DecomposeOptions stop_decomposing;
  stop_decomposing.progress = [](int32_t, int32_t, int32_t) { return false; };
  vardel::ChooseOptions long_fade;
  // The smallest length beyond the limit, so an off-by-one in the range check would let it through
  // and fail the row.
  long_fade.crossfade = vardel::kMaxCrossfade + 1;
  vardel::DecomposeOptions negative_dither;
  negative_dither.dither.rms = -1.0;
  // A full table of this many rows of 4096 doubles would take about 2^46 bytes, or 64 TiB, which
  // is what makes the out-of-memory rows fail.
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max();

  vardel_test::TempDir dir;
  const std::string missing = (dir / "missing.txt").string();
  // The parent folder is never created, so opening the file for writing fails with ENOENT.
  const std::string no_folder = (dir / "no" / "out.wav").string();
  // The temporary stream closes at the end of the statement, leaving a regular file. Using it as a
  // folder in a path gives ENOTDIR, where a missing folder gives ENOENT.
  std::ofstream(dir / "file") << "x";

  // A row checks one fact, so a fault with two facts worth checking takes two rows of the same
  // call, as with num_imf and no_detail for memory. In the HurstEmd row the range ends at IMF 6
  // while the decomposition holds 5, and the fact expected is the 5 held, not the 6 asked for. In
  // the rows about whole frames, 5 samples in 2 channels leave half a frame over.
  std::vector<Row> rows = {
      // A signal shorter than one window.
      {"Choose", "short", ErrorOf(vardel::Choose(*short_d, 0.5)), ErrorKind::too_short, Fact::count,
       2047},
      {"WindowExponents", "short", ErrorOf(vardel::WindowExponents(*short_d)), ErrorKind::too_short,
       Fact::count, 2047},
      {"Rebuild", "short", ErrorOf(vardel::Rebuild(*short_d, no_cuts)), ErrorKind::too_short,
       Fact::count, 2047},
      {"Process", "short", ErrorOf(vardel::Process(short_x, 1, 5, 0.5)), ErrorKind::too_short,
       Fact::count, 2047},
      {"CheckLength", "short", ErrorOf(vardel::CheckLength(short_x.size())), ErrorKind::too_short,
       Fact::needed, 2048},
      {"CheckSignal", "short", ErrorOf(vardel::CheckSignal(SignalOf(short_x), 5)),
       ErrorKind::too_short, Fact::count, 2047},
      {"CheckSweep", "short", ErrorOf(vardel::CheckSweep(SignalOf(short_x), 5)),
       ErrorKind::too_short, Fact::count, 2047},
      {"Sweep", "short", ErrorOf(SweepOf(SignalOf(short_x), 5)), ErrorKind::too_short, Fact::count,
       2047},

      // A negative number of IMFs.
      {"Decompose", "negative num_imf", ErrorOf(vardel::Decompose(x, -1)),
       ErrorKind::invalid_argument, Fact::num_imf, -1},
      {"Process", "negative num_imf", ErrorOf(vardel::Process(x, 1, -1, 0.5)),
       ErrorKind::invalid_argument, Fact::num_imf, -1},

      // More IMFs than the decomposition holds.
      {"Choose", "num_imf above the rows", ErrorOf(vardel::Choose(*whole, 0.5, 6)),
       ErrorKind::invalid_argument, Fact::num_imf, 6},
      {"WindowExponents", "num_imf above the rows", ErrorOf(vardel::WindowExponents(*whole, 6)),
       ErrorKind::invalid_argument, Fact::num_imf, 6},
      {"Rebuild", "num_imf above the rows", ErrorOf(vardel::Rebuild(*whole, whole_cuts, 6)),
       ErrorKind::invalid_argument, Fact::num_imf, 6},

      {"HurstEmd", "IMF range beyond the rows", ErrorOf(vardel::HurstEmd(*whole, 2, 6)),
       ErrorKind::invalid_argument, Fact::num_imf, 5},

      // An infinite sample.
      {"Decompose", "infinite sample", ErrorOf(vardel::Decompose(infinite, 4)),
       ErrorKind::infinite_sample, Fact::sample, 1234},
      {"Process", "infinite sample", ErrorOf(vardel::Process(infinite, 1, 4, 0.5)),
       ErrorKind::infinite_sample, Fact::sample, 1234},
      {"Process", "infinite sample, stereo", ErrorOf(vardel::Process(stereo_infinite, 2, 4, 0.5)),
       ErrorKind::infinite_sample, Fact::channel, 2},
      {"CheckSamples", "infinite sample, stereo",
       ErrorOf(vardel::CheckSamples(stereo_infinite, vardel::DoubleWavInfo(44100, 2))),
       ErrorKind::infinite_sample, Fact::channel, 2},
      {"CheckFinite", "infinite sample", ErrorOf(vardel::CheckFinite(SignalOf(infinite))),
       ErrorKind::infinite_sample, Fact::sample, 1234},
      {"CheckSignal", "infinite sample", ErrorOf(vardel::CheckSignal(SignalOf(infinite), 4)),
       ErrorKind::infinite_sample, Fact::sample, 1234},
      {"Sweep", "infinite sample", ErrorOf(SweepOf(SignalOf(infinite), 4)),
       ErrorKind::infinite_sample, Fact::sample, 1234},

      // A sample the decomposition's arithmetic would overflow on.
      {"Decompose", "sample above 2^960", ErrorOf(vardel::Decompose(huge, 4)),
       ErrorKind::sample_too_large, Fact::sample, 77},
      {"Process", "sample above 2^960", ErrorOf(vardel::Process(huge, 1, 4, 0.5)),
       ErrorKind::sample_too_large, Fact::sample, 77},

      // A table beyond memory: the counts, never a text.
      {"Decompose", "beyond memory", ErrorOf(vardel::Decompose(x, kMost)), ErrorKind::out_of_memory,
       Fact::num_imf, kMost},
      {"Process", "beyond memory", ErrorOf(vardel::Process(x, 1, kMost, 0.5)),
       ErrorKind::out_of_memory, Fact::num_imf, kMost},
      {"Sweep", "beyond memory", ErrorOf(SweepOf(SignalOf(x), kMost)), ErrorKind::out_of_memory,
       Fact::count, 4096},
      {"Decompose", "beyond memory, no text", ErrorOf(vardel::Decompose(x, kMost)),
       ErrorKind::out_of_memory, Fact::no_detail, 1},
      {"Process", "beyond memory, no text", ErrorOf(vardel::Process(x, 1, kMost, 0.5)),
       ErrorKind::out_of_memory, Fact::no_detail, 1},

      // The caller asked to stop: the kind alone.
      {"Decompose", "stopped", ErrorOf(vardel::Decompose(x, 5, stop_decomposing)),
       ErrorKind::cancelled, Fact::no_detail, 1},
      {"Choose", "stopped", ErrorOf(vardel::Choose(*whole, 0.5, 5, stop)), ErrorKind::cancelled,
       Fact::no_detail, 1},
      {"WindowExponents", "stopped", ErrorOf(vardel::WindowExponents(*whole, 5, stop)),
       ErrorKind::cancelled, Fact::no_detail, 1},
      {"Process", "stopped", ErrorOf(vardel::Process(x, 1, 5, 0.5, stop)), ErrorKind::cancelled,
       Fact::no_detail, 1},
      {"Sweep", "stopped", ErrorOf(SweepOf(SignalOf(x), 5, [] { return false; })),
       ErrorKind::cancelled, Fact::no_detail, 1},

      // An option out of range.
      {"Choose", "cross-fade too long", ErrorOf(vardel::Choose(*whole, 0.5, 5, long_fade)),
       ErrorKind::invalid_argument, Fact::value, vardel::kMaxCrossfade + 1},
      {"Rebuild", "cross-fade too long", ErrorOf(vardel::Rebuild(*whole, whole_cuts, 5, long_fade)),
       ErrorKind::invalid_argument, Fact::value, vardel::kMaxCrossfade + 1},
      {"Process", "cross-fade too long", ErrorOf(vardel::Process(x, 1, 5, 0.5, long_fade)),
       ErrorKind::invalid_argument, Fact::value, vardel::kMaxCrossfade + 1},
      {"Decompose", "negative dither", ErrorOf(vardel::Decompose(x, 5, negative_dither)),
       ErrorKind::invalid_argument, Fact::value, -1},
      {"Process", "no whole frames", ErrorOf(vardel::Process(std::span(x).first(5), 2, 4, 0.5)),
       ErrorKind::invalid_argument, Fact::count, 5},
      {"WriteSignal", "no whole frames",
       ErrorOf(
           vardel::WriteSignal(no_folder, std::span(x).first(5), vardel::DoubleWavInfo(44100, 2))),
       ErrorKind::invalid_argument, Fact::count, 5},

      // Fewer rows than a decomposition that kept no input.
      {"Choose", "fewer rows without the input", ErrorOf(vardel::Choose(*inputless, 0.5, 4)),
       ErrorKind::invalid_argument, Fact::num_imf, 4},
      {"WindowExponents", "fewer rows without the input",
       ErrorOf(vardel::WindowExponents(*inputless, 4)), ErrorKind::invalid_argument},
      {"Rebuild", "fewer rows without the input",
       ErrorOf(vardel::Rebuild(*inputless, whole_cuts, 4)), ErrorKind::invalid_argument},
      {"Removed", "without the input", ErrorOf(vardel::Removed(*inputless, x)),
       ErrorKind::invalid_argument},

      // Files.
      {"ReadSignal", "missing", ErrorOf(vardel::ReadSignal(missing)), ErrorKind::cannot_open,
       Fact::error_number, ENOENT},
      {"ReadSignal by content", "missing",
       ErrorOf(vardel::ReadSignal(missing, vardel::SoundRule::content)), ErrorKind::cannot_open,
       Fact::error_number, ENOENT},
      {"WriteSignal", "no folder",
       ErrorOf(vardel::WriteSignal(no_folder, x, vardel::DoubleWavInfo())), ErrorKind::cannot_write,
       Fact::error_number, ENOENT},
      {"OutputFile::Create", "no folder",
       ErrorOf(vardel::OutputFile::Create(no_folder, vardel::DoubleWavInfo())),
       ErrorKind::cannot_write, Fact::error_number, ENOENT},
      {"WriteDump", "no folder", ErrorOf(vardel::WriteDump(no_folder, x)), ErrorKind::cannot_write,
       Fact::error_number, ENOENT},
      {"OutputFolder::Create", "under a file",
       ErrorOf(vardel::OutputFolder::Create((dir / "file" / "out").string(), {"a.wav"})),
       ErrorKind::cannot_write, Fact::error_number, ENOTDIR},
  };

  // A signal longer than the decomposer takes, where the address space
  // holds the reservation.
  const TooLongSignal too_long;
  // The reservation can be refused, for instance under an address space limit. These rows are then
  // left out and the rest of the table is still checked.
  if (too_long.mapped()) {
    const auto samples = static_cast<int64_t>(TooLongSignal::kSamples);
    rows.push_back({"Decompose", "too long", ErrorOf(vardel::Decompose(too_long.samples(), 4)),
                    ErrorKind::too_long, Fact::count, samples});
    // For this kind needed carries the largest length allowed, 2^29 = 536,870,912, whereas for
    // too_short it carries the smallest, 2048.
    rows.push_back({"Decompose", "too long, the limit",
                    ErrorOf(vardel::Decompose(too_long.samples(), 4)), ErrorKind::too_long,
                    Fact::needed, samples - 1});
    rows.push_back({"Process", "too long", ErrorOf(vardel::Process(too_long.samples(), 1, 4, 0.5)),
                    ErrorKind::too_long, Fact::count, samples});
    rows.push_back({"CheckLength", "too long",
                    ErrorOf(vardel::CheckLength(TooLongSignal::kSamples)), ErrorKind::too_long,
                    Fact::count, samples});
    rows.push_back({"Process", "too long, the limit",
                    ErrorOf(vardel::Process(too_long.samples(), 1, 4, 0.5)), ErrorKind::too_long,
                    Fact::needed, samples - 1});
  }

  for (const Row& row : rows) {
    // Tested before the error is dereferenced. ADD_FAILURE with continue records the unexpected
    // success and lets the remaining rows run.
    if (!row.error) {
      ADD_FAILURE() << row.call << ", " << row.fault << ": the call succeeded";
      continue;
    }
    SCOPED_TRACE(row.call + ", " + row.fault + ": " + vardel::Describe(*row.error));
    // Compared as integers so that a failure prints two plain numbers; a scoped enum has no stream
    // output of its own.
    EXPECT_EQ(static_cast<int>(row.error->kind), static_cast<int>(row.kind));
    if (row.fact != Fact::none) {
      EXPECT_EQ(FactOf(*row.error, row.fact), row.value) << FactName(row.fact);
    }
  }
}

// A file that starts like a sound file and is no number: read by content,
// libsndfile's reason for refusing it is its detail; read by its path
// (".wav" decides), there is none to give.
TEST(ErrorKinds, ASoundLikeTextSaysWhyLibsndfileRefusedItWhenReadByContent) {
  vardel_test::TempDir dir;
  const std::string path = (dir / "cut.flac").string();
  // The length has to be given because the literal contains zero bytes: built from the pointer
  // alone, the string would end after "fLaC". The 12 is 4 letters, 3 zeros, the byte \x22 and the
  // 4 letters of "junk". The escape stops there because j is not a hex digit.
  std::ofstream(path, std::ios::binary) << std::string("fLaC\0\0\0\x22junk", 12);
  const vardel::Result<vardel::Signal> by_content =
      vardel::ReadSignal(path, vardel::SoundRule::content);
  const vardel::Result<vardel::Signal> by_path = vardel::ReadSignal(path);
  ASSERT_FALSE(by_content);
  ASSERT_FALSE(by_path);
  // Both ways of reading must agree on the kind, the format and the line; only the detail checked
  // below may differ.
  for (const vardel::Error& error : {by_content.error(), by_path.error()}) {
    EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(ErrorKind::not_a_number));
    EXPECT_EQ(error.sound_format, "FLAC");
    EXPECT_EQ(error.line, 1);
  }
  const std::string& reason = by_content.error().detail;
  EXPECT_FALSE(reason.empty());
  // Looks for the reason inside the full sentence, so the test holds whatever words the installed
  // libsndfile uses.
  EXPECT_NE(vardel::Describe(by_content.error()).find("but libsndfile cannot read it: " + reason),
            std::string::npos)
      << vardel::Describe(by_content.error());
  EXPECT_EQ(by_path.error().detail, "");
}

// The calls that report one fault say it in the same words, made from the
// facts by Describe.
TEST(ErrorKinds, OneFaultHasOneTextWhicheverCallReportsIt) {
  // A 2047-sample signal still decomposes, so the one vector can feed both the calls that take a
  // decomposition and those that take samples or a length.
  const std::vector<double> x = vardel_test::TonesAndNoise(2047, 3);
  const vardel::Result<vardel::Decomposition> d = vardel::Decompose(x, 4);
  ASSERT_TRUE(d.ok());
  const std::vector<int32_t> no_cuts;
  // The two numbers are the count and needed facts that the table checks for too_short. A change
  // to the wording in Describe has to be repeated here.
  const std::string text = "signal has 2047 samples; at least 2048 are needed for one window";
  EXPECT_EQ(TextOf(vardel::Choose(*d, 0.5)), text);
  EXPECT_EQ(TextOf(vardel::WindowExponents(*d)), text);
  EXPECT_EQ(TextOf(vardel::Rebuild(*d, no_cuts)), text);
  EXPECT_EQ(TextOf(vardel::Process(x, 1, 4, 0.5)), text);
  EXPECT_EQ(TextOf(vardel::CheckLength(x.size())), text);
}

}  // namespace
