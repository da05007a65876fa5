// TLS identity: an Ed25519 key presented as a raw public key, so that the
// handshake itself proves which endpoint id is on the other side.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <cstring>

#include "endpoint/internal.h"

namespace tovix::endpoint {

namespace {
// Converts between 32-byte Ed25519 public keys and their 64-character lowercase hex ids, derives a
// public key from a seed, and builds the GnuTLS credentials and priority for the handshake.
// make_credentials loads the seed and public key into a GnuTLS private key, presents it as a raw
// public key, and pairs the credentials with kTlsPriority. peer_ed25519_key reads the peer's raw
// key back out of a session. Secret material copied here is wiped with sodium_memzero after use.
constexpr char kHex[] = "0123456789abcdef";
}

std::string key_to_id(const std::array<uint8_t, 32>& key) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    // The high nibble comes first, in lowercase: the byte 0xa5 gives "a5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> id_to_key(std::string_view id) {
  // Only exactly 64 lowercase hex digits parse. An uppercase digit or any other character gives
  // nullopt.
  if (id.size() != 64) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(id[2 * i]), lo = nib(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::array<uint8_t, 32> public_key_of(const std::array<uint8_t, 32>& seed) {
  std::array<uint8_t, 32> pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The secret key libsodium expands from the seed is needed only to get the public key, and it is
  // wiped at once.
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

namespace detail {

// TLS 1.3 only, raw public keys both ways, Ed25519 signatures, X25519 key
// exchange (both ends are ours: one key share, no second group to compute);
// no middlebox compatibility mode, which QUIC forbids.
const char* const kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

// Either handle may still be null when make_credentials failed before creating it.
Credentials::~Credentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

std::expected<std::shared_ptr<Credentials>, std::string> make_credentials(
    const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& pub) {
  auto fail = [](const char* what, int rv) {
    return std::unexpected(std::string(what) + ": " + gnutls_strerror(rv));
  };
  gnutls_privkey_t priv = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv < 0) return fail("key set-up failed", rv);
  // GnuTLS takes non-const data pointers, so the keys are copied. The seed's copy is wiped right
  // after the import, whether the import succeeded or not.
  std::array<uint8_t, 32> seed_copy = seed, pub_copy = pub;
  gnutls_datum_t x{pub_copy.data(), 32};
  gnutls_datum_t k{seed_copy.data(), 32};
  // The Ed25519 key is imported as x, the public key, and k, the seed, with no y coordinate.
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  sodium_memzero(seed_copy.data(), seed_copy.size());
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return fail("key import failed", rv);
  }
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  rv = gnutls_pubkey_import_privkey(pk, priv, 0, 0);
  if (rv < 0) {
    gnutls_pubkey_deinit(pk);
    gnutls_privkey_deinit(priv);
    return fail("public key import failed", rv);
  }
  gnutls_pcert_st pcert{};
  // Wraps the public key as a raw-public-key certificate entry for the credentials.
  rv = gnutls_pcert_import_rawpk(&pcert, pk, 0);
  if (rv < 0) {
    gnutls_pubkey_deinit(pk);
    gnutls_privkey_deinit(priv);
    return fail("raw key set-up failed", rv);
  }
  auto creds = std::make_shared<Credentials>();
  rv = gnutls_certificate_allocate_credentials(&creds->cred);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return fail("credentials failed", rv);
  }
  // The credentials take over the key and the certificate's contents.
  rv = gnutls_certificate_set_key(creds->cred, nullptr, 0, &pcert, 1, priv);
  // If this fails, creds still frees the allocated credentials through its destructor when it goes
  // out of scope.
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return fail("credentials failed", rv);
  }
  rv = gnutls_priority_init(&creds->priority, kTlsPriority, nullptr);
  // If this fails, the destructor of creds frees the handles that were set.
  if (rv < 0) return fail("TLS priority", rv);
  return creds;
}

std::optional<std::array<uint8_t, 32>> peer_ed25519_key(gnutls_session_t s) {
  // Only a peer that presented a raw public key is accepted; any other certificate type gives
  // nullopt.
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n < 1) return std::nullopt;
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) return std::nullopt;
  std::optional<std::array<uint8_t, 32>> out;
  // The first entry is imported as DER and must be an Ed25519 key whose exported x is 32 bytes;
  // any other result leaves out empty.
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw(pk, &curve, &x, &y) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        std::array<uint8_t, 32> key{};
        std::memcpy(key.data(), x.data, 32);
        out = key;
      }
      // The exported buffers are freed whether or not the key matched.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  return out;
}

}  // namespace detail
}  // namespace tovix::endpoint
