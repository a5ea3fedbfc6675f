// The check that the driver's tests hold a run's standard output to: made-up
// outputs, each with the faults it must find.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "driver_lines.h"
#include "driver_lines_check.h"

namespace {

// A normal pass at 200 ms and a production run, as the driver prints them
// (the times made up, within its bounds).
const std::vector<std::string> kNormalPass = {
    "success: 3ms PASS",
    "failure: 2ms PASS",
    "escaped-writer-exit: 4ms PASS",
    "owned-writer: 203ms PASS",
    "escaped-writer-timeout: 201ms PASS",
    "flood: 202ms PASS",
    "owned-writer: 205ms PASS",
    "closed standard descriptors: PASS",
    "launch failure and repeated EINTR: PASS",
};
const std::vector<std::string> kProductionRun = {
    "owned-writer: 60004ms PASS",
    "production 60-second timeout: PASS",
};

struct CheckCase {
  const char* label;
  bool production;
  int64_t limitMs;
  size_t line;              // the line (from 1) to change; 0 for none
  const char* replacement;  // its new text; nullptr removes it
  bool finalNewline;
  size_t failures;          // how many the check must report
  const char* message;      // a part of the first one's message
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

std::string output(const CheckCase& c) {
  std::vector<std::string> lines = c.production ? kProductionRun : kNormalPass;
  if (c.line > 0) {
    if (c.replacement == nullptr) {
      lines.erase(lines.begin() + static_cast<long>(c.line - 1));
    } else {
      lines[c.line - 1] = c.replacement;
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (!c.finalNewline && !text.empty()) text.pop_back();
  return text;
}

class DriverLinesCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(DriverLinesCheck, ReportsExactlyTheFaultsOfTheOutput) {
  const CheckCase& c = GetParam();
  const std::string out = output(c);
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    if (c.production) {
      driver_test::expectDriverLines(out, driver_lines::kProductionLines, c.limitMs);
    } else {
      driver_test::expectDriverLines(out, driver_lines::kNormalLines, c.limitMs);
    }
  }
  std::string reported;
  for (int index = 0; index < results.size(); ++index) {
    reported += std::string("\n--- ") + results.GetTestPartResult(index).message();
  }
  ASSERT_EQ(static_cast<size_t>(results.size()), c.failures) << "for:\n" << out << reported;
  if (c.failures > 0) {
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.message),
              std::string::npos)
        << reported;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverLinesCheck,
    ::testing::Values(
        CheckCase{"goodNormalPass", false, 200, 0, "", true, 0, ""},
        CheckCase{"goodProductionRun", true, 60000, 0, "", true, 0, ""},
        CheckCase{"timedAtLimitLessFifty", false, 200, 4, "owned-writer: 150ms PASS", true, 0,
                  ""},
        CheckCase{"timedBelowLimitLessFifty", false, 200, 5,
                  "escaped-writer-timeout: 149ms PASS", true, 1, "149"},
        CheckCase{"timedJustBeforeLimitPlus1300", false, 200, 6, "flood: 1499ms PASS", true, 0,
                  ""},
        CheckCase{"timedAtLimitPlus1300", false, 200, 7, "owned-writer: 1500ms PASS", true, 1,
                  "1500"},
        CheckCase{"quickScenarioAtLimitPlus1300", false, 200, 1, "success: 1500ms PASS", true, 1,
                  "1500"},
        CheckCase{"quickScenarioAtZero", false, 200, 2, "failure: 0ms PASS", true, 0, ""},
        CheckCase{"boundsFollowTheLimit", false, 250, 4, "owned-writer: 199ms PASS", true, 1,
                  "199"},
        CheckCase{"leadingZero", false, 200, 1, "success: 03ms PASS", true, 1, "03ms"},
        CheckCase{"noMilliseconds", false, 200, 1, "success: ms PASS", true, 1, "success: ms"},
        CheckCase{"tenDigits", false, 200, 3, "escaped-writer-exit: 1000000000ms PASS", true, 1,
                  "1000000000"},
        CheckCase{"otherScenarioInPlace", false, 200, 4, "escaped-writer-timeout: 201ms PASS",
                  true, 1, "owned-writer"},
        CheckCase{"untimedLineDiffers", false, 200, 8, "closed standard descriptors: FAIL", true,
                  1, "FAIL"},
        CheckCase{"lineMissing", false, 200, 3, nullptr, true, 1, "success: 3ms PASS"},
        CheckCase{"lastLineIncomplete", false, 200, 0, "", false, 1, "not complete"},
        CheckCase{"productionLineMissing", true, 60000, 1, nullptr, true, 1,
                  "production 60-second timeout: PASS"},
        CheckCase{"productionJustBelowItsWindow", true, 60000, 1, "owned-writer: 59949ms PASS",
                  true, 1, "59949"},
        CheckCase{"productionAtItsWindowsStart", true, 60000, 1, "owned-writer: 59950ms PASS",
                  true, 0, ""},
        CheckCase{"productionAtItsWindowsEnd", true, 60000, 1, "owned-writer: 61300ms PASS",
                  true, 1, "61300"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

// Where nothing was printed, nothing further is compared.
TEST(DriverLinesCheckEmpty, ReportsOnlyThatNothingWasPrinted) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    driver_test::expectDriverLines("", driver_lines::kNormalLines, 200);
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("nothing on standard output"),
            std::string::npos);
}

}  // namespace
