/*
 * Implements the varnel2-publish command line. runPublisher finds the first argument in a command
 * table, parses the remaining arguments against that command's accepted options and flags, and
 * runs it. Each command reads its inputs and builds or signs anew a launcher document: a payload
 * archive, a channel manifest with an optional rollout plan and file list, a revocation list, or a
 * key document. It checks the result the way the launcher would and writes it through
 * writeOutputFile. Usage mistakes throw UsageError and are printed with the usage text. Other
 * failures throw CommandError or any std::exception and are printed alone. Both cases return
 * kExitError.
 */
#include "publish_cli.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/app_version.h"
#include "base/base64.h"
#include "base/build_identity.h"
#include "base/launcher_release.h"
#include "base/launcher_json.h"
#include "base/text_utf.h"
#include "base/update_paths.h"
#include "net/update_http.h"
#include "ed25519_sign.h"
#include "file_list_document.h"
#include "key_file.h"
#include "output_file.h"
#include "payload_pack.h"
#include "publish_time.h"
#include "signed_documents.h"
#include "trust/document_seal.h"
#include "trust/key_chain.h"
#include "trust/rollout_plan.h"
#include "trust/sha256.h"
#include "trust/signed_document.h"
#include "trust/update_manifest.h"
#include "trust/update_revocation.h"
#include "zip_entry_reader.h"

namespace varnel2::publish {
namespace {

constexpr std::string_view kUsage =
    "usage: varnel2-publish COMMAND [OPTIONS]\n"
    "  keygen --out KEY\n"
    "      create a private key file (owner-only) and print its public key\n"
    "  public-key --key KEY\n"
    "      print the public key of a private key file\n"
    "  pack --version V --from DIR --out payload.zip\n"
    "      archive a version directory as a payload; prints its sha256 and size\n"
    "  manifest --key KEY --version V --url URL --zip payload.zip --min-supported V\n"
    "           --published-at T --out channel.json [--channel-url URL] [--allow-future-time]\n"
    "           [--rollout STAGES] [--no-file-list] [SEAL]\n"
    "      write the signed channel manifest for a payload archive with its signed file list\n"
    "      (launchers fetch only the files they lack; --no-file-list leaves it out, and launchers\n"
    "      download the whole payload); --rollout stages its release\n"
    "  revoke --key KEY --issued-at T --out revocation.json [--allow-future-time] [SEAL] [V...]\n"
    "      write the signed revocation list of the given versions\n"
    "  refresh --key KEY --channel channel.json --revocation revocation.json --out DIR\n"
    "          [--keys keys.json] [SEAL]\n"
    "      sign the current channel manifest and revocation list again, published now, into DIR\n"
    "      (made if absent; a rollout plan goes with the manifest unchanged, signed anew)\n"
    "  rollout --key KEY --channel channel.json (--halt | --resume [--rollout STAGES] | --urgent)\n"
    "          --out channel.json [--keys keys.json] [--key-generation N --seal-key KEY...]\n"
    "      sign the next rollout plan of the current release: held at its current share, going on\n"
    "      (with new stages if given), or urgent (offered to all at once)\n"
    "  keys --public-key B64 [--chain keys.json] --previous-key KEY... --new-key KEY...\n"
    "       [--threshold N] --issued-at T --out keys.json [--allow-future-time]\n"
    "      write the key document with the next key generation\n"
    "  verify --public-key B64 [--keys keys.json] [--kind manifest|revocation]\n"
    "         [--channel-url URL] [--ignore-expiry] FILE\n"
    "      check a manifest or revocation list as the launcher does; prints the code and detail\n"
    "  identity LAUNCHER.exe\n"
    "      print the update server and release key a launcher was built for, and its release\n"
    "SEAL: [--expires-in DAYS] [--key-generation N] [--seal-key KEY...]: the document expires\n"
    "DAYS after it was signed (default 30); --key signs it for launchers that predate the seal "
    "and\n"
    "the --seal-key keys (default --key, generation 0) of generation N seal it (and sign its\n"
    "rollout plan). A document that would be expired when written is refused (manifest and\n"
    "revoke write it with --allow-expired, to test launchers). --keys: the key document, to\n"
    "check a plan an earlier generation signed before it is signed anew.\n"
    "STAGES: HOURSh:PERCENT% after publication, comma-separated, e.g. 0h:5%,24h:25%,72h:100%.\n"
    "Times T are seconds since 1970-01-01T00:00:00Z (or \"now\"); more than 10 minutes ahead of "
    "the\n"
    "clock only with --allow-future-time. Versions are major.minor.patch.\n"
    "Exit codes: 0 done, 1 verify found the document refused, 2 bad input or failure.\n";

// A command's options (--name value) and its remaining arguments.
struct Arguments {
  // These options take exactly one value, and giving one twice is a usage error.
  std::map<std::string, std::string> options;
  std::map<std::string, std::vector<std::string>> lists;  // options that may be given repeatedly
  std::set<std::string> flags;                            // options without a value
  std::vector<std::string> positional;
};

// Only these options may repeat; their values collect in Arguments::lists in the order given.
const std::set<std::string> kRepeatable = {"seal-key", "previous-key", "new-key"};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Arguments parseArguments(const std::vector<std::string>& args, const std::set<std::string>& known,
                         const std::set<std::string>& knownFlags) {
  Arguments parsed;
  // The loop starts at 1 because args[0] is the command name. Any argument not starting with "--"
  // is positional, wherever it appears.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      parsed.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    // Flags are looked up before valued options, so a flag never takes the next argument as its
    // value.
    if (knownFlags.contains(name)) {
      if (!parsed.flags.insert(name).second) throw UsageError("option " + arg + " given twice");
      continue;
    }
    if (!known.contains(name)) throw UsageError("unknown option " + arg);
    if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
    if (kRepeatable.contains(name)) {
      // The value is taken as it stands even if it starts with "--". For example, "--out --halt"
      // sets out to "--halt".
      parsed.lists[name].push_back(args[++i]);
      continue;
    }
    if (!parsed.options.emplace(name, args[++i]).second)
      throw UsageError("option " + arg + " given twice");
  }
  return parsed;
}

const std::string& required(const Arguments& a, const std::string& name) {
  const auto it = a.options.find(name);
  if (it == a.options.end()) throw UsageError("option --" + name + " is required");
  return it->second;
}

void noPositional(const Arguments& a) {
  if (!a.positional.empty()) throw UsageError("unexpected argument " + a.positional.front());
}

// A failed step: the message is shown and nothing further is written.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void check(const std::optional<std::string>& failure) {
  // This turns a helper's optional failure message into a CommandError, ending the command before
  // anything further is written.
  if (failure) throw CommandError(*failure);
}

PrivateKey loadKey(const Arguments& a) {
  PrivateKey key;
  // readPrivateKeyFile applies the owner-only and format checks; any refusal ends the command with
  // its message.
  check(readPrivateKeyFile(pathFromUtf8(required(a, "key")), key));
  return key;
}

std::string publicKeyText(const PrivateKey& key) {
  // This is the base64 of the key derived from the private key, the text form used for
  // --public-key and key sets.
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) throw CommandError("the public key could not be derived from the private key");
  return launcher::encodeBase64(*publicKey);
}

launcher::AppVersion versionOption(const Arguments& a, const std::string& name) {
  const std::string& text = required(a, name);
  const auto version = launcher::AppVersion::parse(text);
  if (!version) {
    throw UsageError("--" + name + " " + text +
                     " is not a canonical version (major.minor.patch, no leading zeros)");
  }
  return *version;
}

std::int64_t timeOption(const Arguments& a, const std::string& name) {
  const std::string& text = required(a, name);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (text == "now") return now;
  // At most 10 digits keeps stoll far from overflow. A sign, a space or an 11-digit text is
  // refused before parsing, and a larger value is refused against kMaxDocumentTime. "now" returns
  // early and skips the future-time check.
  const bool digits =
      !text.empty() && text.size() <= 10 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoll(text) > launcher::kMaxDocumentTime) {
    throw UsageError("--" + name + " " + text + " is not a time in seconds from 0 to " +
                     std::to_string(launcher::kMaxDocumentTime));
  }
  const std::int64_t time = std::stoll(text);
  // Unless --allow-future-time is given, futureTimeRefusal decides whether the time lies too far
  // ahead of the clock.
  if (!a.flags.contains("allow-future-time")) check(futureTimeRefusal(name, time, now));
  return time;
}

std::int64_t integerOption(const Arguments& a, const std::string& name, std::int64_t fallback,
                           std::int64_t low, std::int64_t high) {
  const auto it = a.options.find(name);
  // The fallback is returned unchecked, as when keys defaults --threshold to the number of new
  // keys.
  if (it == a.options.end()) return fallback;
  const std::string& text = it->second;
  // At most 9 digits keeps stoll in range. For example, --expires-in 0 is refused by the low bound
  // of 1, and --key-generation 1000001 by the high bound.
  const bool digits =
      !text.empty() && text.size() <= 9 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoll(text) < low || std::stoll(text) > high)
    throw UsageError("--" + name + " " + text + " is not a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high));
  return std::stoll(text);
}

std::vector<PrivateKey> loadKeyList(const Arguments& a, const std::string& name) {
  std::vector<PrivateKey> keys;
  const auto it = a.lists.find(name);
  if (it == a.lists.end()) return keys;
  // Each file goes through the full key file checks; the first refusal ends the command.
  for (const std::string& path : it->second) {
    PrivateKey key;
    check(readPrivateKeyFile(pathFromUtf8(path), key));
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<const PrivateKey*> pointersTo(const std::vector<PrivateKey>& keys) {
  // The pointers point into `keys` and stay valid only while that vector lives unchanged. This is
  // why sealOptions fills a vector owned by its caller.
  std::vector<const PrivateKey*> out;
  for (const PrivateKey& key : keys) out.push_back(&key);
  return out;
}

constexpr std::int64_t kDefaultExpiryDays = 30;
constexpr std::int64_t kMaxExpiryDays = 3650;

// The seal options: the keys (kept alive by `sealKeys`), generation and expiry of a document
// signed at signedAt.
std::int64_t nowSeconds() {
  // Seconds since the Unix epoch by the system clock.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// keptExpiry: the expiry of a document that is sealed again as it is (rollout), else --expires-in
// days after signedAt.
SealSpec sealOptions(const Arguments& a, const PrivateKey& firstKey,
                     std::vector<PrivateKey>& sealKeys, std::int64_t signedAt,
                     std::optional<std::int64_t> keptExpiry = std::nullopt) {
  SealSpec seal;
  // --key-generation may be 0 to 1000000 and defaults to 0.
  seal.keyGeneration = integerOption(a, "key-generation", 0, 0, 1'000'000);
  // The keys are loaded into the caller's vector, so the pointers kept in seal.keys stay valid
  // after this returns.
  sealKeys = loadKeyList(a, "seal-key");
  // Without --seal-key, the --key key seals on its own; that is accepted only at generation 0.
  seal.keys = sealKeys.empty() ? std::vector<const PrivateKey*>{&firstKey} : pointersTo(sealKeys);
  if (sealKeys.empty() && seal.keyGeneration != 0)
    throw UsageError("--key-generation " + std::to_string(seal.keyGeneration) +
                     " needs the --seal-key keys of that generation");
  const std::int64_t days = integerOption(a, "expires-in", kDefaultExpiryDays, 1, kMaxExpiryDays);
  // A kept expiry is used as it is. Otherwise the expiry is signedAt plus the days: with signedAt
  // 1700000000 and the default 30 days it is 1700000000 + 2592000 = 1702592000, capped at
  // kMaxDocumentTime.
  seal.expiresAt =
      keptExpiry.value_or(std::min(signedAt + days * 86400, launcher::kMaxDocumentTime));
  // Every launcher that knows the seal would refuse it at once (EXPIRED as the channel's
  // expiry, "expiresAt:expired" in the log), as if the server had frozen.
  if (!a.flags.contains("allow-expired") &&
      seal.expiresAt + launcher::kExpirySkewSeconds < nowSeconds())
    throw CommandError("the document would be expired when written: signed at " +
                       std::to_string(signedAt) + ", it expires at " +
                       std::to_string(seal.expiresAt) +
                       ", before now; sign it with a later time (or run refresh) or a longer "
                       "--expires-in (--allow-expired writes it anyway, to test launchers)");
  return seal;
}

std::string channelUrl(const Arguments& a) {
  const auto it = a.options.find("channel-url");
  return it == a.options.end() ? launcher::buildChannelUrl() : it->second;
}

void write(const Arguments& a, std::string_view bytes) {
  check(writeOutputFile(pathFromUtf8(required(a, "out")), bytes, OutputAccess::shared,
                        OutputReplace::allowed));
}

int keygen(const Arguments& a, std::ostream& out) {
  // No positional arguments are accepted here.
  noPositional(a);
  const PrivateKey key = PrivateKey::generate();
  // The public key is derived before the file is written, so a key whose public key cannot be
  // derived is never saved.
  const std::string publicKey = publicKeyText(key);
  check(writePrivateKeyFile(pathFromUtf8(required(a, "out")), key));
  // The public key is printed only after the key file exists, with nothing printed when the write
  // was refused.
  out << publicKey << "\n";
  return kExitOk;
}

int printPublicKey(const Arguments& a, std::ostream& out) {
  noPositional(a);
  out << publicKeyText(loadKey(a)) << "\n";
  return kExitOk;
}

int pack(const Arguments& a, std::ostream& out) {
  noPositional(a);
  const launcher::AppVersion version = versionOption(a, "version");
  // All packing checks run inside packVersionDirectory; the archive is written only when it
  // returns a payload.
  PackResult packed = packVersionDirectory(pathFromUtf8(required(a, "from")), version);
  if (packed.error) throw CommandError(*packed.error);
  const PackedPayload& payload = *packed.payload;
  write(a, std::string_view(reinterpret_cast<const char*>(payload.archive.data()),
                            payload.archive.size()));
  out << "sha256 " << payload.sha256 << "\nsizeBytes " << payload.archive.size() << "\n";
  return kExitOk;
}

std::vector<launcher::RolloutStage> stagesOption(const Arguments& a) {
  // The stage text is parsed by the launcher's own parser, so any stage list it would refuse is
  // refused here too.
  const launcher::StagesParse parsed = launcher::parseRolloutStages(required(a, "rollout"));
  if (parsed.defect) throw UsageError("--rollout: " + *parsed.defect);
  return parsed.stages;
}

// A salt nobody can predict, so no one can pick install ids that come first.
std::string freshSalt() {
  // A newly generated private key's seed serves as the random bytes. Each byte gives two hex
  // digits, high nibble first, so 0x3c becomes "3c" and kRolloutSaltDigits / 2 bytes give the full
  // salt.
  const PrivateKey random = PrivateKey::generate();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string salt;
  for (std::size_t i = 0; i < launcher::kRolloutSaltDigits / 2; ++i) {
    salt += kHex[random.seed()[i] >> 4];
    salt += kHex[random.seed()[i] & 0xF];
  }
  return salt;
}

std::string planLine(const launcher::RolloutPlan& plan) {
  // This is the plan summary printed by manifest, rollout and verify; a halt or urgency appears
  // only when set.
  std::string line = "rollout sequence " + std::to_string(plan.sequence) + " startsAt " +
                     std::to_string(plan.startsAt) + " stages " +
                     launcher::formatRolloutStages(plan.stages);
  if (plan.heldPercent) line += " halted at " + std::to_string(*plan.heldPercent) + "%";
  if (plan.urgent) line += " urgent";
  return line + "\n";
}

// The channel document with `plan` signed by the seal's keys.
std::string withPlan(const std::string& channelText, const launcher::UpdateManifest& manifest,
                     const launcher::RolloutPlan& plan, const SealSpec& seal) {
  // This wraps withRolloutPlan, turning its error into a CommandError so the caller gets plain
  // text.
  const SignedDocument document = withRolloutPlan(channelText, manifest, plan, seal);
  if (document.error) throw CommandError(*document.error);
  return *document.text;
}

int manifest(const Arguments& a, std::ostream& out) {
  noPositional(a);
  launcher::UpdateManifest request;
  // Both versions must be canonical. A version below the minimum is refused further down, before
  // any file is read.
  request.version = versionOption(a, "version");
  request.minSupportedVersion = versionOption(a, "min-supported");
  request.publishedAt = timeOption(a, "published-at");
  request.url = required(a, "url");
  if (request.version < request.minSupportedVersion) {
    throw CommandError(
        "--version is below --min-supported; the launcher would refuse it as MANIFEST_INCOHERENT");
  }
  // The URL is judged by the launcher's own guard against --channel-url, or the built-in channel
  // URL when that is absent.
  const launcher::UrlGuardResult url = launcher::checkUpdateUrl(request.url, channelUrl(a));
  if (!url.ok) {
    throw CommandError("the launcher would refuse the URL " + request.url + " (" +
                       url.reason.value_or("") + "); it must be https below the directory of " +
                       channelUrl(a));
  }
  std::string archive;
  // The archive is read under the launcher's payload cap, so a payload launchers would not
  // download is refused here.
  check(readInputFile(pathFromUtf8(required(a, "zip")), launcher::kMaxPayloadBytes, archive));
  if (archive.empty()) throw CommandError("the payload archive is empty");
  // The launcher installs a payload only when its version.json names the announced version.
  const auto versionJson = readZipEntry(archive, "version.json", kMaxVersionJsonBytes);
  const auto named = versionJson ? versionNamedBy(*versionJson) : std::nullopt;
  if (!named) throw CommandError("the payload archive has no readable version.json");
  if (*named != request.version.toString()) {
    throw CommandError("the payload archive is version " + *named + ", not " +
                       request.version.toString());
  }
  // The hash and size announced in the manifest come from the exact bytes read, which are also
  // what addFileList lists.
  request.sha256 = launcher::sha256Hex(archive);
  request.sizeBytes = static_cast<std::int64_t>(archive.size());

  const PrivateKey key = loadKey(a);
  std::vector<PrivateKey> sealKeys;
  // The seal's expiry counts from publishedAt, not from the clock, so an old --published-at can
  // make the document refused as already expired.
  const SealSpec seal = sealOptions(a, key, sealKeys, request.publishedAt);
  const SignedDocument document = signedManifestDocument(request, key, seal);
  if (document.error) throw CommandError(*document.error);
  std::optional<launcher::RolloutPlan> plan;
  // A new plan is sequence 1, starts at publication and gets a fresh salt and the given stages.
  if (a.options.contains("rollout"))
    plan = launcher::RolloutPlan{1,     request.publishedAt, freshSalt(),
                                 false, std::nullopt,        stagesOption(a)};
  const std::string channel =
      plan ? withPlan(*document.text, request, *plan, seal) : *document.text;
  // The file list is added last, to the document that already carries any plan. With
  // --no-file-list the channel goes out as it is, with that note and 0 entries.
  const ListedChannel listed =
      a.flags.contains("no-file-list")
          ? ListedChannel{channel, "--no-file-list"}
          : addFileList(channel, request, archive, seal, launcher::kManifestMaxBytes);
  write(a, listed.text);
  out << "manifest " << request.version.toString() << " sha256 " << request.sha256 << " sizeBytes "
      << request.sizeBytes << " expiresAt " << seal.expiresAt << "\n";
  if (plan) out << planLine(*plan);
  if (listed.note)
    out << "files none: " << *listed.note << " (launchers download the whole payload)\n";
  else
    out << "files " << listed.entries << " listed\n";
  return kExitOk;
}

int revoke(const Arguments& a, std::ostream& out) {
  // The revoked versions are the positional arguments. None at all gives an empty list, which is
  // still written and signed.
  const std::int64_t issuedAt = timeOption(a, "issued-at");
  std::vector<launcher::AppVersion> versions;
  for (const std::string& text : a.positional) {
    const auto version = launcher::AppVersion::parse(text);
    if (!version)
      throw UsageError(text + " is not a canonical version (major.minor.patch, no leading zeros)");
    versions.push_back(*version);
  }
  // The count is capped at kMaxRevokedVersions before any key is loaded.
  if (versions.size() > launcher::kMaxRevokedVersions) {
    throw CommandError("a revocation list holds at most " +
                       std::to_string(launcher::kMaxRevokedVersions) + " versions");
  }
  const PrivateKey key = loadKey(a);
  std::vector<PrivateKey> sealKeys;
  const SealSpec seal = sealOptions(a, key, sealKeys, issuedAt);
  const SignedDocument document = signedRevocationDocument(issuedAt, versions, key, seal);
  if (document.error) throw CommandError(*document.error);
  write(a, *document.text);
  out << "revocation of " << versions.size() << " version(s) issued at " << issuedAt
      << " expiresAt " << seal.expiresAt << "\n";
  return kExitOk;
}

// The launcher's fetch caps for the two documents.
constexpr std::size_t kManifestFetchCap = 65536;
// The launcher's fetch caps in bytes, used both by verify and for reading a current channel or
// revocation list back.
constexpr std::size_t kRevocationFetchCap = 16384;
constexpr std::size_t kManifestFetchCapBytes = kManifestFetchCap;
constexpr std::size_t kRevocationFetchCapBytes = kRevocationFetchCap;

// The trust verify judges by: the launcher's built-in key, or the newest generation of --keys.
launcher::DocumentTrust verifyTrust(const Arguments& a, const std::string& publicKey) {
  // This starts from the built-in key. With --keys, the chain must verify from it, and the newest
  // link becomes the trust; an empty chain leaves the built-in key.
  launcher::KeySet keys = launcher::builtInKeySet(publicKey);
  if (const auto it = a.options.find("keys"); it != a.options.end()) {
    std::string chain;
    check(readInputFile(pathFromUtf8(it->second), launcher::kMaxKeyChainBodyUnits * 3, chain));
    const launcher::KeyChainResult verified = launcher::verifyKeyChain(chain, keys);
    if (!verified.links)
      throw CommandError("the key document " + it->second +
                         " does not verify from the public key: " + *verified.detail);
    if (!verified.links->empty()) keys = verified.links->back();
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // --ignore-expiry judges as of 1970: every check but the expiry still applies.
  return {keys, false, a.flags.contains("ignore-expiry") ? 0 : now};
}

// The seal line verify prints for a sealed document.
std::string sealLine(const launcher::json::Value& root) {
  // Both members must be present for the document to count as sealed. Their numbers are printed as
  // written in the document.
  const auto generation = root.presentMember("keyGeneration");
  const auto expiresAt = root.presentMember("expiresAt");
  if (!generation || !expiresAt) return "unsealed\n";
  return "sealed keyGeneration " + generation->numberText() + " expiresAt " +
         expiresAt->numberText() + "\n";
}

// A document of the current channel, read back for signing again: it must verify under the
// signing key (expiry aside), so that nothing altered on the server is ever signed anew.
std::string currentDocument(const Arguments& a, const std::string& name, std::size_t cap) {
  std::string bytes;
  // The read is capped at the launcher's fetch cap for that document and decoded with malformed
  // UTF-8 replaced, as the launcher decodes a fetched body. The callers then verify it under
  // --key.
  check(readInputFile(pathFromUtf8(required(a, name)), cap, bytes));
  return launcher::decodeUtf8Replacing(bytes);
}

// The key set of `generation` that a current plan may be signed by: the keys about to sign the
// next one, the built-in key (generation 0, --key), or an earlier generation of --keys, so that
// a plan survives a key rotation.
launcher::KeySet planKeys(const Arguments& a, std::int64_t generation, const SealSpec& seal,
                          const PrivateKey& key) {
  // For the generation about to seal, the set holds the public keys of the --seal-key keys (or of
  // --key alone).
  if (generation == seal.keyGeneration) {
    launcher::KeySet set{seal.keyGeneration, {}, 1, 0};
    for (const PrivateKey* sealKey : seal.keys) set.keys.push_back(publicKeyText(*sealKey));
    return set;
  }
  const launcher::KeySet builtIn = launcher::builtInKeySet(publicKeyText(key));
  // A plan signed by a generation later than the one signing now is refused rather than signed by
  // older keys.
  if (generation > seal.keyGeneration)
    throw CommandError("the rollout plan of --channel is signed by key generation " +
                       std::to_string(generation) + ", later than --key-generation " +
                       std::to_string(seal.keyGeneration));
  // The built-in key's generation needs no key document.
  if (generation == builtIn.generation) return builtIn;
  const auto it = a.options.find("keys");
  if (it == a.options.end())
    throw CommandError("the rollout plan of --channel is signed by key generation " +
                       std::to_string(generation) +
                       "; give the key document with --keys to check it before signing it anew");
  std::string chain;
  check(readInputFile(pathFromUtf8(it->second), launcher::kMaxKeyChainBodyUnits * 3, chain));
  const launcher::KeyChainResult verified = launcher::verifyKeyChain(chain, builtIn);
  if (!verified.links)
    throw CommandError("the key document " + it->second +
                       " does not verify from --key: " + *verified.detail);
  // Links start at generation 1: links->at(0) is generation 1, so generation 3 needs at least
  // three links and uses links->at(2).
  if (static_cast<std::size_t>(generation) > verified.links->size())
    throw CommandError("the key document " + it->second + " does not reach key generation " +
                       std::to_string(generation));
  return verified.links->at(static_cast<std::size_t>(generation - 1));
}

// The plan of a current channel document, verified under the keys of the generation that signed
// it (planKeys); none when it has no plan. It is signed anew by the seal's keys.
std::optional<launcher::RolloutPlan> currentPlan(const Arguments& a, const std::string& channelText,
                                                 const launcher::UpdateManifest& manifest,
                                                 const SealSpec& seal, const PrivateKey& key) {
  // The generation that signed the plan is read from the plan member itself. When it is missing,
  // not an integer, or negative, the plan is judged under the sealing generation.
  const std::optional<launcher::json::Value> root = launcher::json::parse(channelText);
  const launcher::json::Value* member =
      root ? root->presentMember(launcher::kRolloutMember) : nullptr;
  const launcher::json::Value* generation =
      member ? member->presentMember("keyGeneration") : nullptr;
  const std::optional<std::int64_t> signedBy = generation ? generation->asInteger() : std::nullopt;
  const launcher::RolloutLoad load = launcher::loadRolloutPlan(
      *root, manifest,
      signedBy && *signedBy >= 0 ? planKeys(a, *signedBy, seal, key)
                                 : planKeys(a, seal.keyGeneration, seal, key));
  // A plan that is present but fails to verify stops the command. A channel without a plan gives
  // none, and callers decide what that means.
  if (load.kind == launcher::RolloutLoad::Kind::refused)
    throw CommandError("the rollout plan of --channel does not verify under the signing keys: " +
                       load.detail.value_or(""));
  return load.plan;
}

// The next plan of the published release: held at the share it reached, going on, or urgent.
int rollout(const Arguments& a, std::ostream& out) {
  noPositional(a);
  // Exactly one of the three flags must be given; 0 or 2 or more is a usage error.
  const int actions = static_cast<int>(a.flags.contains("halt")) +
                      static_cast<int>(a.flags.contains("resume")) +
                      static_cast<int>(a.flags.contains("urgent"));
  if (actions != 1) throw UsageError("give one of --halt, --resume and --urgent");
  if (a.options.contains("rollout") && !a.flags.contains("resume"))
    throw UsageError("--rollout goes with --resume only");
  const PrivateKey key = loadKey(a);
  const std::string channelText = currentDocument(a, "channel", kManifestFetchCapBytes);
  // The current channel must verify under --key before anything in it is signed anew.
  const launcher::ManifestLoadResult current =
      launcher::loadUpdateManifest(channelText, publicKeyText(key));
  if (!current.manifest)
    throw CommandError("--channel " + required(a, "channel") + " does not verify under --key: " +
                       std::string(launcher::wireName(*current.code)) +
                       (current.detail ? " " + *current.detail : ""));
  // The manifest is sealed again with its own expiry by the keys that sign the plan: after a key
  // rotation the seal of the older generation would be refused with the plan.
  const std::optional<launcher::json::Value> root = launcher::json::parse(channelText);
  // An existing expiresAt is kept as the seal's expiry. When absent, --expires-in counts from the
  // manifest's publishedAt.
  const launcher::json::Value* expiry = root ? root->presentMember("expiresAt") : nullptr;
  std::vector<PrivateKey> sealKeys;
  const SealSpec seal = sealOptions(a, key, sealKeys, current.manifest->publishedAt,
                                    expiry ? expiry->asInteger() : std::nullopt);
  const SignedDocument resealed = signedManifestDocument(*current.manifest, key, seal);
  if (resealed.error) throw CommandError(*resealed.error);
  std::optional<launcher::RolloutPlan> plan =
      currentPlan(a, channelText, *current.manifest, seal, key);
  if (!plan) throw CommandError("--channel has no rollout plan: its release is offered to all");
  // The sequence is checked before it is incremented, so it never passes kMaxRolloutSequence.
  if (plan->sequence >= launcher::kMaxRolloutSequence)
    throw CommandError("the rollout plan has reached its last sequence number");
  ++plan->sequence;
  if (a.flags.contains("halt")) {
    if (plan->heldPercent) throw CommandError("the rollout is already halted");
    if (plan->urgent) throw CommandError("the release is urgent: it was offered to all");
    // The share reached now: every install that may have taken the release stays inside it.
    std::int64_t share = 0;
    // The share is the percent of the last stage in list order whose start time has passed. For
    // example, with stages 0h:5%,24h:25%,72h:100% and the clock 30 hours after startsAt, the 0h
    // and 24h stages have started, so the plan is held at 25. Before the first stage it is held at
    // 0.
    for (const launcher::RolloutStage& stage : plan->stages)
      if (plan->startsAt + stage.afterHours * 3600 <= nowSeconds()) share = stage.percent;
    plan->heldPercent = share;
  } else if (a.flags.contains("resume")) {
    // --resume without a halt is accepted only when new stages are given; it then clears any hold
    // and replaces the stages.
    if (!plan->heldPercent && !a.options.contains("rollout"))
      throw CommandError("the rollout is not halted; give --rollout to change its stages");
    plan->heldPercent.reset();
    if (a.options.contains("rollout")) plan->stages = stagesOption(a);
  } else {
    // An urgent plan carries no hold; urgency and the stages it keeps are signed together.
    plan->heldPercent.reset();
    plan->urgent = true;
  }
  // The file list covers the payload, not the plan: it goes with the channel unchanged.
  write(a, carryFileList(channelText, withPlan(*resealed.text, *current.manifest, *plan, seal),
                         *current.manifest, seal));
  out << planLine(*plan);
  return kExitOk;
}

int refresh(const Arguments& a, std::ostream& out) {
  noPositional(a);
  // Unlike rollout, both documents are signed with fresh seals, and the revocation list is issued
  // at the clock time.
  const PrivateKey key = loadKey(a);
  const std::string publicKey = publicKeyText(key);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();

  // Both current documents must verify under --key, so only what this key signed is ever signed
  // again.
  const std::string channelText = currentDocument(a, "channel", kManifestFetchCapBytes);
  const launcher::ManifestLoadResult current = launcher::loadUpdateManifest(channelText, publicKey);
  if (!current.manifest)
    throw CommandError("--channel " + required(a, "channel") + " does not verify under --key: " +
                       std::string(launcher::wireName(*current.code)) +
                       (current.detail ? " " + *current.detail : ""));
  const std::string revocationText = currentDocument(a, "revocation", kRevocationFetchCapBytes);
  const launcher::RevocationLoadResult revocation =
      launcher::loadRevocation(revocationText, publicKey);
  if (!revocation.revocation)
    throw CommandError("--revocation " + required(a, "revocation") +
                       " does not verify under --key: " + *revocation.detail);

  launcher::UpdateManifest manifest = *current.manifest;
  // Never earlier than what launchers already accepted, or their ratchet would refuse it.
  manifest.publishedAt = std::max(now, manifest.publishedAt);
  // Each document gets its own seal: the manifest's expiry counts from its publishedAt, and the
  // list's from now. Both use the same --expires-in and seal keys.
  std::vector<PrivateKey> manifestSealKeys, revocationSealKeys;
  const SealSpec manifestSeal = sealOptions(a, key, manifestSealKeys, manifest.publishedAt);
  const SealSpec revocationSeal = sealOptions(a, key, revocationSealKeys, now);
  const SignedDocument channel = signedManifestDocument(manifest, key, manifestSeal);
  if (channel.error) throw CommandError(*channel.error);
  // The plan is verified against the manifest as it was read, then signed anew with the refreshed
  // manifest and seal.
  const std::optional<launcher::RolloutPlan> plan =
      currentPlan(a, channelText, *current.manifest, manifestSeal, key);
  // The file list covers the payload, not the publication: it goes with the channel unchanged.
  const std::string channelOut = carryFileList(
      channelText, plan ? withPlan(*channel.text, manifest, *plan, manifestSeal) : *channel.text,
      manifest, manifestSeal);
  // The revoked versions are carried unchanged; only the issue time and the seal change.
  const SignedDocument list =
      signedRevocationDocument(now, revocation.revocation->versions, key, revocationSeal);
  if (list.error) throw CommandError(*list.error);

  const std::filesystem::path dir = pathFromUtf8(required(a, "out"));
  std::error_code made;
  // An existing directory is not an error; only a failure to create a missing one is.
  std::filesystem::create_directories(dir, made);
  if (made) throw CommandError("cannot make --out " + required(a, "out") + ": " + made.message());
  // The channel is written first. When writing the revocation list fails, the new channel.json
  // stays in place.
  check(writeOutputFile(dir / "channel.json", channelOut, OutputAccess::shared,
                        OutputReplace::allowed));
  check(writeOutputFile(dir / "revocation.json", *list.text, OutputAccess::shared,
                        OutputReplace::allowed));
  out << "channel " << manifest.version.toString() << " publishedAt " << manifest.publishedAt
      << " expiresAt " << manifestSeal.expiresAt << "\nrevocation of "
      << revocation.revocation->versions.size() << " version(s) issued at " << now << " expiresAt "
      << revocationSeal.expiresAt << "\n";
  return kExitOk;
}

int keys(const Arguments& a, std::ostream& out) {
  noPositional(a);
  const std::string& builtIn = required(a, "public-key");
  std::optional<std::string> chain;
  if (const auto it = a.options.find("chain"); it != a.options.end()) {
    chain.emplace();
    check(readInputFile(pathFromUtf8(it->second), launcher::kMaxKeyChainBodyUnits * 3, *chain));
  }
  const std::vector<PrivateKey> previous = loadKeyList(a, "previous-key");
  const std::vector<PrivateKey> next = loadKeyList(a, "new-key");
  if (previous.empty()) throw UsageError("option --previous-key is required");
  if (next.empty()) throw UsageError("option --new-key is required");
  // The threshold defaults to the number of new keys. For example, three --new-key files without
  // --threshold give 3. An explicit value must be 1 to kMaxKeysPerSet.
  const std::int64_t threshold =
      integerOption(a, "threshold", static_cast<std::int64_t>(next.size()), 1,
                    static_cast<std::int64_t>(launcher::kMaxKeysPerSet));
  const std::int64_t issuedAt = timeOption(a, "issued-at");
  const SignedDocument document =
      nextKeyDocument(chain, builtIn, pointersTo(previous), pointersTo(next), threshold, issuedAt);
  if (document.error) throw CommandError(*document.error);
  write(a, *document.text);
  // The written document is read back through the launcher's chain check to print the generation
  // and keys it now holds.
  const launcher::KeyChainResult written =
      launcher::verifyKeyChain(*document.text, launcher::builtInKeySet(builtIn));
  out << "key generation " << written.links->back().generation << " of "
      << written.links->back().keys.size() << " key(s), threshold " << threshold << "\n";
  for (const std::string& k : written.links->back().keys) out << "  " << k << "\n";
  return kExitOk;
}

// Whether a document is a revocation list: by --kind, else by the members only a list has.
bool isRevocationList(const Arguments& a, std::string_view text) {
  // --kind decides when given. Otherwise a JSON object without "url" and with "versions" or
  // "issuedAt" is taken as a revocation list, and anything else, including text that does not
  // parse, as a manifest.
  const auto kind = a.options.find("kind");
  if (kind != a.options.end()) {
    if (kind->second != "manifest" && kind->second != "revocation") {
      throw UsageError("--kind must be manifest or revocation");
    }
    return kind->second == "revocation";
  }
  const auto root = launcher::json::parse(text);
  return root && root->asObject() && !root->member("url") &&
         (root->member("versions") || root->member("issuedAt"));
}

int verify(const Arguments& a, std::ostream& out) {
  if (a.positional.size() != 1) throw UsageError("verify needs exactly one FILE");
  const std::string& publicKey = required(a, "public-key");
  std::string bytes;
  // 16 MiB only bounds the read. The launcher's fetch caps are checked on the raw bytes below, so
  // a document that is too big is reported as the launcher would report it.
  check(readInputFile(pathFromUtf8(a.positional.front()), 16 * 1024 * 1024, bytes));
  // The launcher decodes a fetched body with malformed UTF-8 replaced.
  const std::string text = launcher::decodeUtf8Replacing(bytes);

  if (isRevocationList(a, text)) {
    // The size is judged on the bytes as stored, before UTF-8 replacement changes their length.
    if (bytes.size() > kRevocationFetchCap) {
      out << "revocation: larger than " << kRevocationFetchCap
          << " bytes; the launcher does not fetch it\n";
      return kExitRejected;
    }
    const launcher::RevocationLoadResult result =
        launcher::loadRevocation(text, verifyTrust(a, publicKey));
    if (result.detail) {
      out << launcher::wireName(launcher::UpdateCode::revocationMalformed) << " " << *result.detail
          << "\n";
      return kExitRejected;
    }
    out << "OK revocation";
    for (const launcher::AppVersion& v : result.revocation->versions) out << " " << v.toString();
    out << "\n" << sealLine(*launcher::json::parse(text));
    return kExitOk;
  }

  // A manifest over 65536 bytes is reported as MANIFEST_TOO_BIG without being parsed.
  if (bytes.size() > kManifestFetchCap) {
    out << launcher::wireName(launcher::UpdateCode::manifestTooBig) << "\n";
    return kExitRejected;
  }
  const launcher::ManifestLoadResult result =
      launcher::loadUpdateManifest(text, verifyTrust(a, publicKey));
  if (result.code) {
    out << launcher::wireName(*result.code) << (result.detail ? " " + *result.detail : "") << "\n";
    return kExitRejected;
  }
  // The first two rules of the update decision judge the manifest alone.
  const launcher::UpdateManifest& m = *result.manifest;
  // This is the same URL guard manifest applies when writing, against --channel-url or the
  // built-in channel URL.
  const launcher::UrlGuardResult url = launcher::checkUpdateUrl(m.url, channelUrl(a));
  if (!url.ok) {
    out << launcher::wireName(launcher::UpdateCode::urlRefused) << " " << url.reason.value_or("")
        << "\n";
    return kExitRejected;
  }
  if (m.version < m.minSupportedVersion) {
    out << launcher::wireName(launcher::UpdateCode::manifestIncoherent) << "\n";
    return kExitRejected;
  }
  const launcher::DocumentTrust trust = verifyTrust(a, publicKey);
  // The plan is judged under the same trust as the manifest. A malformed plan and a plan whose
  // signature fails are reported with different codes.
  const launcher::RolloutLoad plan =
      launcher::loadRolloutPlan(*launcher::json::parse(text), m, trust.keys);
  if (plan.kind == launcher::RolloutLoad::Kind::refused) {
    out << launcher::wireName(plan.malformed ? launcher::UpdateCode::manifestMalformed
                                             : launcher::UpdateCode::sigFail)
        << " " << plan.detail.value_or("") << "\n";
    return kExitRejected;
  }
  out << "OK manifest " << m.version.toString() << " minSupportedVersion "
      << m.minSupportedVersion.toString() << " publishedAt " << m.publishedAt << " sizeBytes "
      << m.sizeBytes << " sha256 " << m.sha256 << " url " << m.url << "\n"
      << sealLine(*launcher::json::parse(text)) << (plan.plan ? planLine(*plan.plan) : "");
  return kExitOk;
}

// A launcher program file is a few megabytes; the cap only bounds a wrong file.
constexpr std::size_t kMaxProgramBytes = 256 * 1024 * 1024;

int identity(const Arguments& a, std::ostream& out) {
  if (a.positional.size() != 1) throw UsageError("identity needs exactly one FILE");
  std::string bytes;
  // The cap only bounds a wrong file. The whole program is then searched for the identity the
  // build embedded.
  check(readInputFile(pathFromUtf8(a.positional.front()), kMaxProgramBytes, bytes));
  const auto id = launcher::findBuildIdentity(bytes);
  if (!id) {
    out << "no build identity in " << a.positional.front() << "\n";
    return kExitRejected;
  }
  out << "base " << id->baseUrl << "\nkey " << id->publicKey << "\n";
  // Launchers built before the release line carry none.
  if (const auto release = launcher::findLauncherRelease(bytes))
    out << "release " << release->toString() << "\n";
  return kExitOk;
}

struct Command {
  // Options that take a value. Any other option name given to this command is refused as unknown.
  std::set<std::string> options;
  std::function<int(const Arguments&, std::ostream&)> run;
  // Options without a value; empty unless listed.
  std::set<std::string> flags = {};
};

const std::map<std::string, Command>& commands() {
  // The table defines what each command accepts: an option or flag missing from a command's entry
  // is refused for that command by parseArguments.
  static const std::map<std::string, Command> table = {
      {"keygen", {{"out"}, keygen}},
      {"public-key", {{"key"}, printPublicKey}},
      {"pack", {{"version", "from", "out"}, pack}},
      {"manifest",
       {{"key", "version", "url", "zip", "min-supported", "published-at", "out", "channel-url",
         "expires-in", "key-generation", "seal-key", "rollout"},
        manifest,
        {"allow-future-time", "allow-expired", "no-file-list"}}},
      {"revoke",
       {{"key", "issued-at", "out", "expires-in", "key-generation", "seal-key"},
        revoke,
        {"allow-future-time", "allow-expired"}}},
      {"refresh",
       {{"key", "channel", "revocation", "out", "expires-in", "key-generation", "seal-key", "keys"},
        refresh}},
      {"rollout",
       {{"key", "channel", "out", "rollout", "key-generation", "seal-key", "keys"},
        rollout,
        {"halt", "resume", "urgent"}}},
      {"keys",
       {{"public-key", "chain", "previous-key", "new-key", "threshold", "issued-at", "out"},
        keys,
        {"allow-future-time"}}},
      {"verify", {{"public-key", "keys", "kind", "channel-url"}, verify, {"ignore-expiry"}}},
      {"identity", {{}, identity}},
  };
  return table;
}

}  // namespace

int runPublisher(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // With no arguments the usage text goes to err and the exit code is kExitError. An explicit help
  // request prints it to out with kExitOk.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? kExitError : kExitOk;
  }
  const auto command = commands().find(args[0]);
  if (command == commands().end()) {
    err << "varnel2-publish: unknown command " << args[0] << "\n" << kUsage;
    return kExitError;
  }
  try {
    // Parsing runs inside the try, so a usage mistake found while parsing is printed with the
    // usage text like one found by the command.
    return command->second.run(parseArguments(args, command->second.options, command->second.flags),
                               out);
  } catch (const UsageError& e) {
    // UsageError must be caught first because it is also a std::exception; otherwise usage
    // mistakes would print without the usage text.
    err << "varnel2-publish " << args[0] << ": " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    err << "varnel2-publish " << args[0] << ": " << e.what() << "\n";
  }
  return kExitError;
}

}  // namespace varnel2::publish
