#include "cds/msl_browse_search.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cds/cds_browse.h"
#include "cds/cds_request.h"
#include "cds/cds_views.h"
#include "cds/media_server_logic.h"
#include "http/web_server.h"
#include "runtime/async_socket.h"
#include "runtime/thread_pool.h"
#include "upnp/media_server.h"
#include "upnp/soap.h"

namespace {

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// Writes one argument with both tags, unless an earlier write failed.
void WriteNumber(QeshWebSession* session, const char* name, uint32_t value, bool* ok) {
  if (!*ok) return;
  char text[16];
  int length = snprintf(text, sizeof text, "%u", value);
  *ok = MediaServer_AnswerArgument(session, name, text, length, kQeshCopyIfQueued, 1, 1) >= 0;
}

}  // namespace

void MSL_HandleBrowse(QeshWebSession* session, char* object_id, char* browse_flag, char* filter,
                      uint32_t starting_index, uint32_t requested_count, char* sort_criteria) {
  QeshWebSession_AssertOnChainThread(session);
  CdsRequestKind kind;
  if (strcasecmp(Text(browse_flag), "BrowseDirectChildren") == 0) {
    kind = kCdsBrowseDirectChildren;
  } else if (strcasecmp(Text(browse_flag), "BrowseMetadata") == 0) {
    kind = kCdsBrowseMetadata;
  } else {
    fprintf(stderr,
            "WARNING: MediaServer_ContentDirectory_Browse(): Possible error with generated "
            "nimbleweft. Encountered BrowseFlag='%s'\r\n",
            Text(browse_flag));
    MediaServer_AnswerError(session, 402, "Invalid value specified for BrowseFlag.");
    return;
  }
  auto request = std::make_unique<CdsRequest>();
  request->kind = kind;
  request->object_id = Text(object_id);
  request->filter = Text(filter);
  request->sort_criteria = Text(sort_criteria);
  request->starting_index = starting_index;
  request->requested_count = requested_count;
  request->request_address = MediaServer_GetLocalAddress(session);
  MSL_SubmitAction(session, MslBrowseSearch{std::move(request)});
}

void MSL_HandleSearch(QeshWebSession* session, char* container_id, char* search_criteria,
                      char* filter, uint32_t starting_index, uint32_t requested_count,
                      char* sort_criteria) {
  QeshWebSession_AssertOnChainThread(session);
  auto request = std::make_unique<CdsRequest>();
  request->kind = kCdsSearch;
  request->object_id = Text(container_id);
  request->search_criteria = Text(search_criteria);
  request->filter = Text(filter);
  request->sort_criteria = Text(sort_criteria);
  request->starting_index = starting_index;
  request->requested_count = requested_count;
  request->request_address = MediaServer_GetLocalAddress(session);
  MSL_SubmitAction(session, MslBrowseSearch{std::move(request)});
}

namespace {

// One Browse or Search on its way to a pool thread: the request, its
// session (retained by the dispatch) and the port for resource URLs, read
// on the chain thread while the logic is sure to exist.
struct BrowseWork {
  QeshWebSessionRef session;
  std::unique_ptr<CdsRequest> request;
  uint16_t port = 0;
  Views views = Views::kFlat;
  uint32_t system_update_id = 0;  // when the request was taken
};

// The SOAP answer of one request: the Result streamed object by object, then
// the three numbers.
void WriteAnswer(QeshWebSession* session, const CdsRequest& request, uint16_t port, Views views,
                 uint32_t system_update_id) {
  const CdsFilter filter = CdsFilter_Parse(request.filter.c_str());
  const char* action = request.kind == kCdsSearch ? "Search" : "Browse";
  // The full views name what does not exist before answering.
  if (views == Views::kFull) {
    const int error = CdsViews_RequestError(MSL_GetMediaLibrary(), request);
    if (error == 701) {
      MediaServer_AnswerError(session, 701, "No such object");
      return;
    }
    if (error == 710) {
      MediaServer_AnswerError(session, 710, "No such container");
      return;
    }
  }
  if (std::optional<CdsRefusal> refusal = CdsBrowse_Refusal(request, views)) {
    MediaServer_AnswerError(session, refusal->code, refusal->description);
    return;
  }
  const bool begun = MediaServer_AnswerBegin(session, action, kMediaServerContentDirectoryType) >= 0;
  const std::string_view header = views == Views::kFull         ? kCdsDidlHeaderFull
                                  : CdsFilter_HasDlna(filter) ? kCdsDidlHeaderDlna
                                                              : kCdsDidlHeader;
  bool ok = MediaServer_AnswerArgument(session, "Result", begun ? header.data() : nullptr,
                                       begun ? static_cast<int>(header.size()) : 0,
                                       kQeshConstant, 1, 0) >= 0;

  // Each object is handed to the connection as soon as it is made; the
  // connection gathers the small pieces into few writes (writing whenever
  // its gathered bytes reach a bound), so memory does not grow with the page.
  auto write = [&](std::string&& didl) {
    ok = ok && MediaServer_AnswerArgument(session, "Result", didl.data(),
                                          static_cast<int>(didl.size()), kQeshCopyIfQueued, 0,
                                          0) >= 0;
    return ok;
  };
  const std::string url_prefix = CdsBrowse_UrlPrefix(request.request_address, port);
  // The flat views answer UpdateID 0; the full ones the container's own, or
  // SystemUpdateID where the object keeps none.
  uint32_t update_id = 0;
  CdsBrowseCounts counts;
  if (views == Views::kFull) {
    std::optional<uint32_t> own;
    counts = CdsViews_Run(MSL_GetMediaLibrary(), request, filter, url_prefix, write, &own);
    update_id = own.value_or(system_update_id);
  } else {
    counts = CdsBrowse_Run(MSL_GetMediaLibrary(), request, filter, url_prefix, views, write);
  }

  if (ok) {
    ok = MediaServer_AnswerArgument(session, "Result", kCdsDidlFooter.data(),
                                    static_cast<int>(kCdsDidlFooter.size()), kQeshConstant, 0,
                                    1) >= 0;
  }
  WriteNumber(session, "NumberReturned", counts.returned, &ok);
  WriteNumber(session, "TotalMatches", counts.matched, &ok);
  WriteNumber(session, "UpdateID", update_id, &ok);
  if (ok) MediaServer_AnswerEnd(session, action);
}

void RunBrowseWork(QeshThreadPool*, void* data) {
  std::unique_ptr<BrowseWork> work(static_cast<BrowseWork*>(data));
  QeshWebSession* session = work->session.get();
  QeshWebSession_GatherWrites(session, 1);
  WriteAnswer(session, *work->request, work->port, work->views, work->system_update_id);
  QeshWebSession_GatherWrites(session, 0);
}

}  // namespace

// Reading the library and writing the answer run on the thread pool, so that
// a long Search never holds up discovery, eventing or other connections on
// the chain, and several control points are answered at once. Answers on
// one connection stay in order: the connection reads its next request only
// once this answer has ended.
void MSL_ProcessBrowseSearch(MslServiceBinding* binding, QeshWebSessionRef session,
                             std::unique_ptr<CdsRequest> request) {
  auto* work = new BrowseWork;
  work->session = std::move(session);
  work->request = std::move(request);
  work->port = QeshWebServer_GetPort(MediaServer_GetWebServer(binding->stack));
  QeshThreadPool* pool = binding->logic != nullptr ? binding->logic->pool : nullptr;
  if (binding->logic != nullptr) {
    work->views = binding->logic->views;
    std::lock_guard<QeshMutex> guard(binding->logic->lock);
    work->system_update_id = binding->logic->system_update_id;
  }
  if (pool != nullptr) {
    QeshThreadPool_QueueWork(pool, work, RunBrowseWork);
  } else {
    RunBrowseWork(nullptr, work);
  }
}
