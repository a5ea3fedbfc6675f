// What the runner's Android paths take from bionic's <sys/system_properties.h>,
// for the test builds that compile those paths against glibc
// (BUSINESS_UID_HOLDER_TEST_SDK_LEVEL on a Linux target).  The one
// definition of the function is tests/support/android_sdk_level.cpp.
#ifndef BUSINESS_UID_HOLDER_TESTS_ANDROID_PATHS_SYSTEM_PROPERTIES_H
#define BUSINESS_UID_HOLDER_TESTS_ANDROID_PATHS_SYSTEM_PROPERTIES_H

// bionic's limit, terminating NUL included.
#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif
int __system_property_get(const char* name, char* value);
#ifdef __cplusplus
}
#endif

#endif  // BUSINESS_UID_HOLDER_TESTS_ANDROID_PATHS_SYSTEM_PROPERTIES_H
