#include "sqldb/internal/postgres_conn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sqldb/internal/sqlstate.hpp"

namespace sqldb::internal {
namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

errors::Error WithState(std::string text, std::string_view state) {
  const std::int64_t code = EncodeSQLState(state);
  if (code < 0) return errors::New(std::move(text));
  errors::Error err = errors::Error::WithCode(std::move(text), kPostgresDomain, code);
  if (UnreachableState(state)) return errors::Mark(ErrUnavailable, std::move(err));
  return err;
}

// After a cancel request, how long the server may take to end the
// statement before the connection is given up as unusable.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// The parameters of one statement in libpq's arrays. Text travels in text
// format (NUL-terminated copies), blobs in binary format, every type OID 0
// so that the server infers the types from the statement.
// Filled in place and never moved: the value pointers point into text_.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  errors::Status Fill(std::span<const Arg> args) {
    Params& p = *this;
    const std::size_t n = args.size();
    p.values_.resize(n, nullptr);
    p.lengths_.resize(n, 0);
    p.formats_.resize(n, 0);
    std::vector<std::size_t> offsets(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const Arg& a = args[i];
      offsets[i] = p.text_.size();
      switch (a.kind()) {
        case Arg::Kind::kNull:
          break;
        case Arg::Kind::kInteger:
          fmt::format_to(std::back_inserter(p.text_), "{}", a.Integer());
          p.text_.push_back('\0');
          break;
        case Arg::Kind::kFloat: {
          const double v = a.Float();
          if (std::isnan(v)) {
            p.text_.append("NaN");
          } else if (std::isinf(v)) {
            p.text_.append(v > 0 ? "Infinity" : "-Infinity");
          } else {
            fmt::format_to(std::back_inserter(p.text_), "{}", v);
          }
          p.text_.push_back('\0');
          break;
        }
        case Arg::Kind::kText: {
          const std::string_view text = a.Data();
          if (text.find('\0') != std::string_view::npos) {
            return errors::Fail(errors::Errorf("sql: text parameter {} contains a NUL byte", i + 1));
          }
          p.text_.append(text);
          p.text_.push_back('\0');
          break;
        }
        case Arg::Kind::kBlob: {
          const std::string_view blob = a.Data();
          // libpq reads binary values by length; any pointer will do for 0.
          p.values_[i] = blob.data();
          p.lengths_[i] = static_cast<int>(blob.size());
          p.formats_[i] = 1;
          break;
        }
      }
    }
    // The text buffer no longer grows: point into it.
    for (std::size_t i = 0; i < n; ++i) {
      const Arg::Kind k = args[i].kind();
      if (k == Arg::Kind::kInteger || k == Arg::Kind::kFloat || k == Arg::Kind::kText) {
        p.values_[i] = p.text_.data() + offsets[i];
      }
    }
    return errors::Ok();
  }

  int Count() const { return static_cast<int>(values_.size()); }
  const char* const* Values() const { return values_.data(); }
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  std::string text_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

bool Succeeded(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

std::int64_t RowsAffected(const PGresult* r) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
  std::int64_t n = 0;
  if (tuples != nullptr) std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

}  // namespace

// PgConn

PgConn::PgConn(PGconn* pg, std::size_t cache_size)
    : pg_(pg), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cache_size_(cache_size) {}

PgConn::~PgConn() {
  if (wake_ >= 0) ::close(wake_);
  PQfinish(pg_);
}

std::shared_ptr<PgConn::CancelJob> PgConn::StartCancel() noexcept {
  // The thread owns its PGcancel: the connection may be gone before the
  // request is.
  PGcancel* cancel = PQgetCancel(pg_);
  if (cancel == nullptr) return nullptr;
  std::shared_ptr<CancelJob> job;
  try {
    job = std::make_shared<CancelJob>();
    std::thread([cancel, job] {
      char buf[256];
      (void)PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
      {
        locks::MutexLock lock(job->mu);
        job->done = true;
      }
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    // No thread (or no memory): cancel from here, as libpq alone would.
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
    auto done = std::make_shared<CancelJob>();
    locks::MutexLock lock(done->mu);
    done->done = true;
    return done;
  }
  return job;
}

PgConn::Settle::~Settle() {
  if (!waiting_.cancelled) return;
  if (waiting_.job == nullptr) {
    conn_.broken_ = true;  // a cancel that may still arrive: never reuse
    return;
  }
  CancelJob& job = *waiting_.job;
  locks::MutexLock lock(job.mu);
  if (!job.cv.wait_until(lock.Native(), waiting_.give_up, [&] {
        job.mu.AssertHeld();
        return job.done;
      })) {
    conn_.broken_ = true;
  }
}

void PgConn::Wake::operator()() const noexcept {
  const std::uint64_t one = 1;
  // Nonblocking; a full counter means a wake-up is pending anyway.
  (void)!::write(fd, &one, sizeof one);
}

errors::Result<PgResult> PgConn::NextResult(const context::Context& ctx, Waiting& waiting) {
  for (;;) {
    const int flushed = PQflush(pg_);
    if (flushed < 0) return errors::Fail(ConnectionError());
    if (flushed == 0 && PQisBusy(pg_) == 0) return PgResult(PQgetResult(pg_));
    std::array<pollfd, 2> fds{pollfd{PQsocket(pg_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0},
                              pollfd{wake_, POLLIN, 0}};
    if (fds[0].fd < 0) return errors::Fail(ConnectionError());
    int timeout_ms = -1;
    if (waiting.cancelled) {
      const auto left = waiting.give_up - std::chrono::steady_clock::now();
      timeout_ms =
          static_cast<int>(std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0));
    }
    const int n = ::poll(fds.data(), wake_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return errors::Fail(WithState(errors::ErrnoText(errno), kConnectionFailure));
    }
    if (n > 0 && fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (n > 0 && fds[0].revents != 0 && PQconsumeInput(pg_) == 0) return errors::Fail(ConnectionError());
    if (!waiting.cancelled) {
      if (ctx.Err()) {
        waiting.job = StartCancel();
        waiting.cancelled = true;
        waiting.give_up = std::chrono::steady_clock::now() + kCancelGrace;
      }
    } else if (std::chrono::steady_clock::now() >= waiting.give_up) {
      // The server did not answer the cancel: the connection's state is
      // unknown, so it is never used again.
      broken_ = true;
      return errors::Fail(*ctx.Err());
    }
  }
}

errors::Result<PgResult> PgConn::Finish(const context::Context& ctx) {
  Waiting waiting;
  Settle settle(*this, waiting);
  std::optional<std::stop_callback<Wake>> watch;
  if (std::stop_token token = ctx.StopToken(); token.stop_possible() && wake_ >= 0) {
    watch.emplace(std::move(token), Wake{wake_});
  }
  PgResult kept;
  std::optional<errors::Error> failure;
  // Every result is read, also after a failure, so that the connection is
  // ready for its next command.
  for (;;) {
    auto next = NextResult(ctx, waiting);
    if (!next) return errors::Fail(std::move(next).error());
    if (*next == nullptr) break;
    if (Succeeded(next->get())) {
      kept = std::move(*next);
    } else if (!failure) {
      failure = ResultError(next->get());
    }
  }
  if (failure) {
    if (SQLState(*failure) == "57014") {
      if (auto done = ctx.Err()) return errors::Fail(*done);
    }
    return errors::Fail(std::move(*failure));
  }
  if (kept == nullptr) return errors::Fail(ConnectionError());
  return kept;
}

bool PgConn::Broken() const noexcept { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

bool PgConn::InTransaction() {
  const PGTransactionStatusType st = PQtransactionStatus(pg_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool PgConn::Reset() noexcept {
  if (Broken()) return false;
  switch (PQtransactionStatus(pg_)) {
    case PQTRANS_IDLE:
      break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: {
      // A transaction left open must not carry over to the next user.
      PgResult r(PQexec(pg_, "ROLLBACK"));
      if (PQtransactionStatus(pg_) != PQTRANS_IDLE) return false;
      break;
    }
    default:
      return false;  // a command still running, or the connection is gone
  }
  CloseForgotten();
  return !Broken();
}

bool PgConn::Alive() noexcept {
  if (Broken()) return false;
  // An idle connection receives nothing unasked; anything readable is the
  // server's goodbye (a shutdown, an idle timeout) or the end of the socket.
  pollfd p{PQsocket(pg_), POLLIN, 0};
  if (p.fd < 0) return false;
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

errors::Error PgConn::ConnectionError() {
  std::string text(TrimRight(PQerrorMessage(pg_)));
  if (text.empty()) text = "sqldb: postgres connection failed";
  if (PQstatus(pg_) != CONNECTION_OK) {
    broken_ = true;
    return WithState(std::move(text), kConnectionFailure);
  }
  return errors::New(std::move(text));
}

errors::Error PgConn::ResultError(const PGresult* result) {
  if (result == nullptr) return ConnectionError();
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr || state == nullptr) {
    // Produced by libpq itself: a lost connection, a protocol failure.
    const char* message = PQresultErrorMessage(result);
    if (PQstatus(pg_) != CONNECTION_OK || message == nullptr || *message == '\0') return ConnectionError();
    return errors::New(std::string(TrimRight(message)));
  }
  return WithState(primary, state);
}

void PgConn::Forget(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  const auto entry = it->second;
  index_.erase(it);  // its key views into the entry
  forgotten_.push_back(std::move(entry->name));
  lru_.erase(entry);
}

void PgConn::CloseForgotten() {
  // DEALLOCATE is refused inside a failed transaction; wait for a better time.
  if (forgotten_.empty() || PQtransactionStatus(pg_) == PQTRANS_INERROR) return;
  for (const std::string& name : forgotten_) {
    // Names are ours ("sqldb_" and digits): nothing to quote.
    PgResult r(PQexec(pg_, fmt::format("DEALLOCATE {}", name).c_str()));
    if (!Succeeded(r.get()) && Broken()) break;
  }
  forgotten_.clear();
}

errors::Result<const PgConn::Prepared*> PgConn::Prepare(const context::Context& ctx, std::string_view sql,
                                                        PostgresStatement& unnamed) {
  if (auto it = index_.find(sql); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return &lru_.front();
  }
  PostgresStatement numbered = NumberPlaceholders(sql);
  if (cache_size_ == 0) {
    unnamed = std::move(numbered);
    return nullptr;
  }
  CloseForgotten();
  std::string name = fmt::format("sqldb_{}", next_name_++);
  if (PQsendPrepare(pg_, name.c_str(), numbered.text.c_str(), 0, nullptr) == 0) {
    return errors::Fail(ConnectionError());
  }
  auto prepared = Finish(ctx);
  if (!prepared) return errors::Fail(std::move(prepared).error());
  lru_.push_front(Prepared{std::string(sql), std::move(name), numbered.params});
  index_.emplace(lru_.front().sql, lru_.begin());
  while (lru_.size() > cache_size_) {
    index_.erase(lru_.back().sql);
    forgotten_.push_back(std::move(lru_.back().name));
    lru_.pop_back();
  }
  // Deallocated now rather than later: the transaction is in a good state,
  // as the PREPARE above just succeeded.
  CloseForgotten();
  return &lru_.front();
}

errors::Result<PgResult> PgConn::Run(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (sql.find('\0') != std::string_view::npos) {
    return errors::Fail(errors::New("sqldb: SQL text contains a NUL byte"));
  }
  PostgresStatement unnamed;
  auto cached = Prepare(ctx, sql, unnamed);
  if (!cached) return errors::Fail(std::move(cached).error());
  const Prepared* prepared = *cached;
  const std::size_t want = prepared != nullptr ? prepared->params : unnamed.params;
  if (want != args.size()) {
    return errors::Fail(errors::Errorf("sql: expected {} arguments, got {}", want, args.size()));
  }
  Params params;
  ERR_TRY(params.Fill(args));
  const int sent = prepared != nullptr ? PQsendQueryPrepared(pg_, prepared->name.c_str(), params.Count(),
                                                             params.Values(), params.Lengths(), params.Formats(), 0)
                                       : PQsendQueryParams(pg_, unnamed.text.c_str(), params.Count(), nullptr,
                                                           params.Values(), params.Lengths(), params.Formats(), 0);
  if (sent == 0) return errors::Fail(ConnectionError());
  auto result = Finish(ctx);
  if (!result) {
    // A statement whose cached plan the server dropped (the schema changed
    // under it, or someone deallocated it) is prepared again next time.
    const std::optional<std::string> state = SQLState(result.error());
    if (prepared != nullptr && (state == "0A000" || state == "26000")) Forget(sql);
  }
  return result;
}

errors::Result<ExecResult> PgConn::Exec(const context::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto result = Run(ctx, sql, args);
  if (!result) return errors::Fail(std::move(result).error());
  return ExecResult{RowsAffected(result->get()), 0};
}

errors::Result<std::unique_ptr<Cursor>> PgConn::Query(const context::Context& ctx, std::string_view sql,
                                                      std::span<const Arg> args) {
  auto result = Run(ctx, sql, args);
  if (!result) return errors::Fail(std::move(result).error());
  if (PQresultStatus(result->get()) == PGRES_EMPTY_QUERY) return std::unique_ptr<Cursor>();
  return std::unique_ptr<Cursor>(std::make_unique<PgCursor>(std::move(*result)));
}

errors::Result<ExecResult> PgConn::ExecBatch(const context::Context& ctx, std::string_view sql) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (sql.find('\0') != std::string_view::npos) {
    return errors::Fail(errors::New("sqldb: SQL text contains a NUL byte"));
  }
  CloseForgotten();
  const std::string text(sql);
  if (PQsendQuery(pg_, text.c_str()) == 0) return errors::Fail(ConnectionError());
  // Finish keeps the last result; the counts of the others are summed here.
  ExecResult total;
  Waiting waiting;
  Settle settle(*this, waiting);
  std::optional<std::stop_callback<Wake>> watch;
  if (std::stop_token token = ctx.StopToken(); token.stop_possible() && wake_ >= 0) {
    watch.emplace(std::move(token), Wake{wake_});
  }
  std::optional<errors::Error> failure;
  for (;;) {
    auto next = NextResult(ctx, waiting);
    if (!next) return errors::Fail(std::move(next).error());
    if (*next == nullptr) break;
    if (Succeeded(next->get())) {
      total.rows_affected += RowsAffected(next->get());
    } else if (!failure) {
      failure = ResultError(next->get());
    }
  }
  if (failure) {
    if (SQLState(*failure) == "57014") {
      if (auto done = ctx.Err()) return errors::Fail(*done);
    }
    return errors::Fail(std::move(*failure));
  }
  return total;
}

errors::Result<ExecResult> PgConn::Commit() {
  if (PQtransactionStatus(pg_) == PQTRANS_INERROR) {
    // The server would answer COMMIT with a silent ROLLBACK: say so.
    PgResult r(PQexec(pg_, "ROLLBACK"));
    return errors::Fail(
        WithState("current transaction is aborted, commands ignored until end of transaction block", "25P02"));
  }
  PgResult r(PQexec(pg_, "COMMIT"));
  if (r == nullptr || !Succeeded(r.get())) return errors::Fail(ResultError(r.get()));
  if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
    return errors::Fail(WithState("the transaction was rolled back instead of committed", "25P02"));
  }
  return ExecResult{};
}

}  // namespace sqldb::internal
