// A small pool of threads for blocking helper HTTPS requests, so that the node strand and the
// shared blocking pool never wait on the network. A request awaited from a coroutine runs on one
// of the pool's threads and the coroutine resumes on its own executor with the result.
//
// Lifetime: the pool outlives every request awaited on it; destroying it waits for the running
// requests (each is bounded by its time limits).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/base/https_client.h"

namespace halvo::p2p {

inline constexpr std::size_t kHttpsPoolThreads = 2;

class HttpsPool {
 public:
  explicit HttpsPool(std::size_t threads = kHttpsPoolThreads) : pool_(threads) {}
  HttpsPool(const HttpsPool&) = delete;
  HttpsPool& operator=(const HttpsPool&) = delete;
  ~HttpsPool() { pool_.join(); }

  // Runs `work` (a blocking call) on the pool; resumes the awaiting coroutine on its executor.
  template <class Work>
  auto run(Work work) -> boost::asio::awaitable<decltype(work())> {
    using R = decltype(work());
    auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> {
      co_return work();
    };
    // A named local: GCC 12 mishandles a temporary in a full-expression holding co_await.
    auto running =
        boost::asio::co_spawn(pool_.get_executor(), std::move(job), boost::asio::use_awaitable);
    co_return co_await std::move(running);
  }

  boost::asio::awaitable<core::Result<HttpsAnswer>> post_json(std::string url, std::string body,
                                                              HttpsSettings settings) {
    auto call = [url = std::move(url), body = std::move(body), settings = std::move(settings)] {
      return https_post_json(url, body, settings);
    };
    auto answer = co_await run(std::move(call));
    co_return answer;
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace halvo::p2p
