/*
 * Turns a byte range into a flat list of tag nodes and then links them into a tree, without
 * copying any text: each node's name, prefix and position point into the caller's buffer.
 * QeshParseXML splits the range at every '<' and skips processing instructions and comments. It
 * appends one node per start or end tag, or two for an empty element, through NodeListBuilder,
 * which keeps `next` and `allocated_next` in step. QeshProcessXMLNodeList must run before parent,
 * closing, opening or next_sibling are read. It may unlink declarations from `next`, which is why
 * QeshDestructXMLNodeList frees along `allocated_next` instead. QeshReadInnerXML follows `next` to
 * the matching end tag and measures the content in between.
 */
#include "runtime/xml_parser.h"

#include <cstring>
#include <vector>

#include "runtime/text_utils.h"

namespace {

// A span of the parsed text; the token does not own it.
struct Token {
  const char* data;
  int length;
};

// The texts between one '<' and the next, from the first '<' on.
std::vector<Token> SplitAtLessThan(const char* begin, const char* end) {
  // Text before the first '<' is dropped. For example, "a<b>x</b>" gives the two tokens "b>x" and
  // "/b>".
  std::vector<Token> tokens;
  const char* p = static_cast<const char*>(std::memchr(begin, '<', static_cast<size_t>(end - begin)));
  while (p != nullptr) {
    const char* data = p + 1;
    const char* next =
        static_cast<const char*>(std::memchr(data, '<', static_cast<size_t>(end - data)));
    const char* token_end = next != nullptr ? next : end;
    tokens.push_back(Token{data, static_cast<int>(token_end - data)});
    p = next;
  }
  return tokens;
}

// A plain forward search that returns null when the range is shorter than the pattern.
const char* Find(const char* begin, const char* end, const char* pattern, size_t pattern_length) {
  if (end - begin < static_cast<long>(pattern_length)) return nullptr;
  for (const char* p = begin; p + pattern_length <= end; ++p) {
    if (std::memcmp(p, pattern, pattern_length) == 0) return p;
  }
  return nullptr;
}

bool NameEnds(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

class NodeListBuilder {
 public:
  // Links the new node into both chains at once, so `allocated_next` always lists every node that
  // was appended.
  void Append(QeshXMLNode* node) {
    if (first_ == nullptr) {
      first_ = node;
    } else {
      last_->next = node;
      last_->allocated_next = node;
    }
    last_ = node;
  }
  QeshXMLNode* first() const { return first_; }

 private:
  QeshXMLNode* first_ = nullptr;
  QeshXMLNode* last_ = nullptr;
};

// Compares local names only, so differing prefixes on a start and end tag still match.
bool SameName(const QeshXMLNode* a, const QeshXMLNode* b) {
  return a->name_length == b->name_length &&
         std::memcmp(a->name, b->name, static_cast<size_t>(a->name_length)) == 0;
}

bool IsDeclaration(const QeshXMLNode* node) {
  return node->name_length > 0 && node->name[0] == '!';
}

}  // namespace

QeshXMLNode* QeshParseXML(const char* text, int offset, int length) {
  const char* begin = text + offset;
  // A negative length is clamped to zero, so end never lies before begin.
  const char* end = begin + (length > 0 ? length : 0);
  if (text == nullptr || length <= 0 ||
      std::memchr(begin, '<', static_cast<size_t>(end - begin)) == nullptr) {
    // The returned node has an empty name, so QeshProcessXMLNodeList reports it as -1.
    return new QeshXMLNode();
  }

  NodeListBuilder list;
  // A '<' inside a comment produces tokens of its own, and they are recognised by starting before
  // comment_end.
  const char* comment_end = nullptr;  // tokens that begin before it lie in a comment
  for (const Token& token : SplitAtLessThan(begin, end)) {
    if (comment_end != nullptr && token.data < comment_end) continue;
    // This skips processing instructions such as "<?xml ...?>" and a '<' that is immediately
    // followed by another '<' or by the end of the range.
    if (token.length == 0 || token.data[0] == '?') continue;
    if (token.length >= 3 && std::memcmp(token.data, "!--", 3) == 0) {
      const char* close = Find(token.data + 3, end, "-->", 3);
      // A comment that is never closed hides the rest of the range.
      comment_end = close != nullptr ? close : end;
      continue;
    }

    bool start = token.data[0] != '/';
    const char* tag = start ? token.data : token.data + 1;
    const char* token_end = token.data + token.length;
    const char* gt = static_cast<const char*>(std::memchr(tag, '>', static_cast<size_t>(token_end - tag)));
    const char* tag_end = gt != nullptr ? gt : token_end;
    int tag_length = static_cast<int>(tag_end - tag);
    // A tag of the form "br/>" is an empty element: the byte just before its '>' is '/'.
    bool empty = start && gt != nullptr && tag_length > 0 && gt[-1] == '/';

    int qualified_length = QeshText_FirstWhitespace(tag, tag_length);
    if (qualified_length < 0) qualified_length = tag_length;
    const char* name = tag;
    int name_length = qualified_length;
    const char* prefix = nullptr;
    int prefix_length = 0;
    // "s:Envelope" yields the prefix "s" and the name "Envelope". A second colon cuts the name
    // short at that point.
    const char* colon =
        static_cast<const char*>(std::memchr(tag, ':', static_cast<size_t>(qualified_length)));
    if (colon != nullptr) {
      prefix = tag;
      prefix_length = static_cast<int>(colon - tag);
      name = colon + 1;
      const char* second = static_cast<const char*>(
          std::memchr(name, ':', static_cast<size_t>(tag + qualified_length - name)));
      name_length = static_cast<int>((second != nullptr ? second : tag + qualified_length) - name);
    }
    // The name stops at the first whitespace, '/' or '>' after its first character. A '/' found
    // there on a start tag also makes the element empty.
    for (int i = 1; i < name_length; ++i) {
      if (NameEnds(name[i])) {
        if (name[i] == '/' && start) empty = true;
        name_length = i;
        break;
      }
    }
    // A tag with no name is skipped. For example, "</>" leaves the tag ">" with a length of zero.
    if (name_length == 0) continue;

    auto* node = new QeshXMLNode();
    node->name = name;
    node->name_length = name_length;
    node->prefix = prefix;
    node->prefix_length = prefix_length;
    node->start = start ? 1 : 0;
    // For a start tag this is the first byte of the content. For an end tag it is the '/' right
    // after the '<'.
    node->position = start ? (gt != nullptr ? gt + 1 : token_end) : token.data;
    list.Append(node);
    // The synthetic end node gives an empty element balanced nesting, and because it sits at the
    // same position, its inner length is zero.
    if (empty) {
      node->empty = 1;
      auto* closing = new QeshXMLNode();
      closing->name = name;
      closing->name_length = name_length;
      closing->prefix = prefix;
      closing->prefix_length = prefix_length;
      closing->start = 0;
      closing->position = node->position;
      list.Append(closing);
    }
  }
  // This is null when no token produced a node.
  return list.first();
}

int QeshProcessXMLNodeList(QeshXMLNode* first) {
  std::vector<QeshXMLNode*> open;
  int result = 0;
  QeshXMLNode* previous = nullptr;
  for (QeshXMLNode* node = first; node != nullptr; node = node->next) {
    if (node->name_length == 0 || node->name == nullptr) {
      result = -1;
      break;
    }
    if (IsDeclaration(node)) {
      // Outside any element a declaration stays where it is (it may be the
      // first node, which owns the list). Inside one it is taken out of the
      // chain so that walking the element's content never meets it.
      if (!open.empty() && previous != nullptr) previous->next = node->next;
      else previous = node;
      continue;
    }
    if (node->start) {
      // parent is the top of the open stack, which is null for a root element.
      node->parent = open.empty() ? nullptr : open.back();
      open.push_back(node);
    } else {
      if (open.empty()) {
        result = -1;
        break;
      }
      QeshXMLNode* opening = open.back();
      open.pop_back();
      if (!SameName(opening, node)) {
        result = -2;
        break;
      }
      opening->closing = node;
      node->opening = opening;
      QeshXMLNode* after = node->next;
      while (after != nullptr && IsDeclaration(after)) after = after->next;
      if (after != nullptr && after->start) opening->next_sibling = after;
    }
    previous = node;
  }
  // This overrides an earlier -1 or -2 whenever the break left elements still open.
  if (!open.empty()) result = -3;
  return result;
}

// Tracks depth with its own stack and stops at the end tag that pops start_node and carries its
// name. Because only `next` is followed, the search works before or after QeshProcessXMLNodeList.
int QeshReadInnerXML(QeshXMLNode* start_node, const char** inner) {
  *inner = nullptr;
  if (start_node == nullptr || start_node->empty) return 0;
  std::vector<QeshXMLNode*> open;
  QeshXMLNode* node = start_node;
  for (;;) {
    if (node->start) open.push_back(node);
    node = node->next;
    if (node == nullptr) return 0;
    if (node->start) continue;
    QeshXMLNode* popped = nullptr;
    if (!open.empty()) {
      popped = open.back();
      open.pop_back();
    }
    if (popped == start_node && SameName(node, start_node)) break;
  }
  // The end node's position is the '/', so one more step back passes over the '<'. For example, in
  // "<a>xy</a>" the content begins at offset 3 and the '/' is at offset 6, so the length is 6 - 3
  // - 1 = 2.
  long length = node->position - start_node->position - 1;
  *inner = start_node->position;
  return length > 0 ? static_cast<int>(length) : 0;
}

int QeshReadInnerXML(QeshXMLNode* start_node, char** inner) {
  const char* p = nullptr;
  int length = QeshReadInnerXML(start_node, &p);
  *inner = const_cast<char*>(p);
  return length;
}

void QeshDestructXMLNodeList(QeshXMLNode* first) {
  while (first != nullptr) {
    // Following `allocated_next` also frees the declarations that processing unlinked from `next`.
    QeshXMLNode* next = first->allocated_next;
    delete first;
    first = next;
  }
}
