/* Stands in for one FFmpeg library of a major version whose structure layout the build does
   not know: it reports that version and nothing else. */
#ifndef FAKE_VERSION_SYMBOL
#error FAKE_VERSION_SYMBOL must name the version function of the library
#endif

unsigned FAKE_VERSION_SYMBOL (void);
unsigned FAKE_VERSION_SYMBOL (void) { return (unsigned) FAKE_MAJOR << 16; }
