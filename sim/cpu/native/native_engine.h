// The native engine behind cpu/engine.h (private to cpu/): guest code runs
// on the host processor, in a traced 32-bit runner process of its own.
#pragma once

#include <memory>
#include <string>

#include "cpu/engine.h"

namespace quoll::cpu {

std::unique_ptr<Engine> make_native_engine(const EngineOptions& o);

// Why the native engine cannot run on this host, in one line, or "" when
// it can (tried once: a runner is started and ended).
std::string native_engine_unavailable();

}  // namespace quoll::cpu
