// The stored description texts against documents rebuilt here from the
// element forms, byte for byte, and the compact format they are kept in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "upnp/compression.h"
#include "upnp/descriptions.h"
#include "upnp/device_info.h"
#include "upnp/stored_texts.h"

namespace {

using Arg = std::vector<std::string>;  // name, direction, related variable

// Each Arg must hold three strings (name, direction, variable), indexed without checks. With no
// args the result still has an empty argumentList.
std::string Action(const std::string& name, const std::vector<Arg>& args) {
  std::string s = "<action><name>" + name + "</name><argumentList>";
  for (const Arg& a : args) {
    s += "<argument><name>" + a[0] + "</name><direction>" + a[1] +
         "</direction><relatedStateVariable>" + a[2] + "</relatedStateVariable></argument>";
  }
  return s + "</argumentList></action>";
}

// The allowedValueList element appears only when allowed values are given.
std::string Variable(const std::string& name, const std::string& events, const std::string& type,
                     const std::vector<std::string>& allowed = {}) {
  std::string s = "<stateVariable sendEvents=\"" + events + "\"><name>" + name +
                  "</name><dataType>" + type + "</dataType>";
  if (!allowed.empty()) {
    s += "<allowedValueList>";
    for (const std::string& v : allowed) s += "<allowedValue>" + v + "</allowedValue>";
    s += "</allowedValueList>";
  }
  return s + "</stateVariable>";
}

// The eight arguments Browse and Search share after their own first two.
const std::vector<Arg> kBrowseLikeTail = {{"Filter", "in", "A_ARG_TYPE_Filter"},
                                          {"StartingIndex", "in", "A_ARG_TYPE_Index"},
                                          {"RequestedCount", "in", "A_ARG_TYPE_Count"},
                                          {"SortCriteria", "in", "A_ARG_TYPE_SortCriteria"},
                                          {"Result", "out", "A_ARG_TYPE_Result"},
                                          {"NumberReturned", "out", "A_ARG_TYPE_Count"},
                                          {"TotalMatches", "out", "A_ARG_TYPE_Count"},
                                          {"UpdateID", "out", "A_ARG_TYPE_UpdateID"}};

std::vector<Arg> Join(std::vector<Arg> head, const std::vector<Arg>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Built with no whitespace between elements and compared byte for byte, so the space in `"utf-8"
// ?>` (absent from the ContentDirectory header) and the order of the state variables are part of
// what is checked. The result is 3396 bytes.
std::string ExpectedConnectionManagerScpd() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><scpd "
      "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</"
      "minor></specVersion><actionList>";
  s += Action("GetCurrentConnectionIDs", {{"ConnectionIDs", "out", "CurrentConnectionIDs"}});
  s += Action("GetCurrentConnectionInfo",
              {{"ConnectionID", "in", "A_ARG_TYPE_ConnectionID"},
               {"RcsID", "out", "A_ARG_TYPE_RcsID"},
               {"AVTransportID", "out", "A_ARG_TYPE_AVTransportID"},
               {"ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo"},
               {"PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager"},
               {"PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID"},
               {"Direction", "out", "A_ARG_TYPE_Direction"},
               {"Status", "out", "A_ARG_TYPE_ConnectionStatus"}});
  s += Action("GetProtocolInfo",
              {{"Source", "out", "SourceProtocolInfo"}, {"Sink", "out", "SinkProtocolInfo"}});
  s += "</actionList><serviceStateTable>";
  s += Variable("A_ARG_TYPE_ProtocolInfo", "no", "string");
  s += Variable("A_ARG_TYPE_ConnectionStatus", "no", "string",
                {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel",
                 "Unknown"});
  s += Variable("A_ARG_TYPE_AVTransportID", "no", "i4");
  s += Variable("A_ARG_TYPE_RcsID", "no", "i4");
  s += Variable("A_ARG_TYPE_ConnectionID", "no", "i4");
  s += Variable("A_ARG_TYPE_ConnectionManager", "no", "string");
  s += Variable("SourceProtocolInfo", "yes", "string");
  s += Variable("SinkProtocolInfo", "yes", "string");
  s += Variable("A_ARG_TYPE_Direction", "no", "string", {"Input", "Output"});
  s += Variable("CurrentConnectionIDs", "yes", "string");
  return s + "</serviceStateTable></scpd>";
}

// Body only, 6035 bytes; the test puts the stored HTTP head before it.
std::string ExpectedContentDirectoryScpdBody() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd "
      "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</"
      "minor></specVersion><actionList>";
  s += Action("Browse", Join({{"ObjectID", "in", "A_ARG_TYPE_ObjectID"},
                              {"BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag"}},
                             kBrowseLikeTail));
  s += Action("GetSearchCapabilities", {{"SearchCaps", "out", "SearchCapabilities"}});
  s += Action("GetSortCapabilities", {{"SortCaps", "out", "SortCapabilities"}});
  s += Action("GetSystemUpdateID", {{"Id", "out", "SystemUpdateID"}});
  s += Action("Search", Join({{"ContainerID", "in", "A_ARG_TYPE_ObjectID"},
                              {"SearchCriteria", "in", "A_ARG_TYPE_SearchCriteria"}},
                             kBrowseLikeTail));
  s += Action("UpdateObject", {{"ObjectID", "in", "A_ARG_TYPE_ObjectID"},
                               {"CurrentTagValue", "in", "A_ARG_TYPE_TagValueList"},
                               {"NewTagValue", "in", "A_ARG_TYPE_TagValueList"}});
  s += Action("X_GetRemoteSharingStatus", {{"Status", "out", "X_RemoteSharingEnabled"}});
  s += "</actionList><serviceStateTable>";
  s += Variable("A_ARG_TYPE_UpdateID", "no", "ui4");
  s += Variable("A_ARG_TYPE_SortCriteria", "no", "string");
  s += Variable("A_ARG_TYPE_SearchCriteria", "no", "string");
  s += Variable("A_ARG_TYPE_Filter", "no", "string");
  s += Variable("SearchCapabilities", "no", "string");
  s += Variable("A_ARG_TYPE_ObjectID", "no", "string");
  s += Variable("SystemUpdateID", "yes", "ui4");
  s += Variable("X_RemoteSharingEnabled", "yes", "boolean");
  s += Variable("A_ARG_TYPE_BrowseFlag", "no", "string", {"BrowseMetadata", "BrowseDirectChildren"});
  s += Variable("A_ARG_TYPE_Result", "no", "string");
  s += Variable("SortCapabilities", "no", "string");
  s += Variable("ContainerUpdateIDs", "yes", "string");
  s += Variable("A_ARG_TYPE_Index", "no", "ui4");
  s += Variable("A_ARG_TYPE_Count", "no", "ui4");
  s += Variable("A_ARG_TYPE_TagValueList", "no", "string");
  return s + "</serviceStateTable></scpd>";
}

// For "ConnectionManager" the URLs come out relative, such as "ConnectionManager/scpd.xml", with
// no leading slash.
std::string ServiceElement(const std::string& service) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + service +
         ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + service + "</serviceId><SCPDURL>" +
         service + "/scpd.xml</SCPDURL><controlURL>" + service +
         "/control</controlURL><eventSubURL>" + service + "/event</eventSubURL></service>";
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

// QeshDecompress gets the expected plain length and returns a buffer freed here with std::free.
// Null becomes "<null>" so EXPECT_EQ can print it, and exactly plain_length bytes are copied,
// keeping any NUL bytes inside.
std::string Decoded(const std::string& packed, size_t plain_length) {
  char* out = QeshDecompress(reinterpret_cast<const unsigned char*>(packed.data()),
                             static_cast<int>(packed.size()), static_cast<int>(plain_length));
  if (out == nullptr) return "<null>";
  std::string s(out, plain_length);
  std::free(out);
  return s;
}

// Restores the record between tests.
class DeviceTexts : public ::testing::Test {
 protected:
  // The device record is global and the tests write its fields, so a copy is taken before each
  // test and written back after.
  void SetUp() override { saved_ = *MediaServer_GetDeviceInfo(); }
  void TearDown() override { *MediaServer_GetDeviceInfo() = saved_; }
  MediaServer_DeviceInfo saved_;
};

}  // namespace

TEST(Compression, RoundTripsTextsOfEveryShape) {
  // The fixed seed 7 makes the 5000 bytes the same on every run.
  std::mt19937 rng(7);
  std::string random_bytes;
  for (int i = 0; i < 5000; ++i) random_bytes.push_back(static_cast<char>(rng()));
  std::string repetitive;
  for (int i = 0; i < 400; ++i) repetitive += "<allowedValue>x</allowedValue>";
  // Empty, one byte, a short repeat, one long run, random bytes, repeated markup and a real
  // description.
  const std::string cases[] = {"", "a", "abcabcabcabc", std::string(3000, 'z'), random_bytes,
                               repetitive, ExpectedContentDirectoryScpdBody()};
  for (const std::string& plain : cases) {
    std::string packed = QeshCompress(plain);
    // The size is printed so a failure names its case.
    EXPECT_EQ(Decoded(packed, plain.size()), plain) << plain.size();
  }
}

TEST(Compression, RejectsDamagedOrMismatchedData) {
  std::string packed = QeshCompress(ExpectedConnectionManagerScpd());
  const size_t plain = ExpectedConnectionManagerScpd().size();
  // Each case is off by one: a byte short, a byte too many, and a length one more than the data
  // yields.
  EXPECT_EQ(Decoded(packed.substr(0, packed.size() - 1), plain), "<null>");  // cut short
  EXPECT_EQ(Decoded(packed + "x", plain), "<null>");                         // trailing bytes
  EXPECT_EQ(Decoded(packed, plain + 1), "<null>");                           // runs out
  // A back-reference before the start of the output.
  const std::string bad = std::string("\x01" "a", 2) + std::string("\x05\x01", 2);
  EXPECT_EQ(Decoded(bad, 6), "<null>");
  // The word 0 appends nothing; an overlapping reference repeats bytes.
  EXPECT_EQ(Decoded(std::string("\x02" "ab\x00\x00", 5), 2), "ab");
  EXPECT_EQ(Decoded(std::string("\x01" "a\x45\x00", 4), 6), "aaaaaa");
}

// Each text must decode to a NUL-terminated string of exactly its plain length, so strlen matching
// it also rules out NUL bytes inside.
TEST(StoredTexts, DecodeToTheirPlainLengths) {
  const MediaServer_StoredText texts[] = {
      kMediaServerDeviceTemplate,
      kMediaServerContentDirectoryScpdResponse,
      kMediaServerConnectionManagerRecord.action_list,
      kMediaServerConnectionManagerRecord.state_variable_list,
      kMediaServerConnectionManagerRecord.service_element,
      kMediaServerContentDirectoryRecord.service_element,
  };
  // In the order of texts above; 6167 is also the full response size checked further down.
  const int plain_lengths[] = {880, 6167, 1748, 1432, 302, 297};
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(texts[i].plain_length, plain_lengths[i]);
    char* out = MediaServer_Decompress(texts[i]);
    // ASSERT ends the test on null so strlen never sees a null pointer.
    ASSERT_NE(out, nullptr) << i;
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(plain_lengths[i]));
    std::free(out);
  }
  // Beyond their lengths, the two service elements must equal the ones rebuilt by ServiceElement.
  char* cm = MediaServer_Decompress(kMediaServerConnectionManagerRecord.service_element);
  char* cd = MediaServer_Decompress(kMediaServerContentDirectoryRecord.service_element);
  EXPECT_EQ(std::string(cm), ServiceElement("ConnectionManager"));
  EXPECT_EQ(std::string(cd), ServiceElement("ContentDirectory"));
  std::free(cm);
  std::free(cd);
}

TEST(ServiceDescriptions, ConnectionManagerIsAssembledFromItsRecord) {
  std::vector<std::string> pieces = MediaServer_ConnectionManagerScpdPieces();
  ASSERT_FALSE(pieces.empty());
  // The last piece must close the whole document.
  EXPECT_EQ(pieces.back(), "</serviceStateTable></scpd>");
  std::string scpd = Joined(pieces);
  // The size is checked separately so a mismatch reports the length before the long text.
  EXPECT_EQ(scpd.size(), 3396u);
  EXPECT_EQ(scpd, ExpectedConnectionManagerScpd());
}

TEST(ServiceDescriptions, ContentDirectoryIsOneStoredResponse) {
  // The doubled spaces after "200" and "CONTENT-TYPE:" are part of the stored bytes and must stay.
  // The response is 6167 bytes and the body 6035, so this head must be 132 bytes.
  const std::string head =
      "HTTP/1.1 200  OK\r\nCONTENT-TYPE:  text/xml; charset=\"utf-8\"\r\n"
      "Server: WINDOWS, UPnP/1.0, Nimbleweft/1.0.4384\r\nContent-Length: 6035\r\n\r\n";
  std::string body = ExpectedContentDirectoryScpdBody();
  ASSERT_EQ(body.size(), 6035u);
  std::string response = MediaServer_ContentDirectoryScpdResponse();
  EXPECT_EQ(response.size(), 6167u);
  EXPECT_EQ(response, head + body);

  const char* const* flags =
      MediaServer_AllowedValues(kMediaServerContentDirectoryRecord, "A_ARG_TYPE_BrowseFlag");
  ASSERT_NE(flags, nullptr);
  EXPECT_STREQ(flags[0], "BrowseMetadata");
  EXPECT_STREQ(flags[1], "BrowseDirectChildren");
  EXPECT_EQ(flags[2], nullptr);
}

TEST_F(DeviceTexts, DescriptionIsFilledCutAndClosedByItsPieces) {
  MediaServer_DeviceInfo* info = MediaServer_GetDeviceInfo();
  info->manufacturer = "Maker";
  info->manufacturer_url = "http://maker.example/";
  info->model_description = "Desc";
  info->model_name = "Model";
  info->model_number = "7";
  info->model_url = "http://model.example/";
  info->serial_number = "0000001";
  info->udn = "1234-ABCD";
  // The friendly name goes through its setter, not through a field of the record.
  MediaServer_SetFriendlyName("Den");

  std::vector<std::string> pieces = MediaServer_DeviceDescriptionPieces();
  // The filled head, then the opening of serviceList, the two service elements and the three
  // closing tags.
  ASSERT_EQ(pieces.size(), 7u);
  // The UDN gets "uuid:" in front. The head ends with CRLF and two spaces, while the pieces after
  // it carry no line breaks.
  const std::string expected_first =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
      "   <specVersion>\r\n      <major>1</major>\r\n      <minor>0</minor>\r\n"
      "   </specVersion>\r\n   <device>\r\n"
      "      <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\r\n"
      "      <dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">image-upload,"
      "audio-upload,av-upload,create-child-container</dlna:X_DLNACAP>\r\n"
      "      <dlna:X_DLNADOC xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">DMS-1.50"
      "</dlna:X_DLNADOC>\r\n"
      "      <friendlyName>Den</friendlyName>\r\n"
      "      <manufacturer>Maker</manufacturer>\r\n"
      "      <manufacturerURL>http://maker.example/</manufacturerURL>\r\n"
      "      <modelDescription>Desc</modelDescription>\r\n"
      "      <modelName>Model</modelName>\r\n"
      "      <modelNumber>7</modelNumber>\r\n"
      "      <modelURL>http://model.example/</modelURL>\r\n"
      "      <serialNumber>0000001</serialNumber>\r\n"
      "      <UDN>uuid:1234-ABCD</UDN>\r\n  ";
  EXPECT_EQ(pieces[0], expected_first);
  EXPECT_EQ(pieces[1], "<serviceList>");
  EXPECT_EQ(pieces[2], ServiceElement("ConnectionManager"));
  EXPECT_EQ(pieces[3], ServiceElement("ContentDirectory"));
  EXPECT_EQ(pieces[4], "</serviceList>");
  EXPECT_EQ(pieces[5], "</device>");
  EXPECT_EQ(pieces[6], "</root>");
}

TEST_F(DeviceTexts, EveryTextIsEscapedSoTheDocumentStaysWellFormed) {
  MediaServer_DeviceInfo* info = MediaServer_GetDeviceInfo();
  // Between them the four values hold &, <, > and " so every escape is exercised.
  info->manufacturer = "A&B";
  info->model_url = "http://x/?a=1&b=2";
  info->udn = "u\"1";
  MediaServer_SetFriendlyName("Tom & Jerry <Den>");
  std::string doc = Joined(MediaServer_DeviceDescriptionPieces());
  EXPECT_NE(doc.find("<friendlyName>Tom &amp; Jerry &lt;Den&gt;</friendlyName>"),
            std::string::npos);
  EXPECT_NE(doc.find("<manufacturer>A&amp;B</manufacturer>"), std::string::npos);
  EXPECT_NE(doc.find("<modelURL>http://x/?a=1&amp;b=2</modelURL>"), std::string::npos);
  EXPECT_NE(doc.find("<UDN>uuid:u&quot;1</UDN>"), std::string::npos);
  // Whatever the settings file or the control channel gave, the document
  // holds only text XML can carry.
  MediaServer_SetFriendlyName("Den \xFF\x01\x1F\xEF\xBF\xBE<x>");
  EXPECT_NE(Joined(MediaServer_DeviceDescriptionPieces())
                .find("<friendlyName>Den \xEF\xBF\xBD&lt;x&gt;</friendlyName>"),
            std::string::npos);
  // Puts back a known name so the null check below has one to keep.
  MediaServer_SetFriendlyName("Tom & Jerry <Den>");
  // A null name changes nothing.
  MediaServer_SetFriendlyName(nullptr);
  // The earlier name must still be in the document after the null.
  EXPECT_NE(Joined(MediaServer_DeviceDescriptionPieces()).find("Tom &amp; Jerry"),
            std::string::npos);
}
