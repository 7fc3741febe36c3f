#pragma once
// The one way the tests pull in Boost.Asio and Beast. Boost 1.74's awaitable.hpp
// uses std::exchange without including <utility>, which g++ 12 in C++23 mode rejects.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
