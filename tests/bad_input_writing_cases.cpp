// The bad-input rows past the reading: the dump, text through a pipe,
// outputs that cannot be written, and IMF counts and thresholds.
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

// The fixture's files are laid out first, then a row's prepare runs, and only then does the driver
// list the folder's names. A row that makes its own arquivo.dat therefore has that name in the
// expected listing already, whatever dump says. The listing compares names alone, so what became
// of the contents has to be checked in after. The refusing rows expect empty standard output: the
// announcement must not appear before the dump is settled.
std::vector<BadInput> DumpCases() {
  // In the full-disk row each dump line takes at least 10 bytes, as "0.000000 \n" does, so 4096
  // samples need at least 40960 bytes and a limit of 20000 is passed partway through the writing.
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. The driver wants
  // no signal and status 1, so the row holds only if the write fails with an error instead, whose
  // text is "File too large".
  return {
      // ---- the dump
      BadInput{.name = "input_is_the_dump",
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
      BadInput{.name = "dump_name_links_to_another_file",
               .prepare =
                   [](const fs::path& d) {
                     // A short marker no dump could equal, so a write that followed the link would
                     // show at once.
                     WriteFile(d / "keep.txt", "keep me");
                     // A relative target is resolved from the folder that holds the link, so this
                     // leads to the keep.txt beside it whatever the working directory of the test
                     // process is.
                     fs::create_symlink("keep.txt", d / "arquivo.dat");
                   },
               .args = {"in.txt", "out.wav", "4", "0.5", "off"},
               .out = Announcement("in.txt", "out.wav") + kFim,
               .dump = true,
               .output = Output::replaced,
               .output_frames = 4096,
               .after =
                   [](const fs::path& d) {
                     // Had the dump been written through the link, its sample lines would stand
                     // here in place of the marker.
                     EXPECT_EQ(ReadText(d / "keep.txt"), "keep me");
                     // is_symlink looks at the name itself without following it. Reading
                     // arquivo.dat cannot tell the two cases apart, because opening a link gives
                     // the contents of its target.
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
  };
}

// The driver puts shell_prefix in front of "$@" and hands the whole to /bin/sh, so the first row
// runs as: cat in.txt | program /dev/stdin out.wav 4 0.5 off. The program is the last command of
// the pipeline, so the status checked is its own and not cat's. With a prefix that ends in "&",
// cat goes to the background and waits at the named pipe until the program opens it for reading.
std::vector<BadInput> PipedText() {
  return {
      // ---- text that arrives through a pipe, read in one pass
      BadInput{.name = "text_from_a_pipe_on_standard_input",
               .args = {"/dev/stdin", "out.wav", "4", "0.5", "off"},
               .out = Announcement("/dev/stdin", "out.wav") + kFim,
               .dump = true,
               .output = Output::replaced,
               .output_frames = 4096,
               .shell_prefix = "cat in.txt |"},
      BadInput{
          .name = "text_from_a_named_pipe",
          .prepare = [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); },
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
                     // The announced total equals the real 4096 samples, so this header tells the
                     // truth and the refusal rests on the contents being sound. The program is
                     // given only the path "fifo", which lacks ".wav"; the name x.wav.flac is seen
                     // by cat alone.
                     WriteLyingFlac(d / "x.wav.flac", 4096);
                     // The pipe must exist before the shell starts, since "> fifo" would otherwise
                     // create a regular file and nothing would be piped.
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
  };
}

// Where the output path is at fault, the announcement is printed and the dump written before the
// run fails, so these rows expect both but no closing line. Where the dump itself cannot be
// created, standard output stays empty. The older out.wav is checked in each case, even when the
// row names another output.
std::vector<BadInput> UnwritableOutputs() {
  // The long name has 300 + 4 = 304 bytes, past the 255 that Linux file systems commonly allow. In
  // the last row the driver makes the folder "gone" after listing the names and the shell removes
  // it before the program starts, so the listing still matches. Its paths use {dir} because
  // relative ones could not be resolved from a removed folder.
  return {
      // ---- outputs and working directories that cannot be written
      BadInput{.name = "output_folder_is_a_regular_file",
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
  };
}

// Counts from 0 to 2147483647 get past the argument check. Those outside, here -1 and 2147483648,
// are refused before anything is printed or dumped, while the largest accepted one fails later,
// after the announcement and the dump.
std::vector<BadInput> ImfCountsAndThresholds() {
  // The figure in the message is 2147483647 * 4096 samples * 8 bytes = 70368744144896 bytes, or
  // 70368.7 GB in units of 10^9. The 64 MiB bound on the resident set shows that the table was
  // never filled.
  return {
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
               .output_frames = 4096},
  };
}

}  // namespace vardel_test::bad_input
