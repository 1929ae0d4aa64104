// Linked into the test programs only where they are linked statically (a cross build
// under emulation). GoogleTest's one use of name lookup is to stream its results to a
// socket, which these programs never do; defining the two calls here keeps the static C
// library's own out of the link, and with it the linker's warning that they need that
// library's shared objects at run time.
#include <netdb.h>

extern "C" int getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                           addrinfo** /*result*/) {
  return EAI_FAIL;
}

extern "C" void freeaddrinfo(addrinfo* /*result*/) {}
