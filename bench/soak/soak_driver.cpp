// The load driver of bench/soak.sh: a bounded mixed load of reads and chained writes against a
// running server on 127.0.0.1, one keep-alive connection per thread, logged in once.
//
//   soak_driver --port P --pid PID --duration S --interval S [--warmup S] --connections N
//               --customers N --orders N --invoices N --entries N --accounts N --drafts FILE
//               [--write-share F] [--memory-limit PCT] [--memory-goal fixed|lists|none]
//               [--seed N]
//               (ADMIN_PASSWORD in the environment; ids 1..N of each table exist, FILE holds
//               the ids of the draft orders)
//
// Every thread draws, per request, a read (a weighted mix of every GET page, on the records
// the data set had at the start) or, with the probability --write-share, the next step of its
// own chain of writes: a new customer, its update, an order for it, three lines, one line
// removed, confirm, fulfil, the customer's page to find the new invoice, its payment, and a
// balanced manual journal entry. Each step is checked against the answer the pages give (the
// redirect, the lines block, the invoice link), so every request is one the server must
// accept; an answer of another shape counts as unexpected and the chain starts again.
//
// Why a driver of our own rather than wrk with a Lua script: wrk keeps one Lua state per
// thread for all of that thread's connections and does not say which connection an answer
// came on, so a chain (use the id of the redirect just answered) cannot be kept per connection;
// it measures one latency distribution per run, not one per route; and it prints nothing
// until the run ends.
//
// Latencies go into a histogram per route (fixed memory), so the driver stays small however
// long the run. Every interval it prints the answers, 5xx, other non-2xx/3xx, requests without
// an answer and unexpected answers, p50/p99 per route, and the server's resident memory
// (VmRSS, read four times a second: mean, least, most) and thread count from /proc/PID/status.
// At the end: the per-interval table, the totals, p99 of the first and the last interval per
// route, and the verdict. Exit status 0 when every goal holds: no 5xx, every request answered
// as expected, the server alive, and its memory within the goal (MemoryGoal below); 1
// otherwise, 2 for bad arguments.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/soak/soak_parts.h"
#include "platform/http/testing/form.h"

namespace {

using http::testing::FormEncode;
using soak::Histogram;
using soak::IDAfter;
using soak::IDsAfter;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// How long one request may take, sent and answered, before it counts as unanswered.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// How often the server's memory and threads are read.
constexpr auto kSampleEvery = std::chrono::milliseconds(250);

// The memory goal: after the warm-up, the server's resident memory (the line fitted through
// the intervals' means, from the first interval after the warm-up to the last) grows by less
// than `limit` (--memory-limit, percent), or with --memory-goal lists by less than `limit`
// beyond the growth of the full-list pages meanwhile. With --memory-goal none the memory is
// measured and shown but not judged (the fault checks of a short run, whose memory is still
// the allocator's warm-up).
struct MemoryGoal {
  double limit = 0.10;
  bool beyond_lists = false;
  bool judged = true;
};

// ---------------------------------------------------------------------------------------------
// Routes, as the server's route table names them.

enum Route : int {
  kLoginPage,
  kDashboard,
  kCustomerList,
  kCustomerSearch,
  kCustomerNew,
  kCustomerDetail,
  kCustomerEdit,
  kOrderList,
  kOrderListDraft,
  kOrderNew,
  kOrderDetail,
  kOrderEdit,
  kInvoiceList,
  kInvoiceDetail,
  kAccounts,
  kJournal,
  kJournalNew,
  kJournalDetail,
  kTrialBalance,
  kFirstWrite,
  kLogin = kFirstWrite,
  kCustomerCreate,
  kCustomerUpdate,
  kOrderCreate,
  kLineAdd,
  kLineDelete,
  kOrderConfirm,
  kOrderFulfill,
  kInvoicePay,
  kJournalCreate,
  kRouteCount,
};

constexpr std::array<const char*, kRouteCount> kRouteNames = {
    "GET /login",
    "GET /",
    "GET /customers",
    "GET /customers?partial&search",
    "GET /customers/new",
    "GET /customers/{id}",
    "GET /customers/{id}/edit",
    "GET /orders",
    "GET /orders?status=draft",
    "GET /orders/new",
    "GET /orders/{id}",
    "GET /orders/{id}/edit",
    "GET /invoices",
    "GET /invoices/{id}",
    "GET /ledger/accounts",
    "GET /ledger/journal",
    "GET /ledger/journal/new",
    "GET /ledger/journal/{id}",
    "GET /ledger/trial-balance",
    "POST /login",
    "POST /customers",
    "PUT /customers/{id}",
    "POST /orders",
    "POST /orders/{id}/lines",
    "DELETE /orders/{id}/lines/{lineID}",
    "POST /orders/{id}/confirm",
    "POST /orders/{id}/fulfill",
    "POST /invoices/{id}/pay",
    "POST /ledger/journal",
};

// The read mix: how often each page is asked for, relative to the others. Detail pages and the
// dashboard are what people open all day; the full lists (every order, invoice or journal
// entry on one page, tens of megabytes at the 10x scale) are rare, as they are in use.
struct Weighted {
  Route route;
  int weight;
};
constexpr Weighted kReadMix[] = {
    {kLoginPage, 2},      {kDashboard, 8},       {kCustomerList, 1}, {kCustomerSearch, 8},
    {kCustomerNew, 3},    {kCustomerDetail, 10}, {kCustomerEdit, 3}, {kOrderList, 1},
    {kOrderListDraft, 2}, {kOrderNew, 3},        {kOrderDetail, 10}, {kOrderEdit, 3},
    {kInvoiceList, 1},    {kInvoiceDetail, 10},  {kAccounts, 4},     {kJournal, 1},
    {kJournalNew, 3},     {kJournalDetail, 10},  {kTrialBalance, 3},
};

// ---------------------------------------------------------------------------------------------
// The tallies of one period, per route.

struct Tally {
  uint64_t answers = 0;        // any status
  uint64_t server_errors = 0;  // 5xx
  uint64_t other = 0;          // 1xx or 4xx
  uint64_t unanswered = 0;     // refused, reset, closed early or timed out
  uint64_t unexpected = 0;     // 2xx/3xx, but not the answer the request must get
  Histogram latency;

  void Merge(const Tally& t) {
    answers += t.answers;
    server_errors += t.server_errors;
    other += t.other;
    unanswered += t.unanswered;
    unexpected += t.unexpected;
    latency.Merge(t.latency);
  }
};

using Tallies = std::array<Tally, kRouteCount>;

Tally sumOf(const Tallies& t, int from = 0, int to = kRouteCount) {
  Tally all;
  for (int i = from; i < to; ++i) all.Merge(t[i]);
  return all;
}

// What every worker reports to; the reporter takes the current period away at each interval.
class Recorder {
 public:
  void Answered(Route route, int status, uint64_t us) {
    std::lock_guard lock(mu_);
    Tally& t = (*current_)[route];
    ++t.answers;
    if (status >= 500) {
      ++t.server_errors;
    } else if (status < 200 || status >= 400) {
      ++t.other;
    }
    t.latency.Add(us);
  }
  void Unanswered(Route route) {
    std::lock_guard lock(mu_);
    ++(*current_)[route].unanswered;
  }
  void Unexpected(Route route) {
    std::lock_guard lock(mu_);
    ++(*current_)[route].unexpected;
  }
  void ChainDone() { chains_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Chains() const { return chains_.load(std::memory_order_relaxed); }
  // The size of the latest answer of a full-list page.
  void ListSize(Route route, uint64_t bytes) {
    list_bytes_[listIndex(route)].store(bytes, std::memory_order_relaxed);
  }
  // The sizes of the latest answers of the four full-list pages, added; 0 while one of them
  // has not been answered yet.
  uint64_t ListBytes() const {
    uint64_t sum = 0;
    for (const auto& b : list_bytes_) {
      const uint64_t n = b.load(std::memory_order_relaxed);
      if (n == 0) return 0;
      sum += n;
    }
    return sum;
  }
  static bool IsList(Route route) {
    return route == kCustomerList || route == kOrderList || route == kInvoiceList ||
           route == kJournal;
  }
  // The period since the last call, and a fresh one started.
  std::unique_ptr<Tallies> TakePeriod() {
    auto fresh = std::make_unique<Tallies>();
    std::lock_guard lock(mu_);
    std::swap(fresh, current_);
    return fresh;
  }

 private:
  std::mutex mu_;  // guards current_
  std::unique_ptr<Tallies> current_ = std::make_unique<Tallies>();
  std::atomic<uint64_t> chains_{0};
  std::array<std::atomic<uint64_t>, 4> list_bytes_{};

  static size_t listIndex(Route route) {
    return route == kCustomerList ? 0 : route == kOrderList ? 1 : route == kInvoiceList ? 2 : 3;
  }
};

// ---------------------------------------------------------------------------------------------
// One keep-alive connection, with a deadline on every exchange.

// A body that keeps the answer only when asked (large list pages are counted, not stored).
struct SinkBody {
  struct value_type {
    bool keep = false;
    std::string text;
    uint64_t size = 0;
  };
  struct reader {
    value_type& body;
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body(b) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (body.keep) body.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      body.size += n;
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

struct Answer {
  int status = 0;
  std::string location;
  std::string hx_redirect;
  std::string set_cookie;
  std::string body;    // only when asked for
  uint64_t bytes = 0;  // the body's size, kept or not
};

struct Call {
  bhttp::verb method = bhttp::verb::get;
  std::string target = {};
  std::string form = {};  // a URL-encoded body; empty: none
  bool htmx = false;
  bool keep_body = false;
  bool with_cookie = true;
};

class Connection {
 public:
  Connection(uint16_t port, std::string cookie)
      : endpoint_(asio::ip::make_address_v4("127.0.0.1"), port),
        host_("127.0.0.1:" + std::to_string(port)),
        cookie_(std::move(cookie)) {}

  // Sends the call and reads its whole answer; nullopt when none came, and the connection is
  // then dropped (the next call opens a new one).
  std::optional<Answer> Exchange(const Call& call) {
    if (!stream_ && !connect()) return std::nullopt;
    bhttp::request<bhttp::string_body> req{call.method, call.target, 11};
    req.set(bhttp::field::host, host_);
    req.set(bhttp::field::user_agent, "ostrell-soak");
    if (call.with_cookie && !cookie_.empty()) req.set(bhttp::field::cookie, cookie_);
    if (call.htmx) req.set("HX-Request", "true");
    if (!call.form.empty() || call.method != bhttp::verb::get) {
      req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
      req.body() = call.form;
    }
    req.keep_alive(true);
    req.prepare_payload();

    stream_->expires_after(kRequestTimeout);
    beast::error_code ec = await([&](auto done) { bhttp::async_write(*stream_, req, done); });
    if (ec) return drop();
    bhttp::response_parser<SinkBody> parser;
    parser.body_limit(boost::none);
    parser.get().body().keep = call.keep_body;
    ec = await([&](auto done) { bhttp::async_read(*stream_, buffer_, parser, done); });
    if (ec) return drop();

    auto& res = parser.get();
    Answer a;
    a.status = static_cast<int>(res.result_int());
    a.location = std::string(res[bhttp::field::location]);
    a.hx_redirect = std::string(res["HX-Redirect"]);
    a.set_cookie = std::string(res[bhttp::field::set_cookie]);
    a.body = std::move(res.body().text);
    a.bytes = res.body().size;
    if (!res.keep_alive()) drop();
    return a;
  }

 private:
  // Runs one asynchronous operation to its end on this thread's own context: the deadline
  // of the stream then bounds it, which a blocking socket call would not.
  template <class Start>
  beast::error_code await(Start start) {
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  bool connect() {
    stream_.emplace(ioc_);
    buffer_.clear();
    stream_->expires_after(kRequestTimeout);
    beast::error_code result = asio::error::would_block;
    stream_->async_connect(endpoint_, [&result](beast::error_code ec) { result = ec; });
    ioc_.restart();
    ioc_.run();
    if (result) {
      stream_.reset();
      return false;
    }
    stream_->socket().set_option(asio::ip::tcp::no_delay(true));
    return true;
  }

  std::nullopt_t drop() {
    if (stream_) {
      beast::error_code ignored;
      stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream_->close();
      stream_.reset();
    }
    return std::nullopt;
  }

  asio::io_context ioc_;
  asio::ip::tcp::endpoint endpoint_;
  std::string host_;
  std::string cookie_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

std::string localToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// The workers.

struct DataSet {
  int64_t customers = 0, orders = 0, invoices = 0, entries = 0, accounts = 0;
  std::vector<int64_t> drafts;  // orders in draft at the start: the only ones with an edit form
};

class Worker {
 public:
  Worker(int index, uint32_t seed, uint16_t port, const std::string& cookie, const DataSet& data,
         double write_share, Recorder& recorder)
      : index_(index),
        rng_(seed + static_cast<uint32_t>(index) * 7919u),
        conn_(port, cookie),
        data_(data),
        write_share_(write_share),
        recorder_(recorder) {}

  void Run(Clock::time_point deadline, const std::atomic<bool>& stop) {
    std::discrete_distribution<int> mix = readMix();
    std::uniform_real_distribution<double> coin(0, 1);
    while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
      if (coin(rng_) < write_share_) {
        chainStep();
      } else {
        read(kReadMix[mix(rng_)].route);
      }
    }
  }

 private:
  static std::discrete_distribution<int> readMix() {
    std::vector<double> weights;
    for (const Weighted& w : kReadMix) weights.push_back(w.weight);
    return std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  int64_t pick(int64_t count) { return std::uniform_int_distribution<int64_t>(1, count)(rng_); }

  // Sends the call for `route` and records it; nullopt when no answer came.
  std::optional<Answer> send(Route route, const Call& call) {
    const auto start = Clock::now();
    std::optional<Answer> answer = conn_.Exchange(call);
    if (!answer) {
      recorder_.Unanswered(route);
      // A server that refuses connections is not asked again at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::nullopt;
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    recorder_.Answered(route, answer->status, static_cast<uint64_t>(us));
    return answer;
  }

  // The page of a read: the records named are ones the data set had at the start.
  std::string readTarget(Route route) {
    static constexpr char kLetters[] = "aeiourstlnmc";
    constexpr int64_t kLetterCount = sizeof kLetters - 1;
    const auto any = [this](int64_t count) { return std::to_string(pick(count)); };
    switch (route) {
      case kLoginPage:
        return "/login";
      case kDashboard:
        return "/";
      case kCustomerList:
        return "/customers";
      case kCustomerSearch:
        // What the search box asks for as a person types: two letters, the table alone.
        return std::string("/customers?partial=true&search=") + kLetters[pick(kLetterCount) - 1] +
               kLetters[pick(kLetterCount) - 1];
      case kCustomerNew:
        return "/customers/new";
      case kCustomerDetail:
        return "/customers/" + any(data_.customers);
      case kCustomerEdit:
        return "/customers/" + any(data_.customers) + "/edit";
      case kOrderList:
        return "/orders";
      case kOrderListDraft:
        return "/orders?status=draft";
      case kOrderNew:
        return "/orders/new";
      case kOrderDetail:
        return "/orders/" + any(data_.orders);
      case kOrderEdit:
        return "/orders/" + std::to_string(data_.drafts[pick(data_.drafts.size()) - 1]) + "/edit";
      case kInvoiceList:
        return "/invoices";
      case kInvoiceDetail:
        return "/invoices/" + any(data_.invoices);
      case kAccounts:
        return "/ledger/accounts";
      case kJournal:
        return "/ledger/journal";
      case kJournalNew:
        return "/ledger/journal/new";
      case kJournalDetail:
        return "/ledger/journal/" + any(data_.entries);
      case kTrialBalance:
        return "/ledger/trial-balance";
      default:
        return "/";
    }
  }

  void read(Route route) {
    // Logged in, the login page only redirects: it is asked for as a visitor would.
    const Call call{.target = readTarget(route),
                    .htmx = route == kCustomerSearch,
                    .with_cookie = route != kLoginPage};
    std::optional<Answer> a = send(route, call);
    if (a && a->status == 200 && Recorder::IsList(route)) recorder_.ListSize(route, a->bytes);
    // Every page read here exists: anything but 200 is a fault (4xx and 5xx are counted as
    // such already; a redirect is the unexpected kind).
    if (a && a->status >= 200 && a->status < 400 && a->status != 200) {
      recorder_.Unexpected(route);
    }
  }

  // The steps of one chain, in order. Each is valid only after the ones before it.
  enum Step {
    kNewCustomer,
    kRenameCustomer,
    kNewOrder,
    kFirstLine,
    kSecondLine,
    kThirdLine,
    kRemoveLine,
    kConfirm,
    kFulfil,
    kFindInvoice,
    kPay,
    kManualEntry,
    kStepCount,
  };

  // Sends the next step of this worker's chain; an answer of the wrong shape (or none) starts
  // the chain again, since what the server holds is then not known.
  void chainStep() {
    if (!doStep()) {
      step_ = kNewCustomer;
      ++serial_;
      return;
    }
    if (++step_ == kStepCount) {
      step_ = kNewCustomer;
      ++serial_;
      recorder_.ChainDone();
    }
  }

  // Records an answer of a wrong shape, and says whether the answer had the right one.
  bool expect(Route route, const std::optional<Answer>& a, bool right) {
    if (!a) return false;
    // A 4xx or 5xx is counted as such; an unexpected 2xx/3xx gets its own count.
    if (!right && a->status >= 200 && a->status < 400) recorder_.Unexpected(route);
    return right;
  }

  // An htmx change is answered 200 with HX-Redirect to `target`.
  bool htmxRedirect(Route route, const Call& call, const std::string& target) {
    std::optional<Answer> a = send(route, call);
    return expect(route, a, a && a->status == 200 && a->hx_redirect == target);
  }

  bool addLine(int n) {
    Call call{.method = bhttp::verb::post,
              .target = "/orders/" + std::to_string(order_) + "/lines",
              .form = FormEncode({{"description", "Soak item " + std::to_string(n)},
                                  {"quantity", std::to_string(1 + pick(4))},
                                  {"unit_price", std::to_string(pick(9999)) + ".5"}}),
              .htmx = true,
              .keep_body = true};
    std::optional<Answer> a = send(kLineAdd, call);
    if (!a) return false;
    std::vector<int64_t> ids = IDsAfter(a->body, "/orders/" + std::to_string(order_) + "/lines/");
    // The block lists the order's lines, the new one last.
    const bool right = a->status == 200 && ids.size() == static_cast<size_t>(n) &&
                       (lines_.empty() || ids.front() == lines_.front());
    if (right) lines_ = std::move(ids);
    return expect(kLineAdd, a, right);
  }

  bool doStep() {
    const std::string who = "Soak " + std::to_string(index_) + "-" + std::to_string(serial_);
    switch (step_) {
      case kNewCustomer: {
        Call call{.method = bhttp::verb::post,
                  .target = "/customers",
                  .form = FormEncode({{"name", who},
                                      {"email", "soak" + std::to_string(index_) + "@example.com"},
                                      {"phone", "555-0100"},
                                      {"address", "1 Load Street"}}),
                  .htmx = true};
        std::optional<Answer> a = send(kCustomerCreate, call);
        customer_ = a ? IDAfter(a->hx_redirect, "/customers/") : 0;
        return expect(kCustomerCreate, a, a && a->status == 200 && customer_ != 0);
      }
      case kRenameCustomer: {
        const std::string path = "/customers/" + std::to_string(customer_);
        Call call{
            .method = bhttp::verb::put,
            .target = path,
            .form = FormEncode({{"name", who + " Ltd"},
                                {"email", "accounts" + std::to_string(index_) + "@example.com"},
                                {"phone", "555-0199"},
                                {"address", "2 Load Street"}}),
            .htmx = true};
        return htmxRedirect(kCustomerUpdate, call, path);
      }
      case kNewOrder: {
        // The plain form post of the new-order page: 303 to the new order.
        Call call{.method = bhttp::verb::post,
                  .target = "/orders",
                  .form = FormEncode({{"customer_id", std::to_string(customer_)},
                                      {"order_date", localToday()},
                                      {"notes", "Soak order for " + who}})};
        std::optional<Answer> a = send(kOrderCreate, call);
        order_ = a ? IDAfter(a->location, "/orders/") : 0;
        lines_.clear();
        return expect(kOrderCreate, a, a && a->status == 303 && order_ != 0);
      }
      case kFirstLine:
        return addLine(1);
      case kSecondLine:
        return addLine(2);
      case kThirdLine:
        return addLine(3);
      case kRemoveLine: {
        const int64_t gone = lines_[1];
        Call call{.method = bhttp::verb::delete_,
                  .target = "/orders/" + std::to_string(order_) + "/lines/" + std::to_string(gone),
                  .htmx = true,
                  .keep_body = true};
        std::optional<Answer> a = send(kLineDelete, call);
        if (!a) return false;
        std::vector<int64_t> ids =
            IDsAfter(a->body, "/orders/" + std::to_string(order_) + "/lines/");
        return expect(kLineDelete, a,
                      a->status == 200 && ids == std::vector<int64_t>{lines_[0], lines_[2]});
      }
      case kConfirm:
      case kFulfil: {
        const std::string path = "/orders/" + std::to_string(order_);
        const bool confirm = step_ == kConfirm;
        Call call{.method = bhttp::verb::post,
                  .target = path + (confirm ? "/confirm" : "/fulfill"),
                  .htmx = true};
        return htmxRedirect(confirm ? kOrderConfirm : kOrderFulfill, call, path);
      }
      case kFindInvoice: {
        // Where the fulfilled order's notice sends a person: the customer's page, which for
        // this chain's own customer lists exactly the one new invoice.
        Call call{.target = "/customers/" + std::to_string(customer_), .keep_body = true};
        std::optional<Answer> a = send(kCustomerDetail, call);
        if (!a) return false;
        std::vector<int64_t> ids = IDsAfter(a->body, "/invoices/");
        invoice_ = ids.size() == 1 ? ids[0] : 0;
        return expect(kCustomerDetail, a, a->status == 200 && invoice_ != 0);
      }
      case kPay: {
        const std::string path = "/invoices/" + std::to_string(invoice_);
        Call call{.method = bhttp::verb::post, .target = path + "/pay", .htmx = true};
        return htmxRedirect(kInvoicePay, call, path);
      }
      case kManualEntry: {
        // Two different accounts, the same amount on the debit of one and the credit of the
        // other, the empty fields sent as the form sends them.
        const int64_t debit = pick(data_.accounts);
        int64_t credit = pick(data_.accounts - 1);
        if (credit >= debit) ++credit;
        const std::string amount = std::to_string(pick(100000)) + "." + std::to_string(pick(9));
        const std::string form = FormEncode(
            {{"entry_date", localToday()},
             {"description", "Soak entry " + who},
             {"reference", "SOAK-" + std::to_string(index_) + "-" + std::to_string(serial_)},
             {"account_id", std::to_string(debit)},
             {"debit", amount},
             {"credit", ""},
             {"account_id", std::to_string(credit)},
             {"debit", ""},
             {"credit", amount}});
        Call call{.method = bhttp::verb::post, .target = "/ledger/journal", .form = form};
        std::optional<Answer> a = send(kJournalCreate, call);
        return expect(kJournalCreate, a, a && a->status == 303 && a->location == "/ledger/journal");
      }
      default:
        return false;
    }
  }

  int index_;
  std::mt19937_64 rng_;
  Connection conn_;
  const DataSet& data_;
  double write_share_;
  Recorder& recorder_;

  int step_ = kNewCustomer;
  int64_t serial_ = 0;
  int64_t customer_ = 0, order_ = 0, invoice_ = 0;
  std::vector<int64_t> lines_;
};

// ---------------------------------------------------------------------------------------------
// The server process, from /proc.

struct ProcSample {
  bool alive = false;
  double rss_mb = 0;
  int threads = 0;
};

ProcSample sampleProcess(int pid) {
  ProcSample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool have_rss = false;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) {
      // "State:\tS (sleeping)"; a zombie (Z) or a dead task (X) is a server that has stopped.
      const size_t at = line.find_first_not_of(" \t", 6);
      s.alive = at != std::string::npos && line[at] != 'Z' && line[at] != 'X';
    } else if (line.starts_with("VmRSS:")) {
      s.rss_mb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
      have_rss = true;
    } else if (line.starts_with("Threads:")) {
      s.threads = std::atoi(line.c_str() + 8);
    }
  }
  s.alive = s.alive && have_rss;
  return s;
}

// What was seen of the server during one interval.
struct ProcPeriod {
  double rss_sum = 0, rss_max = 0, rss_min = 0;
  int samples = 0;
  int threads_last = 0, threads_max = 0;
  double Mean() const { return samples ? rss_sum / samples : 0; }
  void Add(const ProcSample& s) {
    rss_sum += s.rss_mb;
    rss_max = std::max(rss_max, s.rss_mb);
    rss_min = samples ? std::min(rss_min, s.rss_mb) : s.rss_mb;
    ++samples;
    threads_last = s.threads;
    threads_max = std::max(threads_max, s.threads);
  }
};

// ---------------------------------------------------------------------------------------------
// Reporting.

struct Interval {
  double from_s = 0, to_s = 0;
  std::unique_ptr<Tallies> tallies;
  ProcPeriod proc;
  uint64_t list_bytes = 0;  // the full-list pages' sizes at the end (Recorder::ListBytes)
};

void printInterval(const Interval& iv, int number) {
  const Tally all = sumOf(*iv.tallies);
  const Tally writes = sumOf(*iv.tallies, kFirstWrite);
  const double secs = std::max(iv.to_s - iv.from_s, 1e-9);
  std::printf(
      "\n== interval %d (%.0f-%.0f s): %llu answers (%.1f/s, %.1f%% writes); 5xx %llu, other "
      "non-2xx/3xx %llu, unanswered %llu, unexpected %llu; server rss %.1f MB (mean, max %.1f), "
      "%d threads (max %d)\n",
      number, iv.from_s, iv.to_s, static_cast<unsigned long long>(all.answers), all.answers / secs,
      all.answers ? 100.0 * writes.answers / all.answers : 0.0,
      static_cast<unsigned long long>(all.server_errors),
      static_cast<unsigned long long>(all.other), static_cast<unsigned long long>(all.unanswered),
      static_cast<unsigned long long>(all.unexpected), iv.proc.Mean(), iv.proc.rss_max,
      iv.proc.threads_last, iv.proc.threads_max);
  std::printf("  %-36s %8s %5s %5s %5s %5s %9s %9s\n", "route", "answers", "5xx", "other", "unans",
              "unexp", "p50 ms", "p99 ms");
  for (int r = 0; r < kRouteCount; ++r) {
    const Tally& t = (*iv.tallies)[r];
    if (t.answers == 0 && t.unanswered == 0) continue;
    std::printf("  %-36s %8llu %5llu %5llu %5llu %5llu %9.2f %9.2f\n", kRouteNames[r],
                static_cast<unsigned long long>(t.answers),
                static_cast<unsigned long long>(t.server_errors),
                static_cast<unsigned long long>(t.other),
                static_cast<unsigned long long>(t.unanswered),
                static_cast<unsigned long long>(t.unexpected), t.latency.QuantileMs(0.5),
                t.latency.QuantileMs(0.99));
  }
  std::fflush(stdout);
}

// Prints the totals and the verdict; returns the exit status.
int printSummary(const std::vector<Interval>& intervals, double warmup_s, MemoryGoal goal,
                 bool died, uint64_t chains) {
  Tallies total{};
  for (const Interval& iv : intervals) {
    for (int r = 0; r < kRouteCount; ++r) total[r].Merge((*iv.tallies)[r]);
  }
  const Tally all = sumOf(total);
  const Tally writes = sumOf(total, kFirstWrite);
  const double secs = intervals.empty() ? 0 : intervals.back().to_s;

  std::printf("\n== per interval\n  %10s %9s %8s %6s %6s %6s %6s %8s %8s %8s %8s %9s\n", "until s",
              "answers", "per s", "5xx", "other", "unans", "unexp", "rss MB", "rss min", "rss max",
              "threads", "lists MB");
  for (const Interval& iv : intervals) {
    const Tally t = sumOf(*iv.tallies);
    std::printf(
        "  %10.0f %9llu %8.1f %6llu %6llu %6llu %6llu %8.1f %8.1f %8.1f %8d %9.1f\n", iv.to_s,
        static_cast<unsigned long long>(t.answers), t.answers / std::max(iv.to_s - iv.from_s, 1e-9),
        static_cast<unsigned long long>(t.server_errors), static_cast<unsigned long long>(t.other),
        static_cast<unsigned long long>(t.unanswered),
        static_cast<unsigned long long>(t.unexpected), iv.proc.Mean(), iv.proc.rss_min,
        iv.proc.rss_max, iv.proc.threads_last, iv.list_bytes / 1048576.0);
  }

  std::printf(
      "\n== totals over %.0f s: %llu answers (%.1f/s), %llu writes (%.1f%%), %llu chains "
      "completed; 5xx %llu, other non-2xx/3xx %llu, unanswered %llu, unexpected %llu\n",
      secs, static_cast<unsigned long long>(all.answers), secs > 0 ? all.answers / secs : 0.0,
      static_cast<unsigned long long>(writes.answers),
      all.answers ? 100.0 * writes.answers / all.answers : 0.0,
      static_cast<unsigned long long>(chains), static_cast<unsigned long long>(all.server_errors),
      static_cast<unsigned long long>(all.other), static_cast<unsigned long long>(all.unanswered),
      static_cast<unsigned long long>(all.unexpected));
  std::printf("  %-36s %8s %9s %9s %11s %11s %7s\n", "route", "answers", "p50 ms", "p99 ms",
              "p99 first", "p99 last", "last/1st");
  for (int r = 0; r < kRouteCount; ++r) {
    const Tally& t = total[r];
    if (t.answers == 0) continue;
    const double first = (*intervals.front().tallies)[r].latency.QuantileMs(0.99);
    const double last = (*intervals.back().tallies)[r].latency.QuantileMs(0.99);
    std::printf("  %-36s %8llu %9.2f %9.2f %11.2f %11.2f", kRouteNames[r],
                static_cast<unsigned long long>(t.answers), t.latency.QuantileMs(0.5),
                t.latency.QuantileMs(0.99), first, last);
    if (first > 0 && last > 0) {
      std::printf(" %6.2fx\n", last / first);
    } else {
      std::printf(" %7s\n", "-");
    }
  }

  std::vector<std::string> failures;
  if (all.server_errors > 0) {
    failures.push_back(std::to_string(all.server_errors) + " answers were 5xx");
  }
  if (all.other + all.unanswered + all.unexpected > 0) {
    failures.push_back(std::to_string(all.other + all.unanswered + all.unexpected) +
                       " requests were not answered as expected");
  }
  if (died) failures.push_back("the server died");

  // The memory after the warm-up: the straight line fitted through the intervals' means, each
  // at its middle, from the first interval after the warm-up to the last. A leak raises the
  // line; the big list pages in flight, which move a single interval's mean by several percent
  // either way, hardly do. The first and the last interval alone are shown beside it.
  std::vector<std::pair<double, double>> points;
  const Interval* base = nullptr;
  for (const Interval& iv : intervals) {
    if (iv.from_s + 1e-6 < warmup_s || iv.proc.samples == 0) continue;
    if (base == nullptr) base = &iv;
    points.emplace_back((iv.from_s + iv.to_s) / 2, iv.proc.Mean());
  }
  std::string memory = "memory not measured (fewer than two intervals after the warm-up)";
  if (points.size() >= 2 && points.front().second > 0) {
    const Interval& end = intervals.back();
    const soak::LineEnds trend = soak::FitLine(points);
    const double growth = trend.first > 0 ? trend.last / trend.first - 1 : 0;
    const double lists = base->list_bytes > 0 && end.list_bytes > 0
                             ? static_cast<double>(end.list_bytes) / base->list_bytes - 1
                             : 0;
    const double limit = goal.limit + (goal.beyond_lists ? std::max(lists, 0.0) : 0);
    char goal_text[120];
    if (!goal.judged) {
      std::snprintf(goal_text, sizeof goal_text, "not judged in this run");
    } else if (goal.beyond_lists) {
      std::snprintf(goal_text, sizeof goal_text, "goal < %.1f%% (the lists' growth and %ld points)",
                    100 * limit, std::lround(100 * goal.limit));
    } else {
      std::snprintf(goal_text, sizeof goal_text, "goal < %.1f%%", 100 * limit);
    }
    char line[400];
    std::snprintf(line, sizeof line,
                  "server rss after the warm-up (the line through the intervals' means): %.1f MB "
                  "at %.0f s, %.1f MB at %.0f s: %+.1f%%; %s\n"
                  "  (the first interval after the warm-up alone %.1f MB, the last %.1f MB: "
                  "%+.1f%%; the full-list pages meanwhile %+.1f%%)",
                  trend.first, points.front().first, trend.last, points.back().first, 100 * growth,
                  goal_text, points.front().second, points.back().second,
                  100 * (points.back().second / points.front().second - 1), 100 * lists);
    memory = line;
    if (goal.judged && growth >= limit) {
      std::snprintf(line, sizeof line, "memory grew by %.1f%% (goal < %.1f%%)", 100 * growth,
                    100 * limit);
      failures.push_back(line);
    }
  }
  std::printf("  %s\n", memory.c_str());
  if (failures.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  std::printf("soak: FAIL:");
  for (const std::string& f : failures) std::printf(" %s;", f.c_str());
  std::printf("\n");
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Start-up.

// The session cookie of a login as admin, or empty.
std::string logIn(uint16_t port, const std::string& password, Recorder& recorder) {
  Connection conn(port, "");
  const auto start = Clock::now();
  std::optional<Answer> a =
      conn.Exchange({.method = bhttp::verb::post,
                     .target = "/login",
                     .form = FormEncode({{"username", "admin"}, {"password", password}}),
                     .with_cookie = false});
  if (!a) {
    recorder.Unanswered(kLogin);
    return "";
  }
  recorder.Answered(
      kLogin, a->status,
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  if (a->status != 303 || !a->set_cookie.starts_with("ostrell-session=")) {
    recorder.Unexpected(kLogin);
    return "";
  }
  return a->set_cookie.substr(0, a->set_cookie.find(';'));
}

struct Options {
  int port = 0, pid = 0, connections = 64;
  double duration = 0, interval = 60, warmup = -1, write_share = 0.2;
  double memory_limit_pct = 10;
  MemoryGoal memory;
  uint32_t seed = 1;
  DataSet data;
  std::string drafts_file;
};

bool parseOptions(int argc, char** argv, Options& o) {
  std::map<std::string, std::string> named;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::string_view(argv[i]).starts_with("--")) return false;
    named[argv[i] + 2] = argv[i + 1];
  }
  if (argc % 2 == 0) return false;
  auto number = [&named](const char* name, auto& out) {
    auto it = named.find(name);
    if (it == named.end()) return true;
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    named.erase(it);
    return ec == std::errc() && end == s.data() + s.size();
  };
  bool ok = number("port", o.port) && number("pid", o.pid) &&
            number("connections", o.connections) && number("duration", o.duration) &&
            number("interval", o.interval) && number("warmup", o.warmup) &&
            number("write-share", o.write_share) && number("seed", o.seed) &&
            number("customers", o.data.customers) && number("orders", o.data.orders) &&
            number("invoices", o.data.invoices) && number("entries", o.data.entries) &&
            number("accounts", o.data.accounts) && number("memory-limit", o.memory_limit_pct);
  o.memory.limit = o.memory_limit_pct / 100;
  if (auto it = named.find("memory-goal"); it != named.end()) {
    if (it->second != "fixed" && it->second != "lists" && it->second != "none") return false;
    o.memory.beyond_lists = it->second == "lists";
    o.memory.judged = it->second != "none";
    named.erase(it);
  }
  if (auto it = named.find("drafts"); it != named.end()) {
    o.drafts_file = it->second;
    named.erase(it);
  }
  if (o.warmup < 0) o.warmup = o.interval;
  return ok && named.empty() && o.port > 0 && o.port < 65536 && o.pid > 0 && o.connections > 0 &&
         o.duration > 0 && o.interval > 0 && o.write_share >= 0 && o.write_share <= 1 &&
         o.memory_limit_pct > 0 && o.data.customers > 0 && o.data.orders > 0 &&
         o.data.invoices > 0 && o.data.entries > 0 && o.data.accounts > 1 && !o.drafts_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: %s --port P --pid PID --duration S --interval S [--warmup S] "
                 "--connections N --customers N --orders N --invoices N --entries N "
                 "--accounts N --drafts FILE [--write-share F] [--memory-limit PCT] [--memory-goal "
                 "fixed|lists|none] "
                 "[--seed N]\n",
                 argv[0]);
    return 2;
  }
  {
    std::ifstream in(opt.drafts_file);
    for (int64_t id; in >> id;) opt.data.drafts.push_back(id);
  }
  if (opt.data.drafts.empty()) {
    std::fprintf(stderr, "soak: no draft order ids in %s\n", opt.drafts_file.c_str());
    return 2;
  }
  const char* password = std::getenv("ADMIN_PASSWORD");
  const uint16_t port = static_cast<uint16_t>(opt.port);

  Recorder recorder;
  const auto start = Clock::now();
  const std::string cookie = logIn(port, password ? password : "", recorder);
  if (cookie.empty()) {
    std::fprintf(stderr, "soak: logging in as admin failed\n");
    return 1;
  }
  std::printf(
      "soak: %d connections for %.0f s on 127.0.0.1:%d (server pid %d), %.0f%% writes, a "
      "table every %.0f s, warm-up %.0f s\n"
      "soak: reads on %lld customers, %lld orders (%zu drafts), %lld invoices, %lld journal "
      "entries\n",
      opt.connections, opt.duration, opt.port, opt.pid, 100 * opt.write_share, opt.interval,
      opt.warmup, static_cast<long long>(opt.data.customers),
      static_cast<long long>(opt.data.orders), opt.data.drafts.size(),
      static_cast<long long>(opt.data.invoices), static_cast<long long>(opt.data.entries));
  std::fflush(stdout);

  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.duration));
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.connections; ++i) {
    workers.push_back(
        std::make_unique<Worker>(i, opt.seed, port, cookie, opt.data, opt.write_share, recorder));
  }
  for (auto& w : workers) {
    threads.emplace_back([&w, deadline, &stop] { w->Run(deadline, stop); });
  }

  auto seconds = [start](Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  };
  std::vector<Interval> intervals;
  ProcPeriod proc;
  bool died = false;
  double from = 0;
  auto next_sample = Clock::now();
  while (true) {
    const double to = std::min(from + opt.interval, opt.duration);
    const auto boundary =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to));
    while (Clock::now() < boundary && !died) {
      next_sample += kSampleEvery;
      std::this_thread::sleep_until(std::min(next_sample, boundary));
      ProcSample s = sampleProcess(opt.pid);
      if (!s.alive) {
        died = true;
        stop = true;
      } else {
        proc.Add(s);
      }
    }
    const bool last = died || to >= opt.duration;
    if (last) {
      // The requests in flight at the end finish into the last interval.
      stop = true;
      for (auto& t : threads) t.join();
    }
    const double now = died ? seconds(Clock::now()) : to;
    intervals.push_back({from, now, recorder.TakePeriod(), proc, recorder.ListBytes()});
    printInterval(intervals.back(), static_cast<int>(intervals.size()));
    proc = ProcPeriod{};
    from = now;
    if (last) break;
  }
  if (died) std::printf("\nsoak: the server (pid %d) is gone\n", opt.pid);
  return printSummary(intervals, opt.warmup, opt.memory, died, recorder.Chains());
}
