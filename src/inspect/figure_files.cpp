#include "inspect/figure_files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

// PLplot ignores write errors: a file that does not end as its format
// ends was cut short.
bool EndsComplete(const fs::path& path, bool png) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (png) {
    static const std::string kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return bytes.size() > kEnd.size() && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
           bytes.ends_with(kEnd);
  }
  const std::size_t last = bytes.find_last_not_of(" \n\r\t");
  return last != std::string::npos && bytes.compare(0, 5, "<?xml") == 0 &&
         bytes.substr(0, last + 1).ends_with("</svg>");
}

// Why a file PLplot left cut short could not be written, which PLplot
// does not say: a write of a block past its end meets the same refusal
// (a full disk, a file-size limit), and is taken back.
std::string CutShortReason(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return std::generic_category().message(errno);
  const long size = std::ftell(file);
  static const char kBlock[65536] = {};
  const bool wrote =
      std::fwrite(kBlock, 1, sizeof kBlock, file) == sizeof kBlock && std::fflush(file) == 0;
  const int write_errno = errno;
  std::fclose(file);
  std::error_code ignored;
  if (size >= 0) fs::resize_file(path, static_cast<std::uintmax_t>(size), ignored);
  return wrote ? "the plotting library stopped before its end"
               : std::generic_category().message(write_errno);
}

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is

// PLplot sizes its SVG in points, which a browser shows a third larger
// than the PNG; the same numbers in pixels, over the same view box, show
// both alike.
FigureResult SizeInPixels(const FigureFile& file, int width, int height) {
  const fs::path& path = file.path;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t root = bytes.find("<svg");
  const std::size_t root_end = root == std::string::npos ? root : bytes.find('>', root);
  if (root_end == std::string::npos) {
    return FigureFault{"cannot write " + file.name + " in full: " + CutShortReason(path)};
  }
  std::string tag = bytes.substr(root, root_end - root);
  for (const std::string& size :
       {"width=\"" + std::to_string(width), "height=\"" + std::to_string(height)}) {
    const std::size_t at = tag.find(size + "pt\"");
    if (at != std::string::npos) tag.replace(at + size.size(), 2, "px");
  }
  bytes.replace(root, root_end - root, tag);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return FigureFault{"cannot write " + file.name + " in full: " + CutShortReason(path)};
  return {};
}
