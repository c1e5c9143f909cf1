/*
 * Builds the server's metric set once, then turns named events into updates of series that already
 * exist. New registers the server-wide figures, then one set of series per backend and a last one
 * for "(unknown)"; the recording methods look a name up through Find and update the metric they
 * get back. Because Find falls back to the "(unknown)" set, an unlisted name is still counted and
 * adds no label value. The backend map is read without a lock, so it must be complete before
 * recording starts.
 */
#include "internal/metrics/metrics.hpp"

#include <utility>

#include "metrics/process.hpp"
#include "oidc/op/provider/provider.hpp"

namespace internal::metrics {

namespace {

using internal::model::kAllLoginFailures;
using internal::model::LoginFailure;

// Gives an endpoint exactly one added leading slash, whether or not it came with one: "keys" and
// "/keys" both become "/keys", and an empty endpoint becomes "/".
std::string Rooted(std::string_view endpoint) {
  std::string path(1, '/');
  path.append(endpoint.starts_with('/') ? endpoint.substr(1) : endpoint);
  return path;
}

}  // namespace

std::vector<std::string> ProviderPaths() {
  namespace op = oidc::op;
  // The first three constants are used as they stand; the endpoints go through Rooted because
  // request paths are compared with the leading slash. The callback is the authorization path with
  // its suffix appended.
  return {
      std::string(op::kHealthzPath),
      std::string(op::kReadyPath),
      std::string(op::kDiscoveryPath),
      Rooted(op::kAuthorizationEndpoint),
      Rooted(op::kAuthorizationEndpoint) + std::string(op::kAuthCallbackSuffix),
      Rooted(op::kTokenEndpoint),
      Rooted(op::kIntrospectionEndpoint),
      Rooted(op::kUserinfoEndpoint),
      Rooted(op::kRevocationEndpoint),
      Rooted(op::kEndSessionEndpoint),
      Rooted(op::kKeysEndpoint),
      Rooted(op::kDeviceAuthorizationEndpoint),
  };
}

errors::Result<std::shared_ptr<ServerMetrics>> ServerMetrics::New(const Options& options) {
  std::shared_ptr<ServerMetrics> m(new ServerMetrics());
  ::metrics::Registry& r = *m->registry_;
  ERR_TRY(r.AddGaugeFunc("hearthbraidgate_build_info", "The version and commit of this build; always 1.",
                         {{"version", options.version}, {"commit", options.commit}}, [] { return 1.0; }));
  // The gauge function holds its own share of the counter rather than of the whole object, which
  // would form a cycle: the object owns the registry and the registry owns the function. Relaxed
  // loads are enough, as no other data is read on the strength of this number.
  const auto open = m->open_connections_;
  ERR_TRY(r.AddGaugeFunc("hearthbraidgate_http_open_connections", "Connections open on the main listener.", {},
                         [open] { return static_cast<double>(open->load(std::memory_order_relaxed)); }));
  ERR_ASSIGN_OR_RETURN(m->database_, DatabaseMetrics::New(r), "server metrics");
  for (const auto& name : options.backends) ERR_TRY(m->AddBackend(name));
  ERR_TRY(m->AddBackend(std::string(kUnknownBackend)));
  // The set is held by unique_ptr, so this pointer stays valid when a later AddBackend makes the
  // map rehash. Find dereferences it unchecked.
  m->unknown_ = m->backends_.find(kUnknownBackend)->second.get();
  r.AddCollectable(std::make_shared<::metrics::ProcessCollector>(options.proc_self, options.proc_root));
  return m;
}

errors::Status ServerMetrics::AddBackend(const std::string& name) {
  // A backend loaded twice under one name (not possible today) keeps one
  // set of series.
  if (backends_.contains(name)) return errors::Ok();
  ::metrics::Registry& r = *registry_;
  // Filled completely before it enters the map; an error on the way returns early, so the map
  // holds no set with missing counters.
  auto b = std::make_unique<Backend>();
  const ::metrics::Labels labels = {{"backend", name}};
  ERR_ASSIGN_OR_RETURN(b->auth_requests,
                       r.AddCounter("hearthbraidgate_authorization_requests_total",
                                    "Authorization requests stored, by the backend they go to.", labels),
                       "server metrics");
  ERR_ASSIGN_OR_RETURN(b->completed,
                       r.AddCounter("hearthbraidgate_logins_completed_total",
                                    "Logins finished with a signed-in user, by backend.", labels),
                       "server metrics");
  for (const LoginFailure why : kAllLoginFailures) {
    ERR_ASSIGN_OR_RETURN(auto* counter,
                         r.AddCounter("hearthbraidgate_logins_failed_total",
                                      "Logins ended without a signed-in user, by backend and reason.",
                                      {{"backend", name}, {"reason", std::string(internal::model::Name(why))}}),
                         "server metrics");
    // LoginFailed uses the reason's numeric value as the index here, so kAllLoginFailures has to
    // list the reasons in value order, starting at 0.
    b->failed.push_back(counter);
  }
  ERR_ASSIGN_OR_RETURN(b->discovery,
                       r.AddHistogram("hearthbraidgate_backend_discovery_duration_seconds",
                                      "Time the backends' discovery documents took to fetch at start-up.", labels,
                                      ::metrics::LatencyBuckets()),
                       "server metrics");
  ERR_ASSIGN_OR_RETURN(b->exchange,
                       r.AddHistogram("hearthbraidgate_backend_token_exchange_duration_seconds",
                                      "Time the code exchanges at the backends' token endpoints took.", labels,
                                      ::metrics::LatencyBuckets()),
                       "server metrics");
  // Whether "(unknown)" is up means nothing: it has no gauge.
  if (name != kUnknownBackend) {
    ERR_ASSIGN_OR_RETURN(b->up,
                         r.AddGauge("hearthbraidgate_backend_up",
                                    "1 while the backend's discovery has succeeded, 0 while it has not.", labels),
                         "server metrics");
  }
  backends_.emplace(name, std::move(b));
  return errors::Ok();
}

ServerMetrics::Backend& ServerMetrics::Find(std::string_view name) {
  // The map's transparent hash and comparison let a string_view be looked up without building a
  // string for each event.
  if (auto it = backends_.find(name); it != backends_.end()) return *it->second;
  return *unknown_;
}

errors::Result<http::HandlerPtr> ServerMetrics::InstrumentMux(std::shared_ptr<http::ServeMux> mux,
                                                              const std::vector<std::string>& patterns) {
  // Routes are worked out from these patterns, not asked of the multiplexer, so they must be the
  // ones registered on it for the labels to be right.
  ERR_ASSIGN_OR_RETURN(auto requests, RequestMetrics::New(*registry_, patterns, ProviderPaths()), "server metrics");
  return Instrument(std::move(mux), std::move(requests));
}

void ServerMetrics::AuthRequestCreated(std::string_view backend) { Find(backend).auth_requests->Inc(); }

void ServerMetrics::Discovery(std::string_view backend, std::chrono::nanoseconds took) {
  Find(backend).discovery->ObserveDuration(took);
}

void ServerMetrics::BackendUp(std::string_view backend, bool up) {
  ::metrics::Gauge* gauge = Find(backend).up;
  // The gauge is moved by the difference from its present value: up at 0 adds 1, up at 1 adds 0,
  // down at 1 adds -1. Two overlapping calls could both read 0 and leave it at 2. The "(unknown)"
  // set has no gauge, so an unlisted name changes nothing.
  if (gauge != nullptr) gauge->Add((up ? 1 : 0) - gauge->Value());
}

void ServerMetrics::LoginCompleted(std::string_view backend) { Find(backend).completed->Inc(); }

void ServerMetrics::LoginFailed(std::string_view backend, LoginFailure why) {
  const auto index = static_cast<std::size_t>(why);
  auto& failed = Find(backend).failed;
  // A reason outside the list is dropped rather than read past the end of the vector.
  if (index < failed.size()) failed[index]->Inc();
}

void ServerMetrics::TokenExchange(std::string_view backend, std::chrono::nanoseconds took) {
  Find(backend).exchange->ObserveDuration(took);
}

}  // namespace internal::metrics
