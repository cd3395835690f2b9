// A throw-away certificate authority for the TLS tests, made at run time
// with the openssl command line in a temporary directory that goes away with
// the object: no private key is ever committed. Keys are P-256, which
// openssl makes in milliseconds, and are written with mode 0600.
//
// What it holds (each leaf a .pem and a .key of the same stem):
//   ca.pem         the test CA; other-ca.pem an unrelated one
//   server         serverAuth, subjectAltName IP:127.0.0.1, from ca
//   server-wrong-ip  the same but for 127.0.0.9
//   server-other-ca  a server certificate from the other CA
//   operator       clientAuth, Modbus role "Operator", from ca
//   viewer         clientAuth, role "Viewer"
//   no-role        clientAuth, no role extension
//   other-ca-client  clientAuth, role "Operator", from the other CA
//   expired        clientAuth, role "Operator", valid only during 2020
//   role-twice     clientAuth, two role extensions, both "Operator"
//   role-trailing  clientAuth, role "Operator" followed by an ASN.1 NULL
//                  inside the extension
//   role-printable clientAuth, role "Operator" as a PrintableString
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace test {

class TestPki {
public:
    TestPki();
    // False when some openssl command failed; Error() says which.
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    std::string Ca() const { return dir_.File("ca.pem"); }
    std::string OtherCa() const { return dir_.File("other-ca.pem"); }
    std::string Cert(const std::string& stem) const { return dir_.File(stem + ".pem"); }
    std::string Key(const std::string& stem) const { return dir_.File(stem + ".key"); }
    std::string File(const std::string& name) const { return dir_.File(name); }

    // Runs openssl with args in the directory; false (and Error set) if it
    // fails. Exposed for tests that need one more file, e.g. an encrypted key.
    bool OpenSsl(const std::string& what, const std::vector<std::string>& args);

private:
    void MakeCa(const std::string& stem, const std::string& name);
    void MakeLeaf(const std::string& stem, const std::string& ca, const std::string& extensions);
    // A leaf whose DER is written field by field (asn1parse -genconf) and
    // signed by ca with openssl dgst, for what openssl's certificate
    // commands would not write (one extension twice). extensions: genconf
    // sections, the first named [extensions].
    void MakeHandBuiltLeaf(const std::string& stem, const std::string& ca, const std::string& caName,
                           const std::string& extensions);

    TempDir dir_;
    std::string error_;
    int serial_ = 1;
};

}  // namespace test
