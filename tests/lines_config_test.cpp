// Reading the configuration file: raw QORVEX.INI texts and the line settings
// and results they give, the common port's default, the shared value buffer,
// and the numeric locale that reading leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lines/config.h"
#include "platform/profile.h"
#include "tests/support/test_env.h"

namespace {

// Values that no read produces, so a field the reader should not have
// touched is seen to be untouched: those read only for a section that
// defines a line.
LineaConfig Sentinel() {
    LineaConfig c;
    // The line number and the common port are written even for a section that defines no line, so
    // here the sentinel shows that they were overwritten, while the later ones show that nothing
    // was touched.
    c.m_NumLinea = -100;
    c.m_IPPort = -100;
    c.m_Conexion = -100;
    c.m_OffsetInputs = -100;
    c.m_OffsetCoils = -100;
    c.m_ModoDesarrollo = -100;
    c.m_MaestrosPermitidos = c.m_EscriturasPermitidas = c.m_RolesEscritura = "sentinel";
    c.m_Certificado = c.m_ClavePrivada = c.m_CA = "sentinel";
    c.m_CertificadoCliente = c.m_ClavePrivadaCliente = c.m_CACliente = "sentinel";
    // These numbers, and the texts above, must equal the defaults of Security below, since the
    // case whose section defines no line compares one with the other.
    c.m_MaxSesiones = c.m_SoloLectura = c.m_TLS = c.m_TLSCliente = -100;
    return c;
}

// Cases() fills this by position, so the order of the fields is part of the table. A case that
// defines no line gives just the first three values and leaves the rest at -100, which matches
// what Sentinel() put in the record.
struct Expected {
    std::string listen;
    std::string client;
    int clientPort;
    // Only for a section that defines a line; otherwise these fields must
    // keep the sentinel.
    std::int16_t conexion = -100;
    int offsetInputs = -100;
    int offsetCoils = -100;
    int modoDesarrollo = -100;
};

// The flag defines has two uses: it is the result expected from ReadLineaConfig, and it chooses
// whether the record starts from its defaults or from the sentinels. The number n selects the
// section, so 10 reads [Linea10].
struct Case {
    std::string name;
    std::optional<std::string> ini;  // no value: the file does not exist
    int n;
    bool defines;
    Expected expected;
};

// It holds [Linea0] and no [Linea1], so the locale test can read number 1 from the same text as a
// section that defines no line. Its common port, 1502, differs from the default 502, which lets
// the [Opciones] test tell a value read from a default.
const std::string kLinea0 =
    "[Opciones]\n"
    "m_IPPort=1502\n"
    "[Linea0]\n"
    "m_ListenIPAddress=127.0.0.1\n"
    "m_ClientIPAddress=192.168.1.20\n"
    "m_ClientPort=502\n"
    "m_Conexion=1\n"
    "m_OffsetInputs=100\n"
    "m_OffsetCoils=-3\n"
    "m_ModoDesarrollo=2\n";

// The client address is there because a section without one, and without routes, defines no line.
// The extra text lands in the same section, so its keys need a final line feed whenever a caller
// appends more text after it.
std::string Linea0With(const std::string& extra) {
    return "[Linea0]\nm_ClientIPAddress=10.0.0.9\n" + extra;
}

// An 80 in the expected values is the client port of a record whose section has no m_ClientPort.
// Numbers are narrowed to the width of their field: m_Conexion keeps 16 signed bits, so 65537
// gives 1 and 65535 gives -1, while the offsets keep 32, so 4294967297 (2^32 + 1) gives 1 and
// -65536 stays as it is.
std::vector<Case> Cases() {
    // Longer than the 127 characters kept of an address, and used for both addresses at once, so
    // each is seen to be cut by itself.
    const std::string long200(200, '7');
    // What makes a line is a client address that is not empty once its quotes are dropped, or a
    // list of routes. So a pair of quotes with nothing inside ends the list, a lone quote counts
    // as an address, and the last case defines a line although its client address stays empty.
    return {
        {"no file", std::nullopt, 0, false, {"", "", 80}},
        {"empty file", "", 0, false, {"", "", 80}},
        {"complete line", kLinea0, 0, true, {"127.0.0.1", "192.168.1.20", 502, 1, 100, -3, 2}},
        {"names in another letter case",
         "[LINEA0]\nM_CLIENTIPADDRESS=10.0.0.9\nm_conexion=1\n",
         0,
         true,
         {"", "10.0.0.9", 80, 1, 0, 0, 0}},
        {"address alone: a defined, disabled line",
         Linea0With(""),
         0,
         true,
         {"", "10.0.0.9", 80, 0, 0, 0, 0}},
        {"m_Conexion 2", Linea0With("m_Conexion=2\n"), 0, true, {"", "10.0.0.9", 80, 2, 0, 0, 0}},
        {"m_Conexion 65536 keeps 0",
         Linea0With("m_Conexion=65536\n"),
         0,
         true,
         {"", "10.0.0.9", 80, 0, 0, 0, 0}},
        {"m_Conexion 65537 keeps 1",
         Linea0With("m_Conexion=65537\n"),
         0,
         true,
         {"", "10.0.0.9", 80, 1, 0, 0, 0}},
        {"m_Conexion 65535 is non-zero",
         Linea0With("m_Conexion=65535\n"),
         0,
         true,
         {"", "10.0.0.9", 80, -1, 0, 0, 0}},
        {"empty address ends the list",
         "[Linea0]\nm_ListenIPAddress=1.2.3.4\nm_ClientIPAddress=\nm_ClientPort=7\nm_Conexion=1\n",
         0,
         false,
         {"1.2.3.4", "", 7}},
        {"missing address ends the list",
         "[Linea0]\nm_ListenIPAddress=1.2.3.4\nm_Conexion=1\n",
         0,
         false,
         {"1.2.3.4", "", 80}},
        {"Linea0 missing, Linea1 complete",
         "[Linea1]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n",
         0,
         false,
         {"", "", 80}},
        {"Linea1 read by its number",
         "[Linea0]\n[Linea1]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=1\n",
         1,
         true,
         {"", "10.0.0.1", 80, 1, 0, 0, 0}},
        {"Linea10 is not Linea1",
         "[Linea10]\nm_ClientIPAddress=10.0.0.1\n",
         1,
         false,
         {"", "", 80}},
        {"Linea10 read by its number",
         "[Linea10]\nm_ClientIPAddress=10.0.0.1\nm_Conexion=3\n",
         10,
         true,
         {"", "10.0.0.1", 80, 3, 0, 0, 0}},
        {"200-character values cut at 127",
         "[Linea0]\nm_ListenIPAddress=" + long200 + "\nm_ClientIPAddress=" + long200 + "\n",
         0,
         true,
         {long200.substr(0, 127), long200.substr(0, 127), 80, 0, 0, 0, 0}},
        {"values taken unvalidated",
         Linea0With("m_ClientPort=-1\nm_OffsetInputs=4294967297\nm_OffsetCoils=-65536\nm_"
                    "ModoDesarrollo=1x\n") +
             "m_ListenIPAddress= not an address \n",
         0,
         true,
         {"not an address", "10.0.0.9", -1, 0, 1, -65536, 1}},
        // An INI file carried over from Windows, where the profile functions
        // drop one enclosing pair of quotes.
        {"quoted values",
         "[Linea0]\nm_ListenIPAddress=\"127.0.9.1\"\nm_ClientIPAddress='10.0.0.9'\nm_ClientPort="
         "\"1502\"\n"
         "m_Conexion='1'\nm_OffsetCoils=\"-100\"\n",
         0,
         true,
         {"127.0.9.1", "10.0.0.9", 1502, 1, 0, -100, 0}},
        {"a lone quote is a value",
         "[Linea0]\nm_ListenIPAddress=\"\nm_ClientIPAddress='\n",
         0,
         true,
         {"\"", "'", 80, 0, 0, 0, 0}},
        {"mismatched quotes kept",
         "[Linea0]\nm_ListenIPAddress=\"127.0.9.1'\nm_ClientIPAddress='10.0.0.9\"\n",
         0,
         true,
         {"\"127.0.9.1'", "'10.0.0.9\"", 80, 0, 0, 0, 0}},
        {"quotes inside kept",
         "[Linea0]\nm_ListenIPAddress=a\"b\"c\nm_ClientIPAddress=\"10\".0.0.9\n",
         0,
         true,
         {"a\"b\"c", "\"10\".0.0.9", 80, 0, 0, 0, 0}},
        {"empty quotes end the list",
         "[Linea0]\nm_ClientIPAddress=\"\"\nm_Conexion=1\n",
         0,
         false,
         {"", "", 80}},
        {"routes without an own device make a line",
         "[Linea0]\nm_ListenIPAddress=127.0.9.1\nm_Conexion=1\nm_RutasUnidad=1:Destino0\n",
         0,
         true,
         {"127.0.9.1", "", 80, 1, 0, 0, 0}},
    };
}

TEST(ReadLineaConfigTest, ReadsOneSectionIntoItsSettings) {
    // The common port is an argument here, not something read from the case's text. Most cases
    // have no [Opciones] section, and their records must still come back with this port.
    constexpr int kCommonPort = 1502;
    test::TempDir dir;
    const std::vector<Case> cases = Cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A file for each case keeps one text from showing through in the next, and lets the first
        // case name a path where nothing was ever written.
        const std::string path = dir.File("case" + std::to_string(i) + ".INI");
        // An absent file and an empty one are separate cases with the same result: no value skips
        // the write, while an empty text creates a file of no bytes.
        if (c.ini) test::WriteFile(path, *c.ini);

        // A missing key leaves its field as it was: the defaults of a
        // default-constructed record, or the sentinels for the keys a section
        // without a line must not read.
        LineaConfig config = c.defines ? LineaConfig{} : Sentinel();
        // The read must come before the field checks, and its result is compared without stopping
        // the test, so a wrong answer still shows which fields went wrong with it.
        EXPECT_EQ(ReadLineaConfig(path, c.n, kCommonPort, config), c.defines);
        // Expected in both outcomes: a section that ends the list has still set its number and
        // port in the record.
        EXPECT_EQ(config.m_NumLinea, c.n);
        EXPECT_EQ(config.m_ListenIPAddress, c.expected.listen);
        EXPECT_EQ(config.m_IPPort, kCommonPort);
        EXPECT_EQ(config.m_ClientIPAddress, c.expected.client);
        EXPECT_EQ(config.m_ClientPort, c.expected.clientPort);
        // For a section without a line, this check and the three that follow compare -100 with
        // -100, so they fail if the reader wrote even a default there.
        EXPECT_EQ(config.m_Conexion, c.expected.conexion);
        EXPECT_EQ(config.m_OffsetInputs, c.expected.offsetInputs);
        EXPECT_EQ(config.m_OffsetCoils, c.expected.offsetCoils);
        EXPECT_EQ(config.m_ModoDesarrollo, c.expected.modoDesarrollo);
    }
}

// The security keys, read only for a section that defines a line.
struct Security {
    // The defaults are the same sentinels that Sentinel() sets, so a plain Security{} means that
    // no security key was read. A change to either set of values must be made in the other.
    std::string maestros = "sentinel";
    int maxSesiones = -100;
    int soloLectura = -100;
    std::string escrituras = "sentinel";
    int tls = -100;
    std::string certificado = "sentinel", clavePrivada = "sentinel", ca = "sentinel";
    std::string roles = "sentinel";
    int tlsCliente = -100;
    std::string certificadoCliente = "sentinel", clavePrivadaCliente = "sentinel",
                caCliente = "sentinel";
};

// Copies the fields by position, in the order Security declares them. Several neighbours are
// texts, so two swapped entries would still compile and would compare the wrong keys; a new field
// has to take the same place in both.
Security SecurityOf(const LineaConfig& c) {
    return {c.m_MaestrosPermitidos,
            c.m_MaxSesiones,
            c.m_SoloLectura,
            c.m_EscriturasPermitidas,
            c.m_TLS,
            c.m_Certificado,
            c.m_ClavePrivada,
            c.m_CA,
            c.m_RolesEscritura,
            c.m_TLSCliente,
            c.m_CertificadoCliente,
            c.m_ClavePrivadaCliente,
            c.m_CACliente};
}

// Compares field by field, without stopping at the first difference, so a failure names the key
// that is wrong. A field added to Security goes unchecked until it has a line here.
void ExpectSecurity(const Security& got, const Security& want) {
    EXPECT_EQ(got.maestros, want.maestros);
    EXPECT_EQ(got.maxSesiones, want.maxSesiones);
    EXPECT_EQ(got.soloLectura, want.soloLectura);
    EXPECT_EQ(got.escrituras, want.escrituras);
    EXPECT_EQ(got.tls, want.tls);
    EXPECT_EQ(got.certificado, want.certificado);
    EXPECT_EQ(got.clavePrivada, want.clavePrivada);
    EXPECT_EQ(got.ca, want.ca);
    EXPECT_EQ(got.roles, want.roles);
    EXPECT_EQ(got.tlsCliente, want.tlsCliente);
    EXPECT_EQ(got.certificadoCliente, want.certificadoCliente);
    EXPECT_EQ(got.clavePrivadaCliente, want.clavePrivadaCliente);
    EXPECT_EQ(got.caCliente, want.caCliente);
}

TEST(ReadLineaConfigTest, SecurityKeys) {
    // What an absent key gives, and also what a key with nothing after its equals sign gives:
    // empty text for the lists and paths, 0 for the limit and the flags.
    const Security defaults{"", 0, 0, "", 0, "", "", "", "", 0, "", "", ""};
    // 30 addresses: far beyond the 127 characters of the other texts.
    std::string longList;
    for (int i = 0; i < 30; ++i)
        longList += (i ? ", 10.0.0." : "10.0.0.") + std::to_string(100 + i);
    // Guards the case itself: if the list were made shorter than the old limit, reading it whole
    // would prove nothing.
    ASSERT_GT(longList.size(), 300u);
    // The blanks around the first value are deliberate: the expected text has lost the outer ones
    // and kept the one after the comma.
    const std::string all =
        "m_MaestrosPermitidos= 127.0.0.2, 10.0.0.0/8 \n"
        "m_MaxSesiones=4\nm_SoloLectura=1\nm_EscriturasPermitidas=6:100-199,5:0-15\n"
        "m_TLS=1\nm_Certificado=/etc/qorvex/relay.pem\nm_ClavePrivada=/etc/qorvex/relay.key\n"
        "m_CA=/etc/qorvex/ca.pem\nm_RolesEscritura=Operator, Engineer\n"
        "m_TLSCliente=1\nm_CertificadoCliente=/etc/qorvex/c.pem\nm_ClavePrivadaCliente=/etc/qorvex/"
        "c.key\n"
        "m_CACliente=/etc/qorvex/devices.pem\n";
    struct SecurityCase {
        std::string name;
        std::string ini;
        Security expected;
    };
    // The texts are expected as written, with no splitting of lists or ranges, since this test
    // looks at reading alone.
    const std::vector<SecurityCase> cases = {
        {"absent: all off", Linea0With(""), defaults},
        {"empty values: defaults", Linea0With("m_MaestrosPermitidos=\nm_MaxSesiones=\nm_TLS=\n"),
         defaults},
        {"all set",
         Linea0With(all),
         {"127.0.0.2, 10.0.0.0/8", 4, 1, "6:100-199,5:0-15", 1, "/etc/qorvex/relay.pem",
          "/etc/qorvex/relay.key", "/etc/qorvex/ca.pem", "Operator, Engineer", 1,
          "/etc/qorvex/c.pem", "/etc/qorvex/c.key", "/etc/qorvex/devices.pem"}},
        {"a long list is read whole", Linea0With("m_MaestrosPermitidos=" + longList + "\n"),
         [&] {
             // Starts from the defaults and changes one field, so the case also shows that a long
             // list does not spill into the other keys.
             Security s = defaults;
             s.maestros = longList;
             return s;
         }()},
        {"a section that defines no line reads none",
         "[Linea0]\nm_TLS=1\nm_MaestrosPermitidos=1.2.3.4\n", Security{}},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = dir.File("security" + std::to_string(i) + ".INI");
        test::WriteFile(path, cases[i].ini);
        // The -100 stands in the expected values just for the case whose section defines no line,
        // and so serves as the mark to start from sentinels. The other cases need a default
        // record, because a missing key leaves its field alone.
        LineaConfig config = cases[i].expected.maxSesiones == -100 ? Sentinel() : LineaConfig{};
        ReadLineaConfig(path, 0, 502, config);
        ExpectSecurity(SecurityOf(config), cases[i].expected);
    }
}

TEST(ReadOpcionesConfigTest, CommonPortDefaultsTo502) {
    test::TempDir dir;
    OpcionesConfig opciones;
    // With no file the result is false and the record keeps its defaults, which the next two
    // checks pin down, the port by its number as well.
    EXPECT_FALSE(ReadOpcionesConfig(dir.File(kIniFileName), opciones));
    EXPECT_EQ(opciones, OpcionesConfig{});
    EXPECT_EQ(opciones.m_IPPort, 502);
    test::WriteFile(dir.File(kIniFileName), kLinea0);
    // The same record is read again, so the new port also shows that a value in the file replaces
    // what the record held.
    EXPECT_TRUE(ReadOpcionesConfig(dir.File(kIniFileName), opciones));
    EXPECT_EQ(opciones.m_IPPort, 1502);
}

TEST(ReadLineaConfigTest, LeavesTheNumericLocaleAtC) {
    test::TempDir dir;
    test::WriteFile(dir.File(kIniFileName), kLinea0);
    // Both ways out of the reader are covered: number 0 reads the whole section, number 1 finds
    // none and returns early.
    for (int n : {0, 1}) {  // a defined line, and a section that defines none
        SCOPED_TRACE(n);
        // Set again on each pass, because the read before has already left the locale at C.
        // Starting from another name is what makes the check below mean something; a reader that
        // never touched the locale would fail it.
        ASSERT_NE(std::setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
        LineaConfig config;
        ReadLineaConfig(dir.File(kIniFileName), n, 502, config);
        // With a null name, setlocale reports the current locale and changes nothing.
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    }
}

// The keys added to the original ones are read strictly: raw values against
// the field they give or the error that names the key and the value. The
// errors of one section go to m_ErrorLectura joined, for the line's one
// record.
TEST(ReadLineaConfigTest, StrictKeysTakeOnlyValidValues) {
    // The longest text that is still accepted. One case reads it whole, and another adds a single
    // character to reach 4,096, which is refused with the field left empty.
    const std::string list4095(4095, ',');
    struct StrictCase {
        std::string name;
        std::string keys;
        std::string error;                                        // empty: read cleanly
        std::function<bool(const LineaConfig&)> check = nullptr;  // the value read
    };
    // An error quotes the key, the value and the accepted range, as the log shows them. A value
    // beyond 40 characters is quoted by its first 40 and three dots, and a text that is too long
    // is named without its value. 4294967296 is 2^32, which 32 bits would turn into 0, so the
    // quoted value shows that it was refused before any narrowing.
    const std::vector<StrictCase> cases = {
        {"flag yes", "m_TLS=yes\n", "m_TLS=yes no valido (0 o 1)"},
        {"flag si", "m_SoloLectura=si\n", "m_SoloLectura=si no valido (0 o 1)"},
        {"flag 2", "m_ConexionCompartida=2\n", "m_ConexionCompartida=2 no valido (0 o 1)"},
        {"flag with a sign", "m_TLSCliente=+1\n", "m_TLSCliente=+1 no valido (0 o 1)"},
        {"flag 1 in quotes and blanks", "m_TLS=  \"1\"\n", "",
         [](const LineaConfig& c) { return c.m_TLS == 1; }},
        {"beyond 32 bits", "m_MaxCola=4294967296\n", "m_MaxCola=4294967296 no valido (1 a 65535)"},
        {"in flight 0", "m_PeticionesEnVuelo=0\n", "m_PeticionesEnVuelo=0 no valido (1 a 255)"},
        {"in flight 65536", "m_PeticionesEnVuelo=65536\n",
         "m_PeticionesEnVuelo=65536 no valido (1 a 255)"},
        {"in flight at its bounds", "m_PeticionesEnVuelo=255\nm_MaxCola=1\n", "",
         [](const LineaConfig& c) { return c.m_PeticionesEnVuelo == 255 && c.m_MaxCola == 1; }},
        {"a unit after the number", "m_TiempoInactividad=30s\n",
         "m_TiempoInactividad=30s no valido (0 a 86400000)"},
        {"negative", "m_TiempoInactividad=-5\n", "m_TiempoInactividad=-5 no valido (0 a 86400000)"},
        {"idle limit 0 is none", "m_TiempoInactividad=0\n", "",
         [](const LineaConfig& c) { return c.m_TiempoInactividad == 0; }},
        {"handshake limit", "m_TiempoNegociacion=2500\n", "",
         [](const LineaConfig& c) { return c.m_TiempoNegociacion == 2500; }},
        {"handshake limit 0", "m_TiempoNegociacion=0\n",
         "m_TiempoNegociacion=0 no valido (1 a 3600000)"},
        {"a long value is quoted cut", "m_MaxSesiones=" + std::string(60, '9') + "\n",
         "m_MaxSesiones=" + std::string(40, '9') + "... no valido (0 a 1000000)"},
        {"a list of 4,095 characters is read whole", "m_MaestrosPermitidos=" + list4095 + "\n", "",
         [&](const LineaConfig& c) { return c.m_MaestrosPermitidos == list4095; }},
        {"a list of 4,096 is not cut but refused", "m_EscriturasPermitidas=" + list4095 + "7\n",
         "m_EscriturasPermitidas no valido (mas de 4095 caracteres)",
         [](const LineaConfig& c) { return c.m_EscriturasPermitidas.empty(); }},
        {"a path of 4,096", "m_Certificado=/" + std::string(4095, 'a') + "\n",
         "m_Certificado no valido (mas de 4095 caracteres)"},
        {"every bad key named, in table order", "m_MaxCola=0\nm_TLS=yes\n",
         "m_MaxCola=0 no valido (1 a 65535), m_TLS=yes no valido (0 o 1)"},
        {"a line's kind in any case", "m_Tipo=UDP\n", "",
         [](const LineaConfig& c) { return c.m_Tipo == "udp"; }},
        {"original keys keep their reading",
         "m_Conexion=1x\nm_OffsetCoils=30s\nm_ClientPort=502x\n", "",
         [](const LineaConfig& c) {
             // These keys take the leading digits and ignore what follows, so 1x gives 1 and 30s
             // gives 30 without an error, where m_TiempoInactividad=30s above is refused.
             return c.m_Conexion == 1 && c.m_OffsetCoils == 30 && c.m_ClientPort == 502;
         }},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StrictCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("strict" + std::to_string(i) + ".INI");
        test::WriteFile(path, Linea0With("m_Conexion=1\n" + c.keys));
        LineaConfig config;
        std::vector<std::string> errors;
        // True even in the cases with errors: a bad key does not stop the section from defining a
        // line, and the fault travels in m_ErrorLectura and in the list.
        EXPECT_TRUE(ReadLineaConfig(path, 0, OpcionesConfig{}, config, &errors));
        EXPECT_EQ(config.m_ErrorLectura, c.error);
        // The list holds one entry for each bad key, and the joined text puts a comma between
        // them, so the two bad keys of one case give 1 comma and 2 entries. This counting holds
        // while no single error text in the table has a comma of its own.
        EXPECT_EQ(errors.size(),
                  c.error.empty() ? 0u : 1u + std::count(c.error.begin(), c.error.end(), ','));
        // A case without a check leaves the function empty, and calling an empty std::function
        // throws.
        if (c.check) {
            EXPECT_TRUE(c.check(config));
        }
    }
}

// The original keys are never errors; the check is told where what is read
// differs from what is written.
TEST(ReadLineaConfigTest, OriginalKeysWarnWhereTheirReadingDiffers) {
    test::TempDir dir;
    const std::string path = dir.File(kIniFileName);
    // One file with both sections, since the port read from [Opciones] is handed on to the read of
    // the line.
    test::WriteFile(path, "[Opciones]\nm_IPPort=70000\n" +
                              Linea0With("m_Conexion=1\nm_ClientPort=502x\nm_OffsetCoils=abc\n"
                                         "m_OffsetInputs=-5\nm_ModoDesarrollo=2\n"));
    OpcionesConfig opciones;
    std::vector<std::string> errors, warnings;
    ReadOpcionesConfig(path, opciones, &errors, &warnings);
    // The field keeps the number as written; the narrowing is told in the warning alone, 70000 -
    // 65536 = 4464.
    EXPECT_EQ(opciones.m_IPPort, 70000);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"m_IPPort=70000 fuera de 1..65535: se usa el puerto 4464"});
    // The warnings start afresh so that the next comparison sees the line's own. The errors are
    // not cleared, so the check that they are empty covers both reads.
    warnings.clear();
    LineaConfig config;
    EXPECT_TRUE(ReadLineaConfig(path, 0, opciones, config, &errors, &warnings));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config.m_IPPort, 70000);
    // The other keys of the section, -5 and 2 among them, are whole numbers and give no warning. A
    // text with no leading digits, such as abc, is read as 0.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "m_ClientPort=502x no es un numero entero: se lee 502",
                            "m_OffsetCoils=abc no es un numero entero: se lee 0",
                        }));
}

// [Opciones]: a bad value leaves the default (no metrics for the metrics
// keys) and one text that says so.
TEST(ReadOpcionesConfigTest, StrictKeysFallBackWithTheirText) {
    // Unlike the table of the line keys, check has no default here, so a case with nothing to look
    // at passes nullptr.
    struct OpcionesCase {
        std::string name;
        std::string keys;
        std::string error;
        std::function<bool(const OpcionesConfig&)> check;
    };
    // Each error ends with what is used in place of the bad value. The backlog's text spells out
    // 4096 while its check uses kListenBacklog, so a change of that constant has to reach the text
    // too.
    const std::vector<OpcionesCase> cases = {
        {"all valid",
         "m_Hilos=4\nm_Backlog=128\nm_DiasLog=30\nm_PuertoMetricas=9100\nm_DireccionMetricas=0.0.0."
         "0\n",
         "",
         [](const OpcionesConfig& o) {
             return o.m_Hilos == 4 && o.m_Backlog == 128 && o.m_DiasLog == 30 &&
                    o.m_PuertoMetricas == 9100 && o.m_DireccionMetricas == "0.0.0.0";
         }},
        {"metrics address 256", "m_PuertoMetricas=9100\nm_DireccionMetricas=256.0.0.0\n",
         "m_DireccionMetricas=256.0.0.0 no valido (direccion IPv4 a.b.c.d); no se sirven las "
         "metricas",
         [](const OpcionesConfig& o) {
             // A bad address turns the metrics off by setting the port to 0, although 9100 was
             // valid, and the address goes back to its default.
             return o.m_PuertoMetricas == 0 && o.m_DireccionMetricas == "127.0.0.1";
         }},
        {"metrics address with three parts", "m_PuertoMetricas=9100\nm_DireccionMetricas=10.0.1\n",
         "m_DireccionMetricas=10.0.1 no valido (direccion IPv4 a.b.c.d); no se sirven las metricas",
         [](const OpcionesConfig& o) { return o.m_PuertoMetricas == 0; }},
        {"metrics address with a leading zero",
         "m_PuertoMetricas=9100\nm_DireccionMetricas=10.0.0.010\n",
         "m_DireccionMetricas=10.0.0.010 no valido (direccion IPv4 a.b.c.d); no se sirven las "
         "metricas",
         [](const OpcionesConfig& o) { return o.m_PuertoMetricas == 0; }},
        {"metrics address with five parts", "m_DireccionMetricas=1.2.3.4.5\n",
         "m_DireccionMetricas=1.2.3.4.5 no valido (direccion IPv4 a.b.c.d); no se sirven las "
         "metricas",
         nullptr},
        {"metrics port beyond 16 bits", "m_PuertoMetricas=70000\n",
         "m_PuertoMetricas=70000 no valido (0 a 65535); no se sirven las metricas",
         [](const OpcionesConfig& o) { return o.m_PuertoMetricas == 0; }},
        {"event loops", "m_Hilos=dos\n",
         "m_Hilos=dos no valido (0 a 1024); se usa un bucle de eventos por CPU",
         [](const OpcionesConfig& o) { return o.m_Hilos == 0; }},
        {"engine in any letter case", "m_Motor=IO_Uring\n", "",
         [](const OpcionesConfig& o) { return o.m_Motor == "io_uring"; }},
        {"unknown engine", "m_Motor=uring\n",
         "m_Motor=uring no valido (auto, epoll, io_uring); se usa el valor por omision (auto)",
         [](const OpcionesConfig& o) { return o.m_Motor == "auto"; }},
        {"negative backlog", "m_Backlog=-1\n",
         "m_Backlog=-1 no valido (0 a 1048576); se usa el valor por omision (4096)",
         [](const OpcionesConfig& o) { return o.m_Backlog == kListenBacklog; }},
        {"log days", "m_DiasLog=7d\n",
         "m_DiasLog=7d no valido (0 a 36500); se conservan todos los registros",
         [](const OpcionesConfig& o) { return o.m_DiasLog == 0; }},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OpcionesCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("opciones" + std::to_string(i) + ".INI");
        test::WriteFile(path, "[Opciones]\n" + c.keys);
        OpcionesConfig opciones;
        std::vector<std::string> errors;
        EXPECT_TRUE(ReadOpcionesConfig(path, opciones, &errors));
        // Comparing whole lists also proves that a bad value gives exactly one text and that a
        // clean section gives none.
        EXPECT_EQ(errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        if (c.check) {
            EXPECT_TRUE(c.check(opciones));
        }
    }
}

// The metrics endpoint against the lines' listening addresses.
TEST(MetricsCollideWithLinesTest, SamePortOnAnOverlappingAddress) {
    struct CollideCase {
        std::string metricsAddress;
        int metricsPort;
        std::vector<std::string> listens;
        bool collides;
    };
    const std::vector<CollideCase> cases = {
        {"127.0.0.1", 1502, {"127.0.0.1"}, true},  {"127.0.0.1", 1502, {""}, true},
        {"0.0.0.0", 1502, {"127.0.0.2"}, true},    {"127.0.0.1", 1502, {"127.0.0.2"}, false},
        {"127.0.0.1", 9100, {"127.0.0.1"}, false}, {"127.0.0.1", 0, {"127.0.0.1"}, false},
    };
    for (const CollideCase& c : cases) {
        OpcionesConfig opciones;
        // This makes 67038, which no metrics port equals; the collision at 1502 is found only if
        // the comparison uses the narrowed port.
        opciones.m_IPPort = 1502 + 65536;  // the port bound is the low 16 bits
        opciones.m_PuertoMetricas = c.metricsPort;
        opciones.m_DireccionMetricas = c.metricsAddress;
        std::string error;
        EXPECT_EQ(MetricsCollideWithLines(opciones, c.listens, &error), c.collides)
            << c.metricsAddress;
        if (c.collides) {
            // The text is looked at just for a collision, and by a fragment, so the rest of its
            // wording is free to change.
            EXPECT_NE(error.find("m_PuertoMetricas=1502 es el puerto de las lineas"),
                      std::string::npos);
        }
    }
}

}  // namespace

namespace {

// The targets' sections: strict values, choices in any letter case spelt as
// the table spells them, the defaults of keys left out, and the list that
// ends at the first missing number.
TEST(ReadDestinoConfigTest, TargetsAreReadStrictlyUpToTheFirstMissingNumber) {
    struct TargetCase {
        std::string name;
        std::string keys;
        std::string error;  // empty: read cleanly
        std::function<bool(const DestinoConfig&)> check = nullptr;
    };
    const std::vector<TargetCase> cases = {
        {"defaults", "m_ClientIPAddress=10.0.0.5\n", "",
         [](const DestinoConfig& c) {
             // A key left out takes its default without an error. The client port is 502 here,
             // where a line's record starts from 80.
             return c.m_Tipo == "tcp" && c.m_ClientPort == 502 && c.m_Velocidad == 19200 &&
                    c.m_Formato == "8E1" && c.m_RS485 == 0 && c.m_TiempoRespuesta == 1000 &&
                    c.m_Reintentos == 0 && c.m_PeticionesEnVuelo == 1 &&
                    c.m_FallosUnidad == 3 && c.m_ReintentoUnidad == 5000;
         }},
        {"units never set apart, probe interval set", "m_FallosUnidad=0\nm_ReintentoUnidad=250\n",
         "",
         [](const DestinoConfig& c) { return c.m_FallosUnidad == 0 && c.m_ReintentoUnidad == 250; }},
        {"serial, choices in another case",
         "m_Tipo=RTU\nm_PuertoSerie=/dev/ttyUSB0\n"
         "m_Formato=8n2\nm_Velocidad=9600\nm_RS485=1\n",
         "",
         [](const DestinoConfig& c) {
             // The stored spelling is the table's, whatever the file has: RTU becomes rtu, and 8n2
             // becomes 8N2. Later comparisons can then be exact.
             return c.m_Tipo == "rtu" && c.m_Formato == "8N2" && c.m_Velocidad == 9600 &&
                    c.m_RS485 == 1 && c.m_PuertoSerie == "/dev/ttyUSB0";
         }},
        {"unknown kind", "m_Tipo=serie\n", "m_Tipo=serie no valido (tcp, rtu-tcp, rtu, ascii, udp)"},
        {"bad format", "m_Formato=7E1\n", "m_Formato=7E1 no valido (8E1, 8N1, 8O1, 8N2)"},
        {"speed with a unit", "m_Velocidad=9600bps\n",
         "m_Velocidad=9600bps no valido (300 a 921600)"},
        {"RS-485 yes", "m_RS485=si\n", "m_RS485=si no valido (0 o 1)"},
        {"retries beyond 10", "m_Reintentos=11\n", "m_Reintentos=11 no valido (0 a 10)"},
        {"failures negative", "m_FallosUnidad=-1\n", "m_FallosUnidad=-1 no valido (0 a 1000)"},
        {"failures in words", "m_FallosUnidad=tres\n", "m_FallosUnidad=tres no valido (0 a 1000)"},
        {"probe interval 0", "m_ReintentoUnidad=0\n",
         "m_ReintentoUnidad=0 no valido (1 a 3600000)"},
        {"probe interval with a unit", "m_ReintentoUnidad=5s\n",
         "m_ReintentoUnidad=5s no valido (1 a 3600000)"},
        {"port 0", "m_ClientPort=0\n", "m_ClientPort=0 no valido (1 a 65535)"},
        {"address with a name", "m_ClientIPAddress=plc.local\n",
         "m_ClientIPAddress=plc.local no valido (direccion IPv4 a.b.c.d)"},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TargetCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("destino" + std::to_string(i) + ".INI");
        // Three sections follow from one text: the case's own, a second whose name is in another
        // letter case, and a third after a gap at number 2. The case's keys must end with a line
        // feed, or the next heading would become part of the last value.
        test::WriteFile(path, "[Destino0]\n" + c.keys + "[destino1]\nm_Tipo=rtu-tcp\n[Destino3]\n");
        DestinoConfig config;
        std::vector<std::string> errors;
        // A target with a bad key is still found, so the result is true and the fault is in
        // m_ErrorLectura.
        ASSERT_TRUE(ReadDestinoConfig(path, 0, config, &errors));
        EXPECT_EQ(config.m_ErrorLectura, c.error);
        // Each bad case has one bad key, so the count is fixed at 1. Commas cannot be counted as
        // for the lines, because the lists of choices in these texts contain them.
        EXPECT_EQ(errors.size(), c.error.empty() ? 0u : 1u);
        if (c.check) {
            EXPECT_TRUE(c.check(config));
        }
        // Reads the same file again as a whole list, which shows that a bad value in target 0 does
        // not end the list or disturb target 1.
        const std::vector<DestinoConfig> all = ReadDestinoConfigs(path);
        // Stops the test on a mismatch, because the checks below index the second element.
        ASSERT_EQ(all.size(), 2u);  // [Destino2] is missing: [Destino3] is never read
        EXPECT_EQ(all[1].m_NumDestino, 1);
        EXPECT_EQ(all[1].m_Tipo, "rtu-tcp");
    }
}

}  // namespace
