// @ts-check
// The views that need every entry, below the grid: the totals and their charts, the treemap of
// where the stored bytes go, and the landblock map. Each is drawn in a task of its own, so that
// the browser paints the grid first and answers the user between them.
import { drawTotals } from './charts.js';
import { $, nextTask } from './dom.js';
import { LandblockMap } from './landblock_map.js';
import { loadPanel, openEntry } from './panel.js';
import { state } from './state.js';
import { Treemap, buildTree, trendLegend } from './treemap.js';

/** @typedef {import('../qpk.js').QpkArchive} QpkArchive */

export const treemap = new Treemap(/** @type {HTMLCanvasElement} */ ($('treemap')), $('treemap-path'), $('treemap-tip'), (e) => openEntry(e));

export const landblockMap = new LandblockMap(/** @type {HTMLCanvasElement} */ ($('landblock-map')), {
  empty: $('landblock-empty'), extent: $('map-extent'), zoom: /** @type {HTMLButtonElement} */ ($('map-zoom')),
});

/** The totals, the treemap and the map, once every entry is known. @param {QpkArchive} archive */
export async function drawEveryView(archive) {
  await nextTask();
  if (state.archive !== archive) return;
  drawTotals(archive);
  await drawViews();
  if (state.archive !== archive) return;
  document.body.dataset.views = 'drawn';
  loadPanel();
}

/** The treemap, against the baseline when there is one, and the map, each timed. */
export async function drawViews() {
  const archive = /** @type {QpkArchive} */ (state.archive);
  await nextTask();
  let started = performance.now();
  treemap.show(buildTree(archive.entries, state.baseline?.entries ?? null));
  state.treemapMs = performance.now() - started;
  await nextTask();
  if (state.archive !== archive) return;
  started = performance.now();
  landblockMap.draw(archive.entries);
  state.landblocks = landblockMap.covered;
  state.mapMs = performance.now() - started;
  $('treemap-legend').replaceChildren(...(state.baseline ? trendLegend() : []));
}
