#pragma once

// The authentication-backend record, under the name the relying-party client
// uses for it. The record itself is a plain value of internal/model.

#include "internal/model/backend.hpp"

namespace internal::client {

using BackendOIDCConfig = ::internal::model::BackendOIDCConfig;
using Backend = ::internal::model::Backend;

}  // namespace internal::client
