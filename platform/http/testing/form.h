// Form bodies as a browser sends them, for the tests and the load drivers that play one.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace http::testing {

// Form fields in the order they are sent; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields as an application/x-www-form-urlencoded body, each "name=value" joined by "&":
// letters, digits and "-._~" stay as they are, a blank becomes "+", every other byte %XX in
// upper-case hex ({{"name", "a b&c"}} -> "name=a+b%26c"). ParseUrlEncoded reads it back.
[[nodiscard]] std::string FormEncode(const Fields& fields);

}  // namespace http::testing
