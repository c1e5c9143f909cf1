// Load driver for the completed login of a running `serve`, and the backend
// that server signs users in at.
//
// The process plays three parts at once, so that one steady clock times
// every hop:
//   - the backend: discovery, /jwks and /token on 127.0.0.1 (port 0). Each
//     /token answer is signed before the timed phase (ES256 with one P-256
//     key, the nonce of that login inside), so the backend's own work in the
//     timed phase is a map lookup and a write;
//   - the browser: /authorize (cookie and backend URL), then /callback with
//     the cookie and the code the backend "gave";
//   - the client application: the authorization_code grant at the token
//     endpoint with the codes /callback redirected to.
//
// Hand-shake with the script that starts the server (bench/login/run.sh):
// this program writes WORK/backend.port, waits (bounded) for WORK/serve.port,
// runs the rounds, writes one access token to WORK/access_token and prints
// its figures on standard output.
//
// A round: prepare N logins (untimed), drive /callback with them (timed),
// then redeem the N codes it produced at the token endpoint (timed) before
// they expire (60 s). Every phase is bounded by a count and a wall-clock cap.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "context/context.hpp"
#include "http/listener.hpp"
#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/status.hpp"
#include "http/url.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- options

struct Options {
  std::filesystem::path work;
  std::size_t logins = 3000;  // per round
  int rounds = 4;             // token connections alternate 16, 64
  int callback_conns = 16;
  std::vector<int> token_conns = {16, 64};
  std::chrono::seconds phase_cap{25};  // two phases stay inside a code's 60 s
  std::string client_id = "benchclient";
  std::string client_secret = "s";
  std::string redirect_uri = "https://app.example/cb";
  std::string connector = "up";
  std::string backend_client_id = "cid";
};

// "16,64" -> {16, 64}; empty when an entry is not a positive number.
std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string item = text.substr(from, comma - from);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 6) return {};
    out.push_back(std::stoi(item));
    if (out.back() <= 0) return {};
    from = comma + 1;
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) return false;
    const std::string_view name = arg.substr(2, eq - 2);
    const std::string value(arg.substr(eq + 1));
    if (name == "work") {
      o.work = value;
    } else if (name == "logins") {
      o.logins = std::stoul(value);
    } else if (name == "rounds") {
      o.rounds = std::stoi(value);
    } else if (name == "callback-conns") {
      o.callback_conns = std::stoi(value);
    } else if (name == "token-conns") {
      o.token_conns = ParseCounts(value);
    } else if (name == "phase-cap") {
      o.phase_cap = std::chrono::seconds(std::stoi(value));
    } else if (name == "client-id") {
      o.client_id = value;
    } else if (name == "client-secret") {
      o.client_secret = value;
    } else if (name == "redirect-uri") {
      o.redirect_uri = value;
    } else if (name == "connector") {
      o.connector = value;
    } else if (name == "backend-client-id") {
      o.backend_client_id = value;
    } else {
      return false;
    }
  }
  return !o.work.empty() && o.logins > 0 && o.rounds > 0 && o.callback_conns > 0 && !o.token_conns.empty();
}

// ---------------------------------------------------------------- encoding

std::string B64(std::string_view bytes, bool url) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The string value of `"name":"..."` in a flat JSON text whose values need
// no unescaping (our codes, tokens and the backend's own answers).
std::optional<std::string> JSONString(std::string_view body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  const std::size_t to = body.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(from, to - from));
}

// ---------------------------------------------------------------- backend key

// One P-256 key: the backend signs every ID token with it (ES256).
class ECKey {
 public:
  bool Generate() {
    key_.reset(EVP_EC_gen("P-256"));
    return key_ != nullptr;
  }

  // The public key as a JWK Set with one key.
  [[nodiscard]] std::string JWKS(std::string_view kid) const {
    return R"({"keys":[{"kty":"EC","crv":"P-256","use":"sig","alg":"ES256","kid":")" + std::string(kid) + R"(","x":")" +
           Coordinate(OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" + Coordinate(OSSL_PKEY_PARAM_EC_PUB_Y) + R"("}]})";
  }

  // The JWS signature (r ‖ s, 32 bytes each) of `input`, base64url; empty
  // when OpenSSL fails.
  [[nodiscard]] std::string Sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
            1) {
      return {};
    }
    std::string der(size, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)),
                                                              ECDSA_SIG_free);
    if (!sig) return {};
    std::string raw(64, '\0');
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32) {
      return {};
    }
    return B64(raw, true);
  }

 private:
  [[nodiscard]] std::string Coordinate(const char* param) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), param, &bn) != 1) return {};
    std::string raw(32, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_free(bn);
    return B64(raw, true);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// ---------------------------------------------------------------- backend

// When the backend saw one code exchange, on this process's steady clock.
struct ExchangeTiming {
  Clock::time_point received;  // the handler started (request fully read)
  Clock::time_point answered;  // the answer was handed to the server
};

// The backend: answers the code exchanges prepared with Expect.
// Thread-safety: Expect and Timing may be called while the server's workers
// run the handlers; one lock guards the table of exchanges.
class FakeBackend {
 public:
  static constexpr std::string_view kKid = "bench-ec-1";

  FakeBackend() = default;
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend() { Stop(); }

  bool Start(const std::string& client_id) {
    client_id_ = client_id;
    if (!key_.Generate()) return false;
    auto listener = http::ListenTCP("127.0.0.1:0");
    if (!listener) {
      std::fprintf(stderr, "backend: %s\n", listener.error().c_str());
      return false;
    }
    port_ = std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1));
    issuer_ = "http://127.0.0.1:" + std::to_string(port_);
    discovery_ = R"({"issuer":")" + issuer_ + R"(","authorization_endpoint":")" + issuer_ +
                 R"(/auth","token_endpoint":")" + issuer_ + R"(/token","jwks_uri":")" + issuer_ +
                 R"(/jwks","response_types_supported":["code"],"subject_types_supported":["public"],)"
                 R"("id_token_signing_alg_values_supported":["ES256"],)"
                 R"("token_endpoint_auth_methods_supported":["client_secret_basic"]})";
    jwks_ = key_.JWKS(kKid);

    auto mux = std::make_shared<http::ServeMux>();
    const auto json = [](http::ResponseWriter& w, const std::string& body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(http::kStatusOK);
      (void)w.Write(body);
    };
    if (!mux->HandleFunc("/.well-known/openid-configuration",
                         [this, json](http::ResponseWriter& w, http::Request&) { json(w, discovery_); }) ||
        !mux->HandleFunc("/jwks", [this, json](http::ResponseWriter& w, http::Request&) { json(w, jwks_); }) ||
        !mux->HandleFunc("/token", [this](http::ResponseWriter& w, http::Request& r) { Token(w, r); })) {
      return false;
    }
    server_ = std::make_unique<http::Server>(mux);
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, listener = std::move(*listener)]() mutable {
      auto served = server_->Serve(ctx, listener);
      if (!served && !errors::Is(served.error(), http::ErrServerClosed)) {
        std::fprintf(stderr, "backend: %s\n", served.error().c_str());
      }
    });
    return true;
  }

  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int Port() const { return port_; }

  // Signs the token answer for the login with upstream `nonce`, redeemable
  // once with `code`. False when signing fails.
  bool Expect(const std::string& code, std::string_view nonce, std::size_t user) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string header = B64(R"({"alg":"ES256","kid":")" + std::string(kKid) + R"(","typ":"JWT"})", true);
    const std::string sub = "user-" + std::to_string(user);
    const std::string payload =
        B64(R"({"iss":")" + issuer_ + R"(","sub":")" + sub + R"(","aud":")" + client_id_ + R"(","iat":)" +
                std::to_string(now) + R"(,"exp":)" + std::to_string(now + 900) + R"(,"nonce":")" + std::string(nonce) +
                R"(","email":")" + sub + R"(@example.org","email_verified":true,"name":"Bench )" + sub + R"("})",
            true);
    const std::string input = header + "." + payload;
    const std::string signature = key_.Sign(input);
    if (signature.empty()) return false;
    std::string answer = R"({"access_token":"at-)" + code + R"(","token_type":"Bearer","expires_in":300,"id_token":")" +
                         input + "." + signature + R"("})";
    const std::lock_guard lock(mu_);
    exchanges_[code] = Exchange{std::move(answer), {}};
    return true;
  }

  [[nodiscard]] std::optional<ExchangeTiming> Timing(const std::string& code) const {
    const std::lock_guard lock(mu_);
    const auto it = exchanges_.find(code);
    if (it == exchanges_.end() || !it->second.timing) return std::nullopt;
    return it->second.timing;
  }

  void Forget() {
    const std::lock_guard lock(mu_);
    exchanges_.clear();
  }

 private:
  struct Exchange {
    std::string answer;
    std::optional<ExchangeTiming> timing;  // set by the one redemption
  };

  void Token(http::ResponseWriter& w, http::Request& r) {
    const Clock::time_point received = Clock::now();
    const std::string code = http::ParseQuery(r.body).Get("code");
    std::string answer;
    {
      const std::lock_guard lock(mu_);
      const auto it = exchanges_.find(code);
      if (it != exchanges_.end() && !it->second.timing) {
        answer = it->second.answer;
        it->second.timing = ExchangeTiming{received, {}};
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    if (answer.empty()) {
      w.WriteHeader(http::kStatusBadRequest);
      (void)w.Write(R"({"error":"invalid_grant"})");
      return;
    }
    w.WriteHeader(http::kStatusOK);
    (void)w.Write(answer);
    const Clock::time_point answered = Clock::now();
    const std::lock_guard lock(mu_);
    exchanges_[code].timing->answered = answered;
  }

  ECKey key_;
  std::string client_id_;
  std::string issuer_;
  std::string discovery_;
  std::string jwks_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  context::CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Exchange> exchanges_;  // guarded by mu_
};

// ---------------------------------------------------------------- client

struct Reply {
  int status = 0;
  std::string location;
  std::string cookie;  // the name=value of the first Set-Cookie
  std::string body;
};

// One keep-alive connection to the server. Used by one thread.
class Connection {
 public:
  explicit Connection(int port) : port_(port), socket_(io_) {}

  // Sends the request, reconnecting when the server closed the previous
  // connection; nullopt on a transport failure.
  std::optional<Reply> Do(bhttp::request<bhttp::string_body>& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      if (!socket_.is_open() && !Connect()) return std::nullopt;
      req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
      req.prepare_payload();
      bhttp::write(socket_, req, ec);
      if (ec) {
        Close();
        continue;
      }
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(1 << 20);
      bhttp::read(socket_, buffer_, parser, ec);
      if (ec) {
        Close();
        continue;
      }
      auto& res = parser.get();
      Reply reply;
      reply.status = static_cast<int>(res.result_int());
      if (auto it = res.find(bhttp::field::location); it != res.end()) reply.location = std::string(it->value());
      if (auto it = res.find(bhttp::field::set_cookie); it != res.end()) {
        const std::string_view line = it->value();
        reply.cookie = std::string(line.substr(0, line.find(';')));
      }
      reply.body = std::move(res.body());
      if (!res.keep_alive()) Close();
      return reply;
    }
    return std::nullopt;
  }

 private:
  bool Connect() {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (ec) {
      Close();
      return false;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    buffer_.clear();
    return true;
  }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
    buffer_.clear();
  }

  int port_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// ---------------------------------------------------------------- phases

struct PhaseResult {
  std::size_t done = 0;
  std::size_t failed = 0;
  double seconds = 0;
  double server_cpu_seconds = -1;    // user + system time of the server; < 0: unknown
  std::vector<double> latencies_ms;  // of the successful requests
};

// The CPU time (user + system) the process `pid` has used, in seconds; < 0
// when it cannot be read. Fields 14 and 15 of /proc/PID/stat, after the
// command name in parentheses (which may hold spaces).
double ProcessCPUSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `one(connection, i)` for i in [0, n) on `conns` connections, each
// request timed alone; stops taking new work after `cap`. `one` answers
// whether the request succeeded. Logs "phase LABEL START END REQUESTS" (wall
// clock, seconds) on standard error, for tools that bucket the server's
// system calls by phase.
PhaseResult RunPhase(std::string_view label, int port, std::size_t n, int conns, std::chrono::seconds cap,
                     const std::function<bool(Connection&, std::size_t)>& one, int server_pid = 0) {
  const double wall_start = EpochSeconds();
  const double cpu_start = ProcessCPUSeconds(server_pid);
  std::atomic<std::size_t> next{0};
  std::vector<double> latency(n, -1);
  std::vector<char> ok(n, 0);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + cap;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(conns));
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&] {
      Connection connection(port);
      for (std::size_t i = next++; i < n && Clock::now() < deadline; i = next++) {
        const Clock::time_point t0 = Clock::now();
        ok[i] = one(connection, i) ? 1 : 0;
        latency[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : threads) t.join();
  PhaseResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (const double cpu_end = ProcessCPUSeconds(server_pid); cpu_start >= 0 && cpu_end >= 0) {
    r.server_cpu_seconds = cpu_end - cpu_start;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (latency[i] < 0) continue;
    if (ok[i] != 0) {
      ++r.done;
      r.latencies_ms.push_back(latency[i]);
    } else {
      ++r.failed;
    }
  }
  std::fprintf(stderr, "phase %s %.6f %.6f %zu\n", std::string(label).c_str(), wall_start, EpochSeconds(),
               r.done + r.failed);
  return r;
}

double Percentile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return NAN;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Figures of one kind of phase over every round that ran it.
struct Tally {
  std::size_t done = 0;
  std::size_t failed = 0;
  double seconds = 0;
  double server_cpu_seconds = 0;
  bool cpu_known = true;
  std::vector<double> latencies_ms;
  void Add(PhaseResult&& r) {
    done += r.done;
    failed += r.failed;
    seconds += r.seconds;
    if (r.server_cpu_seconds < 0) cpu_known = false;
    server_cpu_seconds += r.server_cpu_seconds;
    latencies_ms.insert(latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  void Print(std::string_view label) const {
    std::printf("%-34s %8zu ok %5zu failed %9.0f req/s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
                std::string(label).c_str(), done, failed, seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
                Percentile(latencies_ms, 0.50), Percentile(latencies_ms, 0.99), Percentile(latencies_ms, 1.0));
    if (cpu_known && seconds > 0) {
      std::printf("%-34s server CPU %.1f s in %.1f s of wall time (%.2f cores)\n", "", server_cpu_seconds, seconds,
                  server_cpu_seconds / seconds);
    }
  }
};

void PrintSplit(std::string_view label, const std::vector<double>& ms) {
  std::printf("  %-44s p50 %7.2f ms   p90 %7.2f ms   p99 %7.2f ms\n", std::string(label).c_str(), Percentile(ms, 0.5),
              Percentile(ms, 0.9), Percentile(ms, 0.99));
}

// One login as the browser holds it.
struct Login {
  std::string backend_code;
  std::string callback_target;  // "/callback?code=...&state=..."
  std::string cookie;
  Clock::time_point sent, received;  // of the /callback request
  std::string code;                  // ours, from the redirect to the client
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool WaitForFile(const std::filesystem::path& path, std::string& content, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    if (in && std::getline(in, content) && !content.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --work=DIR [--logins=N] [--rounds=R] [--callback-conns=C] [--token-conns=C1,C2...]\n"
                 "          [--phase-cap=SECONDS] [--client-id=ID] [--client-secret=S] [--redirect-uri=URI]\n"
                 "          [--connector=NAME]\n"
                 "          [--backend-client-id=ID]\n",
                 argv[0]);
    return 2;
  }
  FakeBackend backend;
  if (!backend.Start(o.backend_client_id)) return 1;
  {
    const auto tmp = o.work / "backend.port.tmp";
    std::ofstream(tmp) << backend.Port() << "\n";
    std::filesystem::rename(tmp, o.work / "backend.port");
  }
  std::string serve_port_text;
  if (!WaitForFile(o.work / "serve.port", serve_port_text, std::chrono::seconds(120))) {
    std::fprintf(stderr, "no %s within 120 s\n", (o.work / "serve.port").c_str());
    backend.Stop();
    return 1;
  }
  const int port = std::stoi(serve_port_text);
  // The server's process ID, when the script wrote it: the token phases then
  // report how many cores the server kept busy.
  int server_pid = 0;
  if (std::ifstream pid_file(o.work / "serve.pid"); pid_file) pid_file >> server_pid;

  const std::string authorize_prefix =
      "/authorize?client_id=" + PercentEncode(o.client_id) + "&redirect_uri=" + PercentEncode(o.redirect_uri) +
      "&response_type=code&scope=openid%20email%20profile&connector_id=" + PercentEncode(o.connector);
  const std::string basic = "Basic " + B64(PercentEncode(o.client_id) + ":" + PercentEncode(o.client_secret), false);

  Tally prepare;
  Tally callback;
  std::vector<Tally> token(o.token_conns.size());
  std::vector<double> before_exchange, at_backend, after_exchange;
  std::string access_token;
  std::mutex access_token_mu;
  std::size_t serial = 0;

  for (int round = 0; round < o.rounds; ++round) {
    std::vector<Login> logins(o.logins);
    const std::size_t base = serial;
    serial += o.logins;

    // The browser at /authorize, then "signing in" at the backend: the code
    // the backend would give, with its answer signed for this login's nonce.
    prepare.Add(
        RunPhase("authorize", port, logins.size(), o.callback_conns, std::chrono::seconds(120),
                 [&](Connection& c, std::size_t i) {
                   const std::size_t id = base + i;
                   bhttp::request<bhttp::string_body> req{
                       bhttp::verb::get,
                       authorize_prefix + "&state=cs" + std::to_string(id) + "&nonce=cn" + std::to_string(id), 11};
                   auto reply = c.Do(req);
                   if (!reply || reply->status != 302 || reply->cookie.empty()) return false;
                   const std::size_t q = reply->location.find('?');
                   if (q == std::string::npos) return false;
                   const http::Values query = http::ParseQuery(reply->location.substr(q + 1));
                   const std::string state = query.Get("state");
                   const std::string nonce = query.Get("nonce");
                   if (state.empty() || nonce.empty()) return false;
                   Login& login = logins[i];
                   login.backend_code = "bc" + std::to_string(id);
                   login.callback_target = "/callback?code=" + login.backend_code + "&state=" + PercentEncode(state);
                   login.cookie = reply->cookie;
                   return backend.Expect(login.backend_code, nonce, id % 1000);
                 }));

    // The way back: every request its own login.
    callback.Add(
        RunPhase("callback", port, logins.size(), o.callback_conns, o.phase_cap, [&](Connection& c, std::size_t i) {
          Login& login = logins[i];
          if (login.cookie.empty()) return false;
          bhttp::request<bhttp::string_body> req{bhttp::verb::get, login.callback_target, 11};
          req.set(bhttp::field::cookie, login.cookie);
          login.sent = Clock::now();
          auto reply = c.Do(req);
          login.received = Clock::now();
          if (!reply || reply->status != 302 || !reply->location.starts_with(o.redirect_uri + "?")) return false;
          login.code = http::ParseQuery(reply->location.substr(reply->location.find('?') + 1)).Get("code");
          return !login.code.empty();
        }));
    for (const Login& login : logins) {
      if (login.code.empty()) continue;
      const auto timing = backend.Timing(login.backend_code);
      if (!timing) continue;
      using ms = std::chrono::duration<double, std::milli>;
      before_exchange.push_back(ms(timing->received - login.sent).count());
      at_backend.push_back(ms(timing->answered - timing->received).count());
      after_exchange.push_back(ms(login.received - timing->answered).count());
    }
    backend.Forget();

    // The client application redeems the codes.
    std::vector<const Login*> redeemable;
    for (const Login& login : logins) {
      if (!login.code.empty()) redeemable.push_back(&login);
    }
    const std::size_t which = static_cast<std::size_t>(round) % o.token_conns.size();
    token[which].Add(RunPhase(
        "token", port, redeemable.size(), o.token_conns[which], o.phase_cap,
        [&](Connection& c, std::size_t i) {
          bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/oauth/token", 11};
          req.set(bhttp::field::authorization, basic);
          req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
          req.body() = "grant_type=authorization_code&code=" + PercentEncode(redeemable[i]->code) +
                       "&redirect_uri=" + PercentEncode(o.redirect_uri);
          auto reply = c.Do(req);
          if (!reply || reply->status != 200) return false;
          auto at = JSONString(reply->body, "access_token");
          if (!at || !JSONString(reply->body, "id_token")) return false;
          const std::lock_guard lock(access_token_mu);
          if (access_token.empty()) access_token = *at;
          return true;
        },
        server_pid));
  }
  backend.Stop();

  std::printf("%zu logins per round, %d rounds, load %s\n", o.logins, o.rounds, LoadAverage().c_str());
  prepare.Print("/authorize (preparation), c" + std::to_string(o.callback_conns));
  callback.Print("/callback, c" + std::to_string(o.callback_conns));
  std::printf("/callback split on one clock (%zu logins):\n", before_exchange.size());
  PrintSplit("ours before the exchange reached the backend", before_exchange);
  PrintSplit("the backend's own /token handler", at_backend);
  PrintSplit("ours after the backend answered", after_exchange);
  for (std::size_t k = 0; k < token.size(); ++k) {
    if (token[k].done + token[k].failed > 0) {
      token[k].Print("token (authorization_code), c" + std::to_string(o.token_conns[k]));
    }
  }
  std::fflush(stdout);
  if (access_token.empty()) return 1;
  std::ofstream(o.work / "access_token") << access_token << "\n";
  return callback.failed == 0 ? 0 : 1;
}
