// @ts-check
// The open entry's panel: its record, its resource decoded as a tree, its bytes in hex, and a
// graphics object or setup model drawn in 3D. The open entry is also in the page's address.
import { formatAddress } from './address.js';
import { $ } from './dom.js';
import { select } from './grid.js';
import { assembleModel } from './model_assembly.js';
import { entryName, formatCount } from './spelling.js';
import { findEntry, state } from './state.js';

/** @typedef {import('../qpk.js').QpkEntry} QpkEntry */
/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */
/** @typedef {{vertices: number, polygons: number, physicsPolygons: number}} ModelCounts */

// The panel's modules (the resource decoders, the 3D view) load after the grid is drawn: the
// grid need not wait for code it does not use.
/** @type {Promise<[typeof import('./entry_view.js'), typeof import('./model_view.js')]> | null} */
let panelModules = null;
export const loadPanel = () => (panelModules ??= Promise.all([import('./entry_view.js'), import('./model_view.js')]));

/** Opens an entry's panel, selects its row when shown, and puts it in the address. @param {QpkEntry} entry */
export async function openEntry(entry) {
  const archive = /** @type {QpkArchive} */ (state.archive);
  state.open = entry;
  const index = state.shown.indexOf(entry);
  if (index >= 0) select(index);
  setAddress();
  $('details-hint').hidden = true;
  $('details-body').hidden = false;
  const parts = { title: $('details-title'), fields: $('details-fields'), note: $('unstripped'), tree: $('tree'), hex: $('hex'), download: $('download') };
  const started = performance.now();
  const [{ fillPanel }] = await loadPanel();
  if (state.open !== entry) return;
  state.model = null;
  $('model').hidden = true;
  /** @type {import('./entry_view.js').Decoded} */
  let decoded = {};
  await fillPanel({ archive, entry, archiveStrips: state.strips, onDecoded: (d) => (decoded = d) }, parts);
  if (state.open !== entry) return;
  if (decoded.resource) await showModel(entry, decoded.resource, started);
  $('details').dataset.entry = entryName(entry);
}

export function closeEntry() {
  state.open = null;
  $('details-hint').hidden = false;
  $('details-body').hidden = true;
  delete $('details').dataset.entry;
  if (state.archive) setAddress();
}

/** Puts the open entry, the archive's URL and the baseline's in the page's address. */
export function setAddress() {
  const hash = formatAddress({ entry: state.open, archive: state.archiveUrl, baseline: state.baselineUrl });
  if (hash !== location.hash && !(hash === '' && location.hash === '')) history.replaceState(null, '', hash || location.pathname + location.search);
}

/**
 * Draws what the entry's resource draws in 3D, with its counts and its parts.
 * @param {QpkEntry} entry @param {Record<string, any>} resource @param {number} started
 */
async function showModel(entry, resource, started) {
  const [{ decode }, { ModelView, buildGeometry, framePlacer }] = await loadPanel();
  const archive = /** @type {QpkArchive} */ (state.archive);
  const readPart = async (/** @type {number} */ id) => {
    const part = await findEntry({ namespace: entry.namespace, id });
    return part ? decode(part.type, await archive.read(part)) : { error: 'not in this archive' };
  };
  const model = await assembleModel(resource, { readPart, framePlacer, wanted: () => state.open === entry });
  if (!model) return;
  const geometry = buildGeometry(model.parts);
  $('model').hidden = false;
  const counts = geometry.counts;
  $('model-counts').textContent = `${formatCount(counts.vertices)} vertices, ${formatCount(counts.polygons)} drawing polygons, ${formatCount(counts.physicsPolygons)} physics polygons` +
    (resource.resource === 'SetupModel' ? ` in ${formatCount(model.parts.length)} of ${formatCount(resource.parts.length)} parts` : '');
  $('model-parts').replaceChildren(...model.lines.map((line) => Object.assign(document.createElement('li'), { textContent: line })));
  // A model without a polygon that can be drawn says so, rather than showing an empty canvas.
  const drawable = geometry.drawing.triangles.length + geometry.physics.triangles.length > 0;
  for (const id of ['model-canvas', 'model-tools', 'model-counts']) $(id).hidden = !drawable;
  $('model-empty').hidden = drawable;
  $('model-empty').textContent = drawable ? '' : nothingToDraw(counts);
  if (!drawable) {
    state.model = { counts, ms: performance.now() - started };
    return;
  }
  try {
    state.modelView ??= new ModelView(/** @type {HTMLCanvasElement} */ ($('model-canvas')));
    state.modelView.show(geometry);
  } catch (error) {
    $('model-counts').textContent += ` (not drawn: ${/** @type {Error} */ (error).message})`;
    return;
  }
  await new Promise(requestAnimationFrame);
  state.model = { counts, ms: performance.now() - started };
}

/** Why a model draws nothing, with its counts. @param {ModelCounts} counts */
function nothingToDraw({ vertices, polygons, physicsPolygons }) {
  const why = polygons + physicsPolygons === 0 ? 'it has no polygons'
    : vertices === 0 ? 'it has no vertices for its polygons' : 'none of its polygons encloses any area among its vertices';
  return `Nothing to draw: ${why} (${formatCount(vertices)} vertices, ${formatCount(polygons)} drawing polygons, ${formatCount(physicsPolygons)} physics polygons).`;
}

/** Shows or hides a kind of polygon, or the wireframe, in the drawn model. @param {'drawing' | 'physics' | 'wireframe'} option @param {boolean} on */
export function setModelOption(option, on) {
  if (!state.modelView) return;
  state.modelView.options[option] = on;
  state.modelView.draw();
}
