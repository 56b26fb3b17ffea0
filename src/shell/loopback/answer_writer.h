// Writing a scheme answer to an HTTP connection of a loopback server. An answer whose body goes
// on past the bytes in hand (a whole attachment) is sent piece by piece: each piece is read on
// the given executor, off the server's thread, and written before the next one is read, so an
// answer never holds more than the bytes in hand and one piece, however large the file and
// however slowly the client reads.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "shell/shell.h"

namespace halvo::shell::detail {

using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// An HTTP answer and the part of its body still to be read (none: the body is all in hand).
struct StreamedAnswer {
  HttpAnswer head;
  std::shared_ptr<const SchemeBodyRest> rest;
};

// Moves the scheme answer's body into `res` with the whole body's Content-Length and gives back
// the rest to send after it; a HEAD request keeps the length and sends no body. A rest that does
// not start where the bytes in hand end becomes an empty 500, as its length would be wrong.
[[nodiscard]] std::shared_ptr<const SchemeBodyRest> take_scheme_body(HttpAnswer& res,
                                                                     SchemeResponse& answer,
                                                                     bool head_only);

// Sends `answer.head` as it is, then its rest. A piece that cannot be read ends the body short,
// so the client sees fewer bytes than announced rather than other bytes, and the connection must
// close. Returns whether the connection may carry another request.
[[nodiscard]] boost::asio::awaitable<bool> write_streamed_answer(
    boost::beast::tcp_stream& stream, StreamedAnswer& answer, boost::asio::any_io_executor reads);

}  // namespace halvo::shell::detail
