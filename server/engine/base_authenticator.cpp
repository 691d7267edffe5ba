#include "server/engine/base_authenticator.h"

// The login back ends' shared vtable anchor.
