# Checks of an Android NDK build, run after project() has run the NDK's
# toolchain file:
#
# - The API level asked for (ANDROID_PLATFORM, or the older
#   ANDROID_NATIVE_API_LEVEL) is the one the compiler targets.  An NDK whose
#   lowest level is above the one asked for (r26 and later for 19 and 20)
#   raises it with no more than a status line, and a binary built for the
#   raised level may not load on the devices it was meant for.  The 64-bit
#   ABIs are the exception: the toolchain raises them to 21, the first level
#   that has them, so no device is lost.
# - A build directory stays with the NDK it was first configured with.  CMake
#   keeps the compiler it found on the first run, so a later run with another
#   NDK's toolchain file would build with the old compiler and the new flags.

# The release name ("r25c") of a Pkg.Revision ("25.2.9519653").
function(business_uid_holder_ndk_release revision out)
  if(revision MATCHES "^([0-9]+)\\.([0-9]+)\\.")
    set(release "r${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2 GREATER 0 AND CMAKE_MATCH_2 LESS 26)
      string(SUBSTRING "abcdefghijklmnopqrstuvwxyz" ${CMAKE_MATCH_2} 1 letter)
      string(APPEND release "${letter}")
    endif()
    set(${out} "${release}" PARENT_SCOPE)
  else()
    set(${out} "of unknown release" PARENT_SCOPE)
  endif()
endfunction()

# The newest NDK release whose lowest API level is at most LEVEL.
function(business_uid_holder_newest_ndk_for level out)
  if(level GREATER_EQUAL 19)
    set(release r25c)  # r26 raised the lowest level to 21
  elseif(level GREATER_EQUAL 16)
    set(release r23c)  # r24 raised it to 19
  elseif(level GREATER_EQUAL 14)
    set(release r17c)  # r18 raised it to 16
  else()
    set(release "none of r16 or later")
  endif()
  set(${out} "${release}" PARENT_SCOPE)
endfunction()

function(business_uid_holder_check_android_ndk)
  if(ANDROID_NDK)
    set(ndk "${ANDROID_NDK}")
  elseif(CMAKE_ANDROID_NDK)
    set(ndk "${CMAKE_ANDROID_NDK}")
  else()
    message(STATUS "Android build without an NDK (a standalone toolchain): its API level is not checked")
    return()
  endif()
  get_filename_component(ndk "${ndk}" REALPATH)
  set(revision "")
  if(EXISTS "${ndk}/source.properties")
    file(STRINGS "${ndk}/source.properties" revision_line REGEX "^Pkg\\.Revision *=")
    string(REGEX REPLACE "^Pkg\\.Revision *= *" "" revision "${revision_line}")
  endif()
  if(revision STREQUAL "")
    message(FATAL_ERROR "no Pkg.Revision in ${ndk}/source.properties: is ${ndk} an NDK?")
  endif()
  business_uid_holder_ndk_release("${revision}" release)
  set(ndk_id "${ndk} (${release}, Pkg.Revision ${revision})")

  # --- one NDK per build directory ---------------------------------------
  set(redo "Configure it from scratch: add --fresh to the cmake command, or delete ${CMAKE_BINARY_DIR}.")
  # CMake runs the toolchain file it recorded on the first run, whatever
  # CMAKE_TOOLCHAIN_FILE says now, so the NDK in effect can be an older one
  # than the toolchain file named.  (Unless ANDROID_NDK names the NDK: the
  # toolchain file then comes from somewhere else on purpose.)
  if(CMAKE_TOOLCHAIN_FILE AND NOT DEFINED CACHE{ANDROID_NDK})
    get_filename_component(named "${CMAKE_TOOLCHAIN_FILE}" REALPATH)
    get_filename_component(named "${named}/../../.." ABSOLUTE)
    if(EXISTS "${named}/source.properties" AND NOT named STREQUAL ndk)
      message(FATAL_ERROR
        "${CMAKE_BINARY_DIR} was configured with the NDK at ${ndk_id}, and CMAKE_TOOLCHAIN_FILE "
        "now names the one at ${named}. CMake keeps using the toolchain file and the compiler "
        "of the first run, so the build would not use the NDK asked for. ${redo}")
    endif()
  endif()
  if(DEFINED CACHE{BUSINESS_UID_HOLDER_ANDROID_NDK})
    if(NOT "$CACHE{BUSINESS_UID_HOLDER_ANDROID_NDK}" STREQUAL "${ndk_id}")
      message(FATAL_ERROR
        "${CMAKE_BINARY_DIR} was configured with the NDK at "
        "$CACHE{BUSINESS_UID_HOLDER_ANDROID_NDK} and is now given the one at ${ndk_id}. "
        "CMake keeps the compiler of the first NDK, so the build would mix the two. ${redo}")
    endif()
  else()
    set(BUSINESS_UID_HOLDER_ANDROID_NDK "${ndk_id}" CACHE INTERNAL
        "The NDK this build directory was first configured with")
  endif()
  foreach(lang IN ITEMS C CXX)
    if(CMAKE_${lang}_COMPILER)
      get_filename_component(compiler "${CMAKE_${lang}_COMPILER}" REALPATH)
      string(FIND "${compiler}" "${ndk}/" at)
      if(NOT at EQUAL 0)
        message(FATAL_ERROR
          "the ${lang} compiler ${CMAKE_${lang}_COMPILER} is not the NDK's (${ndk_id}): "
          "${CMAKE_BINARY_DIR} was first configured with another NDK. ${redo}")
      endif()
    endif()
  endforeach()

  # --- the API level asked for is the one built --------------------------
  if(DEFINED ANDROID_PLATFORM_LEVEL)
    set(built "${ANDROID_PLATFORM_LEVEL}")          # android-legacy.toolchain.cmake
  elseif(CMAKE_SYSTEM_VERSION GREATER 1)
    set(built "${CMAKE_SYSTEM_VERSION}")            # the toolchain file for CMake's own Android support
  else()
    message(FATAL_ERROR "the NDK's toolchain file (${ndk_id}) left no API level that this build can read")
  endif()
  if(DEFINED CACHE{ANDROID_PLATFORM} AND NOT "$CACHE{ANDROID_PLATFORM}" STREQUAL "")
    set(asked_with "ANDROID_PLATFORM=$CACHE{ANDROID_PLATFORM}")
    set(asked "$CACHE{ANDROID_PLATFORM}")
  elseif(DEFINED CACHE{ANDROID_NATIVE_API_LEVEL} AND NOT "$CACHE{ANDROID_NATIVE_API_LEVEL}" STREQUAL "")
    set(asked_with "ANDROID_NATIVE_API_LEVEL=$CACHE{ANDROID_NATIVE_API_LEVEL}")
    set(asked "$CACHE{ANDROID_NATIVE_API_LEVEL}")
  else()
    return()  # nothing asked for: the NDK's lowest level is what was wanted
  endif()
  string(REGEX REPLACE "^android-" "" asked "${asked}")
  if(NOT asked MATCHES "^[0-9]+$" AND DEFINED NDK_PLATFORM_ALIAS_${asked})
    string(REGEX REPLACE "^android-" "" asked "${NDK_PLATFORM_ALIAS_${asked}}")
  endif()
  if(NOT asked MATCHES "^[0-9]+$")
    return()  # "latest": whatever the NDK offers
  endif()
  if(built GREATER asked)
    if(ANDROID_ABI MATCHES "64" AND asked LESS 21 AND built EQUAL 21)
      return()
    endif()
    business_uid_holder_newest_ndk_for(${asked} newest)
    message(FATAL_ERROR
      "NDK ${release} (Pkg.Revision ${revision}, at ${ndk}) cannot build for API level ${asked}, "
      "asked for with ${asked_with}: its lowest level is ${built}, and a build for ${built} may "
      "not load on a device at API level ${asked}. The newest NDK that builds for API level "
      "${asked} is ${newest}; set ANDROID_NDK_HOME (or CMAKE_TOOLCHAIN_FILE) to one that "
      "supports it, in a new build directory.")
  endif()
endfunction()

business_uid_holder_check_android_ndk()
