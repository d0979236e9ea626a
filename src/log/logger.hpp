// Structured logging: every diagnostic record of the program goes through a Logger to standard
// error, as one JSON line or as one console line, written with a single write by standard
// error's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bridge::log {

enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  Disabled = 7,
};

// "trace", "debug", ..., "panic"; "disabled" for Disabled.
std::string_view LevelName(Level level);

enum class Format { Json, Console };

// Receives finished lines; one call per record. Returns an error when the line was not written.
using Output = std::function<std::error_code(std::string_view line)>;
// Standard error through its queue (log/line_queue.hpp): never waits on the descriptor; a line
// that the queue has no room for is dropped and counted, which is not an error.
Output StderrOutput();

// Wall clock for the time stamp: Unix seconds and the local zone offset in seconds.
struct Stamp {
  std::int64_t unix_seconds;
  std::int32_t offset_seconds;
};
using Clock = std::function<Stamp()>;
Stamp LocalNow();

struct Field {
  std::string key;
  std::string value;
};

// A copyable value: level, format, fixed fields and output. Deriving a logger copies it, so
// later changes to the source never reach the copy.
class Logger {
 public:
  // Writes nothing.
  Logger();
  Logger(Output output, Format format, Level level, Clock clock = LocalNow, bool color = true);

  // The process logger at start: JSON to standard error, level trace.
  static Logger NewProcessLogger();

  Logger With(std::string key, std::string value) const;
  Logger WithLevel(Level level) const;
  // Console format with colours unless NO_COLOR is set to a non-empty value.
  Logger WithConsoleFormat() const;

  Level level() const { return level_; }
  bool Enabled(Level level) const {
    return output_ && level_ != Level::Disabled && level >= level_;
  }

  void Write(Level level, std::string_view message) const;

  template <typename... Args>
  void Trace(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::Error, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<Args>(args)...));
  }

  Output output_;
  Format format_ = Format::Json;
  Level level_ = Level::Disabled;
  Clock clock_;
  bool color_ = true;
  std::vector<Field> fields_;
};

// The record formats, exposed for tests and for the fallback path.
std::string FormatJsonRecord(Level level, const std::vector<Field>& fields, Stamp stamp,
                             std::string_view message);
std::string FormatConsoleRecord(Level level, const std::vector<Field>& fields, Stamp stamp,
                                std::string_view message, bool color);

// The process logger. Replaced only while options are read, before any task starts.
const Logger& Process();
void SetProcess(Logger logger);

}  // namespace bridge::log
