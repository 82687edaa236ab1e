// Properties over seeded random resources: packing then unpacking gives the same value and a
// second round trip the same bytes; pruning keeps exactly the physics data; no truncation of a
// packed resource unpacks.
#include <gtest/gtest.h>

#include "support/truncation.hpp"
#include "velmora/synth/geometry_gen.hpp"

namespace {

using velmora_common::binary::Bytes;
using velmora_common::math::Vector3;
using velmora_dat::file_type::EnvCell;
using velmora_dat::file_type::GfxObj;
using velmora_synth::GeometryGenerator;
using velmora_synth::GeometryShape;

// Every seeded test draws a fresh generator for each seed below this count, so failures repeat
// exactly under SCOPED_TRACE's seed.
constexpr std::uint64_t kSeeds = 300;

template <class Resource>
Bytes pack(const Resource& resource) {
  // On failure the message is added and empty bytes are returned, so the loop keeps going to the
  // next seed.
  auto packed = resource.pack();
  EXPECT_TRUE(packed.has_value()) << packed.error().message();
  return packed ? *packed : Bytes{};
}

template <class Resource>
Resource unpack(const Bytes& data) {
  auto resource = Resource::unpack(data);
  EXPECT_TRUE(resource.has_value()) << resource.error().message();
  return resource ? std::move(*resource) : Resource{};
}

TEST(GeneratedGeometry, GfxObjRoundTripsExactly) {
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const GfxObj obj = GeometryGenerator(seed).gfx_obj();
    const Bytes packed = pack(obj);
    const GfxObj back = unpack<GfxObj>(packed);
    // The second pack checks byte stability as well as value equality: a decode that normalised
    // something would show here.
    EXPECT_TRUE(back == obj);
    EXPECT_EQ(pack(back), packed);
  }
}

TEST(GeneratedGeometry, EnvCellRoundTripsExactly) {
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const EnvCell cell = GeometryGenerator(seed).env_cell();
    const Bytes packed = pack(cell);
    const EnvCell back = unpack<EnvCell>(packed);
    EXPECT_TRUE(back == cell);
    EXPECT_EQ(pack(back), packed);
  }
}

// Whether some physics polygon names the vertex key, checked by brute force.
bool named_by_physics(const GfxObj& obj, std::uint16_t key) {
  // Negative ids are skipped, so -1 or -32768 never name a vertex. A non-negative id names the
  // vertex whose key has the same value.
  for (const auto& [polygon_key, polygon] : obj.physics_polygons) {
    for (std::int16_t id : polygon.vertex_ids) {
      if (id >= 0 && static_cast<std::uint16_t>(id) == key) return true;
    }
  }
  return false;
}

// Everything physics needs must be unchanged, and the drawing polygons and drawing tree must be
// gone. Each kept vertex keeps its origin and loses its UVs and normal, and the final count check
// rejects any vertex kept without being named.
void expect_pruned_form(const GfxObj& original, const GfxObj& pruned) {
  EXPECT_EQ(pruned.id, original.id);
  EXPECT_EQ(pruned.surfaces, original.surfaces);
  EXPECT_EQ(pruned.physics_polygons, original.physics_polygons);
  EXPECT_EQ(pruned.physics_bsp, original.physics_bsp);
  EXPECT_EQ(pruned.sort_center, original.sort_center);
  EXPECT_EQ(pruned.did_degrade, original.did_degrade);
  EXPECT_TRUE(pruned.polygons.empty());
  EXPECT_FALSE(pruned.drawing_bsp.has_value());
  std::size_t expected_vertices = 0;
  for (const auto& [key, vertex] : original.vertices) {
    if (!named_by_physics(original, key)) continue;
    ++expected_vertices;
    const auto kept = pruned.vertices.find(key);
    ASSERT_NE(kept, pruned.vertices.end()) << key;
    EXPECT_EQ(kept->second.origin, vertex.origin);
    EXPECT_EQ(kept->second.num_uvs, 0);
    EXPECT_TRUE(kept->second.uvs.empty());
    EXPECT_EQ(kept->second.normal, Vector3{});
  }
  EXPECT_EQ(pruned.vertices.size(), expected_vertices);
}

TEST(GeneratedGeometry, PruningKeepsThePhysicsDataAndIsStable) {
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const GfxObj original = GeometryGenerator(seed).gfx_obj();
    const Bytes packed = pack(original);
    GfxObj pruned = unpack<GfxObj>(packed);
    pruned.prune();
    expect_pruned_form(original, pruned);

    const Bytes pruned_bytes = pack(pruned);
    // The flags word sits at offset 4, after the id, and pruning must clear exactly bit 0x02.
    EXPECT_EQ(velmora_common::binary::ByteCursor(pruned_bytes, 4).read_u32(), original.flags & ~0x02u);
    GfxObj again = unpack<GfxObj>(pruned_bytes);
    EXPECT_TRUE(again == pruned);
    // Pruning an already pruned object must not change its bytes.
    again.prune();
    EXPECT_EQ(pack(again), pruned_bytes);
  }
}

TEST(GeneratedGeometry, PruningACellRemovesOnlyTheRenderListBytes) {
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const EnvCell cell = GeometryGenerator(seed).env_cell();
    const Bytes packed = pack(cell);
    EnvCell pruned = unpack<EnvCell>(packed);
    pruned.prune();
    Bytes expected = packed;
    expected[12] = 0;
    // Byte 12 is the render count; the render entries start at 16 and take two bytes each, so
    // three entries remove bytes 16 to 22.
    expected.erase(expected.begin() + 16, expected.begin() + 16 + 2 * static_cast<std::ptrdiff_t>(cell.render_list.size()));
    EXPECT_EQ(pack(pruned), expected);
  }
}

// The converter strips with unpack_for_pruning: it must accept exactly what unpack accepts and,
// after pruning, give the same object, also on damaged bytes (every other byte rewritten in turn
// with a value taken from the seed).
TEST(GeneratedGeometry, GfxObjDecodedForPruningEqualsDecodedThenPruned) {
  // Both decoders must accept or reject the same input, and accepted results are compared only
  // after both are pruned.
  const auto expect_same_after_pruning = [](const Bytes& data) {
    auto whole = GfxObj::unpack(data);
    auto for_pruning = GfxObj::unpack_for_pruning(data);
    ASSERT_EQ(whole.has_value(), for_pruning.has_value());
    if (!whole) return;
    whole->prune();
    for_pruning->prune();
    EXPECT_TRUE(*whole == *for_pruning);
  };
  std::size_t damaged_accepted = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes packed = pack(GeometryGenerator(seed).gfx_obj());
    expect_same_after_pruning(packed);
    for (std::size_t at = 0; at < packed.size(); at += 2) {
      Bytes damaged = packed;
      // The XOR value is (seed * 37 + at) % 255 + 1, always in 1 to 255, so the byte always
      // changes; for seed 1 at offset 4 it is 42. The step of 2 damages every other byte.
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ ((seed * 37 + at) % 255 + 1));
      expect_same_after_pruning(damaged);
      damaged_accepted += GfxObj::unpack(damaged).has_value() ? 1 : 0;
    }
  }
  // Without at least one accepted damaged object, the loop would only have compared rejections.
  EXPECT_GT(damaged_accepted, 0u) << "no damaged object decoded, so the comparison after pruning never ran on one";
}

TEST(GeneratedGeometry, NoTruncationOfAPackedResourceUnpacks) {
  // The limits keep each packed object short, so the number of truncations checked per seed stays
  // small.
  GeometryShape small;
  small.max_vertices = 6;
  small.max_polygons = 5;
  small.max_tree_depth = 4;
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    GeometryGenerator generator(seed, small);
    const Bytes gfx_obj = pack(generator.gfx_obj());
    const Bytes env_cell = pack(generator.env_cell());
    // GfxObj is checked with both decoders, since unpack_for_pruning must also reject every cut.
    velmora_test::expect_every_prefix_fails(
        gfx_obj, [](const Bytes& cut) { return velmora_test::failure_of(GfxObj::unpack(cut)); });
    velmora_test::expect_every_prefix_fails(
        gfx_obj, [](const Bytes& cut) { return velmora_test::failure_of(GfxObj::unpack_for_pruning(cut)); });
    velmora_test::expect_every_prefix_fails(
        env_cell, [](const Bytes& cut) { return velmora_test::failure_of(EnvCell::unpack(cut)); });
  }
}

}  // namespace
