// Patched twins: a DAT as mkdat would make it, changed the way a game patch or a server's own
// content changes one. Every choice is a draw of its own per file id from the patch seed, so
// the same seed, scale and patch give the same twin.
#pragma once

#include <cstdint>

#include "mkdat/plan.hpp"

namespace velmora_tools::mkdat {

struct PatchReport {
  std::uint64_t rewritten = 0;  // same id and kind, different bytes
  std::uint64_t added = 0;      // new ids
  std::uint64_t removed = 0;
};

// Rewrites about `percent` of the files (0 to 100) with new content of the same kind, removes
// about a tenth of that share and adds a tenth of that share as new files. Every rewritten
// file's bytes differ from the original's; the report counts exactly what changed. Nothing the
// converter follows from one file to another is removed (setup models, motion tables,
// animations, landblocks and the fixed game tables stay), and the references the generators
// draw from are left alone, so the twin converts like the original. Percent 0 changes nothing.
PatchReport patch_plan(DatPlan& plan, std::uint64_t seed, std::uint64_t patch_seed, std::uint32_t percent);

}  // namespace velmora_tools::mkdat
