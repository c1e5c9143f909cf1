#pragma once

// Reading a request off the wire: the parser that collects it into our own
// types, and the framing checks the connection applies around it (Host
// values, Transfer-Encoding, the bounded window a chunked body is parsed
// through). Plain functions and a parser owned by one connection; nothing
// here is shared between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/header.hpp"

namespace http::internal {

// A chunk-size line of a chunked request body, extensions included, CRLF not.
inline constexpr std::size_t kMaxChunkLine = 4 * 1024;

// Collects a request straight into our own types. (Beast's own message
// container caps a field value at 64 KiB; ours only has the header limit.)
// Used by the one connection that owns it, on one thread at a time.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;     // every field but Host
  std::string host;  // the first Host field
  int host_count = 0;
  std::string body;
  // Every Transfer-Encoding value, joined with commas, and whether there
  // was one at all (its value may be empty).
  std::string transfer_encoding;
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  // Data bytes of the current chunk still to come (chunked bodies).
  std::uint64_t chunk_left = 0;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  // Bytes reserved up front for a declared body; it grows from there as the
  // bytes arrive, so a large announced length costs nothing by itself.
  static constexpr std::uint64_t kReserveMax = 64 * 1024;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}
};

// Host field values: a reg-name, an IP literal, an optional port.
[[nodiscard]] bool ValidHost(std::string_view host);

// How a request's Transfer-Encoding frames its body (RFC 9112 section 6.1).
enum class Codings {
  kChunked,      // exactly "chunked": the body is chunked
  kMalformed,    // no coding, chunked twice, or a last coding other than chunked
  kUnsupported,  // other codings before a final chunked: we cannot undo them
};

// `value`: every Transfer-Encoding field value, joined with commas.
[[nodiscard]] Codings ClassifyTransferEncoding(std::string_view value);

// Whether the request line in `data` ends in a well-formed version other
// than 1.x ("HTTP/2.0"), which the parser refuses like any malformed one.
[[nodiscard]] bool IsOtherHTTPVersion(std::string_view data);

// The bytes of `rest` the parser of a chunked body may see now: the rest of
// the current chunk's data and at most one chunk-size line after it, or at
// a final chunk its line and the trailer budget. `refuse` is the status to
// answer when the parser still wants more than that.
struct ChunkWindow {
  std::size_t bytes = 0;
  int refuse = 0;
};

// `chunk_left`: data bytes of the current chunk still to come;
// `trailer_budget`: header bytes still allowed (the trailer section counts
// against the header limit).
[[nodiscard]] ChunkWindow ChunkAllowance(std::uint64_t chunk_left, std::string_view rest, std::size_t trailer_budget);

}  // namespace http::internal
