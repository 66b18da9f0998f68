/*
 * Reads the error code out of server error bodies and checks which bodies are refused. A helper
 * folds the result into an optional string, so a table can tell three outcomes apart: a code, a
 * readable body without one, and a body that does not read.
 */
#include "protocol/sync/err_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace err_body_test {

namespace {

using namespace protocol::err_body;

// A refused body gives nullopt, while a body that reads but has no code gives an empty string. The
// two must not be confused.
std::optional<std::string> code_of(std::string_view body) {
  auto r = read_err_body({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!r) return std::nullopt;
  return r->error_code;
}

TEST(ErrBody, ReadsTheCodeOrRefusesTheBody) {
  struct Case {
    const char* body;
    std::optional<std::string> code;  // nothing: the body does not read
  };
  // An array is read by position, so its single element is the code. Unknown members are skipped,
  // but a repeated error_code is refused even when both values agree, and only whitespace may
  // follow the value.
  const Case cases[] = {
      {"{\"error_code\":\"device_revoked\"}", "device_revoked"},
      {"{\"a\":[1,{\"b\":null}],\"error_code\":\"device_revoked\",\"c\":true}", "device_revoked"},
      {"{}", ""},
      {"{\"error_code\":\"DEVICE_REVOKED\"}", "DEVICE_REVOKED"},  // compared by the caller, not folded
      {"{\"error_code\":\" device_revoked\"}", " device_revoked"},
      {"{\"error_code\":\"dev\\u0069ce\"}", "device"},
      {"{\"error_code\":\"x\"}\n", "x"},
      {" \t{\"error_code\":\"x\"}\r\n ", "x"},
      {"[\"cursor_expired\"]", "cursor_expired"},
      {"[]", ""},
      {"{\"error_code\":null}", std::nullopt},
      {"{\"error_code\":1}", std::nullopt},
      {"{\"error_code\":[\"x\"]}", std::nullopt},
      {"{\"error_code\":\"x\",\"error_code\":\"x\"}", std::nullopt},
      {"{\"error_code\":\"x\"}{}", std::nullopt},
      {"{\"error_code\":\"x\"} x", std::nullopt},
      {"{\"a\":[1,}", std::nullopt},
      {"{\"error_code\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"[\"a\",\"b\"]", std::nullopt},
      {"[1]", std::nullopt},
      {"\"device_revoked\"", std::nullopt},
      {"401", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.body), c.code) << c.body;
}

TEST(ErrBody, NestingIsBounded) {
  // 50,000 open brackets in a member that would otherwise be skipped. A reader that recursed
  // without a limit could run out of stack here.
  const std::string deep = "{\"x\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_FALSE(code_of(deep));
}

}  // namespace

}  // namespace err_body_test
