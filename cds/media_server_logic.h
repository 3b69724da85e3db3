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
#include <mutex>
#include <string>
#include <vector>

#include "cds/cds_didl_writer.h"
#include "runtime/chain.h"

struct MediaServer;
struct QeshThreadPool;
struct QeshWebServer;
struct QeshWebSession;
class QeshWebSessionRef;
class CDBManager;
struct MediaServerLogic;
struct MslServiceBinding;

// Action kinds, one bit each.
enum MslActionKind : uint32_t {
  kMslBrowse = 1,
  kMslSearch = 2,
  kMslGetSystemUpdateID = 4,
  kMslGetSearchCapabilities = 8,
  kMslGetSortCapabilities = 16,
  kMslGetProtocolInfo = 32,
  kMslGetCurrentConnectionIDs = 64,
  kMslGetCurrentConnectionInfo = 128,
};

// One action on its way from an entry point to its handler.
struct MslActionItem {
  MslServiceBinding* binding = nullptr;
  QeshWebSession* session = nullptr;
  uint32_t kind = 0;
  int argument_count = 0;
  uint64_t arguments[16] = {};
};

// A handler slot: the binding, a reference to the session (which the handler
// keeps until its answer is complete) and the item's argument, if any.
using MslActionHandler = void (*)(MslServiceBinding* binding, QeshWebSessionRef session,
                                  uint64_t argument);

// Handler slots in order.
enum MslHandlerSlot {
  kMslSlotBrowseSearch,
  kMslSlotGetSystemUpdateID,
  kMslSlotGetSearchCapabilities,
  kMslSlotGetSortCapabilities,
  kMslSlotGetProtocolInfo,
  kMslSlotGetCurrentConnectionIDs,
  kMslSlotGetCurrentConnectionInfo,
  kMslSlotCount,
};

// The binding's state; every field is guarded by `lock`.
struct MslState {
  std::mutex lock;
  uint32_t system_update_id = 0;
  std::string sort_capabilities;
  std::string search_capabilities;
  std::string source_protocol_info;
  std::string sink_protocol_info;
  std::vector<uint32_t> addresses;  // copy of the logic's list at creation
  MediaServerLogic* logic = nullptr;
};

struct MslServiceBinding : public ChainLink {
  void Destroy() override;

  MediaServer* stack = nullptr;
  MslState* state = nullptr;
  MslActionHandler handlers[kMslSlotCount] = {};
};

struct MediaServerLogic : public ChainLink {
  void Destroy() override;

  std::string search_capabilities;
  std::string sort_capabilities;
  std::string sink_protocol_info;
  std::string source_protocol_info;
  std::mutex teardown_lock;
  QeshChain* chain = nullptr;
  MediaServer* stack = nullptr;
  QeshWebServer* web_server = nullptr;
  uint16_t port = 0;
  MslServiceBinding* binding = nullptr;
  QeshThreadPool* pool = nullptr;
  std::mutex address_lock;
  std::vector<uint32_t> addresses;  // network order; 127.0.0.1 last
};

// Creates the stack and the logic on the chain (before it runs). Prints
// "IP Address List: ..." with the host's addresses.
MediaServerLogic* MSL_Create(QeshChain* chain, QeshThreadPool* pool, uint16_t port,
                             const char* friendly_name, const char* udn, const char* serial_number,
                             CdsFilter sort_capabilities, CdsFilter search_capabilities,
                             const char* sink_protocol_info, const char* source_protocol_info);

// The media library the actions and transfers read. Set by start-up once the
// manager exists; null (no library) answers every Browse with an empty list.
void MSL_SetMediaLibrary(CDBManager* library);
CDBManager* MSL_GetMediaLibrary();

// The process's binding, or null before MSL_Create and after the chain's end.
MslServiceBinding* MSL_GetServiceBinding();

// Takes the item (it is freed in every case): 0 when it was run, -1 when
// there is no binding. Runs the handler at once on the calling thread.
int MSL_DispatchAction(MslServiceBinding* binding, MslActionItem* item);

// The host's addresses changed (address monitor thread). Null is ignored.
void MSL_UpdateAddresses(MediaServerLogic* logic);
// Replaces the friendly name of the device description (control thread).
void MSL_SetFriendlyName(const char* name);
// The library changed: raise SystemUpdateID and send it to the subscribers.
// Any thread; ignored once the binding has ended.
void MSL_IncrementSystemUpdateID(MslServiceBinding* binding);

// The stack's action entry points of the small actions.
void MSL_HandleGetSystemUpdateID(QeshWebSession* session);
void MSL_HandleGetSearchCapabilities(QeshWebSession* session);
void MSL_HandleGetSortCapabilities(QeshWebSession* session);
void MSL_HandleGetProtocolInfo(QeshWebSession* session);
void MSL_HandleGetCurrentConnectionIDs(QeshWebSession* session);
void MSL_HandleGetCurrentConnectionInfo(QeshWebSession* session, int32_t connection_id);
