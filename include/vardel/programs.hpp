// What a program built on the library needs beyond the computation: the
// handlers that leave no half-written file behind when a signal ends it,
// the folder a run's scratch file goes to, the Vardel program's dump and
// the decomposer's limit of sifting iterations, which progress texts show.
#pragma once

#include <cstdint>
#include <string>

namespace vardel {

// Installs, once at the start of a program's main, the handlers that remove
// every file and folder the library is still writing (OutputFile and the
// like) when a signal from outside ends the process (SIGINT, SIGTERM,
// SIGHUP, ...), and then end it by that same signal; and ignores SIGPIPE,
// so that a console that went away shows as failed writes instead of
// ending the run.
void CleanUpOnSignals();

// The folder of the file or folder at `path` ("." for a bare name), where a
// run writing there puts a decomposition's scratch file
// (DecomposeOptions::scratch_folder).
std::string ScratchFolderOf(const std::string& path);

// "arquivo.dat": the file the Vardel program writes its dump of the input
// to (WriteDump), in the folder it runs in.
const char* DumpFileName();

// Whether `path` names that dump file itself (the same file, by any name),
// which a run would overwrite before reading it.
bool IsTheDump(const std::string& path);

// The most sifting iterations of one row: a row still sifting then is
// taken as it is (DecomposeOptions::progress counts up to it).
int32_t SiftingLimit();

}  // namespace vardel
