#pragma once

// How the storage adapters tell the provider "could not check" from "no"
// (oidc/op/storage.hpp): an error of the local store that is not one of its
// answers (not found, not active, used again) is a failure of the store,
// marked for the provider; one that says the database could not be reached
// (sqldb::ErrUnavailable) is marked as unavailable too. Texts never change.

#include <utility>

#include "errors/errors.hpp"
#include "internal/db/client/client.hpp"
#include "internal/db/login/requests.hpp"
#include "internal/db/login/tokens.hpp"
#include "oidc/op/oauth_error.hpp"
#include "sqldb/sqldb.hpp"

namespace internal::storage {

// Whether `err` is the store's answer about what was asked rather than a
// failure to find out.
[[nodiscard]] inline bool StoreAnswered(const errors::Error& err) {
  namespace login = db::login;
  return errors::Is(err, db::client::ErrNotFound) || errors::Is(err, login::ErrNotFound) ||
         errors::Is(err, login::ErrWrongState) || errors::Is(err, login::ErrCodeExpired) ||
         errors::Is(err, login::ErrTokenNotFound) || errors::Is(err, login::ErrTokenInactive) ||
         errors::Is(err, login::ErrRefreshReused) || errors::Is(err, login::ErrCodeReused) ||
         errors::Is(err, oidc::op::ErrGrantSpent);
}

// `err` marked as a failure to check (and as unavailable when the database
// could not be reached), unless it is the store's answer.
[[nodiscard]] inline errors::Error CouldNotCheck(errors::Error err) {
  if (StoreAnswered(err) || errors::Is(err, oidc::op::ErrStorageFailure) ||
      errors::Is(err, oidc::op::ErrAbortRequest)) {
    return err;
  }
  if (errors::Is(err, sqldb::ErrUnavailable)) err = errors::Mark(oidc::op::ErrStorageUnavailable, std::move(err));
  return errors::Mark(oidc::op::ErrStorageFailure, std::move(err));
}

}  // namespace internal::storage
