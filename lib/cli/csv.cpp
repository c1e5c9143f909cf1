// Comma-separated-values record reading and writing for list flags.
//
// The reader follows the common strict dialect: comma separator, no comment
// lines, no trimming, a quote inside an unquoted field is an error, a quoted
// field must be closed and followed by a comma or the end of the line. Lines
// and columns in error texts are 1-based; the column counts bytes.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "errors/errors.hpp"

namespace cli {
namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

// 1 when `line` ends in a line feed, else 0.
std::size_t LengthNL(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

// Hands out the input one line at a time, line feed included, with "\r\n"
// folded to "\n" and a carriage return dropped before the end of the input.
class LineReader {
 public:
  explicit LineReader(std::string_view input) : input_(input) {}

  // False at the end of the input (nothing left to read).
  bool ReadLine(std::string& line) {
    ++num_line_;
    if (pos_ >= input_.size()) {
      line.clear();
      return false;
    }
    const std::size_t nl = input_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line.assign(input_.substr(pos_));
      pos_ = input_.size();
      if (line.back() == '\r') {
        line.pop_back();
      }
    } else {
      line.assign(input_.substr(pos_, nl - pos_ + 1));
      pos_ = nl + 1;
    }
    const std::size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.erase(n - 2, 1);
    }
    return true;
  }

  [[nodiscard]] int NumLine() const { return num_line_; }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
  int num_line_ = 0;
};

errors::Error ParseError(int start_line, int line, std::size_t column, std::string_view reason) {
  if (start_line != line) {
    return errors::Errorf("record on line {}; parse error on line {}, column {}: {}", start_line, line, column, reason);
  }
  return errors::Errorf("parse error on line {}, column {}: {}", line, column, reason);
}

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) {
    return false;
  }
  if (field == "\\.") {
    return true;
  }
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) {
    return true;
  }
  const char first = field.front();
  return first == ' ' || first == '\t' || first == '\v' || first == '\f';
}

}  // namespace

errors::Result<std::vector<std::string>> ReadCsvRecord(std::string_view value) {
  std::vector<std::string> fields;
  if (value.empty()) {
    return fields;
  }
  LineReader reader(value);
  std::string storage;
  // Blank lines before the record are skipped.
  for (;;) {
    if (!reader.ReadLine(storage)) {
      return errors::Fail(errors::New("EOF"));
    }
    if (storage.size() != LengthNL(storage)) {
      break;
    }
  }

  const int record_line = reader.NumLine();
  int pos_line = record_line;
  std::size_t pos_col = 1;
  std::string_view line = storage;
  for (;;) {
    if (line.empty() || line.front() != '"') {
      const std::size_t comma = line.find(',');
      std::string_view field = line;
      if (comma != std::string_view::npos) {
        field = field.substr(0, comma);
      } else {
        field = field.substr(0, field.size() - LengthNL(field));
      }
      if (const std::size_t quote = field.find('"'); quote != std::string_view::npos) {
        return errors::Fail(ParseError(record_line, reader.NumLine(), pos_col + quote, kErrBareQuote));
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) {
        return fields;
      }
      line.remove_prefix(comma + 1);
      pos_col += comma + 1;
      continue;
    }

    // Quoted field: runs to the closing quote, across line breaks if need be.
    line.remove_prefix(1);
    pos_col += 1;
    std::string field;
    bool next_field = false;
    while (!next_field) {
      const std::size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        pos_col += quote + 1;
        if (!line.empty() && line.front() == '"') {
          field.push_back('"');
          line.remove_prefix(1);
          pos_col += 1;
        } else if (!line.empty() && line.front() == ',') {
          line.remove_prefix(1);
          pos_col += 1;
          fields.push_back(std::move(field));
          next_field = true;
        } else if (LengthNL(line) == line.size()) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          return errors::Fail(ParseError(record_line, reader.NumLine(), pos_col - 1, kErrQuote));
        }
      } else if (!line.empty()) {
        field.append(line);
        pos_col += line.size();
        // `line` views `storage`, which the next read replaces.
        reader.ReadLine(storage);
        line = storage;
        if (!line.empty()) {
          ++pos_line;
          pos_col = 1;
        }
      } else {
        // The input ended inside the quotes.
        return errors::Fail(ParseError(record_line, pos_line, pos_col, kErrQuote));
      }
    }
  }
}

std::string WriteCsvRecord(std::span<const std::string> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    const std::string& field = fields[i];
    if (!FieldNeedsQuotes(field)) {
      out.append(field);
      continue;
    }
    out.push_back('"');
    for (const char c : field) {
      if (c == '"') {
        out.append("\"\"");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace cli
