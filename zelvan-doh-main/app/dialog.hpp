#pragma once
// The account-ID dialog and the procedure of the "配置..." entry: the user enters the account
// ID, it is checked for its form and kept in "userid_file" for the next start.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/gui.hpp"

namespace zelvan::app {

inline constexpr std::string_view app_title = "Zelvan DoH加速工具";
inline constexpr std::string_view icon_file = "./Zelvan_DoH.bmp";

// The text of the edit field when OK was pressed.
struct MyDialogData {
  std::string msg;
};

// The dialog's controls; owned by the dialog.
struct MyDialogWindow {
  platform::gui::Dialog* dlg = nullptr;
  platform::gui::LineEdit* edit = nullptr;
  platform::gui::PushButton* acceptPB = nullptr;
  platform::gui::PushButton* cancelPB = nullptr;

  // OK: the edit field's text goes into data.msg and into the in-memory account ID, valid or
  // not, and the dialog closes with dialog_ok.
  void acceptCliked(MyDialogData& data, std::string& account_id) const;
};

struct DialogSettings {
  std::filesystem::path icon = std::string(icon_file);
  std::string doh_domain;  // named in the dialog's explanation
};

// Shows the dialog modally over owner, its edit field starting with account_id; gives
// dialog_ok, dialog_cancel or dialog_none, or the error of building it.
Result<int> RunMyDialog(platform::gui::Toolkit& toolkit, platform::gui::Window* owner,
                        MyDialogData& data, std::string& account_id,
                        const DialogSettings& settings);

// The "配置..." procedure: the dialog until it is cancelled or confirmed with an accepted text
// (empty, or a valid account ID), which then becomes the in-memory account ID and the content
// of userid_path. A refused text brings a message box and the dialog again. The main window,
// which the toolkit shows when the dialog closes, is hidden again. Errors of the dialog go to
// standard output.
void configure_account_id(platform::gui::Toolkit& toolkit, platform::gui::MainWindow& main,
                          std::string& account_id, const std::filesystem::path& userid_path,
                          const DialogSettings& settings);

}  // namespace zelvan::app
