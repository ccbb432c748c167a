/*
 * Tests the session store and the cookie text it writes, from single encoded values up to whole
 * requests and responses. The store tests share a fixture whose clock is a plain number, so expiry
 * is tested by changing that number instead of waiting. Most go through the store's own encoder,
 * while a separate signing helper builds values the encoder refuses to write. The cookie
 * formatting tests need no store and pass the time in directly.
 */
#include "platform/session/session.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace session {
namespace {

constexpr int64_t kDay = 86400;
constexpr std::string_view kKey = "a key of no particular length";

// The store's clock reads now_ at each call, so assigning now_ moves time for a store that already
// exists. GoogleTest builds a new fixture for each test, so changed times and options do not carry
// over.
class StoreTest : public ::testing::Test {
 protected:
  // Nine digits, so that an encoded value can be exactly kMaxValueLength long (see the
  // length test).
  int64_t now_ = 999'000'000;
  Store store_{kKey, [this] { return now_; }};
};

// Signs "<stamp>.<payload>" exactly as the store's codec does, so that a value the store
// would refuse to write (too long) can be made to test the reader's own limit.
std::string forge(std::string_view key, std::string_view name, int64_t stamp,
                  std::string_view json) {
  // The encoded length includes a terminating NUL, which is dropped below before signing; left in,
  // it would become part of the signed text.
  std::string b64(sodium_base64_ENCODED_LEN(json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(json.data()),
                    json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  b64.pop_back();
  std::string text = std::to_string(stamp) + "." + b64;
  // The name, one NUL and the text, as Store::Mac::Sign feeds them in three steps; HMAC gives the
  // same result for one joined input. The NUL is added as a character because a "\0" literal would
  // append nothing.
  std::string input = std::string(name) + '\0' + text;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // 32 bytes become 43 characters plus the NUL that ends the string when it is appended below.
  char mac_b64[sodium_base64_ENCODED_LEN(sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(mac_b64, sizeof mac_b64, mac, sizeof mac,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text + "." + mac_b64;
}

TEST_F(StoreTest, RoundTripKeepsKinds) {
  // The smallest and largest integers take different branches in the decoder, which sees
  // non-negative numbers as unsigned. 1.0 must keep its fraction mark in the JSON to come back as
  // a double. The last case has characters a cookie cannot carry in both key and text, which
  // base64 hides.
  const std::vector<Values> cases = {
      {},
      {{"user_id", int64_t{7}}, {"username", std::string("admin")}},
      {{"zero", int64_t{0}}, {"empty", std::string()}, {"null", nullptr}},
      {{"min", std::numeric_limits<int64_t>::min()}, {"max", std::numeric_limits<int64_t>::max()}},
      {{"one", 1.0}, {"third", 1.0 / 3}, {"negative zero", -0.0}},
      {{"yes", true}, {"no", false}},
      {{"Grüße ;,=\"\\", std::string("tab\t\"quoted\" ; , = \\ ü \x01")}},
  };
  for (const Values& values : cases) {
    auto encoded = store_.Encode("ostrell-session", values);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    auto decoded = store_.Decode("ostrell-session", *encoded);
    ASSERT_TRUE(decoded) << decoded.error().Message() << " for " << *encoded;
    // Value equality compares the alternative too: 1.0 would not equal int64_t{1}.
    EXPECT_EQ(*decoded, values) << *encoded;
  }
}

TEST_F(StoreTest, RefusesChangedValues) {
  const std::string good = *store_.Encode("ostrell-session", {{"user_id", int64_t{7}}});
  const size_t first_dot = good.find('.');
  const size_t last_dot = good.rfind('.');
  // One character changed in each part, to another character of the same alphabet.
  const auto changed = [&](size_t at, char a, char b) {
    // Picking b only where a already stands guarantees a real change. The stamp's last digit goes
    // from 0 to 1, still a valid and recent time, so only the signature can refuse it.
    std::string v = good;
    v[at] = v[at] == a ? b : a;
    return v;
  };
  // The later cases fail at different checks. Without a dot there is no MAC to split off; a MAC
  // cut to 42 characters cannot give 32 bytes, and one of 44 gives 33. With the payload dropped
  // the MAC is whole, but it was made over a longer text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"time stamp", changed(first_dot - 1, '1', '2')},
      {"payload", changed((first_dot + last_dot) / 2, 'A', 'B')},
      {"mac", changed(last_dot + 10, 'A', 'B')},
      {"empty", ""},
      {"no dots", "abc"},
      {"mac cut short", good.substr(0, good.size() - 1)},
      {"suffix added", good + "A"},
      {"payload dropped", good.substr(0, first_dot) + good.substr(last_dot)},
  };
  for (const auto& [what, value] : cases) {
    EXPECT_FALSE(store_.Decode("ostrell-session", value)) << what << ": " << value;
  }
  // Shows that the refusals above come from the changes and not from the value they started with.
  EXPECT_TRUE(store_.Decode("ostrell-session", good));
}

TEST_F(StoreTest, RefusesAnotherKeyOrName) {
  const Values values = {{"user_id", int64_t{1}}};
  const std::string value = *store_.Encode("ostrell-session", values);

  // A second store built from the same key must accept the value: verification rests on key, name
  // and time, not on the object that signed.
  Store same_key(kKey, [this] { return now_; });
  EXPECT_EQ(same_key.Decode("ostrell-session", value), values);
  Store other_key("another key", [this] { return now_; });
  EXPECT_FALSE(other_key.Decode("ostrell-session", value));
  // A key longer than SHA-256's block is hashed first; it must still be all of the key.
  const std::string long_key(100, 'k');
  // The keys have 100 and 101 bytes and differ only in the last, so cutting them to the 64-byte
  // block would make them equal and let this value pass.
  Store long_a(long_key, [this] { return now_; });
  Store long_b(long_key + "x", [this] { return now_; });
  EXPECT_FALSE(long_b.Decode("ostrell-session", *long_a.Encode("ostrell-session", values)));

  // The key is right here, so the refusal comes from the name inside the MAC; a name one character
  // short fails as well.
  EXPECT_FALSE(store_.Decode("other-session", value));
  EXPECT_FALSE(store_.Decode("ostrell-sessio", value));
}

TEST_F(StoreTest, AcceptsTimeStampsWithinThirtyDays) {
  const std::string value = *store_.Encode("s", {{"user_id", int64_t{1}}});
  const int64_t signed_at = now_;
  // The decoder refuses a stamp below now minus kMaxAge, so an age of exactly 2592000 seconds
  // still passes and one second more does not.
  const std::vector<std::pair<int64_t, bool>> cases = {
      {0, true},          {29 * kDay, true}, {Store::kMaxAge, true}, {Store::kMaxAge + 1, false},
      {31 * kDay, false}, {-kDay, true},  // the clock was set back after signing
  };
  for (const auto& [later, accepted] : cases) {
    now_ = signed_at + later;
    EXPECT_EQ(static_cast<bool>(store_.Decode("s", value)), accepted) << "after " << later;
  }
}

TEST_F(StoreTest, LimitsValueLength) {
  // {"k":"x..."} is 8 + n bytes; with a nine-digit stamp the value is 54 + base64 length.
  const auto values_of = [](size_t n) { return Values{{"k", std::string(n, 'x')}}; };
  // With 3023 letters the JSON has 3031 bytes, which take 4042 base64 characters, and 54 + 4042 is
  // exactly 4096. One letter more gives 4043 and so 4097.
  auto longest = store_.Encode("s", values_of(3023));
  ASSERT_TRUE(longest) << longest.error().Message();
  EXPECT_EQ(longest->size(), Store::kMaxValueLength);
  EXPECT_EQ(store_.Decode("s", *longest), values_of(3023));
  EXPECT_FALSE(store_.Encode("s", values_of(3024)));

  // The reader's limit holds for a correctly signed value too.
  const std::string json = R"({"k":")" + std::string(3024, 'x') + R"("})";
  // Proves that the helper's output equals the store's own, byte for byte. The refusal below can
  // then be put down to length and not to a bad signature.
  EXPECT_EQ(forge(kKey, "s", now_, R"({"k":")" + std::string(3023, 'x') + R"("})"), *longest);
  const std::string too_long = forge(kKey, "s", now_, json);
  ASSERT_EQ(too_long.size(), Store::kMaxValueLength + 1);
  EXPECT_FALSE(store_.Decode("s", too_long));
}

TEST_F(StoreTest, RefusesValuesThatCannotKeepTheirKind) {
  // Non-finite doubles are caught before the JSON is written, since they would come back as null
  // and lose their kind.
  EXPECT_FALSE(store_.Encode("s", {{"d", std::nan("")}}));
  EXPECT_FALSE(store_.Encode("s", {{"d", std::numeric_limits<double>::infinity()}}));
  // Invalid UTF-8 makes the JSON writer throw, which the encoder turns into an error; keys are
  // held to the same rule as texts.
  EXPECT_FALSE(store_.Encode("s", {{"t", std::string("\xff\xfe")}}));
  EXPECT_FALSE(store_.Encode("s", {{"\xc3", std::string("key not UTF-8")}}));
}

TEST(FormatCookieTest, WritesAttributesInOrder) {
  const int64_t now = 1792567680 - kDay;  // Tue, 20 Oct 2026 07:28:00 GMT
  struct Case {
    Options options;
    std::string want;
  };
  // Options not named keep their defaults. A negative max_age gives Max-Age=0 and an Expires one
  // second into 1970, zero writes neither, and 1 moves 07:28:00 to 07:28:01. The leading dot of
  // the domain is dropped.
  const std::vector<Case> cases = {
      {{.path = "/", .max_age = 86400, .http_only = true},
       "n=v; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=86400; HttpOnly"},
      {{.path = "/", .max_age = -1, .http_only = true},
       "n=v; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly"},
      {{.path = "/", .max_age = 0}, "n=v; Path=/"},
      {{}, "n=v"},
      {{.path = "/app",
        .domain = ".example.com",
        .max_age = 1,
        .secure = true,
        .http_only = true,
        .same_site = SameSite::kStrict,
        .partitioned = true},
       "n=v; Path=/app; Domain=example.com; Expires=Tue, 20 Oct 2026 07:28:01 GMT; Max-Age=1; "
       "HttpOnly; Secure; SameSite=Strict; Partitioned"},
      {{.same_site = SameSite::kLax}, "n=v; SameSite=Lax"},
      {{.secure = true, .same_site = SameSite::kNone}, "n=v; Secure; SameSite=None"},
  };
  for (const Case& c : cases) {
    auto got = FormatCookie("n", "v", c.options, now);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatCookieTest, RefusesTextThatWouldBreakTheHeader) {
  // Each call has one bad part and leaves max_age at 0, so no date is formatted and the failure
  // can only come from that part. A semicolon would start a new attribute, and a line break a new
  // header.
  EXPECT_FALSE(FormatCookie("", "v", {}, 0));
  EXPECT_FALSE(FormatCookie("a b", "v", {}, 0));
  EXPECT_FALSE(FormatCookie("a=b", "v", {}, 0));
  EXPECT_FALSE(FormatCookie("n", "v;x", {}, 0));
  EXPECT_FALSE(FormatCookie("n", "v", {.path = "/; Secure"}, 0));
  EXPECT_FALSE(FormatCookie("n", "v", {.domain = "a\r\nSet-Cookie: x=y"}, 0));
}

// A request that sends one cookie.
http::Request withCookie(std::string_view name, std::string_view value) {
  // Joins name and value without any check, so a test can also send values that the store would
  // never write.
  http::Request r;
  r.method = "GET";
  r.headers.emplace("cookie", std::string(name) + "=" + std::string(value));
  return r;
}

TEST_F(StoreTest, SaveWritesTheCookieThatGetReads) {
  // One day before the expected expiry, so that a max_age of 86400 lands on the date in the suffix
  // below.
  now_ = 1792567680 - kDay;
  store_.SetOptions({.path = "/", .max_age = 86400, .http_only = true});
  http::Request r;
  // The reference points into the session cached in r, so r has to outlive s, which is still
  // compared further down.
  Session& s = store_.Get(r, "ostrell-session").session;
  EXPECT_TRUE(s.is_new);
  s.values["user_id"] = int64_t{0};
  s.values["username"] = std::string("admin");
  http::Response w;
  ASSERT_TRUE(store_.Save(r, w, s));

  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, "Set-Cookie");
  const std::string& header = w.headers[0].second;
  const std::string prefix = "ostrell-session=";
  const std::string suffix =
      "; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=86400; HttpOnly";
  // Stops the test on a mismatch, because the value is cut out next by subtracting both lengths
  // from the header's.
  ASSERT_TRUE(header.starts_with(prefix) && header.ends_with(suffix)) << header;
  const std::string value =
      header.substr(prefix.size(), header.size() - prefix.size() - suffix.size());

  http::Request next = withCookie("ostrell-session", value);
  Lookup got = store_.Get(next, "ostrell-session");
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.session.is_new);
  EXPECT_EQ(got.session.values, s.values);

  // A logout: null values, this session alone deleting.
  got.session.values["user_id"] = nullptr;
  // Changes the session's own copy of the options; the last check confirms that the store's
  // defaults are untouched.
  got.session.options.max_age = -1;
  http::Response out;
  ASSERT_TRUE(store_.Save(next, out, got.session));
  EXPECT_TRUE(
      out.Get("Set-Cookie")
          .ends_with("; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly"))
      << out.Get("Set-Cookie");
  EXPECT_EQ(store_.options().max_age, 86400);
}

TEST_F(StoreTest, SaveFailsWithoutWritingWhenTooLong) {
  http::Request r;
  Session& s = store_.Get(r, "s").session;
  // 4000 letters make 4008 bytes of JSON and 5398 characters in all, over the limit of 4096. Save
  // encodes before it touches the response, so no header may appear.
  s.values["k"] = std::string(4000, 'x');
  http::Response w;
  EXPECT_FALSE(store_.Save(r, w, s));
  EXPECT_TRUE(w.headers.empty());
}

TEST_F(StoreTest, GetDecodesOncePerRequest) {
  const std::string value = *store_.Encode("ostrell-session", {{"user_id", int64_t{3}}});
  http::Request r = withCookie("ostrell-session", value);

  Session& first = store_.Get(r, "ostrell-session").session;
  first.values["username"] = std::string("changed");
  // Even if the clock now says the cookie expired, the request keeps what it decoded.
  now_ += 365 * kDay;
  Lookup again = store_.Get(r, "ostrell-session");
  // Compares addresses, since an equal copy would not share later changes. The cached entry sits
  // behind a shared_ptr, so adding more locals to the request does not move it.
  EXPECT_EQ(&again.session, &first);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.session.values.at("username"), Value(std::string("changed")));
  EXPECT_EQ(again.session.values.at("user_id"), Value(int64_t{3}));

  // Another name, or another store under the same name, is a session of its own.
  EXPECT_NE(&store_.Get(r, "other").session, &first);
  // Same key and cookie name, but the cache entry is keyed by the store's address. This store
  // therefore decodes the cookie afresh, under the clock that has moved on by a year.
  Store other(kKey, [this] { return now_; });
  Lookup from_other = other.Get(r, "ostrell-session");
  EXPECT_NE(&from_other.session, &first);
  EXPECT_TRUE(from_other.error);  // expired by the new clock
  EXPECT_TRUE(from_other.session.values.empty());
}

TEST_F(StoreTest, GetReportsABadCookieEveryTime) {
  // The last part decodes to 3 bytes instead of 32, so the value is refused as malformed before
  // any signature is compared.
  http::Request r = withCookie("ostrell-session", "1.e30.AAAA");
  Lookup first = store_.Get(r, "ostrell-session");
  EXPECT_TRUE(first.error);
  EXPECT_TRUE(first.session.values.empty());
  EXPECT_TRUE(first.session.is_new);
  // The second call answers from the cache, which must keep the error beside the empty session.
  EXPECT_TRUE(store_.Get(r, "ostrell-session").error);

  // A request without the cookie is no failure: it gets a new, empty session and no error.
  http::Request none;
  EXPECT_FALSE(store_.Get(none, "ostrell-session").error);
}

}  // namespace
}  // namespace session
