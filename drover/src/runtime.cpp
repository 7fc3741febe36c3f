/*
 * Starts worker threads that each mark themselves in a thread-local for on_worker and run the
 * shared I/O context. The work guard keeps run from returning on an empty queue; the destructor
 * drops the guard, stops the context and joins.
 */
#include "drover/src/runtime.h"

#include <algorithm>
#include <system_error>

namespace vireo_drover {

namespace {
thread_local const Runtime* tWorkerOf = nullptr;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(int workers) {
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(rt->io_.get_executor());
  try {
    for (int i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([self = rt.get()] {
        tWorkerOf = self;
        for (;;) {
          try {
            self->io_.run();
            // Returns only after the context is stopped.
            return;
          } catch (...) {
            // A task that throws must not end the worker; carry on serving the others.
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Dropping rt here runs its destructor, which stops and joins any workers already started.
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

bool Runtime::on_worker() const { return tWorkerOf == this; }

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace vireo_drover
