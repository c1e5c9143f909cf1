#include "oidc/rp/keyset.hpp"

#include <exception>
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

}  // namespace

RemoteKeySet::RemoteKeySet(std::string jwks_uri, Options options)
    : jwks_uri_(std::move(jwks_uri)), options_(std::move(options)) {}

std::chrono::system_clock::time_point RemoteKeySet::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

errors::Status RemoteKeySet::Verify(const context::Context& ctx, const jose::CompactJWS& jws,
                                    jose::Algorithm algorithm) {
  auto cached = Keys(ctx, std::nullopt);
  if (!cached) return errors::Fail(cached.error());
  Attempt attempt = TryKeys(*cached->keys, jws, algorithm);
  if (attempt.outcome == Outcome::kNoKey) {
    auto fresh = Keys(ctx, cached->generation);
    if (!fresh) return errors::Fail(fresh.error());
    if (fresh->generation != cached->generation) attempt = TryKeys(*fresh->keys, jws, algorithm);
  }
  switch (attempt.outcome) {
    case Outcome::kVerified:
      return errors::Ok();
    case Outcome::kRefused:
      return errors::Fail(*attempt.error);
    case Outcome::kNoKey:
      break;
  }
  return errors::Fail(UnknownKey(jws, algorithm, jwks_uri_));
}

errors::Result<RemoteKeySet::Snapshot> RemoteKeySet::Keys(const context::Context& ctx,
                                                          std::optional<std::uint64_t> newer_than) {
  locks::MutexLock lock(mu_);
  for (;;) {
    if (newer_than ? generation_ > *newer_than : keys_ != nullptr) {
      // Without `newer_than` any cached set will do, even when a later
      // refetch failed; with it, the newest attempt decides.
      if (newer_than && last_error_) return errors::Fail(*last_error_);
      if (keys_) return Snapshot{keys_, generation_};
      return errors::Fail(*last_error_);  // no set yet: the attempts so far failed
    }
    if (fetching_) {
      // Somebody else's fetch is the one this caller needs.
      if (!fetched_.wait(lock, ctx.StopToken(), [this] {
            mu_.AssertHeld();
            return !fetching_;
          })) {
        return errors::Fail(ctx.Err().value_or(errors::Error(context::ErrCanceled)));
      }
      continue;
    }
    const auto now = Now();
    // A clock that went backwards does not hold fetches back.
    if (last_attempt_ && now >= *last_attempt_ && now - *last_attempt_ < options_.refetch_interval) {
      if (keys_) return Snapshot{keys_, generation_};
      return errors::Fail(*last_error_);
    }

    fetching_ = true;
    lock.Unlock();
    errors::Result<std::shared_ptr<const KeyList>> fetched = Fetch(ctx);
    lock.Lock();
    fetching_ = false;
    if (!fetched && ctx.Done()) {
      // Abandoned because this caller went away, not because the provider
      // failed: it does not count, and a waiter may try in its place.
      fetched_.notify_all();
      return errors::Fail(fetched.error());
    }
    last_attempt_ = now;
    ++generation_;
    if (fetched) {
      keys_ = std::move(*fetched);
      last_error_.reset();
    } else {
      last_error_ = fetched.error();
    }
    fetched_.notify_all();
    if (!newer_than) newer_than = generation_ - 1;
  }
}

errors::Result<std::shared_ptr<const RemoteKeySet::KeyList>> RemoteKeySet::Fetch(const context::Context& ctx) const {
  try {
    httpclient::Options request;
    request.timeout = options_.timeout;
    request.max_body_bytes = kMaxKeySetBytes;
    request.headers = {{"Accept", "application/jwk-set+json, application/json"}};
    auto response = options_.http_fetcher->Get(ctx, jwks_uri_, request);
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

}  // namespace oidc::rp
