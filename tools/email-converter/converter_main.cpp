// email-converter: started by an export without arguments; reads its lines on standard input and
// answers with status lines on standard output (line_protocol.h).
#include <libical/ical.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "converter_session.h"

// fontconfig keeps the fonts it has read for the life of the process and lets go of them only at
// exit; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a gone reader of the status lines must not end the writing
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write instead of ending the run
  icalerror_set_errors_are_fatal(0);
  qo::converter::StatusWriter status(stdout);
  return qo::converter::run_converter(STDIN_FILENO, status);
}
