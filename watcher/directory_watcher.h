// The directory watcher plug-in interface: the watcher object that
// libDirectoryWatcher.so hands out through its CreateDW export, and the event
// receiver that the media library implements. The plug-in and the server
// share nothing but this header, so the order of the virtual operations is
// part of the interface and must not change.
#pragma once

class CDirectoryWatcher_EventHandler {
 public:
  // Every path is a zero-terminated UTF-16 full path of a file. The watcher
  // calls these on a thread of its own. Bytes of a name that are not UTF-8
  // travel as the lone surrogates U+DC80 to U+DCFF (PathToUtf16 in
  // runtime/utf16.h). A folder that left the watched trees is reported as
  // removed, and a folder renamed within them as a changed name, with the
  // folder's path: the files below it went or moved with it.
  virtual void On_FileAdded(const char16_t* file_name) = 0;
  virtual void On_FileRemoved(const char16_t* file_name) = 0;
  virtual void On_FileModified(const char16_t* file_name) = 0;
  virtual void On_FileNameChanged(const char16_t* old_file_name,
                                  const char16_t* new_file_name) = 0;
  virtual ~CDirectoryWatcher_EventHandler() = default;
};

// Watches folders, each with all its subfolders (also those created later),
// and reports changes of the files in them to one event handler. Freed by
// Destroy(), never by delete.
class CDirectoryWatcher {
 public:
  // The receiver of all later events; it must outlive the watcher.
  virtual void SetEventHandler(CDirectoryWatcher_EventHandler* handler) = 0;
  // Starts watching a folder (zero-terminated UTF-16 path). False when it
  // cannot be watched.
  virtual bool AddDirectory(const char16_t* folder) = 0;
  // Stops watching a folder added before, except the parts that lie under
  // another watched folder. False when it was not watched.
  virtual bool RemoveDirectory(const char16_t* folder) = 0;
  // Stops watching, waits until no event is being delivered, and frees the
  // watcher.
  virtual void Destroy() = 0;

 protected:
  ~CDirectoryWatcher() = default;
};

// The plug-in's export "CreateDW": stores a new watcher (or null) in *watcher.
// The return value carries no meaning.
extern "C" {
typedef int (*CreateDWFunction)(CDirectoryWatcher** watcher);
}
