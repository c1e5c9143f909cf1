/*
 * Builds errors as chains of shared, const nodes, each with its complete text and optionally a
 * sentinel, a domain with a code, and a cause. Adding context puts a new node in front, so other
 * holders of the cause see no change. Is and CodeIn walk the chain from the outermost node inwards
 * and compare addresses, not text.
 */
#include "errors/errors.hpp"

#include <cstdint>
#include <cstring>

#include "strings/quote.hpp"
#include "strings/strings.hpp"

namespace errors {

// The node keeps the sentinel's address, so the sentinel must outlive every error made from it.
Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{std::string(sentinel.text), &sentinel, nullptr, 0, nullptr})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, 0, nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, 0, std::move(cause.node_)}));
}

Error Error::WithCode(std::string text, const Domain& domain, std::int64_t code) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, &domain, code, nullptr}));
}

Error Error::Marked(const Sentinel& sentinel, Error cause) {
  // Copied before the cause's node is moved out below; the mark adds nothing to the message.
  std::string text = cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), &sentinel, nullptr, 0, std::move(cause.node_)}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  // The 2 is for ": ", so "open" around "denied" gives "open: denied".
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCause(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &target) return true;
  }
  return false;
}

std::optional<std::int64_t> CodeIn(const Error& err, const Domain& domain) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // The outermost code in the domain wins, and a stored 0 is still returned as a value.
    if (n->domain == &domain) return n->code;
  }
  return std::nullopt;
}

namespace {

// strerror_r comes in two flavours: the GNU one returns the text (which may be
// a static string rather than `buf`), the XSI one returns 0 and fills `buf`.
[[maybe_unused]] const char* StrerrorText(const char* gnu_result, const char* /*buf*/) { return gnu_result; }
// Overload resolution on strerror_r's return type picks the flavour, leaving the other overload
// unused.
[[maybe_unused]] const char* StrerrorText(int xsi_result, const char* buf) {
  return xsi_result == 0 ? buf : "unknown error";
}

}  // namespace

std::string ErrnoText(int code) {
  char buf[256] = {};
  std::string text = StrerrorText(strerror_r(code, buf, sizeof buf), buf);
  // Lowers just an ASCII capital in first place, so the text reads well after a prefix: 'N' - 'A'
  // + 'a' is 'n'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error FromErrno(std::string_view op, int code) {
  std::string text = ErrnoText(code);
  if (!op.empty()) text.insert(0, std::string(op) + ": ");
  return Error::WithCode(std::move(text), kErrnoDomain, code);
}

namespace {

bool IsPrintable(char32_t cp) {
  // Control characters, DEL, C1 controls and a few format characters are not.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  // Zero-width characters and direction marks, which would be invisible in a message.
  if (cp >= 0x200B && cp <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) { return strings::Quote(text, IsPrintable); }

}  // namespace errors
