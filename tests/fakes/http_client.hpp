#pragma once

// A tiny blocking HTTP/1.1 client for tests that play the browser or a
// relying party against a loopback server: one request per connection, the
// whole answer read into memory. Thread-safe (nothing is shared between
// calls).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header field named `name` (ASCII case-insensitive),
  // or "" when there is none.
  [[nodiscard]] std::string Header(const std::string& name) const;
};

// Sends `method` to `url` ("http://<host>:<port><target>", host a literal
// address) with `headers` (Host, and Content-Length when there is a body,
// are added) and `body`, and reads the answer (bodies up to 16 MiB).
// nullopt when no complete answer arrives: the URL does not parse, the
// connection is refused or ends early, the answer is malformed, or `timeout`
// passes first.
[[nodiscard]] std::optional<Reply> Fetch(const std::string& method, const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         const std::string& body = "",
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fakes
