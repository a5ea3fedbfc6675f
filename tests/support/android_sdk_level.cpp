// Test builds against Android's C library only: where no property area is
// laid (this machine's /dev, qemu-user, an emulated machine outside its
// device root), every property reads as empty, so the SDK level that the
// runner reads comes from BUSINESS_UID_HOLDER_TEST_SDK_LEVEL, and one
// program can take the wait path of a device of any release.  Linked with
// --wrap=__system_property_get; every other property, and the SDK level when
// the variable is unset (in a device root, whose area holds it), is the C
// library's answer.
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

extern "C" int __real___system_property_get(const char* name, char* value);

extern "C" int __wrap___system_property_get(const char* name, char* value) {
  const char* level = getenv("BUSINESS_UID_HOLDER_TEST_SDK_LEVEL");
  if (level != nullptr && strcmp(name, "ro.build.version.sdk") == 0) {
    const size_t length = strnlen(level, PROP_VALUE_MAX - 1);
    memcpy(value, level, length);
    value[length] = '\0';
    return static_cast<int>(length);
  }
  return __real___system_property_get(name, value);
}
