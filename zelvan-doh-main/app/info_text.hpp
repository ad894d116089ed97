#pragma once
// The information text of the "关于..." box and of the (hidden) main window.

#include <string>

namespace zelvan::app {

// Paragraphs separated by empty lines, then two empty lines and the indented closing line.
std::string info_box_text();

// The same paragraphs without empty lines between them, each broken after every 30 characters;
// the closing line as in the box.
std::string info_window_text();

// text with a line break after every width characters (code points) of each line.
std::string break_lines(std::string_view text, std::size_t width);

}  // namespace zelvan::app
