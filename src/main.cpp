/*
 * Hands the run to start_program, the start-up that calls MAIN__.
 */
#include "startup.h"

int main() { varnel::start_program(); }
