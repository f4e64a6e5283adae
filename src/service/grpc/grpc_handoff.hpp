#pragma once

// gRPC runs a reaction only after the operation that started it, and every
// reaction after the reactor was created; an alarm's callback after it was
// set. It orders them through its own synchronisation, which a thread
// sanitizer cannot see in the uninstrumented library, so that every hand-over
// of a reactor between gRPC's threads would read as a data race. These marks
// state the order on the object handed over: `handing_to_grpc` right before
// an operation is started, `back_from_grpc` first thing in its reaction.
// They cost nothing outside a ThreadSanitizer build.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

#include <functional>
#include <utility>

namespace kestrune::service {

inline void handing_to_grpc([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void back_from_grpc([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

// An alarm callback that marks itself handed over when made and taken back
// when run: the mark is on the stored callback, whose address the call
// knows without reading anything another thread wrote.
template <class Callback>
std::function<void(bool)> alarm_callback(Callback callback) {
  struct Marked {
    Callback callback;
    void operator()(bool ok) {
      back_from_grpc(this);
      callback(ok);
    }
  };
  std::function<void(bool)> marked(Marked{std::move(callback)});
  handing_to_grpc(marked.template target<Marked>());
  return marked;
}

}  // namespace kestrune::service
