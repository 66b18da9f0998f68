// A NoteLister that records every call and answers what the test set, a
// client's connect and a scoped environment, for the bridge's tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "desktop/cli_bridge/dispatch.hpp"

namespace cli_bridge_fake {

namespace cb = desktop::cli_bridge;

// Stands in for the bridge's note operations, so a test can check what a request turned into and
// choose the answer it gets. Each operation first records its name and arguments under the mutex,
// then answers from the public fields, so a call that is answered with a failure is recorded too.
// The free helpers beside it connect a client to a Unix socket, wait for a condition to come true,
// and swap environment variables for the length of a scope.
class RecordingLister final : public cb::NoteLister {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
    // Filled by mcp_call alone; the other operations leave it default-constructed.
    protocol::json_tree::JsonValue arguments{};
  };

  // Returns a copy taken under the lock, so a test can go through it while other threads still add
  // calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu);
    return calls_;
  }

  kelo::Result<std::vector<std::string>, cb::Failure> list_notes() override {
    add({"list_notes", {}});
    // A set failure wins over the ids, and stays in force for later calls until the test resets
    // it.
    return fail ? kelo::Result<std::vector<std::string>, cb::Failure>(kelo::err(*fail)) : ids;
  }
  kelo::Result<std::vector<std::string>, cb::Failure> list_notes_in(const std::string& folder) override {
    add({"list_notes_in", {folder}});
    return fail ? kelo::Result<std::vector<std::string>, cb::Failure>(kelo::err(*fail)) : ids;
  }
  kelo::Result<std::string, cb::Failure> show_note(const std::string& id) override {
    add({"show_note", {id}});
    if (fail) return kelo::err(*fail);
    return text;
  }
  kelo::Result<std::vector<cb::SearchHit>, cb::Failure> search_notes(const std::string& query) override {
    add({"search_notes", {query}});
    if (fail) return kelo::err(*fail);
    return hits;
  }
  kelo::Result<std::string, cb::Failure> create_note(const std::string& body,
                                                     const std::optional<std::string>& folder) override {
    // The prefix keeps an empty folder apart from a missing one: "Work" is recorded as
    // "folder:Work", "" as "folder:", and none as "no folder".
    add({"create_note", {body, folder ? "folder:" + *folder : "no folder"}});
    if (fail) return kelo::err(*fail);
    return text;
  }
  kelo::Result<cb::PeriodNote, cb::Failure> period(const std::string& name) override {
    add({"period", {name}});
    if (fail) return kelo::err(*fail);
    return cb::PeriodNote{text, flag};
  }
  kelo::Result<bool, cb::Failure> period_append(const std::string& name, const std::string& line) override {
    add({"period_append", {name, line}});
    if (fail) return kelo::err(*fail);
    return flag;
  }
  cb::OpenOutcome open_plain_file(const std::string& path) override {
    add({"open_plain_file", {path}});
    // Does not look at `fail`: a refusal has to be set in `open` itself, just as mcp_call answers
    // only from `mcp`.
    return open;
  }
  cb::McpCallOutcome mcp_call(cb::McpCallRequest request) override {
    add({"mcp_call", {request.connection, request.tool}, request.arguments});
    return mcp;
  }

  // What the operations answer.
  std::optional<cb::Failure> fail;
  std::vector<std::string> ids;
  std::string text;
  std::vector<cb::SearchHit> hits;
  bool flag = false;
  cb::OpenOutcome open = cb::OpenOutcome::Opened;
  // Starts as a failure, so a test that expects a tool call to succeed must set it first.
  cb::McpCallOutcome mcp = cb::McpCallFailure::Internal;

 private:
  void add(Call c) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(c));
  }
  // Mutable because the const calls() locks it too; it guards calls_, not the answer fields above.
  mutable std::mutex mu;
  std::vector<Call> calls_;
};

// A client's connection to the socket at `path`; -1 with errno on failure.
inline int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may overwrite errno, so connect's reason is kept across it.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Polls `pred` every 5 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets (or unsets, for none) environment variables, and puts the old
// values back when it goes; made before any thread of the test starts.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before set() runs, since setenv may invalidate getenv's pointer.
      // An unset variable is saved as nullopt, so it is later unset again and not left as an empty
      // string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // A copy would put the old values back a second time, when it goes.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace cli_bridge_fake
