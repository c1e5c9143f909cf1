/*
 * Opens listening sockets and hands each one over as a Listener that owns the descriptor. The TCP
 * path splits the address, resolves it, picks one candidate, then creates, binds and listens on
 * it, and reads the bound address back so that a port picked by the kernel is reported. The Unix
 * path is separate calls, made in the order RemoveStaleSocket, ListenUnix, SetSocketPermissions,
 * since the bind needs a free path and the chmod needs the file that the bind creates.
 */
#include "http/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "http/url.hpp"
#include "strings/number.hpp"
#include "strings/strings.hpp"

namespace http {
namespace {

std::string SockaddrText(const sockaddr* sa, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
    return JoinHostPort(buf, std::to_string(*port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  *port = ntohs(in6->sin6_port);
  return JoinHostPort(buf, std::to_string(*port));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), network_(other.network_), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would leak once fd_ is overwritten. The self
    // check above keeps a self-move from closing the socket it is meant to keep.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = other.network_;
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, including the destructor's, do nothing. Without it the same number
    // could be closed again after the kernel had given it to another file.
    fd_ = -1;
  }
}

errors::Result<Listener> ListenTCP(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return errors::Fail(errors::Wrap("listen tcp", split.error()));
  const auto& [host, port_text] = *split;
  std::uint16_t port = 0;
  // An empty port text leaves 0, so the kernel picks the port just as for an explicit "0".
  if (!port_text.empty()) {
    const auto parsed = strings::ParseDecimal<std::uint16_t>(port_text);
    if (!parsed) return errors::Fail(errors::Errorf("listen tcp: address {}: invalid port", address));
    port = *parsed;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE turns a null host into the wildcard address and has no effect on a named one.
  // AI_NUMERICSERV skips the service-name lookup, as the port is already digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &raw); rc != 0) {
    // For this code alone the cause is in errno; the others are described by gai_strerror.
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      return errors::Fail(errors::FromErrno(fmt::format("listen tcp: lookup {}", host), err));
    }
    std::string why = ::gai_strerror(rc);
    if (!why.empty()) why[0] = strings::ToLowerAscii(why[0]);
    return errors::Fail(errors::Errorf("listen tcp: lookup {}: {}", host, why));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  // Every interface: one IPv6 socket that also takes IPv4 where possible.
  // A named host: its first IPv4 address if it has one.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // No entry of the wanted family: "[::1]" has no IPv4 address, so its IPv6 entry, the first in
  // the list, is used.
  if (pick == nullptr) pick = list.get();

  auto attempt = [&](const addrinfo* ai) -> errors::Result<Listener> {
    int pick_port = 0;
    const std::string where = SockaddrText(ai->ai_addr, &pick_port);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      return errors::Fail(errors::FromErrno(fmt::format("listen tcp {}: socket", where), err));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY has to be cleared before bind to take effect, and the system default may have it
    // on. A named IPv6 host keeps that default.
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(fmt::format("listen tcp {}: bind", where), err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return errors::Fail(errors::FromErrno(fmt::format("listen tcp {}: listen", where), err));
    }
    // After a request for port 0, ai_addr still says 0; the port really assigned is known only
    // from the bound socket.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int bound_port = 0;
    std::string text = SockaddrText(reinterpret_cast<sockaddr*>(&bound), &bound_port);
    return Listener(fd, Listener::Network::kTCP, std::move(text), bound_port);
  };

  auto result = attempt(pick);
  if (!result && host.empty()) {
    // No IPv6 on this machine: fall back to IPv4 only.
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) return attempt(ai);
    }
  }
  // A failure gets here when the host was named or the list has no IPv4 entry, and the first
  // attempt's error is then the one reported.
  return result;
}

errors::Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link that points to a socket is refused below
  // instead of being removed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    const int err = errno;
    return errors::Fail(errors::FromErrno(fmt::format("remove {}", path), err));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return errors::Fail(errors::Errorf("remove {}: file exists and is not a socket", path));
  }
  // ENOENT here means the file vanished after the lstat, which is the wanted outcome.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return errors::Fail(errors::FromErrno(fmt::format("remove {}", path), err));
  }
  return errors::Ok();
}

errors::Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path would bind an anonymous (abstract) address nobody can name.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return errors::Fail(errors::FromErrno(fmt::format("listen unix {}: bind", path), EINVAL));
  }
  // The length check above leaves room for at least one byte after the path, and addr starts
  // zeroed, so the path ends in a NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return errors::Fail(errors::FromErrno(fmt::format("listen unix {}: socket", path), err));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(errors::FromErrno(fmt::format("listen unix {}: bind", path), err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(errors::FromErrno(fmt::format("listen unix {}: listen", path), err));
  }
  return Listener(fd, Listener::Network::kUnix, path, 0);
}

errors::Status SetSocketPermissions(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    return errors::Fail(errors::FromErrno(fmt::format("chmod {}", path), err));
  }
  return errors::Ok();
}

}  // namespace http
