/*
 * Splits the first record of a text into fields in one forward pass over a single position. Each
 * turn of the outer loop takes one field, quoted or bare, and what stands behind it decides
 * whether another field follows or the record is returned. Text after the record is left unread.
 */
#include "util/text/csv.hpp"

#include <fmt/format.h>

namespace bridge::util {

boost::system::result<std::vector<std::string>, Error> ReadCsvRecord(std::string_view text) {
  std::size_t pos = 0;
  int line = 1;
  // Blank lines before the record are skipped.
  while (pos < text.size() && (text[pos] == '\n' || text.substr(pos, 2) == "\r\n")) {
    pos += text[pos] == '\n' ? 1 : 2;
    ++line;
  }
  if (pos >= text.size()) return Error::Text("EOF");
  // Columns count bytes from 1 after the last newline before `at`: the bare quote in a"b is at
  // offset 1, so column 2.
  auto error = [&](std::size_t at, std::string_view what) {
    std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    return Error::Text(
        fmt::format("parse error on line {}, column {}: {}", line, at - line_start + 1, what));
  };
  std::vector<std::string> fields;
  for (;;) {
    std::string field;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size()) return error(pos, "extraneous or missing \" in quoted-field");
        char c = text[pos];
        if (c == '"') {
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            field.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        // A CRLF inside quotes is stored as a bare newline, while a lone carriage return is kept
        // as it is.
        if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
          field.push_back('\n');
          pos += 2;
          ++line;
          continue;
        }
        if (c == '\n') ++line;
        field.push_back(c);
        ++pos;
      }
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        fields.push_back(std::move(field));
        continue;
      }
      if (pos >= text.size() || text[pos] == '\n' || text.substr(pos, 2) == "\r\n") {
        fields.push_back(std::move(field));
        return fields;
      }
      return error(pos, "extraneous or missing \" in quoted-field");
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] != ',' && text[end] != '\n')
      ++end;
    std::string_view raw = text.substr(pos, end - pos);
    if (end < text.size() && text[end] == '\n' && !raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
    }
    if (std::size_t quote = raw.find('"'); quote != std::string_view::npos) {
      return error(pos + quote, "bare \" in non-quoted field");
    }
    fields.emplace_back(raw);
    if (end < text.size() && text[end] == ',') {
      // A comma at the very end leaves pos at the end of the text, so the next turn adds an empty
      // field: "a," gives two fields.
      pos = end + 1;
      continue;
    }
    return fields;
  }
}

}  // namespace bridge::util
