#pragma once

// The records of the client-application store, as plain values. Kept apart
// from the store's interface so that code which only names a record (the
// default connector) does not depend on the store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace services {

// One client application.
struct ClientRecord {
  std::string ID;  // the key, unique within the store
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  // Trusted peer clients. nullopt means the list was never set, which the
  // SQLite variant stores as JSON `null` (an explicitly set empty list is
  // stored as `[]`); both read as "no trusted peers" everywhere.
  std::optional<std::vector<std::string>> TrustedPeers;
  bool Public = false;
  std::string Name;
  std::string LogoURL;

  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};

// One connector.
struct ConnectorRecord {
  std::string ID;  // the key
  std::string Type;
  std::string Name;
  std::string ResourceVersion;
  // Connector settings; nullopt when absent (stored as NULL).
  std::optional<std::vector<std::uint8_t>> Config;

  friend bool operator==(const ConnectorRecord&, const ConnectorRecord&) = default;
};

}  // namespace services
