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

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

// The to-be-signed part of a P-256 leaf with a SHA-256 ECDSA signature, as
// asn1parse -genconf sections: version 3, the issuer's and the subject's
// common names, valid from 2020 to 2049, the subject's public point in hex
// and the caller's extension sections.
std::string TbsSections(const std::string& caName, const std::string& stem, const std::string& pointHex,
                        const std::string& extensions) {
    return "[tbs]\n"
           "version = EXPLICIT:0,INTEGER:2\n"
           "serial = INTEGER:9001\n"
           "signature = SEQUENCE:sigalg\n"
           "issuer = SEQUENCE:issuer\n"
           "validity = SEQUENCE:validity\n"
           "subject = SEQUENCE:subject\n"
           "key = SEQUENCE:spki\n"
           "extensions = EXPLICIT:3,SEQUENCE:extensions\n"
           "[sigalg]\n"
           "oid = OID:ecdsa-with-SHA256\n"
           "[issuer]\n"
           "rdn = SET:issuer_rdn\n"
           "[issuer_rdn]\n"
           "cn = SEQUENCE:issuer_cn\n"
           "[issuer_cn]\n"
           "oid = OID:commonName\n"
           "value = UTF8String:" + caName + "\n"
           "[subject]\n"
           "rdn = SET:subject_rdn\n"
           "[subject_rdn]\n"
           "cn = SEQUENCE:subject_cn\n"
           "[subject_cn]\n"
           "oid = OID:commonName\n"
           "value = UTF8String:" + stem + "\n"
           "[validity]\n"
           "from = UTCTIME:200101000000Z\n"
           "to = UTCTIME:491231235959Z\n"
           "[spki]\n"
           "algorithm = SEQUENCE:spki_algorithm\n"
           "point = FORMAT:HEX,BITSTRING:" + pointHex + "\n"
           "[spki_algorithm]\n"
           "oid = OID:id-ecPublicKey\n"
           "curve = OID:prime256v1\n" +
           extensions;
}

// clientAuth and two role extensions, both "Operator": reading either one
// alone would give write rights.
std::string TwoRoleExtensions() {
    return std::string("[extensions]\n"
                       "usage = SEQUENCE:usage\n"
                       "role = SEQUENCE:role\n"
                       "again = SEQUENCE:role\n"
                       "[usage]\n"
                       "oid = OID:extendedKeyUsage\n"
                       "value = OCTWRAP,SEQUENCE:client_auth\n"
                       "[client_auth]\n"
                       "purpose = OID:clientAuth\n"
                       "[role]\n"
                       "oid = OID:") +
           kModbusRoleOid + "\nvalue = OCTWRAP,UTF8String:Operator\n";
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
    // "Operator" (0C 08 ...) and then an ASN.1 NULL, inside the extension.
    MakeLeaf("role-trailing", "ca",
             ClientExtensions("") + kModbusRoleOid + " = DER:0C:08:4F:70:65:72:61:74:6F:72:05:00\n");
    MakeLeaf("role-printable", "ca", ClientExtensions("") + kModbusRoleOid + " = ASN1:PRINTABLESTRING:Operator\n");
    MakeHandBuiltLeaf("role-twice", "ca", "QORVEX test CA", TwoRoleExtensions());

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

void TestPki::MakeHandBuiltLeaf(const std::string& stem, const std::string& ca, const std::string& caName,
                                const std::string& extensions) {
    if (!OpenSsl(stem + " key", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                  stem + ".key"}) ||
        !OpenSsl(stem + " public key", {"pkey", "-in", stem + ".key", "-pubout", "-outform", "DER", "-out",
                                         stem + ".pub"}))
        return;
    // A P-256 SubjectPublicKeyInfo ends with the 65 bytes of its point.
    constexpr std::size_t kPointSize = 65;
    const std::string spki = ReadFile(dir_.File(stem + ".pub"));
    if (spki.size() < kPointSize) {
        error_ = "unexpected public key of " + stem;
        return;
    }
    const std::string sections = TbsSections(caName, stem, Hex(spki.substr(spki.size() - kPointSize)), extensions);
    WriteFile(dir_.File(stem + ".tbs.cnf"), "asn1 = SEQUENCE:tbs\n" + sections);
    if (!OpenSsl(stem + " to-be-signed part",
                 {"asn1parse", "-genconf", stem + ".tbs.cnf", "-noout", "-out", stem + ".tbs"}) ||
        !OpenSsl(stem + " signature", {"dgst", "-sha256", "-sign", ca + ".key", "-out", stem + ".sig", stem + ".tbs"}))
        return;
    // The certificate: the same to-be-signed part (DER has one encoding),
    // the algorithm and the signature.
    WriteFile(dir_.File(stem + ".cert.cnf"), "asn1 = SEQUENCE:certificate\n"
                                             "[certificate]\n"
                                             "tbs = SEQUENCE:tbs\n"
                                             "algorithm = SEQUENCE:sigalg\n"
                                             "signature = FORMAT:HEX,BITSTRING:" +
                                                 Hex(ReadFile(dir_.File(stem + ".sig"))) + "\n" + sections);
    if (!OpenSsl(stem + " certificate",
                 {"asn1parse", "-genconf", stem + ".cert.cnf", "-noout", "-out", stem + ".der"}))
        return;
    OpenSsl(stem + " certificate as PEM", {"x509", "-inform", "DER", "-in", stem + ".der", "-out", stem + ".pem"});
}

}  // namespace test
