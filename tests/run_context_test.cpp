// A run's one worker pool under the limits its parts set, and the run context
// that makes it.
#include "os/run_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Starts the pool's workers: tasks that wait until every thread runs one.
void start_every_worker(vostrel::worker_pool& pool) {
  std::atomic<int> running{0};
  const int threads = pool.threads();
  vostrel::run_on_threads(pool, std::size_t(threads), [&](std::size_t) {
    ++running;
    while (running.load() < pool.threads()) std::this_thread::yield();
  });
  ASSERT_EQ(running.load(), threads);
}

// Of `count` tasks posted to the pool while the caller helps: the threads
// that ran them, and the most that ran at once.
struct posted_run {
  std::set<std::thread::id> ids;
  int most_at_once = 0;
};

posted_run run_posted(vostrel::worker_pool& pool, int count) {
  struct shared {
    std::mutex lock;
    posted_run run;
    int running = 0;
    std::atomic<int> ended{0};
  } ran;
  void (*record)(void*) = [](void* data) {
    auto& s = *static_cast<shared*>(data);
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.run.ids.insert(std::this_thread::get_id());
      s.run.most_at_once = std::max(s.run.most_at_once, ++s.running);
    }
    // Long enough for another thread to take the next task meanwhile.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> hold(s.lock);
      --s.running;
    }
    ++s.ended;
  };
  for (int i = 0; i < count; ++i) pool.post({record, &ran});
  pool.help_until([&] { return ran.ended.load() == count; });
  return ran.run;
}

TEST(pool_limit, runs_tasks_on_no_more_threads_than_it_allows_and_gives_the_pool_back) {
  vostrel::worker_pool pool(4);
  start_every_worker(pool);
  const int threads = pool.threads();
  {
    vostrel::pool_limit one(pool, 1);
    EXPECT_EQ(pool.threads(), 1);
    // Started workers wait: every task runs on the caller, in order.
    const std::set<std::thread::id> ids = run_posted(pool, 64).ids;
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    {
      vostrel::pool_limit more(pool, 3);
      EXPECT_EQ(pool.threads(), 1) << "an inner limit widened the outer one";
    }
    EXPECT_EQ(pool.threads(), 1);
  }
  EXPECT_EQ(pool.threads(), threads);
  {
    vostrel::pool_limit two(pool, 2);
    EXPECT_EQ(pool.threads(), std::min(2, threads));
    EXPECT_LE(run_posted(pool, 64).most_at_once, 2);
  }
  EXPECT_EQ(pool.threads(), threads);
}

TEST(run_context, makes_the_pool_of_the_runs_threads_and_records_its_failures) {
  ::testing::internal::CaptureStdout();
  vostrel::failure_line first;
  {
    vostrel::run_context context({"vostrel", false, 0}, 3);
    EXPECT_EQ(context.pool.threads(), 3);
    EXPECT_FALSE(context.failure.failed());
    vostrel::say_failure(vostrel::failure_line::strip_too_wide);
    first = context.failure.first();
  }
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "strip is too wide\n");
  EXPECT_EQ(first, vostrel::failure_line::strip_too_wide);
}

}  // namespace
