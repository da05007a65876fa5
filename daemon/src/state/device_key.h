#pragma once
// The Mac's long-lived identity: an Ed25519 key whose secret half is stored in
// "secret_key" in the home folder as 64 lowercase hexadecimal characters.
#include <expected>

#include "lib/keys.h"
#include "platform/io_error.h"

namespace tovix::state {

inline constexpr const char* kSecretKeyFile = "secret_key";

// Loads the Mac's key from "secret_key" (surrounding white space allowed), or makes
// and stores a new one when the file does not exist. A file that exists but can't
// be read or doesn't hold a key is an error naming the file, and is left as it is:
// replacing it would silently give the Mac a new identity and unpair every phone.
// A key file that group or others may read or write is still used, with one
// warning line on standard error (the caller loads the key once per run).
std::expected<core::SecretKey, platform::IoError> load_or_create_secret_key();

}  // namespace tovix::state
