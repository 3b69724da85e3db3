// The device as a control point meets the real server: the byebye set and
// the announcements at start, search answers from the searcher's interface, the
// descriptions at the LOCATION they give, control errors, and the byebye
// set when the server stops.
#include <arpa/inet.h>
#include <signal.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/xml_parser.h"
#include "tests/support/http_client.h"
#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::Containing;
using dmstest::Datagram;
using dmstest::HttpClient;
using dmstest::HttpResponse;
using dmstest::UdpEndpoint;

const std::string kUdn = "4D1E0F00-ABCD-4321-8765-0123456789EF";

std::multiset<std::pair<std::string, std::string>> ByebyeSet() {
  const char* targets[] = {"upnp:rootdevice", nullptr, "urn:schemas-upnp-org:device:MediaServer:1",
                           "urn:schemas-upnp-org:service:ConnectionManager:1",
                           "urn:schemas-upnp-org:service:ContentDirectory:1"};
  std::multiset<std::pair<std::string, std::string>> set;
  for (const std::string& address : dmstest::TwoAddresses()) {
    for (int round = 0; round < 2; ++round) {
      for (const char* target : targets) {
        std::string nt = target ? target : "uuid:" + kUdn;
        std::string usn = "uuid:" + kUdn + (target ? std::string("::") + target : "");
        set.insert({"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: " +
                        usn + "\r\nNT: " + nt + "\r\nContent-Length: 0\r\n\r\n",
                    address});
      }
    }
  }
  return set;
}

std::multiset<std::pair<std::string, std::string>> Bag(const std::vector<Datagram>& got) {
  std::multiset<std::pair<std::string, std::string>> bag;
  for (const Datagram& d : got) bag.insert({d.text, d.from});
  return bag;
}

std::string Soap(uint16_t port, const std::string& action, const std::string& args) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
      args + "</u:" + action + "></s:Body></s:Envelope>";
  HttpClient c(port);
  c.Send("POST /ContentDirectory/control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" + action + "\"\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.ReadResponse().raw;
}

}  // namespace

TEST(UpnpDevice, AnnouncesAnswersDescribesAndSaysGoodbye) {
  dmstest::UseTwoAddresses();
  dmstest::Installation inst;
  dmstest::WriteFile(inst.ini_path(), "[MediaServer]\r\nFriendlyName=Den & <Attic>\r\nDeviceUDN=" +
                                          kUdn + "\r\n");
  UdpEndpoint listener(dmstest::TwoAddresses());
  dmstest::Process server;
  ASSERT_TRUE(dmstest::StartServer(inst, &server));

  // The byebye set comes first, then the first burst from both addresses
  // (due within about two seconds; the window is wide for loaded machines,
  // and the wait ends as soon as the burst is in).
  std::vector<Datagram> start = listener.Receive(20000, [](const std::vector<Datagram>& d) {
    return Containing(d, "NTS: ssdp:alive").size() >= 10;
  });
  ASSERT_GE(start.size(), 20u) << server.Stderr();
  EXPECT_EQ(Bag(std::vector<Datagram>(start.begin(), start.begin() + 20)), ByebyeSet());
  std::vector<Datagram> alive = Containing(start, "NTS: ssdp:alive");
  ASSERT_EQ(alive.size(), 10u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(alive[0].text, m, std::regex("LOCATION: http://[0-9.]+:([0-9]+)/")));
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  for (const Datagram& d : alive) {
    EXPECT_NE(d.text.find("LOCATION: http://" + d.from + ":" + std::to_string(port) + "/\r\n"),
              std::string::npos);
    EXPECT_NE(d.text.find("SERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"),
              std::string::npos);
  }

  // ssdp:all: five answers, from the address of the interface the search
  // came in on, naming it in LOCATION.
  UdpEndpoint client;
  client.SendToGroup("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\""
                     "\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
                     "127.0.0.1");
  std::vector<Datagram> answers = client.Receive(5000, [](const std::vector<Datagram>& d) {
    return d.size() >= 5;
  });
  std::vector<Datagram> late = client.ReceiveFor(1500);
  answers.insert(answers.end(), late.begin(), late.end());
  EXPECT_EQ(answers.size(), 5u);
  for (const Datagram& d : answers) {
    EXPECT_EQ(d.from, "127.0.0.1");
    EXPECT_NE(d.text.find("LOCATION: http://127.0.0.1:" + std::to_string(port) + "/\r\n"),
              std::string::npos);
  }

  // The description: the same document raw and chunked, well-formed with a
  // name holding '&' and '<'.
  HttpClient old_client(port);
  old_client.Send("GET / HTTP/1.0\r\n\r\n");
  HttpResponse raw = old_client.ReadResponse();
  HttpClient new_client(port);
  new_client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpResponse chunked = new_client.ReadResponse();
  ASSERT_TRUE(raw.complete && chunked.complete);
  EXPECT_EQ(raw.body, chunked.body);
  EXPECT_NE(raw.body.find("(Den &amp; &lt;Attic&gt;)</friendlyName>"), std::string::npos);
  EXPECT_NE(raw.body.find("<UDN>uuid:" + kUdn + "</UDN>"), std::string::npos);
  QeshXMLNode* nodes = QeshParseXML(raw.body.c_str(), 0, static_cast<int>(raw.body.size()));
  EXPECT_EQ(QeshProcessXMLNodeList(nodes), 0);
  QeshDestructXMLNodeList(nodes);

  HttpClient scpd(port);
  scpd.Send("GET /ContentDirectory/scpd.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string stored = scpd.ReadFor(5000, 6167);
  EXPECT_EQ(stored.size(), 6167u);
  EXPECT_EQ(stored.substr(0, 17), "HTTP/1.1 200  OK\r");

  // Control: an action the device never handles, and one it does not know.
  EXPECT_NE(Soap(port, "DestroyObject", "<ObjectID>1</ObjectID>")
                .find("<errorCode>501</errorCode><errorDescription>No Function Handler"),
            std::string::npos);
  EXPECT_NE(Soap(port, "UpdateObject", "").find("HTTP/1.1 500 Internal\r\nContent-Length: "),
            std::string::npos);
  EXPECT_NE(Soap(port, "UpdateObject", "").find("<errorCode>401</errorCode>"), std::string::npos);

  // The stop: the byebye set once more.
  std::vector<Datagram> ignored = listener.ReceiveFor(100);
  ASSERT_TRUE(server.Signal(SIGTERM));
  std::vector<Datagram> end = listener.Receive(20000, [](const std::vector<Datagram>& d) {
    return Containing(d, "ssdp:byebye").size() >= 20;
  });
  EXPECT_EQ(server.Wait(10000), 0);
  EXPECT_EQ(Bag(Containing(end, "ssdp:byebye")), ByebyeSet());
}

// An address added while its link is down is announced once the link comes
// up, with its own LOCATION.
TEST(UpnpDevice, AnnouncesAnAddressWhoseLinkComesUpLater) {
  dmstest::UseTwoAddresses();
  ASSERT_EQ(std::system("ip addr add 10.213.0.9/24 dev lan1"), 0);
  dmstest::Installation inst;
  dmstest::WriteFile(inst.ini_path(), "[MediaServer]\r\nDeviceUDN=" + kUdn + "\r\n");
  dmstest::Process server;
  ASSERT_TRUE(dmstest::StartServer(inst, &server));
  // The server listens from its chain's first turn, after the address
  // monitor has started.
  uint16_t port = 0;
  ASSERT_TRUE(dmstest::WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }))
      << server.Stderr();
  EXPECT_NE(server.Stdout().find("IP Address List: 10.213.0.1, 127.0.0.1\n"), std::string::npos)
      << server.Stdout();

  UdpEndpoint listener(std::vector<std::string>{"10.213.0.9"});
  dmstest::SetLan1Up(true);
  const std::string location = "LOCATION: http://10.213.0.9:" + std::to_string(port) + "/\r\n";
  std::vector<Datagram> got = listener.Receive(20000, [&](const std::vector<Datagram>& d) {
    return !Containing(Containing(d, "NTS: ssdp:alive"), location).empty();
  });
  std::vector<Datagram> alive = Containing(Containing(got, "NTS: ssdp:alive"), location);
  ASSERT_FALSE(alive.empty()) << server.Stderr();
  EXPECT_EQ(alive[0].from, "10.213.0.9");
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(10000), 0);
}
