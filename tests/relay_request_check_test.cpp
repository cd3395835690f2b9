// The size rule, the request check and the address offsets: which blocks
// pass, and exactly which bytes leave. Every block lives in a vector of its own size, so a read
// or write past its end shows under the address sanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/modbus/request_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A well-formed request: transaction 0x1234, protocol 0, unit 0x11, the
// function code, the address and a body, with byte 5 set to match.
Bytes Request(unsigned char function, std::uint16_t address, Bytes body = {0x00, 0x08}) {
    // Bytes 4 and 5 hold the big-endian length and stay 0 here, because the size is known only
    // once the body has been appended.
    Bytes b = {0x12,
               0x34,
               0x00,
               0x00,
               0x00,
               0x00,
               0x11,
               function,
               static_cast<unsigned char>(address >> 8),
               static_cast<unsigned char>(address)};
    b.insert(b.end(), body.begin(), body.end());
    // The length counts what follows it, from the unit id on, so the default 2-byte body gives a
    // 12-byte block and the value 6. Only the low byte is written, which is right up to 261 bytes,
    // where 261 - 6 = 255; a longer body would leave a false length.
    b[5] = static_cast<unsigned char>(b.size() - 6);
    return b;
}

// Works on its own copy, so a shared constant such as read12 stays as it was. The block must have
// at least 10 bytes, since the index is not checked. The size does not change, so the length field
// needs no update.
Bytes WithAddress(Bytes b, std::uint16_t address) {
    b[8] = static_cast<unsigned char>(address >> 8);
    b[9] = static_cast<unsigned char>(address);
    return b;
}

// Used to falsify one field of an otherwise good block: read12 with byte 5 set to 7 still has 12
// bytes, so the field claims one more than there are. The index must lie inside the block.
Bytes WithByte(Bytes b, std::size_t index, unsigned char value) {
    b[index] = value;
    return b;
}

// The length field of the first block is deliberately left alone. With one byte appended to
// read12, byte 5 still says 6 while the block has 13 bytes, which is the mismatch the case needs.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a block of a wanted size whose address bytes read 0xA5A5. The size must be 8 to 261, so
// that byte 7 exists and size - 6 fits in byte 5. Bytes 2 and 3 also keep the 0xA5 filling, and
// blocks made here are expected to pass, so the request check must not depend on the protocol
// field being 0.
Bytes Filled(std::size_t size, unsigned char function) {
    Bytes b(size, 0xA5);
    b[4] = 0x00;
    b[5] = static_cast<unsigned char>(size - 6);
    b[7] = function;
    return b;
}

// One call of PrepareRequest with its expected result. The bytes in leaves are compared for
// refused blocks too, so a refusal that had already changed the address would fail the test.
struct Case {
    std::string name;
    Bytes block;
    int length;  // as received; equal to block.size() unless noted
    int offsetInputs;
    int offsetCoils;
    bool passes;
    Bytes leaves;
};

// Expects the bytes back unchanged, which serves both for a refusal and for a request that passes
// without a move. The block is copied into both fields rather than moved, because it is needed
// twice.
Case Same(std::string name, Bytes block, int offsetInputs, int offsetCoils, bool passes) {
    int length = static_cast<int>(block.size());
    return {std::move(name), block, length, offsetInputs, offsetCoils, passes, block};
}

// Expects a pass with a new address. That address is given as a finished number, not computed from
// the offsets, so the table does not repeat the arithmetic under test.
Case Moved(std::string name, Bytes block, int offsetInputs, int offsetCoils,
           std::uint16_t address) {
    int length = static_cast<int>(block.size());
    // Must be made before the return statement: the braces are evaluated from left to right, and
    // by the last field block would already have been moved from.
    Bytes leaves = WithAddress(block, address);
    return {std::move(name), std::move(block), length, offsetInputs, offsetCoils, true, leaves};
}

// The expected moves follow the function code: 1, 5 and 15 take the coils offset, 2 takes the
// inputs offset, and 3, 4, 6 and 16 take neither. The sum is kept modulo 65536, so 16 + 65539
// gives 19 (0x0013), and INT_MAX, which is one less than a multiple of 65536, moves 16 down to 15.
// INT_MIN is such a multiple and changes nothing.
std::vector<Case> Cases() {
    // Address 0x0010 is 16, so an offset of 100 leads to 116, the 0x0074 expected in the cases
    // below.
    const Bytes read12 = Request(3, 0x0010);
    // The largest block whose length fits in byte 5 alone. Its address is the filling, 0xA5A5, and
    // adding 100 gives 0xA609 without a wrap.
    const Bytes read261 = Filled(261, 1);
    std::vector<Case> cases = {
        Same("empty block", {}, 100, 100, false),
        Same("seven bytes", Bytes(read12.begin(), read12.begin() + 7), 0, 0, false),
        Same("seven bytes whose byte 5 claims one",
             WithByte(Bytes(read12.begin(), read12.begin() + 7), 5, 1), 0, 0, false),
        Same("twelve bytes, byte 5 = 6", read12, 0, 0, true),
        Same("twelve bytes, byte 5 = 7", WithByte(read12, 5, 7), 0, 0, false),
        Same("thirteen bytes, byte 5 = 6", Concat(read12, {0x00}), 0, 0, false),
        Same("the high length byte counts: 262 is not 12 bytes", WithByte(read12, 4, 1), 0, 0,
             false),
        Same("206 bytes, byte 5 = 200", Filled(206, 3), 0, 0, true),
        Same("261 bytes, byte 5 = 255", Filled(261, 3), 0, 0, true),
        Moved("261-byte coil write is moved", read261, 0, 100, 0xA5A5 + 100),
        Same("two requests in one block", Concat(Request(1, 0x10), Request(1, 0x20)), 100, 100,
             false),
        Same("first part of a split request", Bytes(read12.begin(), read12.begin() + 9), 0, 0,
             false),
        Same("last part of a split request", Bytes(read12.begin() + 9, read12.end()), 0, 0, false),
        Moved("fc 2 with inputs offset", Request(2, 0x0010), 100, 0, 0x0074),
        Same("fc 2 ignores the coils offset", Request(2, 0x0010), 0, 100, true),
        Moved("fc 1 with coils offset", Request(1, 0x0010), 0, 100, 0x0074),
        Moved("fc 5 with coils offset", Request(5, 0x0010, {0xFF, 0x00}), 0, 100, 0x0074),
        Moved("fc 15 with coils offset", Request(15, 0x0010, {0x00, 0x0A, 0x02, 0xCD, 0x01}), 0,
              100, 0x0074),
        Same("fc 1 ignores the inputs offset", Request(1, 0x0010), 100, 0, true),
        Same("fc 3 untouched", Request(3, 0x0010), 100, 100, true),
        Same("fc 4 untouched", Request(4, 0x0010), 100, 100, true),
        Same("fc 6 untouched", Request(6, 0x0010, {0x12, 0x34}), 100, 100, true),
        Same("fc 16 untouched", Request(16, 0x0010, {0x00, 0x01, 0x02, 0x12, 0x34}), 100, 100,
             true),
        Same("offsets of 0 leave the address", Request(1, 0x0010), 0, 0, true),
        Moved("0xFFFF + 1 wraps to 0", Request(1, 0xFFFF), 0, 1, 0x0000),
        Moved("0 - 1 wraps to 0xFFFF", Request(2, 0x0000), -1, 0, 0xFFFF),
        Moved("5 - 10 wraps to 65531", Request(15, 0x0005, {0x00, 0x01, 0x01, 0x01}), 0, -10,
              65531),
        Moved("offset beyond 16 bits acts modulo 65536", Request(2, 0x0010), 65536 + 3, 0, 0x0013),
        Moved("offset of 65536 is a whole turn", Request(1, 0x0010), 0, 65536, 0x0010),
        Moved("largest offset moves down by one", Request(1, 0x0010), 0, INT_MAX, 0x000F),
        Moved("smallest offset is a whole number of turns", Request(2, 0x0010), INT_MIN, 0, 0x0010),
        Same("eight-byte fc 1 has no address to move", Filled(8, 1), 100, 100, true),
        Same("nine-byte fc 2 has no address to move", Filled(9, 2), 100, 100, true),
    };
    // The buffer has 14 bytes but only 12 are declared as received. Byte 5 is 6, which agrees with
    // 12, so the check must go by the length argument; the two 0xEE bytes are part of leaves and
    // must survive.
    Case shorterThanBuffer =
        Same("length argument below the buffer size", Concat(read12, {0xEE, 0xEE}), 0, 0, true);
    shorterThanBuffer.length = 12;
    cases.push_back(shorterThanBuffer);
    // Has the magnitude of a valid length and a valid buffer behind it, so only the sign can cause
    // the refusal. Converted to an unsigned size, -12 would become a huge number.
    Case negative = Same("negative length", read12, 0, 0, false);
    negative.length = -12;
    cases.push_back(negative);
    return cases;
}

TEST(PrepareRequestTest, PassesOneCompleteRequestAndMovesOnlyItsAddress) {
    for (Case c : Cases()) {
        SCOPED_TRACE(c.name);
        // PrepareRequest edits the buffer in place, so it gets a copy and the case keeps its
        // original.
        Bytes block = c.block;
        // For the empty block data() may be null, so the length has to be judged before a byte is
        // read.
        EXPECT_EQ(PrepareRequest(c.length, block.data(), c.offsetInputs, c.offsetCoils), c.passes);
        EXPECT_EQ(block, c.leaves);
    }
}

// The echo of a coil write comes back with the master's own address; every
// other reply is left alone.
TEST(RestoreEchoedAddressTest, MovesOnlyTheEchoOfCoilWritesBack) {
    // There is one offset here, not two, because the moved requests whose replies repeat the
    // address are the coil writes, functions 5 and 15.
    struct EchoCase {
        const char* name;
        Bytes reply;
        int offsetCoils;
        Bytes expected;
    };
    // This is the address as the device saw it: 116 - 100 = 16, so the master must get 0x0010
    // back.
    const Bytes fc5 = Request(5, 0x0074, {0xFF, 0x00});
    const Bytes fc15 = Request(15, 0x0074, {0x00, 0x0A});
    // Restoring subtracts what the request added, again modulo 65536: 5 - 10 gives 65531, and 0 -
    // (-1) gives 1. An exception carries function 0x85 rather than 5 and has no address after it.
    // The 9-byte reply has function 5 but only half an address, so it must stay as it is.
    const std::vector<EchoCase> cases = {
        {"fc 5 echo", fc5, 100, Request(5, 0x0010, {0xFF, 0x00})},
        {"fc 15 echo", fc15, 100, Request(15, 0x0010, {0x00, 0x0A})},
        {"echo below the offset wraps", Request(5, 0x0005, {0xFF, 0x00}), 10,
         Request(5, 65531, {0xFF, 0x00})},
        {"negative offset", Request(15, 0x0000, {0x00, 0x01}), -1,
         Request(15, 0x0001, {0x00, 0x01})},
        {"no offset", fc5, 0, fc5},
        {"fc 1 reply", Request(1, 0x0074), 100, Request(1, 0x0074)},
        {"fc 2 reply", Request(2, 0x0074), 100, Request(2, 0x0074)},
        {"exception to fc 5",
         {0, 1, 0, 0, 0, 3, 1, 0x85, 0x02},
         100,
         {0, 1, 0, 0, 0, 3, 1, 0x85, 0x02}},
        {"too short for an address",
         {0, 1, 0, 0, 0, 3, 1, 0x05, 0x00},
         100,
         {0, 1, 0, 0, 0, 3, 1, 0x05, 0x00}},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply = c.reply;
        RestoreEchoedAddress(static_cast<int>(reply.size()), reply.data(), c.offsetCoils);
        EXPECT_EQ(reply, c.expected);
    }
}

// A request ADU from its PDU: transaction 0x0001, unit 1, the length field
// set to match unless fieldDelta moves it away (the block then claims more
// or fewer bytes than it has).
Bytes Pdu(Bytes pdu, int fieldDelta = 0) {
    Bytes b = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    b.insert(b.end(), pdu.begin(), pdu.end());
    // A 5-byte PDU makes a 12-byte block and a field of 6. A delta of 256 turns that into 262,
    // stored as 1 and 6: the low byte alone still looks right, so this shows whether the high byte
    // is read.
    const int field = static_cast<int>(b.size()) - 6 + fieldDelta;
    b[4] = static_cast<unsigned char>(field >> 8);
    b[5] = static_cast<unsigned char>(field);
    return b;
}

// A request fits or is wrong when its function code, with any byte count or sub-function, settles
// the length. It is unknown when the code does not settle it, which must be kept apart from wrong.
TEST(JudgeRequestSizeTest, TheLengthFieldMustBeTheOneTheFunctionImplies) {
    using enum RequestSize;
    struct SizeCase {
        const char* name;
        Bytes adu;
        RequestSize expected;
    };
    const Bytes fc6 = {6, 0x00, 0x64, 0x12, 0x34};
    // Two 12-byte requests joined into 24 bytes, with the field rewritten to 18 below. Field and
    // block then agree, so comparing those two finds nothing; only the 6 that function 3 implies
    // shows the second request.
    Bytes readThenWrite = Pdu({3, 0x00, 0x00, 0x00, 0x01});
    const Bytes hidden = Pdu(fc6);
    readThenWrite.insert(readThenWrite.end(), hidden.begin(), hidden.end());
    readThenWrite[5] = static_cast<unsigned char>(readThenWrite.size() - 6);
    // For function 16 the field must be 7 plus the byte count: two registers give 7 + 4 = 11. For
    // function 23 it is 11 plus the write count. 128 registers need 256 bytes, whose low byte is
    // 0, so the count must be compared in more than 8 bits or the 0 in that case would seem to
    // match.
    const std::vector<SizeCase> cases = {
        // Address and quantity (or value): 6.
        {"FC 1", Pdu({1, 0, 0, 0, 8}), fits},
        {"FC 2", Pdu({2, 0, 0, 0, 8}), fits},
        {"FC 3", Pdu({3, 0, 0, 0, 1}), fits},
        {"FC 4", Pdu({4, 0, 0, 0, 1}), fits},
        {"FC 5", Pdu({5, 0, 0, 0xFF, 0}), fits},
        {"FC 6", Pdu(fc6), fits},
        {"FC 3 with a whole FC 6 request behind it (length 18)", readThenWrite, wrong},
        {"FC 3 with one byte more", Pdu({3, 0, 0, 0, 1, 0}), wrong},
        {"FC 3 without its quantity", Pdu({3, 0, 0}), wrong},
        {"FC 6 without a value (length 4)", Pdu({6, 0, 100}), wrong},
        {"FC 5 with a byte of its value", Pdu({5, 0, 100, 0xFF}), wrong},
        {"FC 1 function code only", Pdu({1}), wrong},
        // The function code alone: 2.
        {"FC 7", Pdu({7}), fits},
        {"FC 11", Pdu({11}), fits},
        {"FC 12", Pdu({12}), fits},
        {"FC 17", Pdu({17}), fits},
        {"FC 17 with data", Pdu({17, 0, 0, 0, 1}), wrong},
        {"FC 7 with a byte", Pdu({7, 0}), wrong},
        // Diagnostics: sub-function and one word, except return query data.
        {"FC 8 restart", Pdu({8, 0, 1, 0, 0}), fits},
        {"FC 8 restart with more", Pdu({8, 0, 1, 0, 0, 0, 0}), wrong},
        {"FC 8 without a sub-function", Pdu({8, 0}), wrong},
        {"FC 8 return query data, one word", Pdu({8, 0, 0, 0xA5, 0x37}), unknown},
        {"FC 8 return query data, three words", Pdu({8, 0, 0, 1, 2, 3, 4, 5, 6}), unknown},
        // Byte counts that match the quantity, and a length that matches them.
        {"FC 15, 10 coils in 2 bytes", Pdu({15, 0, 0, 0, 10, 2, 0xCD, 0x01}), fits},
        {"FC 15, 8 coils in 1 byte", Pdu({15, 0, 0, 0, 8, 1, 0xFF}), fits},
        {"FC 15, 9 coils in 1 byte", Pdu({15, 0, 0, 0, 9, 1, 0xFF}), wrong},
        {"FC 15, 8 coils in 2 bytes", Pdu({15, 0, 0, 0, 8, 2, 0xFF, 0}), wrong},
        {"FC 15 with a byte beyond its count", Pdu({15, 0, 0, 0, 8, 1, 0xFF, 0}), wrong},
        {"FC 15 without its byte count", Pdu({15, 0, 0, 0, 8}), wrong},
        {"FC 16, 2 registers", Pdu({16, 0, 0, 0, 2, 4, 0, 1, 0, 2}), fits},
        {"FC 16, byte count for 1 register", Pdu({16, 0, 0, 0, 2, 2, 0, 1}), wrong},
        {"FC 16, byte count 4, 2 bytes of data", Pdu({16, 0, 0, 0, 2, 4, 0, 1}), wrong},
        {"FC 16 count and quantity agree, data short", Pdu({16, 0, 0, 0, 2, 4, 0, 1, 0}), wrong},
        {"FC 16, 128 registers cannot have a one-byte count", Pdu({16, 0, 0, 0, 128, 0}), wrong},
        {"FC 16 quantity 0, no data", Pdu({16, 0, 0, 0, 0, 0}), fits},
        {"FC 16 address only", Pdu({16, 0, 100}), wrong},
        {"FC 23, write 1 register", Pdu({23, 0, 0, 0, 5, 0, 10, 0, 1, 2, 0x12, 0x34}), fits},
        {"FC 23, write count for 2 registers", Pdu({23, 0, 0, 0, 5, 0, 10, 0, 1, 4, 1, 2, 3, 4}),
         wrong},
        {"FC 23 without its write part", Pdu({23, 0, 0, 0, 5}), wrong},
        // Fixed sizes of their own.
        {"FC 22", Pdu({22, 0, 7, 0, 0xF2, 0, 0x25}), fits},
        {"FC 22 without masks", Pdu({22, 0, 7}), wrong},
        {"FC 22 with one mask", Pdu({22, 0, 7, 0, 0xF2}), wrong},
        {"FC 24", Pdu({24, 0x04, 0xDE}), fits},
        {"FC 24 with a quantity", Pdu({24, 0x04, 0xDE, 0, 1}), wrong},
        {"FC 43/14", Pdu({43, 14, 1, 0}), fits},
        {"FC 43/14 without the object id", Pdu({43, 14, 1}), wrong},
        {"FC 43/14 with a byte more", Pdu({43, 14, 1, 0, 0}), wrong},
        {"FC 43 without an MEI type", Pdu({43}), wrong},
        // Sizes the relay cannot know.
        {"FC 43/13", Pdu({43, 13, 0, 1, 2, 3}), unknown},
        {"FC 20 record read", Pdu({20, 7, 6, 0, 4, 0, 1, 0, 2}), unknown},
        {"FC 21 record write", Pdu({21, 9, 6, 0, 4, 0, 7, 0, 1, 0x06, 0xAF}), unknown},
        {"user-defined FC 65", Pdu({65, 1, 2, 3}), unknown},
        {"user-defined FC 100, nothing after it", Pdu({100}), unknown},
        {"FC 0", Pdu({0, 0, 0}), unknown},
        // The block itself must be what its length field says.
        {"field one more than the block", Pdu({3, 0, 0, 0, 1}, 1), wrong},
        {"field one less than the block", Pdu({3, 0, 0, 0, 1}, -1), wrong},
        {"field with its high byte set", Pdu({3, 0, 0, 0, 1}, 256), wrong},
        {"seven bytes", {0, 1, 0, 0, 0, 1, 1}, wrong},
        {"nothing", {}, wrong},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JudgeRequestSize(c.adu.data(), c.adu.size()), c.expected);
    }
}

TEST(PrepareRequestTest, WordsAreBigEndianAndKeepOnlyTheLow16Bits) {
    // The second byte has its top bit set, so a sign extension while joining the two would spoil
    // the high byte of 0x12FE.
    const unsigned char word[2] = {0x12, 0xFE};
    EXPECT_EQ(ReadWordBE(word), 0x12FEu);

    // The outer bytes are guards: writing at out + 1 must change just the two in the middle. The
    // upper half of 0x1234ABCD is dropped, which leaves 0xAB and 0xCD.
    unsigned char out[4] = {0xAA, 0x00, 0x00, 0xBB};
    WriteWordBE(out + 1, 0x1234ABCDu);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0xCD);
    EXPECT_EQ(out[3], 0xBB);
}

}  // namespace
