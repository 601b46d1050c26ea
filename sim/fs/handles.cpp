/*
 * Files and listings share one ordered map of variants, so both kinds draw on the same handle
 * numbers and a lookup checks the kind as well as the number.
 */
#include "fs/handles.h"

namespace quoll::fs {

const DirEntry* Listing::advance() {
  if (next >= entries.size()) return nullptr;
  return &entries[next++];
}

Result<int32_t> HandleTable::insert(Entry e) {
  if (full()) return Error::TooMany;
  // The map is ordered: the first gap above kFirst is the lowest free handle.
  int32_t h = kFirst;
  // With kFirst and kFirst + 2 taken, the second pass compares kFirst + 2 with h = kFirst + 1 and
  // stops; without a gap h ends one past the last.
  for (const auto& [used, entry] : entries_) {
    if (used != h) break;
    ++h;
  }
  entries_.emplace(h, std::move(e));
  return h;
}

Result<int32_t> HandleTable::add(File f) { return insert(Entry(std::in_place_type<File>, std::move(f))); }
Result<int32_t> HandleTable::add(Listing l) { return insert(Entry(std::in_place_type<Listing>, std::move(l))); }

// The pointer aims into the map's node: adding handles leaves it valid, closing this one does not.
Result<File*> HandleTable::file(int32_t handle) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return Error::BadHandle;
  if (File* f = std::get_if<File>(&it->second)) return f;
  return Error::IsDir;
}

Result<Listing*> HandleTable::listing(int32_t handle) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return Error::BadHandle;
  if (Listing* l = std::get_if<Listing>(&it->second)) return l;
  return Error::NotDir;
}

Result<void> HandleTable::close(int32_t handle) {
  if (entries_.erase(handle) == 0) return Error::BadHandle;
  return {};
}

Result<HandleTable> HandleTable::duplicate() const {
  HandleTable copy;
  for (const auto& [h, e] : entries_) {
    if (const File* f = std::get_if<File>(&e)) {
      auto d = f->duplicate();
      // Returning here drops the partial copy, closing the descriptors duplicated so far.
      if (!d) return d.error();
      copy.entries_.emplace(h, Entry(std::in_place_type<File>, std::move(*d)));
    } else {
      copy.entries_.emplace(h, std::get<Listing>(e));
    }
  }
  return copy;
}

}  // namespace quoll::fs
