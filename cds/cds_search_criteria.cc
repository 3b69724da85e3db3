/*
 * Turns SearchCriteria text into a CdsSql condition by recursive descent. Run handles the empty
 * and "*" cases; Or, And and Primary parse the grouping; Relation reads a property, an operator
 * and a value, and Compare turns them into SQL. Param appends each value to params_ and returns a
 * "?", so parameters line up with placeholders only while SQL pieces are joined in the order Param
 * was called.
 */
#include "cds/cds_search_criteria.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cds/cds_properties.h"
#include "runtime/utf16.h"

namespace {

// Both limits count across the whole criteria: Relation counts a condition before reading it, and
// Primary counts open parentheses, so the recursion through Or, And and Primary stays bounded.
constexpr int kMaxConditions = 100;
constexpr int kMaxDepth = 100;
// The index is asked for the value's first characters only: a long value
// costs the index no more than this, and the test itself reads the rest.
constexpr size_t kIndexedPrefix = 64;
// The trigram index cannot find anything shorter.
constexpr size_t kIndexedMinimum = 3;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsWordEnd(char c) { return IsBlank(c) || c == '(' || c == ')' || c == '"'; }

bool IsSymbol(char c) { return c == '=' || c == '!' || c == '<' || c == '>'; }

// Folds only ASCII A to Z, so non-ASCII letters must match exactly; "OR" and "Or" both equal "or".
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe, kContains, kDoesNotContain, kDerivedFrom, kExists };

// The text as a LIKE pattern that matches it literally (escape character \).
std::string LikeLiteral(std::string_view text) {
  // Prefixes each backslash, % and _ with a backslash: "50%_off" becomes "50\%\_off", which with
  // ESCAPE '\' matches only that text.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The first `limit` characters of UTF-8 text, and how many it has in all
// (up to limit + 1).
std::string_view LeadingCharacters(std::string_view text, size_t limit, size_t* count) {
  *count = 0;
  // Continuation bytes are skipped, so each character is counted once at its lead byte. With
  // "abcd" and limit 3, the lead byte at index 3 finds count already 3, sets it to 4 and returns
  // "abc".
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation
    if (*count == limit) {
      ++*count;
      return text.substr(0, i);
    }
    ++*count;
  }
  return text;
}

// An index query for the phrase: a substring of the column's text.
std::string IndexQuery(const char* column, std::string_view phrase) {
  // Doubles each quote inside the phrase so it stays one quoted string: column Title and phrase
  // ab"c give Title : "ab""c".
  std::string query = std::string(column) + " : \"";
  for (char c : phrase) {
    if (c == '"') query += '"';
    query += c;
  }
  return query + "\"";
}

// A whole number, optionally signed.
bool ParseNumber(std::string_view text, int64_t* value) {
  // At most 18 digits keeps n below 10^18, so it cannot overflow int64; a lone sign, an empty text
  // and any non-digit are refused, and "+5" parses as 5.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 18) return false;
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  *value = negative ? -n : n;
  return true;
}

// "H:MM:SS[.fff]", "MM:SS[.fff]" or "SS[.fff]" in milliseconds.
bool ParseDuration(std::string_view text, int64_t* ms) {
  // Only the first three fraction digits count, and shorter fractions are padded with zeros:
  // "1:02:03.45" gives (1*60+2)*60+3 = 3723 seconds and 450 ms, 3723450 in all.
  std::string_view whole = text, fraction;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 9) return false;
    for (char c : fraction) {
      if (c < '0' || c > '9') return false;
    }
  }
  int64_t seconds = 0;
  int parts = 0;
  size_t begin = 0;
  for (;;) {
    size_t end = whole.find(':', begin);
    std::string_view part = whole.substr(begin, end == std::string_view::npos ? end : end - begin);
    int64_t n = 0;
    // Signs are refused per part, and each part is capped at 100000000 with at most three parts,
    // which keeps seconds * 1000 within int64; parts are not held below 60, so "0:75" is 75
    // seconds.
    if (part.empty() || part[0] == '-' || part[0] == '+' || !ParseNumber(part, &n) ||
        n > 100000000 || ++parts > 3) {
      return false;
    }
    seconds = seconds * 60 + n;
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  int64_t milli = 0;
  for (size_t i = 0; i < 3; ++i) {
    milli = milli * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  *ms = seconds * 1000 + milli;
  return true;
}

class Compiler {
 public:
  explicit Compiler(std::string_view text) : text_(text) {}

  // A blank criteria and a lone "*" both compile to "1" with no parameters. *out is written only
  // through Done, so on any error it keeps its old contents.
  Status Run(CdsSql* out) {
    SkipBlanks();
    if (at_ == text_.size()) return Done("1", out);
    if (text_[at_] == '*') {
      ++at_;
      SkipBlanks();
      if (at_ != text_.size()) return Status::Error("text after *");
      return Done("1", out);
    }
    std::string sql;
    if (Status parsed = Or(&sql); !parsed) return parsed;
    SkipBlanks();
    if (at_ != text_.size()) {
      return Status::Error(text_[at_] == ')' ? "unbalanced parenthesis" : "expected and or or");
    }
    return Done(std::move(sql), out);
  }

 private:
  Status Done(std::string sql, CdsSql* out) {
    out->sql = std::move(sql);
    out->params = std::move(params_);
    return Status::Ok();
  }

  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  // The next word (up to a blank, a parenthesis or a quote), not taken.
  std::string_view PeekWord() const {
    size_t end = at_;
    while (end < text_.size() && !IsWordEnd(text_[end])) ++end;
    return text_.substr(at_, end - at_);
  }

  // Takes the word `word` when it comes next.
  bool TakeWord(std::string_view word) {
    SkipBlanks();
    if (!SameWord(PeekWord(), word)) return false;
    at_ += word.size();
    return true;
  }

  // Or collects And terms and And collects Primary terms, so and binds tighter: "a and b or c"
  // becomes ((a AND b) OR c).
  Status Or(std::string* sql) {
    std::vector<std::string> terms;
    do {
      std::string term;
      if (Status parsed = And(&term); !parsed) return parsed;
      terms.push_back(std::move(term));
    } while (TakeWord("or"));
    *sql = Combine(terms, " OR ");
    return Status::Ok();
  }

  Status And(std::string* sql) {
    std::vector<std::string> terms;
    do {
      std::string term;
      if (Status parsed = Primary(&term); !parsed) return parsed;
      terms.push_back(std::move(term));
    } while (TakeWord("and"));
    *sql = Combine(terms, " AND ");
    return Status::Ok();
  }

  static std::string Combine(const std::vector<std::string>& terms, const char* op) {
    if (terms.size() == 1) return terms[0];
    std::string sql = "(";
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) sql += op;
      sql += terms[i];
    }
    return sql + ")";
  }

  Status Primary(std::string* sql) {
    SkipBlanks();
    if (at_ == text_.size()) return Status::Error("expression expected");
    if (text_[at_] == '(') {
      // depth_ is decremented after the matching ')', so it limits nesting depth, not the number
      // of groups.
      if (++depth_ > kMaxDepth) return Status::Error("parentheses nested too deep");
      ++at_;
      if (Status parsed = Or(sql); !parsed) return parsed;
      SkipBlanks();
      if (at_ == text_.size() || text_[at_] != ')') return Status::Error("unbalanced parenthesis");
      ++at_;
      --depth_;
      return Status::Ok();
    }
    return Relation(sql);
  }

  Status ReadOperator(Op* op) {
    SkipBlanks();
    // A maximal run of =, !, < and > is read as one symbol, so "==" or "=<" is an unknown operator
    // rather than two tokens.
    if (at_ < text_.size() && IsSymbol(text_[at_])) {
      size_t begin = at_;
      while (at_ < text_.size() && IsSymbol(text_[at_])) ++at_;
      std::string_view symbol = text_.substr(begin, at_ - begin);
      if (symbol == "=") *op = Op::kEq;
      else if (symbol == "!=") *op = Op::kNe;
      else if (symbol == "<") *op = Op::kLt;
      else if (symbol == "<=") *op = Op::kLe;
      else if (symbol == ">") *op = Op::kGt;
      else if (symbol == ">=") *op = Op::kGe;
      else return Status::Error("unknown operator");
      return Status::Ok();
    }
    // An unknown word is still taken, and an empty word means a quote, a parenthesis or the end
    // came next.
    std::string_view word = PeekWord();
    at_ += word.size();
    if (SameWord(word, "contains")) *op = Op::kContains;
    else if (SameWord(word, "doesNotContain")) *op = Op::kDoesNotContain;
    else if (SameWord(word, "derivedfrom")) *op = Op::kDerivedFrom;
    else if (SameWord(word, "exists")) *op = Op::kExists;
    else return Status::Error(word.empty() ? "operator expected" : "unknown operator");
    return Status::Ok();
  }

  Status ReadValue(std::string* value) {
    SkipBlanks();
    if (at_ == text_.size() || text_[at_] != '"') return Status::Error("quoted value expected");
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ == text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) {
          return Status::Error("unknown escape in value");
        }
        c = text_[at_++];
      }
      *value += c;
    }
    if (at_ == text_.size()) return Status::Error("unterminated value");
    ++at_;
    return Status::Ok();
  }

  Status Relation(std::string* sql) {
    if (++conditions_ > kMaxConditions) return Status::Error("too many conditions");
    size_t begin = at_;
    while (at_ < text_.size() && !IsWordEnd(text_[at_]) && !IsSymbol(text_[at_])) ++at_;
    std::string_view name = text_.substr(begin, at_ - begin);
    if (name.empty()) return Status::Error("property expected");
    const CdsProperty* property = CdsProperty_Find(name);
    // Names are matched exactly, so property names are case-sensitive, unlike operator words.
    if (property == nullptr || !property->searchable) return Status::Error("unknown property");
    Op op;
    if (Status read = ReadOperator(&op); !read) return read;
    if (op == Op::kExists) {
      bool exists;
      if (TakeWord("true")) exists = true;
      else if (TakeWord("false")) exists = false;
      else return Status::Error("true or false expected");
      *sql = Exists(*property, exists);
      return Status::Ok();
    }
    std::string value;
    if (Status read = ReadValue(&value); !read) return read;
    return Compare(*property, op, value, sql);
  }

  std::string Param(std::string value) {
    // The placeholder is returned after the value is appended, so each SQL piece must be built in
    // the order its "?" appears in the result.
    params_.push_back(std::move(value));
    return "?";
  }

  static std::string Exists(const CdsProperty& property, bool exists) {
    switch (property.kind) {
      case CdsPropertyKind::kAbsent:
        return exists ? "0" : "1";
      case CdsPropertyKind::kNumber:
      case CdsPropertyKind::kDuration:
        return std::string(property.expression) + (exists ? " IS NOT NULL" : " IS NULL");
      default:
        return std::string(property.expression) + (exists ? " <> ''" : " = ''");
    }
  }

  // The candidates of a substring from the trigram index, with " AND "
  // after; empty when the property has no index or the value is too short
  // for it.
  std::string IndexCandidates(const CdsProperty& property, std::string_view value) {
    // The index is asked for at most kIndexedPrefix characters, so its rows are only candidates
    // and the test after them decides; a value such as "ab", under kIndexedMinimum characters,
    // gets no candidates and is tested on every row.
    if (property.index_column == nullptr) return {};
    size_t count = 0;
    std::string_view prefix = LeadingCharacters(value, kIndexedPrefix, &count);
    if (count < kIndexedMinimum) return {};
    return "o.ObjectID IN (SELECT rowid FROM ItemSearch WHERE ItemSearch MATCH " +
           Param(IndexQuery(property.index_column, prefix)) + ") AND ";
  }

  // The candidates of an equality, from the index of the texts, with
  // " AND " after; empty when the property has none.
  std::string EqualCandidates(const CdsProperty& property, const std::string& value) {
    if (property.index_column == nullptr) return {};
    return "o.ObjectID IN (SELECT ObjectID FROM ItemTexts WHERE " +
           std::string(property.index_column) + " = " + Param(value) + " COLLATE NOCASE) AND ";
  }

  Status Compare(const CdsProperty& property, Op op, const std::string& value, std::string* sql) {
    const std::string expr = property.expression != nullptr ? property.expression : "";
    switch (property.kind) {
      case CdsPropertyKind::kAbsent:
        *sql = op == Op::kNe || op == Op::kDoesNotContain ? "1" : "0";
        if (op == Op::kDerivedFrom) return Status::Error("derivedfrom applies to upnp:class only");
        return Status::Ok();
      case CdsPropertyKind::kNumber:
      case CdsPropertyKind::kDuration: {
        int64_t number = 0;
        if (op == Op::kContains || op == Op::kDoesNotContain || op == Op::kDerivedFrom) {
          return Status::Error("operator does not apply to a number");
        }
        const bool parsed = property.kind == CdsPropertyKind::kNumber
                                ? ParseNumber(value, &number)
                                : ParseDuration(value, &number);
        if (!parsed) return Status::Error("value is not a number");
        // The number is bound as decimal text and cast back, so the comparison is numeric: a
        // duration of "0:03:25" binds 205000.
        const std::string bound = "CAST(" + Param(std::to_string(number)) + " AS INTEGER)";
        // An unknown number is NULL, which <> alone would drop; the IS NULL arm lets it pass !=.
        if (op == Op::kNe) {
          *sql = "(" + expr + " IS NULL OR " + expr + " <> " + bound + ")";
        } else {
          *sql = expr + Symbol(op) + bound;
        }
        return Status::Ok();
      }
      case CdsPropertyKind::kText:
      case CdsPropertyKind::kClass:
        break;
    }
    switch (op) {
      case Op::kEq: {
        // Values are bound in the order their "?" appear: one statement each.
        std::string candidates = EqualCandidates(property, value);
        std::string test = expr + " = " + Param(value) + " COLLATE NOCASE";
        *sql = "(" + candidates + test + ")";
        return Status::Ok();
      }
      case Op::kNe:
        *sql = expr + " <> " + Param(value) + " COLLATE NOCASE";
        return Status::Ok();
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe:
        *sql = "(" + expr + " <> '' AND " + expr + Symbol(op) + Param(value) + " COLLATE NOCASE)";
        return Status::Ok();
      case Op::kContains: {
        std::string candidates = IndexCandidates(property, value);
        // Matches the value anywhere in the text: "a%b" becomes the pattern %a\%b% and finds only
        // a literal percent sign.
        std::string test = expr + " LIKE " + Param("%" + LikeLiteral(value) + "%") + " ESCAPE '\\'";
        *sql = "(" + candidates + test + ")";
        return Status::Ok();
      }
      case Op::kDoesNotContain:
        *sql = expr + " NOT LIKE " + Param("%" + LikeLiteral(value) + "%") + " ESCAPE '\\'";
        return Status::Ok();
      case Op::kDerivedFrom: {
        if (property.kind != CdsPropertyKind::kClass) {
          return Status::Error("derivedfrom applies to upnp:class only");
        }
        // Matches the class itself or any class below it after a dot: "object.item" matches
        // "object.item.audioItem" but not "object.itemX".
        std::string same = expr + " = " + Param(value) + " COLLATE NOCASE";
        std::string below = expr + " LIKE " + Param(LikeLiteral(value) + ".%") + " ESCAPE '\\'";
        *sql = "(" + same + " OR " + below + ")";
        return Status::Ok();
      }
      case Op::kExists:
        break;
    }
    return Status::Error("unknown operator");
  }

  static const char* Symbol(Op op) {
    switch (op) {
      case Op::kEq: return " = ";
      case Op::kNe: return " <> ";
      case Op::kLt: return " < ";
      case Op::kLe: return " <= ";
      case Op::kGt: return " > ";
      default: return " >= ";
    }
  }

  // A view into the caller's criteria, which must outlive the Compiler; at_ is the read position
  // within it.
  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
  int conditions_ = 0;
  std::vector<std::string> params_;
};

}  // namespace

// A NUL or invalid UTF-8 is refused before parsing, so LeadingCharacters counts characters only in
// well-formed text.
Status CdsSearch_Compile(std::string_view criteria, CdsSql* where) {
  if (criteria.find('\0') != std::string_view::npos) return Status::Error("NUL in criteria");
  if (!IsValidUtf8(criteria)) return Status::Error("criteria not UTF-8");
  return Compiler(criteria).Run(where);
}
