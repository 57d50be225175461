// vardel-sweep's listening page, index.html: the grid of num_IMF and
// Hurst_threshold as a table, each point with a player of its output and
// of the part taken out and a few measured figures, A/B between any two
// players or the input at one position, and the run's settings, options
// and warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output_folder/output_folder.hpp"
#include "pages/page_files.hpp"
#include "sweep/sweep.hpp"
#include "vardel/vardel.hpp"

class GridPage {
 public:
  // The page of `points` over `signal`, which stays alive (its samples
  // until the last Add).
  GridPage(const vardel::Signal& signal, const std::vector<vardel::GridPoint>& points,
           const vardel::MethodOptions& method);

  // The files the page adds to the folder: the page, its script and style,
  // listen_input.wav, and for each point listen_kK_tT_taken_out.wav, and
  // listen_kK_tT_output.wav where the output's own format is not one that
  // browsers play.
  std::vector<std::string> FileNames() const;

  // Writes the input's listening copy. False, with the reason, on failure.
  bool AddInput(vardel::detail::StagedFolder& folder, vardel::Error& error);
  // Writes one point's listening copies and keeps its figures: the rms of
  // the part taken out, the share of its energy below 100 Hz, the
  // saturated samples and each channel's mean cut IMF.
  bool Add(vardel::detail::StagedFolder& folder, const vardel::GridOutput& output,
           vardel::Error& error);
  // Writes index.html, its script and its style; the page lists `warnings`
  // (what the run printed, from a WarningRecorder) and the points whose
  // output was saturated.
  bool Write(vardel::detail::StagedFolder& folder, const SweepSettings& settings,
             const std::vector<std::string>& warnings, vardel::Error& error) const;

 private:
  struct Cell {
    vardel::GridPoint point;
    std::string key;  // kK_tT
    std::string output;
    std::string taken_out;
    double rms = 0.0;
    double below_100_hz = 0.0;
    int64_t saturated = 0;
    std::vector<std::string> average_cut_imf;  // one per channel
    bool done = false;
  };
  const vardel::Signal& signal_;
  std::vector<Cell> cells_;
  vardel::detail::Envelope input_envelope_;
  int64_t frames_ = 0;
  bool copies_outputs_ = false;
};
