// vardel-inspect's listening page, index.html: a player for the input, the
// output, the part taken out, each IMF and the residue of every channel,
// one time view with the windows' choices and the spectra, and the run's
// settings, options and warnings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/command_line.hpp"
#include "inspect/report_figure.hpp"
#include "output_folder/output_folder.hpp"
#include "pages/page_files.hpp"
#include "vardel/vardel.hpp"

// The sound files of channel `channel` of `channels` with `num_imf` IMFs:
// listen_input.wav, listen_output.wav, listen_taken_out.wav,
// listen_imf1.wav ... listen_residue.wav (listen_ch2_input.wav ... with
// several channels).
std::vector<std::string> ListeningFileNames(int32_t channel, int32_t channels, int32_t num_imf);

// What the page shows of one channel, worked out beside the others.
struct ChannelPage {
  std::string json;  // the channel's object in the page's data
  std::vector<std::string> warnings;
  int64_t samples = 0;
};

// Writes the channel's sound files (at `samplerate`, the input's or the
// text input's output rate) into `folder` and keeps what the page draws of
// it: the reduced waveforms, the windows' cut IMFs, each IMF's mean
// frequency and iterations, the spectra. False, with the reason, when a
// file cannot be written.
bool AddChannelPage(vardel::detail::StagedFolder& folder, int32_t channel, int32_t channels,
                    int32_t samplerate, const ReportFigure& figure, const ReportSpectra& spectra,
                    const vardel::Decomposition& decomposition, std::span<const int32_t> iterations,
                    ChannelPage& page, vardel::Error& error);

// What the page lists of the run: the input and its format, the settings
// and the options given; the warnings the run printed (`warnings`, from a
// WarningRecorder) and each channel's own.
vardel::detail::PageRun InspectPageRun(const InspectSettings& settings,
                                       const vardel::Signal& signal,
                                       std::span<const ChannelPage> channels,
                                       std::span<const std::string> warnings);

// Writes index.html, its script and its style, from every channel's page
// and the run's settings and warnings, as InspectPageRun lists them.
bool WriteInspectPage(vardel::detail::StagedFolder& folder, const InspectSettings& settings,
                      const vardel::Signal& signal, std::span<const ChannelPage> channels,
                      std::span<const std::string> warnings, vardel::Error& error);
