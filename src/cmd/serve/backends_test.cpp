/*
 * Checks backend start-up discovery and the background retries without any network. A fake fetcher
 * queues requests and answers them from its own thread, newest first, so completions arrive out of
 * order while results must still follow the order of the backends. Whether a backend answers is
 * decided by its name, which becomes the host of its issuer URL and so reaches the fetcher. The
 * discovery tests share a fixture with a small concurrency bound; the retry tests build their own
 * fetcher and use delays of a few milliseconds.
 */
#include "cmd/serve/backends.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/serve/app.hpp"
#include "logger/logger.hpp"

namespace cmd::serve {
namespace {

using internal::model::Backend;

// Answers every discovery on a thread of its own, the latest request first,
// so that completions come in the reverse of the start order; a URL holding
// "down" fails. Counts the requests in flight at once.
class ReversingFetcher final : public httpclient::HttpFetcher {
 public:
  ReversingFetcher() : thread_([this](const std::stop_token& stop) { Run(stop); }) {}
  ~ReversingFetcher() override {
    thread_.request_stop();
    // Cuts the loop's wait short. Run waits without a predicate, so a notification that comes too
    // early costs at most one 2 ms timeout. The join follows when thread_ is destroyed.
    cv_.notify_all();
  }

  errors::Result<httpclient::Response> Get(const context::Context&, std::string url,
                                           const httpclient::Options&) override {
    return Answer(url);
  }
  void GetAsync(const context::Context&, std::string url, httpclient::Options, Callback done) override {
    const std::lock_guard lock(mu_);
    pending_.push_back({std::move(url), std::move(done)});
    // Counts queued requests only: one that Run has already taken out to answer is no longer
    // included.
    max_in_flight_ = std::max(max_in_flight_, pending_.size());
    cv_.notify_all();
  }

  [[nodiscard]] std::size_t MaxInFlight() {
    const std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  struct Pending {
    std::string url;
    Callback done;
  };

  static errors::Result<httpclient::Response> Answer(const std::string& url) {
    if (url.find("down") != std::string::npos) return errors::Fail(errors::Errorf("Get \"{}\": refused", url));
    const std::string issuer = url.substr(0, url.size() - std::string("/.well-known/openid-configuration").size());
    httpclient::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer + R"(/auth"})";
    return r;
  }

  void Run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // Let the batch fill up before answering the latest.
      cv_.wait_for(lock, std::chrono::milliseconds(2));
      // Reached after a timeout, a new request or a stop; going round again rechecks the stop
      // token.
      if (pending_.empty()) continue;
      Pending p = std::move(pending_.back());
      pending_.pop_back();
      // The callback runs unlocked because completing one discovery can start the next, which
      // comes back into GetAsync on this same thread and takes mu_.
      lock.unlock();
      p.done(Answer(p.url));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> pending_;
  std::size_t max_in_flight_ = 0;
  // Declared last, so that the mutex, condition variable and queue exist before the thread starts
  // and outlive its join.
  std::jthread thread_;
};

// Builds one backend per name, each with a fresh random ID, so duplicates arise only where a test
// copies an ID. A name containing "down" puts that word in the issuer URL and makes its discovery
// fail.
std::vector<Backend> Backends(const std::vector<std::string>& names) {
  std::vector<Backend> backends;
  for (const auto& name : names) {
    Backend b;
    b.ID = *uuid::NewRandom();
    b.Name = name;
    b.Config.Issuer = "http://" + name + ".example";
    b.Config.ClientID = "cid";
    backends.push_back(b);
  }
  return backends;
}

class DiscoverTest : public ::testing::Test {
 protected:
  DiscoveryOptions Options(bool tolerant) {
    DiscoveryOptions options;
    options.tolerant = tolerant;
    options.fetcher = fetcher_;
    // Fewer than the backends in the larger tests, so that later discoveries must wait for a free
    // slot.
    options.concurrency = 4;
    return options;
  }

  std::shared_ptr<ReversingFetcher> fetcher_ = std::make_shared<ReversingFetcher>();
};

// Discover waits for every started discovery and then scans by index, so down-a at index 2 is
// reported even when down-b at index 5 has failed sooner.
TEST_F(DiscoverTest, StrictFailsWithTheFirstFailingBackendInStoredOrder) {
  // "down-b" answers (fails) before "down-a", which was read first.
  const auto backends = Backends({"a0", "a1", "down-a", "a2", "a3", "down-b", "a4"});
  auto discovered = Discover(backends, Options(false), logger::L);
  ASSERT_FALSE(discovered);
  EXPECT_EQ(discovered.error().Text(),
            "failed to init backend client: failed to init relying party provider: Get "
            "\"http://down-a.example/.well-known/openid-configuration\": refused");
  EXPECT_TRUE(errors::Is(discovered.error(), ErrToldOnStandardError));
}

TEST_F(DiscoverTest, AllClientsInStoredOrderAtMostTheBoundInFlight) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("b" + std::to_string(i));
  auto backends = Backends(names);
  backends[39].ID = backends[3].ID;  // the later one replaces the earlier
  auto discovered = Discover(backends, Options(false), logger::L);
  ASSERT_TRUE(discovered) << discovered.error().Text();
  // 40 backends with one shared ID leave 39 map entries.
  EXPECT_EQ(discovered->clients.size(), 39U);
  EXPECT_EQ(discovered->clients.at(backends[3].ID)->GetBackend().Name, "b39");
  for (const auto& [id, client] : discovered->clients) EXPECT_TRUE(client->Ready());
  EXPECT_LE(fetcher_->MaxInFlight(), 4U);
  // A loose lower bound: the fetcher may answer some requests before all four slots are filled,
  // but two must have been queued together at least once.
  EXPECT_GE(fetcher_->MaxInFlight(), 2U);
}

TEST_F(DiscoverTest, TolerantKeepsAnUnavailableClientForEachFailure) {
  const auto backends = Backends({"a0", "down-a", "a1", "down-b"});
  auto discovered = Discover(backends, Options(true), logger::L);
  ASSERT_TRUE(discovered) << discovered.error().Text();
  ASSERT_EQ(discovered->clients.size(), 4U);
  ASSERT_EQ(discovered->unavailable.size(), 2U);
  EXPECT_EQ(discovered->unavailable[0].backend.Name, "down-a");
  EXPECT_EQ(discovered->unavailable[1].backend.Name, "down-b");
  for (const auto& u : discovered->unavailable) {
    EXPECT_FALSE(u.client->Ready());
    // The retry list borrows the very client the map owns, so publishing through the pointer is
    // seen by users of the map.
    EXPECT_EQ(discovered->clients.at(u.backend.ID).get(), u.client);
    auto url = u.client->AuthorizationEndpoint();
    ASSERT_FALSE(url);
    EXPECT_TRUE(errors::Is(url.error(), internal::client::ErrUnavailable));
    // The undiscovered relying party sends nothing anywhere.
    EXPECT_TRUE(u.client->Provider().GetEndpoints().token.empty());
  }
  EXPECT_TRUE(discovered->clients.at(backends[0].ID)->Ready());
}

TEST(RetrierTest, PublishesABackendOnceItAnswersAndStopsCleanly) {
  auto fetcher = std::make_shared<ReversingFetcher>();
  DiscoveryOptions options;
  options.tolerant = true;
  options.fetcher = fetcher;
  options.first_retry = std::chrono::milliseconds(5);
  options.longest_retry = std::chrono::milliseconds(20);
  // It failed at start (the cause here); its issuer answers the retry.
  auto backends = Backends({"up-later"});
  auto client = internal::client::OIDCClient::Unavailable(backends[0], logger::L);
  // Retrier passes options.client on as it stands; only Discover copies the shared fetcher into
  // it, so here it is set by hand.
  options.client.http_fetcher = fetcher;
  // Declared after the client, so it is destroyed, and its retries ended, while the raw pointer is
  // still valid.
  Retrier retrier({UnavailableBackend{.backend = backends[0], .client = client.get(), .cause = errors::New("x")}},
                  options, logger::L);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with a generous deadline: the first retry is due after 5 ms, but a slow machine may take
  // much longer.
  while (!client->Ready() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(client->Ready());
  EXPECT_TRUE(retrier.Unavailable().empty());
  // No entry is down, and 0 < 1.
  EXPECT_TRUE(retrier.AnyUp(1));
  auto url = client->AuthorizationEndpoint();
  ASSERT_TRUE(url) << url.error().Text();
  // Only the prefix is compared, up to the state parameter, whose value is not checked.
  EXPECT_TRUE(url->starts_with("http://up-later.example/auth?client_id=cid&response_type=code&state=")) << *url;
  // A second publication changes nothing.
  EXPECT_FALSE(client->Publish(oidc::rp::NewUndiscoveredRelyingParty("http://other.example", "cid", "", "", {})));
  EXPECT_EQ(client->Provider().Issuer(), "http://up-later.example");
  retrier.Stop();
  // The second call finds the thread already joined and nothing in flight, so it returns at once;
  // the destructor later makes a third.
  retrier.Stop();
}

TEST(RetrierTest, StopEndsRetriesThatKeepFailing) {
  auto fetcher = std::make_shared<ReversingFetcher>();
  DiscoveryOptions options;
  options.tolerant = true;
  options.fetcher = fetcher;
  options.client.http_fetcher = fetcher;
  options.first_retry = std::chrono::milliseconds(1);
  options.longest_retry = std::chrono::milliseconds(4);
  auto backends = Backends({"down-x", "down-y"});
  std::vector<std::unique_ptr<internal::client::OIDCClient>> clients;
  std::vector<UnavailableBackend> unavailable;
  for (const auto& b : backends) {
    clients.push_back(internal::client::OIDCClient::Unavailable(b, logger::L));
    // The pointer stays valid when the vector grows, since only the unique_ptr moves, not the
    // client it owns.
    unavailable.push_back(UnavailableBackend{.backend = b, .client = clients.back().get(), .cause = errors::New("x")});
  }
  Retrier retrier(std::move(unavailable), options, logger::L);
  // Long enough for several rounds, as the delays go 1, 2, 4 and then stay at 4 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(retrier.Unavailable(), (std::vector<std::string>{"down-x", "down-y"}));
  // Both entries are down, so of two backends none is usable (2 < 2 is false); with a total of
  // three, the one not being retried counts as up.
  EXPECT_FALSE(retrier.AnyUp(2));
  EXPECT_TRUE(retrier.AnyUp(3));
  // Must return although the backends never answer; a retry left uncounted or never completed
  // would hang the test here.
  retrier.Stop();
}

}  // namespace
}  // namespace cmd::serve
