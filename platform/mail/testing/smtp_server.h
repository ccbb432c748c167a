// Test support: a real SMTP server on 127.0.0.1 (smtp_server.py over Debian's python3-aiosmtpd),
// started for one test and stopped with it, and what it received as Python's email parser
// reads it.
//
// Thread safety: one test at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mail::testing {

// One message the server took.
struct Received {
  std::string envelope_from;              // MAIL FROM
  std::vector<std::string> envelope_to;   // RCPT TO
  std::string from, to, subject;          // the headers, encoded words decoded
  std::vector<std::string> to_addresses;  // the To header's addresses
  std::vector<std::string> to_names;      // and their display names
  std::string date, message_id;
  std::vector<std::string> defects;  // what the parser found wrong with the message
  std::string text;                  // the text/plain part, decoded
  struct Attachment {
    std::string filename, content_type, data;
  };
  std::vector<Attachment> attachments;
  std::string raw;  // the message as it came over the wire
};

class SmtpServer {
 public:
  // Accept takes every message (but refuses recipients at refused.example), Refuse refuses
  // every recipient, Silent never answers, Auth accepts after the login clerk / "s3cret pass".
  enum class Mode { kAccept, kRefuse, kSilent, kAuth };

  // Starts the server; ok() says whether it listens.
  explicit SmtpServer(Mode mode);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Mode mode() const { return mode_; }
  // "smtp://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  // Every message taken so far, in order.
  [[nodiscard]] std::vector<Received> Messages() const;

 private:
  Mode mode_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace mail::testing
