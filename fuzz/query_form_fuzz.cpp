// The form and query parser: ParseQuery on arbitrary bytes, and ParseForm on
// a POST whose form body and query are those bytes.
//
// Properties: Values::Encode writes every pair form-encoded, so parsing its
// text gives back the same pairs (in key order) without a problem; ParseForm
// fails exactly when the query parser reports a problem, and otherwise
// returns the body's pairs followed by the query's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "check.hpp"
#include "errors/errors.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);

  std::optional<errors::Error> problem;
  const http::Values values = http::ParseQuery(input, &problem);

  std::vector<http::Values::Entry> by_key(values.begin(), values.end());
  std::stable_sort(by_key.begin(), by_key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::optional<errors::Error> reparse_problem;
  const http::Values reparsed = http::ParseQuery(values.Encode(), &reparse_problem);
  fuzz::Check(!reparse_problem.has_value(), "the encoded form parses without a problem");
  fuzz::Check(std::equal(by_key.begin(), by_key.end(), reparsed.begin(), reparsed.end()),
              "parsing the encoded form gives back the same pairs in key order");

  http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body.assign(input);
  r.url.raw_query.assign(input);
  const auto form = http::ParseForm(r);
  fuzz::Check(form.has_value() != problem.has_value(), "ParseForm fails exactly when the parser reports a problem");
  if (form) {
    std::vector<http::Values::Entry> expected(values.begin(), values.end());
    expected.insert(expected.end(), values.begin(), values.end());
    fuzz::Check(std::equal(expected.begin(), expected.end(), form->begin(), form->end()),
                "the form is the body's pairs, then the query's");
  }
  return 0;
}
