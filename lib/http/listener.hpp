#pragma once

// Listening sockets: TCP on "host:port" and Unix stream sockets.
//
// A Listener owns its descriptor and closes it when destroyed. The socket
// listens from the moment the Listener exists, so connections made before
// serving starts wait in the kernel's backlog.

#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace http {

class Listener {
 public:
  enum class Network { kTCP, kUnix };

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  [[nodiscard]] Network network() const { return network_; }
  // The bound address: "127.0.0.1:41234", "[::]:5000", or the socket path.
  [[nodiscard]] const std::string& Addr() const { return addr_; }
  // The bound TCP port (the one picked when port 0 was asked); 0 for Unix.
  [[nodiscard]] int Port() const { return port_; }
  // The descriptor, still owned by the Listener; -1 once closed.
  [[nodiscard]] int NativeHandle() const { return fd_; }
  // Closes the socket; a no-op when already closed.
  void Close();

 private:
  friend errors::Result<Listener> ListenTCP(std::string_view address);
  friend errors::Result<Listener> ListenUnix(const std::string& path);
  Listener(int fd, Network network, std::string addr, int port)
      : fd_(fd), network_(network), addr_(std::move(addr)), port_(port) {}

  int fd_ = -1;
  Network network_ = Network::kTCP;
  std::string addr_;
  int port_ = 0;
};

// Listens on TCP at "host:port": the host may be an IPv4 address, an IPv6
// address in brackets ("[::1]:8080"), a name (its first address is used,
// IPv4 preferred) or empty (every interface, IPv6 and IPv4 where the system
// allows); port 0 picks a free port. Errors read like
// "listen tcp: address ::1:80: too many colons in address" or
// "listen tcp 127.0.0.1:80: bind: permission denied".
[[nodiscard]] errors::Result<Listener> ListenTCP(std::string_view address);

// The three steps of opening a Unix socket, kept apart so that a caller can
// report each failure in its own words:
//
// Removes a socket file left at `path` by an earlier process. Succeeds when
// nothing is there; refuses to remove anything that is not a socket
// ("remove /p: file exists and is not a socket"); other failures read like
// "remove /p: permission denied".
[[nodiscard]] errors::Status RemoveStaleSocket(const std::string& path);
// Binds a Unix stream socket at `path` and listens. Errors read like
// "listen unix /p: bind: address already in use".
[[nodiscard]] errors::Result<Listener> ListenUnix(const std::string& path);
// chmod(path, mode); errors read like "chmod /p: operation not permitted".
[[nodiscard]] errors::Status SetSocketPermissions(const std::string& path, unsigned mode = 0777);

}  // namespace http
