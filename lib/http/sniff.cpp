/*
 * Guesses a MIME type from the first bytes of some content by walking a fixed signature table and
 * returning the type of the first entry that matches. Each entry carries a kind, which selects the
 * matcher and whether it sees the raw bytes or the bytes after leading whitespace. The plain-text
 * check sits last because it accepts nearly anything without control bytes, so it must not shadow
 * the specific signatures. When even that fails, the answer is a generic binary type. There is no
 * mutable shared state.
 */
#include "http/sniff.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace http {
namespace {

constexpr bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A tag terminator after an HTML signature: the byte that may follow "<HTML".
constexpr bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { kHTML, kMasked, kExact, kMP4, kText };

struct Sig {
  Kind kind;
  // Entries containing zero bytes need the sv suffix, since converting a plain literal would cut
  // the view at its first zero.
  std::string_view pattern;
  std::string_view mask;  // kMasked only; same length as the pattern
  bool skip_ws;           // kMasked only
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

constexpr Sig Html(std::string_view p) { return {Kind::kHTML, p, {}, false, kHTMLType}; }
constexpr Sig Exact(std::string_view p, std::string_view t) { return {Kind::kExact, p, {}, false, t}; }
// The mask comes before the pattern here, the reverse of the field order in Sig. Both are string
// views, so swapping them still compiles.
constexpr Sig Masked(std::string_view m, std::string_view p, std::string_view t, bool skip_ws = false) {
  return {Kind::kMasked, p, m, skip_ws, t};
}

// Order matters: the first match wins.
constexpr std::array kSignatures{
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"),
    Exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte-order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"),
    Exact("GIF87a"sv, "image/gif"),
    Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video, in the order the standard prescribes.
    Masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    Sig{Kind::kMP4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts: 34 bytes of anything, then "LP".
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"),
    Exact("wOFF"sv, "font/woff"),
    Exact("wOF2"sv, "font/woff2"),
    // Archives.
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    Sig{Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

bool MatchHTML(std::string_view pattern, std::string_view data) {
  // The extra byte is the terminator, so content that ends right after the tag name does not
  // match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(pattern[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). It is done only
    // where the pattern has a letter, so '<', '!' and digits must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Keeps short tags from claiming longer ones: "<BODY>" fails "<B" because 'O' is no terminator,
  // and goes on to match "<BODY".
  return IsTT(static_cast<unsigned char>(data[pattern.size()]));
}

// The mask is applied to the data only, so a pattern byte must be zero wherever its mask byte is
// zero, or the entry can never match. Masked-out positions still have to be present in the data.
bool MatchMasked(const Sig& sig, std::string_view data) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// Needs at least four bytes. The unsigned casts stop bytes of 0x80 and above from being
// sign-extended into the higher bits.
std::uint32_t BigEndian32(std::string_view d) {
  return (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) | std::uint32_t{static_cast<unsigned char>(d[3])};
}

bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data);
  // The whole box must lie within the sniffed prefix, which also keeps the reads in the loop in
  // bounds.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Checks four-byte brands from offset 8. A box size of 24 tests offsets 8, 16 and 20; a size of
  // 8 or less tests none and fails.
  for (std::size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool MatchText(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do all bytes from 0x20
    // up, including non-ASCII ones. Empty input passes too, so empty or all-whitespace content is
    // reported as plain text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

// The returned view refers to a string literal, so it stays valid after the input is gone.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  const std::string_view trimmed = data.substr(first_non_ws);
  for (const Sig& sig : kSignatures) {
    bool match = false;
    switch (sig.kind) {
      case Kind::kHTML:
        match = MatchHTML(sig.pattern, trimmed);
        break;
      case Kind::kMasked:
        match = MatchMasked(sig, sig.skip_ws ? trimmed : data);
        break;
      case Kind::kExact:
        // Exact signatures are tested on the untrimmed data, so a PDF header after a leading space
        // is not recognised as one.
        match = data.starts_with(sig.pattern);
        break;
      case Kind::kMP4:
        match = MatchMP4(data);
        break;
      case Kind::kText:
        match = MatchText(trimmed);
        break;
    }
    if (match) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace http
