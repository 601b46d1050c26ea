/*
 * Fills a process with what it needs to start: memory and heap, the program's image, the modules
 * it imports, and the argument record. new_memory must come before load_program, since all loading
 * writes through p.memory. load_program maps the program and binds its imports; bind_imports and
 * load_module then call each other down the import tree. Parsed images are shared between
 * processes through image_cache_, while the mapped bytes belong to one process. Refusals found
 * here are thrown as LoadError, and the caller drops the half-built process.
 */
#include "kernel/loader.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "kernel/kernel.h"
#include "kernel/ports.h"
#include "util/text.h"

namespace quoll::kernel {

namespace {

constexpr uint32_t kImageAlign = 0x10000;

// Gives a size in bytes rounded up to whole pages, not a page count: with 4 KiB pages 0x1234
// becomes 0x2000, and 0 stays 0.
uint32_t pages(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + cpu::kPageSize - 1) / cpu::kPageSize * cpu::kPageSize);
}

}  // namespace

Loader::Loader(const MachineOptions& opts, cpu::Engine& engine)
    : opts_(opts), engine_(engine), budget_(std::make_shared<MemoryBudget>(opts.limits.memory)) {}

void Loader::new_memory(Process& p, const Process* copy_of) {
  p.memory = std::make_unique<Memory>(engine_.new_address_space(), budget_, opts_.limits.process_memory);
  p.heap = std::make_unique<GuestHeap>(*p.memory, opts_.limits.heap);
  if (copy_of) {
    if (!p.memory->copy_from(*copy_of->memory))
      throw LoadError("no copy of process " + std::to_string(copy_of->pid) + "'s " +
                      std::to_string(copy_of->memory->mapped() >> 20) + " MiB of memory: " +
                      p.memory->refusal_text());
    p.heap->copy_from(*copy_of->heap);
    // The copied regions keep their guest addresses, so the parent's trap address holds in the
    // child too.
    p.trap_address = copy_of->trap_address;
  } else {
    // The trap: a read-only page whose first byte ends calls the kernel
    // injects (module entry points, harness calls) when they return to it:
    // the fetch faults there. It reads as zeros (int52_gate looks at the
    // bytes at its return address).
    auto trap = p.memory->allocate(cpu::kPageSize, cpu::kRead, "trap", cpu::kPageSize, kUserLimit - cpu::kPageSize);
    // The hint is the last page below kUserLimit and the search for room goes upward, so no other
    // page can serve.
    if (!trap) throw LoadError("no room for the kernel's trap page");
    p.trap_address = *trap;
  }
  if (opts_.ports) attach_ports(p, opts_.ports, opts_.debug_port ? *opts_.debug_port : std::cerr);
}

void Loader::load_program(Process& p, const std::string& path, const ExecParams& params) {
  load_image(p, path);
  // The program must be the first module: front() is taken for it here and again when spawn_loaded
  // looks up the entry point.
  bind_imports(p, p.modules.front(), 0);
  p.kexecve = build_kexecve(p, params);
}

void Loader::hold_image(const std::string& name, std::shared_ptr<const pe::Image> image) {
  image_cache_[name] = std::move(image);
}

std::string Loader::find_module_file(const std::string& name) const {
  namespace fs = std::filesystem;
  // A name as the file is spelt is looked up directly (reading the whole
  // directory costs more than the rest of finding the file); only a plain
  // file name, since the name comes from an image.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  // Directories are tried in the order given, each completely: a name differing in case in the
  // first wins over an exact match in the second.
  for (const auto& dir : opts_.module_dirs) {
    std::error_code ec;
    if (plain && !dir.empty()) {
      fs::path exact = fs::path(dir) / name;
      if (fs::is_regular_file(exact, ec)) return exact.string();
    }
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the search goes on.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (lower(e.path().filename().string()) == lower(name) && e.is_regular_file(ec)) return e.path().string();
    }
  }
  return {};
}

const LoadedModule& Loader::load_module(Process& p, const std::string& name, int depth) {
  // A module is listed before its own imports are bound, so an import cycle ends here: if a
  // imports b and b imports a, the second request for a gets the existing entry, its imports
  // perhaps still unbound.
  if (const LoadedModule* m = p.module_named(name)) return *m;
  // The program's direct imports have depth 0. With a limit of 2, depths 0, 1 and 2 load and a
  // module at depth 3 is refused.
  if (depth > opts_.limits.import_depth) throw LoadError(name + ": imports nest too deeply");
  std::string path = find_module_file(name);
  if (path.empty()) {
    std::string dirs;
    for (auto& d : opts_.module_dirs) dirs += (dirs.empty() ? "" : ", ") + d;
    throw LoadError("module " + name + " not found (looked in " + (dirs.empty() ? "no directory" : dirs) + ")");
  }
  load_image(p, path);
  p.modules.back().name = lower(name);
  // An index, because binding may load more modules and move the vector's elements.
  size_t index = p.modules.size() - 1;
  bind_imports(p, p.modules[index], depth + 1);
  // Added after its imports are bound, so a dependency comes first: a program importing a, which
  // imports b, gives b, a.
  p.init_order.push_back(p.modules[index].name);
  return p.modules[index];
}

void Loader::load_image(Process& p, const std::string& path) {
  std::shared_ptr<const pe::Image> image;
  if (auto it = image_cache_.find(path); it != image_cache_.end()) {
    image = it->second;
  } else {
    image = std::make_shared<const pe::Image>(pe::Image::load_file(path));
    image_cache_[path] = image;
  }
  if (image->machine() != pe::kMachineI386) throw LoadError(path + ": not an i386 image");
  std::string name = lower(std::filesystem::path(path).filename().string());
  // The image is put in place and each page given its section's rights
  // before the engine maps it (headers read-only).
  auto prepare = [&](uint32_t base, std::span<uint8_t> bytes, std::span<uint8_t> rights) {
    image->load_into(bytes, base);
    // Sets the rights of whole pages, one entry per page: with 4 KiB pages, rva 0x3000 and size
    // 0x2000 fill entries 3 and 4. False means an unaligned start or a range past the image.
    auto give = [&](uint64_t rva, uint64_t size, uint32_t perms) {
      if (rva % cpu::kPageSize || rva + size > rights.size() * uint64_t{cpu::kPageSize}) return false;
      std::fill_n(rights.begin() + rva / cpu::kPageSize, size / cpu::kPageSize, static_cast<uint8_t>(perms));
      return true;
    };
    if (!give(0, pages(std::max<uint32_t>(image->size_of_headers(), 1)), cpu::kRead))
      throw LoadError(path + ": the headers lie outside the image");
    for (const auto& s : image->sections()) {
      uint32_t size = pages(image->span(s));
      if (size == 0) continue;
      uint32_t perms = cpu::kRead | (s.writable() ? uint32_t{cpu::kWrite} : 0u) | (s.executable() ? uint32_t{cpu::kExec} : 0u);
      if (!give(s.rva, size, perms)) throw LoadError(path + ": section " + s.name + " lies outside the image");
    }
  };
  // Pages that neither the headers nor a section covers keep read and write. A LoadError from
  // prepare passes through after the memory charge has been given back.
  auto base = p.memory->allocate_prepared(image->size_of_image(), cpu::kRead | cpu::kWrite, name, kImageAlign, prepare);
  if (!base) throw LoadError(path + ": no " + std::to_string(image->size_of_image()) + " bytes for the image: " +
                             p.memory->refusal_text());
  LoadedModule m;
  m.name = name;
  m.base = *base;
  m.image = image;
  p.modules.push_back(std::move(m));
}

void Loader::bind_imports(Process& p, const LoadedModule& importer, int depth) {
  // Copy what we need: loading may grow p.modules and move `importer`.
  std::shared_ptr<const pe::Image> image = importer.image;
  uint32_t base = importer.base;
  std::string who = importer.name;
  for (const auto& imp : image->imports()) {
    const LoadedModule& dep = load_module(p, imp.module, depth);
    std::shared_ptr<const pe::Image> dimg = dep.image;
    uint32_t dbase = dep.base;
    for (const auto& f : imp.funcs) {
      std::optional<uint32_t> rva;
      if (f.by_ordinal) {
        for (const auto& e : dimg->exports())
          if (e.ordinal == f.ordinal) rva = e.rva;
      } else {
        rva = dimg->find_export(f.name);
      }
      if (!rva)
        throw LoadError(who + ": imports " + (f.by_ordinal ? "ordinal " + std::to_string(f.ordinal) : f.name) +
                        " from " + imp.module + ", which does not export it");
      // write32 goes to the host pages without checking guest rights, so an import table in a
      // read-only section can still be filled after mapping. An export at rva 0x1234 of a module
      // at 0x50000 is stored as 0x51234.
      p.memory->write32(base + f.iat_rva, dbase + *rva);
    }
  }
}

uint32_t Loader::build_kexecve(Process& p, const ExecParams& params) {
  // The record, then argv[] and envp[] (null-terminated), then the strings.
  // The record's first word, the kernel's own, holds the size of the block.
  uint32_t nptr = static_cast<uint32_t>(params.argv.size() + 1 + params.envp.size() + 1);
  // Summed in 64 bits and checked before it is narrowed. One argument "a.exe" and no environment
  // need three pointers (12 bytes) and 6 string bytes after the record.
  uint64_t size = sizeof(KEXECVE_PARAM) + 4ull * nptr;
  for (auto& s : params.argv) size += s.size() + 1;
  for (auto& s : params.envp) size += s.size() + 1;
  if (size > opts_.limits.exec_args) throw LoadError("arguments and environment are too large");
  auto base = p.memory->allocate(static_cast<uint32_t>(size), cpu::kRead | cpu::kWrite, "kexecve");
  if (!base) throw LoadError("no room for the arguments");
  uint32_t argv = *base + static_cast<uint32_t>(sizeof(KEXECVE_PARAM));
  uint32_t envp = argv + 4 * static_cast<uint32_t>(params.argv.size() + 1);
  uint32_t str = envp + 4 * static_cast<uint32_t>(params.envp.size() + 1);
  auto put = [&](uint32_t slot, const std::string& s) {
    p.memory->write32(slot, str);
    p.memory->write(str, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
    str += static_cast<uint32_t>(s.size() + 1);
  };
  // The null pointers that end both arrays are not written: their slots keep the zeros of fresh
  // pages.
  for (size_t i = 0; i < params.argv.size(); ++i) put(argv + 4 * static_cast<uint32_t>(i), params.argv[i]);
  for (size_t i = 0; i < params.envp.size(); ++i) put(envp + 4 * static_cast<uint32_t>(i), params.envp[i]);
  KEXECVE_PARAM rec{};
  rec.dwReserved = static_cast<uint32_t>(size);
  rec.nArgc = static_cast<int32_t>(params.argv.size());
  rec.argv = argv;
  rec.envp = envp;
  write_record(*p.memory, *base, rec);
  return *base;
}

}  // namespace quoll::kernel
