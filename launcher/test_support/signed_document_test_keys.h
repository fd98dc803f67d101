// Signed documents for tests, made with the secret key of RFC 8032 section 7.1 test 1 (a public
// test vector). Real release keys never appear in the repository.
#pragma once

#include <string_view>

namespace varnel2::launcher::test_support {

// The public key of RFC 8032 test 1, base64.
inline constexpr std::string_view kTestPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Another valid key (RFC 8032 test 2) under which nothing here verifies.
inline constexpr std::string_view kOtherPublicKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

// Keys no signature may be checked under: the placeholder a build without a real key carries (32
// zero bytes), a point of order 8, and y = p (not a canonical encoding).
inline constexpr std::string_view kPlaceholderPublicKey =
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
inline constexpr std::string_view kSmallOrderPublicKey =
    "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=";
inline constexpr std::string_view kNonCanonicalPublicKey =
    "7f///////////////////////////////////////38=";
// R = the identity and S = 0: under the placeholder key such a signature made the cryptography
// library abort the whole process.
inline constexpr std::string_view kIdentityZeroSig =
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

// A manifest with these members, and its signature.
inline constexpr std::string_view kManifestVersion = "1.0.80";
inline constexpr std::string_view kManifestUrl =
    "https://updates.example.invalid/varnel2/updates/payload-1.0.80.zip";
inline constexpr std::string_view kManifestSha256 =
    "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";
inline constexpr long long kManifestSizeBytes = 123456;
inline constexpr std::string_view kManifestMinSupported = "1.0.70";
inline constexpr long long kManifestPublishedAt = 1765000000;
inline constexpr std::string_view kManifestSig =
    "h+exdnv3grsYvn/O6pSgjrtyGt7icGEquYqCKjezItLLAYI7zm/VpYZgDZrplC+0AYjePj5YmHSX5qrJ5ZXzCg==";

// Revocation lists issued at kRevocationIssuedAt: versions 1.0.78 and 1.0.80, and no versions.
inline constexpr long long kRevocationIssuedAt = 1765000000;
inline constexpr std::string_view kRevocationSig =
    "s1la+G6mp/kv7ssrh45o+IFnsqdi2HbV8cQfgNmaVGvBge0rpTwKRoMlcwbsplSQH7KhkLA8tA/0izlFbw/uBQ==";
inline constexpr std::string_view kEmptyRevocationSig =
    "ERpN3ejZaE9e+KYEt64Se8Riv9G2g86Z/NbtDLZ7zH4/E2KnjgbWsEMWh/BMzSJ6prkKigfmbCcPzCy1IbgUBA==";
// The first list's message signed with the manifest's domain tag in place of the revocation tag.
inline constexpr std::string_view kRevocationSigUnderManifestTag =
    "AFBLnJSdtn3lR324XprxL/35DorMxWUVBdvYSdwvBNjtSVIsvURD+IbzQvyx5Fx8L0WJYoJqEg5DXOsvg0LeDw==";

}  // namespace varnel2::launcher::test_support
