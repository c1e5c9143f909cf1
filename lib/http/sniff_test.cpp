/*
 * Table-driven GoogleTest cases that pin the exact string DetectContentType returns for a given
 * body. Each row of the table at the bottom becomes one test: the fixture hands the row to a
 * single test body, which sniffs its data and compares the answer with the expected type. Besides
 * one body per signature, the rows cover edges such as empty input, leading white space, control
 * bytes in text and a byte just past the sniffing window.
 */
#include "http/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

struct SniffCase {
  // Becomes the suffix of the test name through the lambda at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  // An owning string with its own length, because many signatures contain NUL bytes.
  std::string data;
  // Views a string literal, which outlives every test; a view of a temporary string would dangle.
  std::string_view want;
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

// The comparison covers the whole string, so a missing or different charset parameter fails too.
TEST_P(Sniff, Detects) { EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want); }

using namespace std::string_literals;

// Data with a NUL needs the s suffix, since a plain literal converted to std::string stops at the
// first NUL. Some literals are split because a hex escape swallows every hex digit after it, as
// the A of AIFF would be. In the mp4 rows the first four bytes are the box size: 0x18 is 24, the
// full length of the data. The bad box declares 0x19, or 25, which also matches its length but is
// no multiple of four.
INSTANTIATE_TEST_SUITE_P(
    Signatures, Sniff,
    ::testing::Values(
        SniffCase{"empty", "", "text/plain; charset=utf-8"},
        SniffCase{"binary", "\x01\x02\x03"s, "application/octet-stream"},
        SniffCase{"doctype", "<!DOCTYPE HTML>...", "text/html; charset=utf-8"},
        SniffCase{"doctype_lower_ws", " \t\n<!doctype html>", "text/html; charset=utf-8"},
        SniffCase{"html_tag", "<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
        SniffCase{"tag_needs_terminator", "<htmlx>", "text/plain; charset=utf-8"},
        SniffCase{"short_tag", "<p>hi</p>", "text/html; charset=utf-8"},
        SniffCase{"comment", "<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"script", "<script src=x>", "text/html; charset=utf-8"},
        SniffCase{"xml", "\n<?xml!", "text/xml; charset=utf-8"}, SniffCase{"pdf", "%PDF-1.4", "application/pdf"},
        SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"utf16be_bom", "\xFE\xFF\xD8\x3D"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16le_bom", "\xFF\xFE\x3D\xD8"s, "text/plain; charset=utf-16le"},
        SniffCase{"utf8_bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
        SniffCase{"ico", "\x00\x00\x01\x00"s, "image/x-icon"}, SniffCase{"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
        SniffCase{"bmp", "BMxxxx", "image/bmp"}, SniffCase{"gif87", "GIF87a", "image/gif"},
        SniffCase{"gif89", "GIF89a...", "image/gif"}, SniffCase{"webp", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
        SniffCase{"png", "\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"}, SniffCase{"jpeg", "\xFF\xD8\xFF"s, "image/jpeg"},
        SniffCase{"snd", ".sndxxxx", "audio/basic"},
        SniffCase{"aiff",
                  "FORM\x00\x00\x00\x00"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"mp3", "ID3\x03"s, "audio/mpeg"}, SniffCase{"ogg", "OggS\x00"s, "application/ogg"},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"avi",
                  "RIFF\x00\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"mp4",
                  "\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00mp42isom"s,
                  "video/mp4"},
        SniffCase{"mp4_brand_later",
                  "\x00\x00\x00\x18"
                  "ftypisom\x00\x00\x00\x00iso2mp41"s,
                  "video/mp4"},
        SniffCase{"not_mp4_bad_box",
                  "\x00\x00\x00\x19"
                  "ftypmp42\x00\x00\x00\x00mp42isom\x00"s,
                  "application/octet-stream"},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"ttf", "\x00\x01\x00\x00"s, "font/ttf"}, SniffCase{"otf", "OTTO", "font/otf"},
        SniffCase{"ttc", "ttcf", "font/collection"}, SniffCase{"woff", "wOFF", "font/woff"},
        SniffCase{"woff2", "wOF2", "font/woff2"}, SniffCase{"gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04"s, "application/zip"},
        SniffCase{"rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"wasm", "\x00\x61\x73\x6D\x01"s, "application/wasm"},
        SniffCase{"css_is_text", "body { color: red }", "text/plain; charset=utf-8"},
        SniffCase{"text_with_control", "abc\x1b", "text/plain; charset=utf-8"},
        SniffCase{"text_with_nul", "abc\x00"s, "application/octet-stream"},
        SniffCase{"only_first_512", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace http
