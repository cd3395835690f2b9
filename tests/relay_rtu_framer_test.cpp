// The RTU framing: the CRC against published frames, a reply's length by
// its function code, and replies that come in pieces or joined to more
// bytes; a request's length as a slave on the bus reads it; the ASCII
// framing against a published frame and the faults a bus brings; and the
// judging of a line's routes by unit id and of a bus line's units.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "relay/modbus/ascii_framer.h"
#include "relay/modbus/rtu_framer.h"
#include "relay/line/target_config.h"

namespace {

// Takes ints so that the tables can hold values above 0x7F without a cast. Appending char by char
// keeps zero bytes, which a string built from a C literal would lose.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// The pointer is good only as long as the string is. Passing a temporary works for the length of
// the call, but the result must not be stored.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The CRC is a 16-bit number sent with its low byte first, the reverse of the registers in the
// same frame: 0x0A84 goes out as 0x84, 0x0A.
TEST(RtuCrcTest, KnownFramesEndInTheirCrcLowByteFirst) {
    struct Case {
        std::string body;
        int low, high;
    };
    const Case cases[] = {
        {Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 0x84, 0x0A},
        {Bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}), 0x76, 0x87},
        {Bytes({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}), 0x98, 0x0B},
    };
    for (const Case& c : cases) {
        const std::uint16_t crc = rtu::Crc16(U(c.body), c.body.size());
        EXPECT_EQ(crc & 0xFF, c.low);
        EXPECT_EQ(crc >> 8, c.high);
        const std::string frame = c.body + static_cast<char>(c.low) + static_cast<char>(c.high);
        EXPECT_TRUE(rtu::CrcMatches(U(frame), frame.size()));
        std::string broken = frame;
        // Flips one bit in the body and leaves the CRC as it was. A CRC detects any single-bit
        // error, so the match must fail whatever the frame is.
        broken[2] = static_cast<char>(broken[2] ^ 1);
        EXPECT_FALSE(rtu::CrcMatches(U(broken), broken.size()));
    }
}

// ReplyLength has three kinds of answer: 0 when too few bytes have come to tell, a full length
// with the CRC included, or kBySilence when the function code does not give one. A caller must not
// take 0 for an empty frame. For a read, the third byte is the count, so a count of 4 means 3 + 4
// + 2 = 9 bytes.
TEST(RtuFramerTest, ReplyLengthFollowsTheFunctionCode) {
    struct Case {
        std::string start;
        std::size_t length;
    };
    const Case cases[] = {
        {Bytes({0x01}), 0},                        // not yet
        {Bytes({0x01, 0x83}), 5},                  // exception
        {Bytes({0x01, 0x03}), 0},                  // byte count not yet
        {Bytes({0x01, 0x03, 0x04}), 3 + 4 + 2},    // read registers
        {Bytes({0x01, 0x01, 0x01}), 3 + 1 + 2},    // read coils
        {Bytes({0x01, 0x04, 0xFA}), 3 + 250 + 2},  // longest read
        {Bytes({0x01, 0x05}), 8},
        {Bytes({0x01, 0x06}), 8},
        {Bytes({0x01, 0x0F}), 8},
        {Bytes({0x01, 0x10}), 8},
        {Bytes({0x01, 0x2B}), rtu::kBySilence},  // anything else: the silence
        {Bytes({0x01, 0x11}), rtu::kBySilence},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtu::ReplyLength(U(c.start), c.start.size()), c.length)
            << "function "
            << (c.start.size() > 1 ? int(static_cast<unsigned char>(c.start[1])) : -1);
}

// Completes unit and PDU with a valid CRC, so the tests below can state frames without working it
// out. Three bytes of an exception become a frame of 5.
std::string Frame(const std::string& body) {
    const std::uint16_t crc = rtu::Crc16(U(body), body.size());
    return body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// Requests need their own rule, because the same function has another shape in each direction: a
// read request is 8 bytes whatever it asks for, while its reply grows. For multiple writes the
// byte count is the seventh byte, and for function 0x17 the eleventh, so the answer stays 0 until
// that byte is there.
TEST(RtuFramerTest, RequestLengthFollowsTheFunctionCode) {
    struct Case {
        std::string head;
        std::size_t length;
    };
    const Case cases[] = {
        {Bytes({0x05}), 0},
        {Bytes({0x05, 0x03}), 8},
        {Bytes({0x05, 0x06}), 8},
        {Bytes({0x05, 0x11}), 4},                         // report server id: no data
        {Bytes({0x05, 0x10, 0, 1, 0, 2}), 0},             // byte count not yet
        {Bytes({0x05, 0x10, 0, 1, 0, 2, 4}), 7 + 4 + 2},  // write two registers
        {Bytes({0x05, 0x0F, 0, 1, 0, 9, 2}), 7 + 2 + 2},
        {Bytes({0x05, 0x17, 0, 1, 0, 1, 0, 2, 0, 1, 2}), 11 + 2 + 2},
        {Bytes({0x05, 0x2B}), rtu::kBySilence},
        {Bytes({0x05, 0xFF}), rtu::kBySilence},  // garbage ends with the silence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.size());
        EXPECT_EQ(rtu::RequestLength(U(c.head), c.head.size()), c.length);
    }
}

// The ASCII form of "unit 1, read 10 registers from 0" as the protocol's
// documents give it, and back.
TEST(AsciiFramerTest, AFrameIsColonHexLrcCrLfAndReadsBackAsItsRtuFrame) {
    const std::string body = Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
    const std::uint16_t crc = rtu::Crc16(U(body), body.size());
    // The CRC does not appear in the text: ASCII carries an LRC in its place, the two's complement
    // of the byte sum. Here 0x01 + 0x03 + 0x0A = 0x0E, which gives 0xF2.
    const std::string rtuFrame = body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
    unsigned char out[ascii::kMaxFrame];
    const std::size_t n = ascii::FromRtu(U(rtuFrame), rtuFrame.size(), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), ":01030000000AF2\r\n");

    ascii::Collector collector;
    ascii::Collector::Step last = ascii::Collector::Step::more;
    // The frame is reported by the step that takes the final LF, so only the last result is kept.
    for (std::size_t i = 0; i < n; ++i) last = collector.Feed(out[i]);
    ASSERT_EQ(last, ascii::Collector::Step::frame);
    // The expected bytes include the CRC, which the collector has to work out anew since the text
    // did not hold it. The length is passed because the frame contains zeros, where a C string
    // would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(collector.Rtu()), collector.RtuLength()),
              rtuFrame);
}

TEST(AsciiFramerTest, WhatABusBringsIsTakenOrDroppedWhole) {
    using Step = ascii::Collector::Step;
    // The last step alone would not show what was dropped on the way, so the garbage steps are
    // counted as well. If the last step is itself garbage, it is part of the count.
    struct Case {
        const char* what;
        std::string text;
        Step last;
        int garbage;  // steps that said garbage on the way
    };
    // In the case with G, that character ends the frame and the 0 after it lies outside any frame,
    // hence 2; CR and LF there count as blank, so the last step is more. A second colon costs one
    // garbage step for the cut frame and begins the next at once. With an odd digit, the CR
    // reports the fault and the LF is again blank.
    const Case cases[] = {
        {"lower-case digits name the same bytes", ":01030000000af2\r\n", Step::frame, 0},
        {"a wrong LRC", ":01030000000AF3\r\n", Step::badLrc, 0},
        {"noise before the colon", "\x55?:01030000000AF2\r\n", Step::frame, 2},
        {"blank lines before it are not noise", "\r\n:01030000000AF2\r\n", Step::frame, 0},
        {"a colon restarts a frame cut short", ":0103:01030000000AF2\r\n", Step::frame, 1},
        {"an odd digit before CR", ":01030000000AF\r\n", Step::more, 1},
        {"CR without LF", ":01030000000AF2\rX", Step::garbage, 1},
        {"a character that is not hex, and what follows it", ":0103G0\r\n", Step::more, 2},
        {"too short to hold a function", ":01\r\n", Step::garbage, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new collector for each case, since a frame left open by one text would change how the
        // next is read.
        ascii::Collector collector;
        Step last = Step::more;
        int garbage = 0;
        for (char ch : c.text) {
            last = collector.Feed(static_cast<unsigned char>(ch));
            if (last == Step::garbage) ++garbage;
        }
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(garbage, c.garbage);
    }
    // A frame longer than any RTU frame is cut, never overflows.
    ascii::Collector collector;
    int garbage = 0;
    collector.Feed(':');
    // 600 digits stand for 300 bytes with no end of frame. Only a lower bound is checked
    // afterwards, because digits that follow the cut may be reported as garbage too.
    for (int i = 0; i < 600; ++i)
        if (collector.Feed('A') == Step::garbage) ++garbage;
    EXPECT_GE(garbage, 1);
}

TEST(RtuFramerTest, AReplyInPiecesIsCompleteOnlyAtItsLastByte) {
    const std::string reply = Frame(Bytes({0x05, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    // Tries each split of the 9-byte reply that leaves both parts non-empty. Cuts at 1 and 2 come
    // before the byte count, where the length is not yet known, and the cut at 8 falls between the
    // two CRC bytes.
    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
        rtu::ReplyFramer framer;
        ASSERT_TRUE(framer.Feed(U(reply), cut));
        EXPECT_FALSE(framer.Complete()) << cut;
        ASSERT_TRUE(framer.Feed(U(reply) + cut, reply.size() - cut));
        ASSERT_TRUE(framer.Complete());
        EXPECT_EQ(framer.FrameLength(), reply.size());
        EXPECT_EQ(framer.Extra(), 0u);
    }
}

TEST(RtuFramerTest, BytesJoinedAfterAReplyAreExtraNotPartOfIt) {
    // Frames of 8 and 5 bytes arrive in one receive. The framer must stop at 8 by the function
    // code and report the other 5 as extra, or the CRC would be checked over the wrong range.
    const std::string first = Frame(Bytes({0x05, 0x06, 0x00, 0x01, 0x00, 0x07}));
    const std::string second = Frame(Bytes({0x05, 0x83, 0x02}));
    rtu::ReplyFramer framer;
    // The joined string is a temporary that is gone after this statement, yet Data() is read
    // further down, so the framer must hold its own copy of the bytes.
    ASSERT_TRUE(framer.Feed(U(first + second), first.size() + second.size()));
    ASSERT_TRUE(framer.Complete());
    EXPECT_EQ(framer.FrameLength(), first.size());
    EXPECT_EQ(framer.Extra(), second.size());
    EXPECT_TRUE(rtu::CrcMatches(framer.Data(), framer.FrameLength()));
}

TEST(RtuFramerTest, AnUnknownFunctionEndsWithTheSilence) {
    // The third byte looks like a count and would even give the right size, 3 + 3 + 2 = 8, but
    // function 0x11 is not framed by it. All 8 bytes are in and the reply is still open.
    const std::string reply = Frame(Bytes({0x02, 0x11, 0x03, 0xAA, 0xBB, 0xCC}));
    rtu::ReplyFramer framer;
    ASSERT_TRUE(framer.Feed(U(reply), reply.size()));
    EXPECT_TRUE(framer.NeedsSilence());
    EXPECT_FALSE(framer.Complete());
    // Stands for the pause on the bus. The framer has no clock of its own in this test: the caller
    // reports the silence, and what has been gathered by then becomes the frame.
    framer.Silence();
    ASSERT_TRUE(framer.Complete());
    EXPECT_EQ(framer.FrameLength(), reply.size());
}

TEST(RtuFramerTest, MoreThanTheLongestFrameOverflows) {
    // With 0x11 as the function code the framer waits for a silence, so no computed length ends
    // the noise and only the size limit can refuse it.
    const std::string noise(300, '\x11');
    rtu::ReplyFramer framer;
    EXPECT_FALSE(framer.Feed(U(noise), noise.size()));
}

TEST(RtuFramerTest, RequestAndReplyCrossBetweenMbapAndRtu) {
    // Going to RTU drops the six bytes before the unit id and adds the CRC, so 12 bytes become 12
    // - 6 + 2 = 8.
    const std::string request = Bytes({0x12, 0x34, 0, 0, 0, 6, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    unsigned char frame[rtu::kMaxFrame];
    const std::size_t n = rtu::AduFrame(U(request), request.size(), frame, sizeof frame);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), n),
              Bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));

    const std::string reply = Frame(Bytes({0x11, 0x03, 0x02, 0xAB, 0xCD}));
    unsigned char adu[300];
    // RTU has no transaction number, so the caller must supply the one kept from the request. The
    // 7-byte frame loses its CRC, which leaves a length field of 5 and an ADU of 11 bytes.
    const std::size_t m = rtu::FrameAdu(U(reply), reply.size(), 0x1234, adu, sizeof adu);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(adu), m),
              Bytes({0x12, 0x34, 0, 0, 0, 5, 0x11, 0x03, 0x02, 0xAB, 0xCD}));
}

// A reply is taken for a request only when unit, function and size fit it:
// a late, doubled or short reply of the same unit and function does not.
TEST(RtuFramerTest, AReplyFitsOnlyTheRequestWhoseSizeItHas) {
    struct Case {
        const char* name;
        std::string request;  // unit, PDU (the CRC is not looked at)
        std::string reply;
        bool fits;
    };
    // Three registers call for a byte count of 6. The two zeros at the end take the place of the
    // CRC and count in the sizes passed on, so they cannot be left out.
    const std::string read3 = Bytes({1, 3, 0, 10, 0, 3, 0, 0});
    // Reads are matched by the byte count that the requested quantity implies, with coils rounded
    // up: 9 need 2 bytes, 8 need 1. For function 23 it is the read quantity that counts, 2
    // registers or 4 bytes. Writes must repeat the address and the value or quantity. An echo of
    // the read request fails because its third byte, 0, is not the count of 6.
    const Case cases[] = {
        {"registers", read3, Bytes({1, 3, 6, 0, 1, 0, 2, 0, 3, 0, 0}), true},
        {"one register short", read3, Bytes({1, 3, 4, 0, 1, 0, 2, 0, 0}), false},
        {"another unit", read3, Bytes({2, 3, 6, 0, 1, 0, 2, 0, 3, 0, 0}), false},
        {"exception", read3, Bytes({1, 0x83, 2, 0, 0}), true},
        {"exception of another function", read3, Bytes({1, 0x84, 2, 0, 0}), false},
        {"the request's echo", read3, read3, false},
        {"coils: 9 take 2 bytes", Bytes({1, 1, 0, 0, 0, 9, 0, 0}), Bytes({1, 1, 2, 0xFF, 1, 0, 0}), true},
        {"coils: 8 take 1 byte", Bytes({1, 1, 0, 0, 0, 8, 0, 0}), Bytes({1, 1, 2, 0xFF, 1, 0, 0}), false},
        {"inputs", Bytes({1, 4, 0, 0, 0, 1, 0, 0}), Bytes({1, 4, 2, 0, 7, 0, 0}), true},
        {"read/write registers", Bytes({1, 23, 0, 0, 0, 2, 0, 5, 0, 1, 2, 0, 9, 0, 0}),
         Bytes({1, 23, 4, 0, 1, 0, 2, 0, 0}), true},
        {"single write echo", Bytes({1, 6, 0, 5, 0, 77, 0, 0}), Bytes({1, 6, 0, 5, 0, 77, 0, 0}), true},
        {"single write, other value", Bytes({1, 6, 0, 5, 0, 77, 0, 0}),
         Bytes({1, 6, 0, 5, 0, 78, 0, 0}), false},
        {"multiple write echo", Bytes({1, 16, 0, 5, 0, 2, 4, 0, 1, 0, 2, 0, 0}),
         Bytes({1, 16, 0, 5, 0, 2, 0, 0}), true},
        {"multiple write, other quantity", Bytes({1, 16, 0, 5, 0, 2, 4, 0, 1, 0, 2, 0, 0}),
         Bytes({1, 16, 0, 5, 0, 3, 0, 0}), false},
        {"other functions by unit and function", Bytes({1, 17, 0, 0}),
         Bytes({1, 17, 3, 1, 'Q', 0xFF, 0, 0}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtu::ReplyFits(U(c.request), c.request.size(), U(c.reply), c.reply.size()),
                  c.fits)
            << c.name;
}

TEST(RtuTimingTest, TheSilenceIsThreeAndAHalfCharactersUpTo19200Baud) {
    SerialFormat format;  // 8E1: 11 bits a character
    // At 9600 baud a character of 11 bits takes 1145.8 us, rounded up to 1146. Times 3.5 is 4011,
    // and the halves are rounded up by the + 1. Above 19200 baud the result no longer follows the
    // speed and stays at 1750 us.
    EXPECT_EQ(RtuSilenceUs(9600, format), (1146 * 7 + 1) / 2);
    EXPECT_EQ(RtuSilenceUs(19200, format), (573 * 7 + 1) / 2);
    EXPECT_EQ(RtuSilenceUs(38400, format), 1750);
    EXPECT_EQ(RtuSilenceUs(115200, format), 1750);
}

// Only a part of the fault text is given, so its wording around that part may change. Cases that
// parse leave it empty, and it is not looked at.
struct RouteCase {
    const char* name;
    const char* text;
    bool ok;
    const char* error;  // part of the text of the fault
};

class UnitRoutesTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(UnitRoutesTest, ParsesOrNamesTheFault) {
    const RouteCase& c = GetParam();
    std::vector<UnitRoute> routes;
    std::string error;
    // The numbers in braces are the targets that exist, so Destino7 is refused although it is well
    // formed. The parser's own text is printed if the outcome differs from the expected one.
    EXPECT_EQ(ParseUnitRoutes(c.text, {0, 1, 2}, routes, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores. Overlap shares just unit 5 between its ranges, which is enough for a
// refusal, and unit 0 is accepted here.
INSTANTIATE_TEST_SUITE_P(
    Routes, UnitRoutesTest,
    ::testing::Values(RouteCase{"Ranges", "1-2:Destino0,3:Destino1,5:Destino2", true, ""},
                      RouteCase{"Spaces", " 1 - 2 : Destino0 , 247:destino1", true, ""},
                      RouteCase{"Broadcast", "0:Destino0", true, ""},
                      RouteCase{"Missing", "1:Destino7", false, "no hay seccion [Destino7]"},
                      RouteCase{"Overlap", "1-5:Destino0,5-6:Destino1", false,
                                "ya asignadas a Destino0"},
                      RouteCase{"Beyond247", "240-248:Destino0", false, "fuera de 0..247"},
                      RouteCase{"Reversed", "5-1:Destino0", false, "al reves"},
                      RouteCase{"NotATarget", "1:Linea0", false, "no es Destino<n>"},
                      RouteCase{"NoColon", "1 Destino0", false, "no es unidades:Destino<n>"},
                      RouteCase{"EmptyItem", "1:Destino0,,2:Destino1", false, "elemento vacio"},
                      RouteCase{"Letters", "a:Destino0", false, "unidades no validas"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitRoutesTest, EachUnitOfARangeGoesToItsTarget) {
    std::vector<UnitRoute> routes;
    // The null error pointer shows that a caller may do without the text. A single unit is stored
    // as a range whose first and last are equal, so users of a route need no special case.
    ASSERT_TRUE(ParseUnitRoutes("1-2:Destino0,3:Destino1", {0, 1}, routes, nullptr));
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].first, 1);
    EXPECT_EQ(routes[0].last, 2);
    EXPECT_EQ(routes[0].destino, 0);
    EXPECT_EQ(routes[1].first, 3);
    EXPECT_EQ(routes[1].last, 3);
    EXPECT_EQ(routes[1].destino, 1);
}

TEST(BusLineUnitsTest, UnitsParseAsRangesOfOneToTwoHundredFortySeven) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> units;
    };
    // Unlike in the routes, unit 0 is refused here. The lists are in ascending order because they
    // are read back from a table indexed by unit, whatever the order in the text.
    const Case cases[] = {
        {"5-6,9", true, {5, 6, 9}},
        {" 1 , 247 ", true, {1, 247}},
        {"0", false, {}},
        {"5,248", false, {}},
        {"6-5", false, {}},
        {"5,,6", false, {}},
        {"x", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The braces set the table to false, which matters for the refused texts: "5,248" begins
        // with a valid unit, and the empty list expected for it means that a failed parse must
        // leave no unit marked.
        std::array<bool, 256> units{};
        std::string error;
        ASSERT_EQ(ParseUnitList(c.text, units, &error), c.ok) << error;
        std::vector<int> listed;
        for (int u = 0; u < 256; ++u)
            if (units[u]) listed.push_back(u);
        EXPECT_EQ(listed, c.units);
        if (!c.ok) {
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the name of the setting.
            EXPECT_EQ(error.rfind("m_Unidades: ", 0), 0u) << error;
        }
    }
}

}  // namespace
