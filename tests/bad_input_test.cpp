// Every kind of bad input, one row each, through the built program: what it
// prints, its status, and what it leaves behind. Each run starts in a folder
// holding a good 4096-sample text input and an older out.wav that a failed
// run must leave exactly as it was, and must not outlast a time limit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::AsText;
using vardel_test::Listing;
using vardel_test::ProcessResult;
using vardel_test::ReadText;
using vardel_test::RunProcess;
using vardel_test::TempDir;
using vardel_test::TestSignal;
using vardel_test::WriteFile;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

constexpr const char* kOldOutput = "an older file";
const std::string kFim = "### FIM ###\n";  // the closing line with the progress text off
// Far beyond any legitimate run of these inputs, even under the sanitizers.
constexpr unsigned kTimeoutSeconds = 120;

std::string Announcement(const std::string& in, const std::string& out) {
  return "Arquivo de entrada: " + in + "\nArquivo de saida: " + out + "\n";
}
std::string CannotOpen(const std::string& in) {
  return "Not able to open input file " + in + ".\n";
}

// A 16-bit WAV of `frames` frames of the test signal.
void WriteWav(const fs::path& path, int64_t frames) {
  vardel_test::WriteSoundFixture(path, TestSignal(static_cast<std::size_t>(frames)),
                                 {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16});
}

// Overwrites bytes of a file in place.
void Patch(const fs::path& path, std::streamoff at, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A canonical 16-bit mono WAV: 44 bytes of header, then 2 bytes a frame.
constexpr int64_t kWavHeader = 44;

std::vector<double> WithNan() {
  std::vector<double> samples = TestSignal(4096);
  samples[100] = std::numeric_limits<double>::quiet_NaN();
  samples[3000] = -std::numeric_limits<double>::quiet_NaN();
  return samples;
}

std::vector<double> WithNanAndInfinities() {
  std::vector<double> samples = WithNan();
  samples[2000] = std::numeric_limits<double>::infinity();
  samples[3001] = -std::numeric_limits<double>::infinity();
  return samples;
}

// A 16-bit FLAC of 4096 samples at 8000 Hz (about 8 KB) whose STREAMINFO
// announces `total` samples; 0 means "unknown".
void WriteLyingFlac(const fs::path& path, uint64_t total) {
  vardel_test::WriteSoundFixture(path, TestSignal(4096),
                                 {.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16});
  vardel_test::SetFlacTotalSamples(path, total);
}

// The test signal with `large` at sample 1500 (and, when given, `also` at
// sample 2500), or the whole signal times `scale`.
std::vector<double> WithLarge(double large, std::optional<double> also = std::nullopt) {
  std::vector<double> samples = TestSignal(4096);
  samples[1500] = large;
  if (also) samples[2500] = *also;
  return samples;
}
std::vector<double> Scaled(double scale) {
  std::vector<double> samples = TestSignal(4096);
  for (double& x : samples) x *= scale;
  return samples;
}

// Checks that every sample of out.wav is finite, naming the first that is not.
void OutputFinite(const fs::path& dir) {
  std::ostringstream out;
  std::ostringstream err;
  const std::optional<SignalBuffer> written = ReadSignal((dir / "out.wav").string(), out, err);
  ASSERT_TRUE(written) << err.str();
  const auto bad = std::find_if(written->samples.begin(), written->samples.end(),
                                [](double x) { return !std::isfinite(x); });
  EXPECT_EQ(bad, written->samples.end())
      << "sample " << bad - written->samples.begin() << " is " << *bad;
}

// Checks that the file `name` in `dir` still holds `bytes`.
std::function<void(const fs::path&)> Holds(const std::string& name, const std::string& bytes) {
  return [name, bytes](const fs::path& dir) { EXPECT_EQ(ReadText(dir / name), bytes) << name; };
}

// The dump of the good input: one "%lf \n" line per sample.
std::string GoodDump() { return vardel_test::FormatEach(TestSignal(4096), "%lf \n"); }

// Under AddressSanitizer (with allocator_may_return_null=1) an allocation
// beyond its largest is answered with a null and a warning line of its own
// on standard error; that line is the sanitizer's, not the program's.
std::string ProgramErr(const std::string& err) {
  if (!vardel_test::kAddressSanitizer) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const bool warning =
        line.rfind("==", 0) == 0 &&
        line.find("==WARNING: AddressSanitizer failed to allocate ") != std::string::npos;
    if (!warning) kept += line + "\n";
  }
  return kept;
}

enum class Err { none, one_line, exact };
enum class Output { kept, replaced };

// One row each, with designated initialisers; what a row leaves out is the
// usual: nothing more to lay out, status 0, no standard error, no dump, the
// old out.wav kept.
struct BadInput {
  std::string name = "";
  std::function<void(const fs::path& dir)> prepare = nullptr;  // extra files in the run's folder
  std::vector<std::string> args = {};  // "{dir}" stands for the folder's absolute path
  int status = 0;
  std::optional<std::string> out = std::nullopt;  // exact standard output, when fixed
  Err err = Err::none;
  std::string err_text = "";  // Err::exact: all of it; Err::one_line: a part it must hold
  bool dump = false;          // arquivo.dat written
  Output output = Output::kept;
  int64_t output_frames = 0;  // Output::replaced: frames the new out.wav holds
  // The run's working directory is removed before the program starts, so
  // that nothing, root included, can create a file in it.
  bool cwd_removed = false;
  // More to check in the folder afterwards (the input intact, the old dump
  // kept, a link replaced).
  std::function<void(const fs::path& dir)> after = nullptr;
  std::optional<rlim_t> file_size = std::nullopt;  // RLIMIT_FSIZE, bytes
  // The program's largest resident set, MiB, where memory is the point
  // (not checked under AddressSanitizer, whose shadow memory counts too).
  std::optional<long> peak_mib = std::nullopt;
  // A shell's words in front of the program: "cat in.txt |" feeds it a pipe.
  std::string shell_prefix = "";
  // Where a hang is the fault, a bound of its own.
  unsigned timeout_seconds = kTimeoutSeconds;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string arg, const fs::path& dir) {
  const std::string key = "{dir}";
  for (std::size_t at; (at = arg.find(key)) != std::string::npos;) {
    arg.replace(at, key.size(), dir.string());
  }
  return arg;
}

class BadInputMatrix : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputMatrix, EndsAsDocumentedAndLeavesNoPartialOutput) {
  const BadInput& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.txt", AsText(TestSignal(4096)));
  WriteFile(dir / "out.wav", kOldOutput);
  if (c.prepare) c.prepare(dir.path());
  const Names before = Listing(dir.path());

  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(Expand(arg, dir.path()));
  const vardel_test::ProcessLimits limits{.file_size = c.file_size,
                                          .address_space = std::nullopt,
                                          .timeout_seconds = c.timeout_seconds};
  ProcessResult run;
  if (!c.shell_prefix.empty()) {
    std::vector<std::string> wrapped{"-c", c.shell_prefix + " \"$@\"", "sh", VARDEL_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    run = RunProcess("/bin/sh", wrapped, dir.path(), limits);
  } else if (c.cwd_removed) {
    fs::create_directory(dir / "gone");
    std::vector<std::string> wrapped{"-c", "rmdir \"$1\" && shift && exec \"$@\"", "sh",
                                     (dir / "gone").string(), VARDEL_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    run = RunProcess("/bin/sh", wrapped, dir / "gone", limits);
  } else {
    run = vardel_test::RunVardelBinary(args, dir.path(), limits);
  }

  ASSERT_NE(run.signal, SIGALRM) << "still running after " << c.timeout_seconds << " s";
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << run.err;
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string err = ProgramErr(run.err);
  if (c.out) {
    EXPECT_EQ(run.out, *c.out);
  } else {
    // NaN samples bring the spline's reports; the run still ends as usual.
    EXPECT_EQ(run.out.rfind("Arquivo de entrada: ", 0), 0u);
    EXPECT_TRUE(run.out.ends_with(kFim));
  }
  switch (c.err) {
    case Err::none:
      EXPECT_EQ(err, "");
      break;
    case Err::exact:
      EXPECT_EQ(err, c.err_text);
      break;
    case Err::one_line:
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      EXPECT_EQ(err.rfind("Vardel: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.err_text), std::string::npos) << err;
      break;
  }

  // Nothing beside the dump appears: no temporary file is left behind.
  Names after = before;
  if (c.dump) after.insert("arquivo.dat");
  EXPECT_EQ(Listing(dir.path()), after);
  if (c.peak_mib && !vardel_test::kAddressSanitizer) {
    EXPECT_LT(run.peak_rss_kib, *c.peak_mib * 1024) << "peak resident set, KiB";
  }
  if (c.after) c.after(dir.path());
  if (c.output == Output::kept) {
    EXPECT_EQ(ReadText(dir / "out.wav"), kOldOutput);
  } else {
    std::ostringstream read_out;
    std::ostringstream read_err;
    const std::optional<SignalBuffer> written =
        ReadSignal((dir / "out.wav").string(), read_out, read_err);
    ASSERT_TRUE(written) << read_out.str() << read_err.str();
    EXPECT_EQ(written->description.frames, c.output_frames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , BadInputMatrix,
    ::testing::Values(
        // ---- inputs that cannot be opened or read
        BadInput{.name = "missing_file",
                 .args = {"missing.txt", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("missing.txt")},
        BadInput{.name = "missing_sound_file",
                 .args = {"missing.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("missing.wav")},
        BadInput{.name = "directory_as_text",
                 .prepare = [](const fs::path& d) { fs::create_directory(d / "folder"); },
                 .args = {"folder", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("folder")},
        BadInput{.name = "directory_as_sound",
                 .prepare = [](const fs::path& d) { fs::create_directory(d / "folder.wav"); },
                 .args = {"folder.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("folder.wav")},
        BadInput{.name = "zero_length_wav",
                 .prepare = [](const fs::path& d) { WriteFile(d / "x.wav", ""); },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("x.wav")},
        BadInput{
            .name = "text_named_wav",
            .prepare = [](const fs::path& d) { WriteFile(d / "x.wav", AsText(TestSignal(4096))); },
            .args = {"x.wav", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = CannotOpen("x.wav")},
        BadInput{.name = "wav_with_a_broken_fmt_tag",
                 .prepare =
                     [](const fs::path& d) {
                       WriteWav(d / "x.wav", 4096);
                       Patch(d / "x.wav", 12, "fmX ");
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("x.wav")},
        BadInput{.name = "wav_with_zero_channels",
                 .prepare =
                     [](const fs::path& d) {
                       WriteWav(d / "x.wav", 4096);
                       Patch(d / "x.wav", 22, std::string(2, '\0'));
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("x.wav")},
        BadInput{.name = "wav_with_a_header_cut_short",
                 .prepare =
                     [](const fs::path& d) {
                       WriteWav(d / "x.wav", 4096);
                       fs::resize_file(d / "x.wav", 30);
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("x.wav")},
        BadInput{.name = "device_read_as_text",
                 .args = {"/dev/zero", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::one_line,
                 .err_text = "/dev/zero: line 1:"},

        // ---- inputs that read, but not as a signal
        BadInput{
            .name = "text_with_a_stray_token",
            .prepare =
                [](const fs::path& d) { WriteFile(d / "x.txt", "0.5\n0.25 0.125\n0.5 x7 1\n"); },
            .args = {"x.txt", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text = "Vardel: x.txt: line 3: \"x7\" is not a number\n"},
        BadInput{
            .name = "text_with_binary_bytes",
            .prepare =
                [](const fs::path& d) { WriteFile(d / "x.txt", std::string("1 2\n\x01\x02", 6)); },
            .args = {"x.txt", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text = "Vardel: x.txt: line 2: \"\\x01\\x02\" is not a number\n"},
        BadInput{.name = "empty_text",
                 .prepare = [](const fs::path& d) { WriteFile(d / "x.txt", ""); },
                 .args = {"x.txt", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("x.txt", "out.wav"),
                 .err = Err::one_line,
                 .err_text = "x.txt: signal has 0 samples",
                 .dump = true},
        BadInput{.name = "text_of_white_space_only",
                 .prepare = [](const fs::path& d) { WriteFile(d / "x.txt", " \t\n\r\n\v\f  \n"); },
                 .args = {"x.txt", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("x.txt", "out.wav"),
                 .err = Err::one_line,
                 .err_text = "x.txt: signal has 0 samples",
                 .dump = true},
        BadInput{.name = "wav_of_no_frames",
                 .prepare = [](const fs::path& d) { WriteWav(d / "x.wav", 0); },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("x.wav", "out.wav"),
                 .err = Err::one_line,
                 .err_text = "x.wav: signal has 0 samples",
                 .dump = true},
        // libsndfile trims the frame count of a WAV to the whole frames it
        // holds, so a cut WAV is processed as the shorter signal it is, with
        // a warning from its header's count on standard error alone.
        BadInput{.name = "truncated_wav_below_one_window",
                 .prepare =
                     [](const fs::path& d) {
                       WriteWav(d / "x.wav", 4096);
                       fs::resize_file(d / "x.wav", kWavHeader + int64_t{2} * 1000 + 1);
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("x.wav", "out.wav"),
                 .err = Err::exact,
                 .err_text = "Vardel: warning: x.wav: the header announces 4096 frames but the "
                             "file holds 1000; only those are processed\n"
                             "Vardel: x.wav: signal has 1000 samples; at least 2048 are needed "
                             "for one window\n",
                 .dump = true},
        BadInput{.name = "truncated_wav_still_a_window_long",
                 .prepare =
                     [](const fs::path& d) {
                       WriteWav(d / "x.wav", 4096);
                       fs::resize_file(d / "x.wav", kWavHeader + int64_t{2} * 3000 + 1);
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("x.wav", "out.wav") + kFim,
                 .err = Err::exact,
                 .err_text = "Vardel: warning: x.wav: the header announces 4096 frames but the "
                             "file holds 3000; only those are processed\n",
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 3000},
        // A fifth of what a float AIFF announces: the same warning.
        BadInput{.name = "truncated_aiff",
                 .prepare =
                     [](const fs::path& d) {
                       vardel_test::WriteSoundFixture(d / "x.wav", TestSignal(20000),
                                                      {.format = SF_FORMAT_AIFF | SF_FORMAT_FLOAT});
                       fs::resize_file(d / "x.wav",
                                       fs::file_size(d / "x.wav") - std::uintmax_t{4} * 16000);
                     },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("x.wav", "out.wav") + kFim,
                 .err = Err::one_line,
                 .err_text = "warning: x.wav: the header announces 20000 frames but the file "
                             "holds 4000; only those are processed",
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4000},
        // A named pipe whose content libsndfile refuses: the reason comes
        // from the open descriptor, and nothing waits for a writer again.
        BadInput{.name = "fifo_of_text_named_wav",
                 .prepare =
                     [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "x.wav").c_str(), 0600), 0); },
                 .args = {"x.wav", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = CannotOpen("x.wav"),
                 .shell_prefix = "printf 'plain text, no sound\\n' > x.wav &",
                 .timeout_seconds = 20},
        // A FLAC keeps the count it announces: the rest is zeros, with a warning.
        BadInput{.name = "truncated_flac",
                 .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", 6000); },
                 .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("x.wav.flac", "out.wav") + kFim,
                 // The missing samples are exact zeros, warned about as such too.
                 .err = Err::exact,
                 .err_text = "Vardel: warning: x.wav.flac: the file announces 6000 frames but "
                             "delivers 4096; the 1904 missing samples are 0.0\n"
                             "Vardel: warning: x.wav.flac: 31.7 % of the samples lie in runs of "
                             "1024 or more exact zeros, where the residue holds the signal and a "
                             "cut exposes it; a dither helps (vardel-sweep and vardel-batch "
                             "--dither, the module's dither=); see docs/method.md, \"Exact "
                             "silence\"\n",
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 6000},
        BadInput{.name = "nan_samples_in_text",
                 .prepare = [](const fs::path& d) { WriteFile(d / "x.txt", AsText(WithNan())); },
                 .args = {"x.txt", "out.wav", "4", "0.5", "off"},
                 .out = std::nullopt,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096},
        BadInput{
            .name = "nan_samples_in_sound",
            .prepare =
                [](const fs::path& d) { vardel_test::WriteSoundFixture(d / "x.wav", WithNan()); },
            .args = {"x.wav", "out.wav", "6", "0.5", "off"},
            .out = std::nullopt,
            .dump = true,
            .output = Output::replaced,
            .output_frames = 4096},
        // One infinity would make every output sample NaN: refused at once.
        BadInput{
            .name = "infinite_samples_in_text",
            .prepare =
                [](const fs::path& d) { WriteFile(d / "x.txt", AsText(WithNanAndInfinities())); },
            .args = {"x.txt", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: x.txt: 2 infinite samples, the first (+inf) at sample 2000 of channel 1 "
                "(counted from 0); an infinite sample would make every output sample NaN\n"},
        BadInput{
            .name = "infinite_sample_in_the_second_channel",
            .prepare =
                [](const fs::path& d) {
                  std::vector<double> frames = InterleaveChannels({TestSignal(4096), WithNan()});
                  frames[2 * 1234 + 1] = -std::numeric_limits<double>::infinity();
                  vardel_test::WriteSoundFixture(d / "x.wav", frames, {.channels = 2});
                },
            .args = {"x.wav", "out.wav", "6", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: x.wav: 1 infinite sample, the first (-inf) at sample 1234 of channel 2 "
                "(counted from 0); an infinite sample would make every output sample NaN\n"},

        // A finite sample can still overflow the sifting's splines: the
        // largest magnitude processed is 2^960, 2^64 for a float encoding,
        // whose rebuilt samples must fit its floats. Both sides of each.
        BadInput{.name = "sample_at_the_largest_magnitude",
                 .prepare =
                     [](const fs::path& d) {
                       WriteFile(d / "x.txt", AsText(WithLarge(0x1p960, -0x1p960)));
                     },
                 .args = {"x.txt", "out.wav", "6", "0.5", "off"},
                 .out = Announcement("x.txt", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096,
                 .after = OutputFinite},
        BadInput{.name = "samples_just_beyond_the_largest_magnitude",
                 .prepare =
                     [](const fs::path& d) {
                       WriteFile(d / "x.txt",
                                 AsText(WithLarge(std::nextafter(0x1p960, 0x1p961), -1e307)));
                     },
                 .args = {"x.txt", "out.wav", "6", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::exact,
                 .err_text = "Vardel: x.txt: 2 samples of magnitude above 2^960 (9.7e+288), the "
                             "first (9.745314011400001e+288) at sample 1500 of channel 1 (counted "
                             "from 0); the decomposition's arithmetic would overflow and make the "
                             "output NaN\n"},
        BadInput{
            .name = "every_sample_times_1e300",
            .prepare = [](const fs::path& d) { WriteFile(d / "x.txt", AsText(Scaled(1e300))); },
            .args = {"x.txt", "out.wav", "6", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::one_line,
            .err_text = "x.txt: 4095 samples of magnitude above 2^960 (9.7e+288), the first "
                        "(4.250185777637849e+298) at sample 1 of channel 1"},
        BadInput{.name = "float_sample_at_2_to_the_64",
                 .prepare =
                     [](const fs::path& d) {
                       vardel_test::WriteSoundFixture(d / "x.wav", WithLarge(0x1p64),
                                                      {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT});
                     },
                 .args = {"x.wav", "out.wav", "6", "0.5", "off"},
                 .out = Announcement("x.wav", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096,
                 .after = OutputFinite},
        BadInput{.name = "float_sample_of_the_largest_float",
                 .prepare =
                     [](const fs::path& d) {
                       vardel_test::WriteSoundFixture(d / "x.wav",
                                                      WithLarge(std::numeric_limits<float>::max()),
                                                      {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT});
                     },
                 .args = {"x.wav", "out.wav", "6", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::exact,
                 .err_text = "Vardel: x.wav: 1 sample of magnitude above 2^64 (1.8e+19), the first "
                             "(3.4028234663852886e+38) at sample 1500 of channel 1 (counted from "
                             "0); its rebuilt signal could exceed the largest 32-bit float the "
                             "output holds\n"},

        // ---- sound files whose header lies about their length: the buffer
        // grows with what arrives, so a tiny file costs little
        BadInput{
            .name = "flac_announcing_2_to_the_29_samples",
            .prepare =
                [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", uint64_t{1} << 29); },
            .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: x.wav.flac: the file announces 536870912 frames but holds only 4096\n",
            .peak_mib = 64},
        BadInput{
            .name = "flac_announcing_2_to_the_31_less_one_samples",
            .prepare =
                [](const fs::path& d) {
                  WriteLyingFlac(d / "x.wav.flac", (uint64_t{1} << 31) - 1);
                },
            .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: x.wav.flac: the file announces 2147483647 frames but holds only 4096\n",
            .peak_mib = 64},
        BadInput{
            .name = "flac_announcing_more_frames_than_the_limit",
            .prepare =
                [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", uint64_t{1} << 35); },
            .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text = "Vardel: x.wav.flac: 34359738368 frames of 1 channel exceed the limit of "
                        "2147483647 samples\n",
            .peak_mib = 64},
        // Short by more than a second (8000 frames) and more than it holds.
        BadInput{
            .name = "flac_far_shorter_than_it_announces",
            .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", 4096 + 8001); },
            .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: x.wav.flac: the file announces 12097 frames but holds only 4096\n"},
        // A total of 0 means "unknown" (an encoder writing to a pipe): read
        // to the end like any other.
        BadInput{.name = "flac_of_unknown_length",
                 .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", 0); },
                 .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("x.wav.flac", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096},

        // ---- the dump
        BadInput{
            .name = "input_is_the_dump",
            .prepare = [](const fs::path& d) { fs::copy_file(d / "in.txt", d / "arquivo.dat"); },
            .args = {"arquivo.dat", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: arquivo.dat: is the dump file arquivo.dat of the working directory, "
                "which the run rewrites\n",
            .after = Holds("arquivo.dat", AsText(TestSignal(4096)))},
        BadInput{
            .name = "dump_name_links_to_the_input",
            .prepare = [](const fs::path& d) { fs::create_symlink("in.txt", d / "arquivo.dat"); },
            .args = {"in.txt", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text =
                "Vardel: in.txt: is the dump file arquivo.dat of the working directory, which "
                "the run rewrites\n",
            .after = Holds("in.txt", AsText(TestSignal(4096)))},
        // The link is replaced by the dump, not written through.
        BadInput{
            .name = "dump_name_links_to_another_file",
            .prepare =
                [](const fs::path& d) {
                  WriteFile(d / "keep.txt", "keep me");
                  fs::create_symlink("keep.txt", d / "arquivo.dat");
                },
            .args = {"in.txt", "out.wav", "4", "0.5", "off"},
            .out = Announcement("in.txt", "out.wav") + kFim,
            .dump = true,
            .output = Output::replaced,
            .output_frames = 4096,
            .after =
                [](const fs::path& d) {
                  EXPECT_EQ(ReadText(d / "keep.txt"), "keep me");
                  EXPECT_FALSE(fs::is_symlink(d / "arquivo.dat"));
                  EXPECT_EQ(ReadText(d / "arquivo.dat"), GoodDump());
                }},
        BadInput{
            .name = "dump_on_a_full_disk_keeps_the_previous_one",
            .prepare = [](const fs::path& d) { WriteFile(d / "arquivo.dat", "an older dump\n"); },
            .args = {"in.txt", "out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text = "Vardel: arquivo.dat: cannot write the dump: File too large\n",
            .after = Holds("arquivo.dat", "an older dump\n"),
            .file_size = 20000},

        // ---- text that arrives through a pipe, read in one pass
        BadInput{.name = "text_from_a_pipe_on_standard_input",
                 .args = {"/dev/stdin", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("/dev/stdin", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096,
                 .shell_prefix = "cat in.txt |"},
        BadInput{.name = "text_from_a_named_pipe",
                 .prepare =
                     [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); },
                 .args = {"fifo", "out.wav", "4", "0.5", "off"},
                 .out = Announcement("fifo", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096,
                 .shell_prefix = "cat in.txt > fifo &"},
        // The hint that a refused text is a sound file comes from the bytes
        // already read: a pipe is not opened again (it would wait forever).
        BadInput{.name = "sound_file_through_a_named_pipe_read_as_text",
                 .prepare =
                     [](const fs::path& d) {
                       WriteLyingFlac(d / "x.wav.flac", 4096);
                       ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
                     },
                 .args = {"fifo", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::one_line,
                 .err_text =
                     "; the file starts like a FLAC sound file, but a path is read as sound only "
                     "when it contains \".wav\"",
                 .shell_prefix = "cat x.wav.flac > fifo &"},
        BadInput{.name = "text_from_a_pipe_with_a_stray_token",
                 .args = {"/dev/stdin", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::exact,
                 .err_text = "Vardel: /dev/stdin: line 4097: \"-x\" is not a number\n",
                 .shell_prefix = "{ cat in.txt; echo -x; } |"},

        // ---- outputs and working directories that cannot be written
        BadInput{
            .name = "output_folder_is_a_regular_file",
            .args = {"in.txt", "in.txt/out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = Announcement("in.txt", "in.txt/out.wav"),
            .err = Err::exact,
            .err_text =
                "Vardel: in.txt/out.wav: cannot create a file in its folder: Not a directory\n",
            .dump = true},
        BadInput{.name = "output_folder_missing",
                 .args = {"in.txt", "missing/out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", "missing/out.wav"),
                 .err = Err::exact,
                 .err_text =
                     "Vardel: missing/out.wav: cannot create a file in its folder: No such file or "
                     "directory\n",
                 .dump = true},
        // A folder no one, root included, can create files in.
        BadInput{.name = "output_folder_takes_no_files",
                 .args = {"in.txt", "/proc/out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", "/proc/out.wav"),
                 .err = Err::one_line,
                 .err_text = "Vardel: /proc/out.wav: cannot create a file in its folder: ",
                 .dump = true},
        BadInput{.name = "output_is_a_directory",
                 .prepare = [](const fs::path& d) { fs::create_directory(d / "folder"); },
                 .args = {"in.txt", "folder", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", "folder"),
                 .err = Err::exact,
                 .err_text = "Vardel: folder: is a directory\n",
                 .dump = true},
        BadInput{.name = "output_is_a_device",
                 .args = {"in.txt", "/dev/null", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", "/dev/null"),
                 .err = Err::exact,
                 .err_text = "Vardel: /dev/null: is not a regular file\n",
                 .dump = true},
        BadInput{.name = "output_path_empty",
                 .args = {"in.txt", "", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", ""),
                 .err = Err::exact,
                 .err_text = "Vardel: : cannot create the output: No such file or directory\n",
                 .dump = true},
        BadInput{.name = "output_name_too_long",
                 .args = {"in.txt", std::string(300, 'o') + ".wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", std::string(300, 'o') + ".wav"),
                 .err = Err::one_line,
                 .err_text = "cannot create the output: File name too long",
                 .dump = true},
        BadInput{.name = "dump_is_a_directory",
                 .prepare = [](const fs::path& d) { fs::create_directory(d / "arquivo.dat"); },
                 .args = {"in.txt", "out.wav", "4", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::exact,
                 .err_text = "Vardel: arquivo.dat: cannot create the dump: Is a directory\n"},
        BadInput{
            .name = "working_directory_removed",
            .args = {"{dir}/in.txt", "{dir}/out.wav", "4", "0.5", "off"},
            .status = 1,
            .out = "",
            .err = Err::exact,
            .err_text = "Vardel: arquivo.dat: cannot create the dump: No such file or directory\n",
            .cwd_removed = true},

        // ---- IMF counts
        BadInput{.name = "num_imf_minus_one",
                 .args = {"in.txt", "out.wav", "-1", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::one_line,
                 .err_text = "num_IMF \"-1\""},
        BadInput{.name = "num_imf_two_to_the_31",
                 .args = {"in.txt", "out.wav", "2147483648", "0.5", "off"},
                 .status = 1,
                 .out = "",
                 .err = Err::one_line,
                 .err_text = "num_IMF \"2147483648\""},
        BadInput{.name = "num_imf_zero_gives_the_input_back",
                 .args = {"in.txt", "out.wav", "0", "0.5", "off"},
                 .out = Announcement("in.txt", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096},
        // 2^31 - 1 rows of 4096 samples: 64 TiB, refused when the table is
        // sized, before any work.
        BadInput{.name = "num_imf_whose_table_cannot_fit",
                 .args = {"in.txt", "out.wav", "2147483647", "0.5", "off"},
                 .status = 1,
                 .out = Announcement("in.txt", "out.wav"),
                 .err = Err::one_line,
                 .err_text =
                     "Vardel: in.txt: not enough memory for 2147483647 IMFs of 4096 samples: about "
                     "70368.7 GB needed, ",
                 .dump = true,
                 .peak_mib = 64},
        BadInput{.name = "threshold_not_a_number",
                 .args = {"in.txt", "out.wav", "5", "nan", "off"},
                 .out = Announcement("in.txt", "out.wav") + kFim,
                 .dump = true,
                 .output = Output::replaced,
                 .output_frames = 4096}));

}  // namespace
