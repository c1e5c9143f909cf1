/*
 * Receives the parser's callbacks and copies the request line, fields and body bytes out of its
 * views into owned strings, then judges how a body is framed. The chunk callbacks keep chunk_left
 * current, which is the count ChunkAllowance needs to size the next window. The free functions
 * hold no state and look only at their arguments.
 */
#include "http/internal/request_parser.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/error.hpp>

#include "http/status.hpp"

namespace http::internal {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, string_view method_str, string_view target_str, int v, error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = v;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  // Host is not kept among the fields; the request carries it apart.
  if (f == bhttp::field::host) {
    // A repeated Host only raises the count, so a host_count above 1 reveals the repeat.
    if (host_count++ == 0) host.assign(value.data(), value.size());
    return;
  }
  if (f == bhttp::field::transfer_encoding) {
    // Tests the flag, not the string: an empty first value followed by "chunked" gives ",chunked",
    // whose empty item ClassifyTransferEncoding skips.
    if (has_transfer_encoding) transfer_encoding += ',';
    transfer_encoding.append(value.data(), value.size());
    has_transfer_encoding = true;
  } else if (f == bhttp::field::content_length) {
    has_content_length = true;
  }
  header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The minimum is taken in 64 bits, so the cast cannot truncate.
  if (length) body.reserve(static_cast<std::size_t>(std::min(*length, kReserveMax)));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) { chunk_left = size; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view data, error_code&) {
  body.append(data.data(), data.size());
  // `remain` still includes `data`: 100 remaining with 30 delivered leaves 70.
  chunk_left = remain - data.size();
  return data.size();
}

bool ValidHost(std::string_view host) {
  for (char ch : host) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control-character
    // test.
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' ||
        c == '|' || c == '^' || c == '`' || c == '#' || c == '?') {
      return false;
    }
  }
  return true;
}

Codings ClassifyTransferEncoding(std::string_view value) {
  bool any = false;
  bool chunked_before = false;
  bool other_before = false;
  bool last_chunked = false;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = TrimOWS(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (item.empty()) continue;
    // Another item shows that the previous one was not last: "gzip, chunked" sets other_before,
    // "chunked, chunked" sets chunked_before.
    if (last_chunked) chunked_before = true;
    if (any && !last_chunked) other_before = true;
    any = true;
    last_chunked = EqualFold(item, "chunked");
  }
  if (!any || !last_chunked || chunked_before) return Codings::kMalformed;
  return other_before ? Codings::kUnsupported : Codings::kChunked;
}

bool IsOtherHTTPVersion(std::string_view data) {
  std::size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (line.size() < 8) return false;
  std::string_view version = line.substr(line.size() - 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The space keeps "xHTTP/2.0" from matching; the size test comes first so that the index cannot
  // wrap.
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]) &&
         version[5] != '1' && (line.size() == 8 || line[line.size() - 9] == ' ');
}

ChunkWindow ChunkAllowance(std::uint64_t chunk_left, std::string_view rest, std::size_t trailer_budget) {
  const std::uint64_t left = chunk_left;
  // Inside a chunk's data: that data, its CRLF and the next line at most.
  if (left > 0) {
    // With 10 data bytes left, this is 10 + 2 + 4096 + 2 = 4110.
    const std::uint64_t most = left + 2 + kMaxChunkLine + 2;
    return {static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), most)), kStatusBadRequest};
  }
  // At a chunk-size line, after the previous chunk's CRLF when there was one.
  const std::size_t start = rest.starts_with("\r\n") ? 2 : 0;
  // Searching from `start` skips the previous chunk's CRLF, which would otherwise read as an empty
  // line. The bound still admits a line of exactly kMaxChunkLine bytes.
  const std::size_t line_end = rest.substr(0, start + kMaxChunkLine + 2).find("\r\n", start);
  if (line_end == std::string_view::npos) {
    if (rest.size() >= start + kMaxChunkLine + 2) return {0, kStatusBadRequest};
    return {rest.size(), kStatusBadRequest};
  }
  // A size of only zeros is the last chunk: the trailer section follows,
  // which the parser takes in one piece, within what is left of the header
  // limit.
  const std::string_view line = rest.substr(start, line_end - start);
  // "000" and "0;x" are last chunks; "0a" and "10" are not, since a nonzero hex digit follows or
  // leads.
  const std::size_t zeros = line.find_first_not_of('0');
  const bool last =
      zeros != 0 && (zeros == std::string_view::npos || !std::isxdigit(static_cast<unsigned char>(line[zeros])));
  if (!last) return {line_end + 2, kStatusBadRequest};
  return {std::min(rest.size(), line_end + 2 + trailer_budget), kStatusRequestHeaderFieldsTooLarge};
}

}  // namespace http::internal
