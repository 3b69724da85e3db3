/*
 * Tests the chain-of-nodes XML parser. QeshParseXML turns a byte range into a linked chain of
 * start and end nodes that point into the caller's text. QeshProcessXMLNodeList links parents,
 * siblings and opening/closing pairs, and returns 0 or a negative code for unbalanced tags.
 * QeshReadInnerXML gives the text between a pair, and QeshDestructXMLNodeList frees the chain.
 * Every test processes a chain before it reads parent, sibling or closing links, empty flags or
 * inner text.
 */
#include "runtime/xml_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Taken by its length because the name points into the parsed text, where the rest of the tag
// follows it.
std::string Name(const QeshXMLNode* node) {
  return std::string(node->name, static_cast<size_t>(node->name_length));
}

// A node without a prefix has a null prefix pointer, which is shown as "".
std::string Prefix(const QeshXMLNode* node) {
  return node->prefix == nullptr ? "" : std::string(node->prefix, static_cast<size_t>(node->prefix_length));
}

// "name" for a start node, "/name" for an end node, in chain order.
std::vector<std::string> Shape(const QeshXMLNode* first) {
  std::vector<std::string> shape;
  for (const QeshXMLNode* n = first; n != nullptr; n = n->next) {
    // For example, "<b/>" shows as "b", "/b", because an empty element still gets its own end node
    // in the chain.
    shape.push_back((n->start ? "" : "/") + Name(n));
  }
  return shape;
}

std::string Inner(QeshXMLNode* node) {
  const char* inner = nullptr;
  // A non-positive length gives "", so "<SortCriteria/>" reads as "SortCriteria=" below.
  int length = QeshReadInnerXML(node, &inner);
  return length > 0 ? std::string(inner, static_cast<size_t>(length)) : "";
}

// The nodes point into the text: callers keep it alive (literals, mostly).
QeshXMLNode* Parse(const std::string& text) {
  // Offset 0 and the full size, so the whole string is the range.
  return QeshParseXML(text.data(), 0, static_cast<int>(text.size()));
}
// Lets literals be parsed without a temporary std::string, which would die at the end of the call
// and leave the nodes pointing at freed bytes.
QeshXMLNode* Parse(const char* text) { return QeshParseXML(text, 0, static_cast<int>(strlen(text))); }

// A SOAP Browse request whose comment holds "<tags>" and a bare "<"; neither may become a node,
// and the XML declaration yields none either.
const char kBrowse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<!-- a note with <tags> and a < sign -->"
    "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
    "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
    "<SortCriteria/></u:Browse></s:Body></s:Envelope>";

TEST(XmlParser, SoapEnvelopeWithCommentHoldingLessThanSigns) {
  std::string text = kBrowse;
  QeshXMLNode* first = Parse(text);
  ASSERT_NE(first, nullptr);
  // Only local names appear; the "s:" and "u:" prefixes are split off into prefix.
  EXPECT_EQ(Shape(first),
            (std::vector<std::string>{"Envelope", "Body", "Browse", "ObjectID", "/ObjectID",
                                      "BrowseFlag", "/BrowseFlag", "Filter", "/Filter",
                                      "StartingIndex", "/StartingIndex", "RequestedCount",
                                      "/RequestedCount", "SortCriteria", "/SortCriteria",
                                      "/Browse", "/Body", "/Envelope"}));
  EXPECT_EQ(Prefix(first), "s");
  ASSERT_EQ(QeshProcessXMLNodeList(first), 0);

  QeshXMLNode* body = first->next;
  QeshXMLNode* browse = body->next;
  EXPECT_EQ(Prefix(browse), "u");
  EXPECT_EQ(browse->parent, body);
  EXPECT_EQ(body->parent, first);
  EXPECT_EQ(first->parent, nullptr);

  // Walk the arguments by sibling links.
  std::vector<std::string> args;
  // browse->next is its first child; next_sibling skips end nodes and is null after the last
  // argument.
  for (QeshXMLNode* arg = browse->next; arg != nullptr; arg = arg->next_sibling) {
    EXPECT_EQ(arg->parent, browse);
    args.push_back(Name(arg) + "=" + Inner(arg));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"ObjectID=0", "BrowseFlag=BrowseDirectChildren",
                                            "Filter=*", "StartingIndex=0", "RequestedCount=10",
                                            "SortCriteria="}));
  // closing leads to </u:Browse>, whose opening leads back to Browse, whose next is its first
  // child.
  QeshXMLNode* sort = browse->closing->opening->next;  // round trip through the links
  EXPECT_EQ(Name(sort), "ObjectID");
  EXPECT_EQ(Inner(body).substr(0, 9), "<u:Browse");
  // The inner text's length equals the span from the node's position up to "</s:Envelope>", with
  // the comment inside it counted.
  EXPECT_EQ(Inner(first).size(), text.find("</s:Envelope>") - (first->position - text.data()));
  QeshDestructXMLNodeList(first);
}

TEST(XmlParser, EmptyElementsAndContentWithRawGreaterThan) {
  // "<e/ >" still counts as empty, and the raw ">" in "x > y" is content, not the end of a tag.
  QeshXMLNode* first = Parse("<a><b/><c x=\"1\" /><d>x > y</d><e/ ></a>");
  EXPECT_EQ(Shape(first),
            (std::vector<std::string>{"a", "b", "/b", "c", "/c", "d", "/d", "e", "/e", "/a"}));
  ASSERT_EQ(QeshProcessXMLNodeList(first), 0);
  QeshXMLNode* b = first->next;
  EXPECT_TRUE(b->empty);
  // An empty element's end node is the very next node, so it has no inner text.
  EXPECT_EQ(b->closing, b->next);
  EXPECT_EQ(Inner(b), "");
  QeshXMLNode* c = b->next_sibling;
  EXPECT_TRUE(c->empty);
  QeshXMLNode* d = c->next_sibling;
  EXPECT_FALSE(d->empty);
  EXPECT_EQ(Inner(d), "x > y");
  EXPECT_TRUE(d->next_sibling->empty);
  QeshDestructXMLNodeList(first);
}

TEST(XmlParser, RejectedDocuments) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"<a><b></a></b>", -3},    // mismatched, <a> left open
      {"<a></b>", -2},           // mismatched, nothing left open
      {"</a>", -1},              // end tag with nothing open
      {"<a><b></b>", -3},        // left open
      {"plain text", -1},        // no tag: a single empty node
      {"<a>text</a></a>", -1},   // one end tag too many
  };
  for (const Case& c : cases) {
    QeshXMLNode* first = Parse(c.text);
    ASSERT_NE(first, nullptr) << c.text;
    // Each chain parses without error; only processing reports the imbalance.
    EXPECT_EQ(QeshProcessXMLNodeList(first), c.result) << c.text;
    QeshDestructXMLNodeList(first);
  }
}

TEST(XmlParser, EmptyRangeAndNoTagGiveOneEmptyNode) {
  // A zero length gives one node with a null name. The declaration-and-comment text below gives no
  // node at all, and processing a null chain returns 0.
  QeshXMLNode* first = QeshParseXML("<a/>", 0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, nullptr);
  EXPECT_EQ(first->next, nullptr);
  QeshDestructXMLNodeList(first);
  EXPECT_EQ(Parse("<?xml version=\"1.0\"?><!-- only a comment -->"), nullptr);
  EXPECT_EQ(QeshProcessXMLNodeList(nullptr), 0);
}

TEST(XmlParser, OffsetAndLengthBoundTheRange) {
  std::string text = "junk<x>1</x><y>2</y>";
  // The "<y>" element after the range never appears.
  QeshXMLNode* first = QeshParseXML(text.data(), 4, 8);  // "<x>1</x>"
  EXPECT_EQ(Shape(first), (std::vector<std::string>{"x", "/x"}));
  EXPECT_EQ(QeshProcessXMLNodeList(first), 0);
  EXPECT_EQ(Inner(first), "1");
  QeshDestructXMLNodeList(first);
}

// An unterminated comment hides the rest; a declaration inside an element
// leaves the chain without taking the element's other children with it.
TEST(XmlParser, CommentsAndDeclarations) {
  // The first comment hides <b> and <c>. The unterminated comment hides "<e></e>" and the missing
  // </a>, so <a> is left open and processing gives -3.
  QeshXMLNode* first = Parse("<a><!-- <b> <c></c> --><d></d><!-- no end <e></e>");
  EXPECT_EQ(Shape(first), (std::vector<std::string>{"a", "d", "/d"}));
  EXPECT_EQ(QeshProcessXMLNodeList(first), -3);
  QeshDestructXMLNodeList(first);

  // The DOCTYPE declaration becomes a node of its own. The CDATA section does not, so b's sibling
  // is c, and the inner text keeps the CDATA as raw bytes.
  first = Parse("<!DOCTYPE x><a><b>1</b><![CDATA[z]]><c>2</c></a>");
  EXPECT_EQ(QeshProcessXMLNodeList(first), 0);
  EXPECT_EQ(Shape(first), (std::vector<std::string>{"!DOCTYPE", "a", "b", "/b", "c", "/c", "/a"}));
  QeshXMLNode* b = first->next->next;
  EXPECT_EQ(Name(b->next_sibling), "c");
  EXPECT_EQ(Inner(first->next), "<b>1</b><![CDATA[z]]><c>2</c>");
  QeshDestructXMLNodeList(first);
}

TEST(XmlParser, PrefixesAndNameEnds) {
  // "p:q:r" gives prefix p and name q, and tab and newline end a name. "<w:></w:>", with nothing
  // after the colon, yields no node.
  QeshXMLNode* first = Parse("<p:q:r>x</p:q:r><n\tattr='1'>y</n\n><:z></:z><w:></w:>");
  EXPECT_EQ(Shape(first), (std::vector<std::string>{"q", "/q", "n", "/n", "z", "/z"}));
  EXPECT_EQ(Prefix(first), "p");
  EXPECT_EQ(QeshProcessXMLNodeList(first), 0);
  // first's sibling is the "n" element, whose attribute stays out of the inner text.
  EXPECT_EQ(Inner(first->next_sibling), "y");
  QeshDestructXMLNodeList(first);
}

}  // namespace
