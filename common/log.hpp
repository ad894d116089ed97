#pragma once
// Leveled logfmt logger. One record is one line, written with one call to the sink:
//
//   time="2026-12-15T10:04:05+08:00" level=warning msg="dispatch: ..." id=4711 question="[...]"
//
// time is local time in RFC 3339 with the zone offset ("Z" when it is zero), level the
// lower-case level name, then msg, then the record's fields sorted by key. A value that
// holds anything but ASCII letters, digits and - . _ / @ ^ + (an empty one does not) is written
// in double quotes with Go-style backslash escapes; printable UTF-8 stays as it is.
//
// Records below the logger's threshold cost one atomic load: nothing is formatted.
// A fatal record runs the fatal hook, is written, and then the exit action ends the process
// with status 1.

#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace zelvan {

enum class LogLevel : std::uint8_t { debug, info, warning, error, fatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view level_name(LogLevel level) noexcept;

// Where finished lines go. write() gets one whole line, newline included, and must not
// interleave it with other lines.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) noexcept = 0;
};

// A file descriptor: stderr, or a log file opened by open_log_file. Each line is written
// with write(2) under a lock, looping over short writes.
class FdSink final : public LogSink {
 public:
  FdSink(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  void write(std::string_view line) noexcept override;

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

// The process's standard error, shared by every logger that writes there.
const std::shared_ptr<LogSink>& stderr_sink();

// Opens (creating with permission bits 0666, before umask) a file for appending; it is never
// truncated.
Result<std::shared_ptr<LogSink>> open_log_file(const std::string& path);

// Keeps the lines in memory, for tests.
class MemorySink final : public LogSink {
 public:
  void write(std::string_view line) noexcept override;
  std::vector<std::string> lines() const;  // without their newlines
  std::string text() const;                // everything, newlines included
  void clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Appends t as local time in RFC 3339, e.g. 2026-12-15T10:04:05+08:00 (…Z at offset zero).
void append_rfc3339_local(std::string& out, std::chrono::system_clock::time_point t);

// Appends value, quoted and escaped when it needs quoting (see the top of this file).
void append_log_value(std::string& out, std::string_view value);

struct LogField {
  std::string key;
  std::string value;
};

class Logger;
class LogEntry;

// The logging calls shared by Logger and LogEntry. Self provides
//   void emit(LogLevel, std::string_view msg) const;
//   void emitf(LogLevel, fmt::string_view, fmt::format_args) const;
//   [[noreturn]] void emit_fatal(std::string_view msg) const;
template <typename Self>
class LogCalls {
 public:
  void debug(std::string_view msg) const { self().emit(LogLevel::debug, msg); }
  void info(std::string_view msg) const { self().emit(LogLevel::info, msg); }
  void warning(std::string_view msg) const { self().emit(LogLevel::warning, msg); }
  void error(std::string_view msg) const { self().emit(LogLevel::error, msg); }
  [[noreturn]] void fatal(std::string_view msg) const { self().emit_fatal(msg); }

  template <typename... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) const {
    self().emitf(LogLevel::debug, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void infof(fmt::format_string<Args...> f, Args&&... args) const {
    self().emitf(LogLevel::info, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void warningf(fmt::format_string<Args...> f, Args&&... args) const {
    self().emitf(LogLevel::warning, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) const {
    self().emitf(LogLevel::error, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  [[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    self().emit_fatal(fmt::vformat(f, fmt::make_format_args(args...)));
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

class Logger : public LogCalls<Logger> {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  explicit Logger(std::shared_ptr<LogSink> sink, LogLevel threshold = LogLevel::info);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records below the threshold are dropped. Safe to change while others log.
  void set_level(LogLevel threshold) noexcept { level_.store(threshold, std::memory_order_relaxed); }
  LogLevel level() const noexcept { return level_.load(std::memory_order_relaxed); }
  bool enabled(LogLevel l) const noexcept { return l >= level(); }

  // Safe to change while others log.
  void set_sink(std::shared_ptr<LogSink> sink);
  // For tests; the default is system_clock::now.
  void set_clock(Clock clock) noexcept { clock_.store(clock, std::memory_order_relaxed); }

  // Set these at start-up, before anyone may log at fatal.
  // Runs before a fatal record is written (the tray program restores the system DNS here).
  // A fatal record made inside the hook skips it.
  void set_fatal_hook(std::function<void()> hook) { fatal_hook_ = std::move(hook); }
  // Ends the process after a fatal record, with status 1; the default is std::_Exit. Should
  // it return, the process is ended with std::_Exit(1) anyway.
  void set_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // An entry bound to this logger with one field.
  LogEntry with_field(std::string_view key, std::string_view value);

  // The record writers behind the logging calls; fields must be sorted by key.
  void emit(LogLevel level, std::string_view msg, std::span<const LogField> fields = {}) const;
  void emitf(LogLevel level, fmt::string_view f, fmt::format_args args,
             std::span<const LogField> fields = {}) const;
  [[noreturn]] void emit_fatal(std::string_view msg, std::span<const LogField> fields = {}) const;

 private:
  // line and time are scratch buffers.
  void write_record(LogLevel level, std::string_view msg, std::span<const LogField> fields,
                    std::string& line, std::string& time) const;

  std::atomic<LogLevel> level_;
  std::atomic<Clock> clock_;
  std::atomic<std::shared_ptr<LogSink>> sink_;
  std::function<void()> fatal_hook_;
  std::function<void(int)> exit_;
};

// A record template: a logger and a few fields written with every line logged through it.
// Built for reuse: setting a value overwrites the field's string in place and clear_values()
// keeps the keys and the strings' capacity, so a pooled entry stops allocating once its
// strings have grown to the usual size. An entry bound to no logger logs nothing.
class LogEntry : public LogCalls<LogEntry> {
 public:
  LogEntry() = default;
  explicit LogEntry(Logger* logger) noexcept : logger_(logger) {}

  Logger* logger() const noexcept { return logger_; }
  void bind(Logger* logger) noexcept { logger_ = logger; }
  void unbind() noexcept { logger_ = nullptr; }

  // Sets a field, adding it (in key order) when the key is new.
  LogEntry& set(std::string_view key, std::string_view value);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  LogEntry& set(std::string_view key, I value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    value_of(key).assign(digits, end);
    return *this;
  }
  // The field's value string, for formatting into it directly; the field is added (with an
  // empty value) when the key is new.
  std::string& value_of(std::string_view key);
  // Empties every value; the keys stay.
  void clear_values() noexcept;
  std::span<const LogField> fields() const {
    fill_deferred();
    return fields_;
  }

  // A copy of this entry with one more field.
  LogEntry with_field(std::string_view key, std::string_view value) const;

  // A field whose value is only made when it is needed: fill(value, source) runs before the
  // first record the entry writes (or before fields() or a copy), and never when no record is
  // written. The entry keeps source alive until then; clear_values drops it.
  using FieldFill = void (*)(std::string& value, const void* source);
  void set_deferred(std::string_view key, std::shared_ptr<const void> source, FieldFill fill);

  void emit(LogLevel level, std::string_view msg) const {
    if (logger_ == nullptr || !logger_->enabled(level)) return;
    fill_deferred();
    logger_->emit(level, msg, fields_);
  }
  void emitf(LogLevel level, fmt::string_view f, fmt::format_args args) const {
    if (logger_ == nullptr || !logger_->enabled(level)) return;
    fill_deferred();
    logger_->emitf(level, f, args, fields_);
  }
  // Ends the process even when unbound.
  [[noreturn]] void emit_fatal(std::string_view msg) const;

 private:
  void fill_deferred() const;

  Logger* logger_ = nullptr;
  // Sorted by key. Mutable for the deferred field, filled in by the const logging calls.
  mutable std::vector<LogField> fields_;
  mutable std::shared_ptr<const void> deferred_source_;
  FieldFill deferred_fill_ = nullptr;
  std::string deferred_key_;
};

}  // namespace zelvan
