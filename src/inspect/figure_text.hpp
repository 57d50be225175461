// Names as the figure and the page can show them: valid UTF-8 (PLplot's
// text and a page's), no longer than a line holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` as the figure can show it: each byte sequence that is not UTF-8
// replaced by U+FFFD, and, beyond `most` characters, its middle replaced by
// an ellipsis.
std::string FigureText(std::string_view text, std::size_t most);
