#include "inspect/figure_text.hpp"

#include <algorithm>
#include <vector>

namespace {

// not one (a stray continuation byte, a cut or overlong sequence, a
// surrogate, a code point beyond U+10FFFF).
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string FigureText(std::string_view text, std::size_t most) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  static constexpr std::string_view kEllipsis = "\xe2\x80\xa6";     // U+2026
  std::vector<std::string_view> characters;
  while (!text.empty()) {
    const std::size_t length = Utf8Length(text);
    characters.push_back(length == 0 ? kReplacement : text.substr(0, length));
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  std::string shown;
  if (characters.size() <= most || most < 3) {
    for (const std::string_view c : characters) shown += c;
    return shown;
  }
  // The start and the end, which tell most: the folder and the extension.
  const std::size_t head = (most - 1) / 2;
  const std::size_t tail = most - 1 - head;
  for (std::size_t i = 0; i < head; ++i) shown += characters[i];
  shown += kEllipsis;
  for (std::size_t i = characters.size() - tail; i < characters.size(); ++i) {
    shown += characters[i];
  }
  return shown;
}
