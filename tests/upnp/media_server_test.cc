// The stack in-process over real sockets: descriptions, the front door,
// SOAP control and errors byte for byte, Expect handling, the friendly name
// and the announcements that carry the web server's port.
#include "upnp/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/xml_parser.h"
#include "upnp/descriptions.h"
#include "upnp/device_info.h"
#include "upnp/soap.h"
#include "upnp/ssdp_texts.h"
#include "tests/support/http_client.h"
#include "tests/support/network.h"

using dmstest::HttpClient;
using dmstest::HttpResponse;

namespace {

// The device UDN passed to MediaServer_Create. The description test looks for it after "uuid:",
// and the alive texts in the announcement test are built from it.
const std::string kUdn = "9A8B7C6D-1111-2222-3333-444455556666";
// An HTTP/1.0 request is answered without chunks, and the connection closes.
const std::string kDescriptionHead =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nCONTENT-TYPE:  text/xml; charset=\"utf-8\"\r\n"
    "Server: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n\r\n";
// The head expected for an HTTP/1.1 GET of any description. Chunked transfer takes the place of
// Connection: close, and the other fields are the same as in the HTTP/1.0 head. The HEAD request
// in the service test must also get exactly this head.
const std::string kDescriptionHeadChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCONTENT-TYPE:  text/xml; "
    "charset=\"utf-8\"\r\nServer: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n\r\n";
// The head of a successful SOAP answer. It differs from the description head by the empty EXT
// field and the upper-case SERVER field name, and the tests compare it byte for byte.
const std::string kSoapHeadChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nEXT:\r\nCONTENT-TYPE: text/xml; "
    "charset=\"utf-8\"\r\nSERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n\r\n";

// Concatenates the pieces in order, so the expected document does not depend on how the stack
// splits its output; an empty vector gives an empty string.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::string& version = "1.1", const std::string& extra = "") {
  return method + " " + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The args text goes into the action element verbatim, so callers escape it themselves (as
// "0&amp;1" below). The namespace is the version-1 URN of the named service.
std::string Envelope(const std::string& action, const std::string& args,
                     const std::string& service = "ContentDirectory") {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + args + "</u:" +
         action + "></s:Body></s:Envelope>";
}

// An empty soapaction leaves the SOAPACTION field out entirely, which is how the missing-field
// case is sent. Content-Length counts body bytes, and the body comes last, so cutting body.size()
// bytes off the end leaves the head alone.
std::string Post(const std::string& path, const std::string& soapaction, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" +
         (soapaction.empty() ? "" : "SOAPACTION: " + soapaction + "\r\n") + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Values are strings, so invalid numbers such as "-1" or "5x" can be sent. Passing with_sort=false
// drops SortCriteria, which gives a request with one argument missing.
std::string BrowseArgs(const std::string& object_id = "0",
                       const std::string& flag = "BrowseDirectChildren",
                       const std::string& count = "10", bool with_sort = true) {
  return "<ObjectID>" + object_id + "</ObjectID><BrowseFlag>" + flag +
         "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>" +
         count + "</RequestedCount>" + (with_sort ? "<SortCriteria></SortCriteria>" : "");
}

// Quoted, as it is sent in the SOAPACTION field. The same text unquoted is one of the cases
// refused with 401.
const std::string kBrowseAction = "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";

// What the test handlers saw.
struct Seen {
  // Copies of the handler's char* arguments, kept so they can be checked after the exchange
  // returns.
  std::string object_id, flag, filter, sort;
  uint32_t start = 0, count = 0;
  int32_t connection_id = 0;
  // Counted across both handlers, so a test can tell how many actions in total reached a handler.
  int calls = 0;
} g_seen;

void BrowseHandler(QeshWebSession* session, char* object_id, char* flag, char* filter,
                   uint32_t start, uint32_t count, char* sort) {
  // Overwrites every field. Only the call count carries over, and connection_id goes back to zero.
  g_seen = {object_id, flag, filter, sort, start, count, 0, g_seen.calls + 1};
  MediaServer_AnswerBegin(session, "Browse", kMediaServerContentDirectoryType);
  // The value is passed already escaped, and the expected body shows it unchanged, so this path
  // writes it as given.
  MediaServer_AnswerArgument(session, "Result", "&lt;x/&gt;", 10, kQeshCopyIfQueued, 1, 1);
  MediaServer_AnswerArgument(session, "NumberReturned", "1", 1, kQeshConstant, 1, 0);
  // A second call for NumberReturned with no data. The expected body holds one NumberReturned
  // element with value 1, so this call and the one above make a single element between them.
  MediaServer_AnswerArgument(session, "NumberReturned", nullptr, 0, kQeshConstant, 0, 1);
  MediaServer_AnswerEnd(session, "Browse");
}

// Records the signed ID, then answers in the complete form. The "&" in the protocol info comes
// back as &amp; in the body checked below.
void InfoHandler(QeshWebSession* session, int32_t id) {
  g_seen.connection_id = id;
  ++g_seen.calls;
  MediaServer_AnswerGetCurrentConnectionInfo(session, -1, -1, "http-get:*:a&b:*", "", -1,
                                             "Output", "OK");
}

// Device info and the handler table are process-wide, so SetUp saves them before changing anything
// and TearDown puts them back for the next test. Each test gets a new stack on a chain thread with
// two local addresses.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dmstest::UseTwoAddresses();
    saved_info_ = *MediaServer_GetDeviceInfo();
    saved_handlers_ = MediaServer_ActionHandlers;
    g_seen = Seen();
    MediaServer_DeviceInfo* info = MediaServer_GetDeviceInfo();
    info->manufacturer = "Telvor";
    info->manufacturer_url = "http://telvor.example/";
    info->model_description.reset();  // not set by start-up: the stack's default
    info->model_name = "DMS";
    info->model_number = "";  // set empty by start-up: stays empty
    info->model_url = "http://telvor.example/dms";
    // The friendly name holds &, < and >, and the first test expects them escaped. The 1800 here
    // matches the value the expected alive texts are built with.
    stack_ = MediaServer_Create(chain_.chain(), "Tom & Jerry <Den>", kUdn.c_str(), "0000001", 1800,
                                0);
    // Read from the stack after creation; every connection in the tests goes to this port, and the
    // alive texts must carry it.
    port_ = QeshWebServerPort();
    // Started only after the device info, the stack and the port are set.
    chain_.Start();
  }
  void TearDown() override {
    // The chain stops before the globals are restored, so no chain turn reads device info or
    // handlers while they change.
    chain_.Stop();
    *MediaServer_GetDeviceInfo() = saved_info_;
    MediaServer_ActionHandlers = saved_handlers_;
  }
  uint16_t QeshWebServerPort() { return static_cast<uint16_t>(stack_->ssdp.port); }

  // A new connection per call, so no Expect state or leftover bytes carry over from an earlier
  // request.
  HttpResponse Exchange(const std::string& request, bool no_body = false) {
    HttpClient c(port_);
    c.Send(request);
    return c.ReadResponse(5000, no_body);
  }

  // Datagrams to `endpoint` until `done` holds, the clock moving on meanwhile.
  std::vector<dmstest::Datagram> Receive(
      dmstest::UdpEndpoint* endpoint, int limit_ms,
      const std::function<bool(const std::vector<dmstest::Datagram>&)>& done) {
    return dmstest::ReceiveMovingClock(endpoint, &clock_, chain_.chain(), limit_ms, done);
  }

  dmstest::TestClock clock_;  // made before the chain, gone after it
  dmstest::ChainThread chain_;
  MediaServer* stack_ = nullptr;
  uint16_t port_ = 0;
  MediaServer_DeviceInfo saved_info_;
  MediaServer_ActionHandlerTable saved_handlers_;
};

}  // namespace

TEST_F(MediaServerTest, DeviceDescriptionIsTheSameDocumentRawAndChunked) {
  ASSERT_GT(port_, 0);
  std::string expected = Joined(MediaServer_DeviceDescriptionPieces());

  // An HTTP/1.0 request gets Connection: close with no chunks, and the server must then close the
  // socket. The test clock is advanced while waiting for that close.
  HttpClient old_client(port_);
  old_client.Send(Request("GET", "/", "1.0"));
  HttpResponse raw = old_client.ReadResponse();
  EXPECT_EQ(raw.head, kDescriptionHead);
  EXPECT_EQ(raw.body, expected);
  EXPECT_TRUE(clock_.AdvanceUntil(chain_.chain(), [&] { return old_client.WaitForClose(5); }, 2000));

  // The same request over HTTP/1.1 comes chunked. The client joins the chunks, so the body
  // comparison checks only the content.
  HttpResponse chunked = Exchange(Request("GET", "/"));
  EXPECT_EQ(chunked.head, kDescriptionHeadChunked);
  EXPECT_EQ(chunked.body, expected);

  // The names are escaped, the stack's defaults fill what start-up left
  // empty, and the document is well-formed.
  EXPECT_NE(expected.find("<friendlyName>Tom &amp; Jerry &lt;Den&gt;</friendlyName>"),
            std::string::npos);
  EXPECT_NE(expected.find("<modelDescription>UPnP/AV 1.0 Compliant Media Server</modelDescription>"),
            std::string::npos);
  EXPECT_NE(expected.find("<modelNumber></modelNumber>"), std::string::npos);
  // Pins the layout, CRLFs and indentation included: the serial number is followed directly by the
  // UDN with its "uuid:" prefix, and then by the service list.
  EXPECT_NE(expected.find("<serialNumber>0000001</serialNumber>\r\n      <UDN>uuid:" + kUdn +
                          "</UDN>\r\n  <serviceList>"),
            std::string::npos);
  // "</root>" is seven characters, so this checks the document ends with the closing root tag and
  // nothing after it.
  EXPECT_EQ(expected.substr(expected.size() - 7), "</root>");
  // The parsed document is processed as a node list, and a result of 0 is taken as well-formed.
  QeshXMLNode* nodes = QeshParseXML(expected.c_str(), 0, static_cast<int>(expected.size()));
  EXPECT_EQ(QeshProcessXMLNodeList(nodes), 0);
  QeshDestructXMLNodeList(nodes);

  // A new friendly name shows in the next description.
  MediaServer_SetFriendlyName("Attic");
  // The name was changed after the stack started, and it shows in the next answer without a
  // restart.
  EXPECT_NE(Exchange(Request("GET", "/")).body.find("<friendlyName>Attic</friendlyName>"),
            std::string::npos);
}

TEST_F(MediaServerTest, ServiceDescriptionsHeadAndUnknownPaths) {
  HttpResponse cm = Exchange(Request("GET", "/ConnectionManager/scpd.xml"));
  EXPECT_EQ(cm.head, kDescriptionHeadChunked);
  EXPECT_EQ(cm.body, Joined(MediaServer_ConnectionManagerScpdPieces()));
  EXPECT_EQ(cm.body.size(), 3396u);

  // The stored response goes out whole, unchunked, and the connection stays.
  HttpClient c(port_);
  c.Send(Request("GET", "/ContentDirectory/scpd.xml"));
  // ReadFor stops after 6167 bytes, so equality with the stored response also fixes that
  // response's length. The 300 ms of silence after it shows that nothing followed it.
  std::string bytes = c.ReadFor(5000, 6167);
  EXPECT_EQ(bytes, MediaServer_ContentDirectoryScpdResponse());
  EXPECT_EQ(c.ReadFor(300), "");
  c.Send(Request("HEAD", "/"));
  // With no_body set, the client stops at the blank line. HEAD gets the same chunked head as GET
  // but no chunk at all, not even a terminating zero chunk.
  HttpResponse head = c.ReadResponse(5000, true);
  EXPECT_EQ(head.head, kDescriptionHeadChunked);
  EXPECT_EQ(c.ReadFor(300), "");  // no chunk at all

  const std::string not_found =
      "HTTP/1.1 404 File Not Found\r\nServer: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
      "Content-Length: 0\r\n\r\n";
  // Descriptions are found only under their service path: the bare file name and the path with a
  // trailing slash both get 404 with Content-Length 0.
  EXPECT_EQ(Exchange(Request("GET", "/scpd.xml")).raw, not_found);
  EXPECT_EQ(Exchange(Request("GET", "/ContentDirectory/scpd.xml/")).raw, not_found);
  EXPECT_EQ(Exchange(Request("HEAD", "/x")).raw, not_found);
  // An unknown method gets 400 with the server field. SUBSCRIBE gets 412 without one.
  EXPECT_EQ(Exchange(Request("PUT", "/")).raw,
            "HTTP/1.1 400 Bad Request\r\nServer: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(Exchange(Request("SUBSCRIBE", "/ContentDirectory/event")).raw,
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(MediaServerTest, ControlErrorsAreExactAndHandlersGetCheckedArguments) {
  auto error = [](int code, const std::string& description) {
    return MediaServer_ErrorResponseText(code, description.c_str());
  };
  // The raw error answer: one status line, one field, the fault envelope.
  const std::string body402 =
      "<s:Envelope\r\n xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
      "<errorDescription>Illegal value</errorDescription></UPnPError></detail></s:Fault>"
      "</s:Body></s:Envelope>";
  // The status line reads "500 Internal", and the Envelope start tag breaks with a CRLF.
  // Content-Length comes from body402, so the helper must produce exactly this text.
  EXPECT_EQ(error(402, "Illegal value"), "HTTP/1.1 500 Internal\r\nContent-Length: " +
                                             std::to_string(body402.size()) + "\r\n\r\n" +
                                             body402);

  const std::string cd = "/ContentDirectory/control";
  const std::string cd_type = "urn:schemas-upnp-org:service:ContentDirectory:1";
  // Each case goes on its own connection, and the whole raw answer is compared, head included.
  struct Case {
    std::string request;
    std::string answer;
  } no_handler_cases[] = {
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs())), error(501, "No Function Handler")},
      {Post(cd, "urn:schemas-upnp-org:service:ContentDirectory:1#Browse",
            Envelope("Browse", BrowseArgs())),
       error(401, "Invalid Action")},
      {Post(cd, "", Envelope("Browse", BrowseArgs())), error(401, "Invalid Action")},
      {Post("/ContentDirectory/control/", kBrowseAction, Envelope("Browse", BrowseArgs())),
       error(401, "Invalid Action")},
      {Post("/ConnectionManager/control", kBrowseAction, Envelope("Browse", BrowseArgs())),
       error(401, "Invalid Action")},
      {Post(cd, "\"" + cd_type + "#browse\"", Envelope("browse", BrowseArgs())),
       error(401, "Invalid Action")},
      {Post(cd, "\"" + cd_type + "#UpdateObject\"", Envelope("UpdateObject", "")),
       error(401, "Invalid Action")},
      {Post(cd, "\"" + cd_type + "#X_GetRemoteSharingStatus\"", Envelope("X", "")),
       error(401, "Invalid Action")},
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs("0", "browsemetadata"))),
       error(402, "Illegal value")},
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs("0", "BrowseMetadata", "-1"))),
       error(402, "Illegal value")},
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs("0", "BrowseMetadata", "5x"))),
       error(402, "Illegal value")},
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs("0", "BrowseMetadata", "4294967296"))),
       error(402, "Illegal value")},
      {Post(cd, kBrowseAction, Envelope("Browse", BrowseArgs("0", "BrowseMetadata", "1", false))),
       error(402, "Illegal value")},
      {Post(cd, kBrowseAction, "this is not xml"), error(501, "Invalid XML")},
      {Post(cd, kBrowseAction, "<a><b></a>"), error(501, "Invalid XML")},
      {Post(cd, "\"" + cd_type + "#CreateObject\"",
            Envelope("CreateObject", "<ContainerID>0</ContainerID><Elements>x</Elements>")),
       error(501, "No Function Handler")},
      {Post(cd, "\"" + cd_type + "#DestroyObject\"",
            Envelope("DestroyObject", "<ObjectID>1</ObjectID>")),
       error(501, "No Function Handler")},
      {Post(cd, "\"" + cd_type + "#DestroyObject\"", Envelope("DestroyObject", "")),
       error(402, "Illegal value")},
      {Post(cd, "\"" + cd_type + "#GetSystemUpdateID\"", ""), error(501, "No Function Handler")},
      {Post("/ConnectionManager/control",
            "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo\"",
            Envelope("GetCurrentConnectionInfo", "<ConnectionID>3 </ConnectionID>",
                     "ConnectionManager")),
       error(402, "Illegal value")},
  };
  // No handler has been set yet. A valid Browse therefore gets 501 No Function Handler, while a
  // wrong path, action or SOAPACTION gets 401 and bad arguments get 402. The empty DestroyObject
  // shows that the argument check happens before the handler check.
  for (const Case& c : no_handler_cases) EXPECT_EQ(Exchange(c.request).raw, c.answer) << c.request;

  // With handlers: arguments arrive unescaped and converted; answers are
  // the streamed and the complete forms.
  MediaServer_ActionHandlers.ContentDirectory_Browse = BrowseHandler;
  MediaServer_ActionHandlers.ConnectionManager_GetCurrentConnectionInfo = InfoHandler;
  // A lambda without captures converts to a plain function pointer, as the table needs.
  MediaServer_ActionHandlers.ContentDirectory_GetSystemUpdateID = [](QeshWebSession* s) {
    MediaServer_AnswerGetSystemUpdateID(s, 7);
  };
  // Arguments written twice count once, the later one; prefixes are ignored.
  std::string args = "<ObjectID>ignored</ObjectID>" + BrowseArgs("0&amp;1", "BrowseMetadata") +
                     "<x:StartingIndex>5</x:StartingIndex><Other>1</Other>";
  // ObjectID is sent twice, and the later escaped "0&amp;1" wins as "0&1". StartingIndex comes
  // again as x:StartingIndex, and the prefixed 5 overrides the 0; the unknown Other is ignored.
  HttpResponse browse = Exchange(Post(cd, kBrowseAction, Envelope("Browse", args)));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.object_id, "0&1");
  EXPECT_EQ(g_seen.flag, "BrowseMetadata");
  EXPECT_EQ(g_seen.filter, "*");
  EXPECT_EQ(g_seen.start, 5u);
  // RequestedCount keeps its default of "10".
  EXPECT_EQ(g_seen.count, 10u);
  EXPECT_EQ(g_seen.sort, "");
  EXPECT_EQ(browse.head, kSoapHeadChunked);
  // The streamed form puts CRLFs between elements and spaces before the closing Body tag, unlike
  // the complete form below.
  EXPECT_EQ(browse.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<s:Body>\r\n"
            "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
            "<Result>&lt;x/&gt;</Result>\r\n<NumberReturned>1</NumberReturned>\r\n"
            "</u:BrowseResponse>\r\n   </s:Body>\r\n</s:Envelope>");

  // A negative ID is accepted as a signed 32-bit value, where the earlier "3 " with a trailing
  // space was refused with 402.
  HttpResponse info = Exchange(
      Post("/ConnectionManager/control",
           "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo\"",
           Envelope("GetCurrentConnectionInfo", "<ConnectionID>-3</ConnectionID>",
                    "ConnectionManager")));
  EXPECT_EQ(g_seen.connection_id, -3);
  // The empty PeerConnectionManager string still gives an empty element, and the escaped "&" shows
  // that the complete form escapes its arguments.
  EXPECT_EQ(info.body,
            MediaServer_AnswerEnvelope(
                "GetCurrentConnectionInfo", "urn:schemas-upnp-org:service:ConnectionManager:1",
                "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo>"
                "http-get:*:a&amp;b:*</ProtocolInfo><PeerConnectionManager></PeerConnectionManager>"
                "<PeerConnectionID>-1</PeerConnectionID><Direction>Output</Direction>"
                "<Status>OK</Status>"));

  // A declaration before the envelope and a comment inside it change nothing.
  std::string with_doctype = "<!DOCTYPE x><!-- <a> -->" +
                             Envelope("Browse", BrowseArgs("7", "BrowseDirectChildren"));
  Exchange(Post(cd, kBrowseAction, with_doctype));
  EXPECT_EQ(g_seen.calls, 3);  // Browse, GetCurrentConnectionInfo, Browse
  EXPECT_EQ(g_seen.object_id, "7");

  // The request body is empty, yet the handler answers; the action is taken from the SOAPACTION
  // field alone.
  HttpResponse id = Exchange(Post(cd, "\"" + cd_type + "#GetSystemUpdateID\"", ""));
  EXPECT_EQ(id.head, kSoapHeadChunked);
  // The complete form has no CRLFs between elements, unlike the streamed Browse answer above.
  EXPECT_EQ(id.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
            "<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:"
            "ContentDirectory:1\"><Id>7</Id></u:GetSystemUpdateIDResponse></s:Body></s:Envelope>");
}

TEST_F(MediaServerTest, ExpectIsAnsweredOncePerConnection) {
  MediaServer_ActionHandlers.ContentDirectory_GetSystemUpdateID = [](QeshWebSession* s) {
    MediaServer_AnswerGetSystemUpdateID(s, 1);
  };
  const std::string body = Envelope("GetSystemUpdateID", "");
  const std::string action = "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"";
  std::string request = Post("/ContentDirectory/control", action, body, "Expect: 100-continue\r\n");
  // Everything up to and including the blank line, so the server sees Expect before any body byte.
  std::string head = request.substr(0, request.size() - body.size());

  HttpClient c(port_);
  c.Send(head);
  // 25 is the length of the 100 Continue status line plus the blank line, so the read stops right
  // after it.
  EXPECT_EQ(c.ReadFor(3000, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send(body);
  HttpResponse first = c.ReadResponse();
  EXPECT_NE(first.body.find("<Id>1</Id>"), std::string::npos);
  // The same connection: no second 100.
  c.Send(head);
  // A second Expect on the same connection gets no 100. Silence for 500 ms stands for that, and
  // the body is then sent anyway.
  EXPECT_EQ(c.ReadFor(500), "");
  c.Send(body);
  HttpResponse second = c.ReadResponse();
  // "HTTP/1.1 200 OK" is fifteen characters long.
  EXPECT_EQ(second.head.substr(0, 15), "HTTP/1.1 200 OK");

  HttpClient refused(port_);
  std::string other = Post("/ContentDirectory/control", action, body, "Expect: something\r\n");
  refused.Send(other.substr(0, other.size() - body.size()));
  // Any Expect value other than 100-continue is refused. Fifty-five bytes is the whole 417 answer,
  // and the server then closes the connection.
  EXPECT_EQ(refused.ReadFor(3000, 55), "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused.WaitForClose(3000));
}

TEST_F(MediaServerTest, AnnouncementsCarryTheWebServerPortAndFollowAddressChanges) {
  dmstest::UdpEndpoint listener(std::vector<std::string>{"10.213.0.1", "127.0.0.1"});
  // The root-device alive text from one address, carrying port_, which is the web server's port
  // read from the stack.
  auto alive_from = [&](const std::string& address) {
    return MediaServer_SsdpAliveText(kUdn, kSsdpRootDevice, inet_addr(address.c_str()), port_,
                                     1800);
  };
  auto has = [](const std::vector<dmstest::Datagram>& got, const std::string& text) {
    for (const auto& d : got) {
      if (d.text == text) return true;
    }
    return false;
  };
  // Returns as soon as alives from both addresses have arrived, or after 6000 ms.
  std::vector<dmstest::Datagram> got =
      Receive(&listener, 6000, [&](const std::vector<dmstest::Datagram>& d) {
        return has(d, alive_from("10.213.0.1")) && has(d, alive_from("127.0.0.1"));
      });
  EXPECT_TRUE(has(got, alive_from("10.213.0.1")));
  EXPECT_TRUE(has(got, alive_from("127.0.0.1")));

  // A third address appears: the device announces itself from it too.
  dmstest::SetLan1Up(true);
  // Made before the stack is told of the new address, so the first alive from it can't arrive
  // before anyone listens.
  dmstest::UdpEndpoint lan1_listener(std::vector<std::string>{"10.213.0.2"});
  MediaServer_AddressesChanged(stack_);
  got = Receive(&lan1_listener, 4000, [&](const std::vector<dmstest::Datagram>& d) {
    return has(d, alive_from("10.213.0.2"));
  });
  EXPECT_TRUE(has(got, alive_from("10.213.0.2")));
}

TEST_F(MediaServerTest, AnEmptyDatagramDoesNotEndDiscovery) {
  // The connection layer takes an empty datagram for a close of the socket.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zero-byte datagrams go to port 1900 on each local address from a socket used only for this.
  for (const std::string& address : dmstest::TwoAddresses()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr(address.c_str());
    sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  close(fd);
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 0\r\n"
      "ST: upnp:rootdevice\r\n\r\n";
  // True once any datagram has come in.
  auto one = [](const std::vector<dmstest::Datagram>& d) { return !d.empty(); };
  // The chain takes the empty datagrams no later than the turn that takes a
  // search sent after them: once that search is answered, they have been seen.
  dmstest::UdpEndpoint first("127.0.0.1");
  // The answer to this search is not checked; the test only waits until one arrives.
  first.SendToGroup(search, "127.0.0.1");
  Receive(&first, 4000, one);
  for (const std::string& via : dmstest::TwoAddresses()) {
    dmstest::UdpEndpoint client(via);
    client.SendToGroup(search, via);
    std::vector<dmstest::Datagram> got = Receive(&client, 4000, one);
    // ST upnp:rootdevice asks for one kind, so exactly one answer is expected, from the address
    // the search went through. If the empty datagrams had ended discovery, none would come.
    ASSERT_EQ(got.size(), 1u) << "search through " << via;
    EXPECT_EQ(got[0].from, via);
  }
}
