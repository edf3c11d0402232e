#include "runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sched.h>

namespace hemlat::app {

unsigned available_processors() {
  // The processors this thread may run on (taskset, container CPU sets), which can be fewer
  // than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime() : work_(boost::asio::make_work_guard(context_)) {
  const unsigned n = available_processors();
  try {
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
}

Runtime& Runtime::instance() {
  static Runtime runtime;
  return runtime;
}

}  // namespace hemlat::app
