// The loader: a process's memory made (or copied for a fork), a program and
// the modules it imports read, relocated, bound and given their page
// rights, and the KEXECVE_PARAM record of its arguments built. Images read
// once are kept for the next process that loads the same file.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cpu/engine.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "pe/pe_image.h"

namespace quoll::kernel {

struct MachineOptions;

class Loader {
 public:
  Loader(const MachineOptions& opts, cpu::Engine& engine);

  // Gives `p` its memory on the engine and its heap. A fresh process gets
  // the kernel's trap page; a fork's child (`copy_of` its parent) gets a
  // copy of every region, the trap among them, and of the heap.
  void new_memory(Process& p, const Process* copy_of);
  // Loads the program at host path `path` (or the image spawn_image left
  // under that name) and every module it imports, binds the imports and
  // builds the argument record. Throws LoadError.
  void load_program(Process& p, const std::string& path, const ExecParams& params);
  // Keeps `image` under `name` for the next load_program of that name.
  void hold_image(const std::string& name, std::shared_ptr<const pe::Image> image);
  void forget_image(const std::string& name) { image_cache_.erase(name); }
  // The run's memory budget, which every process's memory and every
  // shared block draw from.
  const std::shared_ptr<MemoryBudget>& memory_budget() const { return budget_; }

 private:
  void load_image(Process& p, const std::string& path);
  const LoadedModule& load_module(Process& p, const std::string& name, int depth);
  void bind_imports(Process& p, const LoadedModule& m, int depth);
  uint32_t build_kexecve(Process& p, const ExecParams& params);
  std::string find_module_file(const std::string& name) const;

  const MachineOptions& opts_;
  cpu::Engine& engine_;
  std::shared_ptr<MemoryBudget> budget_;
  std::map<std::string, std::shared_ptr<const pe::Image>> image_cache_;
};

}  // namespace quoll::kernel
