#pragma once
// The one way platform/ sources pull in Boost.Asio and Boost.Beast. Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>, which g++ 12 in
// C++23 mode rejects. Include this only from .cpp files.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace platform::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
}  // namespace platform::net
