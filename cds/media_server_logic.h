// The media-server logic: the object that turns the generic MediaServer stack
// into this media server. It creates the stack, publishes the evented state
// variables, answers the ContentDirectory and ConnectionManager actions
// (Browse and Search through the request processor, the six small actions
// here), serves the media files under the "content" virtual directory, and
// carries the operations other threads call: address changes, the friendly
// name and the content-changed notification.
//
// The logic and its service binding are chain links: the chain owns them
// and ends them after the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cds/cds_didl_writer.h"
#include "cds/cds_request.h"
#include "library/views.h"
#include "runtime/chain.h"
#include "runtime/thread_checks.h"

struct MediaServer;
struct QeshThreadPool;
struct QeshWebSession;
class CDBManager;
struct MediaServerLogic;

// What MSL_Create builds the server from.
struct MslConfig {
  QeshChain* chain = nullptr;
  QeshThreadPool* pool = nullptr;  // runs Browse, Search and the media transfers
  uint16_t port = 0;               // of the web server; 0 lets the system pick
  std::string friendly_name;       // as the device description shows it
  std::string udn;                 // without "uuid:"
  std::string serial_number;
  // The GetSortCapabilities and GetSearchCapabilities answers of the flat
  // views; the full views answer what they honour (cds/cds_properties.h).
  CdsFilter sort_capabilities = 0;
  CdsFilter search_capabilities = 0;
  std::string sink_protocol_info;
  std::string source_protocol_info;
  Views views = Views::kFlat;  // what Browse, Search and the transfers present
};

// The actions the logic answers, one type each with its arguments.
struct MslBrowseSearch {
  std::unique_ptr<CdsRequest> request;  // its kind tells Browse from Search
};
struct MslGetSystemUpdateID {};
struct MslGetSearchCapabilities {};
struct MslGetSortCapabilities {};
struct MslGetProtocolInfo {};
struct MslGetCurrentConnectionIDs {};
struct MslGetCurrentConnectionInfo {
  int32_t connection_id = 0;
};
using MslAction =
    std::variant<MslBrowseSearch, MslGetSystemUpdateID, MslGetSearchCapabilities,
                 MslGetSortCapabilities, MslGetProtocolInfo, MslGetCurrentConnectionIDs,
                 MslGetCurrentConnectionInfo>;

// Joins the stack to the logic: the stack's user object, through which
// every action call finds the logic. Ended by the chain after the stack;
// an action that still came in afterwards would be answered 501 "Action
// Failed: Action Not Implemented".
struct MslServiceBinding : public ChainLink {
  void Destroy() override;

  MediaServer* stack = nullptr;
  MediaServerLogic* logic = nullptr;
  bool ended = false;  // set by Destroy; chain thread only
};

// One action on its way from an entry point to its handler.
struct MslActionItem {
  MslServiceBinding* binding = nullptr;
  QeshWebSession* session = nullptr;
  MslAction action;
};

// The logic. MSL_Create sets the first five fields, which never change
// afterwards; the rest is what the actions answer from.
struct MediaServerLogic : public ChainLink {
  QeshChain* chain = nullptr;
  QeshThreadPool* pool = nullptr;
  MediaServer* stack = nullptr;
  MslServiceBinding* binding = nullptr;
  Views views = Views::kFlat;

  // Every field below is guarded by `lock`.
  QeshMutex lock{QeshLockRank::kLogicState};
  uint32_t system_update_id = 0;
  std::string search_capabilities;
  std::string sort_capabilities;
  std::string source_protocol_info;
  std::string sink_protocol_info;
  std::vector<uint32_t> addresses;  // as read at creation; network order, 127.0.0.1 last
  // The full views: a ContainerUpdateIDs event is due within a second.
  bool container_event_due = false;
};

// Creates the stack and the logic on the chain (before it runs). Prints
// "IP Address List: ..." with the host's addresses.
MediaServerLogic* MSL_Create(const MslConfig& config);
// The host's addresses as MSL_Create read them: network order, 127.0.0.1 last.
std::vector<uint32_t> MSL_GetAddresses(MediaServerLogic* logic);

// The media library the actions and transfers read. Set by start-up once the
// manager exists; null (no library) answers every Browse with an empty list.
void MSL_SetMediaLibrary(CDBManager* library);
CDBManager* MSL_GetMediaLibrary();

// The process's binding, or null before MSL_Create and after the chain's end.
MslServiceBinding* MSL_GetServiceBinding();

// Runs the item's action at once on the calling (chain) thread, holding a
// reference to its session until the answer is complete: 0 when it was run,
// -1 when there is no binding. The item goes in every case.
int MSL_DispatchAction(MslServiceBinding* binding, MslActionItem item);

// The entry points' way in: dispatches the action for the session's stack,
// or answers 500 "Unknown or internal error encountered." when no logic is
// bound to it.
void MSL_SubmitAction(QeshWebSession* session, MslAction action);

// The host's addresses changed (address monitor thread). Null is ignored.
void MSL_UpdateAddresses(MediaServerLogic* logic);
// Replaces the friendly name of the device description (control thread).
void MSL_SetFriendlyName(const char* name);
// The library changed: raise SystemUpdateID and send it to the subscribers.
// With the full views, ContainerUpdateIDs follows a second later, naming
// the containers whose children changed meanwhile ("id,UpdateID,..."), so
// that subscribers get at most one such event a second. Any thread; ignored
// once the binding has ended.
void MSL_IncrementSystemUpdateID(MslServiceBinding* binding);

// The stack's action entry points of the small actions.
void MSL_HandleGetSystemUpdateID(QeshWebSession* session);
void MSL_HandleGetSearchCapabilities(QeshWebSession* session);
void MSL_HandleGetSortCapabilities(QeshWebSession* session);
void MSL_HandleGetProtocolInfo(QeshWebSession* session);
void MSL_HandleGetCurrentConnectionIDs(QeshWebSession* session);
void MSL_HandleGetCurrentConnectionInfo(QeshWebSession* session, int32_t connection_id);
