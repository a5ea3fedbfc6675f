#include "driver_lines_check.h"

#include <vector>

#include <gtest/gtest.h>

#include "driver_process.h"

namespace driver_test {

int64_t lineMilliseconds(const std::string& line, const driver_lines::Line& expected) {
  const std::string prefix = expected.prefix;
  const std::string suffix = expected.suffix;
  if (line.size() < prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string digits =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits[0] == '0' && digits.size() > 1)) {
    return -1;
  }
  return std::stoll(digits);
}

void expectDriverLines(const std::string& out, const driver_lines::Line* lines, size_t count,
                       int64_t limitMs) {
  ASSERT_FALSE(out.empty()) << "nothing on standard output";
  EXPECT_EQ(out.back(), '\n') << "the last line is not complete";
  const std::vector<std::string> seen = driver_test::lines(out);
  ASSERT_EQ(seen.size(), count) << out;
  for (size_t index = 0; index < count; ++index) {
    const driver_lines::Line& expected = lines[index];
    SCOPED_TRACE("line " + std::to_string(index + 1) + ", expected \"" + expected.text + "\"");
    if (expected.time == driver_lines::Time::kNone) {
      EXPECT_EQ(seen[index], expected.prefix);
      continue;
    }
    const int64_t elapsed = lineMilliseconds(seen[index], expected);
    if (elapsed < 0) {
      ADD_FAILURE() << "line: " << seen[index];
      continue;
    }
    if (expected.time == driver_lines::Time::kLimit) {
      EXPECT_GE(elapsed, limitMs + driver_lines::kLimitLeastOffsetMs) << seen[index];
    }
    EXPECT_LT(elapsed, limitMs + driver_lines::kEndOffsetMs) << seen[index];
  }
}

}  // namespace driver_test
