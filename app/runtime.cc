#include "runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace hemlat::app {

Runtime::Runtime() : work_(boost::asio::make_work_guard(context_)) {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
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
