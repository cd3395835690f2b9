// Decoding of the system's 8-bit texts for display.
//
// Every text of the system (configuration values, state texts, the window's
// own texts) is Windows-1252. It agrees with Latin-1 except in 0x80..0x9F,
// where it holds the euro sign, typographic quotes, dashes and a few
// letters; Latin-1 would show those as invisible control characters, so the
// window decodes with a table of its own.
#pragma once

#include <QString>
#include <string_view>

QString FromWindows1252(std::string_view text);
