// vardel-sweep: its command line, and every combination of a grid against
// separate runs of Vardel.
#include "sweep/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "result_checks.hpp"
#include "signal_io/signal_files.hpp"
#include "signals.hpp"
#include "sound_fixture.hpp"
#include "vardel/vardel.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::TempDir;

// Result of one in-process parse: the command together with the text the parser wrote to its
// output and error streams, so a test can check both the decision and the wording.
struct Parsed {
  SweepCommand command;
  std::string out;
  std::string err;
};

// Runs the command-line parser without starting the program. The words are taken by value because
// the program name is put in front, as in a real argument vector.
Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vardel-sweep");
  std::vector<const char*> argv;
  argv.reserve(words.size());
  // The pointers refer to the strings inside words, so words must not be changed or destroyed
  // before the parser returns. That is why the program name is inserted before this loop.
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // Both texts start empty here and are filled from the streams once the parser has written to
  // them.
  Parsed parsed{ParseSweepCommand(argv, out, err), {}, {}};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// Covers the two ways to give an option, its value as the next word and its value after an equals
// sign, with the positional arguments last.
TEST(SweepCommandLine, ReadsListsAndOptions) {
  const Parsed p = Parse({"--num-imf", "6,8,10,8", "--threshold=0.3,0.5,0.50,nan,-0,0", "--threads",
                          "2", "in.wav", "out"});
  ASSERT_TRUE(p.command.settings) << p.err;
  const SweepSettings& s = *p.command.settings;
  // The second 8 is dropped and the order of first appearance is kept, so 6,8,10,8 becomes 6, 8,
  // 10.
  EXPECT_EQ(s.num_imfs, (std::vector<int32_t>{6, 8, 10}));
  ASSERT_EQ(s.thresholds.size(), 5u);  // 0.50 repeats 0.5; -0 and 0 stay apart
  // Compared as text because comparing the doubles would not do: NaN is unequal to itself, and -0
  // equals 0, so a lost sign would go unnoticed.
  EXPECT_EQ(vardel::ThresholdText(s.thresholds[1]), "0.5");
  EXPECT_EQ(vardel::ThresholdText(s.thresholds[2]), "nan");
  EXPECT_EQ(vardel::ThresholdText(s.thresholds[3]), "-0");
  EXPECT_EQ(s.threads, 2);
  EXPECT_EQ(s.input_file, "in.wav");
  EXPECT_EQ(s.output_dir, "out");
  EXPECT_EQ(p.err, "");
}

TEST(SweepCommandLine, ReadsTheOptionsThatChangeTheResult) {
  const Parsed p = Parse({"--num-imf", "6", "--threshold", "0.5", "--dither", "1e-3", "--seed=42",
                          "--crossfade", "256", "--drop-residue", "in.wav", "out"});
  ASSERT_TRUE(p.command.settings) << p.err;
  const vardel::MethodOptions& m = p.command.settings->method;
  EXPECT_EQ(m.dither.rms, 1e-3);
  EXPECT_EQ(m.dither.seed, 42u);
  EXPECT_EQ(m.crossfade, 256);
  EXPECT_FALSE(m.keep_residue);
  const Parsed plain = Parse({"--num-imf", "6", "--threshold", "0.5", "in.wav", "out"});
  ASSERT_TRUE(plain.command.settings);
  EXPECT_TRUE(plain.command.settings->method.off());
  struct Case {
    std::vector<std::string> words;
    std::string err_start;
  };
  const std::vector<Case> refused = {
      {{"--dither", "-1"}, "vardel-sweep: dither -1 is no rms of noise"},
      {{"--dither", "nan"}, "vardel-sweep: dither nan is no rms of noise"},
      {{"--dither", "0.1,0.2"}, "vardel-sweep: --dither \"0.1,0.2\" is not a number"},
      {{"--seed", "-1"}, "vardel-sweep: --seed \"-1\" is not a seed"},
      {{"--seed", "18446744073709551616"}, "vardel-sweep: --seed \"18446744073709551616\""},
      {{"--crossfade", "1025"}, "vardel-sweep: cross-fade 1025 is not within 0 .. 1024"},
      {{"--crossfade", "x"}, "vardel-sweep: --crossfade \"x\" is not a count of samples"},
      {{"--drop-residue=yes"}, "vardel-sweep: --drop-residue takes no value"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> words = {"--num-imf", "6", "--threshold", "0.5"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.insert(words.end(), {"in.wav", "out"});
    const Parsed r = Parse(words);
    EXPECT_FALSE(r.command.settings) << c.words[0];
    EXPECT_EQ(r.command.exit_status, 2);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
}

TEST(SweepCommandLine, NamesFilesAfterTheCombinationAndTheInputsFormat) {
  EXPECT_EQ(vardel::GridFileName(8, 0.5, "speech.wav"), "k8_t0.5.wav");
  // The last extension decides: the ".wav" in the middle of the name does not make the output a
  // WAV file.
  EXPECT_EQ(vardel::GridFileName(8, 0.5, "d/take.wav.flac"), "k8_t0.5.flac");
  EXPECT_EQ(vardel::GridFileName(6, 1e-5, "numbers.txt"), "k6_t1e-05.wav");  // a double WAV
  EXPECT_EQ(vardel::GridFileName(10, 0.7, "in.wav/take"), "k10_t0.7.wav");
  EXPECT_EQ(vardel::GridFileName(0, -std::numeric_limits<double>::infinity(), "x.wav"),
            "k0_t-inf.wav");
}

TEST(SweepCommandLine, HelpVersionAndRefusals) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err_start;  // empty: nothing on standard error
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{}, 2, "vardel-sweep: --num-imf is missing"},
      {{"--num-imf", "6", "in", "out"}, 2, "vardel-sweep: --threshold is missing"},
      {{"--num-imf", "6,-1", "--threshold", "1", "in", "out"},
       2,
       "vardel-sweep: --num-imf \"-1\" is not a number of IMFs"},
      {{"--num-imf", "6,", "--threshold", "1", "in", "out"},
       2,
       "vardel-sweep: --num-imf \"\" is not a number of IMFs"},
      {{"--num-imf", "99999999999", "--threshold", "1", "in", "out"},
       2,
       "vardel-sweep: --num-imf \"99999999999\""},
      {{"--num-imf", "6", "--threshold", "0.5x", "in", "out"},
       2,
       "vardel-sweep: --threshold \"0.5x\" is not a number"},
      // Two whole numbers are one threshold written with a decimal comma as
      // much as two thresholds: refused, with both readings and how to write each.
      {{"--num-imf", "6", "--threshold", "0,5", "in", "out"},
       2,
       "vardel-sweep: --threshold \"0,5\" is ambiguous: the thresholds 0 and 5, or 0.5 with a "
       "decimal comma; write 0.5 for one threshold, or 0.0,5 for two"},
      {{"--num-imf", "6", "--threshold", "-1,25", "in", "out"},
       2,
       "vardel-sweep: --threshold \"-1,25\" is ambiguous: the thresholds -1 and 25, or -1.25"},
      {{"--num-imf", "6", "--threshold", "1", "--threads", "0", "in", "out"},
       2,
       "vardel-sweep: --threads \"0\""},
      {{"--num-imf", "6", "--threshold", "1", "--level", "in", "out"},
       2,
       "vardel-sweep: unknown option \"--level\""},
      {{"--num-imf", "6", "--threshold"}, 2, "vardel-sweep: --threshold needs a value"},
      {{"--num-imf", "6", "--threshold", "1", "in"},
       2,
       "vardel-sweep: INPUT and OUTPUT_DIR expected, 1 arguments given"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    const Parsed p = Parse(c.words);
    EXPECT_FALSE(p.command.settings);
    EXPECT_EQ(p.command.exit_status, c.status);
    if (c.err_start.empty()) {
      EXPECT_EQ(p.err, "");
      EXPECT_FALSE(p.out.empty());
    } else {
      EXPECT_EQ(p.err.rfind(c.err_start, 0), 0u) << p.err;
      EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "one line: " << p.err;
      EXPECT_EQ(p.out, "");
    }
  }
}

vardel_test::ProcessLimits Timeout(unsigned seconds) {
  vardel_test::ProcessLimits limits;
  limits.timeout_seconds = seconds;
  return limits;
}

// Builds the comma-separated value of a list option. The items must not be empty: the comma is
// added only once the text has content, so a leading empty item would disappear from the list.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text.push_back(',');
    text.append(item);
  }
  return text;
}

// Rows of summary.csv, header first.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    // Splits at every comma and knows no quoting. An empty field at the end of a line yields no
    // cell, so such a row comes out one field short and must not be indexed by the header's width.
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

// The averages Vardel prints, one per channel, in channel order.
std::vector<std::string> PrintedAverages(const std::string& out) {
  std::vector<std::string> averages;
  const std::string key = "Valor medio da primeira IMF extraida: ";
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    // If the key stands on a last line without a newline, find gives npos and substr stops at the
    // end of the text, so the value is still taken whole.
    averages.push_back(out.substr(from, out.find('\n', from) - from));
  }
  return averages;
}

// Each file of the grid equals Vardel's output with the same num_IMF and
// threshold, and the summary its printed averages.
void ExpectGridEqualsRuns(const std::string& input, const std::vector<int32_t>& num_imfs,
                          const std::vector<std::string>& thresholds) {
  TempDir dir;
  std::vector<std::string> ks;
  ks.reserve(num_imfs.size());
  for (const int32_t k : num_imfs) ks.push_back(std::to_string(k));
  const std::string k_list = Joined(ks);
  const std::string t_list = Joined(thresholds);
  const vardel_test::ProcessResult sweep = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY, {"--num-imf", k_list, "--threshold", t_list, input, "grid"}, dir.path(),
      Timeout(600));
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.err, "");
  const auto summary = Csv(vardel_test::ReadText((dir / "grid/summary.csv").string()));
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary[0], (std::vector<std::string>{"num_imf", "threshold", "channel", "windows",
                                                  "hits", "average_cut_imf", "saturated", "file",
                                                  "dither", "seed", "crossfade", "residue"}));
  const vardel::Result<vardel::Signal> in = vardel::ReadSignal(input);
  ASSERT_TRUE(in.ok());
  const auto channels = static_cast<std::size_t>(in->channels());
  ASSERT_EQ(summary.size(), 1 + num_imfs.size() * thresholds.size() * channels);

  std::size_t row = 1;
  for (const int32_t k : num_imfs) {
    for (const std::string& t : thresholds) {
      SCOPED_TRACE("num_IMF " + std::to_string(k) + ", threshold " + t);
      TempDir run_dir;
      const vardel_test::ProcessResult run = vardel_test::RunVardelBinary(
          {input, "out.wav", std::to_string(k), t}, run_dir.path(), Timeout(600));
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> averages = PrintedAverages(run.out);
      ASSERT_EQ(averages.size(), channels);
      const std::string file = summary[row][7];
      const auto expected = vardel::ReadSignal((run_dir / "out.wav").string() + "");
      const auto actual = vardel::ReadSignal((dir / "grid" / file).string());
      ASSERT_TRUE(expected.ok() && actual.ok());
      EXPECT_EQ(expected->info.format, actual->info.format);
      EXPECT_EQ(expected->info.channels, actual->info.channels);
      EXPECT_EQ(expected->info.samplerate, actual->info.samplerate);
      EXPECT_TRUE(BitsEqual(expected->samples, actual->samples)) << file;
      for (std::size_t c = 0; c < channels; ++c, ++row) {
        EXPECT_EQ(summary[row][0], std::to_string(k));
        EXPECT_EQ(summary[row][2], std::to_string(c + 1));
        EXPECT_EQ(summary[row][5], averages[c]);
        EXPECT_EQ(summary[row][7], file);
      }
    }
  }
  // Each combination's output and its part taken out for the page (a 16-bit
  // WAV plays as it is), the summary, the page, its script and style, and
  // the input's copy.
  EXPECT_EQ(vardel_test::Listing(dir / "grid").size(), 2 * num_imfs.size() * thresholds.size() + 5);
}

TEST(SweepRun, EveryCombinationEqualsASeparateRunOnARecording) {
  // The numbers of IMFs are deliberately out of order, which makes the comparison fail if the
  // summary were sorted.
  ExpectGridEqualsRuns(VARDEL_EXAMPLES_DIR "/tones.wav", {4, 8, 6}, {"0.3", "0.5", "0.7"});
}

TEST(SweepRun, EveryCombinationEqualsASeparateRunOnSeveralChannels) {
  TempDir dir;
  // Three channels of 16-bit PCM, one of them beyond full scale.
  const int32_t frames = 6000;
  std::vector<std::vector<double>> channels = {vardel_test::TonesAndNoise(frames, 1),
                                               vardel_test::TonesAndNoise(frames, 2, 0.05),
                                               vardel_test::TonesAndNoise(frames, 3, 1.0)};
  for (double& v : channels[0]) v *= 0.2;
  for (double& v : channels[1]) v *= 0.3;
  for (double& v : channels[2]) v *= 0.6;
  const std::string input = (dir / "three.wav").string();
  ASSERT_TRUE(Succeeded(
      WriteSoundFile(input, {frames, 16000, 3, 0x010002, 1, 1}, InterleaveChannels(channels))));
  ExpectGridEqualsRuns(input, {7, 5}, {"0.4", "0.9"});
}

// With the options, each file is what the library's Process gives with them,
// named after them, and the summary records them.
TEST(SweepRun, TheOptionsNameTheFilesAndGiveTheLibrarysBits) {
  TempDir dir;
  const int32_t frames = 9000;
  std::vector<std::vector<double>> channels = {vardel_test::TonesAndNoise(frames, 1),
                                               vardel_test::TonesAndNoise(frames, 2)};
  std::fill_n(channels[1].begin() + 2000, 3000, 0.0);  // exact silence, dithered away
  const std::vector<double> interleaved = InterleaveChannels(channels);
  const std::string input = (dir / "two.wav").string();
  ASSERT_TRUE(Succeeded(WriteSoundFile(input, DoubleWavDescription(16000, 2), interleaved)));
  const vardel_test::ProcessResult sweep = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY,
      {"--num-imf", "6", "--threshold", "0.5,0.9", "--dither", "0.001", "--seed", "3",
       "--crossfade", "128", "--drop-residue", input, "grid"},
      dir.path(), Timeout(600));
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.err, "");  // the dither answers the silence
  const auto summary = Csv(vardel_test::ReadText((dir / "grid/summary.csv").string()));
  ASSERT_EQ(summary.size(), 5u);
  for (const std::string threshold : {"0.5", "0.9"}) {
    const std::string file = "k6_t" + threshold + "_d0.001s3_x128_nores.wav";
    vardel::ChooseOptions choose;
    choose.crossfade = 128;
    choose.keep_residue = false;
    const auto expected =
        vardel::Process(interleaved, 2, 6, std::stod(threshold), choose, {0.001, 3});
    ASSERT_TRUE(expected.ok());
    const auto actual = vardel::ReadSignal((dir / "grid" / file).string());
    ASSERT_TRUE(actual.ok()) << file;
    EXPECT_TRUE(BitsEqual(expected->output, actual->samples)) << file;
  }
  EXPECT_EQ(summary[1][7], "k6_t0.5_d0.001s3_x128_nores.wav");
  EXPECT_EQ(std::vector<std::string>(summary[1].begin() + 8, summary[1].end()),
            (std::vector<std::string>{"0.001", "3", "128", "dropped"}));
  // Without a dither, the silent channel is warned about on standard error.
  const vardel_test::ProcessResult plain = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY, {"--num-imf", "6", "--threshold", "0.5", input, "plain"}, dir.path(),
      Timeout(600));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(
      plain.err.rfind("vardel-sweep: warning: " + input + ": channel 2: 33.3 % of the samples", 0),
      0u)
      << plain.err;
  EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1) << plain.err;
}

TEST(SweepRun, AFailedRunLeavesNoFolder) {
  TempDir dir;
  vardel_test::WriteFile(dir / "short.txt", "1 2 3\n");
  // One sample the sifting's arithmetic would overflow on, as Vardel refuses it.
  std::vector<double> huge = vardel_test::TestSignal(4096);
  // Still a finite double, whose largest value is about 1.8e308, so the refusal comes from the
  // size of the sample and not from an infinity in the input.
  huge[99] = 1e307;
  vardel_test::WriteFile(dir / "huge.txt", vardel_test::AsText(huge));
  for (const std::string input : {"missing.txt", "short.txt", "huge.txt"}) {
    const vardel_test::ProcessResult run = vardel_test::RunProcess(
        VARDEL_SWEEP_BINARY, {"--num-imf", "6", "--threshold", "0.5", input, "grid"}, dir.path(),
        Timeout(60));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("vardel-sweep: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(input), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "grid"));
    // Only this message is fixed in full. Its "sample 99" is the index set above, because the
    // message counts from 0.
    if (input == "huge.txt") {
      EXPECT_EQ(run.err,
                "vardel-sweep: huge.txt: 1 sample of magnitude above 2^960 (9.7e+288), the first "
                "(1e+307) at sample 99 of channel 1 (counted from 0); the decomposition's "
                "arithmetic would overflow and make the output NaN\n");
    }
  }
}

// Each cause said for what it is, on one line: an empty path, a folder
// whose ".wav" made a text file a sound path (a run short of descriptors:
// HoldsOpenOnlyTheFilesBeingWritten).
TEST(SweepRun, MisleadingCausesAreNamed) {
  TempDir dir;
  vardel_test::WriteFile(dir / "in.txt", vardel_test::AsText(vardel_test::TestSignal(4096)));
  std::filesystem::create_directory(dir / "x.wav");
  vardel_test::WriteFile(dir / "x.wav" / "data.txt", "1 2 3\n");
  const std::vector<std::string> grid = {"--num-imf", "4", "--threshold", "0.5"};
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string sweep = VARDEL_SWEEP_BINARY;
  const std::string inspect = VARDEL_INSPECT_BINARY;
  const std::vector<Case> cases = {
      {"sweep, empty folder",
       sweep,
       {"in.txt", ""},
       "vardel-sweep: the output folder's path is empty\n"},
      {"inspect, empty folder",
       inspect,
       {"in.txt", "4", "0.5", ""},
       "vardel-inspect: the output folder's path is empty\n"},
      {"sweep, empty input", sweep, {"", "grid"}, "vardel-sweep: the input path is empty\n"},
      {"inspect, empty input",
       inspect,
       {"", "4", "0.5", "grid"},
       "vardel-inspect: the input path is empty\n"},
      // Read by its content: a ".wav" in a folder's name makes no sound file.
      {"sweep, .wav in a folder's name",
       sweep,
       {"x.wav/data.txt", "grid"},
       "vardel-sweep: x.wav/data.txt: signal has 3 samples; at least 2048 are needed for one "
       "window\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (c.program == sweep) args.insert(args.begin(), grid.begin(), grid.end());
    const vardel_test::ProcessResult run =
        vardel_test::RunProcess(c.program, args, dir.path(), Timeout(60));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "grid"));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  }
}

// An input in the output folder under a name the run writes (or a link to
// one) would be replaced: refused before any work, the input untouched.
// The output folder's refusals, each one line naming the folder as given,
// and nothing left behind: a target that is no folder, one below a file, a
// name the run writes taken by a folder, and a file cut short by a full disk
// (a file-size limit, SIGXFSZ ignored) while the page's sounds are written.
TEST(SweepRun, FolderRefusalsNameTheFolderAndLeaveNothing) {
  TempDir dir;
  vardel_test::WriteFile(dir / "in.txt", vardel_test::AsText(vardel_test::TestSignal(4096)));
  vardel_test::WriteFile(dir / "file", "x");
  std::filesystem::create_directories(dir / "taken" / "summary.csv");
  struct Case {
    std::string folder;
    std::optional<rlim_t> file_size;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"file", std::nullopt, "vardel-sweep: file: is not a folder\n"},
      {"file/grid", std::nullopt,
       "vardel-sweep: file/grid: cannot create the folder: Not a directory\n"},
      {"taken", std::nullopt, "vardel-sweep: taken: cannot replace summary.csv: it is a folder\n"},
      // listen_input.wav, 4096 floats, is the first file the run writes.
      {"grid", 10000, "vardel-sweep: grid: cannot write listen_input.wav: File too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const vardel_test::ProcessResult run = vardel_test::RunProcess(
        VARDEL_SWEEP_BINARY, {"--num-imf", "4", "--threshold", "0.5", "in.txt", c.folder},
        dir.path(),
        {.file_size = c.file_size, .address_space = std::nullopt, .timeout_seconds = 60});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "grid"));
    EXPECT_EQ(vardel_test::ReadText(dir / "file"), "x");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"), {}), 1);
  }
}

// The page tells a sound input by how it was read, not by its name: a FLAC
// is sound at its own rate, its time axis in seconds; a text input is text.
TEST(SweepRun, ThePageSaysHowTheInputWasRead) {
  TempDir dir;
  vardel::StreamInfo flac;
  flac.samplerate = 16000;
  flac.channels = 1;
  flac.format = *vardel::FormatOf("FLAC", "PCM_16", 16000, 1);
  std::vector<double> samples = vardel_test::TestSignal(4096);
  for (double& x : samples) x *= 0.25;
  ASSERT_TRUE(vardel::WriteSignal((dir / "take.flac").string(), samples, flac));
  vardel_test::WriteFile(dir / "take.txt", vardel_test::AsText(samples));
  struct Case {
    std::string input;
    std::string read_as;
    std::string rate;
    bool seconds;
  };
  for (const Case& c : {
           Case{"take.flac", "FLAC (Free Lossless Audio Codec), Signed 16 bit PCM", "16000 Hz",
                true},
           Case{"take.txt", "text numbers", "none (text); played at 44100 Hz", false},
       }) {
    SCOPED_TRACE(c.input);
    const vardel_test::ProcessResult run = vardel_test::RunProcess(
        VARDEL_SWEEP_BINARY, {"--num-imf", "4", "--threshold", "0.5", c.input, "grid_" + c.input},
        dir.path(), Timeout(60));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = vardel_test::ReadText(dir / ("grid_" + c.input) / "index.html");
    EXPECT_NE(page.find("[\"Read as\",\"" + c.read_as + "\"]"), std::string::npos);
    EXPECT_NE(page.find("[\"Sample rate\",\"" + c.rate + "\"]"), std::string::npos);
    EXPECT_NE(page.find(std::string("\"time_in_seconds\":") + (c.seconds ? "true" : "false")),
              std::string::npos);
  }
}

TEST(SweepRun, AnInputTheRunWouldReplaceIsRefused) {
  TempDir dir;
  const std::string text = vardel_test::AsText(vardel_test::TestSignal(4096));
  std::filesystem::create_directories(dir / "grid");
  std::filesystem::create_directories(dir / "report");
  vardel_test::WriteFile(dir / "grid" / "summary.csv", text);
  ASSERT_TRUE(
      Succeeded(WriteSoundFile((dir / "grid" / "k4_t0.5.wav").string(),
                               DoubleWavDescription(8000, 1), vardel_test::TestSignal(4096))));
  std::filesystem::copy_file(dir / "grid" / "k4_t0.5.wav", dir / "report" / "imfs.wav");
  std::filesystem::create_symlink("grid/k4_t0.5.wav", dir / "link.wav");
  const std::vector<std::string> grid = {"--num-imf", "4", "--threshold", "0.5"};
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string sweep = VARDEL_SWEEP_BINARY;
  const std::string inspect = VARDEL_INSPECT_BINARY;
  const std::vector<Case> cases = {
      {sweep,
       {"grid/k4_t0.5.wav", "grid"},
       "vardel-sweep: grid/k4_t0.5.wav: is grid/k4_t0.5.wav, which the run would replace\n"},
      {sweep,
       {"grid/summary.csv", "grid"},
       "vardel-sweep: grid/summary.csv: is grid/summary.csv, which the run would replace\n"},
      {sweep,
       {"link.wav", "grid"},
       "vardel-sweep: link.wav: is grid/k4_t0.5.wav, which the run would replace\n"},
      {inspect,
       {"report/imfs.wav", "4", "0.5", "report"},
       "vardel-inspect: report/imfs.wav: is report/imfs.wav, which the run would replace\n"},
  };
  const std::set<std::string> before = vardel_test::Listing(dir / "grid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = c.args;
    if (c.program == sweep) args.insert(args.begin(), grid.begin(), grid.end());
    const vardel_test::ProcessResult run =
        vardel_test::RunProcess(c.program, args, dir.path(), Timeout(60));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(vardel_test::Listing(dir / "grid"), before);
  EXPECT_EQ(vardel_test::ReadText(dir / "grid" / "summary.csv"), text);
  EXPECT_EQ(vardel_test::Listing(dir / "report"), std::set<std::string>{"imfs.wav"});
}

// A run holds open only the files it is writing, however many it makes: a
// grid of 1200 points, and an inspection of 24 channels two at a time, under
// a limit of 16 descriptors (where each file kept open until the end failed).
TEST(SweepRun, HoldsOpenOnlyTheFilesBeingWritten) {
  TempDir dir;
  vardel_test::WriteFile(dir / "in.txt", vardel_test::AsText(vardel_test::TestSignal(4096)));
  std::ostringstream thresholds;
  for (int i = 1; i <= 1200; ++i) thresholds << (i > 1 ? "," : "") << 0.001 * i;
  const std::vector<std::vector<double>> channels(24, vardel_test::TestSignal(4096));
  ASSERT_TRUE(Succeeded(WriteSoundFile((dir / "many.wav").string(), DoubleWavDescription(8000, 24),
                                       InterleaveChannels(channels))));
  const std::string limited = "ulimit -n 16; OMP_NUM_THREADS=2 exec \"$@\"";
  const vardel_test::ProcessResult swept =
      vardel_test::RunProcess("/bin/sh",
                              {"-c", limited, "sh", VARDEL_SWEEP_BINARY, "--num-imf", "4",
                               "--threshold", thresholds.str(), "in.txt", "grid"},
                              dir.path(), Timeout(600));
  EXPECT_EQ(swept.status, 0) << swept.err;
  // Each point's output, its listening copy and its part taken out; the
  // summary, the page with its script and style, and the input's copy.
  EXPECT_EQ(vardel_test::Listing(dir / "grid").size(), 1200u * 3 + 5);
  const vardel_test::ProcessResult inspected = vardel_test::RunProcess(
      "/bin/sh", {"-c", limited, "sh", VARDEL_INSPECT_BINARY, "many.wav", "4", "0.5", "report"},
      dir.path(), Timeout(600));
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  // Besides the report's files, each channel's eight sounds to listen to
  // (input, output, taken out, four IMFs, residue) and the page's three.
  EXPECT_EQ(vardel_test::Listing(dir / "report").size(), 1u + 24 * 3 + 24 * 8 + 3);
  // Nothing waits beside the folders once the files are in place.
  EXPECT_EQ(vardel_test::Listing(dir.path()),
            (std::set<std::string>{"in.txt", "many.wav", "grid", "report"}));
}

// Each combination's file is written as soon as it is known, so the peak
// does not grow with the grid: 32 thresholds against one, on one channel
// and on two (whose rebuilt channels wait in a scratch file). Before, each
// rebuilt signal was held to the end: 32 of them added 64 MiB here.
TEST(SweepRun, PeakMemoryDoesNotGrowWithTheGrid) {
  if (vardel_test::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory counts too";
  TempDir dir;
  const std::string one = "0.5";
  std::ostringstream list;
  list << "0.5";
  for (int i = 1; i < 32; ++i) list << "," << 0.3 + 0.01 * i;
  const std::string many = list.str();
  const std::vector<double> mono = vardel_test::TestSignal(std::size_t{1} << 18);
  const std::vector<double> half = vardel_test::TestSignal(std::size_t{1} << 17);
  ASSERT_TRUE(
      Succeeded(WriteSoundFile((dir / "mono.wav").string(), DoubleWavDescription(16000, 1), mono)));
  ASSERT_TRUE(Succeeded(
      WriteSoundFile((dir / "stereo.wav").string(), DoubleWavDescription(16000, 2),
                     InterleaveChannels({half, vardel_test::TestSignal(half.size(), 1.0)}))));
  for (const std::string input : {"mono.wav", "stereo.wav"}) {
    long peaks[2] = {};
    for (int i = 0; i < 2; ++i) {
      const vardel_test::ProcessResult run =
          vardel_test::RunProcess(VARDEL_SWEEP_BINARY,
                                  {"--num-imf", "6", "--threshold", i == 0 ? one : many,
                                   "--threads", "2", input, "grid" + std::to_string(i)},
                                  dir.path(), Timeout(600));
      ASSERT_EQ(run.status, 0) << run.err;
      peaks[i] = run.peak_rss_kib;
    }
    SCOPED_TRACE(input);
    EXPECT_LT(peaks[1], peaks[0] + 16L * 1024) << "peak KiB with 1 threshold: " << peaks[0];
    std::filesystem::remove_all(dir / "grid0");
    std::filesystem::remove_all(dir / "grid1");
  }
}

// The memory check counts the whole table: a num_IMF far too large costs nothing.
TEST(SweepRun, AGridBeyondMemoryIsRefusedAtOnce) {
  TempDir dir;
  vardel_test::WriteFile(dir / "in.txt", vardel_test::AsText(vardel_test::TestSignal(4096)));
  // 2147483647 is the largest int32_t, so the command line accepts it and the refusal has to come
  // from the memory check. 2147483647 rows of 4096 doubles of 8 bytes are about 7.03687e13 bytes,
  // the 70368.7 GB of the message. The valid 4 beside it does not save the run: nothing of the
  // grid is written.
  const vardel_test::ProcessResult run = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY, {"--num-imf", "4,2147483647", "--threshold", "0.5", "in.txt", "grid"},
      dir.path(), Timeout(60));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("vardel-sweep: in.txt: not enough memory for 2147483647 IMFs of 4096 "
                          "samples: about 70368.7 GB needed, ",
                          0),
            0u)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "grid"));
}

// Every channel's decomposition is held for the whole grid: a stereo input
// needs about twice what a mono one of as many frames does.
TEST(SweepRun, TheMemoryCheckCountsEveryChannel) {
  TempDir dir;
  vardel_test::WriteSoundFixture(dir / "in.wav", vardel_test::TestSignal(std::size_t{2} * 8192),
                                 {.channels = 2});
  // Tables this large go to scratch files; what stays in memory is 52.5
  // bytes a sample while a channel is decomposed, and each channel's input
  // and residue, with one point's output: 0.7 MB for both channels, 0.5 MB
  // for one.
  ::setenv("VARDEL_MEMORY_LIMIT", "600000", 1);
  const vardel_test::ProcessResult run = vardel_test::RunProcess(
      VARDEL_SWEEP_BINARY, {"--num-imf", "4,2147483647", "--threshold", "0.5", "in.wav", "grid"},
      dir.path(), Timeout(60));
  ::unsetenv("VARDEL_MEMORY_LIMIT");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "vardel-sweep: in.wav: not enough memory for 2147483647 IMFs of 8192 samples: about "
            "0.7 MB needed, 0.6 MB available\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "grid"));
}

// NaN and -NaN name one file, as vardel-batch takes them; 0 and -0 two.
TEST(SweepCommandLine, EachThresholdFileOnce) {
  // Six entries leave four: -nan falls together with nan, and 5e-1 is the same value as 0.5
  // although it is written differently.
  const Parsed p = Parse({"--num-imf", "6,6", "--threshold", "nan,-nan,0,-0,0.5,5e-1", "in", "o"});
  ASSERT_TRUE(p.command.settings);
  std::vector<std::string> names;
  for (const double t : p.command.settings->thresholds) names.push_back(vardel::ThresholdText(t));
  EXPECT_EQ(names, (std::vector<std::string>{"nan", "0", "-0", "0.5"}));
  EXPECT_EQ(p.command.settings->num_imfs, std::vector<int32_t>{6});
}

}  // namespace
