#include "cds/msl_browse_search.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cds/cds_browse.h"
#include "cds/cds_request.h"
#include "cds/media_server_logic.h"
#include "http/web_server.h"
#include "runtime/async_socket.h"
#include "upnp/media_server.h"
#include "upnp/soap.h"

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

void Dispatch(QeshWebSession* session, uint32_t kind, CdsRequest* request) {
  auto* item = new MslActionItem;
  MediaServer* stack = MediaServer_GetInstance();
  item->binding =
      stack != nullptr ? static_cast<MslServiceBinding*>(MediaServer_GetUser(stack)) : nullptr;
  item->session = session;
  item->kind = kind;
  item->argument_count = 1;
  item->arguments[0] = reinterpret_cast<uintptr_t>(request);
  if (MSL_DispatchAction(item->binding, item) != 0) {
    delete request;
    MediaServer_AnswerError(session, 500, "Unknown or internal error encountered.");
  }
}

// Writes one argument with both tags, unless an earlier write failed.
void WriteNumber(QeshWebSession* session, const char* name, uint32_t value, bool* ok) {
  if (!*ok) return;
  char text[16];
  int length = snprintf(text, sizeof text, "%u", value);
  *ok = MediaServer_AnswerArgument(session, name, text, length, kQeshCopyIfQueued, 1, 1) >= 0;
}

// Holds back partial segments while the answer is written piece by piece, so
// that its many small chunks leave in full segments rather than one segment
// (and one trip through the network stack) each; the bytes stay the same.
class CorkedConnection {
 public:
  explicit CorkedConnection(QeshWebSession* session) {
    if (session == nullptr || session->connection == nullptr) return;
    int* handle = QeshAsyncSocket_GetSocket(session->connection);
    if (handle == nullptr || *handle < 0) return;
    handle_ = handle;
    fd_ = *handle;
    int on = 1;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) handle_ = nullptr;
  }
  ~CorkedConnection() {
    // Only the connection it corked: a closed one is left alone.
    if (handle_ == nullptr || *handle_ != fd_) return;
    int off = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  CorkedConnection(const CorkedConnection&) = delete;
  CorkedConnection& operator=(const CorkedConnection&) = delete;

 private:
  int* handle_ = nullptr;
  int fd_ = -1;
};

}  // namespace

void MSL_HandleBrowse(QeshWebSession* session, char* ObjectID, char* BrowseFlag, char* Filter,
                      uint32_t StartingIndex, uint32_t RequestedCount, char* SortCriteria) {
  int kind;
  if (strcasecmp(Text(BrowseFlag), "BrowseDirectChildren") == 0) {
    kind = kCdsBrowseDirectChildren;
  } else if (strcasecmp(Text(BrowseFlag), "BrowseMetadata") == 0) {
    kind = kCdsBrowseMetadata;
  } else {
    fprintf(stderr,
            "WARNING: MediaServer_ContentDirectory_Browse(): Possible error with generated "
            "nimbleweft. Encountered BrowseFlag='%s'\r\n",
            Text(BrowseFlag));
    MediaServer_AnswerError(session, 402, "Invalid value specified for BrowseFlag.");
    return;
  }
  auto* request = new CdsRequest;
  request->kind = kind;
  request->objectId = Text(ObjectID);
  request->filter = Text(Filter);
  request->sortCriteria = Text(SortCriteria);
  request->startingIndex = StartingIndex;
  request->requestedCount = RequestedCount;
  request->requestAddress = MediaServer_GetLocalAddress(session);
  Dispatch(session, kMslBrowse, request);
}

void MSL_HandleSearch(QeshWebSession* session, char* ContainerID, char* SearchCriteria,
                      char* Filter, uint32_t StartingIndex, uint32_t RequestedCount,
                      char* SortCriteria) {
  auto* request = new CdsRequest;
  request->kind = kCdsSearch;
  request->objectId = Text(ContainerID);
  request->searchCriteria = Text(SearchCriteria);
  request->filter = Text(Filter);
  request->sortCriteria = Text(SortCriteria);
  request->startingIndex = StartingIndex;
  request->requestedCount = RequestedCount;
  request->requestAddress = MediaServer_GetLocalAddress(session);
  Dispatch(session, kMslSearch, request);
}

void _MSL_ProcessQueue(MslServiceBinding* binding, QeshWebSession* session, uint64_t argument) {
  std::unique_ptr<CdsRequest> request(
      reinterpret_cast<CdsRequest*>(static_cast<uintptr_t>(argument)));
  const CdsFilter filter = CdsFilter_Parse(request->filter.c_str());
  const char* action = request->kind == kCdsSearch ? "Search" : "Browse";
  CorkedConnection cork(session);

  const bool begun = MediaServer_AnswerBegin(session, action, kMediaServerContentDirectoryType) >= 0;
  const std::string_view header = CdsFilter_HasDlna(filter) ? kCdsDidlHeaderDlna : kCdsDidlHeader;
  bool ok = MediaServer_AnswerArgument(session, "Result", begun ? header.data() : nullptr,
                                       begun ? static_cast<int>(header.size()) : 0,
                                       kQeshConstant, 1, 0) >= 0;

  // Each object goes out as its own piece as soon as it is made, so memory
  // does not grow with the page.
  uint16_t port = QeshWebServer_GetPort(MediaServer_GetWebServer(binding->stack));
  CdsBrowseCounts counts = CdsBrowse_Run(
      MSL_GetMediaLibrary(), *request, filter,
      CdsBrowse_UrlPrefix(request->requestAddress, port), [&](std::string&& didl) {
        ok = ok && MediaServer_AnswerArgument(session, "Result", didl.data(),
                                              static_cast<int>(didl.size()), kQeshCopyIfQueued,
                                              0, 0) >= 0;
        return ok;
      });

  if (ok) {
    ok = MediaServer_AnswerArgument(session, "Result", kCdsDidlFooter.data(),
                                    static_cast<int>(kCdsDidlFooter.size()), kQeshConstant, 0,
                                    1) >= 0;
  }
  WriteNumber(session, "NumberReturned", counts.returned, &ok);
  WriteNumber(session, "TotalMatches", counts.matched, &ok);
  WriteNumber(session, "UpdateID", 0, &ok);
  if (ok) MediaServer_AnswerEnd(session, action);
  QeshWebSession_Release(session);
}
