/*
 * Collects, point by point, the listening copies and figures of a sweep and turns them into one
 * JSON document for the browser page. The constructor settles every cell's file names, so
 * FileNames can be asked before anything is written. AddInput then measures the input, Add fills
 * one cell per output, and Write puts the cells into the JSON in their stored order. The signal is
 * held by reference: AddInput and Add read its samples, while Write needs only its format, rate
 * and channel count.
 */
#include "sweep/grid_page.hpp"

#include <filesystem>
#include <limits>

#include "signal_io/encoding_range.hpp"
#include "signal_io/signal_files.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

// The one spelling shared by the file written, the list from FileNames and the page's JSON.
constexpr const char* kInputCopy = "listen_input.wav";

// The comma goes in only once there is text before it, so "6" and "8" give "6,8" and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  return joined;
}

}  // namespace

GridPage::GridPage(const vardel::Signal& signal, const std::vector<vardel::GridPoint>& points,
                   const vardel::MethodOptions& method)
    : signal_(signal), copies_outputs_(!PlaysInBrowsers(signal.info.format)) {
  for (const vardel::GridPoint& point : points) {
    Cell cell;
    cell.point = point;
    // Built by appending: GCC 12 misreads "k" + std::string as an
    // overlapping copy (-Wrestrict).
    cell.key = "k";
    cell.key += std::to_string(point.num_imf);
    cell.key += "_t";
    cell.key += vardel::ThresholdText(point.threshold);
    // With 8 IMFs and a threshold of 0.5 the key is k8_t0.5. A format browsers do not play gets
    // listen_k8_t0.5_output.wav; otherwise the cell points at the sweep's own output file, so this
    // call must form the name exactly as the sweep does.
    cell.output = copies_outputs_
                      ? "listen_" + cell.key + "_output.wav"
                      : vardel::GridFileName(point.num_imf, point.threshold, signal, method);
    cell.taken_out = "listen_" + cell.key + "_taken_out.wav";
    cells_.push_back(std::move(cell));
  }
}

// Has to match what AddInput, Add and Write put in the folder. Outputs that are played directly
// are left out here, because the sweep lists them itself.
std::vector<std::string> GridPage::FileNames() const {
  std::vector<std::string> names = PageFileNames();
  names.emplace_back(kInputCopy);
  for (const Cell& cell : cells_) {
    if (copies_outputs_) names.push_back(cell.output);
    names.push_back(cell.taken_out);
  }
  return names;
}

bool GridPage::AddInput(StagedFolder& folder, vardel::Error& error) {
  const int32_t channels = signal_.channels();
  // The envelope and the frame count are kept now because the caller may release the samples
  // before Write runs.
  input_envelope_ = EnvelopeOf(signal_.samples, channels, 0);
  frames_ = static_cast<int64_t>(signal_.frames());
  if (!WriteListeningCopy(folder.File(kInputCopy), kInputCopy, signal_.samples,
                          signal_.info.samplerate, channels, error) ||
      !folder.Finished(kInputCopy, error)) {
    error.action = std::string("cannot write ") + kInputCopy;
    return false;
  }
  return true;
}

bool GridPage::Add(StagedFolder& folder, const vardel::GridOutput& output, vardel::Error& error) {
  Cell* found = nullptr;
  for (Cell& cell : cells_) {
    // Thresholds are compared as the text used in the file names, not as doubles. Skipping
    // finished cells lets a repeated point fill the next cell of the same values.
    if (!cell.done && cell.point.num_imf == output.point.num_imf &&
        vardel::ThresholdText(cell.point.threshold) ==
            vardel::ThresholdText(output.point.threshold)) {
      found = &cell;
      break;
    }
  }
  // An output that matches no open cell is not an error; it simply does not appear on the page.
  if (found == nullptr) return true;
  Cell& cell = *found;
  // Set before the writing, so a cell whose copies fail is not matched a second time.
  cell.done = true;
  const int32_t channels = signal_.channels();
  const int32_t rate = signal_.info.samplerate;
  std::vector<double> taken_out(signal_.samples.size());
  for (std::size_t i = 0; i < taken_out.size(); ++i) {
    // Input minus output on the interleaved samples, so the output needs at least as many samples
    // as the input. The output's values are used here before SaturateForEncoding is applied to the
    // copy below.
    taken_out[i] = signal_.samples[i] - output.interleaved[i];
  }
  if (!WriteListeningCopy(folder.File(cell.taken_out), cell.taken_out, taken_out, rate, channels,
                          error) ||
      !folder.Finished(cell.taken_out, error)) {
    error.action = "cannot write " + cell.taken_out;
    return false;
  }
  if (copies_outputs_) {
    // What the output file holds: the samples its encoding cannot hold
    // saturated as it saturates them.
    std::vector<double> held(output.interleaved.begin(), output.interleaved.end());
    SaturateForEncoding(signal_.info.format, held);
    if (!WriteListeningCopy(folder.File(cell.output), cell.output, held, rate, channels, error) ||
        !folder.Finished(cell.output, error)) {
      error.action = "cannot write " + cell.output;
      return false;
    }
  }
  // Taken over the samples of all channels together, not per channel.
  cell.rms = RootMeanSquare(taken_out);
  // Each channel's share of its energy below 100 Hz, weighted by that
  // energy.
  double below = 0.0;
  double total = 0.0;
  const auto stride = static_cast<std::size_t>(channels);
  // One channel at a time, and a mono signal as it is.
  std::vector<double> one(stride > 1 ? taken_out.size() / stride : 0);
  for (std::size_t c = 0; c < stride; ++c) {
    // Picks channel c out of the interleaved samples: in stereo, frame 2 of channel 1 is sample 2
    // * 2 + 1 = 5. For mono `one` is empty and this loop does nothing.
    for (std::size_t f = 0; f < one.size(); ++f) one[f] = taken_out[f * stride + c];
    const std::span<const double> channel = stride > 1 ? std::span<const double>(one) : taken_out;
    double energy = 0.0;
    for (const double x : channel) energy += x * x;
    const double share = EnergyShareBelow(channel, rate, kLowFrequency);
    // NaN is unequal to itself, so a channel without a share adds nothing to `below`, though its
    // energy still counts in `total`. Energies 3 and 1 with shares 0.5 and 0.1 give (1.5 + 0.1) /
    // 4 = 0.4.
    if (share == share) below += share * energy;
    total += energy;
  }
  // When nothing was taken out the total is 0 and the share has no meaning, hence NaN instead of a
  // division by zero.
  cell.below_100_hz = total > 0.0 ? below / total : std::numeric_limits<double>::quiet_NaN();
  // The saturated counts of the rows add up to one figure for the cell, while the averages stay
  // separate, in row order.
  for (const vardel::SweepRow& row : output.rows) {
    cell.saturated += row.saturated;
    cell.average_cut_imf.push_back(vardel::AverageText(row.average_cut_imf));
  }
  return true;
}

bool GridPage::Write(StagedFolder& folder, const SweepSettings& settings,
                     const std::vector<std::string>& warnings, vardel::Error& error) const {
  const bool sound = IsSoundPath(settings.input_file);
  const vardel::FormatNames format = vardel::NamesOf(signal_.info.format);
  std::vector<std::string> num_imfs;
  for (const int32_t k : settings.num_imfs) num_imfs.push_back(std::to_string(k));
  std::vector<std::string> thresholds;
  for (const double t : settings.thresholds) thresholds.push_back(vardel::ThresholdText(t));

  PageRun run;
  run.settings = {
      {"Input", settings.input_file},
      {"Read as",
       sound ? format.container_description + ", " + format.encoding_description : "text numbers"},
      {"Channels", std::to_string(signal_.channels())},
      {"Sample rate", sound ? std::to_string(signal_.info.samplerate) + " Hz"
                            : "none (text); played at " + std::to_string(kTextSampleRate) + " Hz"},
      {"num_IMF", Joined(num_imfs)},
      {"Hurst_threshold", Joined(thresholds)},
  };
  run.options = MethodOptionEntries(settings.method);
  // A count of 0 means that no --threads was given, so the page lists none.
  if (settings.threads > 0) run.options.push_back({"--threads", std::to_string(settings.threads)});
  run.warnings = warnings;
  // The saturation notes are appended to the run's own copy of the warnings, so the caller's list
  // stays as it was.
  for (const Cell& cell : cells_) {
    if (cell.saturated > 0) {
      run.warnings.push_back(cell.key + ": " + std::to_string(cell.saturated) +
                             " samples of the output were saturated at full scale");
    }
  }

  const std::string title =
      "vardel-sweep: " + std::filesystem::path(settings.input_file).filename().string() +
      ", num_IMF " + Joined(num_imfs) + " \u00d7 Hurst_threshold " + Joined(thresholds);
  JsonText json;
  json.BeginObject();
  json.Key("kind").String("sweep");
  json.Key("title").String(title);
  json.Run(run);
  json.Key("time_in_seconds").Bool(sound);
  json.Key("samplerate").Integer(signal_.info.samplerate);
  json.Key("frames").Integer(frames_);
  json.Key("channels").Integer(signal_.channels());
  json.Key("input").BeginObject();
  json.Key("id").String("input");
  json.Key("file").String(kInputCopy);
  json.Key("envelope");
  AddEnvelope(json, input_envelope_);
  json.EndObject();
  json.Key("num_imfs").Integers(settings.num_imfs);
  json.Key("thresholds").BeginArray();
  for (const std::string& t : thresholds) json.String(t);
  json.EndArray();
  json.Key("cells").BeginArray();
  for (const Cell& cell : cells_) {
    json.BeginObject();
    json.Key("num_imf").Integer(cell.point.num_imf);
    // Written as the same text as the entries of "thresholds", so a cell can be matched to its
    // column without comparing floating-point numbers.
    json.Key("threshold").String(vardel::ThresholdText(cell.point.threshold));
    json.Key("key").String(cell.key);
    json.Key("output").String(cell.output);
    json.Key("taken_out").String(cell.taken_out);
    json.Key("rms").Number(cell.rms);
    json.Key("below_100_hz").Number(cell.below_100_hz);
    json.Key("saturated").Integer(cell.saturated);
    json.Key("average_cut_imf").BeginArray();
    for (const std::string& average : cell.average_cut_imf) json.String(average);
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return WritePage(folder, title, json, error);
}
