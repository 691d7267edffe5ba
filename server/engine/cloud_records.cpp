#include "server/engine/engine.h"

#include <spdlog/spdlog.h>

void EngineProgress::put_item() {
  if (!authenticator) return;  // local-only: no cloud request
}
