// vardel-inspect's way to the listening pages until it writes through
// vardel::OutputFolder: the library's page parts (vardel/pages.hpp) and the
// program layer's (pages/page_writing.hpp) under their former names, and the
// two writers on the internal staged folder. It goes with its last user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "file_safety/pending_file.hpp"
#include "output_folder/output_folder.hpp"
#include "programs/page_writing.hpp"
#include "vardel/pages.hpp"

namespace vardel::detail {

using ::AddEnvelope;
using ::Envelope;
using ::EnvelopeOf;
using ::JsonText;
using ::kEnvelopeColumns;
using ::MethodOptionEntries;
using ::PageEntry;
using ::PageFileNames;
using ::PageRun;
using ::RootMeanSquare;
using ::WarningRecorder;
using vardel::EnergyShareBelow;
using vardel::kLowFrequency;
using vardel::kPageFile;
using vardel::PageAsset;
using vardel::PageAssetNames;
using vardel::PageText;
using vardel::PlaysInBrowsers;

// Writes the frames of `interleaved` (`channels` values a frame) into
// `file` as a listening copy. False, with the reason, when that fails.
bool WriteListeningCopy(const PendingFile& file, const std::string& name,
                        std::span<const double> interleaved, int32_t samplerate, int32_t channels,
                        FileFault& error);

// Writes the page, index.html, with `title` and `data`, and the script and
// style, into their pending files of `folder`.
bool WritePage(StagedFolder& folder, std::string_view title, const JsonText& data,
               FileFault& error);

}  // namespace vardel::detail
