#pragma once
// The hub's asynchronous runtime: one I/O context served by worker threads.
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drover/src/asio.h"

namespace vireo_drover {

class Runtime {
 public:
  static constexpr int kWorkers = 2;

  // Starts the workers; fails when a thread cannot be created.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(int workers = kWorkers);
  // Stops the workers, then frees every task still pending (their sockets close).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // True on one of this runtime's worker threads.
  bool on_worker() const;

 private:
  Runtime() = default;
  asio::io_context io_{kWorkers};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace vireo_drover
