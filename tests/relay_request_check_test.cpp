// The request check and address offsets: which blocks pass, and exactly
// which bytes leave. Every block lives in a vector of its own size, so a read
// or write past its end shows under the address sanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/request_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A well-formed request: transaction 0x1234, protocol 0, unit 0x11, the
// function code, the address and a body, with byte 5 set to match.
Bytes Request(unsigned char function, std::uint16_t address, Bytes body = {0x00, 0x08}) {
    Bytes b = {0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x11, function,
               static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    b.insert(b.end(), body.begin(), body.end());
    b[5] = static_cast<unsigned char>(b.size() - 6);
    return b;
}

Bytes WithAddress(Bytes b, std::uint16_t address) {
    b[8] = static_cast<unsigned char>(address >> 8);
    b[9] = static_cast<unsigned char>(address);
    return b;
}

Bytes WithByte(Bytes b, std::size_t index, unsigned char value) {
    b[index] = value;
    return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Filled(std::size_t size, unsigned char function) {
    Bytes b(size, 0xA5);
    b[4] = 0x00;
    b[5] = static_cast<unsigned char>(size - 6);
    b[7] = function;
    return b;
}

struct Case {
    std::string name;
    Bytes block;
    int length;  // as received; equal to block.size() unless noted
    int offsetInputs;
    int offsetCoils;
    bool passes;
    Bytes leaves;
};

Case Same(std::string name, Bytes block, int offsetInputs, int offsetCoils, bool passes) {
    int length = static_cast<int>(block.size());
    return {std::move(name), block, length, offsetInputs, offsetCoils, passes, block};
}

Case Moved(std::string name, Bytes block, int offsetInputs, int offsetCoils, std::uint16_t address) {
    int length = static_cast<int>(block.size());
    Bytes leaves = WithAddress(block, address);
    return {std::move(name), std::move(block), length, offsetInputs, offsetCoils, true, leaves};
}

std::vector<Case> Cases() {
    const Bytes read12 = Request(3, 0x0010);
    const Bytes read261 = Filled(261, 1);
    std::vector<Case> cases = {
        Same("empty block", {}, 100, 100, false),
        Same("seven bytes", Bytes(read12.begin(), read12.begin() + 7), 0, 0, false),
        Same("seven bytes whose byte 5 claims one", WithByte(Bytes(read12.begin(), read12.begin() + 7), 5, 1), 0, 0, false),
        Same("twelve bytes, byte 5 = 6", read12, 0, 0, true),
        Same("twelve bytes, byte 5 = 7", WithByte(read12, 5, 7), 0, 0, false),
        Same("thirteen bytes, byte 5 = 6", Concat(read12, {0x00}), 0, 0, false),
        Same("the high length byte counts: 262 is not 12 bytes", WithByte(read12, 4, 1), 0, 0, false),
        Same("206 bytes, byte 5 = 200", Filled(206, 3), 0, 0, true),
        Same("261 bytes, byte 5 = 255", Filled(261, 3), 0, 0, true),
        Moved("261-byte coil write is moved", read261, 0, 100, 0xA5A5 + 100),
        Same("two requests in one block", Concat(Request(1, 0x10), Request(1, 0x20)), 100, 100, false),
        Same("first part of a split request", Bytes(read12.begin(), read12.begin() + 9), 0, 0, false),
        Same("last part of a split request", Bytes(read12.begin() + 9, read12.end()), 0, 0, false),
        Moved("fc 2 with inputs offset", Request(2, 0x0010), 100, 0, 0x0074),
        Same("fc 2 ignores the coils offset", Request(2, 0x0010), 0, 100, true),
        Moved("fc 1 with coils offset", Request(1, 0x0010), 0, 100, 0x0074),
        Moved("fc 5 with coils offset", Request(5, 0x0010, {0xFF, 0x00}), 0, 100, 0x0074),
        Moved("fc 15 with coils offset", Request(15, 0x0010, {0x00, 0x0A, 0x02, 0xCD, 0x01}), 0, 100, 0x0074),
        Same("fc 1 ignores the inputs offset", Request(1, 0x0010), 100, 0, true),
        Same("fc 3 untouched", Request(3, 0x0010), 100, 100, true),
        Same("fc 4 untouched", Request(4, 0x0010), 100, 100, true),
        Same("fc 6 untouched", Request(6, 0x0010, {0x12, 0x34}), 100, 100, true),
        Same("fc 16 untouched", Request(16, 0x0010, {0x00, 0x01, 0x02, 0x12, 0x34}), 100, 100, true),
        Same("offsets of 0 leave the address", Request(1, 0x0010), 0, 0, true),
        Moved("0xFFFF + 1 wraps to 0", Request(1, 0xFFFF), 0, 1, 0x0000),
        Moved("0 - 1 wraps to 0xFFFF", Request(2, 0x0000), -1, 0, 0xFFFF),
        Moved("5 - 10 wraps to 65531", Request(15, 0x0005, {0x00, 0x01, 0x01, 0x01}), 0, -10, 65531),
        Moved("offset beyond 16 bits acts modulo 65536", Request(2, 0x0010), 65536 + 3, 0, 0x0013),
        Moved("offset of 65536 is a whole turn", Request(1, 0x0010), 0, 65536, 0x0010),
        Moved("largest offset moves down by one", Request(1, 0x0010), 0, INT_MAX, 0x000F),
        Moved("smallest offset is a whole number of turns", Request(2, 0x0010), INT_MIN, 0, 0x0010),
        Same("eight-byte fc 1 has no address to move", Filled(8, 1), 100, 100, true),
        Same("nine-byte fc 2 has no address to move", Filled(9, 2), 100, 100, true),
    };
    Case shorterThanBuffer = Same("length argument below the buffer size", Concat(read12, {0xEE, 0xEE}), 0, 0, true);
    shorterThanBuffer.length = 12;
    cases.push_back(shorterThanBuffer);
    Case negative = Same("negative length", read12, 0, 0, false);
    negative.length = -12;
    cases.push_back(negative);
    return cases;
}

TEST(PrepareRequestTest, PassesOneCompleteRequestAndMovesOnlyItsAddress) {
    for (Case c : Cases()) {
        SCOPED_TRACE(c.name);
        Bytes block = c.block;
        EXPECT_EQ(PrepareRequest(c.length, block.data(), c.offsetInputs, c.offsetCoils), c.passes);
        EXPECT_EQ(block, c.leaves);
    }
}

// The echo of a coil write comes back with the master's own address; every
// other reply is left alone.
TEST(RestoreEchoedAddressTest, MovesOnlyTheEchoOfCoilWritesBack) {
    struct EchoCase {
        const char* name;
        Bytes reply;
        int offsetCoils;
        Bytes expected;
    };
    const Bytes fc5 = Request(5, 0x0074, {0xFF, 0x00});
    const Bytes fc15 = Request(15, 0x0074, {0x00, 0x0A});
    const std::vector<EchoCase> cases = {
        {"fc 5 echo", fc5, 100, Request(5, 0x0010, {0xFF, 0x00})},
        {"fc 15 echo", fc15, 100, Request(15, 0x0010, {0x00, 0x0A})},
        {"echo below the offset wraps", Request(5, 0x0005, {0xFF, 0x00}), 10, Request(5, 65531, {0xFF, 0x00})},
        {"negative offset", Request(15, 0x0000, {0x00, 0x01}), -1, Request(15, 0x0001, {0x00, 0x01})},
        {"no offset", fc5, 0, fc5},
        {"fc 1 reply", Request(1, 0x0074), 100, Request(1, 0x0074)},
        {"fc 2 reply", Request(2, 0x0074), 100, Request(2, 0x0074)},
        {"exception to fc 5", {0, 1, 0, 0, 0, 3, 1, 0x85, 0x02}, 100, {0, 1, 0, 0, 0, 3, 1, 0x85, 0x02}},
        {"too short for an address", {0, 1, 0, 0, 0, 3, 1, 0x05, 0x00}, 100, {0, 1, 0, 0, 0, 3, 1, 0x05, 0x00}},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply = c.reply;
        RestoreEchoedAddress(static_cast<int>(reply.size()), reply.data(), c.offsetCoils);
        EXPECT_EQ(reply, c.expected);
    }
}

TEST(PrepareRequestTest, WordsAreBigEndianAndKeepOnlyTheLow16Bits) {
    const unsigned char word[2] = {0x12, 0xFE};
    EXPECT_EQ(ReadWordBE(word), 0x12FEu);

    unsigned char out[4] = {0xAA, 0x00, 0x00, 0xBB};
    WriteWordBE(out + 1, 0x1234ABCDu);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0xCD);
    EXPECT_EQ(out[3], 0xBB);
}

}  // namespace
