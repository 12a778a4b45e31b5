// FunctionRef: a non-owning reference to a callable, cheap to pass by value. It is
// for parameters that are called during the call they are passed to (a row visitor);
// the referenced callable must outlive every use of the reference.
//
// Thread-safety: as safe as calling the referenced callable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace core {

template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
        }) {}
  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace core
