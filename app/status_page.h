// The status page at / on the metrics port: the lines at a glance for a
// machine without a desktop (a phone or any browser on the plant network).
//
// One plain HTML page, a card per line and per target, with its own CSS, no script and no form: it reloads
// itself every few seconds and changes nothing. It is built from the same
// sources as a scrape (metrics.h); every text that comes from the file, the
// state table or a failure record is converted to UTF-8 and HTML-escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/metrics.h"

inline constexpr int kStatusPageRefreshSeconds = 5;

// The reply time below which a share q (0..1) of the line's replies fell,
// estimated from the histogram buckets by linear interpolation inside the
// bucket that holds it (from 0 for the first bucket). Microseconds; -1 when
// the line has no reply yet; +infinity when it falls beyond the last bound.
double ReplyTimeQuantileUs(const CLineaStats& stats, double q);

// Text with the five characters that HTML gives a meaning escaped.
std::string HtmlEscaped(std::string_view text);

// The whole page, UTF-8: the lines, then the targets.
std::string FormatStatusPage(const std::vector<LineMetricsSource>& lines,
                             const ProcessMetrics& process,
                             const std::vector<TargetMetricsSource>& targets = {});
