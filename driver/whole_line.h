// Writing one line of the driver's report whole, whatever interrupts it.
#ifndef BUSINESS_UID_HOLDER_DRIVER_WHOLE_LINE_H
#define BUSINESS_UID_HOLDER_DRIVER_WHOLE_LINE_H

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace business_uid_holder_driver {

// Writes `line` and a newline to `descriptor` with write(2) alone, going on
// after a partial write and after EINTR; false on any other failure.
//
// The driver prints a scenario's line while an interval timer interrupts it
// every 5 ms with no automatic restart.  A console or pipe that drains slowly
// makes the write wait, the timer's signal then ends it with EINTR, and stdio
// takes that as an error and drops the buffered line, while the pass goes on
// as if it had been printed.
inline bool writeWholeLine(int descriptor, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written =
        write(descriptor, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace business_uid_holder_driver

#endif  // BUSINESS_UID_HOLDER_DRIVER_WHOLE_LINE_H
