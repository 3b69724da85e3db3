#include "cds/media_server_logic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cds/cds_request.h"
#include "cds/msl_browse_search.h"
#include "cds/msl_content.h"
#include "http/web_server.h"
#include "runtime/local_address.h"
#include "upnp/device_info.h"
#include "upnp/gena_stack.h"
#include "upnp/media_server.h"
#include "upnp/soap.h"

namespace {

constexpr int kNotifyPeriodSeconds = 1800;

// The process's binding and library. The binding pointer is guarded by
// g_binding_lock so that a content-changed notice from another thread never
// meets a binding (or a stack) that is being taken down.
std::mutex g_binding_lock;
MslServiceBinding* g_binding = nullptr;
std::atomic<CDBManager*> g_library{nullptr};

// Ends the process-wide binding before the stack goes: the chain ends its
// links in order, and this one is added ahead of the stack.
struct MslShutdownGuard : public ChainLink {
  void Destroy() override {
    std::lock_guard<std::mutex> guard(g_binding_lock);
    g_binding = nullptr;
  }
};

// The binding of the stack an action came in on.
MslServiceBinding* BindingOf(QeshWebSession* session) {
  (void)session;
  MediaServer* stack = MediaServer_GetInstance();
  return stack != nullptr ? static_cast<MslServiceBinding*>(MediaServer_GetUser(stack)) : nullptr;
}

void DispatchOrFail(QeshWebSession* session, uint32_t kind, int argument_count = 0,
                    uint64_t argument = 0) {
  auto* item = new MslActionItem;
  item->binding = BindingOf(session);
  item->session = session;
  item->kind = kind;
  item->argument_count = argument_count;
  item->arguments[0] = argument;
  if (MSL_DispatchAction(item->binding, item) != 0) {
    MediaServer_AnswerError(session, 500, "Unknown or internal error encountered.");
  }
}

int SlotOf(uint32_t kind) {
  switch (kind) {
    case kMslBrowse:
    case kMslSearch: return kMslSlotBrowseSearch;
    case kMslGetSystemUpdateID: return kMslSlotGetSystemUpdateID;
    case kMslGetSearchCapabilities: return kMslSlotGetSearchCapabilities;
    case kMslGetSortCapabilities: return kMslSlotGetSortCapabilities;
    case kMslGetProtocolInfo: return kMslSlotGetProtocolInfo;
    case kMslGetCurrentConnectionIDs: return kMslSlotGetCurrentConnectionIDs;
    case kMslGetCurrentConnectionInfo: return kMslSlotGetCurrentConnectionInfo;
    default: return -1;
  }
}

int ArgumentsNeeded(uint32_t kind) {
  return kind == kMslBrowse || kind == kMslSearch || kind == kMslGetCurrentConnectionInfo ? 1 : 0;
}

// ---- The small actions -------------------------------------------------

void OnGetSystemUpdateID(MslServiceBinding* binding, QeshWebSessionRef session, uint64_t) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    id = binding->state->system_update_id;
  }
  MediaServer_AnswerGetSystemUpdateID(session.get(), id);
}

void OnGetSearchCapabilities(MslServiceBinding* binding, QeshWebSessionRef session, uint64_t) {
  std::string caps;
  {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    caps = binding->state->search_capabilities;
  }
  MediaServer_AnswerGetSearchCapabilities(session.get(), caps.c_str());
}

void OnGetSortCapabilities(MslServiceBinding* binding, QeshWebSessionRef session, uint64_t) {
  std::string caps;
  {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    caps = binding->state->sort_capabilities;
  }
  MediaServer_AnswerGetSortCapabilities(session.get(), caps.c_str());
}

void OnGetProtocolInfo(MslServiceBinding* binding, QeshWebSessionRef session, uint64_t) {
  std::string source, sink;
  {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    source = binding->state->source_protocol_info;
    sink = binding->state->sink_protocol_info;
  }
  MediaServer_AnswerGetProtocolInfo(session.get(), source.c_str(), sink.c_str());
}

void OnGetCurrentConnectionIDs(MslServiceBinding*, QeshWebSessionRef session, uint64_t) {
  MediaServer_AnswerGetCurrentConnectionIDs(session.get(), "0");
}

void OnGetCurrentConnectionInfo(MslServiceBinding*, QeshWebSessionRef session, uint64_t argument) {
  int32_t connection_id = static_cast<int32_t>(argument);
  if (connection_id != 0) {
    MediaServer_AnswerError(session.get(), 706, "Connection does not exist.");
  } else {
    MediaServer_AnswerGetCurrentConnectionInfo(session.get(), -1, -1, "", "", -1, "Output",
                                               "Unknown");
  }
}

}  // namespace

void MslServiceBinding::Destroy() {
  {
    std::lock_guard<std::mutex> guard(g_binding_lock);
    if (g_binding == this) g_binding = nullptr;
  }
  if (state == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    for (MslActionHandler& handler : handlers) handler = nullptr;
    state->sort_capabilities.clear();
    state->search_capabilities.clear();
    state->source_protocol_info.clear();
    state->sink_protocol_info.clear();
    state->addresses.clear();
  }
  delete state;
  state = nullptr;
}

void MediaServerLogic::Destroy() {
  std::lock_guard<std::mutex> guard(teardown_lock);
  search_capabilities.clear();
  sort_capabilities.clear();
  sink_protocol_info.clear();
  source_protocol_info.clear();
  addresses.clear();
}

MediaServerLogic* MSL_Create(QeshChain* chain, QeshThreadPool* pool, uint16_t port,
                             const char* friendly_name, const char* udn, const char* serial_number,
                             CdsFilter sort_capabilities, CdsFilter search_capabilities,
                             const char* sink_protocol_info, const char* source_protocol_info) {
  auto* logic = new MediaServerLogic;
  logic->search_capabilities = CdsCapabilities_ToText(search_capabilities);
  logic->sort_capabilities = CdsCapabilities_ToText(sort_capabilities);
  logic->sink_protocol_info = sink_protocol_info ? sink_protocol_info : "";
  logic->source_protocol_info = source_protocol_info ? source_protocol_info : "";
  logic->chain = chain;
  logic->pool = pool;
  logic->port = port;

  QeshChain_AddLink(chain, new MslShutdownGuard);
  logic->stack = MediaServer_Create(chain, friendly_name, udn, serial_number,
                                    kNotifyPeriodSeconds, port);
  MediaServer_InstallEventing(logic->stack);

  auto* binding = new MslServiceBinding;
  binding->stack = logic->stack;
  binding->state = new MslState;
  binding->state->logic = logic;
  binding->state->sort_capabilities = logic->sort_capabilities;
  binding->state->search_capabilities = logic->search_capabilities;
  binding->state->source_protocol_info = logic->source_protocol_info;
  binding->state->sink_protocol_info = logic->sink_protocol_info;
  logic->binding = binding;

  MediaServer_SetSystemUpdateID(logic->stack, 0);
  MediaServer_SetContainerUpdateIDs(logic->stack, "");
  MediaServer_SetSourceProtocolInfo(logic->stack, logic->source_protocol_info.c_str());
  MediaServer_SetSinkProtocolInfo(logic->stack, logic->sink_protocol_info.c_str());
  MediaServer_SetCurrentConnectionIDs(logic->stack, "");

  MediaServer_SetUser(logic->stack, binding);
  QeshChain_AddLink(chain, binding);
  {
    std::lock_guard<std::mutex> guard(g_binding_lock);
    g_binding = binding;
  }
  MediaServer_ActionHandlers.ConnectionManager_GetCurrentConnectionIDs =
      MSL_HandleGetCurrentConnectionIDs;
  MediaServer_ActionHandlers.ConnectionManager_GetCurrentConnectionInfo =
      MSL_HandleGetCurrentConnectionInfo;
  MediaServer_ActionHandlers.ConnectionManager_GetProtocolInfo = MSL_HandleGetProtocolInfo;
  MediaServer_ActionHandlers.ContentDirectory_Browse = MSL_HandleBrowse;
  MediaServer_ActionHandlers.ContentDirectory_GetSearchCapabilities =
      MSL_HandleGetSearchCapabilities;
  MediaServer_ActionHandlers.ContentDirectory_GetSortCapabilities = MSL_HandleGetSortCapabilities;
  MediaServer_ActionHandlers.ContentDirectory_GetSystemUpdateID = MSL_HandleGetSystemUpdateID;
  MediaServer_ActionHandlers.ContentDirectory_Search = MSL_HandleSearch;

  logic->web_server = MediaServer_GetWebServer(logic->stack);
  QeshWebServer_AddPrefixHandler(logic->web_server, "content", 7, MSL_HandleContentRequest, logic);

  binding->handlers[kMslSlotBrowseSearch] = _MSL_ProcessQueue;
  binding->handlers[kMslSlotGetSystemUpdateID] = OnGetSystemUpdateID;
  binding->handlers[kMslSlotGetSearchCapabilities] = OnGetSearchCapabilities;
  binding->handlers[kMslSlotGetSortCapabilities] = OnGetSortCapabilities;
  binding->handlers[kMslSlotGetProtocolInfo] = OnGetProtocolInfo;
  binding->handlers[kMslSlotGetCurrentConnectionIDs] = OnGetCurrentConnectionIDs;
  binding->handlers[kMslSlotGetCurrentConnectionInfo] = OnGetCurrentConnectionInfo;

  std::string list;
  {
    std::lock_guard<std::mutex> address_guard(logic->address_lock);
    uint32_t* addresses = nullptr;
    int count = QeshGetLocalIPAddressList(&addresses);
    logic->addresses.assign(addresses, addresses + (count > 0 ? count : 0));
    free(addresses);
    std::lock_guard<std::mutex> state_guard(binding->state->lock);
    binding->state->addresses = logic->addresses;
    for (uint32_t address : logic->addresses) {
      if (!list.empty()) list += ", ";
      list += QeshAddressText(address);
    }
  }
  printf("IP Address List: %s\n", list.c_str());

  QeshChain_AddLink(chain, logic);
  return logic;
}

void MSL_SetMediaLibrary(CDBManager* library) { g_library = library; }

CDBManager* MSL_GetMediaLibrary() { return g_library; }

MslServiceBinding* MSL_GetServiceBinding() {
  std::lock_guard<std::mutex> guard(g_binding_lock);
  return g_binding;
}

int MSL_DispatchAction(MslServiceBinding* binding, MslActionItem* item) {
  std::unique_ptr<MslActionItem> owned(item);
  if (binding == nullptr) return -1;
  QeshWebSession* session = item->session;
  QeshWebSessionRef held(session);
  int slot = SlotOf(item->kind);
  MslActionHandler handler = nullptr;
  if (slot >= 0 && binding->state != nullptr) {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    handler = binding->handlers[slot];
  }
  if (handler != nullptr && item->argument_count == ArgumentsNeeded(item->kind)) {
    handler(binding, std::move(held), item->argument_count > 0 ? item->arguments[0] : 0);
    return 0;
  }
  MediaServer_AnswerError(session, 501,
                          handler == nullptr ? "Action Failed: Action Not Implemented"
                                             : "Action Failed: Program Error");
  // A request that no processor took is freed here.
  if ((item->kind == kMslBrowse || item->kind == kMslSearch) && item->argument_count > 0) {
    delete reinterpret_cast<CdsRequest*>(static_cast<uintptr_t>(item->arguments[0]));
  }
  return 0;
}

void MSL_UpdateAddresses(MediaServerLogic* logic) {
  if (logic == nullptr) return;
  MediaServer_AddressesChanged(logic->stack);
}

void MSL_SetFriendlyName(const char* name) { MediaServer_SetFriendlyName(name); }

void MSL_IncrementSystemUpdateID(MslServiceBinding* binding) {
  std::lock_guard<std::mutex> binding_guard(g_binding_lock);
  if (binding == nullptr || binding != g_binding || binding->state == nullptr) return;
  uint32_t value;
  {
    std::lock_guard<std::mutex> guard(binding->state->lock);
    value = ++binding->state->system_update_id;
  }
  MediaServer_SetSystemUpdateID(binding->stack, value);
}

void MSL_HandleGetSystemUpdateID(QeshWebSession* session) {
  DispatchOrFail(session, kMslGetSystemUpdateID);
}
void MSL_HandleGetSearchCapabilities(QeshWebSession* session) {
  DispatchOrFail(session, kMslGetSearchCapabilities);
}
void MSL_HandleGetSortCapabilities(QeshWebSession* session) {
  DispatchOrFail(session, kMslGetSortCapabilities);
}
void MSL_HandleGetProtocolInfo(QeshWebSession* session) {
  DispatchOrFail(session, kMslGetProtocolInfo);
}
void MSL_HandleGetCurrentConnectionIDs(QeshWebSession* session) {
  DispatchOrFail(session, kMslGetCurrentConnectionIDs);
}
void MSL_HandleGetCurrentConnectionInfo(QeshWebSession* session, int32_t connection_id) {
  DispatchOrFail(session, kMslGetCurrentConnectionInfo, 1,
                 static_cast<uint64_t>(static_cast<uint32_t>(connection_id)));
}
