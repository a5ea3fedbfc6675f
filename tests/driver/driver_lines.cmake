# Turns driver_lines.tsv, the statement of the driver's lines, into the C++
# header that the driver's tests compile against.  A row that does not say
# what the tests need stops the configuration, naming the row: a header that
# quietly dropped it would hold the driver to less than the file says.

# C++ string literal of `text`, which holds no backslash.
function(business_uid_holder_cxx_literal text out)
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

#   business_uid_holder_driver_lines_header(TSV HEADER)
function(business_uid_holder_driver_lines_header tsv header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tsv})
  file(READ ${tsv} content)
  # Comments go first, leaving their lines empty so that every row keeps its
  # number.
  string(REGEX REPLACE "(^|\n)#[^\n]*" "\\1" content "${content}")
  # CMake's lists are strings split at ';', and a backslash or brackets
  # change where they split: such a text could not be carried through them
  # intact.
  foreach(character ";" "\\" "[" "]" "\r")
    string(FIND "${content}" "${character}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${tsv}: holds '${character}', which this generator cannot carry")
    endif()
  endforeach()
  string(REPLACE "\n" ";" rows "${content}")

  set(required_values limit_least_offset_ms end_offset_ms production_limit_ms
      scenario_limit_least_ms scenario_limit_most_ms scenario_limit_default_ms)
  set(normal_lines "")
  set(production_lines "")
  set(value_definitions "")
  set(seen_values "")
  set(number 0)
  foreach(row IN LISTS rows)
    math(EXPR number "${number} + 1")
    if(row STREQUAL "")
      continue()
    endif()
    set(where "${tsv}:${number}")
    string(REPLACE "\t" ";" fields "${row}")
    list(LENGTH fields count)
    list(GET fields 0 kind)
    if(kind STREQUAL "line")
      if(NOT count EQUAL 4)
        message(FATAL_ERROR
          "${where}: a line row has 4 fields (line, mode, time, text), not ${count}")
      endif()
      list(GET fields 1 mode)
      list(GET fields 2 time)
      list(GET fields 3 text)
      if(NOT mode MATCHES "^(normal|production)$")
        message(FATAL_ERROR "${where}: mode '${mode}' is neither normal nor production")
      endif()
      string(FIND "${text}" "{ms}" at)
      string(FIND "${text}" "{ms}" last REVERSE)
      if(time STREQUAL "none")
        if(NOT at EQUAL -1)
          message(FATAL_ERROR "${where}: a line without time holds {ms}")
        endif()
        set(time_value kNone)
        set(prefix "${text}")
        set(suffix "")
      elseif(time MATCHES "^(limit|before)$")
        if(at EQUAL -1 OR NOT at EQUAL last)
          message(FATAL_ERROR "${where}: a timed line holds {ms} exactly once")
        endif()
        if(time STREQUAL "limit")
          set(time_value kLimit)
        else()
          set(time_value kBefore)
        endif()
        string(SUBSTRING "${text}" 0 ${at} prefix)
        math(EXPR after "${at} + 4")
        string(SUBSTRING "${text}" ${after} -1 suffix)
      else()
        message(FATAL_ERROR "${where}: time '${time}' is none of limit, before, none")
      endif()
      if(text STREQUAL "")
        message(FATAL_ERROR "${where}: a line row has an empty text")
      endif()
      business_uid_holder_cxx_literal("${text}" text_literal)
      business_uid_holder_cxx_literal("${prefix}" prefix_literal)
      business_uid_holder_cxx_literal("${suffix}" suffix_literal)
      string(APPEND ${mode}_lines
        "    {${text_literal}, ${prefix_literal}, ${suffix_literal}, Time::${time_value}},\n")
    elseif(kind STREQUAL "value")
      if(NOT count EQUAL 3)
        message(FATAL_ERROR
          "${where}: a value row has 3 fields (value, name, milliseconds), not ${count}")
      endif()
      list(GET fields 1 name)
      list(GET fields 2 value)
      if(NOT name IN_LIST required_values)
        message(FATAL_ERROR "${where}: no value is called '${name}'")
      endif()
      if(name IN_LIST seen_values)
        message(FATAL_ERROR "${where}: '${name}' is given twice")
      endif()
      if(NOT value MATCHES "^-?(0|[1-9][0-9]*)$")
        message(FATAL_ERROR "${where}: '${value}' is no whole number of milliseconds")
      endif()
      list(APPEND seen_values ${name})
      # limit_least_offset_ms becomes kLimitLeastOffsetMs.
      string(REPLACE "_" ";" words "${name}")
      set(constant "k")
      foreach(word IN LISTS words)
        string(SUBSTRING "${word}" 0 1 first)
        string(TOUPPER "${first}" first)
        string(SUBSTRING "${word}" 1 -1 rest)
        string(APPEND constant "${first}${rest}")
      endforeach()
      string(APPEND value_definitions "constexpr int64_t ${constant} = ${value};\n")
    else()
      message(FATAL_ERROR "${where}: kind '${kind}' is neither line nor value")
    endif()
  endforeach()
  foreach(name IN LISTS required_values)
    if(NOT name IN_LIST seen_values)
      message(FATAL_ERROR "${tsv}: the value ${name} is missing")
    endif()
  endforeach()
  foreach(mode normal production)
    if("${${mode}_lines}" STREQUAL "")
      message(FATAL_ERROR "${tsv}: no line of the ${mode} mode")
    endif()
  endforeach()

  file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${tsv})
  set(text "// Generated by CMake from ${source}: change the driver's lines there.
#ifndef BUSINESS_UID_HOLDER_DRIVER_LINES_H
#define BUSINESS_UID_HOLDER_DRIVER_LINES_H

#include <stdint.h>

namespace driver_lines {

// kLimit: the scenario runs into its time limit; kBefore: it ends on its own
// before the limit; kNone: the line carries no time.
enum class Time { kLimit, kBefore, kNone };

// One line the driver prints, without its newline.  A timed line is prefix,
// the milliseconds in decimal without leading zeros, suffix; a line without
// time is prefix alone.  text spells the line with {ms} for the time.
struct Line {
  const char* text;
  const char* prefix;
  const char* suffix;
  Time time;
};

${value_definitions}
// In the order the driver prints them.
constexpr Line kNormalLines[] = {
${normal_lines}};
constexpr Line kProductionLines[] = {
${production_lines}};

}  // namespace driver_lines

#endif  // BUSINESS_UID_HOLDER_DRIVER_LINES_H
")
  # Written only when it changes, so that configuring again rebuilds nothing
  # that did not change.
  file(WRITE ${header}.new "${text}")
  configure_file(${header}.new ${header} COPYONLY)
  file(REMOVE ${header}.new)
endfunction()
