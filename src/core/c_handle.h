// Ownership of a C library's handle: a std::unique_ptr whose deleter calls that library's free
// function. The function is a template argument, so core names no C library itself and every
// handle type gets its own empty deleter (the pointer stays one word).
#pragma once

#include <memory>

namespace halvo::core {

template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// `CHandle<zip_t, zip_discard> archive(zip_open(...));` frees the handle on every way out.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace halvo::core
