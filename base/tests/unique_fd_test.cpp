#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kelo/unique_fd.hpp"

namespace unique_fd_test {

using kelo::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh descriptor to own; each test closes what it leaves unowned.
int open_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhenDroppedAndNotWhenReleased) {
  const int a = open_fd();
  { const UniqueFd held(a); }
  EXPECT_FALSE(is_open(a));

  const int b = open_fd();
  {
    UniqueFd held(b);
    EXPECT_EQ(held.release(), b);
    EXPECT_FALSE(held.valid());
  }
  EXPECT_TRUE(is_open(b));
  ::close(b);
}

TEST(UniqueFd, MovesOwnershipOnce) {
  const int a = open_fd();
  const int b = open_fd();
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), a);

  // The target's own descriptor goes; the moved one stays open.
  UniqueFd third(b);
  third = std::move(second);
  EXPECT_FALSE(is_open(b));
  EXPECT_TRUE(is_open(a));
  EXPECT_EQ(third.get(), a);

  auto& same = third;
  third = std::move(same);
  EXPECT_TRUE(is_open(a));
  EXPECT_EQ(third.get(), a);
}

TEST(UniqueFd, ResetClosesTheOldAndReportsTheClose) {
  UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get(), -1);
  EXPECT_EQ(empty.reset(), 0);

  const int a = open_fd();
  const int b = open_fd();
  UniqueFd held(a);
  EXPECT_EQ(held.reset(b), 0);
  EXPECT_FALSE(is_open(a));
  EXPECT_TRUE(held.valid());
  EXPECT_EQ(held.reset(), 0);
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(held);

  // A number that was never open: the close's failure comes back.
  const int c = open_fd();
  ::close(c);
  UniqueFd stale(c);
  errno = 0;
  EXPECT_EQ(stale.reset(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace unique_fd_test
