/*
 * Turns logging calls into logfmt lines and hands them to sinks. A call on Logger or LogEntry
 * first checks the threshold, then leases per-thread scratch buffers. write_record builds time,
 * level, msg and the sorted fields into one line, quoting values through append_quoted, and passes
 * it in one write to whichever sink is loaded at that moment. LogEntry keeps its fields sorted by
 * key and fills its deferred field only once a record is actually written.
 */
#include "common/log.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace zelvan {

// A value outside the five enumerators, such as one made by a cast, falls out of the switch and
// gets "unknown".
std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::fatal: return "fatal";
  }
  return "unknown";
}

// ---- sinks ----

FdSink::~FdSink() {
  // Only descriptors the sink opened itself are closed, so the shared stderr sink (fd 2, not
  // owned) leaves standard error open.
  if (owned_) {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
  }
}

void FdSink::write(std::string_view line) noexcept {
  // The lock keeps a line's partial writes together, so lines from several threads never
  // interleave through one sink.
  std::lock_guard lock(mu_);
  while (!line.empty()) {
#ifdef _WIN32
    int n = _write(fd_, line.data(), static_cast<unsigned>(line.size()));
#else
    auto n = ::write(fd_, line.data(), line.size());
#endif
    if (n < 0) {
      // A write interrupted by a signal is retried; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A short write leaves the rest in line: if writing 100 bytes returns 60, those 60 are removed
    // and the loop writes the last 40.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::shared_ptr<LogSink>& stderr_sink() {
  // Never destroyed: a fatal record may be written while the process is exiting.
  static const auto* sink = new std::shared_ptr<LogSink>(std::make_shared<FdSink>(2, false));
  return *sink;
}

Result<std::shared_ptr<LogSink>> open_log_file(const std::string& path) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
#else
  // With O_APPEND each write lands at the end of the file even when other processes append too;
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
#endif
  if (fd < 0) {
    return failf("open {}: {}", path, std::generic_category().message(errno));
  }
  return std::make_shared<FdSink>(fd, true);
}

void MemorySink::write(std::string_view line) noexcept {
  std::lock_guard lock(mu_);
  text_.append(line);
}

// Splits on '\n'. A trailing newline adds no empty last line, so "a\nb\n" yields {"a","b"}, while
// a last line without a newline is still kept. An empty buffer gives an empty vector.
std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

std::string MemorySink::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

// ---- value formatting ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Treats January and February as months 13 and 14 of the year before, so a leap day falls at the
  // end of a counted year. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool needs_quoting(std::string_view v) {
  // An empty value holds nothing else either: written as nothing, "k=", as logrus does.
  return !std::all_of(v.begin(), v.end(), [](char c) { return plain_byte(static_cast<unsigned char>(c)); });
}

// Per-thread scratch space, so that a record allocates nothing once the buffers have grown.
// A record formatted while another is being built on the same thread (a formatter that
// logs) gets fresh buffers instead.
struct Scratch {
  std::string msg;
  std::string line;
  std::string time;
  bool busy = false;
};

class ScratchLease {
 public:
  // The first lease on a thread takes the thread_local buffers. A nested one, such as a format
  // argument whose formatting logs, gets its own empty buffers, so the outer record is never
  // overwritten.
  ScratchLease() {
    static thread_local Scratch scratch;
    if (!scratch.busy) {
      scratch_ = &scratch;
      scratch_->busy = true;
    } else {
      scratch_ = &own_;
    }
    // clear() keeps the capacity, so once the buffers have grown a record allocates nothing.
    scratch_->msg.clear();
    scratch_->line.clear();
    scratch_->time.clear();
  }
  ~ScratchLease() { scratch_->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return scratch_; }

 private:
  Scratch own_;
  Scratch* scratch_;
};

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

}  // namespace

void append_rfc3339_local(std::string& out, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  long long local = days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                    static_cast<unsigned>(tm.tm_mday)) * 86400 +
                    tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  // Counting the local fields as if they were UTC and subtracting the real epoch seconds gives the
  // zone offset. At UTC+8, tt 0 reads 08:00 on 1970-01-01: local 28800, offset 28800 s, written
  // +08:00. At UTC-5 it reads 19:00 on 1969-12-31: local -86400 + 68400 = -18000, written -05:00.
  long long offset = local - static_cast<long long>(tt);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // Seconds of the offset are dropped by this division; only hours and minutes are written.
  long long minutes = (offset < 0 ? -offset : offset) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

void append_log_value(std::string& out, std::string_view value) {
  if (needs_quoting(value)) {
    append_quoted(out, value);
  } else {
    out.append(value);
  }
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel threshold)
    : level_(threshold), clock_(&system_now), sink_(std::move(sink)) {}

void Logger::set_sink(std::shared_ptr<LogSink> sink) {
  // The store is atomic. A thread that already loaded the old sink keeps it alive through its own
  // shared_ptr until its write returns.
  sink_.store(std::move(sink));
}

LogEntry Logger::with_field(std::string_view key, std::string_view value) {
  LogEntry entry(this);
  entry.set(key, value);
  return entry;
}

void Logger::emit(LogLevel level, std::string_view msg, std::span<const LogField> fields) const {
  // The threshold is checked before the lease and before any formatting, so a dropped record costs
  // only the atomic load.
  if (!enabled(level)) return;
  ScratchLease scratch;
  write_record(level, msg, fields, scratch->line, scratch->time);
}

void Logger::emitf(LogLevel level, fmt::string_view f, fmt::format_args args,
                   std::span<const LogField> fields) const {
  if (!enabled(level)) return;
  ScratchLease scratch;
  fmt::vformat_to(std::back_inserter(scratch->msg), f, args);
  write_record(level, scratch->msg, fields, scratch->line, scratch->time);
}

void Logger::write_record(LogLevel level, std::string_view msg, std::span<const LogField> fields,
                          std::string& line, std::string& time) const {
  append_rfc3339_local(time, clock_.load(std::memory_order_relaxed)());
  line += "time=";
  // The timestamp always holds ':', which is not a plain byte, so it is always written quoted.
  append_log_value(line, time);
  line += " level=";
  line += level_name(level);
  line += " msg=";
  append_log_value(line, msg);
  for (const auto& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    append_log_value(line, field.value);
  }
  line += '\n';
  // The sink is loaded once per record; with no sink set, the line is built and then dropped.
  if (auto sink = sink_.load()) sink->write(line);
}

// No threshold check here: a fatal record is written whatever the level.
void Logger::emit_fatal(std::string_view msg, std::span<const LogField> fields) const {
  // This guard is per thread. A fatal record logged by the hook on the same thread skips the hook
  // instead of recursing into it.
  static thread_local bool in_hook = false;
  if (fatal_hook_ && !in_hook) {
    struct Reset {
      // Reset clears the guard on scope exit, even when the hook throws, so a later fatal record
      // on this thread runs the hook again.
      ~Reset() { in_hook = false; }
    } reset;
    in_hook = true;
    fatal_hook_();
  }
  {
    ScratchLease scratch;
    write_record(LogLevel::fatal, msg, fields, scratch->line, scratch->time);
  }
  // std::_Exit flushes no stdio buffers, so every open C stream is flushed first.
  std::fflush(nullptr);
  // Falls through to _Exit(1) when no exit action is set or when the action returns.
  if (exit_) exit_(1);
  std::_Exit(1);
}

// ---- LogEntry ----

std::string& LogEntry::value_of(std::string_view key) {
  // A binary search over the key-sorted fields finds the slot. A missing key is inserted there, so
  // the order holds and no key is stored twice. An insert can move the vector, so a reference from
  // an earlier call is not usable after a new key is added.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const LogField& f, std::string_view k) { return f.key < k; });
  if (it == fields_.end() || it->key != key) {
    it = fields_.insert(it, LogField{std::string(key), std::string()});
  }
  return it->value;
}

LogEntry& LogEntry::set(std::string_view key, std::string_view value) {
  value_of(key).assign(value);
  return *this;
}

void LogEntry::clear_values() noexcept {
  for (auto& f : fields_) f.value.clear();
  deferred_source_.reset();
}

void LogEntry::set_deferred(std::string_view key, std::shared_ptr<const void> source,
                            FieldFill fill) {
  // The value is emptied now, so no stale text is written before the fill runs. Only one deferred
  // field is kept: a second call replaces the key, fill and source, and leaves the earlier field
  // empty.
  value_of(key).clear();
  deferred_key_.assign(key);
  deferred_fill_ = fill;
  deferred_source_ = std::move(source);
}

void LogEntry::fill_deferred() const {
  if (!deferred_source_) return;
  for (auto& f : fields_) {
    if (f.key == deferred_key_) deferred_fill_(f.value, deferred_source_.get());
  }
  // Dropping the source makes the fill run at most once per set_deferred.
  deferred_source_.reset();
}

LogEntry LogEntry::with_field(std::string_view key, std::string_view value) const {
  // Filling first gives the copy the finished value and no share of the source, so the fill cannot
  // run twice.
  fill_deferred();
  LogEntry copy(*this);
  copy.set(key, value);
  return copy;
}

void LogEntry::emit_fatal(std::string_view msg) const {
  fill_deferred();
  // A bound logger's emit_fatal never returns; the flush and _Exit below end the process only for
  // an unbound entry.
  if (logger_ != nullptr) logger_->emit_fatal(msg, fields_);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zelvan
