// Random output checked against a model of the capture.  Each case writes a
// random byte string (every byte value, NUL and control bytes included) to a
// file, and a real shell cats it and then exits with a random status, kills
// itself with a signal, or hangs past the time limit.  An independent model
// of the capture limit, the time-out marker, the sanitising and the trimming
// predicts the output and all three results of every call.
//
// The seed is printed; set BUSINESS_UID_HOLDER_MODEL_SEED to repeat a run.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/package_manager_runner.h"
#include "support/slow_start.h"
#include "support/test_support.h"

namespace {

using test_support::RunnerOverrides;
using test_support::TempDir;

constexpr uint64_t kDefaultSeed = 0x5eed2048u;
constexpr int kExitCases = 400;
constexpr int kHangCases = 6;

// Long enough that a shell has written every byte well before the deadline,
// even on a loaded machine; what it wrote is then all in the capture.  A
// slow machine gets more.
constexpr int64_t kLeastHangLimitMs = 1500;
// Only a bound on a broken run: no case is meant to reach it.
constexpr const char* kExitLimitMs = "20000";

const char kScript[] =
    "cat \"$1\"\n"
    "case \"$2\" in\n"
    "  hang) exec sleep 30 ;;\n"
    "  sig*) kill -\"${2#sig}\" $$; exit 99 ;;\n"
    "esac\n"
    "exit \"$2\"\n";

enum class Ending { kExit, kSignal, kHang };

struct Case {
  std::string data;
  Ending ending = Ending::kExit;
  int value = 0;  // exit status or signal number
};

struct Expected {
  bool ok;
  bool finished;
  bool launchFailed;
  std::string output;
};

uint64_t seedFromEnvironment() {
  const char* text = getenv("BUSINESS_UID_HOLDER_MODEL_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  return strtoull(text, nullptr, 0);
}

// The capture as a reader of the contract would compute it, written without
// looking at how the runner does it.
Expected model(const Case& c) {
  std::string captured = c.data.substr(0, 2048);
  if (c.ending == Ending::kHang) {
    if (captured.size() > 2022) captured.resize(2022);
    captured += "\n[package manager timeout]";
  }
  std::string text;
  for (unsigned char byte : captured) {
    const bool keep = byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
    text.push_back(keep ? static_cast<char>(byte) : ' ');
  }
  while (!text.empty()) {
    const char last = text.back();
    if (last != '\t' && last != '\n' && last != '\r' && last != ' ') break;
    text.pop_back();
  }
  const bool exited = c.ending == Ending::kExit;
  return {exited && c.value == 0, c.ending != Ending::kHang, exited && c.value == 127, text};
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : engine_(seed) {}

  uint64_t below(uint64_t bound) { return engine_() % bound; }

  std::string data() {
    size_t length;
    switch (below(5)) {
      case 0: length = below(21); break;                 // short
      case 1: length = 2000 + below(101); break;         // around the limits
      default: length = below(10001); break;             // anything up to 10000
    }
    std::string bytes;
    bytes.reserve(length);
    const uint64_t style = below(4);
    for (size_t i = 0; i < length; ++i) bytes.push_back(byteOf(style));
    // Blank tails and heads, so that trimming has something to do.
    if (below(3) == 0 && !bytes.empty()) {
      const size_t tail = std::min<size_t>(bytes.size(), below(40));
      for (size_t i = bytes.size() - tail; i < bytes.size(); ++i) {
        bytes[i] = "\t\n\r \0\x0b\x0c\x1b"[below(8)];
      }
    }
    return bytes;
  }

  int exitStatus() {
    switch (below(6)) {
      case 0: return 0;
      case 1: return 127;
      case 2: return static_cast<int>(1 + below(3));
      default: return static_cast<int>(below(256));
    }
  }

 private:
  char byteOf(uint64_t style) {
    switch (style) {
      case 0:  // every byte value alike
        return static_cast<char>(below(256));
      case 1:  // text with control bytes sprinkled in
        return below(8) == 0 ? static_cast<char>(below(32)) : static_cast<char>(0x20 + below(95));
      case 2:  // blanks and control bytes only
        return "\t\n\r \0\x01\x0b\x0c\x1b\x7f"[below(10)];
      default:  // mostly NUL, some high bytes
        return below(3) == 0 ? static_cast<char>(0x80 + below(128)) : '\0';
    }
  }

  std::mt19937_64 engine_;
};

std::string hexAround(const std::string& text, size_t offset) {
  std::ostringstream out;
  const size_t from = offset < 8 ? 0 : offset - 8;
  for (size_t i = from; i < text.size() && i < offset + 8; ++i) {
    char cell[4];
    snprintf(cell, sizeof(cell), "%02x", static_cast<unsigned char>(text[i]));
    out << (i == offset ? "[" : "") << cell << (i == offset ? "] " : " ");
  }
  return out.str();
}

std::string firstDifference(const std::string& actual, const std::string& expected) {
  size_t offset = 0;
  while (offset < actual.size() && offset < expected.size() && actual[offset] == expected[offset]) {
    ++offset;
  }
  std::ostringstream out;
  out << "lengths " << actual.size() << " (runner) and " << expected.size()
      << " (model); first difference at " << offset << ": runner " << hexAround(actual, offset)
      << "| model " << hexAround(expected, offset);
  return out.str();
}

std::string argumentFor(const Case& c) {
  switch (c.ending) {
    case Ending::kExit: return std::to_string(c.value);
    case Ending::kSignal: return "sig" + std::to_string(c.value);
    case Ending::kHang: return "hang";
  }
  return "";
}

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::kExit: return "exit";
    case Ending::kSignal: return "signal";
    case Ending::kHang: return "hang";
  }
  return "?";
}

TEST(CaptureModel, RandomOutputMatchesTheModel) {
  const std::vector<test_support::Shell> shells = test_support::installedShells();
  ASSERT_FALSE(shells.empty());
  const uint64_t seed = seedFromEnvironment();
  std::cout << "capture model: seed " << seed << ", " << kExitCases << " exit/signal cases and "
            << kHangCases << " time-out cases (BUSINESS_UID_HOLDER_MODEL_SEED repeats a run)"
            << std::endl;

  TempDir dir;
  const std::string script = dir.write("pm", kScript);
  const std::string dataPath = dir.path() + "/data";
  Generator generate(seed);
  const std::vector<int> descriptorsBefore = test_support::openDescriptors();

  int failures = 0;
  for (int index = 0; index < kExitCases + kHangCases && failures < 10; ++index) {
    Case c;
    c.data = generate.data();
    if (index >= kExitCases) {
      c.ending = Ending::kHang;
    } else if (generate.below(16) == 0) {
      c.ending = Ending::kSignal;
      c.value = generate.below(2) == 0 ? 9 : 15;
    } else {
      c.value = generate.exitStatus();
    }
    const test_support::Shell& shell = shells[static_cast<size_t>(index) % shells.size()];
    dir.write("data", c.data);
    const std::string hangLimitMs =
        c.ending == Ending::kHang
            ? std::to_string(test_support::limitForSlowStart(shell.path, kLeastHangLimitMs))
            : "";
    RunnerOverrides overrides(shell.path, script,
                              c.ending == Ending::kHang ? hangLimitMs : kExitLimitMs);

    std::string output = "junk";
    bool launchFailed = !(c.ending == Ending::kExit && c.value == 127);
    bool finished = c.ending == Ending::kHang;
    const bool ok = business_uid_holder::runPackageManagerForTest({dataPath, argumentFor(c)},
                                                                  &output, &launchFailed,
                                                                  &finished);
    const Expected expected = model(c);
    const bool match = ok == expected.ok && finished == expected.finished &&
                       launchFailed == expected.launchFailed && output == expected.output;
    if (!match) {
      ++failures;
      ADD_FAILURE() << "case " << index << " (seed " << seed << ", " << shell.name << ", "
                    << endingName(c.ending) << " " << c.value << ", " << c.data.size()
                    << " bytes): ok " << ok << "/" << expected.ok << ", finished " << finished
                    << "/" << expected.finished << ", launchFailed " << launchFailed << "/"
                    << expected.launchFailed << " (runner/model); output "
                    << (output == expected.output ? "matches"
                                                  : firstDifference(output, expected.output));
    }
  }
  EXPECT_EQ(failures, 0) << "stopped after 10 mismatches";
  EXPECT_EQ(test_support::openDescriptors(), descriptorsBefore);
  EXPECT_FALSE(test_support::hasUnreapedChild());
}

// The model itself, on hand-made cases, so that a mistake in it cannot make
// the comparison above agree with a faulty runner.
TEST(CaptureModel, ModelOnKnownCases) {
  const std::string marker = "\n[package manager timeout]";
  struct Known {
    Case c;
    Expected expected;
  };
  const Known known[] = {
      {{"Success\n", Ending::kExit, 0}, {true, true, false, "Success"}},
      {{"", Ending::kExit, 7}, {false, true, false, ""}},
      {{"x", Ending::kExit, 127}, {false, true, true, "x"}},
      {{std::string("a\0b\x1b" "c\x0b\x0c" "d\t\r\n \0", 13), Ending::kExit, 0},
       {true, true, false, "a b c  d"}},
      {{" \t\r\n\x01", Ending::kSignal, 9}, {false, true, false, ""}},
      {{std::string(3000, 'y'), Ending::kExit, 0}, {true, true, false, std::string(2048, 'y')}},
      {{"", Ending::kHang, 0}, {false, false, false, marker}},
      {{std::string(3000, 'z'), Ending::kHang, 0},
       {false, false, false, std::string(2022, 'z') + marker}},
      {{std::string(2010, 'w') + "  \n", Ending::kHang, 0},
       {false, false, false, std::string(2010, 'w') + "  \n" + marker}},
  };
  for (const Known& k : known) {
    const Expected got = model(k.c);
    EXPECT_EQ(got.ok, k.expected.ok) << k.c.data.size();
    EXPECT_EQ(got.finished, k.expected.finished) << k.c.data.size();
    EXPECT_EQ(got.launchFailed, k.expected.launchFailed) << k.c.data.size();
    EXPECT_EQ(got.output, k.expected.output) << k.c.data.size();
  }
}

}  // namespace
