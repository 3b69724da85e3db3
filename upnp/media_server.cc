/*
 * Creates the MediaServer stack and serves its HTTP front door. OnSession points each new web
 * session at MediaServer_OnReceive. OnReceive answers Expect once the head arrives and, once the
 * body is complete, dispatches by method to the description texts, SOAP control or the eventing
 * handlers. PreSelect starts SSDP on its first call, rebuilds the SSDP sockets after an address
 * change flagged from any thread or when one has closed, and then hands the web server the current
 * local addresses. The instance is published through an atomic pointer.
 */
#include "upnp/media_server.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "http/packet.h"
#include "http/web_client.h"
#include "http/web_server.h"
#include "runtime/async_socket.h"
#include "runtime/local_address.h"
#include "runtime/timer.h"
#include "upnp/descriptions.h"
#include "upnp/device_info.h"
#include "upnp/gena.h"
#include "upnp/soap.h"

namespace {

// Clients served at once (the listening socket's rules: at most 16 of one
// address, idle ones make room for newcomers).
constexpr int kMaxConnections = 1024;
constexpr int kWebClientConnections = 5;

// Set by Create; Destroy clears it only while it still points at the stack being destroyed.
std::atomic<MediaServer*> g_stack{nullptr};

// A status answer with Content-Length 0, so the exchange ends without a body.
std::string StatusText(int code, const char* text) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer),
                "HTTP/1.1 %d %s\r\nServer: %s, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
                "Content-Length: 0\r\n\r\n",
                code, text, "WINDOWS");
  return buffer;
}

// The last piece is written with the final flag (1), and a failed write stops the rest; an empty
// list still ends the response with an empty final write.
void AnswerPieces(QeshWebSession* session, const std::vector<std::string>& pieces) {
  int result = QeshWebSession_BeginResponse(session, 200, "OK", kMediaServerDescriptionHeader,
                                            kQeshConstant);
  if (result < 0) return;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (QeshWebSession_WriteBody(session, pieces[i], i + 1 == pieces.size() ? 1 : 0) < 0) return;
  }
  if (pieces.empty()) QeshWebSession_WriteBody(session, nullptr, 0, kQeshConstant, 1);
}

void OnSession(QeshWebSession* session, void* user) {
  session->on_receive = MediaServer_OnReceive;
  // Cleared so that the first head on this session gets its Expect field checked.
  session->expect_checked = false;
  (void)user;
}

bool IsDescriptionPath(const std::string& path) {
  return path == "/" || path == "/ConnectionManager/scpd.xml" ||
         path == "/ContentDirectory/scpd.xml";
}

void Dispatch(MediaServer* stack, QeshWebSession* session, QeshPacket* head, const char* body,
              int body_length) {
  // Copied by their lengths into strings for the comparisons below.
  std::string method(head->method ? head->method : "", static_cast<size_t>(head->method_length));
  std::string path(head->path ? head->path : "", static_cast<size_t>(head->path_length));
  // HEAD sends only the description header and an empty final body, for the same three paths that
  // GET serves.
  if (method == "HEAD") {
    if (!IsDescriptionPath(path)) {
      QeshWebSession_SendRaw(session, StatusText(404, "File Not Found"), 1);
      return;
    }
    if (QeshWebSession_BeginResponse(session, 200, "OK", kMediaServerDescriptionHeader,
                                     kQeshConstant) >= 0) {
      QeshWebSession_WriteBody(session, nullptr, 0, kQeshConstant, 1);
    }
  } else if (method == "GET") {
    if (path == "/") {
      AnswerPieces(session, MediaServer_DeviceDescriptionPieces());
    } else if (path == "/ConnectionManager/scpd.xml") {
      AnswerPieces(session, MediaServer_ConnectionManagerScpdPieces());
    } else if (path == "/ContentDirectory/scpd.xml") {
      QeshWebSession_SendRaw(session, MediaServer_ContentDirectoryScpdResponse(), 1);
    } else {
      QeshWebSession_SendRaw(session, StatusText(404, "File Not Found"), 1);
    }
  } else if (method == "POST") {
    // Only a result of 1 from the control dispatcher gets this error answer here.
    if (MediaServer_DispatchControl(session, head, body, body_length) == 1) {
      MediaServer_AnswerError(session, 401, "Invalid Action");
    }
  } else if (method == "SUBSCRIBE") {
    MediaServer_HandleSubscribe(&stack->eventing, session, head);
  } else if (method == "UNSUBSCRIBE") {
    MediaServer_HandleUnsubscribe(&stack->eventing, session, head);
  } else {
    QeshWebSession_SendRaw(session, StatusText(400, "Bad Request"), 1);
  }
}

// A socket whose receive failed (or that got an empty datagram, which the
// connection layer takes for a close) hears nothing more; without this a
// single empty datagram to port 1900 would end discovery until the next
// address change.
bool AnySsdpSocketClosed(const MediaServer_Ssdp& ssdp) {
  for (QeshAsyncSocket* socket : ssdp.receivers) {
    if (socket != nullptr && QeshAsyncSocket_IsFree(socket)) return true;
  }
  for (QeshAsyncSocket* socket : ssdp.senders) {
    if (socket != nullptr && QeshAsyncSocket_IsFree(socket)) return true;
  }
  return false;
}

}  // namespace

void MediaServer_OnReceive(QeshWebSession* session, QeshPacket* head, char* buffer, int* begin,
                           int end, int done) {
  if (head == nullptr) return;
  // The head is in but the body is not yet complete. "100-Continue" is answered without ending the
  // exchange (0). Any other expectation gets 417, and the session closes after the answer.
  if (done == 0) {
    if (session->expect_checked) return;
    session->expect_checked = true;
    const char* expect = QeshPacket_FieldValue(head, "Expect", 6);
    if (expect == nullptr) return;
    if (strcasecmp(expect, "100-Continue") == 0) {
      QeshWebSession_SendRaw(session, "HTTP/1.1 100 Continue\r\n\r\n", 0);
    } else {
      QeshWebSession_CloseAfterAnswer(session);
      QeshWebSession_SendRaw(session, "HTTP/1.1 417 Expectation Failed\r\n\r\n", 1);
    }
    return;
  }
  auto* stack = static_cast<MediaServer*>(session->user);
  // Runs only once the body is complete; the body is then marked consumed.
  Dispatch(stack, session, head, buffer + *begin, end - *begin);
  *begin = end;
}

MediaServer* MediaServer_Create(QeshChain* chain, const char* friendly_name, const char* udn,
                                const char* serial_number, int notify_period, uint16_t port) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  MediaServer_DeviceInfo* info = MediaServer_GetDeviceInfo();
  MediaServer_SetFriendlyName(friendly_name);
  info->udn = udn ? udn : "";
  info->serial_number = serial_number ? serial_number : "";
  MediaServer_SetDefaultDeviceTexts(info);

  auto* stack = new MediaServer;
  stack->chain = chain;
  stack->timers = QeshChain_GetTimer(chain);
  stack->device_uuid = std::string("uuid:") + info->udn;
  stack->serial_number = info->serial_number;
  stack->web_server = QeshWebServer_Create(chain, kMaxConnections, port, OnSession, stack);

  QeshChain_AddLink(chain, stack);
  stack->ssdp.chain = chain;
  stack->ssdp.timers = stack->timers;
  stack->ssdp.udn = info->udn;
  // SSDP announces the port the web server reports rather than `port`.
  stack->ssdp.port = QeshWebServer_GetPort(stack->web_server);
  stack->ssdp.notify_period = notify_period;
  MediaServer_SsdpOpen(&stack->ssdp);
  stack->eventing.client = QeshWebClient_Create(kWebClientConnections, chain);
  stack->addresses_changed = 0;
  g_stack = stack;
  return stack;
}

MediaServer* MediaServer_GetInstance() { return g_stack; }

void MediaServer::PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) {
  bool opened = false;  // the SSDP sockets, and with them the address list, made anew
  if (!started) {
    MediaServer_SsdpStart(&ssdp);
    started = 1;
    opened = true;
  }
  // exchange reads and clears the flag in one step, so a change flagged from another thread after
  // this point stays set for the next call.
  if (addresses_changed.exchange(0) != 0) {
    MediaServer_SsdpAddressesChanged(&ssdp);
    opened = true;
  } else if (AnySsdpSocketClosed(ssdp)) {
    // Reopened quietly: announcing here would let anyone trade one empty
    // datagram for a burst of multicast.
    MediaServer_SsdpReopen(&ssdp);
    opened = true;
  }
  if (opened) {
    // The addresses a request's Host may name.
    std::vector<uint32_t> own;
    own.reserve(ssdp.addresses.size());
    for (const QeshLocalAddress& local : ssdp.addresses) own.push_back(local.address);
    // Done only when the sockets and address list were made anew, so calls with no change leave
    // the web server as it is.
    QeshWebServer_SetLocalAddresses(web_server, own);
  }
}

void MediaServer::Destroy() { MediaServer_Destroy(this); }

void MediaServer_Destroy(MediaServer* stack) {
  // The byebye goes out while the SSDP sockets are still held; they are forgotten only after
  // eventing has closed.
  MediaServer_SsdpSendByebye(&stack->ssdp);
  MediaServer_CloseEventing(&stack->eventing);
  MediaServer_SsdpForgetSockets(&stack->ssdp);
  MediaServer* self = stack;
  // Clears the instance only if it is still this stack, so a stack created since keeps its place.
  g_stack.compare_exchange_strong(self, nullptr);
}

void MediaServer_AddressesChanged(MediaServer* stack) {
  if (stack == nullptr) return;
  // Only flags and wakes the chain; the sockets are rebuilt in PreSelect.
  stack->addresses_changed = 1;
  QeshChain_Wake(stack->chain);
}

QeshWebServer* MediaServer_GetWebServer(MediaServer* stack) { return stack->web_server; }

uint16_t MediaServer_GetPort(QeshWebSession* session) {
  return QeshWebServer_GetPort(session->server);
}

uint32_t MediaServer_GetLocalAddress(QeshWebSession* session) {
  return QeshWebSession_GetLocalAddress(session);
}

void MediaServer_SetUser(MediaServer* stack, void* user) { stack->user = user; }
void* MediaServer_GetUser(MediaServer* stack) { return stack->user; }
