#include "tests/support/test_pki.h"

#include "tests/support/process.h"

namespace test {
namespace {

constexpr char kOpenSsl[] = "/usr/bin/openssl";
constexpr char kModbusRoleOid[] = "1.3.6.1.4.1.50316.802.1";

// Our own configuration, so that the distribution's openssl.cnf (default
// extensions, minimum versions) cannot change what the tests get. The "ca"
// section is only for the expired certificate: openssl ca is the command of
// this version that takes explicit start and end dates.
constexpr char kConfig[] =
    "[ req ]\n"
    "distinguished_name = dn\n"
    "x509_extensions = v3_ca\n"
    "prompt = no\n"
    "[ dn ]\n"
    "[ v3_ca ]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[ ca ]\n"
    "default_ca = test_ca\n"
    "[ test_ca ]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial.txt\n"
    "default_md = sha256\n"
    "policy = any_name\n"
    "[ any_name ]\n"
    "commonName = supplied\n";

std::string ClientExtensions(const std::string& role) {
    std::string text =
        "basicConstraints = CA:FALSE\n"
        "keyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = clientAuth\n";
    if (!role.empty()) text += std::string(kModbusRoleOid) + " = ASN1:UTF8String:" + role + "\n";
    return text;
}

std::string ServerExtensions(const std::string& ip) {
    return "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = IP:" +
           ip + "\n";
}

const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestPki::TestPki() {
    WriteFile(dir_.File("openssl.cnf"), kConfig);
    WriteFile(dir_.File("index.txt"), "");
    WriteFile(dir_.File("serial.txt"), "1000\n");
    MakeCa("ca", "QORVEX test CA");
    MakeCa("other-ca", "Unrelated test CA");
    MakeLeaf("server", "ca", ServerExtensions("127.0.0.1"));
    MakeLeaf("server-wrong-ip", "ca", ServerExtensions("127.0.0.9"));
    MakeLeaf("server-other-ca", "other-ca", ServerExtensions("127.0.0.1"));
    MakeLeaf("operator", "ca", ClientExtensions("Operator"));
    MakeLeaf("viewer", "ca", ClientExtensions("Viewer"));
    MakeLeaf("no-role", "ca", ClientExtensions(""));
    MakeLeaf("other-ca-client", "other-ca", ClientExtensions("Operator"));

    WriteFile(dir_.File("expired.ext"), ClientExtensions("Operator"));
    std::vector<std::string> request = {"req", "-new"};
    request.insert(request.end(), kNewKey.begin(), kNewKey.end());
    request.insert(request.end(), {"-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=expired"});
    OpenSsl("expired request", request);
    OpenSsl("expired certificate",
            {"ca", "-config", "openssl.cnf", "-batch", "-notext", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
             "expired.csr", "-out", "expired.pem", "-extfile", "expired.ext", "-startdate", "20200101000000Z",
             "-enddate", "20201231235959Z"});
}

bool TestPki::OpenSsl(const std::string& what, const std::vector<std::string>& args) {
    if (!error_.empty()) return false;
    Child child(kOpenSsl, args, dir_.path(),
                {"OPENSSL_CONF=" + dir_.File("openssl.cnf"), "PATH=/usr/bin:/bin"}, dir_.File("openssl.out"),
                dir_.File("openssl.err"));
    if (!child.Started() || !child.WaitExit() || child.ExitStatus() != 0) {
        error_ = "openssl failed making " + what + ": " + ReadFile(dir_.File("openssl.err"));
        return false;
    }
    return true;
}

void TestPki::MakeCa(const std::string& stem, const std::string& name) {
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(), {"-keyout", stem + ".key", "-out", stem + ".pem", "-days", "30", "-subj", "/CN=" + name});
    OpenSsl(stem, args);
}

void TestPki::MakeLeaf(const std::string& stem, const std::string& ca, const std::string& extensions) {
    WriteFile(dir_.File(stem + ".ext"), extensions);
    std::vector<std::string> request = {"req", "-new"};
    request.insert(request.end(), kNewKey.begin(), kNewKey.end());
    request.insert(request.end(), {"-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + stem});
    OpenSsl(stem + " request", request);
    OpenSsl(stem + " certificate",
            {"x509", "-req", "-in", stem + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-set_serial",
             std::to_string(serial_++), "-days", "30", "-extfile", stem + ".ext", "-out", stem + ".pem"});
}

}  // namespace test
