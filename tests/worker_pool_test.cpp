// The worker pool: every task runs once, in the order it was queued (the
// first ones first), on the workers or on a caller that waits; workers start
// only for tasks that would wait; run_on_threads runs every piece and waits
// for them all. Each case is made deterministic by tasks that wait at a gate
// the test opens, never by how long anything takes.
#include "os/worker_pool.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The ids of this process's threads, as /proc lists them.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(tasks);
  }
  return ids;
}

int process_threads() { return int(thread_ids().size()); }

// The state of this process's thread `id` ('R' running, 'S' asleep, ...); not
// asked for in thread-sanitized builds, which skip the one test that needs it.
[[maybe_unused]] char thread_state(const std::string& id) {
  std::ifstream stat("/proc/self/task/" + id + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// Tasks wait at a gate until the test opens it; the test may wait until a
// number of them has arrived. A broken pool would leave a test waiting for
// ever: after 20 s the waits give up, all of them at once, which fails the
// test (a guard, not a measure: a working pool never comes near it).
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  // Arrives, and waits until the gate is open; false when it never opened.
  bool pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return wait(lock, [this] { return opened_; });
  }
  // Arrives, and waits until `count` have arrived, itself among them.
  bool meet(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return wait(lock, [&] { return arrived_ >= count; });
  }
  // Waits until `count` tasks have arrived.
  bool await_arrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wait(lock, [&] { return arrived_ >= count; });
  }

 private:
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, const Done& done) {
    if (!gave_up_ && !changed_.wait_for(lock, std::chrono::seconds(20), done)) {
      gave_up_ = true;
      changed_.notify_all();
    }
    return done();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool gave_up_ = false;
  int arrived_ = 0;
};

// Declared after the pool, opens the gate as the test leaves, before the pool
// waits for its workers: a failed test ends instead of waiting for ever.
struct opened_at_exit {
  gate& g;
  ~opened_at_exit() { g.open(); }
};

// The tasks that ran, by number, in the order they ran, and on which thread.
struct run_log {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  }
};

struct logged_task {
  run_log* log;
  int number;
};

void log_run(void* data) {
  const logged_task& t = *static_cast<logged_task*>(data);
  std::lock_guard<std::mutex> lock(t.log->mutex);
  t.log->order.push_back(t.number);
  t.log->threads.push_back(std::this_thread::get_id());
}

// Tasks numbered from 0, each logged in `log` when it runs.
std::deque<logged_task> numbered_tasks(run_log& log, int count) {
  std::deque<logged_task> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back({&log, i});
  return tasks;
}

// A task that waits at `gate` before it ends.
struct gated_task {
  gate* g;
  std::atomic<bool> passed{false};
  std::atomic<bool> ended{false};
};

void wait_at_gate(void* data) {
  gated_task& t = *static_cast<gated_task*>(data);
  t.passed = t.g->pass();
  t.ended = true;
}

void count_one(void* data) { ++*static_cast<std::atomic<int>*>(data); }

TEST(worker_pool_threads, counts_the_caller_and_at_least_one_thread) {
  for (int threads : {-3, 0, 1}) EXPECT_EQ(vostrel::worker_pool(threads).threads(), 1) << threads;
  // Before any worker has started.
  EXPECT_EQ(vostrel::worker_pool(5).threads(), 5);
}

TEST(worker_pool_tasks, every_task_posted_runs_once_whatever_the_thread_count) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(500);
    std::atomic<int> total{0};
    struct counted {
      std::atomic<int>* runs;
      std::atomic<int>* total;
    };
    std::vector<counted> tasks;
    for (auto& r : runs) tasks.push_back({&r, &total});
    void (*count_both)(void*) = [](void* data) {
      const counted& c = *static_cast<counted*>(data);
      ++*c.runs;
      ++*c.total;
    };
    {
      vostrel::worker_pool pool(threads);
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i % 3 == 0) pool.post_first({count_both, &tasks[i]});
        else pool.post({count_both, &tasks[i]});
      }
      pool.help_until([&] { return total.load() == int(tasks.size()); });
    }
    // The pool is gone: no task ran twice, meanwhile or since.
    EXPECT_EQ(total.load(), int(tasks.size()));
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
  }
}

TEST(worker_pool_order, one_thread_runs_the_queue_in_order_on_the_caller_the_first_ones_first) {
  std::thread([] {}).join();  // a sanitizer's own thread starts with the second one
  const int before = process_threads();
  run_log log;
  std::deque<logged_task> tasks = numbered_tasks(log, 6);
  vostrel::worker_pool pool(1);
  pool.post({log_run, &tasks[0]});
  pool.post({log_run, &tasks[1]});
  pool.post_first({log_run, &tasks[2]});
  pool.post({log_run, &tasks[3]});
  pool.post_first({log_run, &tasks[4]});
  pool.post({log_run, &tasks[5]});
  // Nothing runs until the caller helps: the pool has no worker.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(process_threads(), before);
  pool.help_until([&] { return log.size() == tasks.size(); });
  EXPECT_EQ(log.order, (std::vector<int>{4, 2, 0, 1, 3, 5}));
  for (const std::thread::id& id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(process_threads(), before);
}

TEST(worker_pool_order, the_caller_takes_the_queue_in_order_while_every_worker_is_busy) {
  std::thread([] {}).join();
  const int before = process_threads();
  gate held;
  gated_task busy{&held};
  run_log log;
  std::deque<logged_task> tasks = numbered_tasks(log, 4);
  vostrel::worker_pool pool(2);
  opened_at_exit opener{held};
  // The one worker starts for the waiting task and stays at the gate with it.
  pool.post({wait_at_gate, &busy});
  ASSERT_TRUE(held.await_arrivals(1));
  EXPECT_EQ(process_threads(), before + 1);
  pool.post({log_run, &tasks[0]});
  pool.post_first({log_run, &tasks[1]});
  pool.post({log_run, &tasks[2]});
  pool.post_first({log_run, &tasks[3]});
  EXPECT_EQ(process_threads(), before + 1) << "no thread past the count";
  pool.help_until([&] { return log.size() == tasks.size(); });
  EXPECT_EQ(log.order, (std::vector<int>{3, 1, 0, 2}));
  for (const std::thread::id& id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(busy.ended.load());
  held.open();
  pool.help_until([&] { return busy.ended.load(); });
  EXPECT_TRUE(busy.passed.load());
}

TEST(worker_pool_help, a_caller_waiting_for_a_task_on_a_worker_wakes_when_it_ends) {
  gate held;
  gated_task busy{&held};
  vostrel::worker_pool pool(2);
  opened_at_exit opener{held};
  pool.post({wait_at_gate, &busy});
  ASSERT_TRUE(held.await_arrivals(1));
  // The gate opens while the caller waits, or before: either way the task
  // ends on the worker, with nothing left queued for the caller to run.
  std::thread opening([&] { held.open(); });
  pool.help_until([&] { return busy.ended.load(); });
  opening.join();
  EXPECT_TRUE(busy.passed.load());
}

TEST(worker_pool_help, waiting_stops_as_soon_as_it_is_done_and_runs_only_the_kind_asked_for) {
  vostrel::worker_pool pool(1);
  std::atomic<int> other{0};
  run_log log;
  std::deque<logged_task> tasks = numbered_tasks(log, 3);
  pool.post({count_one, &other});
  pool.post({log_run, &tasks[0]});
  pool.post({count_one, &other});
  pool.post({log_run, &tasks[1]});
  pool.post({log_run, &tasks[2]});
  // Done already: nothing runs.
  pool.help_until([] { return true; });
  pool.help_with_until(log_run, [] { return true; });
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(other.load(), 0);
  // Only the logged tasks, in their order, and only until two have run.
  pool.help_with_until(log_run, [&] { return log.size() == 2; });
  EXPECT_EQ(log.order, (std::vector<int>{0, 1}));
  EXPECT_EQ(other.load(), 0);
  // The rest, in the order they stand.
  pool.help_until([&] { return other.load() == 2 && log.size() == 3; });
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2}));
}

TEST(worker_pool_help, a_pool_ended_drops_the_tasks_still_queued) {
  std::atomic<int> ran{0};
  {
    vostrel::worker_pool pool(1);
    for (int i = 0; i < 3; ++i) pool.post({count_one, &ran});
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(worker_pool_start, workers_start_only_for_tasks_that_would_wait_and_never_past_the_count) {
  // A sanitizer's own thread starts with the process's second one.
  std::thread([] {}).join();
  const int before = process_threads();
  vostrel::worker_pool pool(8);
  EXPECT_EQ(pool.threads(), 8);
  EXPECT_EQ(process_threads(), before) << "a pool without tasks starts no thread";

  // One piece of work: the caller does it.
  int done = 0;
  vostrel::run_on_threads(pool, 1, [&](std::size_t) { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(process_threads(), before);

  // A task queued while none waits starts one worker, which may take it.
  std::atomic<int> ran{0};
  void (*count_run)(void*) = [](void* data) { ++*static_cast<std::atomic<int>*>(data); };
  pool.post({count_run, &ran});
  pool.help_until([&] { return ran.load() == 1; });
  EXPECT_EQ(process_threads(), before + 1);

  // Tasks that wait, more than the pool's count: each one queued while every
  // worker is busy starts another, up to the count with the caller, no more.
  struct held_tasks {
    std::atomic<bool> released{false};
    std::atomic<int> ran{0};
  } held;
  void (*wait_for_release)(void*) = [](void* data) {
    auto& tasks = *static_cast<held_tasks*>(data);
    while (!tasks.released.load()) std::this_thread::yield();
    ++tasks.ran;
  };
  for (int i = 0; i < 12; ++i) pool.post({wait_for_release, &held});
  EXPECT_EQ(process_threads(), before + 7);
  held.released = true;
  pool.help_until([&] { return held.ran.load() == 12; });
  EXPECT_EQ(process_threads(), before + 7);

  // Many pieces run on those workers, whatever their number.
  std::atomic<int> pieces{0};
  vostrel::run_on_threads(pool, 100, [&](std::size_t) { ++pieces; });
  EXPECT_EQ(pieces.load(), 100);
  EXPECT_EQ(process_threads(), before + 7);
}

TEST(worker_pool_start, a_task_queued_while_a_worker_waits_for_one_starts_no_other) {
#ifdef VOSTREL_THREAD_SANITIZED
  GTEST_SKIP() << "the sanitizer's own locks may put the worker to sleep elsewhere";
#else
  std::thread([] {}).join();
  const std::set<std::string> before = thread_ids();
  gate arrivals;
  arrivals.open();
  gated_task first{&arrivals}, second{&arrivals};
  vostrel::worker_pool pool(8);
  // The caller does not help: the worker started for the task runs it.
  pool.post({wait_at_gate, &first});
  ASSERT_TRUE(arrivals.await_arrivals(1));
  std::vector<std::string> started;
  for (const std::string& id : thread_ids())
    if (!before.count(id)) started.push_back(id);
  ASSERT_EQ(started.size(), 1u);
  // Past the gate, nothing else holds it up: once asleep, it waits for a task.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_state(started[0]) != 'S' && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_EQ(thread_state(started[0]), 'S') << "the worker never waited";
  pool.post({wait_at_gate, &second});
  ASSERT_TRUE(arrivals.await_arrivals(2));
  std::vector<std::string> now;
  for (const std::string& id : thread_ids())
    if (!before.count(id)) now.push_back(id);
  EXPECT_EQ(now, started) << "another worker started beside the waiting one";
#endif
}

TEST(worker_pool_pieces, every_piece_runs_once_and_all_have_ended_when_the_call_returns) {
  for (int threads : {1, 3, 8})
    for (std::size_t count : {0u, 1u, 2u, 8u, 100u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " pieces");
      vostrel::worker_pool pool(threads);
      std::vector<std::atomic<int>> ended(count);
      vostrel::run_on_threads(pool, count, [&](std::size_t i) { ++ended[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ended[i].load(), 1) << "piece " << i;
    }
}

TEST(worker_pool_pieces, as_many_pieces_as_threads_run_at_once_one_a_thread) {
  // Each piece waits until all four are under way: they can only end if the
  // caller and three workers each hold one.
  gate all_there;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::atomic<int> met{0};
  vostrel::worker_pool pool(4);
  opened_at_exit opener{all_there};
  vostrel::run_on_threads(pool, 4, [&](std::size_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    met += all_there.meet(4);
  });
  EXPECT_EQ(met.load(), 4);
  ASSERT_EQ(threads.size(), 4u);
  for (std::size_t i = 0; i < threads.size(); ++i)
    for (std::size_t j = i + 1; j < threads.size(); ++j) EXPECT_NE(threads[i], threads[j]);
  EXPECT_NE(std::find(threads.begin(), threads.end(), std::this_thread::get_id()), threads.end())
      << "the caller ran none";
}

TEST(worker_pool_pieces, the_caller_runs_pieces_in_order_and_no_other_task_meanwhile) {
  vostrel::worker_pool pool(1);
  std::atomic<int> other{0};
  pool.post({count_one, &other});
  std::vector<std::size_t> order;
  vostrel::run_on_threads(pool, 5, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(other.load(), 0);
  pool.help_until([&] { return other.load() == 1; });
}

}  // namespace
