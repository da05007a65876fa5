/*
 * relay_tls_files() makes everything on its first call through a function-local static Holder. In
 * a fresh /tmp folder, openssl makes two self-signed authorities and a server key with its
 * request, then signs that request with the first authority. The folder is removed when static
 * objects are destroyed at program exit.
 */
#include "support/relay_tls.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tovix::test {

namespace {

// Output is discarded; a nonzero exit throws with the command text.
void sh(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

RelayTlsFiles make_files() {
  // mkdtemp rewrites the XXXXXX in place, so this must be a writable array.
  char tmpl[] = "/tmp/tovix-relay-tls-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  RelayTlsFiles f;
  f.dir = tmpl;
  f.ca = f.dir + "/ca.pem";
  f.other_ca = f.dir + "/other-ca.pem";
  f.cert = f.dir + "/server.pem";
  f.key = f.dir + "/server.key";
  const std::string& d = f.dir;
  // Unencrypted P-256 keys, so the server reads its key without a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  sh("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + f.ca +
     " -days 2 -subj '/CN=Tovix test CA'");
  sh("openssl req -x509 " + ec + " -keyout " + d + "/other-ca.key -out " + f.other_ca +
     " -days 2 -subj '/CN=Other test CA'");
  // Without -x509 this writes a signing request, not a certificate.
  sh("openssl req " + ec + " -keyout " + f.key + " -out " + d + "/server.csr -subj '/CN=localhost'");
  {
    // The inner scope closes the stream, so the file is complete before openssl reads it.
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  sh("openssl x509 -req -in " + d + "/server.csr -CA " + f.ca + " -CAkey " + d +
     "/ca.key -CAcreateserial -out " + f.cert + " -days 2 -extfile " + d + "/ext.cnf");
  return f;
}

struct Holder {
  // If make_files throws, the static is not initialized and the next call tries again.
  RelayTlsFiles files = make_files();
  ~Holder() {
    std::string cmd = "rm -rf '" + files.dir + "'";
    (void)std::system(cmd.c_str());
  }
};

}  // namespace

const RelayTlsFiles& relay_tls_files() {
  static Holder holder;
  return holder.files;
}

}  // namespace tovix::test
