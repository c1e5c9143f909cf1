#pragma once

// The provider's signing keys, fetched from its jwks_uri and cached.
//
// Keys are parsed once, when a key set is fetched, into jose::PublicKey
// values; verifying a signature does no parsing and no I/O as long as the
// token's key is cached. The set is fetched on first use, and again when a
// token names a key the cache lacks (the provider rotated its keys) — at most
// once per refetch interval, however many tokens arrive, so a stream of
// tokens with an unknown key cannot turn into a stream of fetches.
//
// Thread-safety: every member function may be called from any number of
// threads at once. Callers that need a fetch while another one is fetching
// wait for that fetch and use its result (one fetch in flight per key set);
// an asynchronous caller waits without holding a thread, its completion
// queued until the fetch ends (or its context is done). The fetch itself
// runs without the lock held.
//
// Ownership: a RemoteKeySet is owned by a std::shared_ptr (make it with
// std::make_shared), and must outlive every call until the call's
// completion has run; nothing of it is touched after that, so a blocking
// caller may destroy it as soon as Verify returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "jose/jose.hpp"
#include "locks/mutex.hpp"
#include "oidc/rp/tokens.hpp"

namespace oidc::rp {

class RemoteKeySet : public std::enable_shared_from_this<RemoteKeySet> {
 public:
  // Receives the result of VerifyAsync, exactly once; must not throw.
  using VerifyDone = std::move_only_function<void(errors::Status)>;

  struct Options {
    // Fetches the key set; must not be null.
    std::shared_ptr<httpclient::HttpFetcher> http_fetcher;
    // Time allowed for one fetch.
    std::chrono::milliseconds timeout = kDefaultEndpointTimeout;
    // Measures the refetch interval; null means the system clock.
    Clock clock;
    // The shortest time between two fetches caused by unknown keys.
    std::chrono::seconds refetch_interval = kKeySetRefetchInterval;
  };

  RemoteKeySet(std::string jwks_uri, Options options);
  RemoteKeySet(const RemoteKeySet&) = delete;
  RemoteKeySet& operator=(const RemoteKeySet&) = delete;

  [[nodiscard]] const std::string& URI() const { return jwks_uri_; }

  // Verifies the signature of `jws`, whose "alg" is `algorithm`, with a key
  // of the set: the key whose kid is the token's kid, or, for a token without
  // kid, each key whose type fits the algorithm. Fetches the set first when
  // nothing is cached, and once more when no key fits (subject to the
  // refetch interval). Errors:
  //  - jose::ErrSignatureInvalid from a key that fits, as the JOSE module
  //    words it; jose::ErrKeyMismatch when the key with the token's kid is of
  //    another type or algorithm (no refetch: the set names that kid);
  //  - ErrUnknownKey when no key fits, after the refetch: `no key with kid
  //    "<kid>" in the key set of <uri>` / "no key for <alg> in the key set of
  //    <uri>";
  //  - a fetch failure: "failed to fetch key set: <cause>" (the fetcher's
  //    error, "http status not ok: <status>", "failed to unmarshal key set:
  //    <cause>"). A failed fetch counts for the refetch interval: until it
  //    has passed, callers that find no cached key get that error again.
  //  - the context's error when `ctx` is done while waiting for a fetch.
  // Blocks the calling thread until VerifyAsync is done.
  [[nodiscard]] errors::Status Verify(const context::Context& ctx, const jose::CompactJWS& jws,
                                      jose::Algorithm algorithm);

  // As Verify, without holding the calling thread: `done` gets what Verify
  // returns, inline before VerifyAsync returns when no fetch is needed (or
  // the fetcher completes inline), otherwise on the thread that completes
  // the fetch (the fetcher's, or the one on which `ctx` is done). `jws`
  // must stay alive until `done` has been called.
  void VerifyAsync(const context::Context& ctx, const jose::CompactJWS& jws, jose::Algorithm algorithm,
                   VerifyDone done);

 private:
  using KeyList = std::vector<jose::PublicKey>;

  // The cached keys and the number of completed fetch attempts they belong to.
  struct Snapshot {
    std::shared_ptr<const KeyList> keys;  // never null on success
    std::uint64_t generation = 0;
  };

  using KeysDone = std::move_only_function<void(errors::Result<Snapshot>)>;
  using Fetched = errors::Result<std::shared_ptr<const KeyList>>;

  // Cancels the wait of one waiter when its context is done.
  struct CancelWaiter {
    std::weak_ptr<RemoteKeySet> set;
    std::uint64_t id;
    void operator()() const noexcept;
  };
  // A caller waiting for the fetch in flight.
  struct Waiter {
    std::uint64_t id = 0;
    context::Context ctx;
    std::optional<std::uint64_t> newer_than;
    KeysDone done;
    // Attached after the waiter is queued; destroyed without mu_ held.
    std::unique_ptr<std::stop_callback<CancelWaiter>> watch;
  };

  // Gives `done` the cached keys; with `newer_than`, keys from an attempt
  // completed after that generation: one that another caller already made,
  // the one in flight, or one made now when the interval allows. When the
  // interval forbids a fetch the current keys are given as they are.
  void Keys(const context::Context& ctx, std::optional<std::uint64_t> newer_than, KeysDone done) EXCLUDES(mu_);
  // The end of the fetch Keys started at `started` for a caller: records
  // it, answers that caller and hands every waiter back to Keys.
  void FetchEnded(const context::Context& ctx, std::chrono::system_clock::time_point started, KeysDone done,
                  Fetched fetched) EXCLUDES(mu_);
  // Watches the queued waiter `id` for its context being done.
  void Watch(std::uint64_t id, const context::Context& ctx) EXCLUDES(mu_);
  void Cancel(std::uint64_t id) noexcept EXCLUDES(mu_);
  // One GET of the key set; `done` gets the parsed keys. No lock held.
  void Fetch(const context::Context& ctx, std::move_only_function<void(Fetched)> done) const;
  // The fetch's request, and the keys of its answer.
  [[nodiscard]] httpclient::Options FetchOptions() const;
  [[nodiscard]] static Fetched FetchAnswer(errors::Result<httpclient::Response> response);
  [[nodiscard]] std::chrono::system_clock::time_point Now() const;

  const std::string jwks_uri_;
  const Options options_;

  locks::Mutex mu_;
  // Callers waiting for the fetch in flight; handed back to Keys whenever a
  // fetch ends (successfully, failed or abandoned).
  std::list<Waiter> waiters_ GUARDED_BY(mu_);
  std::uint64_t next_waiter_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const KeyList> keys_ GUARDED_BY(mu_);  // null until a fetch succeeded
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;         // completed fetch attempts
  bool fetching_ GUARDED_BY(mu_) = false;                // one caller is fetching
  // When the latest completed attempt started, and its error when it failed.
  std::optional<std::chrono::system_clock::time_point> last_attempt_ GUARDED_BY(mu_);
  std::optional<errors::Error> last_error_ GUARDED_BY(mu_);
};

}  // namespace oidc::rp
