#include "host/server_host.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/address_monitor.h"
#include "host/control_channel.h"
#include "host/control_frame.h"
#include "cds/media_server_logic.h"
#include "host/device_settings.h"
#include "host/library_control.h"
#include "http/web_server.h"
#include "library/db_manager.h"
#include "library/media_formats.h"
#include "runtime/chain.h"
#include "runtime/local_address.h"
#include "runtime/program_folders.h"
#include "runtime/thread_checks.h"
#include "runtime/thread_pool.h"
#include "upnp/device_info.h"
#include "upnp/media_server.h"

#ifndef DMS_MODEL_URL
#define DMS_MODEL_URL ""
#endif

namespace {

// The process-wide objects, each created once by start-up.
struct ServerProcess {
  QeshChain* chain = nullptr;
  QeshThreadPool* pool = nullptr;
  std::vector<std::thread> pool_threads;
  std::string settings_path;
  DeviceSettings settings;
  std::unique_ptr<AddressMonitor> address_monitor;
  MediaServerLogic* logic = nullptr;  // owned by the chain
  std::unique_ptr<CDBManager> library;
  ControlChannel* control = nullptr;  // lives until the process ends
  std::unique_ptr<LibraryControl> library_control;

  QeshMutex stop_mutex{QeshLockRank::kServerStop};  // orders StopServer against the start-up steps after the chain exists
  bool stopping = false;
};

ServerProcess g_server;

// The protocolInfo entries the server offers as a source.
constexpr char kSourceProtocolInfo[] =
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM,"
    "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC,"
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,"
    "http-get:*:audio/3gpp:DLNA.ORG_PN=AMR_3GPP,"
    "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320,"
    "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE,"
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE,"
    "http-get:*:video/x-ms-asf:DLNA.ORG_PN=MPEG4_P2_ASF_SP_G726,"
    "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG";
static_assert(sizeof kSourceProtocolInfo - 1 == 470);

// The library changed (a watcher event, a control code, a folder command):
// subscribers hear of it through SystemUpdateID. Any thread.
void OnContentChanged() { MSL_IncrementSystemUpdateID(MSL_GetServiceBinding()); }

// Address changes are reported here from the monitor thread; the stack
// re-reads the addresses on the chain thread.
void OnAddressesChanged() { MSL_UpdateAddresses(g_server.logic); }

// SIGINT and SIGTERM are taken by a thread of their own with sigwait, so the
// stop runs as ordinary code, exactly as the control channel's stop does.
void StartSignalThread() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) StopServer();
    }
  }).detach();
}

// Says where the server is reached and where it keeps what it holds: the
// device description's URL at each address it serves, the data folder and
// the settings file in use.
void PrintWhereToFind(MediaServerLogic* logic, const std::string& settings_path) {
  const unsigned port = QeshWebServer_GetPort(MediaServer_GetWebServer(logic->stack));
  for (uint32_t address : MSL_GetAddresses(logic)) {
    std::printf("Description URL: http://%s:%u/\n", QeshAddressText(address).c_str(), port);
  }
  std::printf("Data folder: %s\n", DataFolder().c_str());
  std::printf("Settings file: %s\n", settings_path.c_str());
}

// The host's part of a status reply. While the server stops, the logic and
// the stack may be going: only the folders are told then.
void DescribeHost(std::string* reply) {
  std::lock_guard<QeshMutex> lock(g_server.stop_mutex);
  if (!g_server.stopping && g_server.logic != nullptr) {
    MediaServerLogic* logic = g_server.logic;
    std::string name;
    {
      std::lock_guard<QeshMutex> stack(MediaServer_Lock());
      name = MediaServer_GetDeviceInfo()->friendly_name;
    }
    control::AppendRecord(reply, {"name", name});
    control::AppendRecord(reply, {"udn", "uuid:" + g_server.settings.device_udn});
    const unsigned port = QeshWebServer_GetPort(MediaServer_GetWebServer(logic->stack));
    for (uint32_t address : MSL_GetAddresses(logic)) {
      control::AppendRecord(reply, {"url", "http://" + QeshAddressText(address) + ":" +
                                               std::to_string(port) + "/"});
    }
    int subscribers = 0;
    for (const char* path : {"/ContentDirectory/event", "/ConnectionManager/event"}) {
      subscribers += std::max(0, MediaServer_GetSubscriberCount(&logic->stack->eventing, path));
    }
    control::AppendRecord(reply, {"subscribers", std::to_string(subscribers)});
  }
  control::AppendRecord(reply, {"data", DataFolder()});
  control::AppendRecord(reply, {"settings", g_server.settings_path});
}

}  // namespace

void StopServer() {
  std::unique_ptr<AddressMonitor> monitor;
  QeshChain* chain;
  {
    std::lock_guard<QeshMutex> lock(g_server.stop_mutex);
    if (g_server.stopping) return;
    g_server.stopping = true;
    monitor = std::move(g_server.address_monitor);
    chain = g_server.chain;
  }
  if (monitor) monitor->Stop();
  // Without a chain yet, start-up stops the chain as soon as it exists.
  if (chain) QeshChain_Stop(chain);
}

int RunServer() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Folder adds decode pictures on many threads at once; with an allocator
  // arena per thread the freed memory stays spread over them and an idle
  // server keeps tens of megabytes. Four arenas cost the adds nothing measurable.
  mallopt(M_ARENA_MAX, 4);
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and only the signal thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A server that already runs answers on the control channel.
  if (ControlChannel_OtherInstanceRuns()) return 0;
  // Until the library exists the control channel can only stop the server.
  g_server.control = ControlChannel_StartProcessChannel();
  if (g_server.control) {
    ControlActions actions;
    actions.stop = StopServer;
    g_server.control->SetActions(std::move(actions));
  }

  QeshChain* chain = QeshChain_Create();
  if (chain == nullptr) return 1;
  {
    // A stop may already have come in on the control channel; the chain
    // then ends before its first turn.
    std::lock_guard<QeshMutex> lock(g_server.stop_mutex);
    g_server.chain = chain;
    if (g_server.stopping) QeshChain_Stop(chain);
  }
  StartSignalThread();

  std::printf("Zolta Nimbleweft 1.0 - Digital Media Server (DLNA 1.5),\r\n\r\n");

  g_server.pool = QeshThreadPool_Create();
  // Media transfers run on the pool, one block per work item and at most one
  // item per transfer at a time, so each transfer's bytes stay in order while
  // concurrent transfers use up to four cores.
  const unsigned pool_size = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < pool_size; ++i) {
    g_server.pool_threads.emplace_back(QeshThreadPool_AddThread, g_server.pool);
  }

  g_server.settings_path = SettingsFilePath();
  g_server.settings = LoadDeviceSettings(g_server.settings_path);
  MediaServer_DeviceInfo* device = MediaServer_GetDeviceInfo();
  device->manufacturer = g_server.settings.manufacturer;
  device->manufacturer_url = g_server.settings.manufacturer_url;
  device->model_description = g_server.settings.model_description;
  device->model_name = g_server.settings.model_name;
  device->model_number = g_server.settings.model_number;
  device->model_url = DMS_MODEL_URL;

  // The media-server logic (which owns the UPnP stack) is created here.
  MslConfig config;
  config.chain = g_server.chain;
  config.pool = g_server.pool;
  config.friendly_name = g_server.settings.advertised_friendly_name;
  config.udn = g_server.settings.device_udn;
  config.serial_number = "0000001";
  // The one place the views are decided: the library and the content
  // directory get them from here.
  const Views views = g_server.settings.views;
  config.views = views;
  config.source_protocol_info =
      views == Views::kFull ? FullSourceProtocolInfo() : std::string(kSourceProtocolInfo);
  g_server.logic = MSL_Create(config);
  PrintWhereToFind(g_server.logic, g_server.settings_path);
  // The media library manager is created here.
  g_server.library = std::make_unique<CDBManager>(DataFolder(), views);
  MSL_SetMediaLibrary(g_server.library.get());
  g_server.library->SetContentChangedHandler(OnContentChanged);
  // After a burst of clients, the read connections' page caches go with the
  // rest of what the burst left (the library outlives the chain).
  QeshWebServer_SetOnQuiet(
      MediaServer_GetWebServer(g_server.logic->stack),
      [](void* library) { static_cast<CDBManager*>(library)->database()->ReleaseIdleMemory(); },
      g_server.library.get());
  if (g_server.control) {
    ControlHostHooks hooks;
    hooks.stop = StopServer;
    hooks.set_friendly_name = [](const std::string& name) { MSL_SetFriendlyName(name.c_str()); };
    hooks.settings_path = g_server.settings_path;
    hooks.content_changed = OnContentChanged;
    hooks.describe_host = DescribeHost;
    g_server.library_control =
        std::make_unique<LibraryControl>(g_server.control, g_server.library.get(), hooks);
  }

  {
    std::lock_guard<QeshMutex> lock(g_server.stop_mutex);
    if (!g_server.stopping) {
      g_server.address_monitor = std::make_unique<AddressMonitor>(OnAddressesChanged);
      if (!g_server.address_monitor->Start()) g_server.address_monitor.reset();
    }
  }

  QeshChain_Start(g_server.chain);
  {
    std::lock_guard<QeshMutex> lock(g_server.stop_mutex);
    g_server.chain = nullptr;  // freed by its end
  }
  // The chain has ended. Browse, Search and media transfers run on the
  // pool and read the library: the pool stops before the library goes.
  MSL_SetMediaLibrary(nullptr);
  std::printf("Stopping Thread Pool...\r\n");
  // A stop that comes right after start-up may find a pool thread not yet
  // joined; it would join a pool already freed, and its join below would
  // never return. Every started thread joins soon.
  while (QeshThreadPool_GetThreadCount(g_server.pool) <
         static_cast<int>(g_server.pool_threads.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QeshThreadPool_Destroy(g_server.pool);
  for (std::thread& t : g_server.pool_threads) t.join();
  std::printf("Thread Pool Destroyed...\r\n");
  g_server.library_control.reset();  // nothing reaches the library from here on
  g_server.library.reset();
  return 0;
}
