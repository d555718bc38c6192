#pragma once
// A throw-away self-signed certificate for 127.0.0.1, made at test time (never committed).
#include <filesystem>
#include <optional>
#include <string>

namespace qv::testing {

struct TestCertificate {
  std::string certificateFile;  // PEM; also usable as the client's CA file
  std::string privateKeyFile;   // PEM, unencrypted
  std::string hashedName;       // "<subject hash>.0": its name inside a CA folder (SSL_CERT_DIR)
};

// Writes "<name>.crt" and "<name>.key" into dir; nothing when OpenSSL fails.
std::optional<TestCertificate> makeTestCertificate(const std::filesystem::path& dir,
                                                   const std::string& name = "loopback");

}  // namespace qv::testing
