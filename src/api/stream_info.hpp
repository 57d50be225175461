// The public StreamInfo and the driver's StreamDescription, one into the
// other field for field, for the library and the programs built over it.
#pragma once

#include "signal_io/signal_files.hpp"
#include "vardel/vardel.hpp"

inline StreamDescription ToDescription(const vardel::StreamInfo& info) {
  return {info.frames, info.samplerate, info.channels, info.format, info.sections, info.seekable};
}

inline vardel::StreamInfo ToInfo(const StreamDescription& d) {
  return {d.frames, d.samplerate, d.channels, d.format, d.sections, d.seekable};
}
