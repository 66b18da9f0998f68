// A VaultIo that forwards to another and ends the process (exit status 42)
// just before one chosen call, as a crash at that point would: for crash
// tests run in a forked child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "kelo_format/testing/fake_vault_io.hpp"

namespace crashing_io {

inline constexpr int kCrashStatus = 42;

// Waits for a forked child of a crash test: 0 when it ran to the end,
// kCrashStatus when it was ended at the chosen call, -1 when it died
// another way.
inline int wait_for_child(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class CrashingIo : public kelo_format::testing::FaultyVaultIo {
 public:
  using Op = kelo_format::testing::Op;
  // Asked before every write, rename and removal; true ends the process.
  CrashingIo(const kelo_format::VaultIo& inner, std::function<bool(Op, const std::filesystem::path&)> crash_before)
      : FaultyVaultIo(inner), crash_before_(std::move(crash_before)) {}
  kelo_format::IoResult<void> write(const std::filesystem::path& p, kelo_format::Bytes b,
                                    kelo_format::WriteOptions o) const override {
    if (crash_before_(Op::Write, p)) ::_exit(kCrashStatus);
    return FaultyVaultIo::write(p, std::move(b), o);
  }
  kelo_format::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    if (crash_before_(Op::Rename, from)) ::_exit(kCrashStatus);
    return FaultyVaultIo::rename(from, to);
  }
  kelo_format::IoResult<void> remove_file(const std::filesystem::path& p) const override {
    if (crash_before_(Op::RemoveFile, p)) ::_exit(kCrashStatus);
    return FaultyVaultIo::remove_file(p);
  }

 private:
  std::function<bool(Op, const std::filesystem::path&)> crash_before_;
};

}  // namespace crashing_io
