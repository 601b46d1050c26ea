// The native engine behind cpu/engine.h (private to cpu/): guest code runs
// on the host processor, in a traced 32-bit runner process of its own.
#pragma once

#include <memory>
#include <string>

#include "cpu/engine.h"

namespace quoll::cpu {

std::unique_ptr<Engine> make_native_engine(const EngineOptions& o);

}  // namespace quoll::cpu
