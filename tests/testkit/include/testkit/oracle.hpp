// Runs a node script of tests/oracles (public reference implementations of
// primitives and formats) and hands back what it printed, so a test can
// compare the oracle's answer with ours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct OracleRun {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The tests/oracles directory of the source tree.
std::string oracles_dir();

// Runs `node <oracles_dir>/<script> <args>` with `input` on standard input.
OracleRun run_oracle(std::string_view script, std::string_view input = {},
                     std::string_view args = {});

// The independent backup container reader (backup_container.py, run by
// python3): its verdict ("ok" or the first broken rule's name), then one
// "path<TAB>size<TAB>sha256" line per member; with `unpack_to`, the members'
// bytes are written below that directory.
std::vector<std::string> read_backup_with_oracle(std::string_view container, std::string_view unpack_to = {});
// The same script's writer: every file below `src_dir` as a member of a new
// container at `container`; `flags` ("--magic KLB5", "--version 2",
// "--damage PATH") make it foreign or damaged. False when it failed.
bool write_backup_with_oracle(std::string_view container, std::string_view src_dir, std::string_view flags = {});

// Adds a test failure (and returns false) when node or the installed oracle
// packages are missing: the set-up script installs them, so their absence is
// a broken machine, not a reason to skip.
bool oracles_available();

}  // namespace testkit
