// Permission failures cannot be staged for root, which ignores permission
// bits. run_unprivileged runs a test body in a forked child that, when the
// test runs as root, first drops to the user nobody, after the tree under
// `owned` (itself included) was handed to that user; otherwise the child
// keeps the test's own user. The caller sets the modes that make a step
// fail before the call and restores them afterwards.
//
// Only the calling thread exists in the child: a body that needs a runtime
// makes its own, and reports through its returned text (gtest assertions in
// the child do not reach the parent).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testkit {

// What the body returned; none when the child could not drop its
// privileges or did not exit normally.
std::optional<std::string> run_unprivileged(const std::filesystem::path& owned,
                                            const std::function<std::string()>& body);

}  // namespace testkit
