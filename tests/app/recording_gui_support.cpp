#include "recording_gui_support.hpp"

#include <fmt/format.h>

namespace zelvan::testing {
namespace {

struct NamedIcon final : gui::Icon {
  std::string name;
};
struct NamedFont final : gui::Font {};

std::string icon_name(const gui::IconPtr& icon) {
  auto* named = dynamic_cast<const NamedIcon*>(icon.get());
  return named ? named->name : "none";
}

class RecImageView final : public gui::ImageView {
 public:
  explicit RecImageView(RecordingToolkit& t) : t_(t) {}
  Error set_margin(int m) override { return t_.record(fmt::format("image.set_margin {}", m)); }
  Error set_alignment(gui::Alignment a) override {
    return t_.record(fmt::format("image.set_alignment {}", static_cast<int>(a)));
  }
  Error set_size(gui::Size s) override {
    return t_.record(fmt::format("image.set_size {}x{}", s.width, s.height));
  }
  Error set_image(gui::IconPtr i) override { return t_.record("image.set_image " + icon_name(i)); }

 private:
  RecordingToolkit& t_;
};

class RecLabel final : public gui::Label {
 public:
  RecLabel(RecordingToolkit& t, std::string name) : t_(t), name_(std::move(name)) {}
  Error set_font(gui::FontPtr) override { return t_.record(name_ + ".set_font"); }
  Error set_text(std::string_view text) override {
    return t_.record(fmt::format("{}.set_text {}", name_, text));
  }

 private:
  RecordingToolkit& t_;
  std::string name_;
};

class RecLineEdit final : public gui::LineEdit {
 public:
  RecLineEdit(RecordingToolkit& t, std::string text) : t_(t), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  Error set_text(std::string_view text) override {
    text_ = text;
    return t_.record(fmt::format("edit.set_text {}", text));
  }

 private:
  RecordingToolkit& t_;
  std::string text_;
};

class RecButton final : public gui::PushButton {
 public:
  RecButton(RecordingToolkit& t, std::string text) : t_(t), text_(std::move(text)) {}
  Error set_text(std::string_view text) override {
    text_ = text;
    return t_.record(fmt::format("button.set_text {}", text));
  }
  void on_clicked(std::function<void()> h) override { clicked_ = std::move(h); }
  void click() {
    t_.record("button.click " + text_);
    if (clicked_) clicked_();
  }

 private:
  RecordingToolkit& t_;
  std::string text_;
  std::function<void()> clicked_;
};

class RecContainer : public virtual gui::Container {
 public:
  RecContainer(RecordingToolkit& t, std::string name) : t_(t), name_(std::move(name)) {}

  Error set_layout(const gui::BoxLayout& l) override {
    return t_.record(fmt::format(
        "{}.set_layout {} margins={} spacing={} alignment={}", name_,
        l.direction == gui::BoxLayout::Direction::horizontal ? "hbox" : "vbox", l.margins,
        l.spacing, static_cast<int>(l.alignment)));
  }
  Result<gui::ImageView*> add_image_view() override {
    if (Error e = t_.record(name_ + ".add_image_view")) return fail(e);
    return keep(std::make_unique<RecImageView>(t_));
  }
  Result<gui::Label*> add_link_label() override {
    if (Error e = t_.record(name_ + ".add_link_label")) return fail(e);
    return keep(std::make_unique<RecLabel>(t_, "link_label"));
  }
  Result<gui::Label*> add_label(std::string_view text) override {
    if (Error e = t_.record(fmt::format("{}.add_label {}", name_, text))) return fail(e);
    return keep(std::make_unique<RecLabel>(t_, "label"));
  }
  Result<gui::LineEdit*> add_line_edit(std::string_view text) override {
    if (Error e = t_.record(fmt::format("{}.add_line_edit {}", name_, text))) return fail(e);
    auto* edit = keep(std::make_unique<RecLineEdit>(t_, std::string(text)));
    edits_.push_back(edit);
    return edit;
  }
  Result<gui::PushButton*> add_push_button(std::string_view text) override {
    if (Error e = t_.record(fmt::format("{}.add_push_button {}", name_, text))) return fail(e);
    return keep(std::make_unique<RecButton>(t_, std::string(text)));
  }
  Result<gui::Container*> add_group(const gui::BoxLayout& l) override;

  RecLineEdit* first_edit() const {
    if (!edits_.empty()) return edits_.front();
    for (auto* g : groups_) {
      if (auto* e = g->first_edit()) return e;
    }
    return nullptr;
  }

 protected:
  RecordingToolkit& t_;
  std::string name_;

 private:
  template <typename T>
  T* keep(std::unique_ptr<T> w) {
    T* raw = w.get();
    owned_.push_back(std::shared_ptr<void>(std::move(w)));
    return raw;
  }
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<RecLineEdit*> edits_;
  std::vector<RecContainer*> groups_;
};

class RecGroup final : public RecContainer {
 public:
  using RecContainer::RecContainer;
};

Result<gui::Container*> RecContainer::add_group(const gui::BoxLayout& l) {
  if (Error e = t_.record(fmt::format("{}.add_group", name_))) return fail(e);
  auto group = std::make_unique<RecGroup>(t_, "group");
  (void)group->set_layout(l);
  groups_.push_back(group.get());
  return static_cast<gui::Container*>(keep(std::move(group)));
}

template <typename Base>
class RecWindow : public Base, public RecContainer {
 public:
  RecWindow(RecordingToolkit& t, std::string name) : RecContainer(t, std::move(name)) {}
  Error set_title(std::string_view title) override {
    return t_.record(fmt::format("{}.set_title {}", name_, title));
  }
  Error set_icon(gui::IconPtr i) override { return t_.record(name_ + ".set_icon " + icon_name(i)); }
  Error set_size(gui::Size s) override {
    size_ = t_.window_outer;
    return t_.record(fmt::format("{}.set_size {}x{}", name_, s.width, s.height));
  }
  gui::Size size() const override { return size_; }
  Error set_x(int x) override { return t_.record(fmt::format("{}.set_x {}", name_, x)); }
  Error set_y(int y) override { return t_.record(fmt::format("{}.set_y {}", name_, y)); }
  int dpi() const override { return t_.window_dpi; }
  std::uint32_t style() const override { return style_; }
  Error set_style(std::uint32_t style) override {
    style_ = style;
    return t_.record(fmt::format("{}.set_style {:#x}", name_, style));
  }
  void set_visible(bool v) override {
    visible_ = v;
    t_.record(fmt::format("{}.set_visible {}", name_, v));
  }
  bool visible() const override { return visible_; }

 private:
  gui::Size size_;
  std::uint32_t style_ = 0x14CF0000;  // WS_OVERLAPPEDWINDOW | WS_VISIBLE
  bool visible_ = true;
};

class RecMainWindow final : public RecWindow<gui::MainWindow> {
 public:
  explicit RecMainWindow(RecordingToolkit& t) : RecWindow(t, "main") {}
};

class RecDialog final : public RecWindow<gui::Dialog> {
 public:
  RecDialog(RecordingToolkit& t, gui::Window* owner) : RecWindow(t, "dialog"), owner_(owner) {}
  Error set_min_size(gui::Size s) override {
    return t_.record(fmt::format("dialog.set_min_size {}x{}", s.width, s.height));
  }
  void set_default_button(gui::PushButton* b) override { ok_ = static_cast<RecButton*>(b); }
  void set_cancel_button(gui::PushButton* b) override { cancel_ = static_cast<RecButton*>(b); }
  void close(int result) override {
    t_.record(fmt::format("dialog.close {}", result));
    result_ = result;
    closed_ = true;
  }
  int run() override {
    t_.record("dialog.run");
    t_.dialog_ran();
    auto a = t_.next_answer();
    using Kind = RecordingToolkit::Answer::Kind;
    if (a && a->kind == Kind::ok) {
      if (auto* edit = first_edit()) (void)edit->set_text(a->text);
      if (ok_ != nullptr) ok_->click();
    } else if (a && a->kind == Kind::cancel) {
      if (cancel_ != nullptr) cancel_->click();
    }
    if (!closed_) close(gui::dialog_none);
    if (owner_ != nullptr) owner_->set_visible(true);  // what the desktop toolkit does
    return result_;
  }

 private:
  gui::Window* owner_;
  RecButton* ok_ = nullptr;
  RecButton* cancel_ = nullptr;
  int result_ = gui::dialog_none;
  bool closed_ = false;
};

class RecAction final : public gui::Action {
 public:
  explicit RecAction(RecordingToolkit& t) : t_(t) {}
  Error set_text(std::string_view text) override {
    text_ = text;
    return t_.record(fmt::format("action.set_text {}", text));
  }
  void on_triggered(std::function<void()> h) override { triggered_ = std::move(h); }
  void trigger() const {
    if (triggered_) triggered_();
  }
  const std::string& text() const { return text_; }

 private:
  RecordingToolkit& t_;
  std::string text_;
  std::function<void()> triggered_;
};

class RecNotifyIcon final : public gui::NotifyIcon {
 public:
  explicit RecNotifyIcon(RecordingToolkit& t) : t_(t) {}
  Error set_icon(gui::IconPtr i) override { return t_.record("notify.set_icon " + icon_name(i)); }
  Error set_tooltip(std::string_view text) override {
    return t_.record(fmt::format("notify.set_tooltip {}", text));
  }
  Error set_visible(bool v) override { return t_.record(fmt::format("notify.set_visible {}", v)); }
  void on_mouse_down(std::function<void(gui::MouseButton)> h) override { mouse_ = std::move(h); }
  Result<gui::Action*> new_action() override {
    if (Error e = t_.record("notify.new_action")) return fail(e);
    actions_.push_back(std::make_unique<RecAction>(t_));
    return actions_.back().get();
  }
  Error append_action(gui::Action* a) override {
    auto* action = static_cast<RecAction*>(a);
    if (Error e = t_.record("notify.append_action " + action->text())) return e;
    menu_.push_back(action);
    return {};
  }
  Error show_balloon(gui::BalloonIcon kind, gui::IconPtr icon, std::string_view title,
                     std::string_view text) override {
    return t_.record(fmt::format("notify.balloon {} {} title={} text={}",
                                 kind == gui::BalloonIcon::info ? "info" : "custom",
                                 icon_name(icon), title, text));
  }
  Error dispose() override { return t_.record("notify.dispose"); }

  void press(gui::MouseButton b) {
    t_.record(fmt::format("user.mouse_down {}", static_cast<int>(b)));
    if (mouse_) mouse_(b);
  }
  void click(std::string_view text) {
    t_.record(fmt::format("user.click {}", text));
    for (auto* a : menu_) {
      if (a->text() == text) {
        a->trigger();
        return;
      }
    }
  }
  std::vector<std::string> menu() const {
    std::vector<std::string> out;
    for (auto* a : menu_) out.push_back(a->text());
    return out;
  }

 private:
  RecordingToolkit& t_;
  std::function<void(gui::MouseButton)> mouse_;
  std::vector<std::unique_ptr<RecAction>> actions_;
  std::vector<RecAction*> menu_;
};

}  // namespace

struct RecordingToolkit::Impl {
  std::unique_ptr<RecMainWindow> main;
  std::unique_ptr<RecNotifyIcon> notify;
};

RecordingToolkit::RecordingToolkit() : impl_(std::make_unique<Impl>()) {}
RecordingToolkit::~RecordingToolkit() = default;

void RecordingToolkit::fail(std::string prefix, Error err) {
  failures_.emplace_back(std::move(prefix), std::move(err));
}

Error RecordingToolkit::record(std::string line) {
  journal.push_back(line);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (line.starts_with(it->first)) {
      Error e = it->second;
      failures_.erase(it);
      return e;
    }
  }
  return {};
}

std::optional<RecordingToolkit::Answer> RecordingToolkit::next_answer() {
  if (answers_.empty()) return std::nullopt;
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

void RecordingToolkit::click(std::string entry_text) {
  script_.push_back([this, text = std::move(entry_text)] {
    if (impl_->notify) impl_->notify->click(text);
  });
}

void RecordingToolkit::mouse_down(gui::MouseButton button) {
  script_.push_back([this, button] {
    if (impl_->notify) impl_->notify->press(button);
  });
}

std::vector<std::string> RecordingToolkit::lines(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& l : journal) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

bool RecordingToolkit::main_visible() const { return impl_->main && impl_->main->visible(); }

std::vector<std::string> RecordingToolkit::menu() const {
  return impl_->notify ? impl_->notify->menu() : std::vector<std::string>{};
}

Result<gui::IconPtr> RecordingToolkit::icon_from_bitmap_file(const std::filesystem::path& path,
                                                             int dpi) {
  if (Error e = record(fmt::format("icon_from_bitmap_file {} {}", path.string(), dpi))) {
    return zelvan::fail(e);
  }
  auto icon = std::make_shared<NamedIcon>();
  icon->name = path.filename().string();
  return gui::IconPtr(icon);
}

Result<gui::FontPtr> RecordingToolkit::new_font(std::string_view family, int points,
                                                gui::FontStyle style) {
  if (Error e = record(fmt::format("new_font {} {} {}", family, points,
                                   style == gui::FontStyle::regular ? "regular" : "bold"))) {
    return zelvan::fail(e);
  }
  return gui::FontPtr(std::make_shared<NamedFont>());
}

Result<gui::MainWindow*> RecordingToolkit::new_main_window() {
  if (Error e = record("new_main_window")) return zelvan::fail(e);
  impl_->main = std::make_unique<RecMainWindow>(*this);
  return static_cast<gui::MainWindow*>(impl_->main.get());
}

Result<gui::NotifyIcon*> RecordingToolkit::new_notify_icon(gui::MainWindow&) {
  if (Error e = record("new_notify_icon")) return zelvan::fail(e);
  impl_->notify = std::make_unique<RecNotifyIcon>(*this);
  return static_cast<gui::NotifyIcon*>(impl_->notify.get());
}

Result<std::unique_ptr<gui::Dialog>> RecordingToolkit::new_dialog(gui::Window* owner) {
  if (Error e = record("new_dialog")) return zelvan::fail(e);
  return std::unique_ptr<gui::Dialog>(std::make_unique<RecDialog>(*this, owner));
}

int RecordingToolkit::message_box(gui::Window* owner, std::string_view title,
                                  std::string_view text, std::uint32_t style) {
  record(fmt::format("message_box owner={} style={:#x} title={} text={}",
                     owner == nullptr ? "none" : owner == impl_->main.get() ? "main" : "other",
                     style, title, text));
  return gui::id_ok;
}

int RecordingToolkit::run(gui::MainWindow&) {
  record("run");
  while (!exit_code_ && !script_.empty()) {
    auto step = std::move(script_.front());
    script_.pop_front();
    step();
  }
  record(fmt::format("run ended {}", exit_code_.value_or(0)));
  return exit_code_.value_or(0);
}

void RecordingToolkit::exit(int code) {
  record(fmt::format("exit {}", code));
  exit_code_ = code;
}

}  // namespace zelvan::testing
