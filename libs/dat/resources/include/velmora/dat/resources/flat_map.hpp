// FlatMap: a map kept as one vector of (key, value) pairs sorted by key. Iteration is in
// ascending key order; keys must not be changed through an iterator.
//
// Resources read their keyed tables in bulk, write them in ascending key order and rarely look
// a key up, so one contiguous allocation beats a node per entry: reading appends, one stable
// sort puts the entries in order (skipped when they were stored in order, as they usually are)
// and the later of two equal keys wins, as a repeated key in a stored table must.
#pragma once

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace velmora_dat {

template <class Key, class T>
class FlatMap {
 public:
  using value_type = std::pair<Key, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;

  // Entries in stored order; of two entries with the same key the later one is kept.
  static FlatMap from_stored(std::vector<value_type> entries) {
    FlatMap map;
    map.entries_ = std::move(entries);
    map.settle();
    return map;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_ = {}; }  // also frees the storage

  iterator find(const Key& key) { return find_in(*this, key); }
  const_iterator find(const Key& key) const { return find_in(*this, key); }
  bool contains(const Key& key) const { return find(key) != end(); }

  T& operator[](const Key& key) {
    auto it = lower_bound(key);
    if (it == end() || it->first != key) it = entries_.emplace(it, key, T{});
    return it->second;
  }

  void insert_or_assign(const Key& key, T value) { (*this)[key] = std::move(value); }

  template <class Predicate>
  friend std::size_t erase_if(FlatMap& map, Predicate remove) {
    return std::erase_if(map.entries_, remove);
  }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  static bool key_less(const value_type& a, const value_type& b) { return a.first < b.first; }

  template <class Self>
  static auto lower_bound_in(Self& self, const Key& key) {
    return std::lower_bound(self.entries_.begin(), self.entries_.end(), key,
                            [](const value_type& entry, const Key& k) { return entry.first < k; });
  }
  iterator lower_bound(const Key& key) { return lower_bound_in(*this, key); }

  template <class Self>
  static auto find_in(Self& self, const Key& key) {
    const auto it = lower_bound_in(self, key);
    return it != self.entries_.end() && it->first == key ? it : self.entries_.end();
  }

  void settle() {
    const auto not_ascending = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
    if (std::adjacent_find(entries_.begin(), entries_.end(), not_ascending) == entries_.end()) return;
    std::stable_sort(entries_.begin(), entries_.end(), key_less);
    // Equal keys now sit together in stored order: keep the last of each run.
    auto out = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto next = std::next(it);
      if (next != entries_.end() && next->first == it->first) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    entries_.erase(out, entries_.end());
  }

  std::vector<value_type> entries_;
};

}  // namespace velmora_dat
