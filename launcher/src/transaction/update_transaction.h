// The live update transaction: one step forward for the install. It honours the signed revocation
// list, fetches and verifies the signed channel manifest, decides, records the ratchet, downloads
// the payload into staging, checks and extracts it, moves it into app\<version> and commits it by
// writing the pointer, then removes retired versions. The running app is never touched; the new
// version runs from the next start on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/admin_policy.h"
#include "base/app_version.h"
#include "base/update_code.h"
#include "base/win32_bindings.h"
#include "disk/update_layout.h"
#include "disk/update_log.h"
#include "disk/version_collision.h"
#include "disk/version_pruning.h"
#include "disk/updater_fs.h"
#include "net/delta_stage.h"
#include "net/kept_partial.h"
#include "net/resumable_download.h"
#include "net/update_extract.h"
#include "net/update_http.h"
#include "transaction/update_step.h"
#include "trust/document_seal.h"
#include "trust/file_list.h"
#include "trust/trust_store.h"
#include "trust/update_decision.h"
#include "trust/update_store.h"

namespace varnel2::launcher {

// Names inside one version's staging directory.
inline constexpr std::string_view kPayloadName = "payload.zip";
inline constexpr std::string_view kUnpackedName = kStagedTreeName;
inline constexpr std::size_t kDigestChunkBytes = 65536;

// Where the transaction gets its documents and how it checks their signatures.
struct UpdateEndpoints {
  std::string publicKey;      // base64 Ed25519 public key of the update signer (generation 0)
  std::string channelUrl;     // the channel manifest
  std::string revocationUrl;  // the revocation list
  std::string keysUrl;        // the key document of later key generations; none fetched if empty
  // What an administrator's policy changes (admin_policy.h).
  bool sendInstallId = true;                       // the X-Varnel2-Install header
  std::optional<std::string> targetVersionPrefix;  // only matching versions are installed
  std::optional<std::string> mirrorBaseUrl;        // the payload is fetched from this origin
};

class LiveUpdateTransaction final : public UpdateTransaction {
 public:
  using UniqueName = std::function<std::string()>;
  using Extract =
      std::function<ExtractOutcome(const std::string& zipPath, const std::string& unpackedRoot,
                                   const std::string& expectedSha256, Win32Facade& win32)>;
  // Lower-case hexadecimal digest of a file, or none when it cannot be read.
  using Sha256File =
      std::function<std::optional<std::string>(const std::string& path, std::size_t chunk)>;
  using NewInstallId = std::function<std::string()>;

  LiveUpdateTransaction(UpdaterFs& fs, UpdateStore& store, UpdateLog& log, Win32Facade& win32,
                        HttpTransport& transport, UniqueName uniqueName, Extract extract,
                        Sha256File sha256File, PayloadSinkFactory sinkFactory,
                        UpdateEndpoints endpoints, NewInstallId newInstallId,
                        FetchLimits fetchLimits = {}, DownloadLimits downloadLimits = {});

  // The code it logged, or none when there is nothing to report. Never throws.
  [[nodiscard]] std::optional<UpdateCode> run(const UpdaterState& state, const UpdateLayout& layout,
                                              const AppVersion& current) override;

  // Exposed for tests of the single steps.
  Collision _classifyCollision(const UpdateLayout& layout, const std::string& version);
  [[nodiscard]] std::optional<std::string> _moveAside(const UpdateLayout& layout,
                                                      const std::string& version,
                                                      const std::string& path);
  bool _payloadSane(const std::string& unpacked, const std::string& version);
  [[nodiscard]] std::optional<std::string> _renameWithRetry(const std::string& from,
                                                            const std::string& to);
  void _pruneRetiredVersions(const UpdateLayout& layout, const std::string& keepNew,
                             const std::string& keepCurrent);

  // How the retries wait; tests record the pauses instead of sleeping.
  using Pause = std::function<void(std::chrono::milliseconds)>;
  void setPause(Pause pause) { pause_ = std::move(pause); }
  // Where a download keeps its bytes across cut connections and runs. Unset, every download
  // starts at byte zero in a fresh sink and leaves nothing behind when it fails.
  void setPartialPayloads(PartialPayloadFactory partials) { partials_ = std::move(partials); }
  // Builds the new version's tree from the channel document's signed file list (net/delta_stage.h)
  // before the whole payload is fetched. Unset, or when it falls back, the whole payload is
  // downloaded as always.
  using FileListStager = std::function<DeltaStageResult(const DeltaStageRequest& request)>;
  void setFileListStager(FileListStager stager) { fileListStager_ = std::move(stager); }
  // How this run's update was fetched, for the report: none until a payload was placed.
  struct FetchSummary {
    bool fromFileList = false;
    std::int64_t networkBytes = 0;
    std::int64_t payloadBytes = 0;
    std::optional<std::string> fallback;  // why the file list was not used, when it was offered
    bool earlier = false;  // an earlier, cut run placed the version; this one fetched nothing
  };
  const std::optional<FetchSummary>& lastFetch() const { return lastFetch_; }
  // For the log and the installed event: "fetched=files network=N payload=M",
  // "fetched=whole network=N payload=M" (with " files=<why>" when an offered list was not used),
  // or "fetched=earlier network=0 payload=M" when a cut run had placed the version already.
  static std::string describeFetch(const FetchSummary& fetch);
  // Seconds since 1970 by the machine's clock; tests set the time.
  using Clock = std::function<std::int64_t()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // The administrator's rollout ring, asked only when a staged plan is to be followed.
  using RingSource = std::function<std::optional<RolloutRing>()>;
  void setRolloutRing(RingSource ring) { rolloutRing_ = std::move(ring); }

 private:
  [[nodiscard]] std::optional<UpdateCode> _run(const AppVersion& current, const UpdaterState& state,
                                               const UpdateLayout& layout);
  // Everything after the revocation step: manifest, decision, download, commit.
  [[nodiscard]] std::optional<UpdateCode> _update(const AppVersion& current,
                                                  const UpdaterState& state,
                                                  const UpdateLayout& layout);
  [[nodiscard]] std::optional<UpdateCode> _applyRevocation(const AppVersion& current);
  // The key generation after this run's key document, with the ratchets rebased when it moved
  // (none and the logged code when the rebased state could not be written).
  [[nodiscard]] std::optional<UpdateCode> _establishTrust(const AppVersion& current,
                                                          UpdaterState& state);
  // The rollout plan's verdict on the offered release: none to go on, or the code it logged. The
  // document's publication time is recorded first, so even a waiting install refuses anything
  // published earlier from then on.
  [[nodiscard]] std::optional<UpdateCode> _awaitRollout(
      const std::vector<std::uint8_t>& channel, const UpdateManifest& manifest,
      const AppVersion& current, const UpdaterState& state,
      const std::optional<std::string>& installId);
  // Remembers that a sealed document was accepted, so a stripped one is never taken again.
  void _noteSealed() noexcept;
  [[nodiscard]] std::optional<UpdateCode> _downloadAndPlace(const UpdateManifest& manifest,
                                                            const UpdateLayout& layout,
                                                            const std::string& version,
                                                            const std::optional<FileList>& listed,
                                                            const AppVersion& current);
  // How a step of the download failed, for _downloadAndPlace to log.
  struct Failure {
    UpdateCode code;
    std::optional<std::string> remote;
    std::optional<std::string> detail;
  };
  // The whole payload downloaded, checked against its digest and extracted into staging.
  // keepPart: a cut download's bytes stay for the next attempt.
  [[nodiscard]] std::optional<Failure> _downloadWhole(const UpdateManifest& manifest,
                                                      const std::string& staging,
                                                      const std::optional<ResumeBinding>& kept,
                                                      bool& keepPart);
  // The channel document's verified file list when a stager is set; a refused list is logged
  // once and the whole payload follows.
  [[nodiscard]] std::optional<FileList> _fileList(const std::vector<std::uint8_t>& channel,
                                                  const UpdateManifest& manifest);
  // True when the stager built the unpacked tree; otherwise the tree is gone again.
  bool _stageFromFileList(const FileList& list, const UpdateManifest& manifest,
                          const UpdateLayout& layout, const std::string& unpacked,
                          const AppVersion& current);
  // The version folders whose files a staging from the list may copy.
  std::vector<std::string> _heldVersionDirs(const UpdateLayout& layout, const AppVersion& current);
  [[nodiscard]] std::optional<UpdateCode> _commit(const UpdateLayout& layout,
                                                  const AppVersion& version,
                                                  const AppVersion& current,
                                                  const ApplyUpdate& apply);
  void _quarantine(const AppVersion& version) noexcept;
  void _cleanStaging(const UpdateLayout& layout, const std::string& version) noexcept;
  // The binding of the partial payload kept for this manifest, with its directory tidied down to
  // the part; none (and nothing tidied) when there is no such part. Other versions' staging
  // directories go.
  [[nodiscard]] std::optional<ResumeBinding> _keptPartial(const UpdateLayout& layout,
                                                          const UpdateManifest& manifest,
                                                          const std::string& version) noexcept;
  // The download into the partial file, which records the part's binding as it goes.
  [[nodiscard]] ResumableResult _downloadResumable(const UpdateManifest& manifest,
                                                   const std::string& staging,
                                                   const std::optional<ResumeBinding>& kept);
  [[nodiscard]] UpdateCode _log(UpdateCode code, std::optional<std::string> local = std::nullopt,
                                std::optional<std::string> remote = std::nullopt,
                                std::optional<std::string> detail = std::nullopt);
  // The redirect guard of the fetch and the download.
  // Where the payload is fetched from: the signed address, on the mirror when one is set.
  [[nodiscard]] std::string _payloadUrl(const UpdateManifest& manifest) const;
  bool _guard(const std::string& url) const;

  UpdaterFs& fs_;
  UpdateStore& store_;
  UpdateLog& log_;
  Win32Facade& win32_;
  HttpTransport& transport_;
  const UniqueName uniqueName_;
  const Extract extract_;
  const Sha256File sha256File_;
  const PayloadSinkFactory sinkFactory_;
  const UpdateEndpoints endpoints_;
  const NewInstallId newInstallId_;
  const FetchLimits fetchLimits_;
  const DownloadLimits downloadLimits_;
  PartialPayloadFactory partials_;

  Pause pause_ = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  Clock clock_ = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  RingSource rolloutRing_ = [] { return std::optional<RolloutRing>(); };
  FileListStager fileListStager_;
  std::optional<FetchSummary> lastFetch_;
  TrustStore trustStore_;
  InstallTrust trust_;                        // what this run trusts, after the key document
  DocumentTrust documentTrust_;               // the same with this run's time
  std::optional<std::string> stagedVersion_;  // the version whose staging directory this run made
  std::vector<AppVersion> revoked_;           // what this run's verified revocation list names
};

}  // namespace varnel2::launcher
