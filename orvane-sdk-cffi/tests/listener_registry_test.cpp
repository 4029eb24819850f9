// Registrations and their unregistration, with listener tasks on a real
// runtime: duplicates, waiting for a call in flight, and callbacks that
// unregister themselves or each other.
#include "io/listener_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <orvane/runtime/runtime.hpp>
#include <orvane/test/eventually.hpp>
#include <orvane/test/latch.hpp>

namespace orvane::cffi {
namespace {

using test::eventually;
using Items = BoundedChannel<int>;

/// One registration of `deliver` under `key`, fed through the returned sender.
template <class Deliver>
Items::Sender register_listener(Runtime& rt, ListenerRegistry& registry, std::uint64_t key, Deliver deliver,
                                std::shared_ptr<const CallGate> gate = nullptr) {
  auto [tx, rx] = Items::create(8);
  auto registration = std::make_shared<Registration>(std::move(gate));
  auto task = rt.spawn(listen<int>(std::move(rx), registration, std::move(deliver)));
  registry.insert(key, std::move(registration), std::move(task));
  return std::move(tx);
}

class ListenerRegistryTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{"listeners", 2}};
  ListenerRegistry registry_;
};

TEST_F(ListenerRegistryTest, UnregisteringStopsEveryDuplicateRegistration) {
  std::atomic<int> calls{0};
  auto count = [&](int) { calls.fetch_add(1); };
  auto first = register_listener(rt_, registry_, 7, count);
  auto second = register_listener(rt_, registry_, 7, count);
  ASSERT_EQ(registry_.count(7), 2u);
  ASSERT_TRUE(first.blocking_send(1).ok());
  ASSERT_TRUE(second.blocking_send(1).ok());
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));

  registry_.remove(7);
  EXPECT_EQ(registry_.count(7), 0u);
  // Both channels close once their tasks have ended: nothing more is delivered.
  ASSERT_TRUE(eventually([&] { return first.is_closed() && second.is_closed(); }));
  EXPECT_FALSE(first.blocking_send(2).ok());
  EXPECT_FALSE(second.blocking_send(2).ok());
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ListenerRegistryTest, UnregistrationReturnsOnlyAfterTheCallInFlight) {
  orvane::test::Latch entered(1);
  orvane::test::Latch release(1);
  std::atomic<bool> finished{false};
  auto tx = register_listener(rt_, registry_, 1, [&](int) {
    entered.count_down();
    release.wait();
    finished.store(true);
  });
  ASSERT_TRUE(tx.blocking_send(1).ok());
  entered.wait();

  std::atomic<bool> finished_when_returned{false};
  std::thread host([&] {
    registry_.remove(1);
    finished_when_returned.store(finished.load());
  });
  // Released on every path: a failed wait must not leave the callback blocked.
  EXPECT_TRUE(eventually([] { return Registration::waiting_threads() == 1; }));
  release.count_down();
  host.join();
  EXPECT_TRUE(finished_when_returned.load());
}

// A second unregistration of the same callback, made while the first has not
// finished or was made by the call itself (which does not wait), must wait
// for the call too: the host frees its user data once it returns.
TEST_F(ListenerRegistryTest, EverySecondUnregistrationWaitsForTheCallInFlight) {
  enum class FirstBy { AnotherHostThread, TheCallItself };
  for (const FirstBy first_by : {FirstBy::AnotherHostThread, FirstBy::TheCallItself}) {
    SCOPED_TRACE(first_by == FirstBy::AnotherHostThread ? "first by another host thread" : "first by the call");
    const std::uint64_t key = first_by == FirstBy::AnotherHostThread ? 20 : 21;
    orvane::test::Latch entered(1);
    orvane::test::Latch unregistered_once(1);
    orvane::test::Latch release(1);
    std::atomic<bool> finished{false};
    auto tx = register_listener(rt_, registry_, key, [&](int) {
      entered.count_down();
      if (first_by == FirstBy::TheCallItself) {
        registry_.remove(key);
        unregistered_once.count_down();
      }
      release.wait();
      finished.store(true);
    });
    ASSERT_TRUE(tx.blocking_send(1).ok());
    entered.wait();

    std::thread first;
    std::size_t waiting = 1;
    if (first_by == FirstBy::AnotherHostThread) {
      first = std::thread([&] { registry_.remove(key); });
      // Released on every path: a failed wait must not leave the callback blocked.
      EXPECT_TRUE(eventually([] { return Registration::waiting_threads() == 1; }));
      waiting = 2;
    } else {
      unregistered_once.wait();
    }
    std::atomic<bool> finished_when_returned{false};
    std::thread second([&] {
      registry_.remove(key);
      finished_when_returned.store(finished.load());
    });
    EXPECT_TRUE(eventually([&] { return Registration::waiting_threads() == waiting; }));
    release.count_down();
    second.join();
    if (first.joinable()) first.join();
    EXPECT_TRUE(finished_when_returned.load());
    EXPECT_EQ(registry_.count(key), 0u);
  }
}

TEST_F(ListenerRegistryTest, ACallbackMayUnregisterItself) {
  std::atomic<int> calls{0};
  orvane::test::Latch returned(1);
  auto tx = register_listener(rt_, registry_, 3, [&](int) {
    calls.fetch_add(1);
    registry_.remove(3);
    returned.count_down();
  });
  ASSERT_TRUE(tx.blocking_send(1).ok());
  returned.wait();
  ASSERT_TRUE(eventually([&] { return tx.is_closed(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ListenerRegistryTest, CallbacksUnregisteringEachOtherBothReturn) {
  orvane::test::Latch both_inside(2);
  orvane::test::Latch both_returned(2);
  auto unregister_other = [&](std::uint64_t other) {
    return [&, other](int) {
      both_inside.arrive_and_wait();
      registry_.remove(other);
      both_returned.count_down();
    };
  };
  auto a = register_listener(rt_, registry_, 10, unregister_other(11));
  auto b = register_listener(rt_, registry_, 11, unregister_other(10));
  ASSERT_TRUE(a.blocking_send(1).ok());
  ASSERT_TRUE(b.blocking_send(1).ok());
  both_returned.wait();
  EXPECT_EQ(registry_.count(10) + registry_.count(11), 0u);
}

// As deinitialization uses them: once the gate is closed no registration
// starts a call, and removing all of them waits for the call in flight.
TEST_F(ListenerRegistryTest, AClosedGateStartsNoCallAndRemovingAllWaitsForTheCallInFlight) {
  auto gate = std::make_shared<CallGate>();
  orvane::test::Latch entered(1);
  orvane::test::Latch release(1);
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto slow = register_listener(
      rt_, registry_, 1,
      [&](int) {
        calls.fetch_add(1);
        entered.count_down();
        release.wait();
        finished.store(true);
      },
      gate);
  auto other = register_listener(rt_, registry_, 2, [&](int) { calls.fetch_add(1); }, gate);
  auto feeder = register_listener(rt_, registry_, ListenerRegistry::kFeederKey, [&](int) { calls.fetch_add(1); });
  ASSERT_TRUE(slow.blocking_send(1).ok());
  entered.wait();
  gate->close();
  // A task that finds the gate closed ends, and its channel closes.
  ASSERT_TRUE(other.blocking_send(1).ok());
  EXPECT_TRUE(eventually([&] { return other.is_closed(); }));
  ASSERT_TRUE(slow.blocking_send(2).ok());

  std::atomic<bool> finished_when_returned{false};
  std::thread host([&] {
    registry_.remove_all();
    finished_when_returned.store(finished.load());
  });
  EXPECT_TRUE(eventually([] { return Registration::waiting_threads() == 1; }));
  release.count_down();
  host.join();
  EXPECT_TRUE(finished_when_returned.load());
  EXPECT_EQ(registry_.count(1) + registry_.count(2) + registry_.count(ListenerRegistry::kFeederKey), 0u);
  EXPECT_TRUE(eventually([&] { return slow.is_closed() && feeder.is_closed(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ListenerRegistryTest, TheFeederKeyIsNeverRemoved) {
  std::atomic<int> calls{0};
  auto tx = register_listener(rt_, registry_, ListenerRegistry::kFeederKey, [&](int) { calls.fetch_add(1); });
  registry_.remove(ListenerRegistry::kFeederKey);
  EXPECT_EQ(registry_.count(ListenerRegistry::kFeederKey), 1u);
  ASSERT_TRUE(tx.blocking_send(1).ok());
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
}

}  // namespace
}  // namespace orvane::cffi
