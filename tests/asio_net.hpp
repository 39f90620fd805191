// The Asio the tests of subprocess/asio.hpp run over: standalone, or
// Boost.Asio where SUBPROCESS_ASIO_BOOST is defined.
#ifndef SUBPROCESS_TESTS_ASIO_NET_HPP
#define SUBPROCESS_TESTS_ASIO_NET_HPP

#include <subprocess/asio.hpp>

#if defined(SUBPROCESS_ASIO_BOOST)
namespace net = boost::asio;
using error_code = boost::system::error_code;
#else
namespace net = asio;
using error_code = asio::error_code;
#endif

#endif
