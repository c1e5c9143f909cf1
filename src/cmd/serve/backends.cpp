#include "cmd/serve/backends.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <utility>

#include "cmd/serve/app.hpp"
#include "helpers/printable.hpp"

namespace cmd::serve {

namespace {

using internal::client::OIDCClient;
using Clock = std::chrono::steady_clock;

// One backend's discovery at start: what it gave and how long it took.
struct Outcome {
  std::optional<errors::Result<std::unique_ptr<OIDCClient>>> client;
  Clock::duration took{};
};

// The discoveries of one start, at most `limit` in flight. Pump starts
// discoveries while there is room, in the backends' order; completions,
// inline or on the fetcher's thread, free their slot and pump again. One
// caller pumps at a time (the others leave the freed room to it), so
// discoveries start, and are logged, in order, and an inline completion
// does not recurse.
class Batch {
 public:
  Batch(const std::vector<internal::model::Backend>& backends, const DiscoveryOptions& options, const logger::Logger& l)
      : backends_(backends), options_(options), l_(l), outcomes_(backends.size()) {}

  // Runs every discovery (in strict start-up, none past the first failure
  // known) and waits until all that started have ended.
  std::vector<Outcome>& Run() {
    std::unique_lock lock(mu_);
    Pump(lock);
    ended_.wait(lock, [&] { return finished(); });
    return outcomes_;
  }

 private:
  [[nodiscard]] bool stopped() const { return !options_.tolerant && failed_; }
  [[nodiscard]] bool finished() const {
    return !pumping_ && in_flight_ == 0 && (next_ == backends_.size() || stopped());
  }

  // With `lock` held; it is released while a discovery starts.
  void Pump(std::unique_lock<std::mutex>& lock) {
    if (pumping_) return;
    pumping_ = true;
    while (in_flight_ < options_.concurrency && next_ < backends_.size() && !stopped()) {
      const std::size_t index = next_++;
      ++in_flight_;
      lock.unlock();
      Start(index);
      lock.lock();
    }
    pumping_ = false;
  }

  void Start(std::size_t index) {
    const auto& backend = backends_[index];
    l_.Debugf("Initializing backend {}", helpers::Printable(backend.Name));
    const auto started = Clock::now();
    OIDCClient::NewAsync(context::Context::Background(), backend, l_, options_.client,
                         [this, index, started](errors::Result<std::unique_ptr<OIDCClient>> client) {
                           Complete(index, started, std::move(client));
                         });
  }

  void Complete(std::size_t index, Clock::time_point started, errors::Result<std::unique_ptr<OIDCClient>> client) {
    std::unique_lock lock(mu_);
    if (!client) failed_ = true;
    outcomes_[index].took = Clock::now() - started;
    outcomes_[index].client.emplace(std::move(client));
    --in_flight_;
    Pump(lock);
    // Notified under the lock: Run's waiter (who then destroys the batch)
    // cannot go on before this completion has let go of it.
    if (finished()) ended_.notify_all();
  }

  const std::vector<internal::model::Backend>& backends_;
  const DiscoveryOptions& options_;
  const logger::Logger& l_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<Outcome> outcomes_;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
  bool pumping_ = false;
  bool failed_ = false;
};

std::string RetryText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

}  // namespace

errors::Result<Discovered> Discover(const std::vector<internal::model::Backend>& backends,
                                    const DiscoveryOptions& options, const logger::Logger& l) {
  DiscoveryOptions opts = options;
  opts.client.http_fetcher = options.fetcher;
  opts.concurrency = std::max<std::size_t>(opts.concurrency, 1);
  Batch batch(backends, opts, l);
  std::vector<Outcome>& outcomes = batch.Run();

  Discovered discovered;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    const auto& backend = backends[i];
    auto& outcome = outcomes[i];
    // Strict start-up stops at the first failure; nothing after it started.
    if (!outcome.client) break;
    auto& client = *outcome.client;
    if (!client && !opts.tolerant) {
      return errors::Fail(errors::Error::WithCause(
          fmt::format("failed to init backend client: {}", client.error().Text()), ErrToldOnStandardError));
    }
    if (opts.metrics) {
      if (auto added = opts.metrics->AddBackend(backend.Name); !added) {
        return errors::Fail(errors::Wrap("Failed to initialize metrics", added.error()));
      }
      if (client) opts.metrics->Discovery(backend.Name, outcome.took);
      opts.metrics->BackendUp(backend.Name, client.has_value());
    }
    if (client) {
      discovered.clients[backend.ID] = std::move(*client);
      continue;
    }
    l.Warnf("Backend {} unavailable, retrying in {}: {}", helpers::Printable(backend.Name), RetryText(opts.first_retry),
            client.error());
    auto unavailable = OIDCClient::Unavailable(backend, l, opts.client);
    discovered.unavailable.push_back(
        UnavailableBackend{.backend = backend, .client = unavailable.get(), .cause = client.error()});
    discovered.clients[backend.ID] = std::move(unavailable);
  }
  // A later backend with the same ID replaced an earlier one: only the
  // clients still in the map are retried.
  std::erase_if(discovered.unavailable, [&](const UnavailableBackend& u) {
    const auto it = discovered.clients.find(u.backend.ID);
    return it == discovered.clients.end() || it->second.get() != u.client;
  });
  return discovered;
}

struct Retrier::Entry {
  UnavailableBackend backend;
  std::chrono::milliseconds delay;
};

Retrier::Retrier(std::vector<UnavailableBackend> backends, DiscoveryOptions options, const logger::Logger& l)
    : options_(std::move(options)), l_(&l), ctx_(context::Context::Background()) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  entries_.reserve(backends.size());
  for (auto& b : backends) entries_.push_back(Entry{.backend = std::move(b), .delay = options_.first_retry});
  thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
}

Retrier::~Retrier() { Stop(); }

void Retrier::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  cancel_();
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return in_flight_ == 0; });
}

std::vector<std::string> Retrier::Unavailable() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) {
    if (!e.backend.client->Ready()) names.push_back(e.backend.backend.Name);
  }
  return names;
}

bool Retrier::AnyUp(std::size_t total) const {
  std::size_t down = 0;
  for (const auto& e : entries_) down += e.backend.client->Ready() ? 0 : 1;
  return down < total;
}

// Sleeps until the next retry is due (or a failed one asks for its next),
// starts the discoveries due and goes back to sleep. The due times are kept
// in a heap; an entry is in it only while it waits.
void Retrier::Loop(const std::stop_token& stop) {
  using Due = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < entries_.size(); ++i) due.emplace(start + entries_[i].delay, i);

  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    for (const std::size_t i : requeue_) due.emplace(Clock::now() + entries_[i].delay, i);
    requeue_.clear();
    if (due.empty()) {
      wake_.wait(lock, stop, [&] { return !requeue_.empty(); });
      continue;
    }
    const auto when = due.top().first;
    if (Clock::now() < when) {
      wake_.wait_until(lock, stop, when, [&] { return !requeue_.empty(); });
      continue;
    }
    const std::size_t index = due.top().second;
    due.pop();
    ++in_flight_;
    lock.unlock();
    Attempt(index);
    lock.lock();
  }
}

// One retry of entry `index`; its answer comes on the fetcher's thread.
void Retrier::Attempt(std::size_t index) {
  Entry& entry = entries_[index];
  OIDCClient::DiscoverAsync(
      ctx_, entry.backend.backend, options_.client, [this, index](errors::Result<oidc::rp::RelyingParty> provider) {
        Entry& e = entries_[index];
        const std::string name = helpers::Printable(e.backend.backend.Name);
        if (provider) {
          e.backend.client->Publish(std::move(*provider));
          if (options_.metrics) options_.metrics->BackendUp(e.backend.backend.Name, true);
          l_->Infof("Backend {} available", name);
        } else if (!ctx_.Done()) {
          std::chrono::milliseconds next;
          {
            const std::lock_guard lock(mu_);
            e.delay = std::min(e.delay * 2, options_.longest_retry);
            next = e.delay;
          }
          l_->Warnf("Backend {} unavailable, retrying in {}: {}", name, RetryText(next), provider.error());
        }
        const std::lock_guard lock(mu_);
        if (!provider && !ctx_.Done()) requeue_.push_back(index);
        --in_flight_;
        wake_.notify_all();
      });
}

}  // namespace cmd::serve
