/*
 * Checks the encoder against exact expected bodies, then feeds each body to ParseUrlEncoded and
 * compares the fields that come back.
 */
#include "platform/http/testing/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/http/request.h"

namespace http::testing {
namespace {

TEST(FormEncodeTest, EncodesAsABrowserAndDecodesBack) {
  struct Case {
    Fields fields;
    const char* want;
  } cases[] = {
      {{{"name", "Soak 3-14 Ltd"}, {"email", "a+b@example.com"}},
       "name=Soak+3-14+Ltd&email=a%2Bb%40example.com"},
      // Repeated names in order, empty values kept: the journal form's lines.
      {{{"debit", "12.5"}, {"credit", ""}, {"debit", ""}, {"credit", "12.5"}},
       "debit=12.5&credit=&debit=&credit=12.5"},
      {{{"notes", "a&b=c\n\xC3\xA9~_."}}, "notes=a%26b%3Dc%0A%C3%A9~_."},
      {{{"a b=&", "%+"}}, "a+b%3D%26=%25%2B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormEncode(c.fields), c.want);
    std::multimap<std::string, std::string, std::less<>> decoded;
    ParseUrlEncoded(FormEncode(c.fields), decoded);
    Fields back(decoded.begin(), decoded.end());
    // The multimap orders fields by name and keeps equal names in insertion order, so the expected
    // list needs a stable sort: the debit and credit case becomes credit "", credit "12.5", debit
    // "12.5", debit "".
    Fields sorted = c.fields;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(back, sorted);
  }
}

}  // namespace
}  // namespace http::testing
