#include "oidc/rp/keyset.hpp"

#include <exception>
#include <future>
#include <utility>

#include "oidc/rp/internal/wire.hpp"

namespace oidc::rp {

namespace {

enum class Outcome {
  kVerified,
  kRefused,  // a key fits the token and refuses it
  kNoKey,    // no key fits: the set may have changed since it was fetched
};

struct Attempt {
  Outcome outcome = Outcome::kNoKey;
  std::optional<errors::Error> error;  // set for kRefused
};

// Tries the keys that fit `jws`: the ones carrying its kid, or every key when
// it has none. A key of another type or algorithm (ErrKeyMismatch) does not
// fit a kid-less token; for a token with kid it is the answer when no other
// key with that kid verifies.
Attempt TryKeys(const std::vector<jose::PublicKey>& keys, const jose::CompactJWS& jws, jose::Algorithm algorithm) {
  Attempt attempt;
  for (const jose::PublicKey& key : keys) {
    if (!jws.kid.empty() && key.Jwk().kid != jws.kid) continue;
    auto status = key.Verify(algorithm, jws.signing_input, jws.signature);
    if (status) return Attempt{Outcome::kVerified, std::nullopt};
    if (errors::Is(status.error(), jose::ErrKeyMismatch)) {
      if (!jws.kid.empty() && attempt.outcome == Outcome::kNoKey) attempt = Attempt{Outcome::kRefused, status.error()};
      continue;
    }
    // A fitting key whose signature check fails wins over a mismatch.
    attempt = Attempt{Outcome::kRefused, status.error()};
  }
  return attempt;
}

errors::Error UnknownKey(const jose::CompactJWS& jws, jose::Algorithm algorithm, const std::string& uri) {
  if (jws.kid.empty()) {
    return errors::Error::WithCause(fmt::format("no key for {} in the key set of {}", jose::Name(algorithm), uri),
                                    errors::Error(ErrUnknownKey));
  }
  return errors::Error::WithCause(fmt::format("no key with kid {} in the key set of {}", errors::Quote(jws.kid), uri),
                                  errors::Error(ErrUnknownKey));
}

// The answer once the keys were tried (after a refetch, when it was needed).
errors::Status Conclude(const Attempt& attempt, const jose::CompactJWS& jws, jose::Algorithm algorithm,
                        const std::string& uri) {
  switch (attempt.outcome) {
    case Outcome::kVerified:
      return errors::Ok();
    case Outcome::kRefused:
      return errors::Fail(*attempt.error);
    case Outcome::kNoKey:
      break;
  }
  return errors::Fail(UnknownKey(jws, algorithm, uri));
}

}  // namespace

RemoteKeySet::RemoteKeySet(std::string jwks_uri, Options options)
    : jwks_uri_(std::move(jwks_uri)), options_(std::move(options)) {}

std::chrono::system_clock::time_point RemoteKeySet::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

errors::Status RemoteKeySet::Verify(const context::Context& ctx, const jose::CompactJWS& jws,
                                    jose::Algorithm algorithm) {
  std::promise<errors::Status> result;
  std::future<errors::Status> verified = result.get_future();
  VerifyAsync(ctx, jws, algorithm, [&result](errors::Status status) { result.set_value(std::move(status)); });
  return verified.get();
}

void RemoteKeySet::VerifyAsync(const context::Context& ctx, const jose::CompactJWS& jws, jose::Algorithm algorithm,
                               VerifyDone done) {
  // `this` is not kept alive by the completions: the caller keeps the set
  // until `done` has run, and nothing of the set is touched once it has (a
  // blocking caller may destroy the set as soon as it is woken).
  Keys(ctx, std::nullopt,
       [this, ctx, &jws, algorithm, done = std::move(done)](errors::Result<Snapshot> cached) mutable {
         if (!cached) return done(errors::Fail(cached.error()));
         Attempt attempt = TryKeys(*cached->keys, jws, algorithm);
         if (attempt.outcome != Outcome::kNoKey) return done(Conclude(attempt, jws, algorithm, jwks_uri_));
         const std::uint64_t generation = cached->generation;
         Keys(ctx, generation,
              [this, &jws, algorithm, generation, done = std::move(done)](errors::Result<Snapshot> fresh) mutable {
                if (!fresh) return done(errors::Fail(fresh.error()));
                Attempt again;
                if (fresh->generation != generation) again = TryKeys(*fresh->keys, jws, algorithm);
                done(Conclude(again, jws, algorithm, jwks_uri_));
              });
       });
}

void RemoteKeySet::Keys(const context::Context& ctx, std::optional<std::uint64_t> newer_than, KeysDone done) {
  locks::MutexLock lock(mu_);
  if (newer_than ? generation_ > *newer_than : keys_ != nullptr) {
    // Without `newer_than` any cached set will do, even when a later
    // refetch failed; with it, the newest attempt decides.
    errors::Result<Snapshot> result = (newer_than && last_error_) ? errors::Result<Snapshot>(errors::Fail(*last_error_))
                                      : keys_ ? errors::Result<Snapshot>(Snapshot{keys_, generation_})
                                              : errors::Fail(*last_error_);  // no set yet: the attempts so far failed
    lock.Unlock();
    return done(std::move(result));
  }
  if (fetching_) {
    // Somebody else's fetch is the one this caller needs.
    const std::uint64_t id = ++next_waiter_;
    waiters_.push_back(Waiter{.id = id, .ctx = ctx, .newer_than = newer_than, .done = std::move(done), .watch = {}});
    lock.Unlock();
    return Watch(id, ctx);
  }
  const auto now = Now();
  // A clock that went backwards does not hold fetches back.
  if (last_attempt_ && now >= *last_attempt_ && now - *last_attempt_ < options_.refetch_interval) {
    errors::Result<Snapshot> result =
        keys_ ? errors::Result<Snapshot>(Snapshot{keys_, generation_}) : errors::Fail(*last_error_);
    lock.Unlock();
    return done(std::move(result));
  }
  fetching_ = true;
  lock.Unlock();
  Fetch(ctx, [this, ctx, now, done = std::move(done)](Fetched fetched) mutable {
    FetchEnded(ctx, now, std::move(done), std::move(fetched));
  });
}

void RemoteKeySet::FetchEnded(const context::Context& ctx, std::chrono::system_clock::time_point started, KeysDone done,
                              Fetched fetched) {
  std::list<Waiter> woken;
  std::optional<errors::Result<Snapshot>> result;
  {
    locks::MutexLock lock(mu_);
    fetching_ = false;
    woken.swap(waiters_);
    if (!fetched && ctx.Done()) {
      // Abandoned because this caller went away, not because the provider
      // failed: it does not count, and a waiter may try in its place.
      result.emplace(errors::Fail(fetched.error()));
    } else {
      last_attempt_ = started;
      ++generation_;
      if (fetched) {
        keys_ = std::move(*fetched);
        last_error_.reset();
      } else {
        last_error_ = fetched.error();
      }
      // This caller asked for keys newer than before its fetch (or for any
      // keys, and there were none): these, or the error that replaced them.
      if (last_error_) {
        result.emplace(errors::Fail(*last_error_));
      } else {
        result.emplace(Snapshot{keys_, generation_});
      }
    }
  }
  for (Waiter& waiter : woken) {
    // Waits for a cancellation running on another thread; a cancellation
    // that got there first has taken `done`.
    waiter.watch.reset();
    if (waiter.done) Keys(waiter.ctx, waiter.newer_than, std::move(waiter.done));
  }
  // Last: its caller may destroy the set once it has been answered.
  done(std::move(*result));
}

void RemoteKeySet::Watch(std::uint64_t id, const context::Context& ctx) {
  std::stop_token token = ctx.StopToken();
  if (!token.stop_possible()) return;
  // Runs Cancel at once when the context is done already.
  auto watch = std::make_unique<std::stop_callback<CancelWaiter>>(std::move(token), CancelWaiter{weak_from_this(), id});
  {
    locks::MutexLock lock(mu_);
    for (Waiter& waiter : waiters_) {
      if (waiter.id == id) {
        waiter.watch = std::move(watch);
        return;
      }
    }
  }
  // Served or cancelled meanwhile: `watch` goes, without mu_ held.
}

void RemoteKeySet::CancelWaiter::operator()() const noexcept {
  if (auto self = set.lock()) self->Cancel(id);
}

void RemoteKeySet::Cancel(std::uint64_t id) noexcept {
  std::list<Waiter> cancelled;
  {
    locks::MutexLock lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        cancelled.splice(cancelled.begin(), waiters_, it);
        break;
      }
    }
  }
  if (cancelled.empty()) return;
  Waiter& waiter = cancelled.front();
  waiter.done(errors::Fail(waiter.ctx.Err().value_or(errors::Error(context::ErrCanceled))));
  // Destroying the watch from inside its own callback, as happens here, is
  // allowed: it does not wait for itself.
}

httpclient::Options RemoteKeySet::FetchOptions() const {
  httpclient::Options request;
  request.timeout = options_.timeout;
  request.max_body_bytes = kMaxKeySetBytes;
  request.headers = {{"Accept", "application/jwk-set+json, application/json"}};
  return request;
}

RemoteKeySet::Fetched RemoteKeySet::FetchAnswer(errors::Result<httpclient::Response> response) {
  try {
    if (!response) return errors::Fail(errors::Wrap("failed to fetch key set", detail::FetchError(response.error())));
    if (response->status_code != 200) {
      return errors::Fail(
          errors::Wrap("failed to fetch key set", errors::Errorf("http status not ok: {}", response->status)));
    }
    auto jwks = jose::ParseJWKSet(response->body);
    if (!jwks) {
      return errors::Fail(
          errors::Wrap("failed to fetch key set", errors::Wrap("failed to unmarshal key set", jwks.error())));
    }
    auto keys = std::make_shared<KeyList>();
    keys->reserve(jwks->size());
    for (const jose::JWK& jwk : *jwks) {
      // Encryption keys never sign; keys that do not parse are skipped like
      // keys of an unknown type, so one odd key does not void the set.
      if (jwk.use == "enc") continue;
      auto key = jose::PublicKey::FromJWK(jwk);
      if (key) keys->push_back(std::move(*key));
    }
    return std::shared_ptr<const KeyList>(std::move(keys));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Wrap("failed to fetch key set", errors::New(e.what())));
  }
}

void RemoteKeySet::Fetch(const context::Context& ctx, std::move_only_function<void(Fetched)> done) const {
  options_.http_fetcher->GetAsync(ctx, jwks_uri_, FetchOptions(),
                                  [done = std::move(done)](errors::Result<httpclient::Response> response) mutable {
                                    done(FetchAnswer(std::move(response)));
                                  });
}

}  // namespace oidc::rp
