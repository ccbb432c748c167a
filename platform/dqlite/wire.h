// dqlite's wire protocol (version 1) as pure functions over byte buffers: the message header,
// the requests a client sends and the answers it reads. No I/O here (client.cpp does that).
//
// Layout: every message is a header word (the body's length in 8-byte words, little endian in
// bytes 0-3; the type in byte 4; the schema version in byte 5) and a body of whole words.
// Integers are little endian; a text is its bytes, a zero byte, and zeros up to a whole word.
// A row is a header of 4-bit type codes (the first value's in the low half of the first byte)
// padded to whole words, then each value in a word or more. A batch of rows is the column
// count, the column names, the rows, and an end marker: kRowsDone when the query is over,
// kRowsPart when another batch follows.
//
// The decoders check every length against the buffer they are given: a count, a text or a
// blob that would run past its end, an unknown type code, or a body left over after the last
// field fails with "malformed <what>" and reads nothing beyond the buffer. Counts are bounded
// by what the remaining bytes could hold, so a lying count allocates nothing.
//
// Thread safety: every function is pure; a Message belongs to its builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/dqlite/client.h"

namespace dqlite::wire {

inline constexpr size_t kWord = 8;
inline constexpr uint64_t kProtocolVersion = 1;
inline constexpr uint64_t kRowsDone = 0xffffffffffffffffULL;
inline constexpr uint64_t kRowsPart = 0xeeeeeeeeeeeeeeeeULL;
// The largest answer body a client reads (a Dump carries the whole database in one).
inline constexpr uint64_t kMaxBodyBytes = uint64_t{4} << 30;

enum class Request : uint8_t {
  kLeader = 0,
  kOpen = 3,
  kPrepare = 4,
  kExec = 5,
  kQuery = 6,
  kFinalize = 7,
  kExecSql = 8,
  kQuerySql = 9,
  kInterrupt = 10,
  kAdd = 12,
  kAssign = 13,
  kRemove = 14,
  kDump = 15,
  kCluster = 16,
  kTransfer = 17,
};

enum class Response : uint8_t {
  kFailure = 0,
  kLeader = 1,
  kWelcome = 2,
  kCluster = 3,
  kDb = 4,
  kStmt = 5,
  kResult = 6,
  kRows = 7,
  kEmpty = 8,
  kFiles = 9,
  kMetadata = 10,
};

struct Header {
  uint64_t body_bytes = 0;
  uint8_t type = 0;
  uint8_t schema = 0;
};

// The header word at the start of `bytes` (which must hold at least kWord bytes).
[[nodiscard]] Header DecodeHeader(std::span<const uint8_t> bytes);

// The protocol version word a client sends first.
[[nodiscard]] std::string Handshake();

// One request, built field by field in the order of its schema.
class Message {
 public:
  explicit Message(Request type, uint8_t schema = 0) : type_(type), schema_(schema) {}

  Message& Uint64(uint64_t value);
  // Two 32-bit fields that share one word (a database id and a statement id).
  Message& Uint32Pair(uint32_t first, uint32_t second);
  // Fails on a text holding a zero byte, which the format cannot carry.
  [[nodiscard]] base::Result<void> Text(std::string_view text);
  // The parameters tuple: a one-byte count (schema 0) for up to 255 parameters, a four-byte
  // count (schema 1, which this sets) for more. Fails on a text holding a zero byte.
  [[nodiscard]] base::Result<void> Params(std::span<const Param> params);

  // The whole message: header and body.
  [[nodiscard]] std::string Finish() const;

 private:
  Request type_;
  uint8_t schema_;
  std::string body_;
};

// --- Answers. Each decodes the body of an answer of its type.

struct FailureAnswer {
  uint64_t code = 0;
  std::string message;
};
[[nodiscard]] base::Result<FailureAnswer> DecodeFailure(std::span<const uint8_t> body);
// Leader information: id and address (the address empty when there is no leader).
[[nodiscard]] base::Result<NodeInfo> DecodeLeader(std::span<const uint8_t> body);
// Cluster information of format 1: id, address and role of each member.
[[nodiscard]] base::Result<std::vector<NodeInfo>> DecodeCluster(std::span<const uint8_t> body);
// Database information: the database id.
[[nodiscard]] base::Result<uint32_t> DecodeDb(std::span<const uint8_t> body);

struct StmtAnswer {
  uint32_t db_id = 0;
  uint32_t id = 0;
  uint64_t params = 0;
  std::optional<uint64_t> tail;  // given by servers that know prepare schema 1
};
[[nodiscard]] base::Result<StmtAnswer> DecodeStmt(std::span<const uint8_t> body);
[[nodiscard]] base::Result<ExecResult> DecodeResult(std::span<const uint8_t> body);

// One batch of rows, appended to `rows` (whose columns are set from the batch; a later batch
// must name the same number of columns). True when more batches follow. A batch of no
// columns (what dqlite 1.18 answers to a query that writes) has no rows.
[[nodiscard]] base::Result<bool> DecodeRows(std::span<const uint8_t> body, Rows& rows);
// Database files: name and content of each.
[[nodiscard]] base::Result<std::vector<File>> DecodeFiles(std::span<const uint8_t> body);

}  // namespace dqlite::wire
