#include "internal/handlers/testing/page_fixture.h"

#include <unistd.h>

#include <ctime>

#include "internal/database/database.h"
#include "internal/handlers/routes.h"
#include "internal/middleware/auth.h"
#include "internal/models/user.h"
#include "platform/crypto/bcrypt.h"

namespace handlers::testing {
namespace {

namespace fs = std::filesystem;

// The path of a request target, %XX decoded as the server does before routing.
std::string decodePath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

size_t Occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string TodayOnLocalClock() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

void PageTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("ostrell_pages_") + info->test_suite_name() + "_" + info->name() +
                     "_" + std::to_string(::getpid());
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterised tests are named "Prefix/Suite"
  }
  dir_ = fs::temp_directory_path() / name;
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  auto opened = database::Initialize(
      (dir_ / "ostrell.db").string(),
      {.admin_password = "page-test-password", .bcrypt_cost = crypto::kBcryptMinCost});
  ASSERT_TRUE(opened) << opened.error().Message();
  db_ = std::move(*opened);
  store_ = std::make_unique<session::Store>("page-test-session-key-of-32-bytes");
  store_->SetOptions({.path = "/", .max_age = 86400, .http_only = true});
  // The real templates of the repository: tests run from its root.
  handler_ = std::make_unique<Handler>(Handler{*db_, *store_, fs::absolute("templates").string()});

  cookie_ = SessionCookie(1);
  auto registered = RegisterRoutes(router_, *handler_);
  ASSERT_TRUE(registered) << registered.error().Message();
}

std::string PageTest::SessionCookie(int64_t user_id) {
  std::string name;
  auto read = db_->QueryRow("SELECT username FROM users WHERE id = ?", {user_id}, name);
  EXPECT_TRUE(read) << read.error().Message();
  auto fingerprint = models::SessionFingerprint(*db_, user_id);
  EXPECT_TRUE(fingerprint) << fingerprint.error().Message();
  // As a login writes it: the gate compares "pw" with the stored hash's fingerprint.
  auto encoded = store_->Encode(middleware::kSessionName,
                                {{"user_id", user_id},
                                 {"username", name},
                                 {"pw", fingerprint ? *fingerprint : std::string()}});
  EXPECT_TRUE(encoded) << encoded.error().Message();
  return std::string(middleware::kSessionName) + "=" + (encoded ? *encoded : "");
}

void PageTest::TearDown() {
  handler_.reset();
  db_.reset();
  fs::remove_all(dir_);
}

Answer PageTest::send(http::Request r, const Send& send) {
  size_t question = r.target.find('?');
  r.path = decodePath(std::string_view(r.target).substr(0, question));
  if (question != std::string::npos) r.raw_query = r.target.substr(question + 1);
  r.remote_address = "127.0.0.1:50000";
  r.headers.emplace("host", "127.0.0.1:8080");
  if (send.htmx) r.headers.emplace("hx-request", "true");
  if (send.logged_in) r.headers.emplace("cookie", cookie_);
  for (const auto& [name, value] : send.headers) {
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    r.headers.emplace(lower, value);
  }
  http::Response w;
  router_.Serve(w, r);
  Answer answer;
  static_cast<http::Response&>(answer) = std::move(w);
  return answer;
}

Answer PageTest::Get(std::string_view target, const Send& send_as) {
  http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  return send(std::move(r), send_as);
}

Answer PageTest::Raw(std::string_view method, std::string_view target, std::string body,
                     std::string_view content_type, const Send& send_as) {
  http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  if (!content_type.empty()) r.headers.emplace("content-type", std::string(content_type));
  r.headers.emplace("content-length", std::to_string(body.size()));
  // Handed out on request, as the server does: a handler that reads r.body without asking
  // for it sees nothing here either.
  http::StringBodySource source(std::move(body));
  r.SetBodySource(&source);
  return send(std::move(r), send_as);
}

Answer PageTest::PostForm(std::string_view target, const Fields& fields, const Send& send_as) {
  return Raw("POST", target, FormEncode(fields), "application/x-www-form-urlencoded", send_as);
}

Answer PageTest::Put(std::string_view target, const Fields& fields, const Send& send_as) {
  return Raw("PUT", target, FormEncode(fields), "application/x-www-form-urlencoded", send_as);
}

Answer PageTest::Delete(std::string_view target, const Send& send_as) {
  return Raw("DELETE", target, "", "", send_as);
}

int64_t PageTest::QueryInt(std::string_view sql, sqlite::Args args) {
  int64_t out = 0;
  auto read = db_->QueryRow(sql, args, out);
  EXPECT_TRUE(read) << sql << ": " << read.error().Message();
  return out;
}

double PageTest::QueryDouble(std::string_view sql, sqlite::Args args) {
  double out = 0;
  auto read = db_->QueryRow(sql, args, out);
  EXPECT_TRUE(read) << sql << ": " << read.error().Message();
  return out;
}

std::string PageTest::QueryText(std::string_view sql, sqlite::Args args) {
  std::string out;
  auto read = db_->QueryRow(sql, args, out);
  EXPECT_TRUE(read) << sql << ": " << read.error().Message();
  return out;
}

int64_t PageTest::Exec(std::string_view sql, sqlite::Args args) {
  auto done = db_->Exec(sql, args);
  EXPECT_TRUE(done) << sql << ": " << done.error().Message();
  return done ? done->last_insert_id : 0;
}

}  // namespace handlers::testing
