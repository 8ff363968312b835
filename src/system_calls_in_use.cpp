// system_calls_in_use: which table the run calls through, the platform's.
// Linked into the program on its own, so that a test can link its own os()
// in its place (platform.h).
#include "platform.h"

const system_calls& os() { return native_system_calls(); }
