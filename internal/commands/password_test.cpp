#include "internal/commands/password.h"

#include <gtest/gtest.h>

#include <string>

namespace commands {
namespace {

TEST(CheckNewPasswordTest, RefusesWhatTheLoginCouldNotTakeAsTyped) {
  using namespace std::string_literals;
  struct Case {
    std::string password;
    std::string error;  // empty: taken
  } cases[] = {
      {"", "the password is empty"},
      {"open\0sesame"s, "the password contains a NUL byte"},
      {"seven77", "the password is shorter than 8 characters"},
      {"eight888", ""},
      // Characters, not bytes: seven two-byte letters are too short, eight are enough.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "the password is shorter than 8 characters"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
      {std::string(72, 'x'), ""},
      {std::string(73, 'x'), "the password is longer than 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto r = CheckNewPassword(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace commands
