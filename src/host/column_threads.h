// The threads of the front end's per-column routines: columns handed out
// one at a time from a shared counter, the calling thread working among
// the others. Every column is computed whole by one thread, so the result
// does not depend on the number of threads.
#ifndef NORVO_HOST_COLUMN_THREADS_H
#define NORVO_HOST_COLUMN_THREADS_H

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace norvo {

// work(c, slot) for every column c in [0, n), on up to `threads` threads;
// slot (in [0, threads)) numbers the thread, for its scratch. `work` must
// neither throw nor touch the R API. A thread that cannot be started
// leaves its columns to the others; all are joined before the return.
template <class Work>
void forEachColumn(int n, int threads, Work work) {
  std::atomic<int> next{0};
  auto loop = [&next, n, &work](int slot) {
    for (int c = next.fetch_add(1); c < n; c = next.fetch_add(1)) work(c, slot);
  };
  struct Joined {
    std::vector<std::thread> pool;
    ~Joined() {
      for (std::thread& t : pool)
        if (t.joinable()) t.join();
    }
  } joined;
  const int extra = std::min(threads, n) - 1;
  for (int slot = 1; slot <= extra; ++slot) {
    try {
      joined.pool.emplace_back(loop, slot);
    } catch (...) {
      break;
    }
  }
  loop(0);
}

}  // namespace norvo

#endif
