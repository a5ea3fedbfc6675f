/*
 * A device's getprop, for the root of Android's shape
 * (scripts/android/device-root.sh), built statically for bionic by
 * scripts/android/userland-build.sh: toybox 0.8.9 has none.
 *
 *   getprop NAME [DEFAULT]   the value of NAME, or DEFAULT where it has none
 *   getprop                  every property, as "[NAME]: [VALUE]" lines
 *
 * Both answers are the C library's own, read from the property area that its
 * start-up mapped (/dev/__properties__).  Only calls that bionic has at API
 * 19 are used.
 */
#include <stdio.h>
#include <sys/system_properties.h>

static void print(const prop_info* property, void* cookie) {
  char name[PROP_NAME_MAX];
  char value[PROP_VALUE_MAX];
  (void)cookie;
  __system_property_read(property, name, value);
  printf("[%s]: [%s]\n", name, value);
}

int main(int argc, char** argv) {
  char value[PROP_VALUE_MAX];
  if (argc == 1) return __system_property_foreach(print, NULL) == 0 ? 0 : 1;
  if (argc > 3) {
    fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
    return 2;
  }
  if (__system_property_get(argv[1], value) > 0 || argc < 3) {
    printf("%s\n", value);
  } else {
    printf("%s\n", argv[2]);
  }
  return 0;
}
