// Whole runs of the built program, each in a scratch working directory with
// real files, as a user would start them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver/stage_texts.hpp"
#include "driver_support.hpp"
#include "driver_texts.hpp"
#include "golden.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::AsText;
using vardel_test::BitsEqual;
using vardel_test::Listing;
using vardel_test::ProcessResult;
using vardel_test::ReadText;
using vardel_test::RunVardelBinary;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
using vardel_test::WriteSoundFixture;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

const std::string& kUsage = vardel_test::kUsageText;
const std::string& kWrongCount = vardel_test::kWrongCountText;

// The two lines a run prints once the dump is written and before it processes anything, with the
// paths as typed. Tests use them to tell how far a refused run got.
std::string Announcement(const std::string& in, const std::string& out) {
  return "Arquivo de entrada: " + in + "\nArquivo de saida: " + out + "\n";
}

// Reads through the library's own reader and drops its messages with the local streams. A file
// that cannot be read gives an empty optional, so callers assert on it before they look inside.
std::optional<SignalBuffer> ReadBack(const fs::path& path) {
  std::ostringstream out;
  std::ostringstream err;
  return ReadSignal(path.string(), out, err);
}

// What the dump of `samples` holds, from the C library's own "%lf".
std::string DumpOf(const std::vector<double>& samples) {
  // The blank before the newline is part of the format, so 0.5 becomes "0.500000 \n".
  return vardel_test::FormatEach(samples, "%lf \n");
}

// The test for an empty text is needed: size() - 1 would wrap around to npos, which is also what
// find returns there, and the comparison would hold.
bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

// A folder holding a 4096-sample text input, in.txt.
struct TextRun {
  TempDir dir;
  // Members are initialised before the constructor body runs, so the folder and the samples both
  // exist when the file is written. 4096 samples make three overlapping windows, starting at 0,
  // 1024 and 2048.
  std::vector<double> input = TestSignal(4096);
  TextRun() { WriteFile(dir / "in.txt", AsText(input)); }
};

// ------------------------------------------------ runs that never start

struct NoRunCase {
  std::string name;
  // The program name is left out, as in the test's name for the counts.
  std::vector<std::string> args;
  // Usage and wrong-count runs end with 0, and runs refused for their input or a number end with
  // 1.
  int status;
  std::string out;  // exact standard output
  bool err_line;    // one line on standard error, else nothing
};
void PrintTo(const NoRunCase& c, std::ostream* os) { *os << c.name; }

class RunThatNeverStarts : public ::testing::TestWithParam<NoRunCase> {};

TEST_P(RunThatNeverStarts, WritesNoFileAtAll) {
  const NoRunCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "bad.txt", "0.5 0.25\n1,5\n");
  fs::create_directory(dir / "folder");
  // Taken after the fixtures are made and before the run, so the comparison at the end shows a
  // dump, an output or a temporary file left behind.
  const Names before = Listing(dir.path());
  // The program runs inside the folder, so the relative names resolve there and a dump would land
  // there too.
  const ProcessResult run = RunVardelBinary(c.args, dir.path());
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  if (c.err_line) {
    EXPECT_TRUE(OneLine(run.err)) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(Listing(dir.path()), before);
}

// An input that cannot be opened is reported on standard output with nothing on standard error; a
// bad number is the reverse. 4294967300 is 2^32 + 4, which would pass as 4 if it were cut to 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    , RunThatNeverStarts,
    ::testing::Values(
        NoRunCase{"no_arguments", {}, 0, kUsage, false},
        NoRunCase{"one_argument", {"in.txt"}, 0, kWrongCount, false},
        NoRunCase{"three_arguments", {"in.txt", "out.wav", "4"}, 0, kWrongCount, false},
        NoRunCase{
            "six_arguments", {"in.txt", "out.wav", "4", "1", "off", "x"}, 0, kWrongCount, false},
        NoRunCase{"missing_text",
                  {"missing.txt", "out.wav", "4", "1"},
                  1,
                  "Not able to open input file missing.txt.\n",
                  false},
        NoRunCase{"missing_sound",
                  {"missing.wav", "out.wav", "4", "1"},
                  1,
                  "Not able to open input file missing.wav.\n",
                  false},
        NoRunCase{"text_sound_path",
                  {"in.txt.wav", "out.wav", "4", "1"},
                  1,
                  "Not able to open input file in.txt.wav.\n",
                  false},
        NoRunCase{"folder_as_text",
                  {"folder", "out.wav", "4", "1"},
                  1,
                  "Not able to open input file folder.\n",
                  false},
        NoRunCase{"negative_num_imf", {"in.txt", "out.wav", "-1", "1"}, 1, "", true},
        NoRunCase{"num_imf_beyond_32_bits", {"in.txt", "out.wav", "4294967300", "1"}, 1, "", true},
        NoRunCase{"token_not_a_number", {"bad.txt", "out.wav", "4", "1"}, 1, "", true}));

TEST(RunThatNeverStartsText, TheTokenRefusalNamesFileLineAndToken) {
  TempDir dir;
  WriteFile(dir / "bad.txt", "0.5 0.25\n1,5\n");
  const ProcessResult run = RunVardelBinary({"bad.txt", "out.wav", "4", "1"}, dir.path());
  EXPECT_EQ(run.err, "Vardel: bad.txt: line 2: \",5\" is not a number\n");
}

// ------------------------------------------------ the shared exact runs

TEST(ExactRuns, MatchStandardOutputAndOutputSamplesBitForBit) {
  VARDEL_REQUIRE_GOLDEN("runs/cases.tsv");
  const fs::path runs = vardel_test::GoldenDir() / "runs";
  const auto cases = vardel_test::ReadCases(runs / "cases.tsv");
  // Without this check an empty case list would skip the loop and pass.
  ASSERT_FALSE(cases.empty());
  // Each row holds the case's name, its input file and the remaining arguments. The name also
  // leads to the expected .stdout and .output.f64 files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    TempDir dir;
    // The input gets the same fixed name in each case, because the program prints the path and the
    // output is compared in full.
    fs::copy_file(runs / c[1], dir / "in.txt");
    std::vector<std::string> args{"in.txt", "out.wav"};
    std::istringstream rest(c[2]);
    // The arguments are split at white space, so a row cannot express an empty argument or one
    // with a blank in it.
    for (std::string word; rest >> word;) args.push_back(word);
    const ProcessResult run = RunVardelBinary(args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, ReadText(runs / (c[0] + ".stdout")));

    const std::optional<SignalBuffer> output = ReadBack(dir / "out.wav");
    ASSERT_TRUE(output);
    EXPECT_TRUE(BitsEqual(vardel_test::ReadF64(runs / (c[0] + ".output.f64")), output->samples));
    // A text input has no sound format to hand on, so the output falls back to a mono WAV of
    // doubles at 44100 Hz.
    EXPECT_EQ(output->description.format, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    EXPECT_EQ(output->description.samplerate, 44100);
    EXPECT_EQ(output->description.channels, 1);

    // The dump, from an independent reading of the input's numbers.
    std::vector<double> input;
    std::istringstream numbers(ReadText(dir / "in.txt"));
    // strtod is used on each word here instead of the program's reader, so that an error in that
    // reader cannot hide in both sides of the comparison.
    for (std::string word; numbers >> word;) input.push_back(std::strtod(word.c_str(), nullptr));
    EXPECT_EQ(ReadText(dir / "arquivo.dat"), DumpOf(input));
    // The whole listing is compared, which also rules out leftover temporary files.
    EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt", "out.wav"}));
  }
}

// ------------------------------------------------------- sound formats

struct SoundCase {
  // Also the file name of the input, so its suffix has to suit the format.
  std::string name;
  int format;
  int channels;
  int samplerate;
};
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SoundRun : public ::testing::TestWithParam<SoundCase> {};

// The format goes from the input's description to the output's. The samples of the output are not
// compared here, just the description and the dump.
TEST_P(SoundRun, OutputKeepsContainerEncodingRateChannelsAndFrames) {
  const SoundCase& c = GetParam();
  TempDir dir;
  std::vector<std::vector<double>> channels;
  channels.reserve(static_cast<std::size_t>(c.channels));
  for (int ch = 0; ch < c.channels; ++ch) channels.push_back(TestSignal(4096, ch));
  WriteSoundFixture(dir / c.name, InterleaveChannels(channels),
                    {.format = c.format, .samplerate = c.samplerate, .channels = c.channels});

  // The output's name plays no part in its format: a FLAC input gives a
  // FLAC out.wav.
  const ProcessResult run = RunVardelBinary({c.name, "out.wav", "4", "0.5", "off"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected_out = Announcement(c.name, "out.wav");
  // A quiet run prints one closing line for each channel, so stereo expects two of them after the
  // announcement.
  for (int ch = 0; ch < c.channels; ++ch) expected_out += "### FIM ###\n";
  EXPECT_EQ(run.out, expected_out);

  // The input is read back instead of taken from the generated channels, because an integer
  // encoding rounds the samples and the dump shows the values as read.
  const std::optional<SignalBuffer> input = ReadBack(dir / c.name);
  const std::optional<SignalBuffer> result = ReadBack(dir / "out.wav");
  ASSERT_TRUE(input && result);
  EXPECT_EQ(result->description.format, c.format);
  EXPECT_EQ(result->description.samplerate, c.samplerate);
  EXPECT_EQ(result->description.channels, c.channels);
  // Frames count one sample from each channel, so the stereo case still has 4096 frames although
  // it holds 8192 samples.
  EXPECT_EQ(result->description.frames, 4096);
  EXPECT_EQ(ReadText(dir / "arquivo.dat"), DumpOf(input->samples));
}

// The sample rates differ from row to row, and mostly from the 44100 Hz that text inputs get, so a
// fixed rate in the output would show. "x.wav.flac" has both suffixes in its name, and its output
// is FLAC.
INSTANTIATE_TEST_SUITE_P(
    , SoundRun,
    ::testing::Values(SoundCase{"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100},
                      SoundCase{"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 48000},
                      SoundCase{"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050},
                      SoundCase{"x.wav.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16000},
                      SoundCase{"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000}));

// Each channel is a signal of its own: the output and the console are what
// the processing stage gives for the channels one after the other.
TEST(MultichannelRun, ProcessesEachChannelOnItsOwnInChannelOrder) {
  TempDir dir;
  std::vector<double> interleaved(std::size_t{3} * 4096);
  for (int ch = 0; ch < 3; ++ch) {
    const std::vector<double> channel = TestSignal(4096, ch);
    // Sample i of channel ch lies at 3 * i + ch, so sample 2 of channel 1 is at 7. The factors
    // 0.3, 0.6 and 0.9 give the channels different levels.
    for (std::size_t i = 0; i < 4096; ++i) interleaved[3 * i + ch] = (ch + 1) * 0.3 * channel[i];
  }
  WriteSoundFixture(dir / "three.wav", interleaved, {.channels = 3});

  const ProcessResult run = RunVardelBinary({"three.wav", "out.wav", "5", "0.5"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  // One stream collects the text of all three calls, so the comparison below also checks the order
  // of the channels.
  std::ostringstream console;
  std::vector<std::vector<double>> channels = SplitChannels(interleaved, 3);
  for (auto& channel : channels) {
    // The arguments mirror the command line above: 5, 0.5, and true because leaving out the fifth
    // argument keeps the run verbose. They have to change together.
    vardel::Result<std::vector<double>> rebuilt = RebuildSignal(channel, 5, 0.5, true, console);
    ASSERT_TRUE(rebuilt.ok());
    // Each channel is replaced by its rebuilt signal, so the vector can be interleaved again for
    // the comparison.
    channel = *rebuilt;
  }
  EXPECT_EQ(run.out, Announcement("three.wav", "out.wav") + console.str());
  const std::optional<SignalBuffer> output = ReadBack(dir / "out.wav");
  ASSERT_TRUE(output);
  EXPECT_TRUE(BitsEqual(InterleaveChannels(channels), output->samples));
  EXPECT_EQ(output->description.channels, 3);
  EXPECT_EQ(ReadText(dir / "arquivo.dat"), DumpOf(interleaved));  // file order
}

// --------------------------------------------------- files a run writes

TEST(DumpOfSound, ShowsTheLibrarysDoublesNotTheStoredIntegers) {
  TempDir dir;
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  info.channels = 1;
  info.samplerate = 8000;
  // For writing, sf_open takes the format, channels and sample rate from info, so they have to be
  // set before this call.
  SNDFILE* file = sf_open((dir / "codes.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // The library scales 16-bit codes by 32768: 16384 gives 0.5, -32768 gives -1, 1 gives 0.0000305,
  // shown as 0.000031, and 32767 gives 0.999969.
  const short codes[] = {16384, -32768, 1, 32767};
  sf_writef_short(file, codes, 4);
  // Closing completes the file, so it has to come before the program reads it.
  sf_close(file);
  const ProcessResult run = RunVardelBinary({"codes.wav", "out.wav", "4", "1"}, dir.path());
  EXPECT_EQ(ReadText(dir / "arquivo.dat"), "0.500000 \n-1.000000 \n0.000031 \n0.999969 \n");
  EXPECT_EQ(run.status, 1);  // four samples are too few to process
}

// The second input has just three samples, so its run is refused for its length, but only after
// the dump is written. The exact text shows that nothing of the first run's 4096 lines remains.
TEST(DumpOfText, ASecondRunReplacesTheFirstRunsDump) {
  TextRun first;
  ASSERT_EQ(RunVardelBinary({"in.txt", "out.wav", "4", "1", "off"}, first.dir.path()).status, 0);
  WriteFile(first.dir / "other.txt", "1 2 3\n");
  RunVardelBinary({"other.txt", "out2.wav", "4", "1", "off"}, first.dir.path());
  EXPECT_EQ(ReadText(first.dir / "arquivo.dat"), "1.000000 \n2.000000 \n3.000000 \n");
}

struct ShortCase {
  std::string name;
  std::string contents;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

// An empty or blank text is a valid input with no samples, not a file that cannot be opened, so it
// takes the same way as 2047 samples, one short of a window.
class ShortSignal : public ::testing::TestWithParam<ShortCase> {};

// Too few samples for one window: refused after the dump and the
// announcement, and no output is left behind.
TEST_P(ShortSignal, IsRefusedAfterTheAnnouncement) {
  TempDir dir;
  WriteFile(dir / "in.txt", GetParam().contents);
  const ProcessResult run = RunVardelBinary({"in.txt", "out.wav", "4", "1"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Announcement("in.txt", "out.wav"));
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  // The message has to name the input file, as that is where the missing samples are.
  EXPECT_NE(run.err.find("in.txt"), std::string::npos) << run.err;
  // The dump stays although the run is refused, since it was written earlier.
  EXPECT_EQ(Listing(dir.path()), (Names{"arquivo.dat", "in.txt"}));
}

INSTANTIATE_TEST_SUITE_P(, ShortSignal,
                         ::testing::Values(ShortCase{"empty", ""}, ShortCase{"blank", " \n\n"},
                                           ShortCase{"samples_2047", AsText(TestSignal(2047))}));

// A mistyped number runs with the value the conversion gives, exactly as
// that value typed whole does: the same standard output, byte for byte, the
// same status and output file, and one warning line on standard error.
struct MistypedCase {
  std::string name;
  std::vector<std::string> mistyped;  // num_IMF, Hurst_threshold, verbose as typed
  std::vector<std::string> meant;     // the values they are read as, typed whole
  std::string warning;
};
void PrintTo(const MistypedCase& c, std::ostream* os) { *os << c.name; }

class MistypedNumber : public ::testing::TestWithParam<MistypedCase> {};

// Each run gets a folder of its own, because both write out.wav and arquivo.dat and would
// otherwise replace each other's files.
TEST_P(MistypedNumber, RunsAsItsValueWithOneWarning) {
  const MistypedCase& c = GetParam();
  TextRun mistyped;
  TextRun meant;
  std::vector<std::string> args{"in.txt", "out.wav"};
  args.insert(args.end(), c.mistyped.begin(), c.mistyped.end());
  const ProcessResult warned = RunVardelBinary(args, mistyped.dir.path());
  // The assignment drops the mistyped arguments before the whole ones are added.
  args = {"in.txt", "out.wav"};
  args.insert(args.end(), c.meant.begin(), c.meant.end());
  const ProcessResult plain = RunVardelBinary(args, meant.dir.path());
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(warned.err, "Vardel: warning: " + c.warning + "\n");
  EXPECT_EQ(warned.status, plain.status);
  EXPECT_EQ(warned.out, plain.out);
  // The samples, not the bytes: the header's peak chunk holds the time of writing.
  const std::optional<SignalBuffer> warned_output = ReadBack(mistyped.dir / "out.wav");
  const std::optional<SignalBuffer> plain_output = ReadBack(meant.dir / "out.wav");
  ASSERT_TRUE(warned_output && plain_output);
  EXPECT_TRUE(BitsEqual(plain_output->samples, warned_output->samples));
  // The dump has no header, so here the bytes can be compared directly.
  EXPECT_EQ(ReadText(mistyped.dir / "arquivo.dat"), ReadText(meant.dir / "arquivo.dat"));
}

// "eight" is read as 0, and a count of zero still gives a full run, not a refusal. The comma row
// is the one whose warning carries the hint about the separator.
INSTANTIATE_TEST_SUITE_P(
    , MistypedNumber,
    ::testing::Values(
        MistypedCase{"decimal_comma",
                     {"8", "0,5"},
                     {"8", "0"},
                     "Hurst_threshold \"0,5\" is not a number as a whole; it was read as 0 (the "
                     "decimal separator is '.')"},
        MistypedCase{"count_in_words",
                     {"eight", "0.5", "off"},
                     {"0", "0.5", "off"},
                     "num_IMF \"eight\" is not a number as a whole; it was read as 0"},
        MistypedCase{"fractional_count",
                     {"5.5", "0.4"},
                     {"5", "0.4"},
                     "num_IMF \"5.5\" is not a number as a whole; it was read as 5"}));

// This works only if the input has been read in full before the output takes its place. Both ways
// of reading are tried, first from text and then from sound.
TEST(OutputPath, MayBeTheInputItself) {
  TextRun run;
  const ProcessResult text = RunVardelBinary({"in.txt", "in.txt", "4", "1", "off"}, run.dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  // The first run left sound data under a .txt name, so the file gets a sound suffix before it is
  // read again.
  fs::rename(run.dir / "in.txt", run.dir / "in.wav");  // now a double WAV
  const ProcessResult sound =
      RunVardelBinary({"in.wav", "in.wav", "4", "1", "off"}, run.dir.path());
  ASSERT_EQ(sound.status, 0) << sound.err;
  const std::optional<SignalBuffer> output = ReadBack(run.dir / "in.wav");
  ASSERT_TRUE(output);
  // The length has to survive both runs; an input cut off by its own output would have fewer
  // samples.
  EXPECT_EQ(output->samples.size(), 4096u);
  EXPECT_EQ(Listing(run.dir.path()), (Names{"arquivo.dat", "in.wav"}));
}

// The announcement and the dump are already there when the output's folder turns out to be
// missing, but the long decomposition has not begun.
TEST(OutputPath, ThatCannotBeCreatedIsReportedBeforeTheProcessing) {
  TextRun run;
  const ProcessResult result =
      RunVardelBinary({"in.txt", "missing/out.wav", "4", "1"}, run.dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Announcement("in.txt", "missing/out.wav"));  // no progress text
  EXPECT_EQ(result.err,
            "Vardel: missing/out.wav: cannot create a file in its folder: "
            "No such file or directory\n");
  EXPECT_EQ(Listing(run.dir.path()), (Names{"arquivo.dat", "in.txt"}));
}

// The dump is a link to /dev/null, which the run replaces rather than
// writes through: the new dump, a regular file, meets the file-size limit
// part way, and the link stays as it was.
TEST(DumpPath, ThatCannotBeFullyWrittenKeepsThePreviousOne) {
  TextRun run;
  // An earlier result under the output's name shows whether the failed run touches it.
  WriteFile(run.dir / "out.wav", "an older file");
  fs::create_symlink("/dev/null", run.dir / "arquivo.dat");
  // Each dump line has at least ten characters, as in "0.000000 \n", so 4096 samples need at least
  // 40960 bytes and the limit of 16384 is met part way. in.txt is written by the test itself and
  // does not fall under the limit.
  const ProcessResult result =
      RunVardelBinary({"in.txt", "out.wav", "4", "1", "off"}, run.dir.path(),
                      {.file_size = 16384, .address_space = std::nullopt, .timeout_seconds = 120});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Passing the limit raises SIGXFSZ, which by default ends the process. A message and status 1
  // mean that the write came back with an error instead.
  EXPECT_EQ(result.err, "Vardel: arquivo.dat: cannot write the dump: File too large\n");
  EXPECT_EQ(ReadText(run.dir / "out.wav"), "an older file");
  // read_symlink fails on anything but a link, so this also shows that no regular file took its
  // place.
  EXPECT_EQ(fs::read_symlink(run.dir / "arquivo.dat"), "/dev/null");
  EXPECT_EQ(Listing(run.dir.path()), (Names{"arquivo.dat", "in.txt", "out.wav"}));
}

struct DumpTrap {
  std::string name;
  // The part of the message after "arquivo.dat: ", without the newline.
  std::string reason;
  // Sets up the obstacle at the dump's path before the run. A plain function pointer is enough, as
  // the lambdas in the table capture nothing.
  void (*prepare)(const fs::path& dump);
};
void PrintTo(const DumpTrap& c, std::ostream* os) { *os << c.name; }

class DumpFailure : public ::testing::TestWithParam<DumpTrap> {};

// The dump is written before the announcement, so a failure there leaves standard output empty and
// creates no output file.
TEST_P(DumpFailure, StopsTheRunBeforeTheAnnouncement) {
  TextRun run;
  GetParam().prepare(run.dir / "arquivo.dat");
  const ProcessResult result = RunVardelBinary({"in.txt", "out.wav", "4", "1"}, run.dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Vardel: arquivo.dat: " + GetParam().reason + "\n");
  EXPECT_FALSE(fs::exists(run.dir / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    , DumpFailure,
    ::testing::Values(DumpTrap{"a_folder", "cannot create the dump: Is a directory",
                               [](const fs::path& dump) { fs::create_directory(dump); }},
                      DumpTrap{"a_named_pipe", "cannot create the dump: it is not a regular file",
                               [](const fs::path& dump) {
                                 // Opening a named pipe for writing waits for a reader, and here
                                 // there is none, so the run has to refuse the pipe instead of
                                 // hanging. The assertion may stand in this lambda because it
                                 // returns nothing.
                                 ASSERT_EQ(::mknod(dump.c_str(), S_IFIFO | 0600, 0), 0);
                               }}));

// ------------------------------------------------------------ limits

// 40,000 IMFs of 4096 samples need 1.3 GB; under a 1 GiB address space the
// run is refused with the figures before the decomposition, not aborted.
TEST(Memory, ATableBeyondTheAddressSpaceIsRefusedWithTheFigures) {
  if (vardel_test::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory at start-up, so the "
                    "program cannot run under an address-space limit";
  }
  TextRun run;
  // 40000 times 4096 doubles of 8 bytes are 1,310,720,000 bytes, more than the 1,073,741,824 that
  // 2^30 allows for the whole process.
  const ProcessResult result = RunVardelBinary(
      {"in.txt", "out.wav", "40000", "1"}, run.dir.path(),
      {.file_size = std::nullopt, .address_space = uint64_t{1} << 30, .timeout_seconds = 120});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Announcement("in.txt", "out.wav"));
  EXPECT_TRUE(OneLine(result.err)) << result.err;
  // rfind from position 0 can match only at the start, so 0 means the text begins this way. The
  // figure after the comma depends on the system and is left open.
  EXPECT_EQ(result.err.rfind("Vardel: in.txt: not enough memory for 40000 IMFs of 4096 samples: "
                             "about 1.3 GB needed, ",
                             0),
            0u)
      << result.err;
  // The refusal comes after the dump, and no output file or temporary file remains.
  EXPECT_EQ(Listing(run.dir.path()), (Names{"arquivo.dat", "in.txt"}));
}

}  // namespace
