// Response: what a handler writes. The server sends it after the handler returns, or, for a
// long body, while the handler is still writing (see Write).
//
// Thread safety: a Response belongs to the one thread that answers its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace detail {
struct Deflated;
}  // namespace detail

// Body text that many answers repeat unchanged (a page's inline style sheet or script). The
// server compresses it once, the first time an answer carrying it goes out compressed, keeps
// the result here, and splices it into every compressed answer after that instead of
// compressing the same bytes again. Whoever writes the text keeps one StaticText per text
// and hands the same one with every answer. Immutable but for that cached form, which is
// made under a once-flag: safe to share between threads.
class StaticText {
 public:
  explicit StaticText(std::string text) : text_(std::move(text)) {}
  StaticText(const StaticText&) = delete;
  StaticText& operator=(const StaticText&) = delete;

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  friend struct detail::Deflated;
  std::string text_;
  mutable std::once_flag deflated_once_;
  mutable std::string deflated_;  // raw deflate ending on a byte boundary; empty: none
  mutable uint32_t crc_ = 0;      // CRC-32 of text_
};

struct Response {
  // Where the server takes a long body while it is being written (the connection).
  class Stream {
   public:
    virtual ~Stream() = default;
    // Sends the status line and headers the first time, then what the body holds; the body
    // is empty afterwards.
    virtual void Send(Response& w) = 0;
  };

  // A body written through Write that passes this size starts going out.
  static constexpr size_t kStreamAfter = 64 << 10;

  int status = 200;
  // Header fields in the order they are added. Use Set for single-valued fields and Add for
  // repeatable ones (Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  // What is yet to be sent of the body.
  std::string body;
  // What went wrong once the answer had begun and its status could no longer say so (a page
  // that failed half-way): for the log line alone (LogServerErrors), never sent.
  std::string failure;
  // Set by a handler whose long body could not be written to its end (a read failed part-way
  // through a download). When the body has started going out, the server then ends the
  // connection without the end of the body, so the client sees it cut short rather than
  // whole; before that it changes nothing (answer the error instead).
  bool cut_short = false;
  // Set by a handler whose page broke off after some of its body was written (a template that
  // failed part-way), started or not: unlike cut_short, the server sends all that was written
  // (its last line says the page is incomplete), then ends the connection without the body's
  // end (no last chunk, no end of the gzip stream), so that a browser or a proxy sees it
  // incomplete rather than whole.
  bool incomplete = false;

  // Replaces every field of this name (case-insensitive) with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // The first value of a field, or empty text.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;

  // Appends to the body. When the server streams this answer and the body passes
  // kStreamAfter, the status, the headers and the body so far are sent (chunked) and the
  // body starts empty again: from then on status and headers are out and changing them
  // changes nothing, and the rest of the body follows piece by piece. Memory then stays
  // bounded however long the body grows. Assigning to `body` directly never streams.
  void Write(std::string_view text) {
    body.append(text);
    if (stream_ != nullptr && body.size() >= kStreamAfter) {
      sent_ += body.size();
      stream_->Send(*this);
    }
  }
  // Write(text->text()), marking those bytes of the body as the known text `text`, which a
  // compressed answer takes in its kept compressed form. Texts shorter than kStaticMin are
  // simply written. A mark whose bytes were replaced later (the body assigned or cleared by
  // hand) is found out when the body is encoded and the bytes are compressed as they are.
  static constexpr size_t kStaticMin = 2048;
  void WriteStatic(std::shared_ptr<const StaticText> text) {
    if (text->text().size() >= kStaticMin) statics_.push_back({body.size(), text});
    Write(text->text());
  }
  // Where WriteStatic put known texts in the body, in order.
  struct StaticPiece {
    size_t offset;
    std::shared_ptr<const StaticText> text;
  };
  [[nodiscard]] const std::vector<StaticPiece>& Statics() const { return statics_; }
  // Empties the body and forgets its marks: for the server, once a piece was sent.
  void ClearBody() {
    body.clear();
    statics_.clear();
  }

  // True once the status and headers have been sent.
  [[nodiscard]] bool Started() const { return sent_ != 0; }
  // The bytes of body written so far, sent or not.
  [[nodiscard]] size_t Written() const { return sent_ + body.size(); }

  // The server's: where a long body goes (none: the body is kept whole).
  void StreamTo(Stream* stream) { stream_ = stream; }

 private:
  Stream* stream_ = nullptr;
  size_t sent_ = 0;  // body bytes handed to stream_
  std::vector<StaticPiece> statics_;
};

}  // namespace http
