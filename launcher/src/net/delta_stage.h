// The unpacked tree of a release built from a verified file list (trust/file_list.h) instead of
// the whole payload: the files the installed versions already hold are copied, the other entries
// are fetched from the payload with Range requests, inflated and checked, and the tree must then
// hold exactly the listed files. Whatever goes wrong ends in a fallback, never in a partial tree
// the caller could take for a staged one: the caller then downloads the whole payload.
//
// Why the tree is trusted without the whole payload's digest: the list is signed by the keys that
// seal the channel document and names one payload (its address, size and digest), and it gives the
// SHA-256 of every file the publisher packed. Every byte staged here (copied or fetched) is hashed
// against that digest before it counts, and no file the list does not name is kept. The staged
// tree is therefore the payload's contents as the publisher signed them, whatever the rest of the
// archive (its directory, the bytes between entries, or a changed file behind the same address)
// may hold; those bytes are never installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/win32_bindings.h"
#include "disk/updater_fs.h"
#include "net/delta_plan.h"
#include "net/update_extract.h"
#include "net/update_http.h"
#include "trust/file_list.h"
#include "trust/update_manifest.h"

namespace varnel2::launcher {

// The files under one installed version folder, at most maxFiles of them and maxDepth folders
// deep; links and other kinds are left out. Never throws: an unreadable folder gives what was read.
[[nodiscard]] std::vector<HeldFile> heldFilesOf(UpdaterFs& fs, ExtractFiles& files,
                                                const std::string& versionDir,
                                                std::size_t maxFiles = 4096,
                                                std::size_t maxDepth = 16);

struct DeltaStageRequest {
  const FileList& list;
  const UpdateManifest& manifest;
  std::string payloadUrl;    // where the payload is fetched from (the mirror's address if set)
  std::string unpackedRoot;  // created; holds the tree when staged
  // Folders of installed, complete versions to copy from, the running one first.
  std::vector<std::string> heldVersionDirs;
  // Where the binding of the staged entries lies (kDeltaBindingName in the version's staging
  // directory). Entries an earlier, cut run staged count only under a binding to this very list,
  // and only once they hash right again; otherwise the tree is started afresh.
  std::string bindingPath;
};

struct DeltaStageResult {
  bool staged = false;
  // Why the whole payload must be fetched instead ("files:share=93%", "files:range:status=200",
  // "files:entry:sha", ...); none when staged.
  std::optional<std::string> fallback;
  std::int64_t networkBytes = 0;  // body bytes received, dropped ones included
  std::size_t kept = 0;           // staged by an earlier run under the same list, hashed again
  std::size_t copied = 0;
  std::size_t fetched = 0;
  std::size_t requests = 0;
};

struct DeltaStageIo {
  HttpTransport& transport;
  RedirectGuard guard;  // unused today: a redirected Range request falls back
  ExtractFiles& files;
  UpdaterFs& fs;
  Win32Facade& win32;
  DownloadLimits limits;
  std::function<void(Millis)> pause;
};

// Never throws; a disk failure is a fallback like any other ("files:io").
[[nodiscard]] DeltaStageResult stageFromFileList(const DeltaStageRequest& request,
                                                 DeltaStageIo& io);

}  // namespace varnel2::launcher
