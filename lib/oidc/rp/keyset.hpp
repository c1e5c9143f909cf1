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
// threads at once. Callers that need a fetch while another thread is
// fetching wait for that fetch and use its result (one fetch in flight per
// key set). The fetch itself runs without the lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "errors/errors.hpp"
#include "httpclient/httpclient.hpp"
#include "jose/jose.hpp"
#include "locks/mutex.hpp"
#include "oidc/rp/tokens.hpp"

namespace oidc::rp {

class RemoteKeySet {
 public:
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
  [[nodiscard]] errors::Status Verify(const context::Context& ctx, const jose::CompactJWS& jws,
                                      jose::Algorithm algorithm);

 private:
  using KeyList = std::vector<jose::PublicKey>;

  // The cached keys and the number of completed fetch attempts they belong to.
  struct Snapshot {
    std::shared_ptr<const KeyList> keys;  // never null on success
    std::uint64_t generation = 0;
  };

  // The cached keys; with `newer_than`, keys from an attempt completed after
  // that generation: one that another caller already made, the one in
  // flight, or one made now when the interval allows. When the interval
  // forbids a fetch the current keys are returned as they are.
  [[nodiscard]] errors::Result<Snapshot> Keys(const context::Context& ctx, std::optional<std::uint64_t> newer_than)
      EXCLUDES(mu_);
  // One GET of the key set and the parse of its keys; no lock held.
  [[nodiscard]] errors::Result<std::shared_ptr<const KeyList>> Fetch(const context::Context& ctx) const;
  [[nodiscard]] std::chrono::system_clock::time_point Now() const;

  const std::string jwks_uri_;
  const Options options_;

  locks::Mutex mu_;
  // Signalled whenever a fetch ends (successfully, failed or abandoned).
  std::condition_variable_any fetched_;
  std::shared_ptr<const KeyList> keys_ GUARDED_BY(mu_);  // null until a fetch succeeded
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;         // completed fetch attempts
  bool fetching_ GUARDED_BY(mu_) = false;                // one caller is fetching
  // When the latest completed attempt started, and its error when it failed.
  std::optional<std::chrono::system_clock::time_point> last_attempt_ GUARDED_BY(mu_);
  std::optional<errors::Error> last_error_ GUARDED_BY(mu_);
};

}  // namespace oidc::rp
