// posix backend of the GUI toolkit: there is no desktop, so nothing is drawn. Balloons,
// tooltips and message boxes become lines on standard error; SIGINT and SIGTERM, while the
// message loop runs, trigger the first context-menu action (the tray program's exit entry);
// a dialog reads one line from the terminal for its first edit field (OK), and counts as
// Cancel when standard input is no terminal or ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/gui.hpp"

namespace zelvan::platform::gui {
namespace {

void line(std::string_view text) {
  // Trailing line ends of balloon texts would only leave blank lines.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

struct BitmapIcon final : Icon {
  std::filesystem::path path;
  Size size;
};

struct PlainFont final : Font {};

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

class HeadlessImageView final : public ImageView {
 public:
  Error set_margin(int) override { return {}; }
  Error set_alignment(Alignment) override { return {}; }
  Error set_size(Size) override { return {}; }
  Error set_image(IconPtr) override { return {}; }
};

class HeadlessLabel final : public Label {
 public:
  explicit HeadlessLabel(std::string text) : text_(std::move(text)) {}
  Error set_font(FontPtr) override { return {}; }
  Error set_text(std::string_view text) override {
    text_ = text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class HeadlessLineEdit final : public LineEdit {
 public:
  explicit HeadlessLineEdit(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  Error set_text(std::string_view text) override {
    text_ = text;
    return {};
  }

 private:
  std::string text_;
};

class HeadlessButton final : public PushButton {
 public:
  Error set_text(std::string_view) override { return {}; }
  void on_clicked(std::function<void()> handler) override { clicked_ = std::move(handler); }
  void click() const {
    if (clicked_) clicked_();
  }

 private:
  std::function<void()> clicked_;
};

class HeadlessContainer : public virtual Container {
 public:
  Error set_layout(const BoxLayout&) override { return {}; }
  Result<ImageView*> add_image_view() override { return keep(std::make_unique<HeadlessImageView>()); }
  Result<Label*> add_link_label() override { return keep_label(""); }
  Result<Label*> add_label(std::string_view text) override { return keep_label(text); }
  Result<LineEdit*> add_line_edit(std::string_view text) override {
    auto edit = std::make_unique<HeadlessLineEdit>(std::string(text));
    edits_.push_back(edit.get());
    return keep(std::move(edit));
  }
  Result<PushButton*> add_push_button(std::string_view) override {
    return keep(std::make_unique<HeadlessButton>());
  }
  Result<Container*> add_group(const BoxLayout&) override;

  // In the order added, groups included.
  void collect(std::vector<HeadlessLabel*>& labels, std::vector<HeadlessLineEdit*>& edits) const {
    labels.insert(labels.end(), labels_.begin(), labels_.end());
    edits.insert(edits.end(), edits_.begin(), edits_.end());
    for (auto* g : groups_) g->collect(labels, edits);
  }

 private:
  template <typename T>
  T* keep(std::unique_ptr<T> widget) {
    T* raw = widget.get();
    owned_.push_back(std::shared_ptr<void>(std::move(widget)));
    return raw;
  }
  Label* keep_label(std::string_view text) {
    auto label = std::make_unique<HeadlessLabel>(std::string(text));
    labels_.push_back(label.get());
    return keep(std::move(label));
  }

  std::vector<std::shared_ptr<void>> owned_;
  std::vector<HeadlessLabel*> labels_;
  std::vector<HeadlessLineEdit*> edits_;
  std::vector<HeadlessContainer*> groups_;
};

class HeadlessGroup final : public HeadlessContainer {};

Result<Container*> HeadlessContainer::add_group(const BoxLayout&) {
  auto group = std::make_unique<HeadlessGroup>();
  groups_.push_back(group.get());
  return static_cast<Container*>(keep(std::move(group)));
}

template <typename Base>
class HeadlessWindow : public Base, public HeadlessContainer {
 public:
  Error set_title(std::string_view title) override {
    title_ = title;
    return {};
  }
  Error set_icon(IconPtr) override { return {}; }
  Error set_size(Size size) override {
    size_ = size;
    return {};
  }
  Size size() const override { return size_; }
  Error set_x(int) override { return {}; }
  Error set_y(int) override { return {}; }
  int dpi() const override { return 96; }
  std::uint32_t style() const override { return style_; }
  Error set_style(std::uint32_t style) override {
    style_ = style;
    return {};
  }
  void set_visible(bool visible) override { visible_ = visible; }
  bool visible() const override { return visible_; }
  const std::string& title() const { return title_; }

 private:
  std::string title_;
  Size size_;
  std::uint32_t style_ = 0x14CF0000;  // WS_OVERLAPPEDWINDOW | WS_VISIBLE
  bool visible_ = true;
};

class HeadlessMainWindow final : public HeadlessWindow<MainWindow> {};

class HeadlessDialog final : public HeadlessWindow<Dialog> {
 public:
  explicit HeadlessDialog(Window* owner) : owner_(owner) {}
  Error set_min_size(Size) override { return {}; }
  void set_default_button(PushButton* b) override { ok_ = static_cast<HeadlessButton*>(b); }
  void set_cancel_button(PushButton* b) override { cancel_ = static_cast<HeadlessButton*>(b); }
  void close(int result) override {
    result_ = result;
    closed_ = true;
  }

  int run() override {
    std::vector<HeadlessLabel*> labels;
    std::vector<HeadlessLineEdit*> edits;
    collect(labels, edits);
    line(fmt::format("dialog: {}", title()));
    for (auto* label : labels) line(label->text());
    std::string answer;
    const bool answered = isatty(STDIN_FILENO) && !edits.empty() &&
                          (line(fmt::format("[{}] > ", edits.front()->text())),
                           static_cast<bool>(std::getline(std::cin, answer)));
    if (answered) {
      (void)edits.front()->set_text(answer);
      if (ok_ != nullptr) ok_->click();
      if (!closed_) close(dialog_ok);
    } else {
      if (cancel_ != nullptr) cancel_->click();
      if (!closed_) close(dialog_cancel);
    }
    // As on the desktop: the owner comes back to the screen when its dialog closes.
    if (owner_ != nullptr) owner_->set_visible(true);
    return result_;
  }

 private:
  Window* owner_;
  HeadlessButton* ok_ = nullptr;
  HeadlessButton* cancel_ = nullptr;
  int result_ = dialog_none;
  bool closed_ = false;
};

class HeadlessAction final : public Action {
 public:
  Error set_text(std::string_view) override { return {}; }
  void on_triggered(std::function<void()> handler) override { triggered_ = std::move(handler); }
  void trigger() const {
    if (triggered_) triggered_();
  }

 private:
  std::function<void()> triggered_;
};

class HeadlessNotifyIcon final : public NotifyIcon {
 public:
  Error set_icon(IconPtr) override { return {}; }
  Error set_tooltip(std::string_view text) override {
    line(fmt::format("tooltip: {}", text));
    return {};
  }
  Error set_visible(bool) override { return {}; }
  void on_mouse_down(std::function<void(MouseButton)>) override {}
  Result<Action*> new_action() override {
    actions_.push_back(std::make_unique<HeadlessAction>());
    return actions_.back().get();
  }
  Error append_action(Action* action) override {
    menu_.push_back(static_cast<HeadlessAction*>(action));
    return {};
  }
  Error show_balloon(BalloonIcon, IconPtr, std::string_view title, std::string_view text) override {
    line(fmt::format("balloon: {}: {}", title, text));
    return {};
  }
  Error dispose() override { return {}; }

  HeadlessAction* first_entry() const { return menu_.empty() ? nullptr : menu_.front(); }

 private:
  std::vector<std::unique_ptr<HeadlessAction>> actions_;
  std::vector<HeadlessAction*> menu_;
};

// The write end of the running loop's self-pipe, for the signal handler.
std::atomic<int> signal_pipe{-1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

class HeadlessToolkit final : public Toolkit {
 public:
  Result<IconPtr> icon_from_bitmap_file(const std::filesystem::path& path, int) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}: {}", path.string(), std::generic_category().message(errno));
    std::string head(26, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // BITMAPFILEHEADER ("BM"), then a DIB header of a known size with the image's dimensions.
    if (in.gcount() < 26 || head[0] != 'B' || head[1] != 'M') {
      return failf("{}: not a bitmap file", path.string());
    }
    const std::uint32_t dib = le32(head, 14);
    static constexpr std::array<std::uint32_t, 6> known{12, 40, 52, 56, 108, 124};
    if (std::find(known.begin(), known.end(), dib) == known.end()) {
      return failf("{}: unsupported bitmap header", path.string());
    }
    auto icon = std::make_shared<BitmapIcon>();
    icon->path = path;
    if (dib == 12) {
      icon->size = {static_cast<int>(le32(head, 18) & 0xFFFF), static_cast<int>(le32(head, 18) >> 16)};
    } else {
      icon->size = {static_cast<int>(le32(head, 18)), static_cast<int>(le32(head, 22))};
    }
    if (icon->size.width == 0 || icon->size.height == 0) {
      return failf("{}: empty bitmap", path.string());
    }
    return icon;
  }

  Result<FontPtr> new_font(std::string_view, int, FontStyle) override {
    return std::make_shared<PlainFont>();
  }

  Result<MainWindow*> new_main_window() override {
    auto window = std::make_unique<HeadlessMainWindow>();
    MainWindow* raw = window.get();
    windows_.push_back(std::move(window));
    return raw;
  }

  Result<NotifyIcon*> new_notify_icon(MainWindow&) override {
    icons_.push_back(std::make_unique<HeadlessNotifyIcon>());
    return icons_.back().get();
  }

  Result<std::unique_ptr<Dialog>> new_dialog(Window* owner) override {
    return std::unique_ptr<Dialog>(std::make_unique<HeadlessDialog>(owner));
  }

  int message_box(Window*, std::string_view title, std::string_view text, std::uint32_t) override {
    line(fmt::format("message box: {}: {}", title, text));
    return id_ok;
  }

  Size screen_size() const override { return {1920, 1080}; }

  int run(MainWindow&) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    signal_pipe.store(fds[1]);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int{}, old_term{};
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    while (!exited_) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char sig = 0;
      if (::read(fds[0], &sig, 1) != 1) continue;
      // The exit entry is the context menu's first.
      for (auto& icon : icons_) {
        if (auto* entry = icon->first_entry()) {
          entry->trigger();
          break;
        }
      }
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    signal_pipe.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return code_;
  }

  void exit(int code) override {
    code_ = code;
    exited_ = true;
  }

 private:
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::unique_ptr<HeadlessNotifyIcon>> icons_;
  bool exited_ = false;
  int code_ = 0;
};

}  // namespace

std::unique_ptr<Toolkit> new_toolkit() { return std::make_unique<HeadlessToolkit>(); }

}  // namespace zelvan::platform::gui
