// Large answers are made once and handed to the connection without copies:
// what a request whose client does not read holds is about its answer, and
// an answer larger than the connection's queue limit is still sent whole.
//
// The bytes this process has allocated are counted by replacing the global
// operator new and delete (hence a test binary of its own).

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/responses.hpp"
#include "http/status.hpp"
#include "http/testing.hpp"
#include "http/url.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Counted(void* p) {
  if (p == nullptr) return nullptr;
  const std::size_t now =
      g_live.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void* New(std::size_t n) {
  void* p = Counted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* NewAligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = Counted(std::aligned_alloc(align, (n + align - 1) / align * align));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return New(n); }
void* operator new[](std::size_t n) { return New(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) { return NewAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return NewAligned(n, a); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }

namespace http {
namespace {

using testing::RawConn;
using testing::TestServer;

// A client's state of 750 kB, every byte of which the query escapes to
// three: the redirect's Location and its body hold 2.25 MB each.
constexpr std::size_t kStateBytes = 750 * 1000;

// Built as an authorisation endpoint builds it: the parameters encoded,
// then joined to the redirect URI in a buffer of the exact size.
std::string ErrorRedirectURL() {
  Values params;
  params.Add("error", "invalid_request");
  params.Add("error_description", "bad request");
  {
    std::string state(kStateBytes, '\0');
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = "<>\"'"[i % 4];
    params.Add("state", state);
  }
  constexpr std::string_view kBase = "https://app.example/cb?";
  const std::string encoded = params.Encode();
  std::string url;
  url.reserve(kBase.size() + encoded.size());
  url += kBase;
  url += encoded;
  return url;
}

// An error redirect as an authorisation endpoint answers it: the URL
// built once and handed to Redirect.
class RedirectingHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    Redirect(w, r, ErrorRedirectURL(), kStatusFound);
    std::lock_guard lock(mu_);
    ++served_;
    cv_.notify_all();
  }
  bool WaitServed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return served_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int served_ = 0;
};

// A client socket with a small receive buffer, connected to `port`.
int SmallBufferClient(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kRequest = "GET /authorize HTTP/1.1\r\nHost: h\r\n\r\n";

// Eight clients that never read get an answer of about 4.5 MB each: at no
// point does the process hold more than about twice that per request
// (the handler's strings and the queued answer), and once the handlers are
// done each request holds about its answer.
TEST(LargeAnswers, StuckRequestsHoldAboutTheirAnswer) {
  constexpr int kClients = 8;
  const std::size_t answer = 2 * ErrorRedirectURL().size();
  auto handler = std::make_shared<RedirectingHandler>();
  ServerOptions opts;
  opts.worker_threads = kClients;
  TestServer srv(handler, opts);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(SmallBufferClient(srv.port()));
    ASSERT_GE(clients.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t base = g_live.load();
  g_peak.store(base);
  for (int fd : clients) ASSERT_TRUE(SendAll(fd, kRequest));
  ASSERT_TRUE(handler->WaitServed(kClients));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last answers handed over
  const std::size_t peak = g_peak.load() - base;
  const std::size_t held = g_live.load() > base ? g_live.load() - base : 0;
  std::printf("answer %zu bytes; per request: peak %.2fx, held %.2fx\n", answer,
              static_cast<double>(peak) / kClients / static_cast<double>(answer),
              static_cast<double>(held) / kClients / static_cast<double>(answer));
  EXPECT_LT(peak, kClients * (2 * answer + (256 << 10)));
  EXPECT_LT(held, kClients * (answer + (256 << 10)));
  for (int fd : clients) ::close(fd);
}

// An answer larger than max_queued_answer_bytes, handed over while nothing
// else is queued, is sent whole to a client that takes its time.
TEST(LargeAnswers, AnswerBeyondTheQueueLimitIsSentWhole) {
  const std::string url = ErrorRedirectURL();
  ServerOptions opts;
  ASSERT_GT(2 * url.size(), opts.max_queued_answer_bytes);
  TestServer srv(std::make_shared<RedirectingHandler>(), opts);
  const int fd = SmallBufferClient(srv.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, kRequest));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  std::vector<char> buf(1 << 16);
  // Until the last chunk: the body is longer than a response buffers, so
  // it goes chunked.
  while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got.size() << " bytes";
  const std::string head = got.substr(0, end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 302 Found\r\n"));
  EXPECT_NE(head.find("\r\nLocation: " + url + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  std::string body;
  for (std::size_t at = end + 4;;) {
    const std::size_t crlf = got.find("\r\n", at);
    ASSERT_NE(crlf, std::string::npos);
    const std::size_t size = std::stoul(got.substr(at, crlf - at), nullptr, 16);
    if (size == 0) break;
    body += got.substr(crlf + 2, size);
    at = crlf + 2 + size + 2;
  }
  EXPECT_TRUE(body == "<a href=\"" + HTMLEscape(url) + "\">Found</a>.\n\n") << body.size() << " body bytes";
}

}  // namespace
}  // namespace http
