// The one rule for how many channels are decomposed at the same time in the
// memory this process can count on, which Process, Sweep and the programs
// follow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vardel {

// How many of `channels` channels of `frames` samples each can be
// decomposed into `num_imf` IMFs at the same time in the memory this
// process can count on now (as CheckMemory measures it): at least 1 (the
// run was checked to hold one), at most `channels`; all when the memory is
// not known. Each decomposition counts its whole table, or, when not one
// table fits in memory, its table on file. Process runs its channels so.
int32_t ChannelsAtOnce(int32_t num_imf, std::size_t frames, int32_t channels);

}  // namespace vardel
