// Runs a function on a thread whose stack is small, so that recursion driven by input would
// overflow it: what a decoder may do to the stack is then bounded by a test, not by luck.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace testing_support {

// Calls `body` on a new thread with a stack of `bytes` and waits for it. False when the thread
// could not be started.
inline bool RunOnSmallStack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  bool started =
      pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace testing_support
