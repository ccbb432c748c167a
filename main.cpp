// Ostrell: start-up.
//
// Opens the database, builds the cookie session store and the one Handler, registers every
// route of the table (internal/handlers/routes.h) and serves HTTP until serving fails or a stop
// is asked for. Configuration comes from the environment alone, read here and passed down
// (nothing below main reads a setting): PORT (default 8080), SESSION_KEY (default: 32 random
// bytes, so cookies die with the process) and ADMIN_PASSWORD (the password a new database's
// administrator is seeded with, at bcrypt's default cost). BUSINESS_NAME, BUSINESS_ADDRESS,
// BUSINESS_EMAIL and BUSINESS_PHONE are the seller printed on invoices (each left out when
// unset). READ_TIMEOUT_MS, IDLE_TIMEOUT_MS and WRITE_TIMEOUT_MS replace the server's deadlines
// (http::ServerOptions) when set; tests shorten them so that a timeout happens in seconds.
// GZIP_LEVEL (0 to 9; 0 turns compression off) replaces the level pages are compressed at.
// SMTP_URL (smtp://host:port or smtps://host:port), SMTP_USER, SMTP_PASSWORD and MAIL_FROM
// (default BUSINESS_EMAIL) are the mail server invoices are sent through and their sender;
// SMTP_TIMEOUT_MS (at most and by default 30000) bounds one sending. CLUSTER_ID,
// CLUSTER_ADDRESS, CLUSTER_JOIN and CLUSTER_DIR make this process one node of a database
// cluster instead of the owner of one file (internal/database/cluster_settings.h).
//
// SIGPIPE is ignored for the whole process: a peer (a browser, another node of the cluster)
// that closes its end while we write must cost that one connection a write error, never the
// process. The HTTP server and the cluster's client send with MSG_NOSIGNAL; the node library
// (libdqlite) does not guard its own sockets, and a node whose peer was killed died with it.
//
// SIGTERM or SIGINT stops cleanly: no new connection is taken, the requests in flight get
// kStopGrace to finish, the database closes (which checkpoints its write-ahead log), one line
// is logged and the exit status is 0. A second signal ends the process at once.
//
// With arguments, one of the commands of internal/commands runs instead (staff accounts, a
// backup, the books check; "ostrell --help").
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/commands/commands.h"
#include "internal/database/cluster.h"
#include "internal/database/cluster_settings.h"
#include "internal/database/database.h"
#include "internal/handlers/handler.h"
#include "internal/handlers/routes.h"
#include "platform/base/allocator.h"
#include "platform/base/log.h"
#include "platform/crypto/bcrypt.h"
#include "platform/http/guard.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/mail/mail.h"
#include "platform/session/session.h"
#include "platform/sqlite/sqlite.h"

namespace {

// How long the requests in flight at a stop may take to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);
// A signing key shorter than this is easier to guess than the random default.
constexpr size_t kShortKey = 32;

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The server's limits: the defaults, with each deadline set in the environment (a positive
// number of milliseconds) taking the place of its default. Anything else there is fatal,
// since a typo would otherwise leave a deadline other than the one meant.
http::ServerOptions serverOptions() {
  http::ServerOptions options;
  auto deadline = [](const char* name, std::chrono::milliseconds& field) {
    std::string text = envOr(name, "");
    if (text.empty()) return;
    int64_t ms = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (err != std::errc() || end != text.data() + text.size() || ms <= 0) {
      base::Fatal(std::string(name) + " must be a positive number of milliseconds, not \"" + text +
                  "\"");
    }
    field = std::chrono::milliseconds(ms);
  };
  deadline("READ_TIMEOUT_MS", options.read_timeout);
  deadline("IDLE_TIMEOUT_MS", options.idle_timeout);
  deadline("WRITE_TIMEOUT_MS", options.write_timeout);
  if (std::string level = envOr("GZIP_LEVEL", ""); !level.empty()) {
    if (level.size() != 1 || level[0] < '0' || level[0] > '9') {
      base::Fatal("GZIP_LEVEL must be a number from 0 to 9, not \"" + level + "\"");
    }
    options.gzip_level = level[0] - '0';
  }
  return options;
}

// How invoices are sent, from SMTP_URL, SMTP_USER, SMTP_PASSWORD, MAIL_FROM (BUSINESS_EMAIL
// when unset) and SMTP_TIMEOUT_MS. A URL or sender that cannot work, or a timeout that is not
// a number of milliseconds from 1 to 30000, is fatal: a typo would otherwise show only at the
// first sending.
handlers::Mail mailSettings() {
  handlers::Mail m;
  m.smtp.url = envOr("SMTP_URL", "");
  m.smtp.user = envOr("SMTP_USER", "");
  m.smtp.password = envOr("SMTP_PASSWORD", "");
  m.from = envOr("MAIL_FROM", envOr("BUSINESS_EMAIL", ""));
  const std::string_view url = m.smtp.url;
  if (!url.empty() && !url.starts_with("smtp://") && !url.starts_with("smtps://")) {
    base::Fatal("SMTP_URL must start with smtp:// or smtps://, as smtp://mail.example.com:587");
  }
  if (!m.from.empty()) {
    if (auto ok = mail::CheckAddress(m.from); !ok) {
      base::Fatal("MAIL_FROM is not a usable address: " + ok.error().Message());
    }
  }
  if (std::string text = envOr("SMTP_TIMEOUT_MS", ""); !text.empty()) {
    int64_t ms = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (err != std::errc() || end != text.data() + text.size() || ms <= 0 || ms > 30000) {
      base::Fatal("SMTP_TIMEOUT_MS must be a number of milliseconds from 1 to 30000, not \"" +
                  text + "\"");
    }
    m.smtp.timeout = std::chrono::milliseconds(ms);
  }
  return m;
}

// The stop signals, blocked in the calling thread and so in every thread started after it:
// only the thread that waits for them with sigwait sees them.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The number of read-only database connections: DB_READERS (0 to 64; 0 sends every read to
// the writer), else the number of cores up to 8. Anything else there is fatal.
int databaseReaders() {
  std::string text = envOr("DB_READERS", "");
  if (text.empty()) return sqlite::DB::DefaultReaders();
  int readers = -1;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), readers);
  if (err != std::errc() || end != text.data() + text.size() || readers < 0 || readers > 64) {
    base::Fatal("DB_READERS must be a number from 0 to 64, not \"" + text + "\"");
  }
  return readers;
}

// The cluster settings, when CLUSTER_ADDRESS is set; a value that cannot work is fatal, before
// anything starts.
std::optional<database::ClusterSettings> clusterSettings() {
  const std::string id = envOr("CLUSTER_ID", "");
  const std::string address = envOr("CLUSTER_ADDRESS", "");
  const std::string join = envOr("CLUSTER_JOIN", "");
  const std::string dir = envOr("CLUSTER_DIR", "");
  auto settings =
      database::ParseClusterSettings({.id = id, .address = address, .join = join, .dir = dir});
  if (!settings) base::Fatal(settings.error().Message());
  return *settings;
}

// Waits for a stop signal, then closes the listener (so Serve returns); a second signal
// ends the process at once.
void watchStopSignals(sigset_t signals, http::Listener& listener, std::atomic<bool>& stopping) {
  std::thread([signals, &listener, &stopping] {
    int signal = 0;
    sigwait(&signals, &signal);
    stopping = true;
    listener.Close();
    sigwait(&signals, &signal);
    std::_Exit(128 + signal);
  }).detach();
}

// The two start-up lines. They name the port as bound, so that PORT=0 (the system picks one)
// tells whoever started the server where to find it.
void logStarting(const std::string& port) {
  base::Log("Ostrell starting on http://localhost:" + port);
  base::Log("Default login: admin");
}

// Serves until a stop signal, then drains. Returns when every request has finished; ends the
// process itself when serving fails (status 1) or requests outlive the grace (status 0).
void serveUntilStopped(const std::string& port, const http::HandlerFunc& app,
                       const http::ServerOptions& options, sigset_t stop_signals) {
  auto listener = http::Listener::Listen(":" + port);
  if (!listener) {
    logStarting(port);
    base::Fatal("Server failed: " + listener.error().Message());
  }
  logStarting(std::to_string(listener->Port()));
  std::atomic<bool> stopping{false};
  watchStopSignals(stop_signals, *listener, stopping);
  base::Error err = listener->Serve(app, options);
  if (!stopping) base::Fatal("Server failed: " + err.Message());
  if (!listener->Drain(kStopGrace)) {
    // A handler still runs and may still use the database: leave it open and go. SQLite
    // recovers from its log at the next start, and nothing acknowledged is lost.
    base::Log("Server stopped; requests still running were cut off");
    std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A command (ostrell user ..., backup, check, --help) runs instead of the server.
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return commands::Run(args, {.bcrypt_cost = crypto::kBcryptDefaultCost});
  }
  // Before any thread or socket exists, so that no write to a closed peer ends the process.
  signal(SIGPIPE, SIG_IGN);
  // Dropped: if refused, the allocator's defaults are slower and keep more, not wrong.
  (void)base::KeepFreedMemoryForReuse();  // before any thread starts
  const sigset_t stop_signals = blockStopSignals();
  const http::ServerOptions options = serverOptions();
  handlers::Mail mail_settings = mailSettings();
  const std::optional<database::ClusterSettings> cluster = clusterSettings();
  const database::SeedOptions seed{.admin_password = envOr("ADMIN_PASSWORD", "")};
  // One file, or (with the cluster settings) a node of the cluster in this process and the
  // database on its leader.
  std::unique_ptr<sqlite::DB> file_db;
  std::optional<database::ClusterDatabase> cluster_db;
  if (cluster) {
    auto opened = database::InitializeCluster(*cluster, seed, databaseReaders());
    if (!opened) base::Fatal("Failed to initialize database: " + opened.error().Message());
    cluster_db = std::move(*opened);
  } else {
    auto opened = database::Initialize("ostrell.db", seed, databaseReaders());
    if (!opened) base::Fatal("Failed to initialize database: " + opened.error().Message());
    file_db = std::move(*opened);
  }
  sqlite::DB& db = cluster_db ? *cluster_db->db : *file_db;

  std::string key = envOr("SESSION_KEY", "");
  if (key.empty()) {
    key = crypto::RandomBytes(32);
  } else if (key.size() < kShortKey) {
    base::Log(
        "Warning: SESSION_KEY is shorter than 32 bytes; a longer random key is harder to "
        "guess");
  }
  session::Store store(key);
  store.SetOptions({.path = "/", .max_age = 86400, .http_only = true});

  handlers::Handler h(db, store);
  h.business = {.Name = envOr("BUSINESS_NAME", ""),
                .Address = envOr("BUSINESS_ADDRESS", ""),
                .Email = envOr("BUSINESS_EMAIL", ""),
                .Phone = envOr("BUSINESS_PHONE", "")};
  // The system's temporary directory (TMPDIR, else /tmp): where spreadsheets are built.
  std::error_code no_temp;
  if (std::filesystem::path temp = std::filesystem::temp_directory_path(no_temp); !no_temp) {
    h.temp_dir = temp.string();
  }
  h.mail = std::move(mail_settings);
  http::Router router;
  if (auto r = handlers::RegisterRoutes(router, h); !r) {
    base::Fatal("Server failed: " + r.error().Message());
  }

  // Every answer carries the framing headers; cross-site writes are refused before routing.
  http::HandlerFunc app = http::WithPageHeaders(http::RefuseCrossSite(
      [&router](http::Response& w, http::Request& r) { router.Serve(w, r); }));

  serveUntilStopped(envOr("PORT", "8080"), app, options, stop_signals);
  // The last connection closing checkpoints the log and removes -wal and -shm; a node closes
  // its handle, then stops.
  file_db.reset();
  cluster_db.reset();
  base::Log("Server stopped");
  return 0;
}
