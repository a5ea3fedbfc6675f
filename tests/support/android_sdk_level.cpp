// The SDK level that test builds of the runner's Android paths read.
//
// Against bionic: where no property area is laid (this machine's /dev,
// qemu-user, an emulated machine), every property reads as empty, so the
// level comes from BUSINESS_UID_HOLDER_TEST_SDK_LEVEL, and one program can
// take the wait path of a device of any release.  Linked with
// --wrap=__system_property_get; every other property, and the level when
// the variable is unset, is the C library's answer.
//
// Against glibc, which has no properties: this is the function itself.  It
// answers the level from the same variable and every other property, and
// the level when the variable is unset, as empty, as bionic does where no
// area is laid.
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

namespace {

// The test's level for ro.build.version.sdk, or null.
const char* testLevel(const char* name) {
  const char* level = getenv("BUSINESS_UID_HOLDER_TEST_SDK_LEVEL");
  return level != nullptr && strcmp(name, "ro.build.version.sdk") == 0 ? level : nullptr;
}

int answer(const char* level, char* value) {
  const size_t length = strnlen(level, PROP_VALUE_MAX - 1);
  memcpy(value, level, length);
  value[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

#if defined(__ANDROID__)
extern "C" int __real___system_property_get(const char* name, char* value);

extern "C" int __wrap___system_property_get(const char* name, char* value) {
  const char* level = testLevel(name);
  return level != nullptr ? answer(level, value) : __real___system_property_get(name, value);
}
#else
extern "C" int __system_property_get(const char* name, char* value) {
  const char* level = testLevel(name);
  if (level != nullptr) return answer(level, value);
  value[0] = '\0';
  return 0;
}
#endif
