// The public calls of include/vardel/programs.hpp and memory.hpp over the
// internal parts that hold their rules.
#include "vardel/programs.hpp"

#include <algorithm>
#include <limits>

#include "emd_estimator/row_store.hpp"
#include "emd_estimator/stop_rule.hpp"
#include "file_safety/memory.hpp"
#include "file_safety/removal_on_signal.hpp"
#include "signal_io/signal_files.hpp"
#include "vardel/memory.hpp"

namespace vardel {

void CleanUpOnSignals() { detail::CleanUpOnSignals(); }

std::string ScratchFolderOf(const std::string& path) { return detail::ScratchFolderOf(path); }

const char* DumpFileName() { return detail::kDumpFileName; }

bool IsTheDump(const std::string& path) { return detail::IsTheDump(path); }

int32_t SiftingLimit() { return detail::kSiftingLimit; }

// The available memory is read at each call, so the same arguments can give another answer later.
int32_t ChannelsAtOnce(int32_t num_imf, std::size_t frames, int32_t channels) {
  // Clamped before the cast, since a larger count would lose its upper bits: 2^32 + 10 frames
  // would become 10 and seem to need almost no memory.
  const auto samples = static_cast<int32_t>(
      std::min(frames, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  return detail::ChannelsThatFit(num_imf, samples, channels, detail::AvailableMemory());
}

}  // namespace vardel
