// Replacing a file without ever exposing a half-written one.
//
// writeFileAtomic writes `data` to a new temporary file in the same folder,
// opened with O_CREAT|O_EXCL|O_NOFOLLOW (so a planted symlink or file is never
// written through), sets `mode`, fsyncs, then renames it over `path`. On any
// failure the temporary file is removed and `path` is left as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hb {

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Appends `data` to the file at `path` in one write (O_APPEND), creating it
// with `mode` when missing. A symlink at `path` is not followed; a file that
// exists keeps its mode.
Status appendToFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Reads a whole file (at most `maxBytes`; larger files are an error).
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Reads a whole file at a path that others can create or swap (a name in
// /tmp): opens it without following a symlink and without waiting on a FIFO
// or device, then checks what was opened, not the name, so a file replaced in
// between cannot slip through. Anything but a regular file of at most
// `maxBytes` is an error.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// What readRegularFileWithOwner read, with the owner and permission bits of
// the very file it read (not of whatever bears the name now).
struct RegularFile {
  std::string data;
  unsigned ownerUid = 0;
  unsigned mode = 0;  // permission bits (07777)
};
Result<RegularFile> readRegularFileWithOwner(const std::string& path, size_t maxBytes);

// The real user id of this process.
unsigned currentUserId();

}  // namespace hb
