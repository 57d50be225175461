// The public output folder: a file written in chunks holds the bits of one
// written whole, saturation is counted alike, nothing shows before Commit,
// and each refusal is cannot_write naming the folder or the file.
#include "vardel/output_folder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "vardel/vardel.hpp"

namespace {

using vardel_test::TempDir;
namespace fs = std::filesystem;

// Drives Saturate and OutputFolder with generated sound and compares the results bit by bit. Info
// describes a stream and dereferences what FormatOf returns unchecked, so it may be given only
// container and encoding pairs that FormatOf accepts. Samples supplies a loud sine, and
// FirstDifference compares sample vectors by their bits. The folder tests work inside a TempDir
// and follow the order the class needs: Create with every file name, then the sound and text
// writes, then Commit, and only then reading back through Final.
vardel::StreamInfo Info(const char* container, const char* encoding, int32_t channels) {
  vardel::StreamInfo info;
  info.samplerate = 8000;
  info.channels = channels;
  info.format = *vardel::FormatOf(container, encoding, info.samplerate, channels);
  return info;
}

// Three chunks' worth of frames (and a part), some beyond full scale.
std::vector<double> Samples(int32_t channels) {
  std::vector<double> samples(static_cast<std::size_t>(20000 * channels));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The peak of 1.3 takes part of each cycle past full scale, as at i = 157, where the sine is
    // almost 1. The index runs across interleaved channels, so neighbouring channels hold
    // different values.
    samples[i] = 1.3 * std::sin(0.01 * static_cast<double>(i));
  }
  return samples;
}

// Returns the index of the first differing sample, or the common length if there is none.
// Comparing bits lets a NaN equal itself and tells 0.0 from -0.0.
std::size_t FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return i;
  }
  return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

TEST(Saturate, ReplacesWhatAnIntegerEncodingWouldWrapAndCountsIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* encoding;
    std::vector<double> in;
    std::vector<double> out;
    int64_t replaced;
  };
  // With 16 bits, 1.2 becomes 1.0 and -1.5 becomes -32768/32767, just below -1 because the scale
  // is 32767. NaN stays and is not counted, hence 2. The floating-point encodings can hold values
  // beyond 1, so nothing is replaced.
  for (const Case& c : {
           Case{"PCM_16", {1.2, -1.5, 0.5, nan}, {1.0, -32768.0 / 32767.0, 0.5, nan}, 2},
           Case{"FLOAT", {1.2, -1.5}, {1.2, -1.5}, 0},
           Case{"DOUBLE", {1e10}, {1e10}, 0},
       }) {
    SCOPED_TRACE(c.encoding);
    // Saturate works in place, and the case is const.
    std::vector<double> samples = c.in;
    EXPECT_EQ(vardel::Saturate(samples, Info("WAV", c.encoding, 1).format), c.replaced);
    EXPECT_EQ(FirstDifference(samples, c.out), samples.size());
  }
}

// Whole and in chunks, one and three channels: the same samples read back,
// the same count saturated, and nothing at the target until Commit.
TEST(OutputFolder, ChunksGiveTheBitsOfAWholeWriteAndShowOnlyOnCommit) {
  for (const int32_t channels : {1, 3}) {
    SCOPED_TRACE(channels);
    TempDir dir;
    const vardel::StreamInfo info = Info("WAV", "PCM_24", channels);
    const std::vector<double> samples = Samples(channels);
    vardel::Result<vardel::OutputFolder> folder = vardel::OutputFolder::Create(
        (dir / "made" / "out").string(), {"whole.wav", "chunks.wav", "notes.txt", "never.txt"});
    ASSERT_TRUE(folder) << vardel::Describe(folder.error());
    vardel::Result<vardel::FolderSound> whole = folder->OpenSound("whole.wav", info);
    ASSERT_TRUE(whole) << vardel::Describe(whole.error());
    // A copy goes to Write, so the chunked write and the count below start from the original
    // samples.
    std::vector<double> copy = samples;
    const vardel::Result<vardel::Saturation> saturated = whole->Write(copy);
    ASSERT_TRUE(saturated) << vardel::Describe(saturated.error());
    const vardel::Result<int64_t> chunked = folder->WriteSound("chunks.wav", info, samples);
    ASSERT_TRUE(chunked) << vardel::Describe(chunked.error());
    // Without this, two counts of zero would agree and prove nothing.
    EXPECT_GT(saturated->total, 0);
    EXPECT_EQ(*chunked, saturated->total);
    EXPECT_EQ(*chunked, vardel::CountSaturated(samples, info));
    ASSERT_TRUE(folder->WriteText("notes.txt", "two files\n"));
    // Even the missing parent folder must not appear before Commit.
    EXPECT_FALSE(fs::exists(dir / "made"));
    ASSERT_TRUE(folder->Commit());

    EXPECT_EQ(folder->Final("notes.txt"), (dir / "made" / "out" / "notes.txt").string());
    std::ifstream notes(dir / "made" / "out" / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "two files\n");
    EXPECT_EQ(fs::file_size(dir / "made" / "out" / "never.txt"), 0U);  // never written: empty
    const vardel::Result<vardel::Signal> a = vardel::ReadSignal(folder->Final("whole.wav"));
    const vardel::Result<vardel::Signal> b = vardel::ReadSignal(folder->Final("chunks.wav"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->samples.size(), samples.size());
    // The files are compared with each other, not with the input, which saturation and 24-bit
    // rounding have changed.
    EXPECT_EQ(FirstDifference(a->samples, b->samples), samples.size());
  }
}

TEST(OutputFolder, RefusalsAreCannotWriteAndNameWhatFailed) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::string folder;
    std::string action;
    std::string detail;
    int error_number;
  };
  for (const Case& c : {
           Case{(dir / "file").string(), "", "is not a folder", 0},
           Case{(dir / "file" / "below").string(), "cannot create the folder", "Not a directory",
                ENOTDIR},
           Case{"", "", "the output folder's path is empty", 0},
       }) {
    const vardel::Result<vardel::OutputFolder> folder =
        vardel::OutputFolder::Create(c.folder, {"a"});
    ASSERT_FALSE(folder) << c.folder;
    EXPECT_EQ(folder.error().kind, vardel::ErrorKind::cannot_write);
    EXPECT_EQ(folder.error().path, c.folder);
    EXPECT_EQ(folder.error().action, c.action);
    EXPECT_EQ(folder.error().detail, c.detail);
    EXPECT_EQ(folder.error().error_number, c.error_number);
  }

  // This folder stays open and uncommitted while a second one is requested for the same path.
  vardel::Result<vardel::OutputFolder> first =
      vardel::OutputFolder::Create(dir.path().string(), {"a.wav", "b.flac"});
  ASSERT_TRUE(first);
  const vardel::Result<vardel::OutputFolder> second =
      vardel::OutputFolder::Create(dir.path().string(), {"a.wav"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail, "another run is writing into this folder");

  // FLAC takes no 64-bit floats: refused when opened, before any work.
  vardel::StreamInfo flac = Info("FLAC", "PCM_16", 1);
  // The low 16 bits hold the encoding and the bits above them the container, so this joins FLAC's
  // container to WAV's DOUBLE encoding.
  flac.format = (flac.format & ~0xFFFF) | (Info("WAV", "DOUBLE", 1).format & 0xFFFF);
  const vardel::Result<vardel::FolderSound> opened = first->OpenSound("b.flac", flac);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, vardel::ErrorKind::cannot_write);
  EXPECT_EQ(opened.error().path, (dir / "b.flac").string());
  const vardel::Result<int64_t> written = first->WriteSound("b.flac", flac, Samples(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().action, "cannot write b.flac");
  // Finding the text at position 0 makes this a prefix check; the reason after it is left open.
  EXPECT_EQ(vardel::Describe(written.error())
                .rfind((dir / "b.flac").string() + ": cannot write b.flac: ", 0),
            0U)
      << vardel::Describe(written.error());
}

}  // namespace
