// Allow-list, write rules and role lists.
//
// Parsing is strict on purpose: these keys guard a plant, so a typo must stop
// the line with a clear record rather than silently open or close more than
// the user meant. Numbers are plain decimal digits, no signs, no hex.
#include "relay/modbus/access_rules.h"

#include <arpa/inet.h>

#include <optional>

#include "relay/modbus/modbus_exception.h"
#include "relay/modbus/request_check.h"

namespace relay {
namespace {

constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;
constexpr std::size_t kFirstDataByte = 8;

// Function codes the relay reads as reads; every other one is a write or an
// operation that a read-only line refuses.
constexpr unsigned char kReadCoils = 1;
constexpr unsigned char kReadDiscreteInputs = 2;
constexpr unsigned char kReadHoldingRegisters = 3;
constexpr unsigned char kReadInputRegisters = 4;
constexpr unsigned char kEncapsulatedInterface = 43;
constexpr unsigned char kMeiReadDeviceIdentification = 14;

constexpr unsigned char kWriteSingleCoil = 5;
constexpr unsigned char kWriteSingleRegister = 6;
constexpr unsigned char kWriteMultipleCoils = 15;
constexpr unsigned char kWriteMultipleRegisters = 16;
constexpr unsigned char kMaskWriteRegister = 22;
constexpr unsigned char kReadWriteMultipleRegisters = 23;

constexpr std::uint32_t kAddressCount = 65536;
constexpr std::uint32_t kUnitCount = 256;
constexpr std::uint32_t kLastUnicastUnit = 247;
constexpr std::uint32_t kDirectUnit = 255;  // "the device itself" on Modbus/TCP

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Items between commas, each trimmed. An all-blank text has no items.
std::vector<std::string> SplitItems(const std::string& text) {
    std::vector<std::string> items;
    if (Trim(text).empty()) return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(Trim(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::optional<std::uint32_t> ParseDecimal(const std::string& text, std::uint32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "n" or "n-m", blanks around either allowed, each 0..max.
struct Span {
    std::uint32_t first;
    std::uint32_t last;
};
enum class SpanFault { none, invalid, reversed };

SpanFault ParseSpan(const std::string& text, std::uint32_t max, Span* span) {
    const std::size_t dash = text.find('-');
    const auto first = ParseDecimal(Trim(text.substr(0, dash)), max);
    const auto last =
        dash == std::string::npos ? first : ParseDecimal(Trim(text.substr(dash + 1)), max);
    if (!first || !last) return SpanFault::invalid;
    if (*first > *last) return SpanFault::reversed;
    *span = {*first, *last};
    return SpanFault::none;
}

// The units a rule without a unit applies to: every unicast unit and 255,
// not the broadcast unit 0 nor the reserved 248-254.
std::bitset<256> DefaultUnits() {
    std::bitset<256> units;
    for (std::uint32_t unit = 1; unit <= kLastUnicastUnit; ++unit) units.set(unit);
    units.set(kDirectUnit);
    return units;
}

bool IsWriteFunction(unsigned char function) {
    switch (function) {
        case kWriteSingleCoil:
        case kWriteSingleRegister:
        case kWriteMultipleCoils:
        case kWriteMultipleRegisters:
        case kMaskWriteRegister:
        case kReadWriteMultipleRegisters:
            return true;
        default:
            return false;
    }
}

bool IsRead(const unsigned char* adu, std::size_t len) {
    switch (adu[kFunctionByte]) {
        case kReadCoils:
        case kReadDiscreteInputs:
        case kReadHoldingRegisters:
        case kReadInputRegisters:
            return true;
        case kEncapsulatedInterface:
            return len > kFirstDataByte && adu[kFirstDataByte] == kMeiReadDeviceIdentification;
        default:
            return false;
    }
}

void Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

bool AllowList::Parse(const std::string& text, std::string* error) {
    blocks_.clear();
    closed_ = true;
    std::vector<Block> blocks;
    for (const std::string& item : SplitItems(text)) {
        if (item.empty()) {
            Fail(error, "m_MaestrosPermitidos: elemento vacio entre comas");
            return false;
        }
        const std::size_t slash = item.find('/');
        const std::string address = Trim(item.substr(0, slash));
        std::uint32_t prefix = 32;
        if (slash != std::string::npos) {
            const auto bits = ParseDecimal(Trim(item.substr(slash + 1)), 32);
            if (!bits) {
                Fail(error, "m_MaestrosPermitidos: prefijo no valido en \"" + item + "\" (0 a 32)");
                return false;
            }
            prefix = *bits;
        }
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            Fail(error, "m_MaestrosPermitidos: \"" + item +
                            "\" no es una direccion IPv4 ni un bloque CIDR");
            return false;
        }
        // A shift by 32 is undefined, hence the /0 case apart.
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        blocks.push_back({ntohl(parsed.s_addr) & mask, mask});
    }
    blocks_ = std::move(blocks);
    closed_ = false;
    return true;
}

bool AllowList::Allows(std::uint32_t addrNetOrder) const {
    if (closed_) return false;
    if (blocks_.empty()) return true;
    const std::uint32_t address = ntohl(addrNetOrder);
    for (const Block& block : blocks_)
        if ((address & block.mask) == block.network) return true;
    return false;
}

unsigned char ExceptionCode(Verdict verdict) {
    switch (verdict) {
        case Verdict::illegalFunction:
            return kExceptionIllegalFunction;
        case Verdict::illegalAddress:
            return kExceptionIllegalAddress;
        case Verdict::illegalDataValue:
            return kExceptionIllegalDataValue;
        case Verdict::pass:
            break;
    }
    return 0;
}

bool WriteRules::Parse(int soloLectura, const std::string& escrituras, std::string* error) {
    ranges_.clear();
    readOnly_ = true;
    std::vector<Range> ranges;
    for (const std::string& item : SplitItems(escrituras)) {
        const std::string where = "m_EscriturasPermitidas: \"" + item + "\" ";
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) {
            Fail(error, where + "no tiene la forma funcion:direccion o funcion:desde-hasta");
            return false;
        }
        Range range{};
        std::size_t functionAt = 0;
        const std::size_t slash = item.find('/');
        if (slash < colon) {
            Span units{};
            switch (ParseSpan(item.substr(0, slash), kUnitCount - 1, &units)) {
                case SpanFault::invalid:
                    Fail(error, where + "tiene una unidad no valida (0 a 255)");
                    return false;
                case SpanFault::reversed:
                    Fail(error, where + "tiene el rango de unidades al reves");
                    return false;
                case SpanFault::none:
                    break;
            }
            for (std::uint32_t unit = units.first; unit <= units.last; ++unit)
                range.units.set(unit);
            functionAt = slash + 1;
        } else {
            range.units = DefaultUnits();
        }
        const auto function = ParseDecimal(Trim(item.substr(functionAt, colon - functionAt)), 255);
        if (!function || !IsWriteFunction(static_cast<unsigned char>(*function))) {
            Fail(error, where + (functionAt == 0 ? "no empieza por" : "no sigue a la unidad con") +
                            " una funcion de escritura (5, 6, 15, 16, 22 o 23)");
            return false;
        }
        range.function = static_cast<unsigned char>(*function);
        Span addresses{};
        switch (ParseSpan(item.substr(colon + 1), kAddressCount - 1, &addresses)) {
            case SpanFault::invalid:
                Fail(error, where + "tiene una direccion no valida (0 a 65535)");
                return false;
            case SpanFault::reversed:
                Fail(error, where + "tiene el rango al reves");
                return false;
            case SpanFault::none:
                break;
        }
        range.first = addresses.first;
        range.last = addresses.last;
        ranges.push_back(range);
    }
    ranges_ = std::move(ranges);
    readOnly_ = soloLectura != 0 || !ranges_.empty();
    return true;
}

bool WriteRules::InsideOneRange(unsigned char unit, unsigned char function, std::uint32_t first,
                                std::uint32_t count) const {
    // A write of nothing is malformed; it touches no address the rules could
    // vouch for, so it never reaches the device through an opening.
    if (count == 0) return false;
    const std::uint32_t last = first + count - 1;  // at most 65535 + 65534: no overflow
    for (const Range& range : ranges_)
        if (range.function == function && range.units.test(unit) && first >= range.first &&
            last <= range.last)
            return true;
    return false;
}

const char* WriteRefusalText(WriteRefusal why) {
    switch (why) {
        case WriteRefusal::role:
            return "ROL SIN ESCRITURA";
        case WriteRefusal::readOnly:
            return "LINEA DE SOLO LECTURA";
        case WriteRefusal::unit:
            return "UNIDAD SIN ESCRITURAS PERMITIDAS";
        case WriteRefusal::range:
            return "FUERA DE LAS ESCRITURAS PERMITIDAS";
        case WriteRefusal::none:
            break;
    }
    return "";
}

long WrittenAddress(const unsigned char* adu, std::size_t len) {
    if (len <= kFunctionByte) return -1;
    std::size_t at = kFirstDataByte;
    switch (adu[kFunctionByte]) {
        case kReadWriteMultipleRegisters:
            at = kFirstDataByte + 4;
            break;
        case kWriteSingleCoil:
        case kWriteSingleRegister:
        case kWriteMultipleCoils:
        case kWriteMultipleRegisters:
        case kMaskWriteRegister:
            break;
        default:
            return -1;
    }
    if (len < at + 2) return -1;
    return static_cast<long>(ReadWordBE(adu + at));
}

Verdict WriteRules::Judge(const unsigned char* adu, std::size_t len, bool mayWrite,
                          WriteRefusal* why) const {
    WriteRefusal ignored = WriteRefusal::none;
    if (why == nullptr) why = &ignored;
    *why = WriteRefusal::none;
    // Shorter than a function code: nothing to judge, and nothing a device
    // could act on; the framing never hands such a block over.
    if (len <= kFunctionByte) return Verdict::illegalFunction;
    // One request must stay one request on every line, with or without
    // rules: a request whose length is not the one its function implies is
    // answered 0x03 and never reaches the device.
    const RequestSize size = JudgeRequestSize(adu, len);
    const Verdict sized = size == RequestSize::wrong ? Verdict::illegalDataValue : Verdict::pass;
    if ((!readOnly_ && mayWrite) || IsRead(adu, len)) return sized;
    if (!mayWrite) {
        *why = WriteRefusal::role;
        return Verdict::illegalFunction;
    }

    // A unit the rules of this function do not name may not be written at
    // all, as a function the list does not open: 0x01. A broadcast (unit 0)
    // is such a unit unless a rule names it.
    const unsigned char unit = adu[kUnitByte];
    const unsigned char function = adu[kFunctionByte];
    bool named = false;
    bool opened = false;
    for (const Range& range : ranges_) {
        named = named || range.function == function;
        opened = opened || (range.function == function && range.units.test(unit));
    }
    if (!opened) {
        *why = named              ? WriteRefusal::unit
               : ranges_.empty() ? WriteRefusal::readOnly
                                 : WriteRefusal::range;
        return Verdict::illegalFunction;
    }
    // Every write the list can open has a known size; past this the fields
    // that say which addresses it touches are all there.
    if (size != RequestSize::fits) return Verdict::illegalDataValue;

    std::size_t startAt = kFirstDataByte;
    std::size_t quantityAt = 0;  // 0: one address
    switch (function) {
        case kWriteMultipleCoils:
        case kWriteMultipleRegisters:
            quantityAt = kFirstDataByte + 2;
            break;
        case kReadWriteMultipleRegisters:
            startAt = kFirstDataByte + 4;
            quantityAt = kFirstDataByte + 6;
            break;
        default:
            break;
    }
    const std::uint32_t start = ReadWordBE(adu + startAt);
    const std::uint32_t count = quantityAt != 0 ? ReadWordBE(adu + quantityAt) : 1;
    if (InsideOneRange(unit, function, start, count)) return Verdict::pass;
    *why = WriteRefusal::range;
    return Verdict::illegalAddress;
}

bool RoleListed(const std::string& roles, const std::string& role) {
    if (role.empty()) return false;
    for (const std::string& item : SplitItems(roles))
        if (item == role) return true;
    return false;
}

}  // namespace relay
