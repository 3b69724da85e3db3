/*
 * Binds the media server stack to the library. MSL_Create builds the MediaServerLogic, creates the
 * stack, installs the action handlers and the content prefix handler, and adds a shutdown guard,
 * the binding and the logic as chain links. Each handler wraps its action and passes it through
 * MSL_SubmitAction to MSL_DispatchAction. There ActionRunner answers the small actions from fields
 * copied under logic->lock, and hands Browse and Search to MSL_ProcessBrowseSearch. g_binding is
 * cleared when the guard or binding is destroyed, after which MSL_IncrementSystemUpdateID leaves
 * the stack alone. In the full views, a system update also arms a timer that sends the container
 * changes.
 */
#include "cds/media_server_logic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "cds/cds_properties.h"
#include "cds/cds_request.h"
#include "cds/msl_browse_search.h"
#include "cds/msl_content.h"
#include "http/web_server.h"
#include "library/db_manager.h"
#include "runtime/local_address.h"
#include "runtime/timer.h"
#include "upnp/device_info.h"
#include "upnp/gena_stack.h"
#include "upnp/media_server.h"
#include "upnp/soap.h"

namespace {

constexpr int kNotifyPeriodSeconds = 1800;

// The process's binding and library. The binding pointer is guarded by
// g_binding_lock so that a content-changed notice from another thread never
// meets a binding (or a stack) that is being taken down.
QeshMutex g_binding_lock{QeshLockRank::kLogicBinding};
MslServiceBinding* g_binding = nullptr;
// Read without a lock from the chain thread and the action paths; set by MSL_SetMediaLibrary.
std::atomic<CDBManager*> g_library{nullptr};

// Ends the process-wide binding before the stack goes: the chain ends its
// links in order, and this one is added ahead of the stack.
struct MslShutdownGuard : public ChainLink {
  void Destroy() override {
    // Clears the binding whatever it points to, unlike MslServiceBinding::Destroy, which clears it
    // only when it is its own.
    std::lock_guard<QeshMutex> guard(g_binding_lock);
    g_binding = nullptr;
  }
};

// The binding of the process's stack, on which every action comes in.
MslServiceBinding* StackBinding() {
  MediaServer* stack = MediaServer_GetInstance();
  // The stack holds the binding as its user pointer, set in MSL_Create.
  return stack != nullptr ? static_cast<MslServiceBinding*>(MediaServer_GetUser(stack)) : nullptr;
}

// ---- Container changes (full views) -------------------------------------

constexpr int kContainerEventDelayMs = 1000;

// Chain thread: the containers changed since the last event, to the
// subscribers.
void SendContainerUpdateIDs(void* data) {
  auto* logic = static_cast<MediaServerLogic*>(data);
  {
    // The flag is cleared before the changes are taken. An update that arrives while they are
    // being sent therefore arms a new timer instead of waiting on this one.
    std::lock_guard<QeshMutex> guard(logic->lock);
    logic->container_event_due = false;
  }
  CDBManager* library = g_library;
  if (library == nullptr) return;
  std::string text;
  for (const auto& [id, update_id] : library->database()->TakeContainerChanges()) {
    if (!text.empty()) text += ',';
    // Pairs go flat into one list; for example, changes (5,3) and (9,1) give "5,3,9,1".
    text += id + ',' + std::to_string(static_cast<uint32_t>(update_id));
  }
  // Nothing is sent when no container changed.
  if (!text.empty()) MediaServer_SetContainerUpdateIDs(logic->stack, text.c_str());
}

// ---- The small actions -------------------------------------------------

void Answer(MediaServerLogic* logic, QeshWebSession* session, const MslGetSystemUpdateID&) {
  uint32_t id;
  {
    // The value is copied under the lock and answered after release, so the lock is never held
    // across an answer. The other small actions do the same.
    std::lock_guard<QeshMutex> guard(logic->lock);
    id = logic->system_update_id;
  }
  MediaServer_AnswerGetSystemUpdateID(session, id);
}

void Answer(MediaServerLogic* logic, QeshWebSession* session, const MslGetSearchCapabilities&) {
  std::string caps;
  {
    std::lock_guard<QeshMutex> guard(logic->lock);
    caps = logic->search_capabilities;
  }
  MediaServer_AnswerGetSearchCapabilities(session, caps.c_str());
}

void Answer(MediaServerLogic* logic, QeshWebSession* session, const MslGetSortCapabilities&) {
  std::string caps;
  {
    std::lock_guard<QeshMutex> guard(logic->lock);
    caps = logic->sort_capabilities;
  }
  MediaServer_AnswerGetSortCapabilities(session, caps.c_str());
}

void Answer(MediaServerLogic* logic, QeshWebSession* session, const MslGetProtocolInfo&) {
  std::string source, sink;
  {
    std::lock_guard<QeshMutex> guard(logic->lock);
    source = logic->source_protocol_info;
    sink = logic->sink_protocol_info;
  }
  MediaServer_AnswerGetProtocolInfo(session, source.c_str(), sink.c_str());
}

void Answer(MediaServerLogic*, QeshWebSession* session, const MslGetCurrentConnectionIDs&) {
  // Only connection 0 exists, so the list is fixed.
  MediaServer_AnswerGetCurrentConnectionIDs(session, "0");
}

void Answer(MediaServerLogic*, QeshWebSession* session,
            const MslGetCurrentConnectionInfo& action) {
  // Any connection but 0 is refused with 706; connection 0 answers with fixed values.
  if (action.connection_id != 0) {
    MediaServer_AnswerError(session, 706, "Connection does not exist.");
  } else {
    MediaServer_AnswerGetCurrentConnectionInfo(session, -1, -1, "", "", -1, "Output", "Unknown");
  }
}

// Runs one action on the session the dispatch holds. The small actions
// answer at once; Browse and Search answer from the pool. Each lets the
// session go once its answer is complete.
struct ActionRunner {
  MslServiceBinding* binding;
  // Held by reference so the Browse path can move the dispatch's session out; the small actions
  // only borrow it.
  QeshWebSessionRef& session;

  void operator()(MslBrowseSearch& action) const {
    MSL_ProcessBrowseSearch(binding, std::move(session), std::move(action.request));
  }
  template <typename SmallAction>
  void operator()(const SmallAction& action) const {
    Answer(binding->logic, session.get(), action);
  }
};

}  // namespace

void MslServiceBinding::Destroy() {
  {
    std::lock_guard<QeshMutex> guard(g_binding_lock);
    // Clears g_binding only while it still points here.
    if (g_binding == this) g_binding = nullptr;
  }
  // Later dispatches on this binding answer 501 instead of running.
  ended = true;
}

MediaServerLogic* MSL_Create(const MslConfig& config) {
  auto* logic = new MediaServerLogic;
  logic->search_capabilities = CdsCapabilities_ToText(config.search_capabilities);
  logic->sort_capabilities = CdsCapabilities_ToText(config.sort_capabilities);
  // Capabilities come from config, except in the full views, where the property tables supply
  // them.
  if (config.views == Views::kFull) {
    // What Search and SortCriteria honour in the full views.
    logic->search_capabilities = CdsProperty_SearchCapabilities();
    logic->sort_capabilities = CdsProperty_SortCapabilities();
  }
  logic->sink_protocol_info = config.sink_protocol_info;
  logic->source_protocol_info = config.source_protocol_info;
  logic->chain = config.chain;
  logic->pool = config.pool;
  logic->views = config.views;

  QeshChain_AddLink(config.chain, new MslShutdownGuard);
  logic->stack = MediaServer_Create(config.chain, config.friendly_name.c_str(),
                                    config.udn.c_str(), config.serial_number.c_str(),
                                    kNotifyPeriodSeconds, config.port);

  auto* binding = new MslServiceBinding;
  binding->stack = logic->stack;
  binding->logic = logic;
  logic->binding = binding;

  // Starting evented values: update ID 0 and empty lists.
  MediaServer_SetSystemUpdateID(logic->stack, 0);
  MediaServer_SetContainerUpdateIDs(logic->stack, "");
  MediaServer_SetSourceProtocolInfo(logic->stack, logic->source_protocol_info.c_str());
  MediaServer_SetSinkProtocolInfo(logic->stack, logic->sink_protocol_info.c_str());
  MediaServer_SetCurrentConnectionIDs(logic->stack, "");

  // Set before the handlers are installed, so StackBinding finds the binding for the first action.
  MediaServer_SetUser(logic->stack, binding);
  QeshChain_AddLink(config.chain, binding);
  {
    std::lock_guard<QeshMutex> guard(g_binding_lock);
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

  // 7 is the length of "content".
  QeshWebServer_AddPrefixHandler(MediaServer_GetWebServer(logic->stack), "content", 7,
                                 MSL_HandleContentRequest, logic);

  std::string list;
  {
    std::lock_guard<QeshMutex> guard(logic->lock);
    uint32_t* addresses = nullptr;
    // The list is allocated by QeshGetLocalIPAddressList and released with free. A negative count
    // is read as no addresses.
    int count = QeshGetLocalIPAddressList(&addresses);
    logic->addresses.assign(addresses, addresses + (count > 0 ? count : 0));
    free(addresses);
    for (uint32_t address : logic->addresses) {
      if (!list.empty()) list += ", ";
      list += QeshAddressText(address);
    }
  }
  printf("IP Address List: %s\n", list.c_str());

  // The logic itself is added as the last chain link.
  QeshChain_AddLink(config.chain, logic);
  return logic;
}

std::vector<uint32_t> MSL_GetAddresses(MediaServerLogic* logic) {
  std::lock_guard<QeshMutex> guard(logic->lock);
  // Returns a copy taken under the lock.
  return logic->addresses;
}

void MSL_SetMediaLibrary(CDBManager* library) { g_library = library; }

CDBManager* MSL_GetMediaLibrary() { return g_library; }

MslServiceBinding* MSL_GetServiceBinding() {
  std::lock_guard<QeshMutex> guard(g_binding_lock);
  return g_binding;
}

int MSL_DispatchAction(MslServiceBinding* binding, MslActionItem item) {
  // Returns -1 only when there is no binding, and MSL_SubmitAction turns that into a 500 answer.
  if (binding == nullptr) return -1;
  QeshWebSessionRef session(item.session);
  // Once the binding has ended, every action is refused with 501.
  if (binding->ended) {
    MediaServer_AnswerError(session.get(), 501, "Action Failed: Action Not Implemented");
    return 0;
  }
  std::visit(ActionRunner{binding, session}, item.action);
  return 0;
}

void MSL_SubmitAction(QeshWebSession* session, MslAction action) {
  MslServiceBinding* binding = StackBinding();
  if (MSL_DispatchAction(binding, MslActionItem{binding, session, std::move(action)}) != 0) {
    MediaServer_AnswerError(session, 500, "Unknown or internal error encountered.");
  }
}

void MSL_UpdateAddresses(MediaServerLogic* logic) {
  if (logic == nullptr) return;
  MediaServer_AddressesChanged(logic->stack);
}

void MSL_SetFriendlyName(const char* name) { MediaServer_SetFriendlyName(name); }

void MSL_IncrementSystemUpdateID(MslServiceBinding* binding) {
  // g_binding_lock is held throughout, so the binding cannot be cleared while the stack is
  // updated. logic->lock is taken inside it, and a binding that is no longer current is ignored.
  std::lock_guard<QeshMutex> binding_guard(g_binding_lock);
  if (binding == nullptr || binding != g_binding) return;
  MediaServerLogic* logic = binding->logic;
  uint32_t value;
  bool arm = false;
  {
    std::lock_guard<QeshMutex> guard(logic->lock);
    value = ++logic->system_update_id;
    // Updates within the delay share one timer. For example, three quick updates arm it once, and
    // it sends every change taken when it fires.
    if (logic->views == Views::kFull && !logic->container_event_due) {
      logic->container_event_due = arm = true;
    }
  }
  MediaServer_SetSystemUpdateID(binding->stack, value);
  if (arm) {
    // Runs SendContainerUpdateIDs with logic after kContainerEventDelayMs.
    QeshTimer_Add(QeshChain_GetTimer(logic->chain), logic, kContainerEventDelayMs,
                  SendContainerUpdateIDs, nullptr);
  }
}

// Each handler only packages its action; all answering happens in the dispatch.
void MSL_HandleGetSystemUpdateID(QeshWebSession* session) {
  MSL_SubmitAction(session, MslGetSystemUpdateID{});
}
void MSL_HandleGetSearchCapabilities(QeshWebSession* session) {
  MSL_SubmitAction(session, MslGetSearchCapabilities{});
}
void MSL_HandleGetSortCapabilities(QeshWebSession* session) {
  MSL_SubmitAction(session, MslGetSortCapabilities{});
}
void MSL_HandleGetProtocolInfo(QeshWebSession* session) {
  MSL_SubmitAction(session, MslGetProtocolInfo{});
}
void MSL_HandleGetCurrentConnectionIDs(QeshWebSession* session) {
  MSL_SubmitAction(session, MslGetCurrentConnectionIDs{});
}
void MSL_HandleGetCurrentConnectionInfo(QeshWebSession* session, int32_t connection_id) {
  MSL_SubmitAction(session, MslGetCurrentConnectionInfo{connection_id});
}
