#include "controller/ui/index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <kainjow/mustache.hpp>

#include "helpers/helpers.hpp"
#include "helpers/redact.hpp"
#include "http/responses.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace controller::ui {
namespace {

namespace mustache = kainjow::mustache;

constexpr std::string_view kMainTemplate = "index.html";
// Read and parsed in this order; the last one is the page itself.
constexpr std::array<std::string_view, 3> kTemplateFiles = {"header.html", "footer.html", "index.html"};

// A page uses two includes; anything near this bound is a template that
// includes itself, which would otherwise recurse until the stack overflows.
constexpr int kMaxIncludes = 100;

// The path elements joined with "/" (empty ones skipped) and cleaned.
std::string JoinPath(std::string_view dir, std::string_view sub, std::string_view name) {
  std::string joined;
  for (std::string_view part : {dir, sub, name}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return http::CleanPath(joined);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return errors::Fail(errors::FromErrno("open " + path, err));
  }
  std::string content;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The template set: includes ("{{> name}}") resolve only to the parsed
// templates by their names. An unknown name or runaway nesting is recorded
// as an execution error instead of rendering as nothing.
class TemplateSet final : public mustache::context<std::string> {
 public:
  explicit TemplateSet(const mustache::data* root) : mustache::context<std::string>(root) {}

  void Add(std::string name, std::string text) { templates_.insert_or_assign(std::move(name), mustache::data(text)); }

  const mustache::data* get_partial(const std::string& name) const override {
    if (error_) return nullptr;
    if (++includes_ > kMaxIncludes) {
      error_ = fmt::format("exceeded maximum template depth ({})", kMaxIncludes);
      return nullptr;
    }
    auto it = templates_.find(name);
    if (it == templates_.end()) {
      error_ = fmt::format("no such template {}", errors::Quote(name));
      return nullptr;
    }
    return &it->second;
  }

  [[nodiscard]] const std::optional<std::string>& Error() const { return error_; }

 private:
  std::map<std::string, mustache::data, std::less<>> templates_;
  // Rendering runs on one thread; these only record what get_partial saw.
  mutable int includes_ = 0;
  mutable std::optional<std::string> error_;
};

errors::Result<std::string> Render(const std::string& base_dir, const std::string& issuer) {
  // A plain value rather than a lambda: the engine renders a lambda's result
  // as a template again, so an issuer holding "{{" would be read as tags.
  // Either way {{issuer}} is HTML-escaped and {{{issuer}}} is not.
  mustache::data funcs;
  funcs.set("issuer", issuer);
  TemplateSet set(&funcs);

  std::unique_ptr<mustache::mustache> main;
  for (std::string_view name : kTemplateFiles) {
    const std::string path = JoinPath(base_dir, "templates", name);
    auto text = ReadFile(path);
    if (!text) return errors::Fail(errors::Wrap("failed to init template", text.error()));
    auto parsed = std::make_unique<mustache::mustache>(*text);
    if (!parsed->is_valid()) {
      return errors::Fail(errors::Errorf("failed to init template: template: {}: {}", name, parsed->error_message()));
    }
    if (name == kMainTemplate) {
      main = std::move(parsed);
    } else {
      set.Add(std::string(name), std::move(*text));
    }
  }

  std::string page = main->render(set);
  if (set.Error()) {
    return errors::Fail(errors::Errorf("failed to execute template: template: {}: {}", kMainTemplate, *set.Error()));
  }
  if (!main->is_valid()) {
    return errors::Fail(
        errors::Errorf("failed to execute template: template: {}: {}", kMainTemplate, main->error_message()));
  }
  return page;
}

}  // namespace

errors::Result<std::string> RenderIndex(const std::string& base_dir, const std::string& issuer) {
  // The template engine reports problems through its error message, but it
  // may still throw (allocation, malformed input it does not expect); none
  // of that may escape a request.
  try {
    return Render(base_dir, issuer);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("failed to execute template: {}", e.what()));
  } catch (...) {
    return errors::Fail(errors::New("failed to execute template: unknown exception"));
  }
}

IndexController::IndexController(const logger::Logger& l, http::HandlerPtr downstream, std::string base_dir,
                                 std::string issuer)
    : l_(&l),
      downstreamConstroller_(std::move(downstream)),
      baseDir_(std::move(base_dir)),
      issuer_(std::move(issuer)) {}

void IndexController::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.request_uri == "/") {
    serveIndex(w, r);
    return;
  }
  // The target may carry codes and tokens: shown only as the access line shows it.
  if (l_->Enabled(config::Level::kDebug)) {
    l_->Debugf("Request {} is not the home page: handing it to the OpenID provider handler",
               errors::Quote(helpers::RedactRequestTarget(r.request_uri)));
  }
  if (!downstreamConstroller_) {
    http::NotFound(w, r);
    return;
  }
  downstreamConstroller_->ServeHTTP(w, r);
}

void IndexController::serveIndex(http::ResponseWriter& w, http::Request& r) const {
  std::optional<errors::Error> failure;
  if (auto page = RenderIndex(baseDir_, issuer_); !page) {
    failure = std::move(page).error();
  } else {
    // No status or header beforehand: the server sends 200 and derives the
    // content type from the page's first bytes.
    const http::WriteResult written = w.Write(*page);
    if (written.error) {
      failure = errors::Wrapf(*written.error, "failed to write response; {}", written.error->Text());
    } else if (written.count != page->size()) {
      failure = errors::New("failed to write response; short write");
    }
  }
  if (!failure) return;
  l_->Errorf("Error serving UI: {}", failure->Text());
  helpers::HandleResponse(w, r, http::kStatusInternalServerError, "", *l_);
}

}  // namespace controller::ui
