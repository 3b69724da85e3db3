/*
 * Handles SOAP control for the ConnectionManager and ContentDirectory services.
 * MediaServer_DispatchControl picks the service from the request path and the action from the
 * SOAPACTION field, then finds the action's row in the Actions table. Actions without arguments go
 * straight to their handler in MediaServer_ActionHandlers. For the others, ReadArguments parses
 * the body and walks Envelope, Body, action and argument elements; the numeric values and the
 * browse flag are then checked, and a failure is answered with 402 or 501. Handlers reply through
 * the writers here: a complete envelope, a streamed envelope, or a raw UPnP fault.
 */
#include "upnp/soap.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/packet.h"
#include "http/web_server.h"
#include "runtime/text_utils.h"
#include "runtime/xml_parser.h"
#include "upnp/stored_texts.h"

// These service type strings go into the xmlns:u attribute of each answer's response element.
const char kMediaServerConnectionManagerType[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const char kMediaServerContentDirectoryType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The header fields passed with every 200 answer: an empty EXT field, the XML content type and a
// SERVER field. The text begins with CRLF and does not end with one.
const char kMediaServerSoapHeader[] =
    "\r\nEXT:\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777";

// Every entry starts as null and stays that way until the content logic fills it. DispatchControl
// answers any null entry with 501.
MediaServer_ActionHandlerTable MediaServer_ActionHandlers;

namespace {


// A null text gives an empty string, so the answer helpers can pass optional texts. The buffer is
// sized to the escape length plus one byte, then cut to the length QeshXmlEscape returns.
std::string Escaped(const char* text) {
  if (text == nullptr) return {};
  std::string out(static_cast<size_t>(QeshXmlEscapeLength(text)) + 1, '\0');
  out.resize(static_cast<size_t>(QeshXmlEscape(out.data(), text)));
  return out;
}

enum Service { kConnectionManager, kContentDirectory };

enum Action {
  kGetCurrentConnectionIDs,
  kGetCurrentConnectionInfo,
  kGetProtocolInfo,
  kBrowse,
  kSearch,
  kCreateObject,
  kDestroyObject,
  kGetSystemUpdateID,
  kGetSortCapabilities,
  kGetSearchCapabilities,
};

// The argument names are in the order ReadArguments fills values, so dispatch uses v[0], v[1] and
// so on by position in this list.
struct ActionEntry {
  Service service;
  const char* name;
  Action action;
  std::vector<const char*> arguments;  // all of them required
};

// The table is built on first use. An action name only matches under its own service, so Browse
// sent to ConnectionManager finds no row.
const std::vector<ActionEntry>& Actions() {
  static const std::vector<ActionEntry> kActions = {
      {kConnectionManager, "GetCurrentConnectionIDs", kGetCurrentConnectionIDs, {}},
      {kConnectionManager, "GetCurrentConnectionInfo", kGetCurrentConnectionInfo, {"ConnectionID"}},
      {kConnectionManager, "GetProtocolInfo", kGetProtocolInfo, {}},
      {kContentDirectory,
       "Browse",
       kBrowse,
       {"ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"}},
      {kContentDirectory,
       "Search",
       kSearch,
       {"ContainerID", "SearchCriteria", "Filter", "StartingIndex", "RequestedCount",
        "SortCriteria"}},
      {kContentDirectory, "CreateObject", kCreateObject, {"ContainerID", "Elements"}},
      {kContentDirectory, "DestroyObject", kDestroyObject, {"ObjectID"}},
      {kContentDirectory, "GetSystemUpdateID", kGetSystemUpdateID, {}},
      {kContentDirectory, "GetSortCapabilities", kGetSortCapabilities, {}},
      {kContentDirectory, "GetSearchCapabilities", kGetSearchCapabilities, {}},
  };
  return kActions;
}

// Node names are not zero-terminated, so both the length and the bytes are compared,
// case-sensitively. The length check keeps a prefix such as "Bod" from matching "Body".
bool NameIs(const QeshXMLNode* node, const char* name) {
  size_t length = std::strlen(name);
  return node->name_length == static_cast<int>(length) &&
         std::memcmp(node->name, name, length) == 0;
}

// The direct child elements of a start node.
std::vector<QeshXMLNode*> Children(QeshXMLNode* node) {
  std::vector<QeshXMLNode*> out;
  // An element written as <x/> has no body, so it has no children to walk.
  if (node->empty) return out;
  // The first child is the node right after the start tag. The walk stops at the first node that
  // is not a start tag or has another parent, such as the closing tag, and then follows the
  // sibling links.
  for (QeshXMLNode* child = node->next; child != nullptr && child->start && child->parent == node;
       child = child->next_sibling) {
    out.push_back(child);
  }
  return out;
}

// The top-level elements; a leading declaration such as <!DOCTYPE ...>
// takes no part in the nesting and is stepped over.
std::vector<QeshXMLNode*> TopLevel(QeshXMLNode* first) {
  std::vector<QeshXMLNode*> out;
  while (first != nullptr && first->name_length > 0 && first->name[0] == '!') first = first->next;
  // Only parentless start nodes count. Following the sibling links yields each top-level element
  // once.
  for (QeshXMLNode* node = first; node != nullptr && node->start && node->parent == nullptr;
       node = node->next_sibling) {
    out.push_back(node);
  }
  return out;
}

// Result of reading the arguments: 0, or the UPnP error to answer.
struct ArgumentError {
  int code = 0;
  const char* description = nullptr;
};

// Reads the action's arguments from the envelope into values (one per name
// of the entry, in its order), unescaped.
ArgumentError ReadArguments(const char* body, int body_length, const ActionEntry& entry,
                            std::vector<std::string>* values) {
  // Copying into a string gives the parser exactly body_length bytes. A negative length gives an
  // empty text.
  std::string text(body, static_cast<size_t>(body_length > 0 ? body_length : 0));
  QeshXMLNode* nodes = QeshParseXML(text.c_str(), 0, static_cast<int>(text.size()));
  // A nonzero result means the tags do not nest properly. A null list, as from an empty body,
  // skips this check and ends in the missing-argument 402 below.
  if (nodes != nullptr && QeshProcessXMLNodeList(nodes) != 0) {
    QeshDestructXMLNodeList(nodes);
    return {501, "Invalid XML"};
  }
  std::vector<bool> found(entry.arguments.size(), false);
  values->assign(entry.arguments.size(), std::string());
  // Elements that do not match at a level are skipped, so extra elements are ignored. If an
  // argument appears more than once, the last one's value is kept.
  for (QeshXMLNode* envelope : TopLevel(nodes)) {
    if (!NameIs(envelope, "Envelope")) continue;
    for (QeshXMLNode* soap_body : Children(envelope)) {
      if (!NameIs(soap_body, "Body")) continue;
      for (QeshXMLNode* action : Children(soap_body)) {
        if (!NameIs(action, entry.name)) continue;
        for (QeshXMLNode* argument : Children(action)) {
          for (size_t i = 0; i < entry.arguments.size(); ++i) {
            if (!NameIs(argument, entry.arguments[i])) continue;
            const char* inner = nullptr;
            // The inner text points into text, which lives until return, so it is copied now while
            // the nodes still exist.
            int length = QeshReadInnerXML(argument, &inner);
            (*values)[i].assign(inner != nullptr && length > 0 ? inner : "",
                                static_cast<size_t>(length > 0 ? length : 0));
            found[i] = true;
          }
        }
      }
    }
  }
  QeshDestructXMLNodeList(nodes);
  // If any required name never appeared, the answer is 402 rather than a call with an empty value.
  for (bool present : found) {
    if (!present) return {402, "Illegal value"};
  }
  // Unescaping works in place and returns the new length, which the resize keeps. For example,
  // "a&amp;b" (7 bytes) becomes "a&b" (3 bytes).
  for (std::string& value : *values) {
    value.resize(static_cast<size_t>(QeshXmlUnescape(value.data())));
  }
  return {};
}

// The text needs at least one character from `from` onward, and every one must be an ASCII digit.
// So "" or a lone "-" fails.
bool AllDigits(const std::string& text, size_t from) {
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// One leading sign is allowed. "-12" passes, while "1 2", "0x1" and "" fail, and QeshGetLong must
// also succeed.
bool ToSigned(const std::string& text, int32_t* value) {
  size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  return AllDigits(text, digits) &&
         QeshGetLong(text.c_str(), static_cast<int>(text.size()), value) == 0;
}

// No sign is allowed here, so "+5" is rejected.
bool ToUnsigned(const std::string& text, uint32_t* value) {
  return AllDigits(text, 0) &&
         QeshGetULong(text.c_str(), static_cast<int>(text.size()), value) == 0;
}

// The flag is compared exactly, case-sensitively, against the allowed values of
// A_ARG_TYPE_BrowseFlag in the stored ContentDirectory record. Null slots are skipped, and if the
// list is missing, every flag is rejected.
bool BrowseFlagAllowed(const std::string& flag) {
  const char* const* allowed =
      MediaServer_AllowedValues(kMediaServerContentDirectoryRecord, "A_ARG_TYPE_BrowseFlag");
  if (allowed == nullptr) return false;
  for (int i = 0; i < kMediaServerMaxAllowedValues; ++i) {
    if (allowed[i] != nullptr && flag == allowed[i]) return true;
  }
  return false;
}

// Returns 0, so the dispatcher reports the request as taken, since an error answer is under way.
int NoHandler(QeshWebSession* session) {
  MediaServer_AnswerError(session, 501, "No Function Handler");
  return 0;
}

// The action name of a SOAPACTION value: after its last '#', without the
// closing quote (the last character, whatever it is).
bool ActionName(QeshPacket* head, std::string* name) {
  // The name is matched case-insensitively over exactly 10 bytes. If the field is repeated, the
  // last one wins.
  const QeshPacketField* soapaction = nullptr;
  for (const QeshPacketField* field = head->first_field; field; field = field->next) {
    if (field->name_length == 10 && strncasecmp(field->name, "SOAPACTION", 10) == 0) {
      soapaction = field;
    }
  }
  if (soapaction == nullptr) return false;
  std::string value(soapaction->value, static_cast<size_t>(soapaction->value_length));
  // For "\"urn:...:ContentDirectory:1#Browse\"", the tail after '#' is "Browse\"", and popping the
  // last character leaves "Browse". Without a '#', the whole value minus its last character is
  // used.
  size_t hash = value.rfind('#');
  std::string tail = hash == std::string::npos ? value : value.substr(hash + 1);
  if (!tail.empty()) tail.pop_back();
  *name = tail;
  return true;
}

}  // namespace

int MediaServer_DispatchControl(QeshWebSession* session, QeshPacket* head, const char* body,
                                int body_length) {
  QeshWebSession_AssertOnChainThread(session);
  std::string action_name;
  // The action is read before the path check, but its absence only matters once the path has
  // matched.
  bool have_action = ActionName(head, &action_name);

  std::string path(head->path ? head->path : "", static_cast<size_t>(head->path_length));
  Service service;
  // The path must match exactly. Any other path, including one with a query, returns 1.
  if (path == "/ConnectionManager/control") {
    service = kConnectionManager;
  } else if (path == "/ContentDirectory/control") {
    service = kContentDirectory;
  } else {
    return 1;
  }
  if (!have_action) return 1;
  const ActionEntry* entry = nullptr;
  for (const ActionEntry& candidate : Actions()) {
    if (candidate.service == service && action_name == candidate.name) entry = &candidate;
  }
  if (entry == nullptr) return 1;

  const MediaServer_ActionHandlerTable& h = MediaServer_ActionHandlers;
  // Actions without arguments call their handler without parsing the body, so a malformed body
  // goes unnoticed for them. Actions with arguments fall through to default and are handled below.
  switch (entry->action) {
    case kGetCurrentConnectionIDs:
      if (!h.ConnectionManager_GetCurrentConnectionIDs) return NoHandler(session);
      h.ConnectionManager_GetCurrentConnectionIDs(session);
      return 0;
    case kGetProtocolInfo:
      if (!h.ConnectionManager_GetProtocolInfo) return NoHandler(session);
      h.ConnectionManager_GetProtocolInfo(session);
      return 0;
    case kGetSystemUpdateID:
      if (!h.ContentDirectory_GetSystemUpdateID) return NoHandler(session);
      h.ContentDirectory_GetSystemUpdateID(session);
      return 0;
    case kGetSortCapabilities:
      if (!h.ContentDirectory_GetSortCapabilities) return NoHandler(session);
      h.ContentDirectory_GetSortCapabilities(session);
      return 0;
    case kGetSearchCapabilities:
      if (!h.ContentDirectory_GetSearchCapabilities) return NoHandler(session);
      h.ContentDirectory_GetSearchCapabilities(session);
      return 0;
    default:
      break;
  }

  std::vector<std::string> v;
  // A reading error is answered here and returns 0, because an answer is then under way.
  ArgumentError error = ReadArguments(body, body_length, *entry, &v);
  if (error.code != 0) {
    MediaServer_AnswerError(session, error.code, error.description);
    return 0;
  }
  auto illegal = [session] {
    MediaServer_AnswerError(session, 402, "Illegal value");
    return 0;
  };
  switch (entry->action) {
    case kGetCurrentConnectionInfo: {
      int32_t id = 0;
      // The ConnectionID is checked before the handler, so a bad value gets 402 even when no
      // handler is registered.
      if (!ToSigned(v[0], &id)) return illegal();
      if (!h.ConnectionManager_GetCurrentConnectionInfo) return NoHandler(session);
      h.ConnectionManager_GetCurrentConnectionInfo(session, id);
      return 0;
    }
    case kBrowse:
    case kSearch: {
      uint32_t starting_index = 0, requested_count = 0;
      // Positions 3 and 4 are StartingIndex and RequestedCount in both the Browse and Search rows.
      if (!ToUnsigned(v[3], &starting_index) || !ToUnsigned(v[4], &requested_count)) {
        return illegal();
      }
      if (entry->action == kBrowse) {
        // Only Browse checks a value against an allowed list. Search passes its criteria on
        // unchecked.
        if (!BrowseFlagAllowed(v[1])) return illegal();
        if (!h.ContentDirectory_Browse) return NoHandler(session);
        // The data() of each string in v is a zero-terminated, writable buffer. It stays valid
        // until v is destroyed when this function returns.
        h.ContentDirectory_Browse(session, v[0].data(), v[1].data(), v[2].data(), starting_index,
                                  requested_count, v[5].data());
      } else {
        if (!h.ContentDirectory_Search) return NoHandler(session);
        h.ContentDirectory_Search(session, v[0].data(), v[1].data(), v[2].data(), starting_index,
                                  requested_count, v[5].data());
      }
      return 0;
    }
    case kCreateObject:
      if (!h.ContentDirectory_CreateObject) return NoHandler(session);
      h.ContentDirectory_CreateObject(session, v[0].data(), v[1].data());
      return 0;
    case kDestroyObject:
      if (!h.ContentDirectory_DestroyObject) return NoHandler(session);
      h.ContentDirectory_DestroyObject(session, v[0].data());
      return 0;
    default:
      return 0;
  }
}

// For example, action "Browse" gives <u:BrowseResponse xmlns:u="type">args</u:BrowseResponse>
// inside s:Body. argument_xml is inserted as is, without escaping.
std::string MediaServer_AnswerEnvelope(const char* action, const char* service_type,
                                       const char* argument_xml) {
  return QeshText_Format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:%sResponse "
      "xmlns:u=\"%s\">%s</u:%sResponse></s:Body></s:Envelope>",
      action, service_type, argument_xml, action);
}

// The description is inserted without escaping. Content-Length counts the body's bytes, and the
// head ends with a blank line.
std::string MediaServer_ErrorResponseText(int code, const char* description) {
  std::string body = QeshText_Format(
      "<s:Envelope\r\n xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
      "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>"
      "</s:Envelope>",
      code, description);
  return QeshText_Format("HTTP/1.1 500 Internal\r\nContent-Length: %d\r\n\r\n",
                static_cast<int>(body.size())) +
         body;
}

int MediaServer_Answer(QeshWebSession* session, const char* service_type, const char* action,
                       const char* argument_xml) {
  int result = QeshWebSession_BeginResponse(session, 200, "OK", kMediaServerSoapHeader,
                                            kQeshConstant);
  // Only a failed or closing session stops here. Any other result goes on to write the body.
  if (result == kQeshWebFailed || result == kQeshWebClosing) return result;
  // The final argument 1 marks this write as the last of the answer.
  return QeshWebSession_WriteBody(session,
                                  MediaServer_AnswerEnvelope(action, service_type, argument_xml),
                                  1);
}

// The body is written with 0, so the answer stays open for AnswerArgument calls until AnswerEnd.
int MediaServer_AnswerBegin(QeshWebSession* session, const char* action,
                            const char* service_type) {
  if (session == nullptr) return 1;
  int result = QeshWebSession_BeginResponse(session, 200, "OK", kMediaServerSoapHeader,
                                            kQeshConstant);
  if (result < 0) return result;
  return QeshWebSession_WriteBody(
      session,
      QeshText_Format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n"
             "<u:%sResponse xmlns:u=\"%s\">",
             action, service_type),
      0);
}

// Writes <name>, then count bytes of value, then </name> and CRLF. Because the tags are optional,
// one argument can be sent over several calls: the first with the start tag, middle ones with
// neither, the last with the end tag. The result is that of the last write, or 0 if nothing was
// written.
int MediaServer_AnswerArgument(QeshWebSession* session, const char* name, const char* value,
                               int count, QeshOwnership ownership, int write_start_tag,
                               int write_end_tag) {
  int result = 0;
  if (write_start_tag) {
    if ((result = QeshWebSession_WriteBody(session, "<", 1, kQeshConstant, 0)) < 0) return result;
    // The name is copied if the write is queued, because the caller's buffer may not outlive the
    // queue.
    if ((result = QeshWebSession_WriteBody(session, name, std::strlen(name), kQeshCopyIfQueued,
                                           0)) < 0) {
      return result;
    }
    if ((result = QeshWebSession_WriteBody(session, ">", 1, kQeshConstant, 0)) < 0) return result;
  }
  if (count > 0) {
    if ((result = QeshWebSession_WriteBody(session, value, static_cast<size_t>(count), ownership,
                                           0)) < 0) {
      return result;
    }
  } else if (ownership == kQeshOwned && value != nullptr) {
    // With nothing to write, no write takes over an owned value, so it is freed here instead.
    std::free(const_cast<char*>(value));
  }
  if (write_end_tag) {
    if ((result = QeshWebSession_WriteBody(session, "</", 2, kQeshConstant, 0)) < 0) return result;
    if ((result = QeshWebSession_WriteBody(session, name, std::strlen(name), kQeshCopyIfQueued,
                                           0)) < 0) {
      return result;
    }
    if ((result = QeshWebSession_WriteBody(session, ">\r\n", 3, kQeshConstant, 0)) < 0) {
      return result;
    }
  }
  return result;
}

// Writing with 1 closes the envelope and ends the answer begun by AnswerBegin.
int MediaServer_AnswerEnd(QeshWebSession* session, const char* action) {
  return QeshWebSession_WriteBody(
      session, QeshText_Format("</u:%sResponse>\r\n   </s:Body>\r\n</s:Envelope>", action), 1);
}

// The text is split after the blank line: the head goes first, then the body with 1, which ends
// the exchange. head_length includes the four CRLF bytes.
int MediaServer_AnswerError(QeshWebSession* session, int code, const char* description) {
  std::string text = MediaServer_ErrorResponseText(code, description);
  size_t head_length = text.find("\r\n\r\n") + 4;
  int result = QeshWebSession_SendRaw(session, text.substr(0, head_length), 0);
  if (result < 0) return result;
  return QeshWebSession_SendRaw(session, text.substr(head_length), 1);
}

int MediaServer_AnswerGetCurrentConnectionIDs(QeshWebSession* session, const char* ids) {
  return MediaServer_Answer(session, kMediaServerConnectionManagerType, "GetCurrentConnectionIDs",
                            QeshText_Format("<ConnectionIDs>%s</ConnectionIDs>", Escaped(ids).c_str()).c_str());
}

int MediaServer_AnswerGetCurrentConnectionInfo(QeshWebSession* session, int rcs_id,
                                               int av_transport_id, const char* protocol_info,
                                               const char* peer_connection_manager,
                                               int peer_connection_id, const char* direction,
                                               const char* status) {
  // Integers are formatted directly, while texts are escaped, and a null text becomes an empty
  // element.
  std::string args = QeshText_Format(
      "<RcsID>%d</RcsID><AVTransportID>%d</AVTransportID><ProtocolInfo>%s</ProtocolInfo>"
      "<PeerConnectionManager>%s</PeerConnectionManager><PeerConnectionID>%d</PeerConnectionID>"
      "<Direction>%s</Direction><Status>%s</Status>",
      rcs_id, av_transport_id, Escaped(protocol_info).c_str(),
      Escaped(peer_connection_manager).c_str(), peer_connection_id, Escaped(direction).c_str(),
      Escaped(status).c_str());
  return MediaServer_Answer(session, kMediaServerConnectionManagerType, "GetCurrentConnectionInfo",
                            args.c_str());
}

int MediaServer_AnswerGetProtocolInfo(QeshWebSession* session, const char* source,
                                      const char* sink) {
  std::string args = QeshText_Format("<Source>%s</Source><Sink>%s</Sink>", Escaped(source).c_str(),
                                     Escaped(sink).c_str());
  return MediaServer_Answer(session, kMediaServerConnectionManagerType, "GetProtocolInfo",
                            args.c_str());
}

int MediaServer_AnswerGetSearchCapabilities(QeshWebSession* session, const char* caps) {
  return MediaServer_Answer(session, kMediaServerContentDirectoryType, "GetSearchCapabilities",
                            QeshText_Format("<SearchCaps>%s</SearchCaps>", Escaped(caps).c_str()).c_str());
}

int MediaServer_AnswerGetSortCapabilities(QeshWebSession* session, const char* caps) {
  return MediaServer_Answer(session, kMediaServerContentDirectoryType, "GetSortCapabilities",
                            QeshText_Format("<SortCaps>%s</SortCaps>", Escaped(caps).c_str()).c_str());
}

// %u matches the unsigned 32-bit id, so values above 2147483647 print without a sign.
int MediaServer_AnswerGetSystemUpdateID(QeshWebSession* session, uint32_t id) {
  return MediaServer_Answer(session, kMediaServerContentDirectoryType, "GetSystemUpdateID",
                            QeshText_Format("<Id>%u</Id>", id).c_str());
}
