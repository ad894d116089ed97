#include "zelvan-doh-main/app/info_text.hpp"

#include <array>
#include <string_view>

namespace zelvan::app {
namespace {

constexpr std::array<std::string_view, 3> paragraphs = {
    "Zelvan DoH加速工具由Zelvan出品。本工具通过加密的HTTPS协议发送DNS请求，"
    "使普通的DNS请求无法被窃听，从而提高网络的安全性。",
    "程序启动后，当前电脑的DNS请求将改为HTTPS加密方式，并获得更快的访问速度。"
    "如果想恢复为默认的DNS解析方式，在任务栏右下角选择退出即可。",
    "更多信息请访问Zelvan官方网站。",
};
constexpr std::string_view closing = "        Zelvan 2023-2025";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string break_lines(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      column = 0;
    } else if (!continuation(c)) {
      if (column == width) {
        out += '\n';
        column = 0;
      }
      ++column;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string info_box_text() {
  std::string out;
  for (auto p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  out += "\n\n\n";
  out += closing;
  return out;
}

std::string info_window_text() {
  std::string out;
  for (auto p : paragraphs) {
    if (!out.empty()) out += '\n';
    out += break_lines(p, 30);
  }
  out += "\n\n\n";
  out += closing;
  return out;
}

}  // namespace zelvan::app
