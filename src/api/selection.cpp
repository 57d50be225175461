// The public calls beyond one choice: a rebuild from the caller's own cut
// IMFs, every row's exponents, what a rebuild took out, a decomposition put
// back together from its arrays, and the whole job on a file's channels.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/state.hpp"
#include "signal_io/signal_files.hpp"
#include "stage/crossfade.hpp"
#include "stage/rebuild.hpp"
#include "vardel/channels.hpp"
#include "vardel/memory.hpp"
#include "vardel/vardel.hpp"

namespace vardel {

namespace {

// Thrown through the exponent estimation when the caller asks to stop.
struct Stopped {};

// What the windows of `decomposition` could not be given memory for.
Error OutOfMemory(const Decomposition& decomposition) {
  // The qualifier is needed: inside this unnamed namespace the one-argument overload hides the
  // outer function of the same name.
  return vardel::OutOfMemory(decomposition.rows(), decomposition.samples());
}

}  // namespace

// A negative count gives an empty list, as 0 does.
std::vector<int64_t> WindowStarts(int32_t windows) {
  std::vector<int64_t> starts(static_cast<std::size_t>(std::max(windows, 0)));
  for (std::size_t w = 0; w < starts.size(); ++w) {
    // Widened before the multiplication, so that the start of a late window in a long signal does
    // not overflow 32 bits.
    starts[w] = static_cast<int64_t>(w) * kWindowHop;
  }
  return starts;
}

// The table holds one line per window and num_imf exponents in each: IMF k, counted from 1, of
// window w is at w * num_imf + k - 1. If the prefix's rows are not the stored ones, all are
// estimated afresh and nothing is kept; otherwise the kept exponents are joined with newly
// estimated first rows.
Result<std::vector<double>> WindowExponents(const Decomposition& decomposition, int32_t num_imf,
                                            const ChooseOptions& options) {
  if (Result<bool> walkable = CheckRows(decomposition, num_imf); !walkable) {
    return walkable.error();
  }
  Decomposition::State& state = *decomposition.state();
  try {
    const detail::RowPrefix prefix = detail::PrefixRows(state.input, state.core, num_imf);
    const std::function<bool()>& keep_going = options.keep_going;
    // The estimation has no cancelled result to return, so a stop leaves it as an exception, which
    // the catch below turns into the cancelled error.
    const auto between = [&keep_going] {
      if (keep_going && !keep_going()) throw Stopped{};
    };
    // Asked once before any estimation, so a call already cancelled does not start one.
    between();
    if (!prefix.same_rows)
      return detail::EstimateRowExponents(prefix.rows, 0, options.threads, between);
    // The candidates' exponents are the ones the choices keep in the
    // decomposition (estimated here when no choice has yet); only the
    // first rows' are new.
    std::lock_guard<std::mutex> lock(state.exponents_mutex);
    // The lock is held until the table is built, as the kept exponents are read below. A second
    // caller waits here and then finds them ready. The flag is set after the assignment: if the
    // estimation stops or runs out of memory, it stays false and a later call estimates again.
    if (!state.exponents_ready) {
      state.exponents =
          detail::EstimateExponents(detail::RowsOf(state.core.imfs), options.threads, between);
      state.exponents_ready = true;
    }
    // When num_imf is no more than kFirstCandidateRow, these rows fill the whole table and the
    // kept exponents are not read.
    const auto first_rows = static_cast<std::size_t>(std::min(num_imf, detail::kFirstCandidateRow));
    const std::vector<double> first = detail::EstimateRowExponents(
        detail::RowSpans(prefix.rows).first(first_rows), 0, options.threads, between);
    const auto windows = static_cast<std::size_t>(WindowCount(decomposition.samples()));
    const auto width = static_cast<std::size_t>(num_imf);
    // The kept exponents cover the candidates of the whole decomposition, so their line width
    // comes from rows() and not from num_imf. If kFirstCandidateRow were 2, 10 rows would give a
    // stride of 8; with num_imf 5, window 3 and k = 4 would then read entry 3 * 8 + 4 - 2 = 26.
    // Using num_imf here would mix up windows.
    const auto stride =
        static_cast<std::size_t>(std::max(0, decomposition.rows() - detail::kFirstCandidateRow));
    std::vector<double> table(windows * width);
    for (std::size_t w = 0; w < windows; ++w) {
      for (std::size_t k = 0; k < width; ++k) {
        table[w * width + k] = k < first_rows ? first[w * first_rows + k]
                                              : state.exponents[w * stride + k - first_rows];
      }
    }
    return table;
  } catch (const Stopped&) {
    return MakeError(ErrorKind::cancelled);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(decomposition);
}

// Takes one cut per window and keeps the IMFs below it, on top of the residue unless that is
// dropped. The cuts are checked in full before the output is allocated, so a refused call does no
// rebuilding.
Result<std::vector<double>> Rebuild(const Decomposition& decomposition,
                                    std::span<const int32_t> cut_imf, int32_t num_imf,
                                    const ChooseOptions& options) {
  if (Result<bool> walkable = CheckRows(decomposition, num_imf); !walkable) {
    return walkable.error();
  }
  const int32_t windows = WindowCount(decomposition.samples());
  if (cut_imf.size() != static_cast<std::size_t>(windows)) {
    return Fail(ErrorKind::invalid_argument,
                std::to_string(cut_imf.size()) + " cut IMFs for the " + std::to_string(windows) +
                    " windows of " + std::to_string(decomposition.samples()) + " samples");
  }
  // With num_imf 4 the range is 0 .. 5: 5 lies one past the last IMF and keeps all four, 6 is
  // refused. The first bad cut is reported, with its window counted from 0.
  const auto bad = std::find_if(cut_imf.begin(), cut_imf.end(),
                                [&](int32_t k) { return k < 0 || k > num_imf + 1; });
  if (bad != cut_imf.end()) {
    return Fail(ErrorKind::invalid_argument,
                "cut IMF " + std::to_string(*bad) + " of window " +
                    std::to_string(bad - cut_imf.begin()) + " is not within 0 .. " +
                    std::to_string(num_imf + 1) + " (IMFs 1 .. " + std::to_string(num_imf) +
                    ", or " + std::to_string(num_imf + 1) + " to keep them all)");
  }
  if (Result<bool> valid = CheckRebuildOptions(options); !valid) return valid.error();
  const Decomposition::State& state = *decomposition.state();
  try {
    const detail::RowPrefix prefix = detail::PrefixRows(state.input, state.core, num_imf);
    // The output starts as the residue, or as zeros of the same length, before the rebuild works
    // on it; it has to be filled first.
    std::vector<double> output;
    if (options.keep_residue) {
      output.assign(prefix.residue.begin(), prefix.residue.end());
    } else {
      output.assign(prefix.residue.size(), 0.0);
    }
    // For num_imf 4, the cut IMFs 0, 1, 3 and 5 become the cut rows 0, 0, 2 and 4; row 4 is one
    // past the last row.
    std::vector<int32_t> cut_rows(cut_imf.size());
    // IMF k is row k - 1; cutting IMF 0 (no rows) keeps none, as cutting IMF 1 does.
    std::transform(cut_imf.begin(), cut_imf.end(), cut_rows.begin(),
                   [](int32_t k) { return std::max(k, 1) - 1; });
    detail::RebuildFromCutRows(prefix.rows, cut_rows, output);
    // Runs after the rebuild, on its finished output and with the same cut rows. A dropped residue
    // is passed as an empty span, to agree with the zeros the output began with.
    detail::CrossFade(prefix.rows,
                      options.keep_residue ? prefix.residue : std::span<const double>(), cut_rows,
                      options.crossfade, output);
    return output;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(decomposition);
}

// Subtracts sample by sample, so adding the result to the output gives the input back, up to
// rounding. The output may come from any source of the right length; how it was made is not
// checked.
Result<std::vector<double>> Removed(const Decomposition& decomposition,
                                    std::span<const double> output) {
  const std::span<const double> input = decomposition.input();
  // The input is there only if the decomposition was made to keep it, so its length is compared
  // before a sample is read.
  if (input.size() != decomposition.samples()) {
    return Fail(ErrorKind::invalid_argument,
                "the decomposition kept no input (keep_input) to take the output from");
  }
  if (output.size() != input.size()) {
    return Fail(ErrorKind::invalid_argument, "an output of " + std::to_string(output.size()) +
                                                 " samples for a signal of " +
                                                 std::to_string(input.size()));
  }
  try {
    std::vector<double> removed(input.size());
    for (std::size_t s = 0; s < removed.size(); ++s) removed[s] = input[s] - output[s];
    return removed;
  } catch (const std::bad_alloc&) {
  }
  return OutOfMemory(decomposition);
}

// The arrays are taken by value: a caller who moves them in hands over the storage, one who passes
// them by name keeps its own. The row count is the length of iterations, and the IMFs have to lie
// in one array of rows * samples.
Result<Decomposition> AssembleDecomposition(std::vector<double> input, std::vector<double> imfs,
                                            std::vector<double> residue,
                                            std::vector<int32_t> iterations) {
  const std::size_t samples = input.size();
  const std::size_t rows = iterations.size();
  // A signal longer than the decomposer takes, as Decompose refuses it.
  if (Result<bool> counts = detail::CheckEmdCounts(0, static_cast<int64_t>(samples)); !counts) {
    return counts.error();
  }
  // Three rows of 1000 samples need 3000 IMF samples and a residue of 1000. The limit on rows
  // keeps the casts to int32_t below exact; the count check above does the same for the samples.
  if (residue.size() != samples || imfs.size() != rows * samples ||
      rows > static_cast<std::size_t>(INT32_MAX)) {
    return Fail(ErrorKind::invalid_argument,
                "arrays of " + std::to_string(samples) + " input, " +
                    std::to_string(residue.size()) + " residue and " + std::to_string(imfs.size()) +
                    " IMF samples with " + std::to_string(rows) + " rows are no decomposition");
  }
  try {
    auto state = std::make_shared<Decomposition::State>();
    state->core.imfs =
        detail::ImfTable::Copy(static_cast<int32_t>(rows), static_cast<int32_t>(samples), imfs);
    // Released once the table has its own copy, so the IMFs are held twice for a short time only.
    // The other arrays are moved, not copied.
    imfs = std::vector<double>();  // "= {}" would keep the capacity
    state->input = std::move(input);
    state->core.residue = std::move(residue);
    state->core.iterations = std::move(iterations);
    return Decomposition(std::move(state));
  } catch (const std::bad_alloc&) {
  }
  // Uses the counts taken at the top, since the vectors may already have been moved from.
  return OutOfMemory(static_cast<int32_t>(rows), samples);
}

namespace {

// Why an interleaved signal of `channels` channels cannot be processed, as
// Process refuses it before any channel runs.
Result<bool> CheckProcess(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          const ChooseOptions& options, const Dither& dither) {
  // The test for fewer than 1 channel comes first, so the remainder is not taken with a zero or
  // converted negative divisor. Seven samples of 2 channels are refused, as one frame would be
  // half empty.
  if (channels < 1 || interleaved.size() % static_cast<std::size_t>(channels) != 0) {
    // The facts of a write's refusal of no whole frames (WriteSignal).
    Error error = Fail(ErrorKind::invalid_argument,
                       channels < 1 ? std::to_string(channels) + " channels; a signal has 1 or more"
                                    : std::to_string(interleaved.size()) +
                                          " samples are no whole frames of " +
                                          std::to_string(channels) + " channels");
    error.count = static_cast<int64_t>(interleaved.size());
    error.channels = channels;
    return error;
  }
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / stride;
  // The counts as Decompose refuses them, before a sample is read.
  if (Result<bool> counts = detail::CheckEmdCounts(num_imf, static_cast<int64_t>(frames));
      !counts) {
    return counts.error();
  }
  if (Result<bool> processable = detail::CheckProcessable({}, interleaved, channels, 0);
      !processable) {
    return processable.error();
  }
  // Asked after the counts and samples have passed, so a signal with several faults reports those
  // first.
  if (Result<bool> room = detail::CheckOneWindow(static_cast<int64_t>(frames)); !room) {
    return room.error();
  }
  // Gathered into MethodOptions so that the same check, limits and error texts apply here as in a
  // sweep.
  MethodOptions method;
  method.dither = dither;
  method.crossfade = options.crossfade;
  method.keep_residue = options.keep_residue;
  return CheckMethodOptions(method);
}

// The channel loop of both forms of Process: take(c) hands over channel c's
// samples and put(c, choice) puts its output in place. The first failing
// channel's error, in channel order.
template <typename Take, typename Put>
Result<bool> EachProcessedChannel(Processed& processed, int32_t channels, std::size_t frames,
                                  int32_t num_imf, double threshold, const ChooseOptions& options,
                                  const Dither& dither, const ChannelSteps& steps, Take&& take,
                                  Put&& put) {
  const auto stride = static_cast<std::size_t>(channels);
  // Sized before the channels start, so each one fills its own slot whatever order they finish in.
  // Without keep both vectors stay empty and the loop at the end does nothing.
  std::vector<std::optional<Decomposition>> decompositions(steps.keep ? stride : 0);
  std::vector<std::optional<Choice>> choices(steps.keep ? stride : 0);
  // The channels side by side, as the Vardel program runs them; one after
  // another when each window is reported, which keeps the reports in
  // channel order.
  const int32_t fit = options.window ? 1 : ChannelsAtOnce(num_imf, frames, channels);
  if (std::optional<Error> failed = EachChannel<Error>(
          channels, options.threads, fit,
          [&](int32_t channel, int32_t threads) -> std::optional<Error> {
            const auto c = static_cast<std::size_t>(channel);
            DecomposeOptions decompose;
            // The share of threads handed to this channel, not options.threads, which is the total
            // for all channels.
            decompose.threads = threads;
            decompose.dither = dither;
            decompose.channel = channel;
            // The input is needed after the decomposition only when the caller keeps it, for
            // example to call Removed.
            decompose.keep_input = steps.keep;
            if (options.keep_going) {
              // The adapter drops the three counts and passes on the answer alone. It refers to
              // the caller's function, so options has to outlive the channel loop.
              decompose.progress = [&keep_going = options.keep_going](int32_t, int32_t, int32_t) {
                return keep_going();
              };
            }
            ChooseOptions choose = options;
            choose.threads = threads;
            // Called after the fields are set and before either is used, so the caller can change
            // any of them for this channel.
            if (steps.prepare) steps.prepare(channel, decompose, choose);
            // On failure finished is still called, with a null choice, so a caller can close what
            // it opened for the channel in prepare. Its callback has to test the pointer.
            const auto failing = [&](Error error) -> std::optional<Error> {
              if (steps.finished) steps.finished(channel, nullptr);
              return error;
            };
            // The samples are fetched here, in the channel's own turn, so a take that copies does
            // not hold copies for channels still waiting.
            Result<Decomposition> decomposition = Decompose(take(channel), num_imf, decompose);
            if (!decomposition) return failing(decomposition.error());
            if (steps.decomposed) steps.decomposed(channel, *decomposition);
            Result<Choice> choice = Choose(*decomposition, threshold, num_imf, choose);
            if (!choice) return failing(choice.error());
            // Has to come before put, which may move the output out of the choice.
            if (steps.finished) steps.finished(channel, &*choice);
            // A kept choice is passed as const, so put copies its output and the choice still has
            // it when stored. Otherwise it is passed as an rvalue and put may take the storage.
            if (steps.keep) {
              put(channel, std::as_const(*choice));
              decompositions[c] = std::move(*decomposition);
              choices[c] = std::move(*choice);
            } else {
              put(channel, std::move(*choice));
            }
            return std::nullopt;
          },
          options.keep_going, MakeError(ErrorKind::cancelled))) {
    return std::move(*failed);
  }
  // Reached only when no channel failed, so each slot is filled and can be dereferenced. Appending
  // here, and not in the loop above, puts the results in channel order.
  for (std::size_t c = 0; c < decompositions.size(); ++c) {
    processed.decompositions.push_back(std::move(*decompositions[c]));
    processed.choices.push_back(std::move(*choices[c]));
  }
  return true;
}

}  // namespace

// The same job with no callbacks and nothing kept, so decompositions and choices come back empty.
Result<Processed> Process(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options, const Dither& dither) {
  return Process(interleaved, channels, num_imf, threshold, options, dither, ChannelSteps{});
}

// This form leaves the caller's samples as they are and copies each channel out when its turn
// comes. Memory failures during the work are returned as an error, not thrown.
Result<Processed> Process(std::span<const double> interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options, const Dither& dither,
                          const ChannelSteps& steps) {
  if (Result<bool> valid = CheckProcess(interleaved, channels, num_imf, options, dither); !valid) {
    return valid.error();
  }
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / stride;
  try {
    Processed processed;
    // Given its full size before the channels run, because they write into it in place and a later
    // resize could move it under them.
    processed.output.resize(interleaved.size());
    if (Result<bool> done = EachProcessedChannel(
            processed, channels, frames, num_imf, threshold, options, dither, steps,
            [&](int32_t channel) {
              const auto c = static_cast<std::size_t>(channel);
              std::vector<double> samples(frames);
              for (std::size_t f = 0; f < frames; ++f) samples[f] = interleaved[f * stride + c];
              return samples;
            },
            [&](int32_t channel, const Choice& choice) {
              const auto c = static_cast<std::size_t>(channel);
              for (std::size_t f = 0; f < frames; ++f) {
                // Channels write to separate elements: in a stereo signal, frame 3 of the second
                // channel goes to 3 * 2 + 1 = 7.
                processed.output[f * stride + c] = choice.output[f];
              }
            });
        !done) {
      return done.error();
    }
    return processed;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(num_imf, frames);
}

// Uses up the caller's samples to hold less memory at once. A call refused by the check leaves
// them untouched; once they are split they are gone, even if a channel then fails.
Result<Processed> Process(std::vector<double>&& interleaved, int32_t channels, int32_t num_imf,
                          double threshold, const ChooseOptions& options, const Dither& dither,
                          const ChannelSteps& steps) {
  if (Result<bool> valid = CheckProcess(interleaved, channels, num_imf, options, dither); !valid) {
    return valid.error();
  }
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / stride;
  try {
    Processed processed;
    // Each channel on its own, the interleaved storage given back; each
    // channel's storage then goes to its decomposition, and its output
    // takes its place.
    std::vector<std::vector<double>> split(stride);
    // The samples are held twice until this loop ends, so the interleaved array can be released
    // only after it.
    for (std::size_t c = 0; c < stride; ++c) {
      split[c].resize(frames);
      for (std::size_t f = 0; f < frames; ++f) split[c][f] = interleaved[f * stride + c];
    }
    interleaved = std::vector<double>();  // "= {}" would keep the capacity
    if (Result<bool> done = EachProcessedChannel(
            processed, channels, frames, num_imf, threshold, options, dither, steps,
            [&](int32_t channel) { return std::move(split[static_cast<std::size_t>(channel)]); },
            [&](int32_t channel, auto&& choice) {
              // This slot was emptied when the channel's samples were moved to Decompose, so it
              // can be filled again with the output.
              std::vector<double>& output = split[static_cast<std::size_t>(channel)];
              // The choice is const when the caller keeps it, and its output is copied; otherwise
              // the output's storage is taken over without a copy.
              if constexpr (std::is_const_v<std::remove_reference_t<decltype(choice)>>) {
                output = choice.output;
              } else {
                output = std::move(choice.output);
              }
            });
        !done) {
      return done.error();
    }
    // Allocated only after the channels are done, so it does not add to the memory in use while
    // they are decomposed.
    processed.output.resize(frames * stride);
    for (std::size_t c = 0; c < stride; ++c) {
      for (std::size_t f = 0; f < frames; ++f) processed.output[f * stride + c] = split[c][f];
      // Each channel is released once it is copied, so memory falls as the loop goes on.
      split[c] = std::vector<double>();
    }
    return processed;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return OutOfMemory(num_imf, frames);
}

}  // namespace vardel
