/*
 * Stores lists of strings as JSON arrays in byte form and reads them back. Encoding leaves the
 * escaping to the strings library; decoding uses a small strict parser that moves one position
 * through the input and reports the offset where it stopped. It accepts an array of strings or
 * null, with white space around the tokens, and nothing after the value. Null and an empty array
 * both decode to an empty list, so that difference is lost on reading.
 */
#include "sqldb/string_list.hpp"

#include <cstdint>

#include "strings/hex.hpp"
#include "strings/strings.hpp"

namespace sqldb {
namespace {

// Writes one code point as one to four bytes: the first byte tells the length, the others carry
// six bits each. For example, U+20AC becomes E2 82 AC. There is no check for surrogates, so the
// caller replaces them beforehand.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Good for one parse, since pos_ is not reset. It holds only a view, so the input must outlive it.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  errors::Result<std::vector<std::string>> List() {
    std::vector<std::string> out;
    SkipSpace();
    if (s_.substr(pos_).starts_with("null")) {
      pos_ += 4;
      SkipSpace();
      if (pos_ != s_.size()) return Fail("unexpected data after the value");
      return out;
    }
    if (!Take('[')) return Fail(pos_ == s_.size() ? "unexpected end of input" : "expected '[' or null");
    SkipSpace();
    if (Take(']')) return Finish(std::move(out));
    for (;;) {
      SkipSpace();
      std::string item;
      // An item is required after a comma, so a trailing comma as in ["a",] fails with "expected
      // string".
      ERR_TRY(String(item));
      out.push_back(std::move(item));
      SkipSpace();
      if (Take(']')) return Finish(std::move(out));
      if (!Take(',')) return Fail(pos_ == s_.size() ? "unexpected end of input" : "expected ',' or ']'");
    }
  }

 private:
  errors::Result<std::vector<std::string>> Finish(std::vector<std::string> out) {
    SkipSpace();
    if (pos_ != s_.size()) return Fail("unexpected data after the value");
    return out;
  }

  std::unexpected<errors::Error> Fail(std::string_view what) const {
    return errors::Fail(errors::Errorf("invalid string list: {} at offset {}", what, pos_));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves on only when the character matches, so after a mismatch pos_ still names the offending
  // byte for Fail.
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads four hex digits, and changes pos_ and out only if all four are valid.
  bool Hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = strings::HexDigitValue(s_[pos_ + static_cast<std::size_t>(k)]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    pos_ += 4;
    out = v;
    return true;
  }

  errors::Status String(std::string& out) {
    if (pos_ == s_.size()) return Fail("unexpected end of input");
    if (!Take('"')) return Fail("expected string");
    for (;;) {
      if (pos_ == s_.size()) return Fail("unexpected end of input");
      // Where char is signed, bytes from 0x80 up would be negative and be refused below as control
      // characters. The cast lets UTF-8 bytes through, and they are copied without being
      // validated.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return errors::Ok();
      }
      if (c < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ == s_.size()) return Fail("unexpected end of input");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          if (!Hex4(cp)) return Fail("invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it.
            const std::size_t save = pos_;
            char32_t low = 0;
            if (Take('\\') && Take('u') && Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
              // U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported offset is that of the unknown escape letter.
          --pos_;
          return Fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes EncodeStringList(const std::vector<std::string>& list) {
  std::string out;
  // Two brackets, plus two quotes and a comma for each item: a and bc reserve 11 bytes for the 10
  // of ["a","bc"]. Escapes can need more, and then the string simply grows.
  std::size_t want = 2;
  for (const auto& s : list) want += s.size() + 3;
  out.reserve(want);
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    strings::AppendJSONString(out, list[i], {.escape_html = true});
  }
  out.push_back(']');
  return Bytes(out.begin(), out.end());
}

// An absent list is stored as null and an empty one as [], so the stored bytes keep them apart.
Bytes EncodeNullableStringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Bytes{'n', 'u', 'l', 'l'};
  return EncodeStringList(*list);
}

errors::Result<std::vector<std::string>> DecodeStringList(std::string_view json) { return Decoder(json).List(); }

// Views the bytes as characters without copying; the decoded strings own their data, so the input
// may go away afterwards.
errors::Result<std::vector<std::string>> DecodeStringList(std::span<const std::uint8_t> json) {
  return DecodeStringList(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

}  // namespace sqldb
