/*
 * Turns one channel's processing run into sound files and a JSON object, then joins the channels'
 * objects into the data of one HTML page. AddChannelPage runs first, once for each channel: it
 * writes the sounds into the staged folder and leaves its JSON text, sample count and warnings in
 * a ChannelPage. WriteInspectPage comes after, since it pastes those texts in unchanged and has
 * InspectPageRun gather the settings and warnings. The order of names from ListeningFileNames is
 * shared knowledge: AddChannelPage picks each file by its index there.
 */
#include "inspect/listening_page.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "signal_io/signal_files.hpp"
#include "stage/rebuild.hpp"

// The library's internal parts, which this program is built on.
using namespace vardel::detail;  // NOLINT(google-build-using-namespace)

namespace {

// Points of each spectrum on the page: each the loudest bin of its stretch
// of a logarithmic frequency axis, as the figure's pixel columns are.
constexpr std::size_t kSpectrumPoints = 400;

// The channel number goes into the name only when there are several channels, so that their files
// do not collide in the one folder.
std::string Prefix(int32_t channel, int32_t channels) {
  return channels > 1 ? "listen_ch" + std::to_string(channel) + "_" : "listen_";
}

// The spectra reduced to kSpectrumPoints log-spaced stretches from the
// first bin above 0 Hz to half the sample rate.
void AddSpectra(JsonText& json, const ReportSpectra& spectra, double samplerate) {
  // Bins run from 0 Hz to half the rate, both included: a length of 2048 gives 1025. A length
  // below 2 gives a single bin, the loop is not entered and the lists stay empty.
  const std::size_t bins = spectra.length / 2 + 1;
  const double step = samplerate / static_cast<double>(spectra.length);
  std::vector<double> frequencies;
  std::array<std::vector<double>, 3> levels;
  const double lowest = std::log(1.0);
  const double highest = std::log(static_cast<double>(bins - 1));
  std::size_t bin = 1;
  for (std::size_t p = 0; p < kSpectrumPoints && bin < bins; ++p) {
    // The upper edge grows by a constant factor from bin 1 to bin bins - 1, reaching the last bin
    // at the final point.
    const double edge = std::exp(lowest + (highest - lowest) * static_cast<double>(p + 1) /
                                              static_cast<double>(kSpectrumPoints));
    // Each stretch takes at least one bin, because at the low end the edges lie closer together
    // than the bins. With 1025 bins the first edge is about 1.02, so end is 3 and bins 1 and 2 are
    // joined; the next edge, about 1.04, lies behind bin 3, which then stands alone. The cap below
    // keeps rounding in exp from running past the last bin.
    std::size_t end = std::max(bin + 1, static_cast<std::size_t>(std::ceil(edge)) + 1);
    end = std::min(end, bins);
    std::size_t loudest = bin;
    for (std::size_t b = bin; b < end; ++b) {
      // The input alone decides the frequency of the point, so the three curves share one axis. On
      // a tie the lower bin stays.
      if (spectra.levels[0][b] > spectra.levels[0][loudest]) loudest = b;
    }
    frequencies.push_back(static_cast<double>(loudest) * step);
    for (std::size_t s = 0; s < 3; ++s) {
      // Each curve keeps its own maximum over the stretch, which may lie at another bin than the
      // frequency given. A NaN level is passed over, since std::max keeps its first argument when
      // the comparison is false.
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t b = bin; b < end; ++b) top = std::max(top, spectra.levels[s][b]);
      levels[s].push_back(top);
    }
    bin = end;
  }
  json.Key("spectra").BeginObject();
  json.Key("segment").Integer(static_cast<int64_t>(spectra.length));
  json.Key("frequencies").Numbers(std::span<const double>(frequencies));
  json.Key("input").Numbers(std::span<const double>(levels[0]));
  json.Key("output").Numbers(std::span<const double>(levels[1]));
  json.Key("taken_out").Numbers(std::span<const double>(levels[2]));
  json.EndObject();
}

}  // namespace

std::vector<std::string> ListeningFileNames(int32_t channel, int32_t channels, int32_t num_imf) {
  const std::string prefix = Prefix(channel, channels);
  // The order is a contract with AddChannelPage: 0 to 2 are these three, IMF r is at r + 2 and the
  // residue comes last. With 6 IMFs, imf1 is at 3 and the residue at 9.
  std::vector<std::string> names{prefix + "input.wav", prefix + "output.wav",
                                 prefix + "taken_out.wav"};
  for (int32_t r = 1; r <= num_imf; ++r)
    names.push_back(prefix + "imf" + std::to_string(r) + ".wav");
  names.push_back(prefix + "residue.wav");
  return names;
}

bool AddChannelPage(StagedFolder& folder, int32_t channel, int32_t channels, int32_t samplerate,
                    const ReportFigure& figure, const ReportSpectra& spectra,
                    const vardel::Decomposition& decomposition, std::span<const int32_t> iterations,
                    ChannelPage& page, vardel::Error& error) {
  const std::vector<std::string> names =
      ListeningFileNames(channel, channels, decomposition.rows());
  std::vector<double> taken_out(figure.input.size());
  for (std::size_t i = 0; i < taken_out.size(); ++i) {
    // Taken from the rebuilt signal, before saturation, not from the output. With input 0.9,
    // rebuilt 1.2 and output 1.0 this gives -0.3, and the sample is counted as saturated below.
    taken_out[i] = figure.input[i] - figure.rebuilt[i];
  }
  int64_t saturated = 0;
  for (std::size_t i = 0; i < figure.output.size(); ++i) {
    // The second test is false only for NaN, which differs from everything and would otherwise be
    // counted as saturated.
    saturated += figure.output[i] != figure.rebuilt[i] && figure.rebuilt[i] == figure.rebuilt[i];
  }

  JsonText json;
  json.BeginObject();
  json.Key("number").Integer(channel);
  json.Key("samples").Integer(static_cast<int64_t>(figure.input.size()));
  json.Key("samplerate").Integer(samplerate);
  json.Key("sounds").BeginArray();
  // Writes one sound and, only once its file is finished, adds its entry to the open "sounds"
  // array. On failure the action names the file, the other fields of the error stay as they were
  // set, and the caller must return at once because the JSON is left half built.
  const auto sound = [&](std::size_t index, const std::string& id, const std::string& label,
                         std::span<const double> samples) {
    if (!WriteListeningCopy(folder.File(names[index]), names[index], samples, samplerate, 1,
                            error) ||
        !folder.Finished(names[index], error)) {
      error.action = "cannot write " + names[index];
      return false;
    }
    json.BeginObject();
    json.Key("id").String(id);
    json.Key("label").String(label);
    json.Key("file").String(names[index]);
    json.Key("envelope");
    AddEnvelope(json, EnvelopeOf(samples));
    json.EndObject();
    return true;
  };
  if (!sound(0, "input", "Input", figure.input) || !sound(1, "output", "Output", figure.output) ||
      !sound(2, "taken_out", "Taken out", taken_out)) {
    return false;
  }
  const int32_t rows = decomposition.rows();
  for (int32_t r = 0; r < rows; ++r) {
    const std::string number = std::to_string(r + 1);
    if (!sound(static_cast<std::size_t>(r) + 3, "imf" + number, "IMF " + number,
               decomposition.imf(r))) {
      return false;
    }
  }
  if (!sound(static_cast<std::size_t>(rows) + 3, "residue", "Residue", decomposition.residue())) {
    return false;
  }
  json.EndArray();

  json.Key("imfs").BeginArray();
  for (int32_t r = 0; r < rows; ++r) {
    const auto row = static_cast<std::size_t>(r);
    json.BeginObject();
    // A row without a period gets NaN and one without an iteration count gets 0, so the array has
    // one entry for each IMF whatever the lengths of the two lists.
    json.Key("period").Number(row < figure.imf_periods.size()
                                  ? figure.imf_periods[row]
                                  : std::numeric_limits<double>::quiet_NaN());
    json.Key("iterations").Integer(row < iterations.size() ? iterations[row] : 0);
    json.EndObject();
  }
  json.EndArray();

  std::vector<int32_t> cut;
  std::vector<int32_t> hit;
  int64_t nan_exponents = 0;
  for (const InspectedWindow& window : figure.windows) {
    // From row, counted from 0, to IMF number: cut_row 3 is IMF 4. The start of a window is not
    // written, so cut and hit must stay in window order.
    cut.push_back(window.choice.cut_row + 1);
    hit.push_back(window.choice.hit ? 1 : 0);
    // Only NaN differs from itself, so this adds 1 for each NaN exponent.
    for (const double h : window.exponents) nan_exponents += h != h;
  }
  json.Key("hop").Integer(kWindowHop);
  json.Key("cut").Integers(cut);
  json.Key("hit").Integers(hit);
  json.Key("saturated").Integer(saturated);
  AddSpectra(json, spectra, figure.spectrum_samplerate);
  json.EndObject();
  // Set only when all sounds are written and the object is closed: a failed call leaves the page
  // untouched. The warnings below are appended, so a page should be filled only once.
  page.json = json.text();
  page.samples = static_cast<int64_t>(figure.input.size());

  // The warnings of all channels end up in one list, where this prefix tells them apart.
  const std::string where = channels > 1 ? "channel " + std::to_string(channel) + ": " : "";
  if (saturated > 0) {
    page.warnings.push_back(where + std::to_string(saturated) +
                            " samples of the output were saturated at full scale");
  }
  for (int32_t r = 0; r < rows; ++r) {
    const auto row = static_cast<std::size_t>(r);
    if (row < iterations.size() && iterations[row] >= kSiftingLimit) {
      page.warnings.push_back(where + "IMF " + std::to_string(r + 1) + " stopped at the limit of " +
                              std::to_string(kSiftingLimit) + " sifting iterations");
    }
  }
  if (nan_exponents > 0) {
    page.warnings.push_back(where + std::to_string(nan_exponents) +
                            " exponents were NaN (taken as 1.0 when choosing)");
  }
  return true;
}

PageRun InspectPageRun(const InspectSettings& settings, const vardel::Signal& signal,
                       std::span<const ChannelPage> channels,
                       std::span<const std::string> warnings) {
  PageRun run;
  // The run's own warnings come first, then those of each channel in the order of the span.
  run.warnings.assign(warnings.begin(), warnings.end());
  const bool sound = IsSoundPath(settings.input_file);
  const vardel::FormatNames format = vardel::NamesOf(signal.info.format);
  run.settings = {
      {"Input", settings.input_file},
      {"Read as",
       sound ? format.container_description + ", " + format.encoding_description : "text numbers"},
      {"Channels", std::to_string(channels.size())},
      {"Samples per channel", std::to_string(channels.empty() ? 0 : channels.front().samples)},
      {"Sample rate", sound ? std::to_string(signal.info.samplerate) + " Hz"
                            : "none (text); played at " + std::to_string(kTextSampleRate) + " Hz"},
      {"num_IMF", std::to_string(settings.num_IMF)},
      {"Hurst_threshold", ShortestNumber(settings.Hurst_threshold)},
  };
  run.options = MethodOptionEntries(settings.method);
  for (const ChannelPage& channel : channels) {
    run.warnings.insert(run.warnings.end(), channel.warnings.begin(), channel.warnings.end());
  }
  return run;
}

bool WriteInspectPage(StagedFolder& folder, const InspectSettings& settings,
                      const vardel::Signal& signal, std::span<const ChannelPage> channels,
                      std::span<const std::string> warnings, vardel::Error& error) {
  const PageRun run = InspectPageRun(settings, signal, channels, warnings);
  std::string title =
      "vardel-inspect: " +
      FigureText(std::filesystem::path(settings.input_file).filename().string(), 48) +
      ", num_IMF " + std::to_string(settings.num_IMF) + ", Hurst_threshold " +
      ShortestNumber(settings.Hurst_threshold);
  JsonText json;
  json.BeginObject();
  json.Key("kind").String("inspect");
  json.Key("title").String(title);
  json.Run(run);
  json.Key("time_in_seconds").Bool(IsSoundPath(settings.input_file));
  json.Key("num_imf").Integer(settings.num_IMF);
  json.Key("threshold").Number(settings.Hurst_threshold);
  json.Key("channels").BeginArray();
  // Raw text: each channel must already hold a complete object, so AddChannelPage has to have
  // succeeded for every one of them.
  for (const ChannelPage& channel : channels) json.Raw(channel.json);
  json.EndArray();
  json.EndObject();
  return WritePage(folder, title, json, error);
}
