// The propagation macros of the libp2p stack. The error type itself is address::Error, which
// the stack names libp2p::Error (libp2p/address.h).
#pragma once

#include <expected>
#include <utility>

#include "libp2p/address.h"

// Propagates the error of an Expected-returning expression; yields nothing on success.
#define HALVO_LIBP2P_TRY(expr)                                      \
  do {                                                              \
    if (auto halvo_libp2p_try_ = (expr); !halvo_libp2p_try_) {      \
      return std::unexpected(std::move(halvo_libp2p_try_).error()); \
    }                                                               \
  } while (false)

// The same inside a coroutine.
#define HALVO_LIBP2P_CO_TRY(expr)                                      \
  do {                                                                 \
    if (auto halvo_libp2p_try_ = (expr); !halvo_libp2p_try_) {         \
      co_return std::unexpected(std::move(halvo_libp2p_try_).error()); \
    }                                                                  \
  } while (false)
