// The request-target parser, and the path and query escaping beside it.
// The first byte chooses CONNECT's authority form (odd) or the ordinary
// forms; the rest is the target.
//
// Properties: a parsed target prints (URL::String) as a target that parses
// again to the same path and query; CleanPath is idempotent and its result
// never climbs above the root; the escapers round-trip through their
// unescapers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool connect = (data[0] & 1) != 0;
  const std::string_view target = fuzz::Text(data + 1, size - 1);

  if (auto url = http::ParseRequestURI(target, connect); url && !connect) {
    const std::string printed = url->String();
    auto again = http::ParseRequestURI(printed);
    fuzz::Check(again.has_value(), "the printed URL parses again");
    if (again) {
      fuzz::Check(again->path == url->path, "the printed URL keeps the path");
      fuzz::Check(again->raw_query == url->raw_query, "the printed URL keeps the query");
      fuzz::Check(again->host == url->host && again->scheme == url->scheme, "the printed URL keeps scheme and host");
    }
  }

  const std::string cleaned = http::CleanPath(target);
  fuzz::Check(http::CleanPath(cleaned) == cleaned, "CleanPath is idempotent");
  if (!target.empty() && target.front() == '/') {
    fuzz::Check(!cleaned.empty() && cleaned.front() == '/', "a rooted path stays rooted");
    fuzz::Check(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."),
                "a cleaned rooted path does not climb");
  }

  auto path = http::PathUnescape(http::EscapePath(target));
  fuzz::Check(path.has_value() && *path == target, "EscapePath round-trips through PathUnescape");
  auto segment = http::PathUnescape(http::PathEscape(target));
  fuzz::Check(segment.has_value() && *segment == target, "PathEscape round-trips through PathUnescape");
  auto component = http::QueryUnescape(http::QueryEscape(target));
  fuzz::Check(component.has_value() && *component == target, "QueryEscape round-trips through QueryUnescape");
  return 0;
}
