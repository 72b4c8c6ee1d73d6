// A run's threads: the calling thread and up to `threads` - 1 workers, taking
// tasks from one queue. The caller takes part while it waits, so one thread
// (no worker) runs every task itself, in order. A run has one pool, made with
// the run (its size from -j); a part that wants fewer threads limits it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel {

// The most threads a run uses, whatever the machine has.
constexpr int max_threads = 64;

// The CPUs the process may run on (sched_getaffinity), at least 1, at most max_threads.
int available_cpus();

class worker_pool {
 public:
  struct task {
    void (*run)(void* data);
    void* data;
  };

  // A pool of up to `threads` - 1 workers, started one at a time when a task
  // is queued that no idle worker can take: a small job that queues little
  // starts few threads, or none. Fewer when the system gives no more (the
  // same tasks then run on fewer threads). Workers get no signals that end
  // the run: those reach the calling thread, which removes the outputs.
  explicit worker_pool(int threads);
  // Waits for the tasks under way, drops those queued, ends the workers.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // The threads that may take tasks, the caller's among them (whether or not
  // the workers have started yet), within the limit set now.
  int threads() const {
    return std::min(threads_.load(std::memory_order_relaxed), limit_.load(std::memory_order_relaxed));
  }

  // Queues `t` last, or first: what the caller waits for goes first.
  void post(task t);
  void post_first(task t);

  // Runs queued tasks on the calling thread until `done()` holds; `done` is
  // checked under the queue's lock after every task that ends.
  template <class Done>
  void help_until(const Done& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (!queue_.empty()) {
        run_front(lock);
        continue;
      }
      ended_.wait(lock);
    }
  }

  // The same, running only queued tasks of `kind`: a caller that must go on
  // with its own work as soon as `done()` holds takes on nothing longer.
  template <class Done>
  void help_with_until(void (*kind)(void*), const Done& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (run_first_of(kind, lock)) continue;
      ended_.wait(lock);
    }
  }

 private:
  friend class pool_limit;
  void set_limit(int threads);
  void work();
  bool run_first_of(void (*kind)(void*), std::unique_lock<std::mutex>& lock);
  void run_front(std::unique_lock<std::mutex>& lock);
  void start_worker_if_waiting();

  std::mutex mutex_;
  // Workers wait for a task; callers in help_until for a task queued or ended.
  std::condition_variable queued_;
  std::condition_variable ended_;
  std::deque<task> queue_;
  bool stopping_ = false;
  std::atomic<int> threads_{1};
  // While a pool_limit holds, no more than limit_ threads run tasks.
  std::atomic<int> limit_{max_threads};
  int idle_ = 0;  // workers waiting for a task
  int busy_ = 0;  // workers running one
  std::vector<std::thread> workers_;
};

// While it exists, the pool runs tasks on at most `threads` threads, the
// caller's among them, as a pool of that size would (what asks threads()
// sees that number): one part of the run, frames read in order for one, takes
// fewer threads of the run's pool. Limits nest; each gives back the one before.
class pool_limit {
 public:
  pool_limit(worker_pool& pool, int threads);
  ~pool_limit();
  pool_limit(const pool_limit&) = delete;
  pool_limit& operator=(const pool_limit&) = delete;

 private:
  worker_pool& pool_;
  int previous_;
};

// Runs `work(i)` for every i below `count` on the pool's threads, the
// caller's among them, and returns when every one has ended. The caller
// helps with nothing else meanwhile.
template <class Work>
void run_on_threads(worker_pool& pool, std::size_t count, const Work& work) {
  struct shared {
    const Work* work;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<int> helpers_left{0};
  };
  shared jobs{&work, count};
  void (*run)(void*) = [](void* data) {
    shared& s = *static_cast<shared*>(data);
    for (std::size_t i = s.next++; i < s.count; i = s.next++) (*s.work)(i);
    --s.helpers_left;
  };
  const int helpers = int(std::min<std::size_t>(count, std::size_t(pool.threads())));
  jobs.helpers_left = helpers;
  for (int h = 1; h < helpers; ++h) pool.post_first({run, &jobs});
  if (helpers > 0) run(&jobs);
  // Each helper holds `jobs` until it ends, even one that found nothing left.
  pool.help_with_until(run, [&jobs] { return jobs.helpers_left.load() == 0; });
}

}  // namespace vostrel
