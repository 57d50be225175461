// Text inputs read with "%lf", the choice of input kind, and the dump.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bits.hpp"
#include "driver_support.hpp"
#include "printing_io.hpp"
#include "result_checks.hpp"
#include "signal_io/signal_files.hpp"
#include "sound_fixture.hpp"

// The library's internal parts, which these tests reach into.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

using vardel_test::BitsEqual;
using vardel_test::TempDir;
using vardel_test::WriteFile;

struct TextRead {
  std::optional<SignalBuffer> signal;
  std::string out;
  std::string err;
};

// Writes the contents to a scratch file and collects the signal and both streams. The folder is
// gone on return, so tests that need the path in a message build their own. A name containing
// ".wav" would send the contents to the sound reader instead.
TextRead ReadTextInput(const std::string& contents, const std::string& name = "in.txt") {
  TempDir dir;
  WriteFile(dir / name, contents);
  std::ostringstream out;
  std::ostringstream err;
  TextRead read{ReadSignal((dir / name).string(), out, err), "", ""};
  read.out = out.str();
  read.err = err.str();
  return read;
}

struct TextCase {
  std::string name;
  std::string contents;
  std::vector<double> values;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextNumbers : public ::testing::TestWithParam<TextCase> {};

// Values are compared by their bits, and both streams must stay empty: a good text input is read
// silently.
TEST_P(TextNumbers, ReadAsPercentLfReadsThem) {
  const TextRead read = ReadTextInput(GetParam().contents);
  ASSERT_TRUE(read.signal) << read.out << read.err;
  EXPECT_TRUE(BitsEqual(GetParam().values, read.signal->samples));
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "");
}

const double kInf = std::numeric_limits<double>::infinity();

// A sign after a digit starts a new number, so "1-2+3" is three values. An exponent with no digits
// is swallowed with its number, so "1e" is 1. Hexadecimal 0x1.8p1 is 1.5 * 2 = 3. Values too large
// become infinities and 1e-400 becomes 0, without a refusal. Empty and blank files give a signal
// with no samples, not an error.
INSTANTIATE_TEST_SUITE_P(
    , TextNumbers,
    ::testing::Values(
        TextCase{"final_line_end", "1 2.5 -3\n", {1, 2.5, -3}},
        TextCase{"no_final_line_end", "1 2.5 -3", {1, 2.5, -3}},
        TextCase{"tabs_blanks_line_ends", "\t1\t\t2.5   \n\n\n-3 \r\n\v\f", {1, 2.5, -3}},
        TextCase{"one_per_line", "1\n2.5\n-3\n", {1, 2.5, -3}}, TextCase{"empty", "", {}},
        TextCase{"only_white_space", " \n\t\n  ", {}},
        TextCase{"exponents_and_signs", "+1e3 -2.5E-1 .5 5.", {1000, -0.25, 0.5, 5}},
        TextCase{"hexadecimal", "0x1.8p1 -0X10 0x.8", {3, -16, 0.5}},
        TextCase{"infinities", "inf -Infinity INF", {kInf, -kInf, kInf}},
        TextCase{"dangling_exponent_is_one_number", "1e 2e+ 3", {1, 2, 3}},
        TextCase{"glued_numbers", "1-2+3", {1, -2, 3}},
        TextCase{"out_of_range", "1e999 -1e999 1e-400", {kInf, -kInf, 0}},
        TextCase{"round_trip_digits", "0.16597817666662162\n", {0.16597817666662162}}));

// Kept out of the table because that compares bits, and NaNs can differ in sign and payload. The
// last number shows that reading goes on normally after them.
TEST(TextNumbersNan, ReadsAsNan) {
  const TextRead read = ReadTextInput("nan NAN -nan 1");
  ASSERT_TRUE(read.signal);
  ASSERT_EQ(read.signal->samples.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(read.signal->samples[i])) << i;
  EXPECT_EQ(read.signal->samples[3], 1.0);
}

TEST(TextDescription, IsAMonoDoubleWavAt44100) {
  const TextRead read = ReadTextInput("1 2 3");
  ASSERT_TRUE(read.signal);
  // Text has no header, so the description is filled with fixed values; with one channel the frame
  // count equals the number of values.
  const vardel::StreamInfo expected = DoubleWavDescription(44100, 1, 3);
  EXPECT_EQ(read.signal->description.format, expected.format);
  EXPECT_EQ(read.signal->description.channels, 1);
  EXPECT_EQ(read.signal->description.samplerate, 44100);
  EXPECT_EQ(read.signal->description.frames, 3);
}

struct BadToken {
  std::string name;
  std::string contents;
  std::string expected_err;  // after "Vardel: <path>: "
};
void PrintTo(const BadToken& c, std::ostream* os) { *os << c.name; }

class TextRefusal : public ::testing::TestWithParam<BadToken> {};

// Each of these would leave a counting pass that waits for end of file
// stuck on the token for ever.
TEST_P(TextRefusal, NamesTheLineAndTheToken) {
  TempDir dir;
  // The message quotes the full path, so the test needs the path itself and cannot use
  // ReadTextInput.
  const std::string path = (dir / "in.txt").string();
  WriteFile(path, GetParam().contents);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(ReadSignal(path, out, err).has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Vardel: " + path + ": " + GetParam().expected_err + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    , TextRefusal,
    ::testing::Values(BadToken{"word", "1 2\nabc 3\n", "line 2: \"abc\" is not a number"},
                      BadToken{"decimal_comma", "1\n2\n\n3,5\n", "line 4: \",5\" is not a number"},
                      BadToken{"letter_after_number", "12abc", "line 1: \"abc\" is not a number"},
                      BadToken{"nan_payload", "1\nnan(123)\n", "line 2: \"(123)\" is not a number"},
                      BadToken{"byte_order_mark",
                               "\xEF\xBB\xBF"
                               "1 2",
                               "line 1: \"\\xef\\xbb\\xbf1\" is not a number"},
                      BadToken{"lone_sign", "1 - 2", "line 1: \"-\" is not a number"},
                      BadToken{"lone_sign_at_end", "1 2\n+", "line 2: \"+\" is not a number"},
                      BadToken{"lone_point", "1\r\n.\r\n", "line 2: \".\" is not a number"},
                      BadToken{"nul_byte", std::string("1 \0 2", 5),
                               "line 1: \"\\x00\" is not a number"}));

TEST(TextUnreadable, ADirectoryOrAMissingFileCannotBeOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // Neither name contains ".wav", so this covers the text reader, which must give the same line on
  // out as the sound reader does.
  for (const std::string& path : {(dir / "folder").string(), (dir / "missing").string()}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(ReadSignal(path, out, err).has_value());
    EXPECT_EQ(out.str(), "Not able to open input file " + path + ".\n");
    EXPECT_EQ(err.str(), "");
  }
}

struct KindCase {
  std::string path;
  bool sound;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class InputKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(InputKind, SoundWhenTheLowerCaseWavStandsAnywhere) {
  EXPECT_EQ(IsSoundPath(GetParam().path), GetParam().sound);
}

// The rule is a case-sensitive search for ".wav" in the whole path, folders included, so
// "d.wav/s.txt" counts as sound. "awav" fails for want of the dot and "a.WAV" because of its case.
INSTANTIATE_TEST_SUITE_P(, InputKind,
                         ::testing::Values(KindCase{"a.wav", true}, KindCase{"a.wav.flac", true},
                                           KindCase{"x.wavy", true}, KindCase{"d.wav/s.txt", true},
                                           KindCase{".wav", true}, KindCase{"a.WAV", false},
                                           KindCase{"a.Wav", false}, KindCase{"a.wa", false},
                                           KindCase{"awav", false}, KindCase{"a.txt", false},
                                           KindCase{"", false}));

// A sound-kind path is opened through libsndfile even when it holds text.
TEST(InputKindEffect, TextInASoundPathCannotBeOpened) {
  TempDir dir;
  const std::string path = (dir / "numbers.wav.txt").string();
  // The contents are valid numbers that the text reader would accept, so the refusal shows that
  // the path alone decided.
  WriteFile(path, "1 2 3\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(ReadSignal(path, out, err).has_value());
  EXPECT_EQ(out.str(), "Not able to open input file " + path + ".\n");
}

TEST(InputKindEffect, ASoundFileInATextPathIsReadAsText) {
  TempDir dir;
  // The upper-case extension does not match ".wav", so the sound file's header bytes reach the
  // number parser. The failure therefore appears on err as a bad token, not on out as a file that
  // cannot be opened.
  const std::string path = (dir / "tone.WAV").string();
  vardel_test::WriteSoundFixture(path, std::vector<double>(16, 0.5));
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(ReadSignal(path, out, err).has_value());
  EXPECT_NE(err.str().find("is not a number"), std::string::npos) << err.str();
}

// The reader takes a file a block (1 MiB) at a time: numbers and refused
// tokens that straddle a block's end, and a token of several blocks, read
// as one scan of the whole file reads them, from a file and from a pipe.
TEST(TextBlocks, TokensAcrossTheReadBlocksReadAsOneScanReadsThem) {
  // Has to equal the reader's block size. With another value the tokens below would no longer fall
  // across block ends, and the test would pass without checking them.
  const std::size_t block = std::size_t{1} << 20;
  std::string text;
  std::vector<double> values;
  // Appends a token and its value together so that text and values stay in step; the token must
  // bring its own separator.
  auto add = [&](const std::string& token, double value) {
    text += token;
    values.push_back(value);
  };
  while (text.size() < block - 5) add("0.25\n", 0.25);
  // The loop stops after 209715 tokens of 5 bytes, at 1048575, so the "1" is the last byte of the
  // first block and ".0625e+1" opens the second.
  add("1.0625e+1 ", 10.625);  // starts just before the first block's end
  add("7", 7);
  // Pads to one byte short of a block's end: the text is 1048586 bytes long here, 10 past a block,
  // so 1048565 blanks bring it to 2097151. They also separate the 7 from the next number.
  text += std::string(block - text.size() % block - 1, ' ');
  add("-1e-2", -0.01);                            // starts on a block's last byte
  add(" 1" + std::string(3 * block, '0'), kInf);  // three blocks long: 1e3145728
  add(" 1e-2-2\n", 0.01);                         // two numbers glued, as "%lf" reads them
  // The token above holds two numbers but add records one value, so the second is added by hand.
  values.push_back(-2);
  // Leaves two bytes in the block, which puts "-x" at its end and "7" at the start of the next.
  // The reader has to join both parts to name the whole token.
  const std::string refused = text + std::string(block - text.size() % block - 2, '\n') + "-x7";
  // Lines are numbered from 1, so the token's line is the count of line ends before it plus one;
  // the padding of line ends pushes it far down the file.
  const int64_t refused_line = std::count(refused.begin(), refused.end(), '\n') + 1;

  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    for (const std::string* contents : {static_cast<const std::string*>(&text), &refused}) {
      TempDir dir;
      std::string path = (dir / "in.txt").string();
      std::thread writer;
      if (pipe) {
        path = (dir / "fifo").string();
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread
        // of its own. It copies path, and contents points to strings that outlive the thread. When
        // the lambda returns, the stream closes and the reader sees the end of the file.
        writer = std::thread([path, contents] {
          std::ofstream fifo(path, std::ios::binary);
          fifo << *contents;
        });
      } else {
        WriteFile(path, *contents);
      }
      std::ostringstream out;
      std::ostringstream err;
      const std::optional<SignalBuffer> read = ReadSignal(path, out, err);
      // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread
      // that is still joinable ends the program.
      if (writer.joinable()) writer.join();
      if (contents == &text) {
        ASSERT_TRUE(read) << err.str();
        EXPECT_TRUE(BitsEqual(values, read->samples));
      } else {
        EXPECT_FALSE(read);
        EXPECT_EQ(err.str(), "Vardel: " + path + ": line " + std::to_string(refused_line) +
                                 ": \"-x7\" is not a number\n");
      }
    }
  }
}

struct DumpLine {
  double value;
  std::string line;
};
void PrintTo(const DumpLine& c, std::ostream* os) { *os << vardel_test::Hex(c.value); }

class DumpFormat : public ::testing::TestWithParam<DumpLine> {};

TEST_P(DumpFormat, IsPercentLfThenABlank) {
  TempDir dir;
  const double value = GetParam().value;
  ASSERT_TRUE(Succeeded(WriteDump(dir / "arquivo.dat", std::span<const double>(&value, 1))));
  EXPECT_EQ(vardel_test::ReadText(dir / "arquivo.dat"), GetParam().line);
}

// Six decimals are kept, so 4e-7 prints as zero and 6e-7 as 0.000001. Rounding works on the stored
// double, and the one nearest 0.0000015 goes up to 0.000002. A negative value keeps its sign even
// when its digits are all zero, and so does a NaN.
INSTANTIATE_TEST_SUITE_P(
    , DumpFormat,
    ::testing::Values(DumpLine{0.5, "0.500000 \n"}, DumpLine{-2, "-2.000000 \n"},
                      DumpLine{4e-7, "0.000000 \n"}, DumpLine{-4e-7, "-0.000000 \n"},
                      DumpLine{6e-7, "0.000001 \n"}, DumpLine{0.0000015, "0.000002 \n"},
                      DumpLine{123456789.125, "123456789.125000 \n"}, DumpLine{kInf, "inf \n"},
                      DumpLine{-kInf, "-inf \n"},
                      DumpLine{std::numeric_limits<double>::quiet_NaN(), "nan \n"},
                      DumpLine{-std::numeric_limits<double>::quiet_NaN(), "-nan \n"}));

TEST(Dump, HoldsOneLinePerSampleAndReplacesTheOldDump) {
  TempDir dir;
  vardel_test::WriteFile(dir / "arquivo.dat", "an older, longer dump\n\n\n\n\n\n");
  ASSERT_TRUE(Succeeded(WriteDump(dir / "arquivo.dat", std::vector<double>{1, 0.25, -1e-9})));
  EXPECT_EQ(vardel_test::ReadText(dir / "arquivo.dat"), "1.000000 \n0.250000 \n-0.000000 \n");
  // No samples still means a new dump: the file is left empty rather than keeping the three lines
  // written above.
  ASSERT_TRUE(Succeeded(WriteDump(dir / "arquivo.dat", std::vector<double>{})));
  EXPECT_EQ(vardel_test::ReadText(dir / "arquivo.dat"), "");
}

TEST(Dump, ThatCannotBeCreatedOrWrittenIsReported) {
  TempDir dir;
  // A folder takes the dump's own name, so the parent folder is writable and the target itself is
  // what makes the dump fail.
  std::filesystem::create_directory(dir / "arquivo.dat");
  const vardel::Result<bool> into_folder = WriteDump(dir / "arquivo.dat", std::vector<double>{1});
  ASSERT_FALSE(into_folder);
  EXPECT_NE(WriteReason(into_folder.error()).find("Is a directory"), std::string::npos)
      << into_folder.error();

  // A device would be replaced by the rename: refused (a full disk is a
  // row of the bad-input table).
  const vardel::Result<bool> into_device = WriteDump("/dev/full", std::vector<double>(100000, 1.0));
  ASSERT_FALSE(into_device);
  EXPECT_NE(WriteReason(into_device.error()).find("it is not a regular file"), std::string::npos)
      << into_device.error();
  // Checks that the device node is still there and was not swapped for an ordinary file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
