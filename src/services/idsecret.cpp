#include "services/idsecret.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace services {
namespace {

// getrandom(2) on the kernel's urandom pool: never blocks once the pool is
// initialised, and large requests may come back short, hence the loop.
errors::Result<std::size_t> ReadSystemRandom(unsigned char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buffer + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::New(std::strerror(errno)));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

namespace detail {

errors::Result<std::string> GenerateRandomHexFrom(RandomSource source, std::size_t n) {
  std::vector<unsigned char> bytes(n);
  ERR_ASSIGN_OR_RETURN(const std::size_t got, source(bytes.data(), n), "failed to read from random generator");
  if (got < n) {
    return errors::Fail(errors::Errorf("failed to read from random generator ({}/{})", got, n));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (const unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

}  // namespace detail

errors::Result<std::string> GenerateRandomHex(std::size_t n) {
  return detail::GenerateRandomHexFrom(&ReadSystemRandom, n);
}

}  // namespace services
