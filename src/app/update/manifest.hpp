#pragma once
// The release manifest "version.json" published at the server URL, its
// version texts and its signature.
//
// Every release is signed: the manifest carries "signature", the standard
// base64 form of an Ed25519 signature by the release key over the
// manifest's signed form (SignedBytes below). The program trusts only the
// public key compiled into it, so a manifest without a valid signature by
// that key, or one changed after signing, is refused before anything of it
// is used; the archive named there is then checked against the signed size
// and SHA-256, so nothing downloaded runs unless the key's holder published
// it. scripts/sign-update.py makes the signed form outside the program.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace vumo::app::update {

inline constexpr const char* kManifestName = "version.json";
inline constexpr const char* kSignedLabel = "vumo-update-v1";
// The manifest is read from the first this many bytes of the answer.
inline constexpr std::size_t kManifestBytes = 65536;
// The largest archive an update may announce.
inline constexpr std::int64_t kMaxArchiveBytes = std::int64_t{1} << 30;

struct UpdateFile {
  std::string name;    // the archive, published beside the manifest
  std::string sha256;  // 64 hexadecimal digits, either case
  std::int64_t size = 0;
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};
VUMO_JSON_FIELDS(UpdateFile, json::F("name", &R::name), json::F("sha256", &R::sha256),
                 json::F("size", &R::size))

struct UpdateManifest {
  std::string version;
  std::map<std::string, UpdateFile> files;  // by platform
  std::string signature;                    // base64
};
VUMO_JSON_FIELDS(UpdateManifest, json::F("version", &R::version), json::F("files", &R::files),
                 json::F("signature", &R::signature))

// The bytes the release key signs: the label, the version and, for every
// platform in byte order, the platform, the archive's name, its "sha256"
// as written and its size in decimal, each field preceded by its length in
// two bytes, big-endian. Fails when a field is longer than 65,535 bytes.
Result<Bytes> SignedBytes(const UpdateManifest& m);

// Decodes the first JSON value of the first kManifestBytes of body and
// checks its signature against the 32-byte public key.
// "update_manifest_invalid" when it does not decode, has no signature, or
// the signature is not the key's over what it holds (an empty key verifies
// nothing).
Result<UpdateManifest> ReadManifest(std::string_view body, ByteView public_key);

// A version: white space around ignored, one leading "v" dropped, then
// exactly three dot-separated base-10 numbers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> ParseVersion(std::string_view text);
// True when both parse and a is greater than b.
bool NewerVersion(std::string_view a, std::string_view b);

// Not empty, and neither "/", "\", ".." nor a NUL byte.
bool ValidFileName(std::string_view name);
// An entry this program can download: a valid name, a 64-character digest
// and a size of 1 byte to kMaxArchiveBytes.
bool UsableFile(const UpdateFile& f);

}  // namespace vumo::app::update
