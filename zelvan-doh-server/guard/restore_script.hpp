#pragma once
// Runs the tray program's restore script, once each time the tray program is gone (and again
// when the script changes meanwhile).

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/execute_cmd.hpp"
#include "zelvan-doh-server/guard/guard_log.hpp"

namespace zelvan::guard {

class RestoreScript {
 public:
  RestoreScript(GuardLog log, CommandRunner execute) : log_(std::move(log)), execute_(std::move(execute)) {}

  // Reads file; unless its content is the one run last, runs every non-empty line ("\n"
  // separated, a "\r" stays part of its line) in order, logging each, and remembers the
  // content. A missing file is logged. Always returns no error: the guard goes on either way.
  // Before each line after the first, tray_back (when given) says whether the tray program has
  // started again meanwhile: then the rest is left alone, since it would undo the new
  // instance's switch, and the content is forgotten, so that the next absence runs it whole.
  Error filecmd_excute(const std::filesystem::path& file,
                       const std::function<bool()>& tray_back = {});

  // The tray program runs (again): when it is gone the next time, its script runs, even with
  // the content run last. A tray program that died twice on the same network leaves the same
  // script both times, and its DNS settings still need putting back.
  void tray_present() { restore_file_bak_.clear(); }

  // The content last run; empty until a non-empty script has run, and again while the tray
  // program runs.
  const std::string& restore_file_bak() const { return restore_file_bak_; }

 private:
  GuardLog log_;
  CommandRunner execute_;
  std::string restore_file_bak_;
};

}  // namespace zelvan::guard
