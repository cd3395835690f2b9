// The protections a line's settings ask for, parsed and loaded in one step:
// the allow-list, the write rules and the TLS contexts of either side.
//
// Starting a line (CModTCP_Server::Configure), --check and a reload all judge
// a line by this one function, so whatever would keep a line from listening
// at start is the same error, with the same text, in the other two.
#pragma once

#include <string>

#include "relay/modbus/access_rules.h"
#include "relay/line/line_config.h"
#include "relay/io/tls.h"

struct LineSecurity {
    relay::AllowList allowList;
    relay::WriteRules rules;
    relay::TlsContext masters;  // loaded: masters speak TLS
    relay::TlsContext device;   // loaded: the device is spoken to in TLS
};

// Parses and loads what config asks for. On failure returns false with the
// main-log text in *error (file names and the reason, never key material);
// out is then left closed (see access_rules.h) with neither TLS side loaded,
// so a caller that ignores the result still fails safe.
bool LoadLineSecurity(const LineaConfig& config, LineSecurity& out, std::string* error);
