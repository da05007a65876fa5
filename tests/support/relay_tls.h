#pragma once
// A test certificate authority and a server certificate it signed for 127.0.0.1,
// ::1 and localhost, made once per test program with openssl and removed at its
// end. Programs under test trust it through SSL_CERT_FILE.
#include <string>

namespace tovix::test {

struct RelayTlsFiles {
  std::string dir;
  std::string ca;
  std::string other_ca;  // a second authority that signed nothing here
  std::string cert;
  std::string key;
};

// Made on first use; throws when openssl fails.
const RelayTlsFiles& relay_tls_files();

}  // namespace tovix::test
