// The bad-input rows that read: inputs that cannot be opened or read, those
// that read but not as a signal, and sound files whose header lies.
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

#include "bad_input_support.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"

// The library's internal parts, which these rows reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace vardel_test::bad_input {

// Builds tables of bad-input rows, which pair a command line with the exit status, printed text
// and output file expected of it. A row that needs an input carries a prepare step that creates it
// under the directory it is handed, with the same relative name that args use. These steps capture
// nothing and do no work while a table is built, so rows share no state. Expected results follow
// how far a run gets: refused before the announcement, announced and then refused, or announced
// and finished with kFim. A row that leaves out status is one whose run is expected to go through.
std::vector<BadInput> UnreadableInputs() {
  return {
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
                     // Start from a complete 4096-frame WAV, so that the tag patched next is all
                     // that separates this file from one that reads.
                     WriteWav(d / "x.wav", 4096);
                     // Byte 12 follows "RIFF", the 4-byte size and "WAVE" (4 + 4 + 4), so it is
                     // where the first chunk's tag begins. The replacement is four bytes long like
                     // "fmt " itself, trailing space included, which keeps every later offset in
                     // place.
                     Patch(d / "x.wav", 12, "fmX ");
                   },
               .args = {"x.wav", "out.wav", "4", "0.5", "off"},
               .status = 1,
               .out = CannotOpen("x.wav")},
      BadInput{.name = "wav_with_zero_channels",
               .prepare =
                   [](const fs::path& d) {
                     // The samples and all other header fields stay valid, so a refusal can only
                     // come from the channel count.
                     WriteWav(d / "x.wav", 4096);
                     // The channel count is the 16-bit field at byte 22: 12 for the RIFF header, 8
                     // for the chunk's tag and size, 2 for the format code. The string is built
                     // from a count and a character because a literal of zero bytes converted to
                     // std::string would end at the first of them and come out empty.
                     Patch(d / "x.wav", 22, std::string(2, '\0'));
                   },
               .args = {"x.wav", "out.wav", "4", "0.5", "off"},
               .status = 1,
               .out = CannotOpen("x.wav")},
      BadInput{.name = "wav_with_a_header_cut_short",
               .prepare =
                   [](const fs::path& d) {
                     // The full file is written first because resize_file can only shorten
                     // something that exists.
                     WriteWav(d / "x.wav", 4096);
                     // The fmt chunk's data starts at byte 20 and its basic fields run to byte 36,
                     // so 30 bytes end in the middle of it, after the channel count and sample
                     // rate. The RIFF and WAVE tags survive, which makes this a recognisable WAV
                     // without a usable format rather than an unknown file.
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
  };
}

// Rows for inputs that open but test what happens next. A bad token, an infinity or too large a
// magnitude stops the run before the announcement, so out is empty. A signal that is merely too
// short is refused after it, so out holds the announcement alone. NaN samples do not stop a run:
// those rows still expect a replaced output of 4096 frames, and leave out unchecked with nullopt.
std::vector<BadInput> InputsThatAreNoSignal() {
  // The numbers in the expected texts follow from the prepare steps, so change both together. In
  // truncated_flac, for example, 6000 announced less 4096 delivered leaves 1904 zeros; that is one
  // run longer than 1024 and 1904 / 6000 = 31.7 % of the signal, hence two warnings.
  return {
      // ---- inputs that read, but not as a signal
      BadInput{.name = "text_with_a_stray_token",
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
                     // The header written here goes on announcing 4096 frames after the cut, and
                     // that is the count the warning quotes.
                     WriteWav(d / "x.wav", 4096);
                     // Frames are 2 bytes, one 16-bit mono sample, so this keeps 1000 whole frames
                     // and one odd byte, half of the next. The odd byte checks that a partial
                     // frame is dropped, not counted. With 1000 frames left, fewer than the 2048
                     // of one window, the run warns first and then fails.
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
                     // Same starting file as the shorter cut above; only the length kept differs,
                     // so the two rows sit on either side of the one-window minimum.
                     WriteWav(d / "x.wav", 4096);
                     // 3000 whole frames and half of another remain. As 3000 is at least 2048, the
                     // warning is the only message, the run finishes, and the output has 3000
                     // frames, not the 4096 announced.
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
                     // An AIFF under a .wav name: libsndfile recognises the format from the
                     // content, so the name does not get in the way. The float encoding fixes the
                     // sample size at 4 bytes, which the cut below relies on.
                     vardel_test::WriteSoundFixture(d / "x.wav", TestSignal(20000),
                                                    {.format = SF_FORMAT_AIFF | SF_FORMAT_FLOAT});
                     // Cutting from the end avoids having to know how long the AIFF header is.
                     // 16000 samples of 4 bytes are 64000 bytes, which leaves 20000 - 16000 = 4000
                     // frames, the count in both the warning and output_frames.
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
      BadInput{
          .name = "fifo_of_text_named_wav",
          .prepare = [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "x.wav").c_str(), 0600), 0); },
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
      BadInput{.name = "infinite_sample_in_the_second_channel",
               .prepare =
                   [](const fs::path& d) {
                     // Channel 1 is clean and channel 2 carries NaN samples. NaN alone is let
                     // through, so the check has to pick out the infinity among them, and the
                     // expected count of 1 shows that NaN is not counted as infinite.
                     std::vector<double> frames = InterleaveChannels({TestSignal(4096), WithNan()});
                     // With two interleaved channels, sample i of channel 2 sits at 2 * i + 1,
                     // here index 2469. The message has to turn that back into sample 1234,
                     // counted from 0, of channel 2, counted from 1. The negative sign checks that
                     // -inf is found and printed as such.
                     frames[2 * 1234 + 1] = -std::numeric_limits<double>::infinity();
                     // The channel count must match the interleaving above: 8192 values as 2
                     // channels make 4096 frames. Written as mono, the infinity would be reported
                     // at sample 2469 of channel 1.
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
                     // Exactly 2^960 in both signs shows that the limit is inclusive and applies
                     // to the magnitude. Text is used because a 32-bit float, which ends just
                     // below 2^128, could not carry these values.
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
                     // nextafter gives the very next double above 2^960, larger by 2^908, so
                     // AsText has to write enough digits for it to read back unchanged; rounded
                     // down to 2^960 it would be accepted. -1e307 is still finite, so it gets past
                     // the check for infinities and is counted here as the second sample.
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
      BadInput{.name = "every_sample_times_1e300",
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
                     // 2^64 is a power of two and so is stored exactly in a 32-bit float, which
                     // puts the sample right on the lower limit that float files have. It must
                     // still be accepted and give finite output.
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
                     // The largest float, just under 2^128, is finite, so the check for infinities
                     // lets it pass and the 2^64 limit has to stop it. The same value in a text
                     // file would lie far below 2^960. The message prints it widened to double,
                     // hence the long run of digits.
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
  };
}

// Rows built on WriteLyingFlac, whose file holds 4096 samples whatever total it is told to
// announce. The outcome depends on the announced total: above the limit it is refused for that
// alone, far above what arrives it is refused once the shortage is known, and a total of 0 is no
// claim at all, so the run finishes with the 4096 frames found.
std::vector<BadInput> LyingHeaders() {
  // peak_mib catches a buffer sized from the header: 2^29 frames would take 512 MiB even at one
  // byte each, against the 64 allowed. 2^31 - 1 equals the sample limit, so that file is still
  // read and fails for its shortage, while 2^35 fails on the limit. The shifts start from uint64_t
  // because 1 << 31 and beyond do not fit an int. 4096 + 8001 announces 12097 and is short by
  // 8001, just past the one-second allowance.
  return {
      // ---- sound files whose header lies about their length: the buffer
      // grows with what arrives, so a tiny file costs little
      BadInput{
          .name = "flac_announcing_2_to_the_29_samples",
          .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", uint64_t{1} << 29); },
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
              [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", (uint64_t{1} << 31) - 1); },
          .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
          .status = 1,
          .out = "",
          .err = Err::exact,
          .err_text =
              "Vardel: x.wav.flac: the file announces 2147483647 frames but holds only 4096\n",
          .peak_mib = 64},
      BadInput{
          .name = "flac_announcing_more_frames_than_the_limit",
          .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", uint64_t{1} << 35); },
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
          .err_text = "Vardel: x.wav.flac: the file announces 12097 frames but holds only 4096\n"},
      // A total of 0 means "unknown" (an encoder writing to a pipe): read
      // to the end like any other.
      BadInput{.name = "flac_of_unknown_length",
               .prepare = [](const fs::path& d) { WriteLyingFlac(d / "x.wav.flac", 0); },
               .args = {"x.wav.flac", "out.wav", "4", "0.5", "off"},
               .out = Announcement("x.wav.flac", "out.wav") + kFim,
               .dump = true,
               .output = Output::replaced,
               .output_frames = 4096},
  };
}

}  // namespace vardel_test::bad_input
