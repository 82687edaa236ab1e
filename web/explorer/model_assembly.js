// @ts-check
// What a resource draws in 3D: a graphics object alone, or a setup model assembled from its
// parts, each a graphics object placed by the model's default placement (key 0, else the
// lowest key; parts at the origin when it has none) and scaled by its default scale.

/** @typedef {{gfx: Record<string, any>, place: (p: number[]) => number[]}} PlacedPart */

const ORIGIN_FRAME = { origin: [0, 0, 0], orientation: [1, 0, 0, 0] };

/**
 * The parts a decoded resource draws, and for a setup model a line for its placement and one
 * per part, with why the part is not drawn when it is not. Null for a resource that draws
 * nothing, or when `wanted()` turns false while the parts are read.
 * @param {Record<string, any>} resource
 * @param {object} how
 * @param {(id: number) => Promise<import('./entry_view.js').Decoded>} how.readPart a part's resource as decoded, or why it cannot be
 * @param {(frame: {origin: number[], orientation: number[]}, scale?: number[]) => (p: number[]) => number[]} how.framePlacer
 * @param {() => boolean} how.wanted
 * @returns {Promise<{parts: PlacedPart[], lines: string[]} | null>}
 */
export async function assembleModel(resource, { readPart, framePlacer, wanted }) {
  if (resource.resource === 'GfxObj') return { parts: [{ gfx: resource, place: (p) => p }], lines: [] };
  if (resource.resource !== 'SetupModel') return null;
  const placement = resource.placement_frames.find((/** @type {{key: number}} */ f) => f.key === 0) ?? resource.placement_frames[0];
  /** @type {PlacedPart[]} */
  const parts = [];
  const lines = [placement ? `Placement ${placement.key}:` : 'No placement frames: parts at the origin.'];
  for (const [i, partId] of resource.parts.entries()) {
    const decoded = await readPart(Number.parseInt(partId, 16));
    if (!wanted()) return null;
    lines.push(`${partId}${decoded.error ? `: ${decoded.error}` : ''}`);
    if (decoded.resource?.resource === 'GfxObj') parts.push({ gfx: decoded.resource, place: framePlacer(placement?.part_frames[i] ?? ORIGIN_FRAME, resource.default_scales[i]) });
  }
  return { parts, lines };
}
