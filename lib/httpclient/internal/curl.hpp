#pragma once

// libcurl as this module uses it: the API loaded at run time, and one request
// with its easy handle and what libcurl's callbacks collect while it runs.
// Private to lib/httpclient.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"

namespace httpclient::internal {

// libcurl is loaded on first use rather than linked: it brings some thirty
// shared libraries whose loading would otherwise be paid by every process
// start, including the administration commands that never fetch anything.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded API, or nullptr with the reason in `*why`. Thread-safe; loads once.
const CurlApi* Curl(std::string* why = nullptr);

// The outcome of the one process-wide curl_global_init. Thread-safe.
CURLcode GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { Curl()->easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Curl()->multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl()->slist_free_all(l); }
};

enum class Method { kGet, kPost };

// "Get "<url>": " or "Post "<url>": ", the head of every error text.
std::string Prefix(Method method, std::string_view url);

// The error for a request that cannot even start: libcurl missing or not
// initialised, or the context already done. Nullopt when it may start.
std::optional<errors::Error> StartError(Method method, std::string_view url, const context::Context& ctx);

// What libcurl's header and body callbacks collect during one transfer.
struct Collected {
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

// One request: what the caller asked for, its easy handle and what the
// callbacks collected. libcurl keeps pointers into it, so it never moves.
// Used by one thread at a time: the thread that runs libcurl for it.
struct Transfer {
  Transfer(const context::Context& ctx, Method method, std::string url, std::string body, Options options);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes the easy handle and sets every option. Errors read
  // `<prefix>setting CURLOPT_X: <reason>` or `<prefix>out of memory`.
  [[nodiscard]] errors::Status Configure();
  // The request's result once libcurl ended it with `code`.
  [[nodiscard]] errors::Result<Response> Outcome(CURLcode code);
  // `err` (the context's error, or the client's) as this request's error:
  // `<prefix><err>`, with `err` reachable through errors::Is.
  [[nodiscard]] errors::Error Wrapped(const errors::Error& err) const;
  // The context's error as this request's (ErrCanceled should the context
  // not say why).
  [[nodiscard]] errors::Error ContextError() const;

  const context::Context ctx;
  const Method method;
  const std::string url;
  // The body of a POST (libcurl reads it in place); empty for a GET.
  const std::string body;
  const Options options;
  const std::string prefix;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  Collected collected;
};

// Runs a configured transfer to its end on the calling thread, with a multi
// handle of its own, blocking until it is done.
[[nodiscard]] errors::Result<Response> RunBlocking(Transfer& t);

}  // namespace httpclient::internal
