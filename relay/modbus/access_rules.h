// Who may use a line and what a master may ask of its device.
//
// Pure rules, no I/O and no locks. Parse runs before the line starts; after
// it the rules are only read (Allows and Judge are const): the listener's
// allow-list serves its accepts, and the line's one set of write rules
// (LineSettings, line_context.h) every session of the line, on whichever
// event loop each runs.
//
//   AllowList      m_MaestrosPermitidos: "10.0.0.7, 192.168.1.0/24". Items
//                  are IPv4 dotted addresses or CIDR blocks a.b.c.d/n
//                  (n = 0..32; host bits of a block are ignored), separated
//                  by commas with blanks around them allowed. An empty (or
//                  all-blank) text allows every master. Allows() takes the
//                  address as accept() gives it, in network byte order.
//
//   WriteRules     m_SoloLectura and m_EscriturasPermitidas
//                  ("6:100-199,16:100-199,5:0-15,1/6:300-309,0/5:7": an
//                  optional unit id or inclusive range of them and a slash,
//                  the function code, a colon, then an inclusive range of
//                  master-side addresses or a single address; repeat the
//                  code for several ranges). A rule without a unit applies
//                  to units 1-247 and 255; a write to any other unit (0, the
//                  broadcast, among them) passes only where a rule names
//                  it, and otherwise gets 0x01 as an unopened function does.
//                  Judge() takes one complete request ADU (MBAP header included, as
//                  the framing delivers it) *before* the request check adds
//                  the line's offsets, and answers pass, illegalFunction
//                  (exception 0x01), illegalAddress (0x02) or
//                  illegalDataValue (0x03).
//                  On every line, restricted or not, a request whose length
//                  field is not the one its function code implies
//                  (JudgeRequestSize) gets 0x03: one request must stay one
//                  request. Apart from that, with neither key set and
//                  mayWrite true everything passes, as a line always did.
//                  Otherwise only reads pass (FC 1, 2, 3, 4 and 43 with MEI
//                  type 14) plus the writes that the list opens; a non-empty
//                  list without m_SoloLectura still makes the line read-only
//                  apart from it, because a list of allowed writes that let
//                  every other write through would protect nothing. mayWrite
//                  false (a master whose role may not write) turns every
//                  non-read into 0x01 whatever the list says. A write is
//                  judged in the order a device judges it: its function
//                  (0x01), its size (0x03), its addresses (0x02).
//
//   RoleListed     whether a certificate's role is one of m_RolesEscritura.
//
// A Parse that fails returns false with a Spanish, log-ready text in *error
// and leaves the rules closed (AllowList: nobody; WriteRules: read-only
// without exceptions), so a caller that ignores the result fails safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay {

class AllowList {
  public:
    bool Parse(const std::string& text, std::string* error);
    bool Allows(std::uint32_t addrNetOrder) const;
    bool Empty() const { return !closed_ && blocks_.empty(); }

  private:
    struct Block {
        std::uint32_t network;  // host byte order, host bits cleared
        std::uint32_t mask;
    };
    std::vector<Block> blocks_;
    bool closed_ = false;
};

enum class Verdict { pass, illegalFunction, illegalAddress, illegalDataValue };

// The exception code to answer a refused request with (0 for pass).
unsigned char ExceptionCode(Verdict verdict);

// Why a request that is not a read was refused, for the main log: the
// master may not write at all (its role), the line opens no write at all,
// the rules of this function name other units, or the write lies outside
// the rules (a function they do not open, or addresses outside every range
// of its function).
enum class WriteRefusal { none, role, readOnly, unit, range };
const char* WriteRefusalText(WriteRefusal why);

// The first address a write touches (its write part for FC 23), or -1 for a
// request that is too short or of a function without one.
long WrittenAddress(const unsigned char* adu, std::size_t len);

class WriteRules {
  public:
    bool Parse(int soloLectura, const std::string& escrituras, std::string* error);
    // why, when given, is set for a request refused as a write (0x01 or
    // 0x02) and left none otherwise.
    Verdict Judge(const unsigned char* adu, std::size_t len, bool mayWrite,
                  WriteRefusal* why = nullptr) const;
    // False when the line passes everything to a master that may write.
    bool Restricts() const { return readOnly_; }

  private:
    struct Range {
        std::bitset<256> units;
        unsigned char function;
        std::uint32_t first;
        std::uint32_t last;
    };
    bool InsideOneRange(unsigned char unit, unsigned char function, std::uint32_t first,
                        std::uint32_t count) const;

    bool readOnly_ = false;
    std::vector<Range> ranges_;
};

// roles: m_RolesEscritura, comma-separated names with blanks around them
// allowed, compared exactly (letter case counts, as in the certificate). An
// empty role is never listed.
bool RoleListed(const std::string& roles, const std::string& role);

}  // namespace relay
