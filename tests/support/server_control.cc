/*
 * Drives the real server from a test the way its user would. StartAndWait launches it and polls
 * until the control socket accepts a connection and server.db has content. Ctl and StopWithCtl
 * then talk to it through dmsctl, and DatabaseColumn reads its database beside it. SoapRequest,
 * BrowseArguments and SearchArguments build raw HTTP SOAP requests as plain text, and XmlUnescaped
 * turns the escaped Result back into DIDL-Lite. Every helper but the text builders expects a
 * server started by StartAndWait and not yet stopped.
 */
#include "tests/support/server_control.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace dmstest {

namespace {

// The server's state is asked through its files and the control tool, so
// not too often.
constexpr int kStartTimeoutMs = 15000;
// With the 15000 ms limit this gives about 300 checks at most, each opening a socket and reading
// the database file.
constexpr int kAskEveryMs = 50;

// True when a server listens on the control socket (a file left behind by
// one that died refuses connections).
bool Answers(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL (copied below as size()+1), so a path that
  // fills it is reported as not answering.
  if (socket_path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only the connect result is kept; the descriptor is closed either way, so no connection stays
  // open to the server.
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return connected;
}

}  // namespace

std::string ControlSocketPath(const Installation& inst) {
  return inst.runtime_dir() + "/TELVOR_DMS.sock";
}

bool StartAndWait(const Installation& inst, Process* server) {
  if (!StartServer(inst, server)) {
    ADD_FAILURE() << "the server did not start";
    return false;
  }
  // Both must hold: a live listener alone could still mean the database file is empty.
  bool up = WaitUntil(
      [&] {
        return Answers(ControlSocketPath(inst)) &&
               ReadFile(inst.data_dir() + "/server.db").size() > 0;
      },
      kStartTimeoutMs, kAskEveryMs);
  // The server's stderr is added so the failure shows why it never came up.
  if (!up) ADD_FAILURE() << "the server did not come up: " << server->Stderr();
  return up;
}

int Ctl(const Installation& inst, std::vector<std::string> args, std::string* out) {
  // The args are taken by value so the tool name can be put first without changing the caller's
  // vector; a null out sends the output to a local string.
  args.insert(args.begin(), "dmsctl");
  std::string ignored;
  return RunTool(inst, args, out ? out : &ignored, 60000);
}

void StopWithCtl(const Installation& inst, Process* server) {
  std::string out;
  EXPECT_EQ(0, Ctl(inst, {"stop"}, &out)) << out;
  // The server must exit with code 0 within the 20000 given to Wait, not just accept the stop.
  EXPECT_EQ(0, server->Wait(20000)) << server->Stderr();
}

std::vector<std::string> DatabaseColumn(const Installation& inst, const std::string& sql,
                                        const std::string& param) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  std::string path = inst.data_dir() + "/server.db";
  // A failed open still closes the handle and returns an empty vector, so callers cannot tell a
  // failure from a query with no rows.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  // Lets the read wait up to 2000 ms while the running server holds a lock, instead of failing
  // with SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    if (sqlite3_bind_parameter_count(stmt) > 0) {
      // Only placeholder 1 is bound; SQLITE_TRANSIENT has sqlite copy the text.
      sqlite3_bind_text(stmt, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    }
    // The loop ends on SQLITE_DONE or on any error, keeping the rows read so far.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      // A NULL column becomes an empty string.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string SoapRequest(uint16_t port, const std::string& service, const std::string& action,
                        const std::string& args) {
  // For "ContentDirectory" this gives "urn:schemas-upnp-org:service:ContentDirectory:1", used in
  // both the body and SOAPACTION.
  std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:" + action + " xmlns:u=\"" + type + "\">" + args + "</u:" + action +
      "></s:Body></s:Envelope>";
  // args goes in as given, so it must already be escaped XML. Content-Length counts the body's
  // bytes, and Connection: close makes the server end its reply by closing.
  return "POST /" + service + "/control HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) +
         "\r\nSOAPACTION: \"" + type + "#" + action +
         "\"\r\nCONTENT-TYPE: text/xml\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string XmlUnescaped(std::string text) {
  // &amp; comes last so an escaped entity stays one level escaped: "&amp;lt;" holds no "&lt;" for
  // the first pass and only becomes "&lt;" in the last.
  for (auto [from, to] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"},
                          {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, std::strlen(from), to);
    }
  }
  return text;
}

std::string BrowseArguments(const std::string& object_id, const std::string& flag,
                            const std::string& filter) {
  // A RequestedCount of 0 asks for every child from index 0, with no sort order.
  return "<ObjectID>" + object_id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" +
         filter + "</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
         "<SortCriteria></SortCriteria>";
}

std::string SearchArguments(const std::string& criteria, const std::string& filter) {
  // The search always starts at container 0, the root.
  return "<ContainerID>0</ContainerID><SearchCriteria>" + criteria +
         "</SearchCriteria><Filter>" + filter +
         "</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
         "<SortCriteria></SortCriteria>";
}

}  // namespace dmstest
