// A program of one ABI's ELF class and machine, for android-run.sh
// --prebuilt to take or refuse.  It is never run: it needs no C library and
// links with -nostdlib for any of the four ABIs.
extern "C" void _start() {
  for (;;) {
  }
}
