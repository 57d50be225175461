// The memory a run can count on, measured before a decomposition is sized,
// so that a signal beyond it is refused instead of ending in the kernel's
// out-of-memory kill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vardel/error.hpp"

namespace vardel::detail {

// Bytes a decomposition of `samples` samples into `num_imf` IMFs needs:
// about (num_imf + 5) × samples doubles (the table, the signal, the
// envelopes' knots and coefficients, the extrema marks).
double DecompositionBytes(int32_t num_imf, int32_t samples);

// Bytes a decomposition of `samples` samples needs in memory with its table
// in a scratch file: the work arrays of DecompositionBytes, the row being
// sifted and, when the input is kept beside it, the residue.
double SpilledDecompositionBytes(int32_t samples, bool keeps_input);

// Where a decomposition's table goes: memory when the whole decomposition
// fits in `available` bytes beside `extra_bytes` (or when the memory is not
// known), else a scratch file when the decomposition without its table
// fits beside `spilled_extra` (and the address space, where it is limited,
// holds the table mapped), else nowhere.
enum class TablePlace { memory, file, nowhere };
TablePlace PlaceTable(int32_t num_imf, int32_t samples, std::optional<double> available,
                      bool keeps_input, double extra_bytes = 0.0, double spilled_extra = 0.0);

// The memory this process can still count on, in bytes: the least of
// MemAvailable, the memory cgroup's limit less what it already uses, the
// address-space limit less the address space in use, and VARDEL_MEMORY_LIMIT
// when it is set (a number of bytes; what the tests use to make a table go
// to its scratch file). Nothing when none of them can be read.
std::optional<double> AvailableMemory();

// The pieces of AvailableMemory, from the texts of /proc/meminfo and the
// cgroup files, for the tests: MemAvailable in bytes; a cgroup limit
// ("max" or an absurd v1 figure means none) less its anonymous memory.
std::optional<double> MemAvailableBytes(std::string_view meminfo);
std::optional<double> CgroupRoomBytes(std::string_view limit, std::string_view stat);

// The most values of a signal of `channels` channels whose length is not
// known in advance (a pipe) that are worth holding: beyond it not even a
// decomposition into no IMF, about 10 doubles a sample of one channel on
// top of all the samples held, fits in `available` bytes. At most
// 2,147,483,647.
int64_t MostValuesToHold(int32_t channels, std::optional<double> available);

// True when a decomposition of `num_imf` IMFs of `samples` samples fits in
// `available` bytes, its table in memory or on file (PlaceTable), else an
// out_of_memory error with the bytes needed (the table on file) and
// available.
vardel::Result<bool> DecompositionFits(int32_t num_imf, int32_t samples,
                                       std::optional<double> available, double extra_bytes = 0.0,
                                       bool keeps_input = false, double spilled_extra = 0.0);

// The one rule for channels side by side: how many of `channels` channels
// run at once in `available` bytes when each holds `held` bytes for the
// whole run and each running one needs `work` bytes more: at least 1 (the
// run was checked to hold one), at most `channels`; all when the memory is
// not known or a channel needs no work.
int32_t ChannelsThatFitBeside(double work, double held, int32_t channels,
                              std::optional<double> available);

// The same for decompositions of `samples` samples into `num_imf` IMFs,
// nothing held beside them (vardel::ChannelsAtOnce): each counts its whole
// table, or, when not one table fits in memory, its table on file.
int32_t ChannelsThatFit(int32_t num_imf, int32_t samples, int32_t channels,
                        std::optional<double> available);

// Bytes in gigabytes (10^9) with one decimal, or megabytes below one.
std::string ByteText(double bytes);

}  // namespace vardel::detail
