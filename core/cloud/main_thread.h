#pragma once
// Hands work to the application's main thread. The host installs a poster (its
// run loop's dispatch); until it does, work waits in a process-wide queue that
// the main thread (or a test) runs with drain(). Tasks run in the order posted.
#include <cstddef>
#include <functional>

namespace flarepost {

struct MainThread {
  using Task = std::function<void()>;
  // Queues the task, or hands it to the installed poster.
  static void post(Task task);
  // Installs the host's poster; an empty function restores the queue.
  static void install(std::function<void(Task)> poster);
  // Runs the queued tasks, those posted meanwhile included, on the calling thread.
  static std::size_t drain();
};

}  // namespace flarepost
