// What a statement's text says about it before it runs, for an engine that cannot ask SQLite
// (a cluster's statements are prepared on another machine): whether a text holds a statement
// at all, whether one can write, and whether it begins or ends a transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sqlite {

// True when `text` holds anything beyond blanks, semicolons and comments ("--" to the end of
// the line, "/* ... */"). An unterminated block comment is a comment to the end.
bool HoldsStatement(std::string_view text);

struct StatementKind {
  // It cannot change the database: SELECT, VALUES, EXPLAIN, a WITH whose text names no
  // INSERT, UPDATE, DELETE or REPLACE, BEGIN, and a ROLLBACK of the transaction. Anything
  // else counts as a write (a PRAGMA among them), which errs on the side of a write.
  bool read_only = false;
  bool begins = false;      // BEGIN, or a SAVEPOINT (which begins one outside a transaction)
  bool commits = false;     // COMMIT or END
  bool rolls_back = false;  // ROLLBACK of the whole transaction (not ROLLBACK TO)
  // It gives rows and sets nothing: the read-only statements but BEGIN and ROLLBACK, and a
  // PRAGMA without "=" (one that reads a setting, or a list such as table_info(t)).
  bool gives_rows = false;
};

// The kind of the first statement of `text`, from its words (case-insensitive), string
// literals and quoted names skipped.
StatementKind KindOf(std::string_view text);

// True when the first statement of `text` has a RETURNING clause (outside parentheses): a
// write that gives rows back.
bool HasReturning(std::string_view text);

// "DELETE FROM <target> RETURNING <columns>" as two statements that take the same parameters
// in the same order: "SELECT <columns> FROM <target>", which reads what the delete will
// remove, and "DELETE FROM <target>". Empty for any other text, and for one whose RETURNING
// clause holds a parameter or that goes on past the statement.
struct SplitDelete {
  std::string select;
  std::string del;
};
std::optional<SplitDelete> SplitDeleteReturning(std::string_view text);

}  // namespace sqlite
