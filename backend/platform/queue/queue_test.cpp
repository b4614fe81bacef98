#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/queue/loop.h"
#include "platform/queue/queue.h"
#include "platform/queue/semaphore.h"
#include "platform/queue/timer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that should end almost at once.
constexpr auto kPatience = 10s;

using Factory = std::shared_ptr<Queue> (*)(std::string);

class SerialQueue : public ::testing::TestWithParam<Factory> {};

TEST_P(SerialQueue, RunsTasksOneAtATimeInOrder) {
  auto q = GetParam()("test.serial");
  std::vector<int> seen;  // touched only by the queue's tasks
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, off_queue{false};
  for (int i = 0; i < 2000; ++i) {
    q->Async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!q->IsCurrent()) off_queue = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  q->Sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(off_queue);
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(q->IsCurrent());
}

TEST_P(SerialQueue, SyncWaitsForEarlierTasksAndNestsWithoutDeadlock) {
  auto a = GetParam()("test.a");
  auto b = GetParam()("test.b");
  std::atomic<bool> earlier_done{false};
  a->Async([&] {
    std::this_thread::sleep_for(50ms);
    earlier_done = true;
  });
  bool nested = false;
  a->Sync([&] {
    EXPECT_TRUE(earlier_done);
    // From the queue itself, and through another queue back to it: runs at once.
    a->Sync([&] {
      b->Sync([&] {
        EXPECT_TRUE(b->IsCurrent());
        a->Sync([&] { nested = a->IsCurrent(); });
      });
    });
  });
  EXPECT_TRUE(nested);
}

TEST_P(SerialQueue, AfterRunsNoEarlierThanItsDelay) {
  auto q = GetParam()("test.after");
  Semaphore done;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  q->After(80ms, [&] {
    waited = std::chrono::steady_clock::now() - start;
    order.push_back(2);
    done.Signal();
  });
  q->Async([&] { order.push_back(1); });
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_GE(waited, 80ms);
  q->Sync([&] { EXPECT_EQ(order, (std::vector<int>{1, 2})); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialQueue,
                         ::testing::Values(&Queue::Create, &Queue::CreateOnPool),
                         [](const auto& info) { return info.index == 0 ? "OwnThread" : "Pool"; });

TEST(Queue, PoolQueuesSyncingOntoEachOtherDoNotStarveThePool) {
  // More blocked callers than pool threads: Sync runs on the caller's thread,
  // so no caller waits for a free pool thread.
  auto shared = Queue::CreateOnPool("test.shared");
  std::vector<std::shared_ptr<Queue>> callers;
  std::atomic<int> total{0};
  Semaphore done;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(Queue::CreateOnPool("test.caller"));
    callers.back()->Async([&] {
      for (int k = 0; k < 50; ++k) shared->Sync([&] { total.fetch_add(1); });
      done.Signal();
    });
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_EQ(total, 600);
}

TEST(Queue, DroppingTheLastReferenceFromItsOwnTaskIsSafe) {
  auto q = Queue::Create("test.self");
  Semaphore done;
  auto* raw = q.get();
  raw->Async([q = std::move(q), &done]() mutable {
    q.reset();  // the drain still holds it; it goes when the drain ends
    done.Signal();
  });
  ASSERT_TRUE(done.WaitFor(kPatience));
}

TEST(Queue, TryAcquireTakesOnlyAnIdleQueueOnAThreadOfItsLoop) {
  auto loop = Loop::Start("test.loop", 1);
  auto q = Queue::CreateOn("test.held", loop);
  auto other = Queue::CreateOn("test.other", loop);
  EXPECT_FALSE(q->TryAcquire());  // not a thread of its loop
  std::vector<int> order;         // q's tasks and its holder only
  bool held = false, current = false, busy = false;
  Semaphore done;
  other->Async([&] {
    held = q->TryAcquire();
    if (!held) return done.Signal();
    current = q->IsCurrent();
    q->Async([&] { order.push_back(2); });
    order.push_back(1);
    q->Release();
    // The task queued meanwhile has not run yet: the queue is not idle.
    busy = !q->TryAcquire();
    if (!busy) q->Release();
    q->Async([&] { done.Signal(); });
  });
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_TRUE(held);
  EXPECT_TRUE(current);
  EXPECT_TRUE(busy);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Queue, RunOrAsyncRunsHereOnlyWhenTheQueueIsIdle) {
  auto q = Queue::Create("test.run");
  std::vector<int> order;  // q's tasks only
  const auto caller = std::this_thread::get_id();
  bool here = false, current = false;
  q->RunOrAsync([&] {
    here = std::this_thread::get_id() == caller;
    current = q->IsCurrent();
    order.push_back(1);
  });
  EXPECT_TRUE(here);
  EXPECT_TRUE(current);

  // Busy: behind the running task, on the queue's thread; from inside the
  // queue, behind the task that asks.
  Semaphore running, go, done;
  q->Async([&] {
    running.Signal();
    ASSERT_TRUE(go.WaitFor(kPatience));
    order.push_back(2);
    q->RunOrAsync([&] { order.push_back(4); });
    order.push_back(3);
  });
  ASSERT_TRUE(running.WaitFor(kPatience));
  bool ran_here = false;
  q->RunOrAsync([&] { ran_here = std::this_thread::get_id() == caller; });
  go.Signal();
  q->Async([&] { done.Signal(); });
  ASSERT_TRUE(done.WaitFor(kPatience));
  EXPECT_FALSE(ran_here);
  q->Sync([&] { EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4})); });

  // A task that throws hands the queue on all the same.
  EXPECT_THROW(q->RunOrAsync([] { throw std::runtime_error("task"); }), std::runtime_error);
  q->Async([&] { done.Signal(); });
  EXPECT_TRUE(done.WaitFor(kPatience));
}

TEST(MainQueue, RunsOnTheInitialThreadUntilStopped) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> on_main{false}, current{false};
  std::thread other([&] {
    EXPECT_FALSE(IsMainThread());
    Queue::Main()->Sync([&] {
      on_main = IsMainThread();
      current = Queue::Main()->IsCurrent();
    });
    StopMain();
  });
  RunMain();
  other.join();
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(current);
}

TEST(MainQueue, SyncOnTheMainThreadRunsAtOnceAndRunMainCanBeRepeated) {
  bool ran = false;
  Queue::Main()->Sync([&] { ran = Queue::Main()->IsCurrent(); });  // no loop running
  EXPECT_TRUE(ran);
  std::vector<int> order;
  // Outside RunMain, even on the main thread, it waits for the loop.
  Queue::Main()->RunOrAsync([&] { order.push_back(1); });
  EXPECT_TRUE(order.empty());
  Queue::Main()->Async([&] { StopMain(); });
  RunMain();
  EXPECT_EQ(order, std::vector<int>{1});
  Queue::Main()->Async([&] { order.push_back(2); });  // kept for the next run
  Queue::Main()->Async([] { StopMain(); });
  RunMain();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  StopMain();
  RunMain();  // a stop before the run ends it at once
}

TEST(Timer, OneShotFiresOnceAndCanBeRestarted) {
  auto q = Queue::Create("test.timer");
  std::atomic<int> fired{0};
  Semaphore sem;
  Timer t(q, [&] {
    fired.fetch_add(1);
    sem.Signal();
  });
  t.Start(10ms);
  ASSERT_TRUE(sem.WaitFor(kPatience));
  q->Sync([&] { EXPECT_FALSE(t.Running()); });
  t.Start(10ms);  // restart after it ran
  ASSERT_TRUE(sem.WaitFor(kPatience));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired, 2);
}

TEST(Timer, StoppedFromItsOwnHandlerNeverFiresAgain) {
  auto q = Queue::Create("test.timer");
  int fired = 0;  // on the queue only
  Semaphore third;
  Timer t(q, [&] {
    if (++fired == 3) {
      t.Stop();
      third.Signal();
    }
  });
  t.Start(1ms, 5ms);
  ASSERT_TRUE(third.WaitFor(kPatience));
  std::this_thread::sleep_for(60ms);
  q->Sync([&] {
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(t.Running());
  });
}

TEST(Timer, StopBeforeDueAndRestartFromHandlerReplaceTheSchedule) {
  auto q = Queue::CreateOnPool("test.timer");
  std::atomic<int> fired{0};
  Timer never(q, [&] { fired.fetch_add(100); });
  never.Start(30ms, 5ms);
  never.Stop();

  Semaphore sem;
  int runs = 0;  // on the queue only
  Timer again(q, [&] {
    ++runs;
    sem.Signal();
    if (runs == 1) again.Start(5ms);  // repeating schedule becomes one shot
  });
  again.Start(1ms, 1h);
  ASSERT_TRUE(sem.WaitFor(kPatience));
  ASSERT_TRUE(sem.WaitFor(kPatience));
  std::this_thread::sleep_for(60ms);
  q->Sync([&] {
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(again.Running());
  });
  EXPECT_EQ(fired, 0);
}

TEST(Timer, OnTheMainQueueTicksInsideRunMain) {
  int ticks = 0;
  bool all_on_main = true;
  Timer t(Queue::Main(), [&] {
    all_on_main = all_on_main && IsMainThread();
    if (++ticks == 3) StopMain();
  });
  t.Start(1ms, 2ms);
  RunMain();
  t.Stop();
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(all_on_main);
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore s(1);
  s.Signal();
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_TRUE(s.WaitFor(0ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.Signal();
  });
  EXPECT_TRUE(s.WaitFor(kPatience));
  t.join();
}

}  // namespace
}  // namespace platform
