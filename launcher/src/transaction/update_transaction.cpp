#include "transaction/update_transaction.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/admin_policy.h"
#include "base/crash_point.h"
#include "base/mirror_url.h"
#include "base/text_utf.h"
#include "base/update_paths.h"
#include "trust/revocation_record.h"
#include "trust/rollout_gate.h"
#include "trust/update_manifest.h"
#include "trust/update_revocation.h"

namespace varnel2::launcher {

namespace {

std::string bytesToText(const std::vector<std::uint8_t>& bytes) {
  return decodeUtf8Replacing(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

LiveUpdateTransaction::LiveUpdateTransaction(UpdaterFs& fs, UpdateStore& store, UpdateLog& log,
                                             Win32Facade& win32, HttpTransport& transport,
                                             UniqueName uniqueName, Extract extract,
                                             Sha256File sha256File, PayloadSinkFactory sinkFactory,
                                             UpdateEndpoints endpoints, NewInstallId newInstallId,
                                             FetchLimits fetchLimits, DownloadLimits downloadLimits)
    : fs_(fs),
      store_(store),
      log_(log),
      win32_(win32),
      transport_(transport),
      uniqueName_(std::move(uniqueName)),
      extract_(std::move(extract)),
      sha256File_(std::move(sha256File)),
      sinkFactory_(std::move(sinkFactory)),
      endpoints_(std::move(endpoints)),
      newInstallId_(std::move(newInstallId)),
      fetchLimits_(fetchLimits),
      downloadLimits_(downloadLimits),
      trustStore_(store.layout(), fs, builtInKeySet(endpoints_.publicKey)) {}

std::optional<UpdateCode> LiveUpdateTransaction::run(const UpdaterState& state,
                                                     const UpdateLayout& layout,
                                                     const AppVersion& current) {
  stagedVersion_.reset();
  revoked_.clear();
  lastFetch_.reset();
  try {
    return _run(current, state, layout);
  } catch (...) {
    // Whatever broke, the version's staging directory does not outlive the attempt.
    if (stagedVersion_) _cleanStaging(layout, *stagedVersion_);
    return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "transaction:threw");
  }
}

std::optional<UpdateCode> LiveUpdateTransaction::_run(const AppVersion& current,
                                                      const UpdaterState& given,
                                                      const UpdateLayout& layout) {
  UpdaterState state = given;
  if (std::optional<UpdateCode> stopped = _establishTrust(current, state)) return stopped;
  // A clock set back cannot make an expired document fresh again: time is never taken to be
  // earlier than the newest publication already accepted.
  documentTrust_ = DocumentTrust{trust_.keys, trust_.record.sealRequired,
                                 std::max(clock_(), state.highestSeenPublishedAt)};

  const std::optional<UpdateCode> revocation = _applyRevocation(current);
  if (revocation && *revocation != UpdateCode::revocationStuck) return revocation;
  // Revoked with nowhere to roll back to: the running version is quarantined, and the update goes
  // on, so that a newer release the list does not revoke can still replace it. The stuck line
  // stands for the run unless a later step logs its own.
  const std::optional<UpdateCode> updated =
      _update(current, revocation ? state.withFailedVersion(current) : state, layout);
  return updated ? updated : revocation;
}

std::optional<UpdateCode> LiveUpdateTransaction::_update(const AppVersion& current,
                                                         const UpdaterState& state,
                                                         const UpdateLayout& layout) {
  const UrlGuardResult channelGuard = checkUpdateUrl(endpoints_.channelUrl, endpoints_.channelUrl);
  if (!channelGuard.ok) {
    return _log(UpdateCode::urlRefused, std::nullopt, endpoints_.channelUrl,
                "initial:" + *channelGuard.reason);
  }

  // An install id that cannot be read only costs the header; a policy may keep it local.
  std::optional<std::string> installId;
  try {
    if (endpoints_.sendInstallId) installId = store_.readOrCreateInstallId(newInstallId_);
  } catch (...) {
  }
  HttpHeaders headers = defaultDocumentHeaders();
  if (installId) headers.emplace_back("X-Varnel2-Install", *installId);
  headers.emplace_back("X-Varnel2-Version", current.toString());

  const ManifestFetchResult fetched = fetchManifest(
      transport_, endpoints_.channelUrl, [this](const std::string& url) { return _guard(url); },
      headers, kManifestMaxBytes, fetchLimits_);
  if (!fetched.bytes) {
    return _log(fetched.code.value_or(UpdateCode::ioFailed), std::nullopt, endpoints_.channelUrl,
                fetched.detail);
  }

  const ManifestLoadResult loaded = loadUpdateManifest(bytesToText(*fetched.bytes), documentTrust_);
  if (!loaded.manifest) {
    return _log(loaded.code.value_or(UpdateCode::manifestMalformed), std::nullopt, std::nullopt,
                loaded.detail);
  }
  if (loaded.sealed) _noteSealed();
  const UpdateManifest& manifest = *loaded.manifest;

  const UpdateDecision decision = decideUpdate(current, manifest, state, revoked_);
  if (const SkipUpdate* skip = std::get_if<SkipUpdate>(&decision)) {
    return _log(skip->code, current.toString(), manifest.version.toString(), skip->detail);
  }
  const ApplyUpdate apply = std::get<ApplyUpdate>(decision);
  const std::string version = manifest.version.toString();
  // Before the ratchet: a version the policy keeps out must not raise it either.
  if (endpoints_.targetVersionPrefix &&
      !versionMatchesTargetPrefix(version, *endpoints_.targetVersionPrefix)) {
    return _log(UpdateCode::policyHeldBack, current.toString(), version, "TargetVersionPrefix");
  }
  if (std::optional<UpdateCode> waiting =
          _awaitRollout(*fetched.bytes, manifest, current, state, installId))
    return waiting;

  if (isReparseTouched(layout.versionDir(version), win32_)) {
    return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "collision=unsupportedType");
  }

  // The ratchet is recorded before any payload byte arrives, and stays whatever happens next.
  try {
    store_.writeState(advanceRatchet(current, manifest, state));
  } catch (...) {
    return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:ratchet");
  }
  VARNEL2_CRASH_POINT("ratchet-written");

  const Collision collision = _classifyCollision(layout, version);
  bool placed = false;  // a cut run left the whole version in place: only its pointer is missing
  switch (collision.kind) {
    case CollisionKind::verifiedOrphan:
      placed = true;
      lastFetch_ = FetchSummary{false, 0, manifest.sizeBytes, std::nullopt, true};
      break;
    case CollisionKind::unsupported:
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "collision=unsupportedType");
    case CollisionKind::moveAside:
      if (std::optional<std::string> failed = _moveAside(layout, version, *collision.path)) {
        return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, *failed);
      }
      break;
    case CollisionKind::absent: break;
  }

  if (!placed) {
    const std::optional<FileList> listed = _fileList(*fetched.bytes, manifest);
    if (std::optional<UpdateCode> failed =
            _downloadAndPlace(manifest, layout, version, listed, current))
      return failed;
  }
  if (std::optional<UpdateCode> failed = _commit(layout, manifest.version, current, apply))
    return failed;
  // The one line of an update that went through: what it cost the network against the payload.
  (void)_log(UpdateCode::updateInstalled, current.toString(), version,
             lastFetch_ ? std::optional(describeFetch(*lastFetch_)) : std::nullopt);
  return std::nullopt;
}

std::optional<UpdateCode> LiveUpdateTransaction::_downloadAndPlace(
    const UpdateManifest& manifest, const UpdateLayout& layout, const std::string& version,
    const std::optional<FileList>& listed, const AppVersion& current) {
  const std::string staging = layout.stagingVersionDir(version);
  if (isReparseTouched(staging, win32_)) {
    return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "staging:reparse");
  }
  stagedVersion_ = version;
  bool keepPart = false;  // a cut download's bytes stay for the next attempt
  const auto fail = [&](UpdateCode code, std::optional<std::string> remote,
                        std::optional<std::string> detail) {
    if (!keepPart) _cleanStaging(layout, version);
    return _log(code, std::nullopt, std::move(remote), std::move(detail));
  };

  const std::optional<ResumeBinding> kept =
      partials_ ? _keptPartial(layout, manifest, version) : std::nullopt;
  // Entries staged from this very list by a cut run stay for the stager to hash again.
  const bool keptList =
      listed && readKeptFileList(fs_, staging) == std::optional(deltaBindingFor(*listed, manifest));
  if (!kept && !keptList) _cleanStaging(layout, version);
  if (!kept && keptList) tidyKeptPartial(fs_, staging);
  try {
    fs_.createDirectoryIfAbsent(staging);
  } catch (...) {
    return fail(UpdateCode::ioFailed, std::nullopt, "staging:mkdir");
  }
  VARNEL2_CRASH_POINT("staging-created");

  const std::string unpacked = joinWindowsPath(staging, kUnpackedName);
  lastFetch_ = FetchSummary{false, 0, manifest.sizeBytes, std::nullopt};
  // A tree built from the signed list is checked file by file against it (net/delta_stage.h):
  // there is no archive, and no archive digest, to check.
  if (!listed || !_stageFromFileList(*listed, manifest, layout, unpacked, current)) {
    if (std::optional<Failure> failed = _downloadWhole(manifest, staging, kept, keepPart))
      return fail(failed->code, std::move(failed->remote), std::move(failed->detail));
  }

  if (!_payloadSane(unpacked, version))
    return fail(UpdateCode::payloadInvalid, std::nullopt, "layout");

  if (std::optional<std::string> failed = _renameWithRetry(unpacked, layout.versionDir(version))) {
    return fail(UpdateCode::ioFailed, std::nullopt, *failed);
  }
  VARNEL2_CRASH_POINT("version-committed");
  return std::nullopt;
}

std::optional<LiveUpdateTransaction::Failure> LiveUpdateTransaction::_downloadWhole(
    const UpdateManifest& manifest, const std::string& staging,
    const std::optional<ResumeBinding>& kept, bool& keepPart) {
  const std::string partPath = joinWindowsPath(staging, kPartialPayloadName);
  const std::string zipPath = joinWindowsPath(staging, kPayloadName);
  const std::string unpacked = joinWindowsPath(staging, kUnpackedName);
  if (partials_) {
    const ResumableResult download = _downloadResumable(manifest, staging, kept);
    if (!download.result.ok) {
      keepPart = download.keepPart;
      return Failure{download.result.code.value_or(UpdateCode::ioFailed),
                     std::to_string(download.result.bytesWritten), download.result.detail};
    }
    lastFetch_->networkBytes += download.result.bytesWritten;
    VARNEL2_CRASH_POINT("download-complete");
  } else {
    std::unique_ptr<PayloadSink> sink;
    try {
      sink = sinkFactory_(partPath);
      if (!sink) throw UpdaterFsError("no payload sink");
    } catch (...) {
      return Failure{UpdateCode::ioFailed, std::nullopt, "staging:sink"};
    }
    const DownloadResult download = downloadPayload(
        transport_, _payloadUrl(manifest), manifest.sizeBytes, *sink,
        [this](const std::string& url) { return _guard(url); }, downloadLimits_);
    if (!download.ok) {
      sink.reset();  // the file is closed before its directory goes
      return Failure{download.code.value_or(UpdateCode::ioFailed),
                     std::to_string(download.bytesWritten), download.detail};
    }
    lastFetch_->networkBytes += download.bytesWritten;
    VARNEL2_CRASH_POINT("download-complete");
  }

  try {
    fs_.renameEntity(partPath, zipPath);
  } catch (...) {
    return Failure{UpdateCode::ioFailed, std::nullopt, "staging:rename"};
  }
  VARNEL2_CRASH_POINT("payload-renamed");

  const std::optional<std::string> digest = sha256File_(zipPath, kDigestChunkBytes);
  // A payload that cannot be read back is a disk failure, not a wrong digest.
  if (!digest) throw UpdaterFsError("payload digest: the downloaded archive cannot be read");
  if (*digest != manifest.sha256) return Failure{UpdateCode::hashMismatch, std::nullopt, "sha"};
  VARNEL2_CRASH_POINT("digest-checked");

  const ExtractOutcome extracted = extract_(zipPath, unpacked, manifest.sha256, win32_);
  if (!extracted.ok) {
    return Failure{extracted.code.value_or(UpdateCode::ioFailed), std::nullopt, extracted.detail};
  }
  VARNEL2_CRASH_POINT("extract-done");

  return std::nullopt;
}

ResumableResult LiveUpdateTransaction::_downloadResumable(
    const UpdateManifest& manifest, const std::string& staging,
    const std::optional<ResumeBinding>& kept) {
  const std::string partPath = joinWindowsPath(staging, kPartialPayloadName);
  const std::string bindingPath = joinWindowsPath(staging, kResumeBindingName);
  std::unique_ptr<PartialPayload> part;
  std::int64_t held = 0;
  try {
    part = partials_(partPath);
    if (!part) throw UpdaterFsError("no partial payload");
    held = part->size();
  } catch (...) {
    return {DownloadResult::fail(UpdateCode::ioFailed, "staging:sink", 0), false};
  }
  // The part is bound to the address it came from: a part fetched before a mirror was set (or
  // from another mirror) is not continued from a server whose validators may differ.
  const std::string url = _payloadUrl(manifest);
  const ResumePlan plan = planResume(kept, held, url, manifest.sha256, manifest.sizeBytes);
  const ResumableDownload download{
      url, manifest.sizeBytes, plan.validator,
      [&](const std::optional<std::string>& validator) {
        if (!validator) {
          fs_.deleteEntity(bindingPath);
          return;
        }
        fs_.writeAtomic(bindingPath, writeResumeBinding(ResumeBinding{
                                         url, manifest.sha256, manifest.sizeBytes, *validator}));
      },
      pause_};
  return downloadResumable(
      transport_, download, *part, [this](const std::string& url) { return _guard(url); },
      downloadLimits_);
}

std::optional<ResumeBinding> LiveUpdateTransaction::_keptPartial(
    const UpdateLayout& layout, const UpdateManifest& manifest,
    const std::string& version) noexcept {
  // At most one part is kept: those of other versions go first.
  std::vector<std::string> names;
  try {
    std::unique_ptr<NameCursor> cursor = fs_.childNames(layout.stagingDir());
    while (std::optional<std::string> name = cursor->next()) names.push_back(std::move(*name));
  } catch (...) {
  }
  for (const std::string& name : names) {
    if (name != version && AppVersion::isCanonical(name)) _cleanStaging(layout, name);
  }
  const std::string dir = layout.stagingVersionDir(version);
  const std::optional<ResumeBinding> binding = readKeptPartial(fs_, dir);
  if (!binding || !binding->names(_payloadUrl(manifest), manifest.sha256, manifest.sizeBytes))
    return std::nullopt;
  tidyKeptPartial(fs_, dir);
  return binding;
}

std::optional<UpdateCode> LiveUpdateTransaction::_applyRevocation(const AppVersion& current) {
  const std::optional<RevocationRecord> kept = readRevocationRecord(fs_, store_.layout());
  std::optional<RevocationLoadResult> loaded;
  const UrlGuardResult guard = checkUpdateUrl(endpoints_.revocationUrl, endpoints_.channelUrl);
  if (!guard.ok) {
    (void)_log(UpdateCode::urlRefused, std::nullopt, endpoints_.revocationUrl,
               "revocation:" + *guard.reason);
  } else {
    // A list that cannot be fetched is no reason to log, unless a sealed one was accepted before
    // (the standing below says so).
    ManifestFetchResult fetched;
    try {
      fetched = fetchManifest(
          transport_, endpoints_.revocationUrl,
          [this](const std::string& url) { return _guard(url); }, defaultDocumentHeaders(),
          kRevocationMaxBytes, fetchLimits_);
    } catch (...) {
    }
    if (fetched.bytes) loaded = loadRevocation(bytesToText(*fetched.bytes), documentTrust_);
  }

  const RevocationStanding standing = judgeRevocation(kept, loaded);
  revoked_ = standing.revoked;
  if (standing.hold) {
    return _log(UpdateCode::revocationMalformed, std::nullopt, std::nullopt,
                "held:" + standing.refusal.value_or("unavailable"));
  }
  if (loaded && standing.refusal)
    (void)_log(UpdateCode::revocationMalformed, std::nullopt, std::nullopt, standing.refusal);
  if (!standing.fresh) return std::nullopt;
  if (standing.record) {
    try {
      writeRevocationRecord(fs_, store_.layout(), *standing.record);
    } catch (...) {
      // A list that cannot be remembered is not followed: an older one could be replayed.
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:revocation");
    }
  }
  if (loaded->sealed) _noteSealed();

  std::optional<CurrentPointer> pointer;
  try {
    const PointerSnapshot snapshot = store_.readPointer();
    if (snapshot.pointer) pointer = store_.reconcile(*snapshot.pointer);
  } catch (...) {
    pointer.reset();
  }

  const RevocationDecision decision = decideRevocation(current, pointer, *standing.fresh);
  if (const RevocationStuck* stuck = std::get_if<RevocationStuck>(&decision)) {
    _quarantine(stuck->version);
    return _log(UpdateCode::revocationStuck, current.toString());
  }
  if (const RevocationRollback* rollback = std::get_if<RevocationRollback>(&decision)) {
    try {
      store_.writePointer(CurrentPointer::of(rollback->target, std::nullopt));
    } catch (...) {
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "revocation:pointer");
    }
    _quarantine(rollback->revoked);
    return _log(UpdateCode::revocationRolledBack, current.toString(), rollback->target.toString());
  }
  return std::nullopt;
}

std::optional<UpdateCode> LiveUpdateTransaction::_establishTrust(const AppVersion& current,
                                                                 UpdaterState& state) {
  trust_ = trustStore_.read();
  // Records kept before the digest was learn it from the key document they trust.
  if (trust_.keysKnown && trust_.keys.generation > 0 && !trust_.record.keySetSha256) {
    trust_.record.keySetSha256 = keySetDigest(trust_.keys);
    try {
      trustStore_.write(trust_.record, std::nullopt);
    } catch (...) {
    }
  }
  if (endpoints_.keysUrl.empty()) return std::nullopt;
  const UrlGuardResult guard = checkUpdateUrl(endpoints_.keysUrl, endpoints_.channelUrl);
  if (!guard.ok) {
    (void)_log(UpdateCode::urlRefused, std::nullopt, endpoints_.keysUrl, "keys:" + *guard.reason);
    return std::nullopt;
  }
  // No key document (a server that never rotated) leaves the keys as they are, without a word.
  ManifestFetchResult fetched;
  try {
    fetched = fetchManifest(
        transport_, endpoints_.keysUrl, [this](const std::string& url) { return _guard(url); },
        defaultDocumentHeaders(), kMaxKeyChainBodyUnits, fetchLimits_);
  } catch (...) {
    return std::nullopt;
  }
  if (!fetched.bytes) return std::nullopt;

  const std::string text = bytesToText(*fetched.bytes);
  const KeyAdoption adoption =
      adoptKeyChain(trust_.keys, text, trustStore_.root(), trust_.record.keySetSha256);
  if (adoption.refusal) {
    (void)_log(UpdateCode::sigFail, std::nullopt, endpoints_.keysUrl, "keys:" + *adoption.refusal);
    return std::nullopt;
  }
  if (!adoption.advanced) return std::nullopt;

  // Keys that only came back (the kept key document was lost) move nothing. The rebased state
  // is written before the new generation is recorded: a run that fails in between rebases again.
  if (adoption.trusted.generation > trust_.record.keyGeneration) {
    const UpdaterState rebased = rebaseRatchets(current, state, adoption.trusted.issuedAt);
    if (!(rebased == state)) {
      try {
        store_.writeState(rebased);
      } catch (...) {
        return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:keyRotation");
      }
      state = rebased;
    }
    // Plans and lists the retired keys signed no longer hold the new keys' documents back.
    try {
      if (const auto reset = rebasedRolloutRecord(readRolloutRecord(fs_, store_.layout()),
                                                  adoption.trusted.issuedAt))
        writeRolloutRecord(fs_, store_.layout(), *reset);
      if (const auto rebased = rebasedRevocationRecord(readRevocationRecord(fs_, store_.layout()),
                                                       adoption.trusted.issuedAt))
        writeRevocationRecord(fs_, store_.layout(), *rebased);
    } catch (...) {
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:keyRotation");
    }
  }
  trust_.keys = adoption.trusted;
  trust_.keysKnown = true;
  trust_.record.keyGeneration = adoption.trusted.generation;
  trust_.record.keySetSha256 = keySetDigest(adoption.trusted);
  try {
    trustStore_.write(trust_.record, text);
  } catch (...) {
    // Kept for this run; the next one fetches the key document again.
  }
  return std::nullopt;
}

std::optional<UpdateCode> LiveUpdateTransaction::_awaitRollout(
    const std::vector<std::uint8_t>& channel, const UpdateManifest& manifest,
    const AppVersion& current, const UpdaterState& state,
    const std::optional<std::string>& installId) {
  // From here on time is not taken to be earlier than this publication either: a clock running
  // behind does not hold back a plan's first stage (every release command writes one).
  if (manifest.publishedAt > state.highestSeenPublishedAt) {
    UpdaterState raised = state;
    raised.highestSeenPublishedAt = manifest.publishedAt;
    try {
      store_.writeState(raised);
    } catch (...) {
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:ratchet");
    }
  }
  const std::optional<json::Value> root = json::parse(bytesToText(channel));
  if (!root) return std::nullopt;  // it parsed a moment ago; the manifest decides alone
  const RolloutGate gate = gateRollout(
      loadRolloutPlan(*root, manifest, trust_.keys), manifest,
      readRolloutRecord(fs_, store_.layout()), installId, rolloutRing_,
      std::max(documentTrust_.now, manifest.publishedAt), current < manifest.minSupportedVersion);
  if (gate.record) {
    try {
      writeRolloutRecord(fs_, store_.layout(), *gate.record);
    } catch (...) {
      // A plan that cannot be remembered is not followed: a replayed older one could undo it.
      return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "state:rollout");
    }
  }
  if (gate.proceed) return std::nullopt;
  return _log(*gate.code, current.toString(), manifest.version.toString(), gate.detail);
}

std::optional<FileList> LiveUpdateTransaction::_fileList(const std::vector<std::uint8_t>& channel,
                                                         const UpdateManifest& manifest) {
  if (!fileListStager_) return std::nullopt;
  const std::optional<json::Value> root = json::parse(bytesToText(channel));
  if (!root) return std::nullopt;
  FileListLoad load = loadFileList(*root, manifest, trust_.keys);
  if (load.kind == FileListLoad::Kind::refused) {
    // The manifest verified on its own: the whole payload is fetched, as without a list.
    (void)_log(load.malformed ? UpdateCode::manifestMalformed : UpdateCode::sigFail, std::nullopt,
               manifest.version.toString(), load.detail);
  }
  return std::move(load.list);
}

bool LiveUpdateTransaction::_stageFromFileList(const FileList& list, const UpdateManifest& manifest,
                                               const UpdateLayout& layout,
                                               const std::string& unpacked,
                                               const AppVersion& current) {
  const DeltaStageResult staged = fileListStager_(
      {list, manifest, _payloadUrl(manifest), unpacked, _heldVersionDirs(layout, current),
       joinWindowsPath(layout.stagingVersionDir(manifest.version.toString()), kDeltaBindingName)});
  lastFetch_->networkBytes = staged.networkBytes;
  if (staged.staged) {
    lastFetch_->fromFileList = true;
    VARNEL2_CRASH_POINT("files-staged");
    return true;
  }
  lastFetch_->fallback = staged.fallback;
  try {
    fs_.deleteEntity(unpacked, true);
  } catch (...) {
    // What stays holds only files the stager checked against the list (it deletes any file that
    // failed), each of which the whole payload's extraction writes again.
  }
  VARNEL2_CRASH_POINT("files-fallback");
  return false;
}

std::vector<std::string> LiveUpdateTransaction::_heldVersionDirs(const UpdateLayout& layout,
                                                                 const AppVersion& current) {
  // The running version first (it started, so it is whole), then every other complete version,
  // newest first: a file the running version changed may still be in the one before. Which folder
  // a file comes from only orders the candidates; the copy counts only once its bytes hash right.
  std::vector<std::string> dirs{layout.versionDir(current.toString())};
  try {
    for (const std::string& name :
         boundedCandidateScan(fs_, layout, {}, current.toString()).allCandidates()) {
      const std::string dir = layout.versionDir(name);
      if (!isReparseTouched(dir, win32_)) dirs.push_back(dir);
    }
  } catch (...) {
    // The running version alone still serves.
  }
  return dirs;
}

std::string LiveUpdateTransaction::describeFetch(const FetchSummary& fetch) {
  std::string text = std::string("fetched=") +
                     (fetch.earlier        ? "earlier"
                      : fetch.fromFileList ? "files"
                                           : "whole") +
                     " network=" + std::to_string(fetch.networkBytes) +
                     " payload=" + std::to_string(fetch.payloadBytes);
  if (fetch.fallback) text += " files=" + *fetch.fallback;
  return text;
}

void LiveUpdateTransaction::_noteSealed() noexcept {
  if (trust_.record.sealRequired) return;
  trust_.record.sealRequired = true;
  try {
    trustStore_.write(trust_.record, std::nullopt);
  } catch (...) {
  }
}

void LiveUpdateTransaction::_quarantine(const AppVersion& version) noexcept {
  try {
    const StateSnapshot snapshot = store_.readState();
    if (snapshot.state) store_.writeState(snapshot.state->withFailedVersion(version));
  } catch (...) {
  }
}

Collision LiveUpdateTransaction::_classifyCollision(const UpdateLayout& layout,
                                                    const std::string& version) {
  return classifyCollision(fs_, layout, version);
}

std::optional<std::string> LiveUpdateTransaction::_moveAside(const UpdateLayout& layout,
                                                             const std::string& version,
                                                             const std::string& path) {
  return moveAside(fs_, layout, version, path, uniqueName_);
}

void LiveUpdateTransaction::_cleanStaging(const UpdateLayout& layout,
                                          const std::string& version) noexcept {
  try {
    const std::string dir = layout.stagingVersionDir(version);
    if (!isDeletionAllowed(layout.installRoot, dir) || isReparseTouched(dir, win32_)) return;
    if (fs_.kindOf(dir) == FsEntryKind::absent) return;
    fs_.deleteEntity(dir, true);
  } catch (...) {
  }
}

bool LiveUpdateTransaction::_payloadSane(const std::string& unpacked, const std::string& version) {
  try {
    return fs_.kindOf(joinWindowsPath(unpacked, "varnel2.exe")) == FsEntryKind::file &&
           fs_.kindOf(joinWindowsPath(unpacked, kLauncherExeName)) == FsEntryKind::file &&
           versionJsonNames(fs_, joinWindowsPath(unpacked, "version.json"), version);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> LiveUpdateTransaction::_renameWithRetry(const std::string& from,
                                                                   const std::string& to) {
  // A scanner or indexer may hold the fresh tree for a second or two: try again after a pause.
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      fs_.renameEntity(from, to);
      return std::nullopt;
    } catch (...) {
    }
    if (attempt >= kRetryPauses.size()) return "commit:rename";
    pause_(kRetryPauses[attempt]);
  }
}

std::optional<UpdateCode> LiveUpdateTransaction::_commit(const UpdateLayout& layout,
                                                         const AppVersion& version,
                                                         const AppVersion& current,
                                                         const ApplyUpdate& apply) {
  const std::string name = version.toString();
  try {
    store_.writePointer(CurrentPointer::of(version, current));
  } catch (...) {
    _cleanStaging(layout, name);
    return _log(UpdateCode::ioFailed, std::nullopt, std::nullopt, "commit:pointer");
  }
  VARNEL2_CRASH_POINT("pointer-written");
  if (apply.clearsFailedVersions) {
    try {
      const StateSnapshot snapshot = store_.readState();
      if (snapshot.state) {
        // Versions the list revokes stay quarantined, so none of them becomes a fall-back.
        UpdaterState cleared = snapshot.state->withFailedVersionsCleared();
        for (const AppVersion& failed : snapshot.state->failedVersions) {
          if (std::find(revoked_.begin(), revoked_.end(), failed) != revoked_.end()) {
            cleared = cleared.withFailedVersion(failed);
          }
        }
        store_.writeState(cleared);
      }
      VARNEL2_CRASH_POINT("failed-versions-cleared");
    } catch (...) {
    }
  }
  _cleanStaging(layout, name);
  _pruneRetiredVersions(layout, name, current.toString());
  return std::nullopt;
}

void LiveUpdateTransaction::_pruneRetiredVersions(const UpdateLayout& layout,
                                                  const std::string& keepNew,
                                                  const std::string& keepCurrent) {
  pruneRetiredVersions(fs_, win32_, layout, keepNew, keepCurrent, {uniqueName_, pause_});
}

UpdateCode LiveUpdateTransaction::_log(UpdateCode code, std::optional<std::string> local,
                                       std::optional<std::string> remote,
                                       std::optional<std::string> detail) {
  log_.write(code, LogFields{std::move(local), std::move(remote), std::move(detail)});
  return code;
}

std::string LiveUpdateTransaction::_payloadUrl(const UpdateManifest& manifest) const {
  return endpoints_.mirrorBaseUrl ? payloadUrlOnMirror(manifest.url, *endpoints_.mirrorBaseUrl)
                                  : manifest.url;
}

bool LiveUpdateTransaction::_guard(const std::string& url) const {
  return checkUpdateUrl(url, endpoints_.channelUrl).ok;
}

}  // namespace varnel2::launcher
