#pragma once

// Connector records the server writes on its own.

#include <optional>

#include "services/records.hpp"

namespace connector {

// The default connector, written when the server starts (services::
// AddDefaultBackend). Only the record exists; nothing in the system acts on
// a connector of this type.
inline const services::ConnectorRecord RefuseAllConnectorConfig{
    .ID = "null",
    .Type = "refuseAll",
    .Name = "RefuseAll",
    .ResourceVersion = "",
    .Config = std::nullopt,
};

}  // namespace connector
