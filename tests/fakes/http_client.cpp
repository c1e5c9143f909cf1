/*
 * Runs one HTTP exchange as a chain of callbacks on an io_context local to the call, so the caller
 * sees a plain blocking function. Connect, write and read each start the next step only on
 * success, and the last one sets the flag that tells a complete answer from a failure. Bad URLs,
 * errors and timeouts all come back as nullopt.
 */
#include "fakes/http_client.hpp"

#include <strings.h>

#include <exception>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Reply::Header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    // The length test comes first so that a prefix cannot match: "Content" does not find
    // "Content-Type".
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

std::optional<Reply> Fetch(const std::string& method, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                           std::chrono::milliseconds timeout) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http" || !parsed->has_port()) return std::nullopt;
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    const tcp::endpoint endpoint(asio::ip::make_address(std::string(parsed->host_address())), parsed->port_number());

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // An empty POST still goes through here and gets Content-Length: 0; an empty GET gets no
    // length at all.
    if (!body.empty() || method == "POST") request.prepare_payload();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    bool done = false;
    // Asynchronous steps under one deadline: a blocking read would ignore it.
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) return;
      http::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
        if (write_ec) return;
        http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) {
          done = !read_ec || (read_ec == http::error::end_of_stream && parser.is_done());
        });
      });
    });
    // Returns once no step is pending, whether the chain finished, failed or ran out of time, so
    // the callbacks' references to these locals never outlive them.
    ioc.run();
    if (!done) return std::nullopt;

    const auto& response = parser.get();
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    // A repeated field such as Set-Cookie stays one entry per occurrence.
    for (const auto& field : response) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = response.body();
    return reply;
  } catch (const std::exception&) {
    // An unparsable address or a failing socket: no answer either way.
    return std::nullopt;
  }
}

}  // namespace fakes
