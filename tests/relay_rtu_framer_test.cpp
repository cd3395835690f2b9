// The RTU framing: the CRC against published frames, a reply's length by
// its function code, and replies that come in pieces or joined to more
// bytes; and the judging of a line's routes by unit id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/modbus/rtu_framer.h"
#include "relay/line/target_config.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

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
        broken[2] = static_cast<char>(broken[2] ^ 1);
        EXPECT_FALSE(rtu::CrcMatches(U(broken), broken.size()));
    }
}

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

std::string Frame(const std::string& body) {
    const std::uint16_t crc = rtu::Crc16(U(body), body.size());
    return body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

TEST(RtuFramerTest, AReplyInPiecesIsCompleteOnlyAtItsLastByte) {
    const std::string reply = Frame(Bytes({0x05, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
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
    const std::string first = Frame(Bytes({0x05, 0x06, 0x00, 0x01, 0x00, 0x07}));
    const std::string second = Frame(Bytes({0x05, 0x83, 0x02}));
    rtu::ReplyFramer framer;
    ASSERT_TRUE(framer.Feed(U(first + second), first.size() + second.size()));
    ASSERT_TRUE(framer.Complete());
    EXPECT_EQ(framer.FrameLength(), first.size());
    EXPECT_EQ(framer.Extra(), second.size());
    EXPECT_TRUE(rtu::CrcMatches(framer.Data(), framer.FrameLength()));
}

TEST(RtuFramerTest, AnUnknownFunctionEndsWithTheSilence) {
    const std::string reply = Frame(Bytes({0x02, 0x11, 0x03, 0xAA, 0xBB, 0xCC}));
    rtu::ReplyFramer framer;
    ASSERT_TRUE(framer.Feed(U(reply), reply.size()));
    EXPECT_TRUE(framer.NeedsSilence());
    EXPECT_FALSE(framer.Complete());
    framer.Silence();
    ASSERT_TRUE(framer.Complete());
    EXPECT_EQ(framer.FrameLength(), reply.size());
}

TEST(RtuFramerTest, MoreThanTheLongestFrameOverflows) {
    const std::string noise(300, '\x11');
    rtu::ReplyFramer framer;
    EXPECT_FALSE(framer.Feed(U(noise), noise.size()));
}

TEST(RtuFramerTest, RequestAndReplyCrossBetweenMbapAndRtu) {
    const std::string request = Bytes({0x12, 0x34, 0, 0, 0, 6, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    unsigned char frame[rtu::kMaxFrame];
    const std::size_t n = rtu::RequestFrame(U(request), request.size(), frame, sizeof frame);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), n),
              Bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));

    const std::string reply = Frame(Bytes({0x11, 0x03, 0x02, 0xAB, 0xCD}));
    unsigned char adu[300];
    const std::size_t m = rtu::ReplyAdu(U(reply), reply.size(), 0x1234, adu, sizeof adu);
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
    const std::string read3 = Bytes({1, 3, 0, 10, 0, 3, 0, 0});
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
    EXPECT_EQ(RtuSilenceUs(9600, format), (1146 * 7 + 1) / 2);
    EXPECT_EQ(RtuSilenceUs(19200, format), (573 * 7 + 1) / 2);
    EXPECT_EQ(RtuSilenceUs(38400, format), 1750);
    EXPECT_EQ(RtuSilenceUs(115200, format), 1750);
}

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
    EXPECT_EQ(ParseUnitRoutes(c.text, {0, 1, 2}, routes, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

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
    ASSERT_TRUE(ParseUnitRoutes("1-2:Destino0,3:Destino1", {0, 1}, routes, nullptr));
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].first, 1);
    EXPECT_EQ(routes[0].last, 2);
    EXPECT_EQ(routes[0].destino, 0);
    EXPECT_EQ(routes[1].first, 3);
    EXPECT_EQ(routes[1].last, 3);
    EXPECT_EQ(routes[1].destino, 1);
}

}  // namespace
