#include "cds/msl_content.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cds/cds_media_transfer.h"
#include "cds/media_server_logic.h"
#include "http/packet.h"
#include "http/web_server.h"
#include "library/db_manager.h"
#include "library/media_formats.h"
#include "runtime/chain.h"
#include "runtime/timer.h"

namespace {

// A request the handler leaves unanswered, or answers without ending the
// exchange, keeps its connection this long before it is closed.
constexpr int kUnansweredCloseMs = 3000;

// The completion lines of a transfer.
void PrintCompletion(int code) {
  if (code == kDhFinished) {
    printf("Finished responding HTTP-GET request.\r\n");
  } else if (code == kDhAborted) {
    printf("HTTP-GET request aborted by client endpoint.\r\n");
  }
}

// Closes a connection whose request the handler will not finish. The timer
// has a key of its own, so that the server's cancellations of the session's
// idle timer never meet it; it holds the session until it fires or is
// discarded.
struct PendingClose {
  QeshWebSessionRef session;
};

void CloseLater(void* data) {
  std::unique_ptr<PendingClose> pending(static_cast<PendingClose*>(data));
  QeshWebSession_Disconnect(pending->session.get());
}

void DropPendingClose(void* data) { delete static_cast<PendingClose*>(data); }

void ScheduleClose(MediaServerLogic* logic, QeshWebSession* session) {
  QeshTimer_Add(QeshChain_GetTimer(logic->chain), new PendingClose{QeshWebSessionRef(session)},
                kUnansweredCloseMs, CloseLater, DropPendingClose);
}

bool MethodIs(const QeshPacket* head, const char* name) {
  size_t length = strlen(name);
  return static_cast<size_t>(head->method_length) == length &&
         strncasecmp(head->method, name, length) == 0;
}

}  // namespace

void MSL_HandleContentRequest(QeshWebSession* session, QeshPacket* head, char* buffer, int* begin,
                              int end, int done, void* user) {
  QeshWebSession_AssertOnChainThread(session);
  auto* logic = static_cast<MediaServerLogic*>(user);
  *begin = end;  // a body is never read
  if (!done) return;
  if (head->method_length != 3 && head->method_length != 4) {
    printf("Webrequest (invalid header field): \r\n");
    ScheduleClose(logic, session);
    return;
  }
  printf("received request\r\n");
  std::string path(head->path != nullptr ? head->path : "", static_cast<size_t>(head->path_length));
  path.resize(static_cast<size_t>(QeshUrl_UnescapeInPlace(path.data())));

  DBRows rows;
  CDBManager* library = MSL_GetMediaLibrary();
  if (library != nullptr) {
    library->Query("SELECT * FROM ResInfo WHERE VirtualPath = ?;", {path}, &rows);
  }
  if (rows.empty() || rows[0].size() <= kResInfoRealPath) {
    const char answer[] = "HTTP/1.1 500 Invalid Request\r\n\r\n";
    QeshWebSession_SendRaw(session, answer, sizeof answer - 1, kQeshConstant, 1);
    return;
  }
  const std::string& real_path = rows[0][kResInfoRealPath];
  // The file is opened at its real path as it is now, and only while that
  // still lies where it was shared: a link swapped in since the add leads
  // nowhere.
  std::string served_path;
  const bool shared = library->CheckServedFile(rows[0], &served_path).ok();

  const bool get = MethodIs(head, "GET");
  if (get || MethodIs(head, "HEAD")) {
    // One call, so that a pool thread's line never lands between the two.
    const char* range = QeshPacket_FieldValue(head, "Range", 5);
    printf("Webrequest (http-get) (%s): %s\r\n%s%s%s", get ? "GET" : "HEAD", real_path.c_str(),
           range != nullptr ? "\tRange Requested: " : "", range != nullptr ? range : "",
           range != nullptr ? "\n" : "");
    size_t dot = real_path.rfind('.');
    std::string ext = dot != std::string::npos ? real_path.substr(dot) : std::string();
    const char* mime = GetMimeType(ext.c_str());
    std::string protocol_info = BuildProtocolInfo(ext);
    size_t colon = protocol_info.rfind(':');
    std::string features =
        colon != std::string::npos ? protocol_info.substr(colon + 1) : std::string();
    int modes = kDhBackground;
    CdsMediaClass media_class = GetMediaClass(ext.c_str());
    if (media_class == kCdsClassImageItem) modes |= kDhInteractive;
    if (media_class == kCdsClassAudioItem || media_class == kCdsClassVideoItem) {
      modes |= kDhStreaming;
    }
    if (!shared) {
      const char answer[] = "HTTP/1.1 404 File Not Found\r\n\r\n";
      QeshWebSession_SendRaw(session, answer, sizeof answer - 1, kQeshConstant, 1);
      return;
    }
    DH_Request(session, logic->pool, head, done, served_path.c_str(), modes, mime,
               protocol_info.empty() ? nullptr : features.c_str(), PrintCompletion);
  } else if (MethodIs(head, "POST")) {
    printf("Invalid Webrequest: \r\n");
    QeshWebSession_CloseAfterAnswer(session);
    QeshWebSession_SendRaw(session, "HTTP/1.1 400\r\n\r\n", 16, kQeshConstant, 1);
  } else {
    ScheduleClose(logic, session);
  }
}
