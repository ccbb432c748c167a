#include "platform/dqlite/wire.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

namespace dqlite::wire {

using base::Fail;

namespace {

static_assert(std::endian::native == std::endian::little, "the wire format is little endian");

size_t padded(size_t n) { return (n + kWord - 1) / kWord * kWord; }

void putUint64(std::string& out, uint64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  out.append(bytes, 8);
}

void padTo(std::string& out, size_t start) {
  out.append(padded(out.size() - start) - (out.size() - start), '\0');
}

base::Error malformed(std::string_view what) { return base::Errorf("malformed {}", what); }

// Reads fields off a body, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> body) : body_(body) {}

  size_t Left() const { return body_.size() - pos_; }

  bool Uint64(uint64_t& out) {
    if (Left() < 8) return false;
    std::memcpy(&out, body_.data() + pos_, 8);
    pos_ += 8;
    return true;
  }
  bool Peek64(uint64_t& out) const {
    if (Left() < 8) return false;
    std::memcpy(&out, body_.data() + pos_, 8);
    return true;
  }
  bool Uint32(uint32_t& out) {
    if (Left() < 4) return false;
    std::memcpy(&out, body_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  // A zero-terminated text padded to whole words.
  bool Text(std::string& out) {
    const uint8_t* start = body_.data() + pos_;
    const void* zero = std::memchr(start, 0, Left());
    if (zero == nullptr) return false;
    size_t len = static_cast<const uint8_t*>(zero) - start;
    size_t size = padded(len + 1);
    if (size > Left()) return false;
    out.assign(reinterpret_cast<const char*>(start), len);
    pos_ += size;
    return true;
  }
  // `n` bytes, then padding up to whole words.
  bool Bytes(uint64_t n, std::string& out) {
    if (n > Left() || padded(n) > Left()) return false;
    out.assign(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += padded(n);
    return true;
  }
  bool Skip(size_t n) {
    if (n > Left()) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* Here() const { return body_.data() + pos_; }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

base::Result<void> checkText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Fail("dqlite: a text holding a zero byte cannot be sent");
  }
  return base::Ok();
}

// One row value of type code `code`.
bool readValue(Reader& r, uint8_t code, Value& v) {
  switch (code) {
    case 1:
    case 9:
    case 11: {
      uint64_t u;
      if (!r.Uint64(u)) return false;
      v.type = static_cast<Value::Type>(code);
      v.integer = static_cast<int64_t>(u);
      return true;
    }
    case 2: {
      uint64_t u;
      if (!r.Uint64(u)) return false;
      v.type = Value::Type::kFloat;
      v.real = std::bit_cast<double>(u);
      return true;
    }
    case 3:
    case 10:
      if (!r.Text(v.text)) return false;
      // dqlite sends a DATETIME column's NULL as an empty ISO-8601 text, as it sends an empty
      // text stored there: kept as it came, for the reader to tell by what it reads into.
      v.type = static_cast<Value::Type>(code);
      return true;
    case 4: {
      uint64_t len;
      if (!r.Uint64(len) || !r.Bytes(len, v.text)) return false;
      v.type = Value::Type::kBlob;
      return true;
    }
    case 5: {
      uint64_t zero;
      if (!r.Uint64(zero)) return false;
      v.type = Value::Type::kNull;
      return true;
    }
    default:
      return false;
  }
}

base::Result<void> finished(const Reader& r, std::string_view what) {
  if (r.Left() != 0) return Fail(malformed(what));
  return base::Ok();
}

}  // namespace

Header DecodeHeader(std::span<const uint8_t> bytes) {
  uint32_t words;
  std::memcpy(&words, bytes.data(), 4);
  return Header{uint64_t{words} * kWord, bytes[4], bytes[5]};
}

std::string Handshake() {
  std::string out;
  putUint64(out, kProtocolVersion);
  return out;
}

Message& Message::Uint64(uint64_t value) {
  putUint64(body_, value);
  return *this;
}

Message& Message::Uint32Pair(uint32_t first, uint32_t second) {
  char bytes[8];
  std::memcpy(bytes, &first, 4);
  std::memcpy(bytes + 4, &second, 4);
  body_.append(bytes, 8);
  return *this;
}

base::Result<void> Message::Text(std::string_view text) {
  if (auto ok = checkText(text); !ok) return ok;
  size_t start = body_.size();
  body_.append(text);
  body_.push_back('\0');
  padTo(body_, start);
  return base::Ok();
}

base::Result<void> Message::Params(std::span<const Param> params) {
  size_t start = body_.size();
  size_t n = params.size();
  if (n <= 255) {
    body_.push_back(static_cast<char>(n));
  } else {
    if (n > UINT32_MAX) return Fail("dqlite: too many parameters");
    schema_ = 1;
    uint32_t n32 = static_cast<uint32_t>(n);
    char bytes[4];
    std::memcpy(bytes, &n32, 4);
    body_.append(bytes, 4);
  }
  for (const Param& p : params) {
    char code = std::visit(
        [](const auto& v) -> char {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) return 1;
          if constexpr (std::is_same_v<T, double>) return 2;
          if constexpr (std::is_same_v<T, std::string_view>) return 3;
          return 5;
        },
        p);
    body_.push_back(code);
  }
  padTo(body_, start);
  for (const Param& p : params) {
    if (const auto* text = std::get_if<std::string_view>(&p)) {
      if (auto ok = Text(*text); !ok) {
        body_.resize(start);
        return ok;
      }
    } else if (const auto* i = std::get_if<int64_t>(&p)) {
      putUint64(body_, static_cast<uint64_t>(*i));
    } else if (const auto* d = std::get_if<double>(&p)) {
      putUint64(body_, std::bit_cast<uint64_t>(*d));
    } else {
      putUint64(body_, 0);
    }
  }
  return base::Ok();
}

std::string Message::Finish() const {
  std::string out;
  out.reserve(kWord + body_.size());
  uint32_t words = static_cast<uint32_t>(body_.size() / kWord);
  char header[8] = {};
  std::memcpy(header, &words, 4);
  header[4] = static_cast<char>(type_);
  header[5] = static_cast<char>(schema_);
  out.append(header, 8);
  out.append(body_);
  return out;
}

base::Result<FailureAnswer> DecodeFailure(std::span<const uint8_t> body) {
  Reader r(body);
  FailureAnswer a;
  if (!r.Uint64(a.code) || !r.Text(a.message)) return Fail(malformed("failure answer"));
  // Later versions may add fields after these two; the code and message are what count.
  return a;
}

base::Result<NodeInfo> DecodeLeader(std::span<const uint8_t> body) {
  Reader r(body);
  NodeInfo n;
  if (!r.Uint64(n.id) || !r.Text(n.address)) return Fail(malformed("leader answer"));
  if (auto ok = finished(r, "leader answer"); !ok) return Fail(ok.error());
  return n;
}

base::Result<std::vector<NodeInfo>> DecodeCluster(std::span<const uint8_t> body) {
  Reader r(body);
  uint64_t count;
  // A member takes three words at least: id, address, role.
  if (!r.Uint64(count) || count > r.Left() / (3 * kWord)) {
    return Fail(malformed("cluster answer"));
  }
  std::vector<NodeInfo> nodes(count);
  for (NodeInfo& n : nodes) {
    uint64_t role;
    if (!r.Uint64(n.id) || !r.Text(n.address) || !r.Uint64(role) || role > 2) {
      return Fail(malformed("cluster answer"));
    }
    n.role = static_cast<Role>(role);
  }
  if (auto ok = finished(r, "cluster answer"); !ok) return Fail(ok.error());
  return nodes;
}

base::Result<uint32_t> DecodeDb(std::span<const uint8_t> body) {
  Reader r(body);
  uint32_t id, unused;
  if (!r.Uint32(id) || !r.Uint32(unused)) return Fail(malformed("database answer"));
  if (auto ok = finished(r, "database answer"); !ok) return Fail(ok.error());
  return id;
}

base::Result<StmtAnswer> DecodeStmt(std::span<const uint8_t> body) {
  Reader r(body);
  StmtAnswer a;
  if (!r.Uint32(a.db_id) || !r.Uint32(a.id) || !r.Uint64(a.params)) {
    return Fail(malformed("statement answer"));
  }
  if (r.Left() > 0) {
    uint64_t tail;
    if (!r.Uint64(tail)) return Fail(malformed("statement answer"));
    a.tail = tail;
  }
  if (auto ok = finished(r, "statement answer"); !ok) return Fail(ok.error());
  return a;
}

base::Result<ExecResult> DecodeResult(std::span<const uint8_t> body) {
  Reader r(body);
  uint64_t id, rows;
  if (!r.Uint64(id) || !r.Uint64(rows)) return Fail(malformed("result answer"));
  if (auto ok = finished(r, "result answer"); !ok) return Fail(ok.error());
  return ExecResult{static_cast<int64_t>(id), static_cast<int64_t>(rows)};
}

base::Result<bool> DecodeRows(std::span<const uint8_t> body, Rows& rows) {
  Reader r(body);
  uint64_t count;
  // Each name takes a word at least, and the end marker one more.
  if (!r.Uint64(count) || count > r.Left() / kWord) return Fail(malformed("rows answer"));
  if (!rows.columns.empty() && rows.columns.size() != count) {
    return Fail(malformed("rows answer (the column count changed between batches)"));
  }
  std::vector<std::string> names(count);
  for (std::string& name : names) {
    if (!r.Text(name)) return Fail(malformed("rows answer"));
  }
  rows.columns = std::move(names);
  size_t header = padded((count + 1) / 2);
  for (;;) {
    uint64_t word;
    if (!r.Peek64(word)) return Fail(malformed("rows answer (no end marker)"));
    // Type codes go up to 11, so a row's header never reads as either marker.
    if (word == kRowsDone || word == kRowsPart) {
      (void)r.Skip(kWord);
      if (auto ok = finished(r, "rows answer"); !ok) return Fail(ok.error());
      return word == kRowsPart;
    }
    // No columns, no rows: a statement that yields none is answered with the marker alone.
    if (count == 0 || header > r.Left()) return Fail(malformed("rows answer"));
    const uint8_t* codes = r.Here();
    (void)r.Skip(header);
    std::vector<Value> row(count);
    for (size_t i = 0; i < count; ++i) {
      uint8_t code = (i % 2 == 0) ? (codes[i / 2] & 0x0f) : (codes[i / 2] >> 4);
      if (!readValue(r, code, row[i])) return Fail(malformed("rows answer"));
    }
    rows.rows.push_back(std::move(row));
  }
}

base::Result<std::vector<File>> DecodeFiles(std::span<const uint8_t> body) {
  Reader r(body);
  uint64_t count;
  // A file takes two words at least: its name and its size.
  if (!r.Uint64(count) || count > r.Left() / (2 * kWord)) {
    return Fail(malformed("files answer"));
  }
  std::vector<File> files(count);
  for (File& f : files) {
    uint64_t size;
    if (!r.Text(f.name) || !r.Uint64(size) || !r.Bytes(size, f.data)) {
      return Fail(malformed("files answer"));
    }
  }
  if (auto ok = finished(r, "files answer"); !ok) return Fail(ok.error());
  return files;
}

}  // namespace dqlite::wire
