#include "desktop/file_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace desktop::file_digest {

namespace {

std::system_error os_error(const char* what) { return {errno, std::generic_category(), what}; }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

kelo::Result<std::array<std::uint8_t, 32>, std::system_error> sha256_of_file(
    const std::filesystem::path& path) {
  // One open, and every question asked of what it opened: a path swapped
  // between a check and the open cannot change what is read. Non-blocking
  // so that a FIFO in the path's place is refused, not waited on.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return kelo::err(os_error("open"));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return kelo::err(os_error("stat"));
  if (!S_ISREG(st.st_mode))
    return kelo::err(std::system_error(std::make_error_code(std::errc::invalid_argument), kNotARegularFile));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return kelo::err(std::system_error(std::make_error_code(std::errc::not_enough_memory), "sha256"));
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelo::err(os_error("read"));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

}  // namespace desktop::file_digest
