/*
 * Writes motion kinematics: magic and version, a map from setup ids to motion table ids, and then
 * tables. Each table holds per-cycle optional velocity and omega values behind a presence byte.
 * Every hash map is written through a key-sorted view of pointers to its entries, so equal
 * contents always give equal bytes. The insert functions overwrite an existing key.
 */
#include "velmora/dat/file_type/motion_kinematics.hpp"

#include <algorithm>
#include <vector>

namespace velmora_dat::file_type {

namespace {

// The entries of a hash map in ascending unsigned key order, so the output never depends on
// hash seeds or insertion history. Entries are referenced, not looked up again.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // Sorting compares keys only, which gives a total order because map keys are unique.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

void write_count(OutputBuffer& out, std::size_t count) { out.write_u32(static_cast<std::uint32_t>(count)); }

void write_cycle(OutputBuffer& out, std::uint32_t key, const CycleKinematics& cycle) {
  out.write_u32(key);
  // The presence byte tells a reader which of the two optionals follow, and always in
  // velocity-then-omega order. For example, an omega-only cycle writes kHasOmega and then the
  // omega.
  out.write_u8(cycle.presence());
  if (cycle.velocity) cycle.velocity->write(out);
  if (cycle.omega) cycle.omega->write(out);
}

void write_table(OutputBuffer& out, const MotionKinematicsTable& table) {
  out.write_u32(table.id);
  out.write_u32(table.default_style);
  write_count(out, table.cycles.size());
  for (const auto* cycle : sorted_entries(table.cycles)) write_cycle(out, cycle->first, cycle->second);
}

}  // namespace

// With neither value set this is 0, and no payload follows the byte.
std::uint8_t CycleKinematics::presence() const {
  return static_cast<std::uint8_t>((velocity ? kHasVelocity : 0) | (omega ? kHasOmega : 0));
}

MotionKinematicsTable MotionKinematicsTable::new_(std::uint32_t id, std::uint32_t default_style) {
  MotionKinematicsTable table;
  table.id = id;
  table.default_style = default_style;
  return table;
}

void MotionKinematicsTable::insert_cycle(std::uint32_t key, CycleKinematics cycle) {
  cycles.insert_or_assign(key, std::move(cycle));
}

MotionKinematics MotionKinematics::new_() { return MotionKinematics{}; }

void MotionKinematics::insert_setup_default(std::uint32_t setup_id, std::uint32_t motion_table_id) {
  setup_defaults.insert_or_assign(setup_id, motion_table_id);
}

void MotionKinematics::insert_table(MotionKinematicsTable table) {
  // The key is copied before the move, because table is moved into the map on the next line.
  const std::uint32_t key = table.id;
  tables.insert_or_assign(key, std::move(table));
}

void MotionKinematics::write(OutputBuffer& out) const {
  out.write_u32(magic);
  out.write_u32(version);
  write_count(out, setup_defaults.size());
  // Pairs are written in ascending setup id order, as setup id then motion table id.
  for (const auto* entry : sorted_entries(setup_defaults)) {
    out.write_u32(entry->first);
    out.write_u32(entry->second);
  }
  write_count(out, tables.size());
  // The id written for each table is the table's own id field. insert_table keys the map by that
  // same id.
  for (const auto* entry : sorted_entries(tables)) write_table(out, entry->second);
}

}  // namespace velmora_dat::file_type
