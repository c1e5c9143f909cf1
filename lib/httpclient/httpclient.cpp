#include "httpclient/httpclient.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <type_traits>

#include <curl/curl.h>
#include <dlfcn.h>

#include "http/status.hpp"
#include "strings/strings.hpp"

namespace httpclient {

namespace {

// Header lines and libcurl's messages may end in CR LF.
std::string_view Trim(std::string_view s) { return strings::TrimRight(strings::TrimLeft(s, " \t"), " \t\r\n"); }

constexpr int kMaxRedirects = 10;

enum class Method { kGet, kPost };

std::string_view MethodName(Method method) { return method == Method::kGet ? "Get" : "Post"; }

// What the callbacks collect while libcurl runs one transfer. Lives on the
// stack of DoRequest; libcurl only calls back from inside curl_multi_perform
// on the calling thread.
struct Transfer {
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Whether libcurl follows a 3xx with a Location (GET only).
  bool follow_redirects = true;
  Response response;
  bool body_too_large = false;
  // True once the head of a response that libcurl will not follow (and that
  // is not 1xx) is complete: from then on failures concern the body.
  bool final_head = false;
  bool has_location = false;
  // Set when a callback could not store data (allocation failure).
  bool out_of_memory = false;
};

void ParseStatusLine(std::string_view line, Response& response) {
  // "HTTP/1.1 404 Not Found": version, code, optional reason phrase.
  line = Trim(line);
  const std::size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp + 1));
  const std::size_t sp2 = rest.find(' ');
  const std::string_view code_text = rest.substr(0, sp2);
  const std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp2 + 1));
  int code = 0;
  for (const char c : code_text) {
    if (c < '0' || c > '9' || code > 99999) {
      code = 0;
      break;
    }
    code = code * 10 + (c - '0');
  }
  response.status_code = code;
  response.headers.clear();
  response.status = std::to_string(code);
  const std::string_view phrase = reason.empty() ? StatusText(code) : reason;
  if (!phrase.empty()) response.status.append(" ").append(phrase);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      ParseStatusLine(line, t->response);
      t->final_head = false;
      t->has_location = false;
      return n;
    }
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      const int code = t->response.status_code;
      const bool interim = code >= 100 && code < 200;
      const bool followed = t->follow_redirects && code >= 300 && code < 400 && t->has_location;
      t->final_head = !interim && !followed;
      return n;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return n;  // obsolete line folding or junk: ignored
    std::string_view name = Trim(trimmed.substr(0, colon));
    std::string_view value = Trim(trimmed.substr(colon + 1));
    if (strings::EqualFold(name, "location")) t->has_location = true;
    t->response.headers.emplace_back(std::string(name), std::string(value));
    return n;
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;  // aborts the transfer
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body_bytes - t->response.body.size()) {
    t->body_too_large = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  try {
    t->response.body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

// Belt and braces besides the wake-up from the stop callback: libcurl calls this
// regularly during a transfer, and a non-zero answer aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const context::Context*>(user);
  return ctx->Done() ? 1 : 0;
}

// libcurl is loaded on first use rather than linked: it brings some thirty
// shared libraries whose loading would otherwise be paid by every process
// start, including the administration commands that never fetch anything.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded API, or nullptr with the reason in `*why`. Thread-safe; loads once.
const CurlApi* Curl(std::string* why = nullptr) {
  static std::once_flag once;
  static CurlApi api;
  static const CurlApi* loaded = nullptr;
  static std::string error;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      error = e != nullptr ? e : "dlopen failed";
      return;
    }
    bool ok = true;
    const auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      if (sym == nullptr) {
        ok = false;
        error = std::string("missing symbol ") + name;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    // The library stays loaded for the life of the process.
    if (ok) loaded = &api;
  });
  if (loaded == nullptr && why != nullptr) *why = error;
  return loaded;
}

struct EasyDeleter {
  void operator()(CURL* h) const { Curl()->easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl()->multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl()->slist_free_all(l); }
};

// "Get "<url>": " or "Post "<url>": ", the head of every error text.
std::string Prefix(Method method, std::string_view url) {
  std::string prefix(MethodName(method));
  prefix.append(" ").append(errors::Quote(url)).append(": ");
  return prefix;
}

errors::Error TransportError(std::string_view prefix, CURLcode code, const char* errbuf) {
  std::string text(prefix);
  text.append(Curl()->easy_strerror(code));
  const std::string_view detail = Trim(errbuf);
  if (!detail.empty()) text.append(": ").append(detail);
  return errors::New(std::move(text));
}

errors::Error BodyError(errors::Error reason) {
  return errors::Error::WithCause(reason.Text(), errors::Error(ErrReadBody));
}

errors::Error TooLarge(std::size_t max) { return BodyError(errors::Errorf("response body exceeds {} bytes", max)); }

// The outcome of the one process-wide curl_global_init.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once,
                 [] { result = Curl() != nullptr ? Curl()->global_init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT; });
  return result;
}

#define CURL_SET_OR_FAIL(handle, option, value)                                                        \
  do {                                                                                                 \
    if (const CURLcode rc_ = Curl()->easy_setopt(handle, option, value); rc_ != CURLE_OK) {            \
      return errors::Fail(errors::New(prefix + "setting " #option ": " + Curl()->easy_strerror(rc_))); \
    }                                                                                                  \
  } while (0)

// Appends one "Name: value" line ("Name;" for an empty value, which libcurl
// sends as an empty header) to `list`; false when out of memory.
bool AppendHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = Curl()->slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// One transfer. `body` is the request body of a POST and ignored for a GET;
// it must outlive the call (libcurl reads it in place).
errors::Result<Response> DoRequest(const context::Context& ctx, Method method, const std::string& url,
                                   const std::string& body, const Options& options) {
  const std::string prefix = Prefix(method, url);
  if (std::string why; Curl(&why) == nullptr) {
    return errors::Fail(errors::New(prefix + "cannot load libcurl: " + why));
  }
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return errors::Fail(errors::New(prefix + "cannot initialise libcurl: " + Curl()->easy_strerror(rc)));
  }
  if (auto err = ctx.Err()) return errors::Fail(errors::Error::WithCause(prefix + err->Text(), *err));

  std::unique_ptr<CURL, EasyDeleter> easy(Curl()->easy_init());
  if (!easy) return errors::Fail(errors::New(prefix + "cannot create a transfer handle"));
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool caller_sets_expect = false;
  for (const auto& [name, value] : options.headers) {
    if (strings::EqualFold(name, "expect")) caller_sets_expect = true;
    if (!AppendHeader(header_list, value.empty() ? name + ";" : name + ": " + value)) {
      return errors::Fail(errors::New(prefix + "out of memory"));
    }
  }
  // libcurl would otherwise announce a large body (1 MiB and more in current
  // versions, 1 KiB in older ones) with "Expect: 100-continue" and wait up to
  // a second for an interim answer that many servers never send. "Expect:"
  // with no value removes the header.
  if (method == Method::kPost && !caller_sets_expect && !AppendHeader(header_list, "Expect:")) {
    return errors::Fail(errors::New(prefix + "out of memory"));
  }

  Transfer t;
  t.max_body_bytes = options.max_body_bytes;
  t.follow_redirects = method == Method::kGet;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  CURL_SET_OR_FAIL(h, CURLOPT_URL, url.c_str());
  CURL_SET_OR_FAIL(h, CURLOPT_ERRORBUFFER, errbuf);
  // Several threads run transfers at once: no signals (the threaded resolver
  // does not need them for time-outs).
  CURL_SET_OR_FAIL(h, CURLOPT_NOSIGNAL, 1L);
  CURL_SET_OR_FAIL(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == Method::kGet) {
    CURL_SET_OR_FAIL(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    CURL_SET_OR_FAIL(h, CURLOPT_FOLLOWLOCATION, 1L);
    CURL_SET_OR_FAIL(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    CURL_SET_OR_FAIL(h, CURLOPT_HTTPGET, 1L);
  } else {
    // A POST whose answer is a redirect is answered with that redirect: the
    // body must not be replayed elsewhere, nor turned into a GET.
    CURL_SET_OR_FAIL(h, CURLOPT_FOLLOWLOCATION, 0L);
    CURL_SET_OR_FAIL(h, CURLOPT_POST, 1L);
    CURL_SET_OR_FAIL(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    CURL_SET_OR_FAIL(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (options.timeout.count() > 0) CURL_SET_OR_FAIL(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Rejects early when Content-Length already announces too much.
  CURL_SET_OR_FAIL(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  CURL_SET_OR_FAIL(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  CURL_SET_OR_FAIL(h, CURLOPT_HEADERDATA, &t);
  CURL_SET_OR_FAIL(h, CURLOPT_WRITEFUNCTION, &OnBody);
  CURL_SET_OR_FAIL(h, CURLOPT_WRITEDATA, &t);
  CURL_SET_OR_FAIL(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  CURL_SET_OR_FAIL(h, CURLOPT_XFERINFODATA, &ctx);
  CURL_SET_OR_FAIL(h, CURLOPT_NOPROGRESS, 0L);
  if (header_list) CURL_SET_OR_FAIL(h, CURLOPT_HTTPHEADER, header_list.get());

  std::unique_ptr<CURLM, MultiDeleter> multi(Curl()->multi_init());
  if (!multi) return errors::Fail(errors::New(prefix + "cannot create a transfer handle"));
  if (Curl()->multi_add_handle(multi.get(), h) != CURLM_OK) {
    return errors::Fail(errors::New(prefix + "cannot start the transfer"));
  }
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // Wakes the poll below at once when the context is done. Declared after
    // `multi`, so it is unregistered (and any running call finished) before
    // the multi handle goes away.
    CURLM* m = multi.get();
    const std::stop_callback wake(ctx.StopToken(), [m] { Curl()->multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      if (const CURLMcode mc = Curl()->multi_perform(m, &running); mc != CURLM_OK) {
        Curl()->multi_remove_handle(m, h);
        return errors::Fail(errors::New(prefix + Curl()->multi_strerror(mc)));
      }
      if (running == 0) break;
      if (const CURLMcode mc = Curl()->multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        Curl()->multi_remove_handle(m, h);
        return errors::Fail(errors::New(prefix + Curl()->multi_strerror(mc)));
      }
    }
    if (!canceled) {
      int queued = 0;
      while (CURLMsg* msg = Curl()->multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  Curl()->multi_remove_handle(multi.get(), h);

  if (canceled || result == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = ctx.Err()) return errors::Fail(errors::Error::WithCause(prefix + err->Text(), *err));
  }
  if (t.out_of_memory) return errors::Fail(errors::New(prefix + "out of memory"));
  if (t.body_too_large || result == CURLE_FILESIZE_EXCEEDED) return errors::Fail(TooLarge(options.max_body_bytes));
  if (result != CURLE_OK) {
    errors::Error err = TransportError(prefix, result, errbuf);
    if (t.final_head) return errors::Fail(BodyError(std::move(err)));
    return errors::Fail(std::move(err));
  }
  return std::move(t.response);
}

#undef CURL_SET_OR_FAIL

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (strings::EqualFold(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view StatusText(int status_code) { return http::StatusText(status_code); }

CurlHttpFetcher::CurlHttpFetcher() { (void)GlobalInit(); }

errors::Result<Response> HttpFetcher::Post(const context::Context&, std::string url, std::string, const Options&) {
  return errors::Fail(errors::New(Prefix(Method::kPost, url) + "POST is not supported by this fetcher"));
}

errors::Result<Response> CurlHttpFetcher::Get(const context::Context& ctx, std::string url, const Options& options) {
  // libcurl is C: nothing below throws through it, but allocations in this
  // frame may; keep exceptions inside the module.
  try {
    return DoRequest(ctx, Method::kGet, url, std::string(), options);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(Prefix(Method::kGet, url) + e.what()));
  }
}

errors::Result<Response> CurlHttpFetcher::Post(const context::Context& ctx, std::string url, std::string body,
                                               const Options& options) {
  try {
    return DoRequest(ctx, Method::kPost, url, body, options);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(Prefix(Method::kPost, url) + e.what()));
  }
}

}  // namespace httpclient
