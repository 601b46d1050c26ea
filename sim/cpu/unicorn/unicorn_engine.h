// The Unicorn engine behind cpu/engine.h (private to this folder).
#pragma once

#include <memory>

#include "cpu/engine.h"

namespace quoll::cpu {

std::unique_ptr<Engine> make_unicorn_engine(const EngineOptions& o);

}  // namespace quoll::cpu
