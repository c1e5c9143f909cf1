#pragma once

// Pieces every part of the HTTP server uses: the Asio types it is built on,
// steady-clock ticks for deadlines, and the error-log and Date helpers.
// Everything here is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "http/handler.hpp"

namespace http::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<Protocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<Protocol, Executor>;
using Clock = std::chrono::steady_clock;

// Deadlines are kept as steady-clock ticks in one atomic integer.
inline std::int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }
inline std::int64_t Ticks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d).count();
}
inline std::int64_t TicksAfter(std::chrono::milliseconds d) { return NowTicks() + Ticks(d); }

// Writes `line` to `log`; a log that throws falls back to standard error, so
// that reporting a problem never becomes one.
void LogTo(const ErrorLog& log, std::string_view line) noexcept;

// What an exception caught at the top of a thread or task says.
std::string ExceptionText(std::exception_ptr e);

// CPUs this process may run on (its affinity mask), at least one; the
// hardware's count when the mask cannot be read.
std::size_t UsableCpus();

// The Date field for now, formatted once per second per thread. The
// reference stays valid on the calling thread until its next call.
const std::string& DateNow();

// `text` with its first letter lower-cased (system error texts start with a
// capital; ours do not).
std::string LowerFirst(std::string text);

}  // namespace http::internal
