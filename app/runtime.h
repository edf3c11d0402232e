// The process's asynchronous runtime: one I/O context driven by one worker thread per processor.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace hemlat::app {

// The number of processors available to the calling thread (its CPU affinity), at least 1.
unsigned available_processors();

class Runtime {
 public:
  // The process-wide runtime, started on first use. If its threads cannot be started, the
  // process ends abnormally after "Failed building the Runtime" and the reason on stderr.
  static Runtime& instance();

  boost::asio::io_context& context() { return context_; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace hemlat::app
