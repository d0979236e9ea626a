/*
 * Turns a level, a message and a logger's fixed fields into one finished line, JSON or console
 * text, and hands it to the logger's output. A record passes the level check, gets its time stamp
 * from the clock, is formatted and then goes out in one call. Loggers are values: deriving one
 * copies it and changes the copy. The one piece of shared state is the process logger, which
 * starts as JSON on standard error at trace level and can be replaced as a whole.
 */
#include "log/logger.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "log/line_queue.hpp"
#include "util/text/json_escape.hpp"
#include "util/text/text.hpp"

namespace bridge::log {
namespace {

// Built on first use, so code that logs during static initialisation already finds a working
// logger.
Logger& ProcessSlot() {
  static Logger logger = Logger::NewProcessLogger();
  return logger;
}

std::string_view ConsoleLevel(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRC";
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
    case Level::Panic:
      return "PNC";
    case Level::Disabled:
      break;
  }
  return "???";
}

// ANSI foreground codes: 34 blue, 32 green, 33 yellow, 31 red. Zero means no colour, which is what
// Debug gets.
int LevelColor(Level level) {
  switch (level) {
    case Level::Trace:
      return 34;
    case Level::Info:
      return 32;
    case Level::Warn:
      return 33;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic:
      return 31;
    default:
      return 0;
  }
}

// With color 31, "ERR" becomes ESC[31mERR followed by ESC[0m; the reset keeps the colour from
// running into the text after it.
void AppendColored(std::string& out, std::string_view text, int color, bool enabled) {
  if (!enabled || color == 0) {
    out += text;
    return;
  }
  out += fmt::format("\x1b[{}m", color);
  out += text;
  out += "\x1b[0m";
}

// True for a space, a control character, a quote, a backslash or a byte outside ASCII. An empty
// value needs none and shows as a bare "key=".
bool NeedsQuote(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '"' || c == '\\') return true;
  }
  return false;
}

// The space goes in only between two non-empty pieces, so a record without message or fields has
// no stray blanks.
void AppendPiece(std::string& line, std::string_view piece) {
  if (piece.empty()) return;
  if (!line.empty()) line.push_back(' ');
  line += piece;
}

bool NoColorRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::Disabled:
      break;
  }
  return "disabled";
}

Output StderrOutput() {
  return [](std::string_view line) {
    WriteStderr(line);
    return std::error_code();
  };
}

Stamp LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_gmtoff is the offset in force at this very moment, daylight saving included, so it is read
  // anew for each stamp.
  localtime_r(&now, &local);
  return {static_cast<std::int64_t>(now), static_cast<std::int32_t>(local.tm_gmtoff)};
}

Logger::Logger() = default;

Logger::Logger(Output output, Format format, Level level, Clock clock, bool color)
    : output_(std::move(output)),
      format_(format),
      level_(level),
      clock_(std::move(clock)),
      color_(color) {}

Logger Logger::NewProcessLogger() {
  return Logger(StderrOutput(), Format::Json, Level::Trace);
}

// Fields add up in call order and a repeated key is not replaced: both entries are written.
Logger Logger::With(std::string key, std::string value) const {
  Logger copy = *this;
  copy.fields_.push_back({std::move(key), std::move(value)});
  return copy;
}

Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

Logger Logger::WithConsoleFormat() const {
  Logger copy = *this;
  copy.format_ = Format::Console;
  // NO_COLOR is read here, once per derivation, and overrides the colour choice the source logger
  // was built with.
  copy.color_ = !NoColorRequested();
  return copy;
}

void Logger::Write(Level level, std::string_view message) const {
  // Write is public, so a direct call has not been through the check in Log.
  if (!Enabled(level)) return;
  Stamp stamp = clock_ ? clock_() : LocalNow();
  std::string line = format_ == Format::Json
                         ? FormatJsonRecord(level, fields_, stamp, message)
                         : FormatConsoleRecord(level, fields_, stamp, message, color_);
  // The notice goes to standard error even when this logger's output is something else.
  if (std::error_code ec = output_(line)) WriteStderr(WriteFailedLine(ec));
}

namespace {
// A log record's strings: only what JSON requires is escaped.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  util::AppendJsonEscaped(out, s, util::JsonEscaping::Minimal);
}
}  // namespace

// The order is level, fields as they were added, time, message; an empty message leaves its member
// out. Info with field a=b gives {"level":"info","a":"b","time":"...","message":"..."} and a
// newline.
std::string FormatJsonRecord(Level level, const std::vector<Field>& fields, Stamp stamp,
                             std::string_view message) {
  std::string out;
  out.reserve(64 + message.size());
  out += "{\"level\":\"";
  out += LevelName(level);
  out.push_back('"');
  for (const Field& field : fields) {
    out += ",\"";
    AppendJsonEscaped(out, field.key);
    out += "\":\"";
    AppendJsonEscaped(out, field.value);
    out.push_back('"');
  }
  out += ",\"time\":\"";
  out += util::FormatRfc3339(stamp.unix_seconds, 0, stamp.offset_seconds, false);
  out.push_back('"');
  if (!message.empty()) {
    out += ",\"message\":\"";
    AppendJsonEscaped(out, message);
    out.push_back('"');
  }
  out += "}\n";
  return out;
}

std::string FormatConsoleRecord(Level level, const std::vector<Field>& fields, Stamp stamp,
                                std::string_view message, bool color) {
  std::string line;
  line.reserve(64 + message.size());

  // Shifting the seconds by the zone offset first makes the split yield local time: 0 with an
  // offset of 3600 shows as 01:00:00.
  util::CivilTime local = util::ToCivil(stamp.unix_seconds + stamp.offset_seconds);
  std::string piece;
  AppendColored(piece, fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second), 90,
                color);
  AppendPiece(line, piece);

  piece.clear();
  AppendColored(piece, ConsoleLevel(level), LevelColor(level), color);
  AppendPiece(line, piece);

  // Texts pass through JSON on their way here, which turns bad UTF-8 into U+FFFD.
  std::string text = util::ToValidUtf8(message);
  if (!text.empty()) {
    piece.clear();
    // Code 1 is bold: messages from Info upwards stand out, those of Debug and Trace stay plain.
    AppendColored(piece, text, level >= Level::Info ? 1 : 0, color);
    AppendPiece(line, piece);
  }

  // Pointers are sorted, not the fields, so the logger's own order stays as it is; the stable sort
  // keeps fields with equal keys in the order they were added.
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& field : fields)
    sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string field_part;
  for (const Field* field : sorted) {
    if (!field_part.empty()) field_part.push_back(' ');
    AppendColored(field_part, util::ToValidUtf8(field->key) + "=", 36, color);
    std::string value = util::ToValidUtf8(field->value);
    // Quoting is decided on the repaired text, since that is what gets printed.
    field_part += NeedsQuote(value) ? util::Quote(value) : value;
  }
  AppendPiece(line, field_part);
  line.push_back('\n');
  return line;
}

const Logger& Process() {
  return ProcessSlot();
}

// Assigns into the same slot, so references from Process() show the new logger, while loggers
// derived earlier keep their old settings.
void SetProcess(Logger logger) {
  ProcessSlot() = std::move(logger);
}

}  // namespace bridge::log
