#include "platform/sqlite/statement_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace sqlite {
namespace {

bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Steps through a text word by word, past blanks, comments, literals and quoted names.
class Words {
 public:
  explicit Words(std::string_view text) : s_(text) {}

  // The next bare word in upper case, or empty at the end. Semicolons are skipped unless
  // `stop_at_semicolon`.
  std::string Next(bool stop_at_semicolon) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i_;
      } else if (c == ';') {
        if (stop_at_semicolon) return {};
        ++i_;
      } else if (skipComment()) {
        continue;  // a comment, passed over
      } else if (c == '\'' || c == '"' || c == '`') {
        skipQuoted(c);
      } else if (c == '[') {
        size_t end = s_.find(']', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (isWordChar(c)) {
        start_ = i_;
        std::string word;
        while (i_ < s_.size() && isWordChar(s_[i_])) {
          word += static_cast<char>(std::toupper(static_cast<unsigned char>(s_[i_])));
          ++i_;
        }
        return word;
      } else {
        if (c == '(') ++depth_;
        if (c == ')') --depth_;
        ++i_;  // punctuation, operators
      }
    }
    return {};
  }

  // Where the word Next gave last begins, and where the scan stands.
  size_t Start() const { return start_; }
  size_t Pos() const { return i_; }
  // How many parentheses are open where the scan stands (outside literals and comments).
  int Depth() const { return depth_; }

  // True when anything but blanks, semicolons and comments is left.
  bool AnyStatement() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';') {
        ++i_;
      } else if (!skipComment()) {
        return true;
      }
    }
    return false;
  }

 private:
  // Past the comment that begins where the scan stands ("--" to the end of the line, "/* ...
  // */", an unterminated one to the end of the text); false, and nothing moved, for no comment.
  bool skipComment() {
    if (i_ + 1 >= s_.size()) return false;
    if (s_[i_] == '-' && s_[i_ + 1] == '-') {
      const size_t end = s_.find('\n', i_);
      i_ = end == std::string_view::npos ? s_.size() : end + 1;
      return true;
    }
    if (s_[i_] == '/' && s_[i_ + 1] == '*') {
      const size_t end = s_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? s_.size() : end + 2;
      return true;
    }
    return false;
  }

  // Past a literal or quoted name; a doubled quote stands for itself inside.
  void skipQuoted(char quote) {
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == quote) {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == quote) {
          i_ += 2;
          continue;
        }
        ++i_;
        return;
      }
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t start_ = 0;
  int depth_ = 0;
};

}  // namespace

bool HoldsStatement(std::string_view text) { return Words(text).AnyStatement(); }

StatementKind KindOf(std::string_view text) {
  Words words(text);
  StatementKind kind;
  const std::string first = words.Next(false);
  if (first == "SELECT" || first == "VALUES" || first == "EXPLAIN") {
    kind.read_only = true;
    kind.gives_rows = true;
  } else if (first == "WITH") {
    kind.read_only = true;
    for (std::string w = words.Next(true); !w.empty(); w = words.Next(true)) {
      if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE") {
        kind.read_only = false;
        break;
      }
    }
    kind.gives_rows = kind.read_only;
  } else if (first == "PRAGMA") {
    const size_t end = std::min(text.find(';'), text.size());
    kind.gives_rows = text.substr(0, end).find('=') == std::string_view::npos;
  } else if (first == "BEGIN") {
    kind.read_only = true;
    kind.begins = true;
  } else if (first == "SAVEPOINT") {
    kind.begins = true;
  } else if (first == "COMMIT" || first == "END") {
    kind.commits = true;
  } else if (first == "ROLLBACK") {
    kind.read_only = true;
    kind.rolls_back = true;
    // ROLLBACK [TRANSACTION] TO [SAVEPOINT] name keeps the transaction open.
    for (std::string w = words.Next(true); !w.empty(); w = words.Next(true)) {
      if (w == "TO") kind.rolls_back = false;
    }
  }
  return kind;
}

bool HasReturning(std::string_view text) {
  Words words(text);
  for (std::string w = words.Next(true); !w.empty(); w = words.Next(true)) {
    if (w == "RETURNING" && words.Depth() == 0) return true;
  }
  return false;
}

std::optional<SplitDelete> SplitDeleteReturning(std::string_view text) {
  Words words(text);
  if (words.Next(true) != "DELETE") return std::nullopt;
  if (words.Next(true) != "FROM") return std::nullopt;
  const size_t target = words.Pos();
  size_t returning = std::string_view::npos;
  for (std::string w = words.Next(true); !w.empty(); w = words.Next(true)) {
    if (w == "RETURNING" && words.Depth() == 0 && returning == std::string_view::npos) {
      returning = words.Start();
    }
  }
  if (returning == std::string_view::npos) return std::nullopt;
  // The scan stopped at the statement's end: nothing but blanks and semicolons may follow.
  const size_t end = words.Pos();
  if (HoldsStatement(text.substr(end))) return std::nullopt;
  std::string_view columns = text.substr(returning + 9, end - returning - 9);
  while (!columns.empty() && std::isspace(static_cast<unsigned char>(columns.front())) != 0) {
    columns.remove_prefix(1);
  }
  while (!columns.empty() &&
         (columns.back() == ';' || std::isspace(static_cast<unsigned char>(columns.back())) != 0)) {
    columns.remove_suffix(1);
  }
  // A parameter there would come first in the SELECT and last in the DELETE; a comment
  // could take the FROM after it.
  if (columns.find_first_of("?:@$") != std::string_view::npos ||
      columns.find("--") != std::string_view::npos ||
      columns.find("/*") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view from = text.substr(target, returning - target);
  SplitDelete out;
  out.select = fmt::format("SELECT {} FROM{}", columns, from);
  out.del = fmt::format("DELETE FROM{}", from);
  return out;
}

}  // namespace sqlite
