// Access rules: allow-list texts and the addresses they let in, write rules
// and the verdict for request bytes at the edges of each range, role lists,
// the exception reply, and the log rate limiter driven by a fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/modbus/access_rules.h"
#include "relay/io/log_rate_limiter.h"
#include "relay/modbus/modbus_exception.h"

namespace {

using relay::AllowList;
using relay::Verdict;
using relay::WriteRules;

// Checks the relay's access decisions by feeding configuration texts and raw request bytes to the
// parsers and comparing the answers with tables. The table tests build a new rules object for each
// row, so no row depends on an earlier one. Request frames come from one builder that writes the
// header, with small wrappers on top for each kind of function; a row's frame then goes to the
// judge together with the parsed rules and the sender's write right. Verdicts are tied to the
// codes of the exception reply near the end. The rate limiter takes its time as an argument, so
// its windows are tested without waiting.
std::uint32_t Ip(const char* dotted) {
    in_addr a{};
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. A mistyped address is therefore reported, but the test
    // goes on.
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// One list text with addresses on both sides of its edges. An empty refused list means that the
// text lets everyone in, so there is nothing to refuse.
struct AllowCase {
    std::string text;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
};

TEST(AllowListTest, AddressesAndBlocks) {
    const std::vector<AllowCase> cases = {
        {"", {"127.0.0.3", "0.0.0.0", "255.255.255.255"}, {}},
        {"   ", {"10.1.2.3"}, {}},
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.3", "127.0.0.1", "2.0.0.127"}},
        {" 127.0.0.2 ,\t10.0.0.0/8 ",
         {"127.0.0.2", "10.0.0.0", "10.255.255.255"},
         {"127.0.0.3", "11.0.0.0", "9.255.255.255"}},
        {"192.168.1.0/24", {"192.168.1.0", "192.168.1.255"}, {"192.168.0.255", "192.168.2.0"}},
        {"192.168.1.77/24", {"192.168.1.1"}, {"192.168.2.77"}},  // host bits ignored
        {"172.16.0.0/12", {"172.16.0.0", "172.31.255.255"}, {"172.15.255.255", "172.32.0.0"}},
        {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "127.0.0.3"}, {}},
        {"10.0.0.5/32", {"10.0.0.5"}, {"10.0.0.4", "10.0.0.6"}},
        {"10.0.0.5 / 31", {"10.0.0.4", "10.0.0.5"}, {"10.0.0.6", "10.0.0.3"}},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        AllowList list;
        // Printed if Parse fails without writing a message, which tells that failure from one with
        // an empty message.
        std::string error = "untouched";
        ASSERT_TRUE(list.Parse(c.text, &error)) << error;
        for (const std::string& a : c.allowed) EXPECT_TRUE(list.Allows(Ip(a.c_str()))) << a;
        for (const std::string& a : c.refused) EXPECT_FALSE(list.Allows(Ip(a.c_str()))) << a;
    }
}

TEST(AllowListTest, BadTextsFailClosedWithTheItemNamed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1,", "vacio"},
        {",10.0.0.1", "vacio"},
        {"10.0.0.1,,10.0.0.2", "vacio"},
        {"10.0.0.256", "10.0.0.256"},
        {"10.0.0", "10.0.0"},
        {"010.0.0.1", "010.0.0.1"},
        {"host.example", "host.example"},
        {"::1", "::1"},
        {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/0x8", "10.0.0.0/0x8"},
    };
    for (const auto& [text, mention] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        AllowList list;
        // Loads a valid list first, so that the checks below show that a failed Parse also
        // withdraws what was allowed before. It shows too that the error pointer may be null.
        ASSERT_TRUE(list.Parse("127.0.0.1", nullptr));
        std::string error;
        EXPECT_FALSE(list.Parse(text, &error));
        EXPECT_NE(error.find("m_MaestrosPermitidos"), std::string::npos) << error;
        EXPECT_NE(error.find(mention), std::string::npos) << error;
        EXPECT_FALSE(list.Allows(Ip("127.0.0.1")));
        // An empty list lets everyone in, so a failed one must not look empty even though it
        // allows nothing here.
        EXPECT_FALSE(list.Empty());
    }
}

// A request ADU: MBAP header with a consistent length, unit 0x11, then the
// function and its data.
std::vector<unsigned char> Adu(unsigned char function, std::vector<unsigned char> data) {
    // The length field counts what follows it: unit, function and data, hence 2 + data.size().
    // Four data bytes give 6 and a frame of 12 bytes. Only the low length byte is filled in, so
    // data must not exceed 253 bytes.
    std::vector<unsigned char> adu = {
        0x12, 0x34, 0, 0, 0, static_cast<unsigned char>(2 + data.size()), 0x11, function};
    adu.insert(adu.end(), data.begin(), data.end());
    return adu;
}

// Modbus sends 16-bit fields high byte first, so Hi goes before Lo in the builders: 1000 is 0x03E8
// and becomes 0x03, 0xE8.
unsigned char Hi(unsigned v) {
    return static_cast<unsigned char>(v >> 8);
}
unsigned char Lo(unsigned v) {
    return static_cast<unsigned char>(v);
}

std::vector<unsigned char> Read(unsigned char function, unsigned start, unsigned count) {
    return Adu(function, {Hi(start), Lo(start), Hi(count), Lo(count)});
}
std::vector<unsigned char> WriteOne(unsigned char function, unsigned address) {
    // 0xFF00 is the value that switches a coil on in FC 5 and is also an ordinary register value
    // for FC 6, so one builder serves both.
    return Adu(function, {Hi(address), Lo(address), 0xFF, 0x00});
}
// FC 15 or 16 with the byte count and data its quantity implies.
std::vector<unsigned char> WriteMany(unsigned char function, unsigned start, unsigned count) {
    // Coils are packed eight to a byte and rounded up, so 8 coils take 1 byte and 9 take 2;
    // registers take two bytes each. A count of 0 gives a byte count of 0 and no data, a frame
    // whose size still agrees with its quantity. The count must keep bytes within 255, since only
    // its low byte is sent.
    const unsigned bytes = function == 15 ? (count + 7) / 8 : 2 * count;
    std::vector<unsigned char> data = {Hi(start), Lo(start), Hi(count), Lo(count), Lo(bytes)};
    data.resize(data.size() + bytes, 0x5A);
    return Adu(function, data);
}
std::vector<unsigned char> MaskWrite(unsigned address) {
    // The address is followed by two 16-bit masks. Their values play no part in the verdicts, but
    // their presence does: the rows without masks expect kValue.
    return Adu(22, {Hi(address), Lo(address), 0x00, 0xF2, 0x00, 0x25});
}
std::vector<unsigned char> ReadWrite(unsigned readStart, unsigned readCount, unsigned writeStart,
                                     unsigned writeCount) {
    // The byte count and the data belong to the write part alone; the read part is only a start
    // and a quantity. The rows use this to show that FC 23 is judged by its write addresses.
    std::vector<unsigned char> data = {Hi(readStart),  Lo(readStart),  Hi(readCount),
                                       Lo(readCount),  Hi(writeStart), Lo(writeStart),
                                       Hi(writeCount), Lo(writeCount), Lo(2 * writeCount)};
    data.resize(data.size() + 2 * writeCount, 0x5A);
    return Adu(23, data);
}
// A read of three registers with a whole FC 6 request behind it, the length
// field covering both: one request to the relay, two to a device that reads
// by function code.
std::vector<unsigned char> ReadHidingWrite() {
    std::vector<unsigned char> adu = Read(3, 0, 3);
    const std::vector<unsigned char> write = WriteOne(6, 100);
    adu.insert(adu.end(), write.begin(), write.end());
    // Both frames are 12 bytes, so the length becomes 24 - 6 = 18. Without this the second frame
    // would lie outside the declared length, and the row would test a wrong length field instead.
    adu[5] = static_cast<unsigned char>(adu.size() - 6);
    return adu;
}

// One row of the verdict table. soloLectura and escrituras are the configuration given to Parse;
// mayWrite, the right of the master that sends the request, and adu go to Judge.
struct RuleCase {
    std::string name;
    int soloLectura;
    std::string escrituras;
    bool mayWrite;
    std::vector<unsigned char> adu;
    Verdict expected;
};

// kFunction means that the function is not open to this sender, kAddress that it is open but not
// for these addresses, and kValue that the request's size does not fit its function.
constexpr Verdict kPass = Verdict::pass;
constexpr Verdict kFunction = Verdict::illegalFunction;
constexpr Verdict kAddress = Verdict::illegalAddress;
constexpr Verdict kValue = Verdict::illegalDataValue;

// Blanks are left uneven on purpose of the parser's tolerance, and one function may have several
// entries: FC 16 has 100-199 and 500-509. The 15:1000-1007 entry holds exactly eight coils, so a
// write of nine from 1000 is the first to fall outside.
const std::string kList =
    "6:100-199, 16:100-199,5:0-15, 5:40, 15:1000-1007, 22:7, 23:300-309, 16:500-509";

// The rows fix the order of the checks: function and write right first, then size, then addresses.
// A short FC 6 is kFunction without rights but kValue where FC 6 is open. A write must fit in one
// range: ten registers from 195 reach 204, and 100-199 with 200-209 do not add up to cover them.
// Two registers from 65535 would end at 65536, which must not wrap round to 0. A quantity of 0
// touches no address and is refused as kAddress.
std::vector<RuleCase> RuleCases() {
    return {
        // A line without rules behaves as before: everything passes.
        {"open line: write", 0, "", true, WriteOne(6, 9), kPass},
        {"open line: diagnostics", 0, "", true, Adu(8, {0, 0, 0xA5, 0x37}), kPass},
        {"open line: FC 8 return query data of any length", 0, "", true, Adu(8, {0, 0, 1, 2, 3, 4}),
         kPass},
        {"open line: user-defined FC", 0, "", true, Adu(0x64, {1, 2, 3}), kPass},
        {"open line: FC 43/13", 0, "", true, Adu(43, {13, 0, 1}), kPass},
        {"open line: block without a function code", 0, "", true, {0, 1, 0, 0, 0, 1}, kFunction},
        // One request stays one request on every line.
        {"open line: read hiding a write", 0, "", true, ReadHidingWrite(), kValue},
        {"open line: FC 6 without its value", 0, "", true, Adu(6, {0, 100}), kValue},
        {"open line: FC 22 without masks", 0, "", true, Adu(22, {0, 7}), kValue},
        {"open line: FC 16 count not its quantity", 0, "", true, Adu(16, {0, 0, 0, 2, 2, 0, 1}),
         kValue},
        {"open line: FC 43 without MEI type", 0, "", true, Adu(43, {}), kValue},
        {"read-only: read hiding a write", 1, "", true, ReadHidingWrite(), kValue},
        {"read-only: FC 43/14 a byte long", 1, "", true, Adu(43, {14, 1, 0, 0}), kValue},
        {"no rights: read hiding a write", 0, "", false, ReadHidingWrite(), kValue},
        {"no rights: short write is refused as a write", 0, "", false, Adu(6, {0, 100}), kFunction},
        // A master without write rights on an open line.
        {"no rights: read", 0, "", false, Read(3, 0, 10), kPass},
        {"no rights: write", 0, "", false, WriteOne(6, 9), kFunction},
        {"no rights: report server id", 0, "", false, Adu(17, {}), kFunction},
        // Read-only line: the reads and read device identification pass.
        {"read-only: FC 1", 1, "", true, Read(1, 0, 2000), kPass},
        {"read-only: FC 2", 1, "", true, Read(2, 65535, 1), kPass},
        {"read-only: FC 3", 1, "", true, Read(3, 0, 125), kPass},
        {"read-only: FC 4", 1, "", true, Read(4, 0, 1), kPass},
        {"read-only: FC 43/14", 1, "", true, Adu(43, {14, 1, 0}), kPass},
        {"read-only: FC 43/13", 1, "", true, Adu(43, {13, 0}), kFunction},
        {"read-only: FC 43 without MEI type", 1, "", true, Adu(43, {}), kFunction},
        {"read-only: FC 5", 1, "", true, WriteOne(5, 0), kFunction},
        {"read-only: FC 6", 1, "", true, WriteOne(6, 0), kFunction},
        {"read-only: FC 15", 1, "", true, WriteMany(15, 0, 1), kFunction},
        {"read-only: FC 16", 1, "", true, WriteMany(16, 0, 1), kFunction},
        {"read-only: FC 22", 1, "", true, MaskWrite(0), kFunction},
        {"read-only: FC 23", 1, "", true, ReadWrite(0, 1, 0, 1), kFunction},
        {"read-only: FC 7", 1, "", true, Adu(7, {}), kFunction},
        {"read-only: FC 8", 1, "", true, Adu(8, {0, 0, 0, 0}), kFunction},
        {"read-only: unknown FC 0x64", 1, "", true, Adu(0x64, {1, 2}), kFunction},
        {"read-only: FC 0 ", 1, "", true, Adu(0, {}), kFunction},
        {"read-only: only an MBAP header", 1, "", true, {0, 1, 0, 0, 0, 1, 0x11}, kFunction},
        // The list opens writes at its ranges' edges, inclusive.
        {"FC 6 at first", 1, kList, true, WriteOne(6, 100), kPass},
        {"FC 6 at last", 1, kList, true, WriteOne(6, 199), kPass},
        {"FC 6 below", 1, kList, true, WriteOne(6, 99), kAddress},
        {"FC 6 above", 1, kList, true, WriteOne(6, 200), kAddress},
        {"FC 6 in a range of another FC", 1, kList, true, WriteOne(6, 5), kAddress},
        {"FC 5 single address", 1, kList, true, WriteOne(5, 40), kPass},
        {"FC 5 next to it", 1, kList, true, WriteOne(5, 41), kAddress},
        {"FC 5 range end", 1, kList, true, WriteOne(5, 15), kPass},
        {"FC 5 past range end", 1, kList, true, WriteOne(5, 16), kAddress},
        {"FC 16 fills the range", 1, kList, true, WriteMany(16, 100, 100), kPass},
        {"FC 16 one past the end", 1, kList, true, WriteMany(16, 100, 101), kAddress},
        {"FC 16 ends at last", 1, kList, true, WriteMany(16, 199, 1), kPass},
        {"FC 16 starts before", 1, kList, true, WriteMany(16, 99, 2), kAddress},
        {"FC 16 second range", 1, kList, true, WriteMany(16, 500, 10), kPass},
        {"FC 16 across two adjacent ranges", 1, "16:100-199,16:200-209", true,
         WriteMany(16, 195, 10), kAddress},
        {"FC 16 quantity 0", 1, kList, true, WriteMany(16, 100, 0), kAddress},
        {"FC 16 wrapping past 65535", 1, "16:65530-65535", true, WriteMany(16, 65535, 2), kAddress},
        {"FC 16 at 65535", 1, "16:65530-65535", true, WriteMany(16, 65535, 1), kPass},
        {"FC 15 eight coils", 1, kList, true, WriteMany(15, 1000, 8), kPass},
        {"FC 15 nine coils", 1, kList, true, WriteMany(15, 1000, 9), kAddress},
        {"FC 22 its address", 1, kList, true, MaskWrite(7), kPass},
        {"FC 22 another", 1, kList, true, MaskWrite(8), kAddress},
        {"FC 23 write part inside, read part anywhere", 1, kList, true,
         ReadWrite(9000, 10, 300, 10), kPass},
        {"FC 23 write part past the end", 1, kList, true, ReadWrite(300, 1, 305, 6), kAddress},
        {"FC 23 read part inside is no help", 1, kList, true, ReadWrite(300, 1, 299, 1), kAddress},
        {"FC 16 not opened on another list", 1, "6:0-10", true, WriteMany(16, 0, 1), kFunction},
        {"reads still pass with a list", 1, kList, true, Read(3, 0, 10), kPass},
        {"list without m_SoloLectura is read-only too", 0, "6:100-199", true, WriteOne(6, 100),
         kPass},
        {"list without m_SoloLectura: other write", 0, "6:100-199", true, WriteOne(6, 200),
         kAddress},
        {"list without m_SoloLectura: other FC", 0, "6:100-199", true, WriteOne(5, 100), kFunction},
        {"m_SoloLectura other than 1", 2, "", true, WriteOne(6, 1), kFunction},
        // No write rights beat the list.
        {"no rights, write inside the list", 1, kList, false, WriteOne(6, 100), kFunction},
        {"no rights, FC 23 inside the list", 1, kList, false, ReadWrite(0, 1, 300, 1), kFunction},
        {"no rights, read", 1, kList, false, Read(4, 0, 1), kPass},
        // An opened write of the wrong size: 0x03, never judged by the
        // addresses it might touch.
        {"FC 6 without its address", 1, kList, true, Adu(6, {0}), kValue},
        {"FC 6 address only", 1, kList, true, Adu(6, {0, 100}), kValue},
        {"FC 16 without its quantity", 1, kList, true, Adu(16, {0, 100, 0}), kValue},
        {"FC 16 with a byte more", 1, kList, true,
         [] {
             auto a = WriteMany(16, 100, 1);
             a.push_back(0);
             // Raises the header length from 9 to 10 to match the added byte. The only mismatch
             // left is inside the request, where one register and a byte count of 2 are followed
             // by three data bytes.
             ++a[5];
             return a;
         }(),
         kValue},
        {"FC 15 count for one coil more", 1, kList, true, Adu(15, {0x03, 0xE8, 0, 8, 2, 0xFF, 0}),
         kValue},
        {"FC 23 without its write quantity", 1, kList, true, Adu(23, {0, 0, 0, 1, 1, 44, 0}),
         kValue},
        {"FC 22 without masks", 1, kList, true, Adu(22, {0, 7}), kValue},
        {"short write of an FC the list does not open", 1, "6:0-10", true, Adu(15, {}), kFunction},
    };
}

TEST(WriteRulesTest, VerdictForEachRequest) {
    for (const RuleCase& c : RuleCases()) {
        SCOPED_TRACE(c.name);
        WriteRules rules;
        std::string error;
        // Ends the test if a row's list does not parse, because Judge would then answer from the
        // closed state and not from the rules of the row. A wrong verdict below only marks its
        // row, and the rest still run.
        ASSERT_TRUE(rules.Parse(c.soloLectura, c.escrituras, &error)) << error;
        EXPECT_EQ(rules.Judge(c.adu.data(), c.adu.size(), c.mayWrite), c.expected);
    }
}

std::vector<unsigned char> ToUnit(std::vector<unsigned char> adu, unsigned char unit) {
    // The unit byte follows the six bytes of transaction, protocol and length. The frame is taken
    // by value, so the caller's copy keeps its unit for the next round; it must hold at least
    // seven bytes.
    adu[6] = unit;
    return adu;
}

// Rules that name units, and those that do not, against the same request
// sent to the broadcast unit 0, ordinary units, the reserved 248 and 255.
TEST(WriteRulesTest, RulesApplyToTheUnitsTheyName) {
    // The order matters: position i in a verdicts string belongs to kUnits[i].
    const std::vector<unsigned char> kUnits = {0, 1, 3, 4, 247, 248, 255};
    struct UnitCase {
        std::string escrituras;
        std::vector<unsigned char> adu;
        bool mayWrite;
        std::string verdicts;  // one per unit of kUnits: P pass, F 0x01, A 0x02
    };
    // Address 150 lies inside 100-199 and outside 0-10, so the two ranges give different verdicts
    // for the same request.
    const auto write150 = WriteOne(6, 150);
    // An entry without a unit opens the ordinary units and 255, but not 0 or 248, which must be
    // named: "FPPPPFP". For "3/6:100-199,1/6:0-10", unit 3 passes, unit 1 gets A because FC 6 is
    // open to it but not at 150, and the others get F because nothing opens FC 6 to them. Entries
    // for the same unit add up, so in "1/6:0-10,6:100-199" unit 1 may write 150 through the
    // second. Reads pass for each unit tried, with or without write rights.
    const std::vector<UnitCase> cases = {
        {"6:100-199", write150, true, "FPPPPFP"},
        {"1/6:100-199", write150, true, "FPFFFFF"},
        {" 1 / 6 : 100 - 199 ", write150, true, "FPFFFFF"},
        {"0/6:100-199", write150, true, "PFFFFFF"},
        {"0/6:100-199, 6:100-199", write150, true, "PPPPPFP"},
        {"1-3/6:100-199", write150, true, "FPPFFFF"},
        {"248-255/6:100-199", write150, true, "FFFFFPP"},
        {"0-255/6:100-199", write150, true, "PPPPPPP"},
        {"1/6:0-10", write150, true, "FAFFFFF"},
        {"3/6:100-199,1/6:0-10", write150, true, "FAPFFFF"},
        {"1/6:0-10,6:100-199", write150, true, "FPPPPFP"},
        {"1/16:100-199", write150, true, "FFFFFFF"},
        {"1/16:100-199", WriteMany(16, 150, 2), true, "FPFFFFF"},
        {"0/6:100-199", write150, false, "FFFFFFF"},
        {"1/6:100-199", Read(3, 150, 1), true, "PPPPPPP"},
        {"1/6:100-199", Read(3, 150, 1), false, "PPPPPPP"},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE("\"" + c.escrituras + "\"");
        WriteRules rules;
        std::string error;
        ASSERT_TRUE(rules.Parse(1, c.escrituras, &error)) << error;
        std::string verdicts;
        for (unsigned char unit : kUnits) {
            const auto adu = ToUnit(c.adu, unit);
            switch (rules.Judge(adu.data(), adu.size(), c.mayWrite)) {
                case Verdict::pass:
                    verdicts += 'P';
                    break;
                case Verdict::illegalFunction:
                    verdicts += 'F';
                    break;
                case Verdict::illegalAddress:
                    verdicts += 'A';
                    break;
                case Verdict::illegalDataValue:
                    // No expected string contains V, so a size verdict shows up as a mismatch at
                    // its own unit instead of shifting the letters after it.
                    verdicts += 'V';
                    break;
            }
        }
        EXPECT_EQ(verdicts, c.verdicts) << "units 0, 1, 3, 4, 247, 248, 255";
    }
}

TEST(WriteRulesTest, RestrictsOnlyWithEitherKey) {
    WriteRules rules;
    // A blank list counts as no list, so with the flag at 0 the line stays open. Either the flag
    // or a list is enough to restrict it.
    ASSERT_TRUE(rules.Parse(0, "  ", nullptr));
    EXPECT_FALSE(rules.Restricts());
    ASSERT_TRUE(rules.Parse(1, "", nullptr));
    EXPECT_TRUE(rules.Restricts());
    ASSERT_TRUE(rules.Parse(0, "6:1", nullptr));
    EXPECT_TRUE(rules.Restricts());
}

// Covers functions that are not writes (3, 8, 43), numbers out of range, reversed ranges, signs,
// hexadecimal and stray separators. A text with a valid part, such as "6:1;16:2", is rejected as a
// whole.
TEST(WriteRulesTest, BadListsFailClosed) {
    const std::vector<std::string> cases = {
        "6",
        "6:",
        ":100",
        "3:0-10",
        "43:0",
        "8:0",
        "0:1",
        "256:1",
        "6:65536",
        "6:1-65536",
        "6:200-100",
        "6:-5",
        "6:1-",
        "6:1-2-3",
        "6:0x10",
        "6:1,",
        "6:1;16:2",
        "six:1",
        "6:1 2",
        "+6:1",
        // Units: 0 to 255, a range in order, a write function after them.
        "256/6:1",
        "3-1/6:1",
        "/6:1",
        "x/6:1",
        "1/:1",
        "1/3:1",
        "1-/6:1",
        "-1/6:1",
        "1/2/6:1",
        "1/6:1/2",
    };
    // Address 1 is what "6:1," or "+6:1" would open if the readable part were kept, so refusing
    // this write shows that nothing of a bad list takes effect.
    const auto write = WriteOne(6, 1);
    const auto read = Read(3, 0, 1);
    for (const std::string& text : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        WriteRules rules;
        std::string error;
        // The flag is 0 here, so the restriction seen below can come only from the failed list.
        // The line then behaves as read-only: writes are refused and reads go on.
        EXPECT_FALSE(rules.Parse(0, text, &error));
        EXPECT_NE(error.find("m_EscriturasPermitidas"), std::string::npos) << error;
        EXPECT_TRUE(rules.Restricts());
        EXPECT_EQ(rules.Judge(write.data(), write.size(), true), kFunction);
        EXPECT_EQ(rules.Judge(read.data(), read.size(), true), kPass);
    }
}

// The first argument is the list and the second the role looked for. Blanks around items are
// dropped, but case and the whole name must match. An empty role matches nothing, not even the
// empty items of "Operator,,", so a user without a role gains no rights from a stray comma.
TEST(RoleListedTest, ExactNamesInACommaList) {
    EXPECT_TRUE(relay::RoleListed("Operator", "Operator"));
    EXPECT_TRUE(relay::RoleListed(" Viewer , Operator ", "Operator"));
    EXPECT_FALSE(relay::RoleListed("Operator", "operator"));
    EXPECT_FALSE(relay::RoleListed("Operators", "Operator"));
    EXPECT_FALSE(relay::RoleListed("Operator", ""));
    EXPECT_FALSE(relay::RoleListed("Operator,,", ""));
    EXPECT_FALSE(relay::RoleListed("", "Operator"));
}

TEST(BuildExceptionTest, EchoesTransactionAndUnit) {
    const auto request = WriteMany(16, 100, 1);
    unsigned char out[relay::kExceptionAduSize] = {};
    ASSERT_EQ(
        relay::BuildException(request.data(), request.size(), relay::kExceptionIllegalAddress, out),
        9u);
    // The reply repeats the transaction 0x1234 and unit 0x11, and its length of 3 counts unit,
    // function and code. The function is the request's with the high bit set: 16 is 0x10 and
    // becomes 0x90.
    const std::vector<unsigned char> expected = {0x12, 0x34, 0, 0, 0, 3, 0x11, 0x90, 0x02};
    EXPECT_EQ(std::vector<unsigned char>(out, out + 9), expected);

    // Protocol id and length of the request do not leak into the reply.
    std::vector<unsigned char> odd = {0xAB, 0xCD, 0x77, 0x88, 0x01, 0x02, 0xFF, 0x81};
    // Eight bytes are the shortest request that still has a function byte to answer.
    ASSERT_EQ(relay::BuildException(odd.data(), odd.size(),
                                    relay::ExceptionCode(Verdict::illegalFunction), out),
              9u);
    // Function 0x81 already has its high bit set, and setting it again leaves it as it is.
    EXPECT_EQ(std::vector<unsigned char>(out, out + 9),
              (std::vector<unsigned char>{0xAB, 0xCD, 0, 0, 0, 3, 0xFF, 0x81, 0x01}));

    // Seven bytes end at the unit, so there is no function to echo; a result of 0 means that no
    // reply was built.
    EXPECT_EQ(relay::BuildException(odd.data(), 7, 1, out), 0u);
    // A passed request has no exception code, and 0 stands for that.
    EXPECT_EQ(relay::ExceptionCode(Verdict::pass), 0);
    EXPECT_EQ(relay::ExceptionCode(Verdict::illegalAddress), 0x02);
    EXPECT_EQ(relay::ExceptionCode(Verdict::illegalDataValue), 0x03);
}

TEST(LogRateLimiterTest, OneRecordPerAddressPerWindow) {
    using namespace std::chrono_literals;
    relay::LogRateLimiter limiter(60s, 100);
    // An arbitrary starting point; only the differences between the times passed to Allow matter.
    const relay::LogRateLimiter::Clock::time_point t0{};
    const std::uint32_t a = Ip("127.0.0.3");
    const std::uint32_t b = Ip("127.0.0.4");
    EXPECT_TRUE(limiter.Allow(a, t0));
    EXPECT_FALSE(limiter.Allow(a, t0));
    EXPECT_TRUE(limiter.Allow(b, t0 + 1s));
    // A refused call does not restart the window. This one comes 1 ms before the end, and the
    // address is still admitted at exactly 60 s.
    EXPECT_FALSE(limiter.Allow(a, t0 + 59s + 999ms));
    EXPECT_TRUE(limiter.Allow(a, t0 + 60s));
    EXPECT_FALSE(limiter.Allow(b, t0 + 60s));
    EXPECT_TRUE(limiter.Allow(b, t0 + 61s));
    // The window now runs from the second admission at 60 s, so 119 s is only 59 s into it.
    EXPECT_FALSE(limiter.Allow(a, t0 + 119s));
}

TEST(LogRateLimiterTest, BoundedUnderAFloodOfAddresses) {
    using namespace std::chrono_literals;
    constexpr std::size_t kCap = 64;
    relay::LogRateLimiter limiter(60s, kCap);
    const relay::LogRateLimiter::Clock::time_point t0{};
    int admitted = 0;
    // Sends 640 addresses 1 ms apart, the last at 639 ms, so no window ends during the flood. The
    // first 64 fill the table; the other 576 are refused and not remembered, which bounds both the
    // memory and the number of records.
    for (std::uint32_t key = 0; key < 10 * kCap; ++key)
        admitted += limiter.Allow(key, t0 + 1ms * key);
    EXPECT_EQ(admitted, static_cast<int>(kCap));
    EXPECT_EQ(limiter.Remembered(), kCap);
    // Once the first windows end, new addresses get their record again and
    // the forgotten ones leave room.
    EXPECT_TRUE(limiter.Allow(100000, t0 + 60s));
    EXPECT_LE(limiter.Remembered(), kCap);
    // The flood's last window ended at 60.063 s and that of address 100000 at 120 s, so by 121 s
    // the old entries are all out of date and key 0 is the only one remembered.
    EXPECT_TRUE(limiter.Allow(0, t0 + 121s));
    EXPECT_EQ(limiter.Remembered(), 1u);
}

}  // namespace
