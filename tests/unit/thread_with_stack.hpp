// Running a test's code on a thread whose stack has a size of the test's
// choosing (std::thread has no say in it).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

// Runs `body` on a new thread with a stack of `size` bytes and waits for its
// end. False when the thread could not be started.
inline bool run_on_thread_with_stack(std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attributes, size) == 0 &&
                       ::pthread_create(
                           &thread, &attributes,
                           [](void* function) -> void* {
                             (*static_cast<const std::function<void()>*>(function))();
                             return nullptr;
                           },
                           const_cast<std::function<void()>*>(&body)) == 0;
  (void)::pthread_attr_destroy(&attributes);
  if (started) {
    (void)::pthread_join(thread, nullptr);
  }
  return started;
}
