// The path guard: which files the library may take in and serve. A file is
// known by its real path, with every symbolic link, "." and ".." resolved,
// so that a link can neither publish a file from outside the shared folders
// nor list one file twice. Nothing inside the data folder (the database, the
// thumbnails) is ever taken in as media; of it only the thumbnails are
// served. A file is served only while its real path still lies where it was
// shared, so a link swapped in after the add leads nowhere.
//
// Reasons are short phrases that read after a count in a folder's summary
// ("3 outside the shared folders").
//
// Thread safety: a PathGuard may be used from any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/status.h"

// The real path of path (absolute, no link, no "." or ".." left). Errors:
// kNoSuchFile (nothing is there), "broken link" (a link on the way leads to
// nothing), "too many levels of links" (a loop, or a chain longer than the
// system follows), "cannot be resolved".
extern const char kNoSuchFile[];
Status ResolveRealPath(const std::string& path, std::string* real);

// True when path is folder itself or lies below it, comparing whole
// components byte by byte ("/a/bc" is not below "/a/b").
bool IsPathWithin(std::string_view path, std::string_view folder);

// The folder part and the name part of a path, split at its last "/".
void SplitPath(std::string_view path, std::string* folder, std::string* name);

class PathGuard {
 public:
  // data_folder: the library's own folder (it need not exist yet).
  explicit PathGuard(std::string data_folder);

  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

  // For an add: *real is the real path of the file at path when the library
  // may take it in as an item of root (empty: a file named on its own, which
  // may lie anywhere). shared_roots gives all shared folders; it is asked
  // only to tell the reason apart. Errors, besides those of ResolveRealPath:
  // "in the data folder", "outside the shared folders", "in another shared
  // folder" (a link to a file that another shared folder holds), "not a
  // regular file" (a folder, a FIFO, a device).
  Status CheckNewFile(const std::string& path, const std::string& root,
                      const std::function<std::vector<std::string>()>& shared_roots,
                      std::string* real) const;

  // For a content request: *real is the file to open for the stored path of
  // a resource of an item of root (empty: a file added on its own), or for
  // the item's thumbnail. An item's file must still lie in its shared folder
  // (a file added on its own: at its stored path itself, with no link on the
  // way) and outside the data folder; a thumbnail, which the library made
  // itself, must be no link. Errors as ResolveRealPath's, "not shared any
  // more".
  Status CheckServedFile(const std::string& stored_path, const std::string& root, bool thumbnail,
                         std::string* real) const;

 private:
  // The real path of the data folder, or the folder as given while it
  // cannot be resolved.
  std::string RealDataFolder() const;

  const std::string data_folder_;
};
