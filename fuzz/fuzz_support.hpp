// What the fuzz targets share: a private scratch folder for the files they
// hand the readers, a console that drops everything, and a check that
// turns a broken promise into a crash libFuzzer keeps the input of.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <string>

namespace vardel_fuzz {

// This process's own folder, made on first use under $TMPDIR (or /tmp).
// libFuzzer ends the process without running exit handlers, so the folder
// outlives it: scripts/dev.sh points TMPDIR at a folder it empties after
// each run.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vardel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// `size` bytes at `data` as the file `name` of the scratch folder, removed
// again when this goes out of scope.
class ScratchFile {
 public:
  ScratchFile(const std::string& name, const uint8_t* data, size_t size)
      : path_((ScratchFolder() / name).string()) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    if (!file) std::abort();
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes every character and keeps none, so that the formatting still runs.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace vardel_fuzz

#define VARDEL_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::vardel_fuzz::Fail(#condition, __FILE__, __LINE__))
