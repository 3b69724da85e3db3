// A small XML node parser: enough to find the elements of a SOAP envelope and
// read their contents, with no entity, attribute or namespace resolution.
// QeshParseXML makes one node per start tag and per end tag, in document
// order; QeshProcessXMLNodeList checks the nesting and links each element
// with its parent, its end tag and its next sibling. The nodes point into
// the parsed text, which must outlive them.
#pragma once

struct QeshXMLNode {
  const char* name = nullptr;  // local name, without the prefix
  int name_length = 0;
  const char* prefix = nullptr;  // the namespace prefix before ':', null when none
  int prefix_length = 0;
  int start = 0;  // non-zero for a start tag, 0 for an end tag
  int empty = 0;  // non-zero for a start tag written as an empty element
  // A start tag: the first character after its '>' (its content begins
  // there). An end tag: the character after its '<'.
  const char* position = nullptr;
  QeshXMLNode* next = nullptr;          // the following node in document order
  QeshXMLNode* parent = nullptr;        // start node of the enclosing element
  QeshXMLNode* next_sibling = nullptr;  // start node right after this element's end tag
  QeshXMLNode* closing = nullptr;       // a start node's matching end node
  QeshXMLNode* opening = nullptr;       // an end node's matching start node

  // Every node of one parse, for QeshDestructXMLNodeList: processing can take
  // nodes out of the `next` chain, never out of this one.
  QeshXMLNode* allocated_next = nullptr;
};

// Parses text[offset, offset + length) into a node list and returns its first
// node; the caller frees the list with QeshDestructXMLNodeList. A range with
// no '<' gives a single node with every field empty; a range with tags but
// none that makes a node gives null.
QeshXMLNode* QeshParseXML(const char* text, int offset, int length);

// Checks the nesting and fills parent, closing, opening and next_sibling.
// Returns 0 when the document is well nested; -1 for a node without a name
// or an end tag with no element open; -2 for an end tag whose name differs
// from the open element's; -3 when elements are left open (also after
// another error). Nodes whose name begins with '!' take no part in the
// nesting and are taken out of the `next` chain.
int QeshProcessXMLNodeList(QeshXMLNode* first);

// The content of the element that begins at start_node, up to its matching
// end tag: sets *inner to where it begins and returns its length. An empty
// element, or one without a matching end tag, gives 0.
int QeshReadInnerXML(QeshXMLNode* start_node, const char** inner);
int QeshReadInnerXML(QeshXMLNode* start_node, char** inner);

// Frees every node of a list returned by QeshParseXML (null allowed).
void QeshDestructXMLNodeList(QeshXMLNode* first);
