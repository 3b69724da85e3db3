#include "cds/msl_content.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cds/cds_browse.h"
#include "cds/cds_media_transfer.h"
#include "cds/media_server_logic.h"
#include "http/packet.h"
#include "http/web_server.h"
#include "library/db_manager.h"
#include "library/media_formats.h"
#include "runtime/chain.h"
#include "runtime/timer.h"
#include "upnp/media_server.h"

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

// The file behind a virtual path, and how it goes out.
struct ServedFile {
  std::string real_path;
  std::string mime;
  std::string features;  // contentFeatures.dlna.org; empty: none
  CdsMediaClass media_class = kCdsClassItem;
  int modes = 0;             // the transfer modes it may go out in
  std::string caption_path;  // the virtual path of a video's first subtitle; empty: none
  DBRow row;                 // the ResInfo row, or the ItemFiles row of a side file
  bool side_file = false;
};

// The fourth field of a protocolInfo text.
std::string FeaturesOf(const std::string& protocol_info) {
  size_t colon = protocol_info.rfind(':');
  return colon != std::string::npos ? protocol_info.substr(colon + 1) : std::string();
}

// The flat views answer by the file's extension, with the profile the
// stored protocolInfo announces; the full views as Browse shows the file:
// by its facts, a thumbnail as JPEG_TN, and the files beside an item
// (subtitles, album art). False for a path nothing is served under.
bool FindServedFile(CDBManager* library, const std::string& path, Views views, ServedFile* file);

// Background always; interactive for pictures, streaming for sound and
// moving pictures.
int TransferModes(CdsMediaClass media_class) {
  int modes = kDhBackground;
  const unsigned level = CdsMediaClass_Class(media_class);
  if (level == 9) modes |= kDhInteractive;
  if (level == 8 || level == 12) modes |= kDhStreaming;
  return modes;
}

bool LookUpServedFile(CDBManager* library, const std::string& path, Views views,
                      ServedFile* file) {
  if (library == nullptr) return false;
  DBRows rows;
  library->Query("SELECT * FROM ResInfo WHERE VirtualPath = ?;", {path}, &rows);
  if (!rows.empty() && rows[0].size() > kResInfoExt) {
    file->row = rows[0];
    const DBRow& res = file->row;
    file->real_path = res[kResInfoRealPath];
    size_t dot = file->real_path.rfind('.');
    std::string ext = dot != std::string::npos ? file->real_path.substr(dot) : std::string();
    file->mime = GetMimeType(ext.c_str());
    file->media_class = GetMediaClass(ext.c_str());
    file->features = FeaturesOf(res[kResInfoProtocolInfo]);
    if (views != Views::kFull) return true;
    const std::string& id = res[kResInfoParentID];
    if (path.size() > 7 && path.compare(path.size() - 7, 7, "_TN.jpg") == 0 &&
        path != "/" + id + "/" + id + ".jpg") {
      file->features = FeaturesOf(BuildProtocolInfo("image/jpeg", "JPEG_TN", kCdsClassImageItem));
      return true;
    }
    DBRows facts;
    library->Query("SELECT MimeType, Profile, UPnPClass FROM ItemFacts WHERE ObjectID = ?;", {id},
                   &facts);
    if (!facts.empty() && facts[0].size() == 3) {
      for (CdsMediaClass c : {kCdsClassAudioItem | (8u << 6), kCdsClassImageItem | (9u << 6),
                              kCdsClassVideoItem}) {
        if (CdsMediaClass_ToText(c) == facts[0][2]) file->media_class = c;
      }
      file->mime = facts[0][0];
      file->features = FeaturesOf(BuildProtocolInfo(facts[0][0], facts[0][1], file->media_class));
    }
    DBRows captions;
    library->Query(
        "SELECT VirtualPath FROM ItemFiles WHERE ObjectID = ? AND Role = 'subtitle' ORDER BY "
        "rowid LIMIT 1;",
        {id}, &captions);
    if (!captions.empty() && !captions[0].empty()) file->caption_path = captions[0][0];
    return true;
  }
  if (views != Views::kFull) return false;
  library->Query("SELECT * FROM ItemFiles WHERE VirtualPath = ?;", {path}, &rows);
  if (rows.empty() || rows[0].size() <= kItemFilesSize) return false;
  file->row = rows[0];
  file->side_file = true;
  file->real_path = rows[0][kItemFilesRealPath];
  file->mime = rows[0][kItemFilesMimeType];
  const bool picture = file->mime.compare(0, 6, "image/") == 0;
  file->media_class = picture ? kCdsClassImageItem : kCdsClassItem;
  if (picture) {
    file->features = FeaturesOf(BuildProtocolInfo("image/jpeg", "JPEG_TN", kCdsClassImageItem));
  }
  // Subtitles are fetched like pictures, whole and at once.
  file->modes = kDhBackground | kDhInteractive;
  return true;
}

bool FindServedFile(CDBManager* library, const std::string& path, Views views, ServedFile* file) {
  if (!LookUpServedFile(library, path, views, file)) return false;
  if (file->modes == 0) file->modes = TransferModes(file->media_class);
  return true;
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

  CDBManager* library = MSL_GetMediaLibrary();
  ServedFile file;
  if (!FindServedFile(library, path, logic->views, &file)) {
    const char answer[] = "HTTP/1.1 500 Invalid Request\r\n\r\n";
    QeshWebSession_SendRaw(session, answer, sizeof answer - 1, kQeshConstant, 1);
    return;
  }
  const std::string& real_path = file.real_path;
  // The file is opened at its real path as it is now, and only while that
  // still lies where it was shared: a link swapped in since the add leads
  // nowhere.
  std::string served_path;
  const bool shared = (file.side_file ? library->CheckServedItemFile(file.row, &served_path)
                                      : library->CheckServedFile(file.row, &served_path))
                          .ok();

  const bool get = MethodIs(head, "GET");
  if (get || MethodIs(head, "HEAD")) {
    // One call, so that a pool thread's line never lands between the two.
    const char* range = QeshPacket_FieldValue(head, "Range", 5);
    printf("Webrequest (http-get) (%s): %s\r\n%s%s%s", get ? "GET" : "HEAD", real_path.c_str(),
           range != nullptr ? "\tRange Requested: " : "", range != nullptr ? range : "",
           range != nullptr ? "\n" : "");
    // A Samsung TV asks where a video's subtitle is.
    DhExtraFields extra;
    const char* caption = QeshPacket_FieldValue(head, "getcaptioninfo.sec", 18);
    if (caption != nullptr && std::strcmp(caption, "1") == 0 && !file.caption_path.empty()) {
      const uint16_t port = QeshWebServer_GetPort(MediaServer_GetWebServer(logic->stack));
      extra.emplace_back("CaptionInfo.sec",
                         CdsBrowse_UrlPrefix(MediaServer_GetLocalAddress(session), port) +
                             file.caption_path);
    }
    if (!shared) {
      const char answer[] = "HTTP/1.1 404 File Not Found\r\n\r\n";
      QeshWebSession_SendRaw(session, answer, sizeof answer - 1, kQeshConstant, 1);
      return;
    }
    DH_Request(session, logic->pool, head, done, served_path.c_str(), file.modes,
               file.mime.c_str(), file.features.empty() ? nullptr : file.features.c_str(),
               PrintCompletion, &extra);
  } else if (MethodIs(head, "POST")) {
    printf("Invalid Webrequest: \r\n");
    QeshWebSession_CloseAfterAnswer(session);
    QeshWebSession_SendRaw(session, "HTTP/1.1 400\r\n\r\n", 16, kQeshConstant, 1);
  } else {
    ScheduleClose(logic, session);
  }
}
