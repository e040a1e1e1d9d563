/*
 * Exercises host lookup, caching, threading and notification against a scripted resolver instead
 * of the platform's. The fixture starts a network environment, installs the fake lookup in the
 * shared provider and undoes the setup after each test. Synchronous tests call the provider
 * directly, while asynchronous ones enter it through m_env.run, because async_resolve needs a wdn
 * thread to send its answer to. The fake can hold lookups inside the resolver threads, which lets
 * a test look at queues and thread counts at a known moment. Observers record what arrived and on
 * which thread, under a lock, and the test thread waits for them with a time limit.
 */
#include "net/dns_provider.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/net_test_util.h"

namespace wdn {
namespace {

// The port stays zero here, as a lookup yields only addresses. The tests expect the provider to
// put in the asker's port.
dns_entry_t v4(const char* text) {
  dns_entry_t e;
  e.addr.v4.sin_family = AF_INET;
  inet_pton(AF_INET, text, &e.addr.v4.sin_addr);
  return e;
}

dns_entry_t v6(const char* text) {
  dns_entry_t e;
  e.addr.v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &e.addr.v6.sin6_addr);
  return e;
}

std::vector<std::string> chain_of(const socket_ctx_t* c) {
  std::vector<std::string> out;
  for (; c; c = c->m_next) out.push_back(c->get_display_addr());
  return out;
}

// Answers from a table; counts lookups per host; can hold every lookup until released.
struct fake_dns_t {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::vector<dns_entry_t>> hosts;
  std::map<std::string, int> lookups;
  bool hold = false;
  int waiting = 0;

  // The returned function keeps a bare pointer to this object, so the fake must outlive every
  // lookup that uses it.
  dns_lookup_fn fn() {
    return [this](const std::string& host, std::vector<dns_entry_t>& out) {
      std::unique_lock<std::mutex> g(m);
      ++lookups[host];
      ++waiting;
      cv.notify_all();
      // With hold off the condition is already true and the lookup passes straight through. With
      // hold on, the ten-second limit keeps a test that never calls release from hanging its
      // resolver thread.
      cv.wait_for(g, std::chrono::seconds(10), [&] { return !hold; });
      --waiting;
      auto it = hosts.find(host);
      if (it == hosts.end()) return EAI_NONAME;
      out = it->second;
      return 0;
    };
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
  // Waits for exactly n lookups to be inside the fake. It is dependable only while hold is set,
  // because otherwise lookups leave again at once and the count may drop before it is seen.
  bool wait_waiting(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return waiting == n; });
  }
  int count(const std::string& h) {
    std::lock_guard<std::mutex> g(m);
    return lookups[h];
  }
};

class test_observer_t : public observer_it {
 public:
  test_observer_t() : observer_it(0) {}
  // Runs on the asking thread while the test waits on another, hence the lock and the signal. A
  // null answer replaces result but leaves chain with the addresses of the previous success.
  void notify(uintptr_t tag, uintptr_t value) override {
    std::lock_guard<std::mutex> g(m);
    ++calls;
    tag_ok = tag == reinterpret_cast<uintptr_t>(dns_provider_tag);
    on_caller = thread_wrapper_t::current() == expected_thread;
    auto* ctx = reinterpret_cast<socket_ctx_t*>(value);
    // Keeps a reference, so the test can still look at the context after notify has returned.
    result = ctx;
    if (ctx) chain = chain_of(ctx);
    cv.notify_all();
  }
  // The count is never reset, so a test that reuses an observer must ask for the running total: 1
  // for the first answer, 2 for the next.
  bool wait_calls(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool tag_ok = false, on_caller = false;
  thread_wrapper_t* expected_thread = nullptr;
  ref_ptr_t<socket_ctx_t> result;
  std::vector<std::string> chain;
};

class DnsProvider : public ::testing::Test {
 protected:
  // The environment has to be started first, because the provider's instance is null between a
  // release and the next library start.
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_dns = dns_provider_t::instance();
    ASSERT_NE(m_dns, nullptr);
    m_dns->set_lookup(m_fake.fn());
  }
  void TearDown() override {
    // Held lookups are let go before the environment stops, so that resolver threads parked in the
    // fake can finish.
    m_fake.release();
    m_env.stop();
  }
  ref_ptr_t<socket_ctx_t> ctx(const char* url) {
    socket_ctx_t* c = create_socket_ctx(url, 0, 0, nullptr);
    ref_ptr_t<socket_ctx_t> r(c);
    // Drops the creator's reference; the one in r is then what keeps the context alive for the
    // test.
    c->release();
    return r;
  }

  net_env_t m_env;
  fake_dns_t m_fake;
  dns_provider_t* m_dns = nullptr;
};

TEST_F(DnsProvider, NullContext) {
  EXPECT_EQ(m_dns->sync_resolve(nullptr), 2);
  EXPECT_EQ(m_dns->async_resolve(nullptr, nullptr), 2);
  EXPECT_EQ(m_dns->find_cached(nullptr), 2);
}

// The first address stays first, later ones follow from the last back to the second; a repeated
// address is dropped; every link keeps the port; mixed families keep their own address sizes.
TEST_F(DnsProvider, ChainOrderAndDuplicates) {
  // Five answers become four links. With each later address placed right behind the first, the
  // chain grows as 1, then 1-2, the repeated 2 is dropped, then 1-3-2, and finally 1-4-3-2.
  m_fake.hosts["multi.test"] = {v4("10.0.0.1"), v4("10.0.0.2"), v4("10.0.0.2"), v6("fd00::3"),
                                v4("10.0.0.4")};
  auto c = ctx("TCP://multi.test:4433");
  ASSERT_FALSE(c->m_resolved);
  ASSERT_EQ(m_dns->sync_resolve(c.get()), 0);
  EXPECT_EQ(chain_of(c.get()),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.4", "fd00::3", "10.0.0.2"}));
  for (socket_ctx_t* p = c.get(); p; p = p->m_next) {
    EXPECT_TRUE(p->m_resolved);
    EXPECT_EQ(p->m_port, 4433);
    EXPECT_EQ(p->m_canon_name, "multi.test");
    if (p->m_addr_ver == 1) {
      EXPECT_EQ(ntohs(p->m_addr.v4.sin_port), 4433);
    } else {
      EXPECT_EQ(p->m_family, static_cast<uint32_t>(AF_INET6));
      EXPECT_EQ(ntohs(p->m_addr.v6.sin6_port), 4433);
    }
  }
}

TEST_F(DnsProvider, FailureCachesNothing) {
  // Two ways to fail: a host missing from the table gives an error code, while this one reports
  // success with no addresses. Both must come out as 504.
  m_fake.hosts["empty.test"] = {};
  for (const char* url : {"TCP://nxdomain.test:80", "TCP://empty.test:80"}) {
    auto c = ctx(url);
    EXPECT_EQ(m_dns->sync_resolve(c.get()), dns_lookup_failed) << url;
    EXPECT_FALSE(c->m_resolved);
    EXPECT_EQ(c->m_next, nullptr);
    EXPECT_EQ(m_dns->sync_resolve(c.get()), dns_lookup_failed);
  }
  EXPECT_EQ(m_dns->cache_size(), 0u);
  // Two lookups for two calls show that the failure itself is not remembered either.
  EXPECT_EQ(m_fake.count("nxdomain.test"), 2);
}

// Host names match whatever their case; a hit keeps the asker's port; entries expire.
TEST_F(DnsProvider, CacheByHostCaseInsensitive) {
  m_fake.hosts["cache.test"] = {v4("10.1.0.1"), v4("10.1.0.2")};
  auto a = ctx("TCP://cache.test:1000");
  ASSERT_EQ(m_dns->sync_resolve(a.get()), 0);
  auto b = ctx("UDP://cache.test:2000");
  // The host is changed after creation, so the comparison in the cache really sees mixed case.
  b->m_host = "Cache.TEST";
  EXPECT_EQ(m_dns->find_cached(b.get()), 0);
  EXPECT_EQ(chain_of(b.get()), chain_of(a.get()));
  EXPECT_EQ(ntohs(b->m_addr.v4.sin_port), 2000);
  EXPECT_EQ(ntohs(b->m_next->m_addr.v4.sin_port), 2000);
  EXPECT_EQ(m_fake.count("cache.test"), 1);

  // A cache time of zero makes the stored entry too old at once, so the next resolve has to look
  // up again and the count goes from 1 to 2.
  m_dns->set_cache_time(0);
  auto c = ctx("TCP://cache.test:1000");
  EXPECT_EQ(m_dns->sync_resolve(c.get()), 0);
  EXPECT_EQ(m_fake.count("cache.test"), 2);
}

TEST_F(DnsProvider, CacheHoldsAtMost256Hosts) {
  // Of 300 hosts the last 256 stay, so h0 to h43 are pushed out and h44 is the oldest left. The
  // address is split over two bytes to stay in range: i = 299 gives 10.2.1.43.
  for (int i = 0; i < 300; ++i) {
    std::string host = "h" + std::to_string(i) + ".test";
    m_fake.hosts[host] = {
        v4(("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str())};
    auto c = ctx(("TCP://" + host + ":1").c_str());
    ASSERT_EQ(m_dns->sync_resolve(c.get()), 0);
  }
  EXPECT_EQ(m_dns->cache_size(), dns_provider_t::max_cached_hosts);
  // The oldest went first.
  auto old = ctx("TCP://h0.test:1");
  EXPECT_EQ(m_dns->find_cached(old.get()), 5);
  auto recent = ctx("TCP://h299.test:1");
  EXPECT_EQ(m_dns->find_cached(recent.get()), 0);
}

// The answer reaches the asking thread with a resolved copy; the asker's context is untouched;
// the next request for the host is answered from the cache at once.
TEST_F(DnsProvider, AsyncAnswerOnCallerThread) {
  m_fake.hosts["async.test"] = {v4("10.3.0.1"), v4("10.3.0.2"), v4("10.3.0.3")};
  ref_ptr_t<test_observer_t> obs(new test_observer_t);
  auto c = ctx("TCP://async.test:80");
  int rc = -1;
  m_env.run([&] {
    obs->expected_thread = thread_wrapper_t::current();
    rc = m_dns->async_resolve(c.get(), obs.get());
  });
  EXPECT_EQ(rc, sock_pending);
  ASSERT_TRUE(obs->wait_calls(1));
  EXPECT_TRUE(obs->tag_ok);
  EXPECT_TRUE(obs->on_caller);
  EXPECT_EQ(obs->chain, (std::vector<std::string>{"10.3.0.1", "10.3.0.3", "10.3.0.2"}));
  EXPECT_FALSE(c->m_resolved);

  auto again = ctx("TCP://async.test:81");
  m_env.run([&] { rc = m_dns->async_resolve(again.get(), obs.get()); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(again->m_resolved);
  EXPECT_EQ(chain_of(again.get()), obs->chain);
  // Leaves time for a wrongly sent notification to arrive; a cache hit must answer by return code
  // alone.
  usleep(50 * 1000);
  EXPECT_EQ(obs->calls, 1);

  // A failure reaches the observer as null.
  auto bad = ctx("TCP://nxdomain.test:80");
  m_env.run([&] { rc = m_dns->async_resolve(bad.get(), obs.get()); });
  EXPECT_EQ(rc, sock_pending);
  ASSERT_TRUE(obs->wait_calls(2));
  EXPECT_EQ(obs->result.get(), nullptr);
}

// At most eight lookups run at once; further requests wait and run as threads come free.
TEST_F(DnsProvider, EightThreadsThenQueue) {
  constexpr int n = 12;
  // Set before the first request, so that eight lookups stay inside the fake and the other four of
  // the twelve must remain queued while the counts are checked.
  m_fake.hold = true;
  std::vector<ref_ptr_t<test_observer_t>> obs;
  std::vector<ref_ptr_t<socket_ctx_t>> ctxs;
  for (int i = 0; i < n; ++i) {
    std::string host = "q" + std::to_string(i) + ".test";
    m_fake.hosts[host] = {v4(("10.4.0." + std::to_string(i + 1)).c_str())};
    ctxs.push_back(ctx(("TCP://" + host + ":9").c_str()));
    obs.emplace_back(new test_observer_t);
  }
  m_env.run([&] {
    for (int i = 0; i < n; ++i) {
      obs[i]->expected_thread = thread_wrapper_t::current();
      EXPECT_EQ(m_dns->async_resolve(ctxs[i].get(), obs[i].get()), sock_pending);
    }
  });
  ASSERT_TRUE(m_fake.wait_waiting(8));
  EXPECT_EQ(m_dns->thread_count(), dns_provider_t::max_threads);
  EXPECT_EQ(m_dns->queued_count(), static_cast<size_t>(n - 8));
  m_fake.release();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(obs[i]->wait_calls(1)) << i;
    EXPECT_TRUE(obs[i]->on_caller);
    ASSERT_NE(obs[i]->result.get(), nullptr);
    // Each host has its own address, so this also shows that no observer got another request's
    // answer: q4.test must give 10.4.0.5.
    EXPECT_EQ(obs[i]->chain[0], "10.4.0." + std::to_string(i + 1));
  }
  EXPECT_EQ(m_dns->thread_count(), dns_provider_t::max_threads);
  // A resolver thread goes idle only after its answer is posted, so the last observer may be told
  // first. The loop polls for about a second at most.
  for (int i = 0; i < 100 && m_dns->idle_count() < dns_provider_t::max_threads; ++i) usleep(10000);
  EXPECT_EQ(m_dns->idle_count(), dns_provider_t::max_threads);
  EXPECT_EQ(m_dns->queued_count(), 0u);
}

TEST_F(DnsProvider, StaleObserverIsNotCalled) {
  m_fake.hosts["stale.test"] = {v4("10.5.0.1")};
  m_fake.hold = true;
  ref_ptr_t<test_observer_t> obs(new test_observer_t);
  auto c = ctx("TCP://stale.test:80");
  m_env.run([&] { EXPECT_EQ(m_dns->async_resolve(c.get(), obs.get()), sock_pending); });
  ASSERT_TRUE(m_fake.wait_waiting(1));
  // The lookup is still held here, so the observer goes stale after the request was accepted but
  // before an answer exists.
  obs->mark_stale();
  m_fake.release();
  // An idle thread means the answer has been posted, which the empty run below depends on: it
  // queues behind that message.
  for (int i = 0; i < 100 && m_dns->idle_count() == 0; ++i) usleep(10000);
  EXPECT_EQ(m_dns->idle_count(), 1u);
  // The answer message has had its turn on the worker by now.
  m_env.run([] {});
  EXPECT_EQ(obs->calls, 0);
}

TEST_F(DnsProvider, AsyncFromForeignThread) {
  auto c = ctx("TCP://foreign.test:80");
  int rc = -1;
  std::thread t([&] { rc = m_dns->async_resolve(c.get(), nullptr); });
  t.join();
  EXPECT_EQ(rc, 9);
}

TEST_F(DnsProvider, LocalHostContext) {
  char name[1024] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string host = name;
  // The fake's table compares names exactly, and the test expects the lookup to use the lower-case
  // form of the host name.
  for (auto& ch : host) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  m_fake.hosts[host] = {v4("192.0.2.7"), v6("2001:db8::7")};
  socket_ctx_t* c = create_local_host_ctx();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->m_resolved);
  EXPECT_EQ(chain_of(c), (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  c->release();
  // Without this the earlier answer would still come from the cache, and the emptied table would
  // not be asked.
  m_dns->clear();
  m_fake.hosts.clear();
  EXPECT_EQ(create_local_host_ctx(), nullptr);
}

}  // namespace
}  // namespace wdn
