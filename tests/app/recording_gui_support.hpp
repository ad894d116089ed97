#pragma once
// A GUI toolkit for tests: it draws nothing, writes every call into a journal, fails the calls
// a test names, plays a script of user events in its message loop (menu clicks, mouse buttons)
// and answers dialogs from a queue.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui.hpp"

namespace zelvan::testing {

namespace gui = platform::gui;

class RecordingToolkit final : public gui::Toolkit {
 public:
  // How the user leaves the next dialog: OK after typing text (the edit field is set to it),
  // Cancel, or the window's close box.
  struct Answer {
    enum class Kind { ok, cancel, close_box } kind;
    std::string text = {};
  };

  RecordingToolkit();
  ~RecordingToolkit() override;

  // Every call, one line each, e.g. "notify.set_tooltip 单击右键菜单可选择退出 ...",
  // "message_box owner=main style=0x40 title=... text=...".
  std::vector<std::string> journal;

  // The first later call whose journal line starts with prefix fails with err.
  void fail(std::string prefix, Error err = Error("injected failure"));

  // The message loop's script, played in order; the loop then ends with code 0 unless a
  // handler ended it with another.
  void click(std::string entry_text);
  void mouse_down(gui::MouseButton button);
  void answer(Answer a) { answers_.push_back(std::move(a)); }

  gui::Size screen{1920, 1080};
  int window_dpi = 96;
  gui::Size window_outer{136, 39};  // what the toolkit reports after set_size

  // Lines of the journal that start with prefix.
  std::vector<std::string> lines(std::string_view prefix) const;
  bool main_visible() const;
  std::vector<std::string> menu() const;  // entry texts in menu order
  int dialogs_run() const { return dialogs_run_; }

  // Toolkit
  Result<gui::IconPtr> icon_from_bitmap_file(const std::filesystem::path& path, int dpi) override;
  Result<gui::FontPtr> new_font(std::string_view family, int points, gui::FontStyle style) override;
  Result<gui::MainWindow*> new_main_window() override;
  Result<gui::NotifyIcon*> new_notify_icon(gui::MainWindow& owner) override;
  Result<std::unique_ptr<gui::Dialog>> new_dialog(gui::Window* owner) override;
  int message_box(gui::Window* owner, std::string_view title, std::string_view text,
                  std::uint32_t style) override;
  gui::Size screen_size() const override { return screen; }
  int run(gui::MainWindow& window) override;
  void exit(int code) override;

  // For the recorded objects: journals line and gives the failure planned for it, if any.
  Error record(std::string line);
  std::optional<Answer> next_answer();
  void dialog_ran() { ++dialogs_run_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::pair<std::string, Error>> failures_;
  std::deque<std::function<void()>> script_;
  std::deque<Answer> answers_;
  std::optional<int> exit_code_;
  int dialogs_run_ = 0;
};

}  // namespace zelvan::testing
