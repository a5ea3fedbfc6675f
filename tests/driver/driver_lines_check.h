// Holds a driver run's standard output to the driver's lines of one mode
// (driver_lines.h, made from driver_lines.tsv).
#ifndef BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_LINES_CHECK_H
#define BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_LINES_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "driver_lines.h"

namespace driver_test {

// The milliseconds of `line` when it is `expected`'s prefix, a decimal
// number of at most nine digits without leading zeros, and its suffix;
// -1 otherwise.
int64_t lineMilliseconds(const std::string& line, const driver_lines::Line& expected);

// GoogleTest failures for every way `out` differs from `lines`: the last
// line not complete, another number of lines, a line whose text differs, a
// time outside the driver's bounds around `limitMs` (at least limit - 50
// where the scenario runs into the limit, below limit + 1300 for every
// scenario).  Fatal, for the calling function, only where the lines cannot
// be compared at all.
void expectDriverLines(const std::string& out, const driver_lines::Line* lines, size_t count,
                       int64_t limitMs);

template <size_t N>
void expectDriverLines(const std::string& out, const driver_lines::Line (&lines)[N],
                       int64_t limitMs) {
  expectDriverLines(out, lines, N, limitMs);
}

}  // namespace driver_test

#endif  // BUSINESS_UID_HOLDER_TESTS_DRIVER_DRIVER_LINES_CHECK_H
