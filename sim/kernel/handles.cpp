/*
 * Keeps one process's files, listings and kernel objects in a single ordered map, so a number
 * taken by one sort is unavailable to the others. Files and listings fill the lowest gap from
 * kFirst, while objects count upward from the last number given. Lookups check which sort an entry
 * is before handing it out, and files_ must change with every file or listing added or removed,
 * since both the limit and object_count() depend on it.
 */
#include "kernel/handles.h"

namespace quoll::kernel {

namespace {
// True for listings too: whatever is not a kernel object counts towards files_.
bool is_file(const auto& entry) { return !std::holds_alternative<Handle>(entry); }
}  // namespace

fs::Result<int32_t> HandleTable::insert_file(Entry e) {
  if (full()) return fs::Error::TooMany;
  // The map is ordered: the first gap from kFirst on is the lowest free
  // number (objects' numbers count as taken).
  uint32_t h = kFirst;
  // With kFirst, kFirst+1 and kFirst+3 taken, the loop stops at kFirst+2.
  for (auto it = entries_.lower_bound(h); it != entries_.end() && it->first == h; ++it) ++h;
  entries_.emplace(h, std::move(e));
  ++files_;
  return static_cast<int32_t>(h);
}

fs::Result<int32_t> HandleTable::add(fs::File f) { return insert_file(Entry(std::in_place_type<fs::File>, std::move(f))); }
fs::Result<int32_t> HandleTable::add(fs::Listing l) {
  return insert_file(Entry(std::in_place_type<fs::Listing>, std::move(l)));
}

fs::Result<fs::File*> HandleTable::file(int32_t handle) {
  // Zero and negative handles are turned away before the cast, which would make a negative one a
  // large key.
  auto it = handle > 0 ? entries_.find(static_cast<uint32_t>(handle)) : entries_.end();
  if (it == entries_.end() || !is_file(it->second)) return fs::Error::BadHandle;
  if (fs::File* f = std::get_if<fs::File>(&it->second)) return f;
  return fs::Error::IsDir;
}

fs::Result<fs::Listing*> HandleTable::listing(int32_t handle) {
  auto it = handle > 0 ? entries_.find(static_cast<uint32_t>(handle)) : entries_.end();
  if (it == entries_.end() || !is_file(it->second)) return fs::Error::BadHandle;
  if (fs::Listing* l = std::get_if<fs::Listing>(&it->second)) return l;
  return fs::Error::NotDir;
}

fs::Result<void> HandleTable::close(int32_t handle) {
  auto it = handle > 0 ? entries_.find(static_cast<uint32_t>(handle)) : entries_.end();
  if (it == entries_.end() || !is_file(it->second)) return fs::Error::BadHandle;
  entries_.erase(it);
  --files_;
  return {};
}

uint32_t HandleTable::add(Handle h) {
  // If the last number was 4 and a file holds 5, the object gets 6; zero is skipped when the count
  // wraps.
  uint32_t n = last_object_ + 1;
  while (n == 0 || entries_.contains(n)) ++n;  // a file may hold the number
  last_object_ = n;
  entries_.emplace(n, std::move(h));
  return n;
}

Handle* HandleTable::object(uint32_t h, Handle::Kind k) {
  auto it = entries_.find(h);
  if (it == entries_.end()) return nullptr;
  Handle* o = std::get_if<Handle>(&it->second);
  return o && o->kind == k ? o : nullptr;
}

std::optional<Handle> HandleTable::take(uint32_t h) {
  auto it = entries_.find(h);
  if (it == entries_.end() || is_file(it->second)) return std::nullopt;
  Handle o = std::move(std::get<Handle>(it->second));
  // files_ stays as it is, because objects are not counted in it.
  entries_.erase(it);
  return o;
}

std::vector<std::pair<uint32_t, Handle*>> HandleTable::objects() {
  std::vector<std::pair<uint32_t, Handle*>> r;
  for (auto& [n, e] : entries_)
    if (Handle* o = std::get_if<Handle>(&e)) r.emplace_back(n, o);
  return r;
}

fs::Result<HandleTable> HandleTable::duplicate() const {
  HandleTable copy;
  copy.files_ = files_;
  // The copy numbers on from here, so its next object does not take the number of a sound device
  // left out below.
  copy.last_object_ = last_object_;
  for (const auto& [n, e] : entries_) {
    if (const fs::File* f = std::get_if<fs::File>(&e)) {
      auto d = f->duplicate();
      // One failed file abandons the whole copy; this table is unchanged.
      if (!d) return d.error();
      copy.entries_.emplace(n, Entry(std::in_place_type<fs::File>, std::move(*d)));
    } else if (const fs::Listing* l = std::get_if<fs::Listing>(&e)) {
      copy.entries_.emplace(n, Entry(std::in_place_type<fs::Listing>, *l));
    } else if (const Handle& o = std::get<Handle>(e); o.kind != Handle::Kind::Sound) {
      copy.entries_.emplace(n, Entry(std::in_place_type<Handle>, o));
    }
  }
  return copy;
}

// last_object_ is kept, so objects added afterwards continue the numbering.
void HandleTable::clear() {
  entries_.clear();
  files_ = 0;
}

}  // namespace quoll::kernel
