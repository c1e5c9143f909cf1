/*
 * Sends one HTTP GET or POST through a libcurl that is opened with dlopen, and turns what comes
 * back into a Response or an error. StartError has to succeed first, because the later steps use
 * the pointer from Curl() without checking it. A Transfer is then built, Configure gives its easy
 * handle the options and callbacks, and RunBlocking drives that handle until it ends or the
 * context is done. Meanwhile OnHeader and OnBody fill the Transfer's Collected, including flags
 * for causes that a libcurl code cannot express. Outcome finally weighs those flags against the
 * code.
 */
#include "httpclient/internal/curl.hpp"

#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <dlfcn.h>

#include "strings/strings.hpp"

namespace httpclient::internal {

namespace {

// Header lines and libcurl's messages may end in CR LF.
std::string_view Trim(std::string_view s) { return strings::TrimRight(strings::TrimLeft(s, " \t"), " \t\r\n"); }

// Applies to GET only. One redirect more makes libcurl fail the transfer; final_head is still
// false then, so Outcome reports a transport error and not a body error.
constexpr int kMaxRedirects = 10;

std::string_view MethodName(Method method) { return method == Method::kGet ? "Get" : "Post"; }

// Missing parts are tolerated: "HTTP/2 404" has no second space, so the whole rest "404" is the
// code and the phrase comes from StatusText. Without any code the result is 0.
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
    // The bound is tested before the multiplication, so code stays at or below 999999 and cannot
    // overflow. A seventh significant digit gives 0, and so does a non-digit: "20x" goes 2, 20,
    // then 0.
    if (c < '0' || c > '9' || code > 99999) {
      code = 0;
      break;
    }
    code = code * 10 + (c - '0');
  }
  response.status_code = code;
  // A new status line starts a new head, after a 100 or a followed redirect for instance. Dropping
  // the earlier fields leaves the caller with those of the last response alone.
  response.headers.clear();
  response.status = std::to_string(code);
  const std::string_view phrase = reason.empty() ? StatusText(code) : reason;
  if (!phrase.empty()) response.status.append(" ").append(phrase);
}

// libcurl hands over one header line per call, not NUL-terminated, and takes any return value
// other than n as a failure. An allocation failure becomes a flag here because an exception must
// not unwind through libcurl's C frames.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line(data, n);
    // Both flags describe the current head only. Without the reset, the Location of a 302 would
    // still count when the next response is judged.
    if (line.starts_with("HTTP/")) {
      ParseStatusLine(line, t->response);
      t->final_head = false;
      t->has_location = false;
      return n;
    }
    const std::string_view trimmed = Trim(line);
    // The blank line ends a head. For a GET, a 302 with Location leaves final_head false since
    // another response follows, while a 302 without one sets it. For a POST even a 302 with
    // Location is final.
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
    // The flag carries the cause to Outcome, which would otherwise see just libcurl's general
    // write error.
    t->out_of_memory = true;
    return 0;  // aborts the transfer
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  // Compares with the room left instead of adding, which could wrap around. The stored body never
  // exceeds the limit, so the subtraction cannot go below zero. With a limit of 10 and 8 bytes
  // stored, a chunk of 2 fits and a chunk of 3 is refused whole.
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

// Belt and braces besides the cancellation through the context's stop token:
// libcurl calls this while a transfer makes progress, and a non-zero answer
// aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The pointer is the Transfer's ctx, set as CURLOPT_XFERINFODATA. A non-zero answer ends the
  // transfer with CURLE_ABORTED_BY_CALLBACK, which Outcome turns into the context's error.
  const auto* ctx = static_cast<const context::Context*>(user);
  return ctx->Done() ? 1 : 0;
}

// Joins prefix, libcurl's general text for the code and, if libcurl wrote one, the detail from
// errbuf. That buffer starts zeroed, so an untouched one reads as empty and adds nothing.
errors::Error TransportError(std::string_view prefix, CURLcode code, const char* errbuf) {
  std::string text(prefix);
  text.append(Curl()->easy_strerror(code));
  const std::string_view detail = Trim(errbuf);
  if (!detail.empty()) text.append(": ").append(detail);
  return errors::New(std::move(text));
}

// Only the text of `reason` survives. The cause becomes ErrReadBody, by which callers can tell a
// failed body from a request that got no final answer.
errors::Error BodyError(errors::Error reason) {
  return errors::Error::WithCause(reason.Text(), errors::Error(ErrReadBody));
}

errors::Error TooLarge(std::size_t max) { return BodyError(errors::Errorf("response body exceeds {} bytes", max)); }

// Appends one "Name: value" line ("Name;" for an empty value, which libcurl
// sends as an empty header) to `list`; false when out of memory.
bool AppendHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  // Returns the head of the extended list, or null with the old list untouched and still owned by
  // `list`.
  curl_slist* next = Curl()->slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // For a non-empty list `next` is the same head as before. Had ownership not been released first,
  // reset would free the very list it has just taken over.
  list.reset(next);
  return true;
}

}  // namespace

const CurlApi* Curl(std::string* why) {
  static std::once_flag once;
  static CurlApi api;
  static const CurlApi* loaded = nullptr;
  static std::string error;
  // A failed attempt counts as done too: later calls do not try again but return nullptr with the
  // same stored reason.
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      error = e != nullptr ? e : "dlopen failed";
      return;
    }
    bool ok = true;
    // Each field's own type supplies the cast, so signatures come from curl.h. A missing symbol
    // does not stop the binding, but `loaded` then stays null and a partly filled table is never
    // handed out.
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
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_setopt, "curl_multi_setopt");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_socket_action, "curl_multi_socket_action");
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

// Curl() has a once_flag of its own, so calling it inside this call_once cannot deadlock. The
// first result, good or bad, is kept for all later callers.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once,
                 [] { result = Curl() != nullptr ? Curl()->global_init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT; });
  return result;
}

std::string Prefix(Method method, std::string_view url) {
  std::string prefix(MethodName(method));
  prefix.append(" ").append(errors::Quote(url)).append(": ");
  return prefix;
}

// The order matters: easy_strerror in the second check can be called only because the first has
// shown that the library is loaded. A context that is already done stays reachable as the cause.
std::optional<errors::Error> StartError(Method method, std::string_view url, const context::Context& ctx) {
  if (std::string why; Curl(&why) == nullptr) return errors::New(Prefix(method, url) + "cannot load libcurl: " + why);
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return errors::New(Prefix(method, url) + "cannot initialise libcurl: " + Curl()->easy_strerror(rc));
  }
  if (auto err = ctx.Err()) return errors::Error::WithCause(Prefix(method, url) + err->Text(), *err);
  return std::nullopt;
}

// The parameters are moved from, so prefix is built from this->url. This relies on the class
// declaring url before prefix, as members are initialised in declaration order.
Transfer::Transfer(const context::Context& ctx, Method method, std::string url, std::string body, Options options)
    : ctx(ctx),
      method(method),
      url(std::move(url)),
      body(std::move(body)),
      options(std::move(options)),
      prefix(Prefix(method, this->url)) {
  collected.max_body_bytes = this->options.max_body_bytes;
  // Must agree with CURLOPT_FOLLOWLOCATION in Configure, or OnHeader would misjudge which head is
  // the final one.
  collected.follow_redirects = method == Method::kGet;
}

errors::Error Transfer::Wrapped(const errors::Error& err) const {
  return errors::Error::WithCause(prefix + err.Text(), err);
}

errors::Error Transfer::ContextError() const {
  return Wrapped(ctx.Err().value_or(errors::Error(context::ErrCanceled)));
}

// Returns from the enclosing function, which needs `prefix` in scope. The do/while makes it a
// single statement, usable after an unbraced if. easy_setopt is variadic and converts nothing, so
// values must already have the exact type the option expects, hence 1L and the curl_off_t casts.
#define CURL_SET_OR_FAIL(handle, option, value)                                                        \
  do {                                                                                                 \
    if (const CURLcode rc_ = Curl()->easy_setopt(handle, option, value); rc_ != CURLE_OK) {            \
      return errors::Fail(errors::New(prefix + "setting " #option ": " + Curl()->easy_strerror(rc_))); \
    }                                                                                                  \
  } while (0)

errors::Status Transfer::Configure() {
  easy.reset(Curl()->easy_init());
  if (!easy) return errors::Fail(errors::New(prefix + "cannot create a transfer handle"));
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

  CURL* h = easy.get();
  CURL_SET_OR_FAIL(h, CURLOPT_URL, url.c_str());
  CURL_SET_OR_FAIL(h, CURLOPT_ERRORBUFFER, errbuf);
  // Transfers run on several threads (the event loop, and a blocking call
  // made on it): no signals (the threaded resolver does not need them for
  // time-outs).
  CURL_SET_OR_FAIL(h, CURLOPT_NOSIGNAL, 1L);
  // Other schemes, such as file, are refused. For GET the same limit is set again for redirects,
  // so a server cannot lead the request to one.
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
    // With an explicit size libcurl does not measure the body with strlen, so bytes after an
    // embedded NUL are sent as well.
    CURL_SET_OR_FAIL(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    CURL_SET_OR_FAIL(h, CURLOPT_POSTFIELDS, body.data());
  }
  // Zero or a negative value sets nothing, which leaves libcurl's default of no overall time
  // limit.
  if (options.timeout.count() > 0) CURL_SET_OR_FAIL(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Rejects early when Content-Length already announces too much.
  CURL_SET_OR_FAIL(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  CURL_SET_OR_FAIL(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  CURL_SET_OR_FAIL(h, CURLOPT_HEADERDATA, &collected);
  CURL_SET_OR_FAIL(h, CURLOPT_WRITEFUNCTION, &OnBody);
  CURL_SET_OR_FAIL(h, CURLOPT_WRITEDATA, &collected);
  CURL_SET_OR_FAIL(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  CURL_SET_OR_FAIL(h, CURLOPT_XFERINFODATA, &ctx);
  // libcurl has progress reports off by default, and OnProgress would never be called without
  // this.
  CURL_SET_OR_FAIL(h, CURLOPT_NOPROGRESS, 0L);
  if (header_list) CURL_SET_OR_FAIL(h, CURLOPT_HTTPHEADER, header_list.get());
  return {};
}

#undef CURL_SET_OR_FAIL

// The flags are checked before the code, since a callback that gave up shows there as a mere write
// error. An HTTP status such as 404 is no failure and comes back as a Response. The response is
// moved out, so this can be called only once per transfer.
errors::Result<Response> Transfer::Outcome(CURLcode code) {
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return errors::Fail(ContextError());
  if (collected.out_of_memory) return errors::Fail(errors::New(prefix + "out of memory"));
  if (collected.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return errors::Fail(TooLarge(options.max_body_bytes));
  }
  if (code != CURLE_OK) {
    errors::Error err = TransportError(prefix, code, errbuf);
    // A connection lost in the middle of a 200 body gets ErrReadBody as its cause; one refused
    // before any answer stays a plain transport error.
    if (collected.final_head) return errors::Fail(BodyError(std::move(err)));
    return errors::Fail(std::move(err));
  }
  return std::move(collected.response);
}

// Needs a Transfer whose Configure succeeded, as it takes over the easy handle made there.
errors::Result<Response> RunBlocking(Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(Curl()->multi_init());
  if (!multi) return errors::Fail(errors::New(t.prefix + "cannot create a transfer handle"));
  CURLM* m = multi.get();
  CURL* h = t.easy.get();
  if (Curl()->multi_add_handle(m, h) != CURLM_OK) {
    return errors::Fail(errors::New(t.prefix + "cannot start the transfer"));
  }
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // Wakes the poll below at once when the context is done. Declared after
    // `multi`, so it is unregistered (and any running call finished) before
    // the multi handle goes away.
    const std::stop_callback wake(t.ctx.StopToken(), [m] { Curl()->multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (t.ctx.Done()) {
        canceled = true;
        break;
      }
      if (const CURLMcode mc = Curl()->multi_perform(m, &running); mc != CURLM_OK) {
        // The easy handle belongs to the Transfer and outlives `multi`, so it is detached before
        // the multi handle is cleaned up on return.
        Curl()->multi_remove_handle(m, h);
        return errors::Fail(errors::New(t.prefix + Curl()->multi_strerror(mc)));
      }
      if (running == 0) break;
      // Returns early on socket activity, on libcurl's own timers or on a wake-up. A wake-up sent
      // between the Done check and this call is not lost: it makes this poll return at once.
      // Without one, the context is still looked at again after about a second.
      if (const CURLMcode mc = Curl()->multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        Curl()->multi_remove_handle(m, h);
        return errors::Fail(errors::New(t.prefix + Curl()->multi_strerror(mc)));
      }
    }
    if (!canceled) {
      int queued = 0;
      // multi_perform reports only trouble of the multi handle itself; the transfer's own code
      // arrives as a message. It has to be read before multi_remove_handle, which discards it.
      while (CURLMsg* msg = Curl()->multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  Curl()->multi_remove_handle(m, h);
  // A cancelled transfer has no final code, so Outcome is bypassed and anything collected so far
  // is not returned.
  if (canceled) return errors::Fail(t.ContextError());
  return t.Outcome(result);
}

}  // namespace httpclient::internal
