// Fuzz target: the decoders of dqlite's wire protocol (platform/dqlite/wire.h), which read what
// a node (or anything listening at a node's address) sends back.
//
// The first byte picks the answer type (its low three bits) and a cut point (the rest); the
// remaining bytes are the answer's body. Checked beyond "no crash, no read past the buffer,
// no undefined behaviour" (ASan and UBSan):
// - what decodes is consistent: every row has one value per column, a text holds no zero
//   byte, a NULL carries no text, a count matches what was read;
// - an answer of a fixed layout (all but the failure and statement answers) that decodes is
//   refused when cut short anywhere, and when one more word follows it;
// - decoding the same bytes twice gives the same result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/dqlite/wire.h"

namespace {

using dqlite::Rows;
using dqlite::Value;
namespace wire = dqlite::wire;

void checkText(const std::string& s, std::string_view what) {
  fuzz::Check(s.find('\0') == std::string::npos, what, s);
}

// Decodes `body` as answer `kind`; true when it decodes. `check` looks inside what decoded.
bool decode(int kind, std::span<const uint8_t> body, bool check) {
  switch (kind) {
    case 0: {
      auto f = wire::DecodeFailure(body);
      if (f && check) checkText(f->message, "a failure's message holds no zero byte");
      return f.has_value();
    }
    case 1: {
      auto n = wire::DecodeLeader(body);
      if (n && check) checkText(n->address, "an address holds no zero byte");
      return n.has_value();
    }
    case 2: {
      auto nodes = wire::DecodeCluster(body);
      if (nodes && check) {
        fuzz::Check(nodes->size() * 24 <= body.size(), "each member took three words at least");
        for (const auto& n : *nodes) {
          checkText(n.address, "an address holds no zero byte");
          fuzz::Check(static_cast<uint64_t>(n.role) <= 2, "a role is one of the three");
        }
      }
      return nodes.has_value();
    }
    case 3:
      return wire::DecodeDb(body).has_value();
    case 4: {
      auto s = wire::DecodeStmt(body);
      if (s && check) {
        fuzz::Check(body.size() == (s->tail ? 24u : 16u), "a statement answer is 2 or 3 words");
      }
      return s.has_value();
    }
    case 5:
      return wire::DecodeResult(body).has_value();
    case 6: {
      Rows rows;
      auto more = wire::DecodeRows(body, rows);
      if (more && check) {
        fuzz::Check(!rows.columns.empty() || rows.rows.empty(), "rows come with columns");
        for (const auto& name : rows.columns) checkText(name, "a column name holds no zero byte");
        for (const auto& row : rows.rows) {
          fuzz::Check(row.size() == rows.columns.size(), "one value per column");
          for (const Value& v : row) {
            if (v.type == Value::Type::kText || v.type == Value::Type::kIso8601) {
              checkText(v.text, "a text value holds no zero byte");
            }
            if (v.type == Value::Type::kNull) fuzz::Check(v.text.empty(), "a NULL has no text");
          }
        }
        // A second batch of the same columns adds to the first.
        Rows twice = rows;
        auto again = wire::DecodeRows(body, twice);
        fuzz::Check(
            again.has_value() && *again == *more && twice.rows.size() == 2 * rows.rows.size(),
            "the same batch decodes again, onto the rows read before");
      }
      return more.has_value();
    }
    default: {
      auto files = wire::DecodeFiles(body);
      if (files && check) {
        size_t bytes = 8;
        for (const auto& f : *files) {
          checkText(f.name, "a file name holds no zero byte");
          bytes += 16 + f.data.size();
        }
        fuzz::Check(bytes <= body.size(), "the files' contents fit in the body");
      }
      return files.has_value();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] & 7;
  // The body in a buffer of its own exact size, so that AddressSanitizer sees a read past it.
  const std::vector<uint8_t> body(data + 1, data + size);
  const bool ok = decode(kind, body, true);
  fuzz::Check(decode(kind, body, false) == ok, "decoding is deterministic");
  const bool fixed = kind != 0 && kind != 4;
  if (!ok || !fixed) return 0;
  const size_t cut = (data[0] >> 3) % (body.size() + 1);
  if (cut < body.size()) {
    const std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    fuzz::Check(!decode(kind, shorter, false), "an answer cut short is refused");
  }
  std::vector<uint8_t> longer = body;
  longer.resize(body.size() + 8, 0);
  fuzz::Check(!decode(kind, longer, false), "a word after a fixed answer is refused");
  // The header word as the client reads it.
  if (body.size() >= wire::kWord) {
    const wire::Header h = wire::DecodeHeader(body);
    fuzz::Check(h.body_bytes % wire::kWord == 0, "a body is whole words");
  }
  return 0;
}
