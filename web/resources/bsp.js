// @ts-check
// BSP trees over a graphics object's polygons.
//
// Every node starts with a u32 tag: LEAF a leaf, PORT a portal node, any other value an internal
// node whose tag letters (most significant byte first) say which children follow: "BP?N" both,
// "BP?n" positive only, "Bp?N" negative only, ? being 'I' or 'n'. The tree type decides the
// optional fields:
//
//   leaf      tag, leaf_index; Physics: solid, sphere, u32 count, count x u16 in_polys
//   portal    tag, plane, pos, neg; Drawing: sphere, u32 poly count, u32 portal count,
//             in_polys, in_portals (portal_index u16, poly_id u16 each)
//   internal  tag, plane, children per tag; sphere (not in Cell trees); Drawing: u32 count, in_polys
//
// Nesting depth is bounded only by the input's length, so trees are read, cut and counted with
// explicit stacks, never by recursion. Only the leaf tag reads as "LEAF" and only the portal tag
// as "PORT", so a node's `node` text tells its kind.
import { fixedRecord } from './cursor.js';
import { readPlane, readSphere } from './math.js';

/** @typedef {import('./cursor.js').Cursor} Cursor */

export const BspTreeType = Object.freeze({ Drawing: 0, Physics: 1, Cell: 2 });

const LEAF_TAG = 0x4c454146;
const PORTAL_TAG = 0x504f5254;
const PORTAL_POLY = fixedRecord('PortalPoly', [['portal_index', 2], ['poly_id', 2]]);

/**
 * A node as its JSON shows it; `pos` and `neg` hold child nodes, or null.
 * @typedef {{node: string, [field: string]: any}} BspNode
 */

/** The tag's four characters, most significant byte first; unprintable bytes show as '?'. @param {number} tag */
function tagText(tag) {
  let text = '';
  for (let shift = 24; shift >= 0; shift -= 8) {
    const code = (tag >>> shift) & 0xff;
    text += code >= 0x20 && code < 0x7f ? String.fromCharCode(code) : '?';
  }
  return text;
}

/** Which children an internal node's tag calls for, in the order they are stored. @param {number} tag */
function childrenForTag(tag) {
  const letter = (/** @type {number} */ i) => String.fromCharCode((tag >>> (8 * (3 - i))) & 0xff);
  if (letter(0) !== 'B' || (letter(2) !== 'I' && letter(2) !== 'n')) return [];
  if (letter(1) === 'P' && letter(3) === 'N') return ['pos', 'neg'];
  if (letter(1) === 'P' && letter(3) === 'n') return ['pos'];
  if (letter(1) === 'p' && letter(3) === 'N') return ['neg'];
  return [];
}

/** @param {Cursor} c @param {number} type @returns {BspNode} */
function readLeaf(c, type) {
  const leaf = { node: 'LEAF', leaf_index: c.u32(), solid: 0, sphere: /** @type {object | null} */ (null), in_polys: /** @type {number[]} */ ([]) };
  if (type === BspTreeType.Physics) {
    leaf.solid = c.u32();
    leaf.sphere = readSphere(c);
    leaf.in_polys = c.u16List(c.u32());
  }
  return leaf;
}

/**
 * A node up to its first child: a leaf entirely, otherwise the tag and the plane; with the
 * children it waits for, in stored order.
 * @param {Cursor} c @param {number} type @returns {{node: BspNode, wanted: string[]}}
 */
function readHead(c, type) {
  const tag = c.u32();
  if (tag === LEAF_TAG) return { node: readLeaf(c, type), wanted: [] };
  const splitting_plane = readPlane(c);
  if (tag === PORTAL_TAG) {
    const node = { node: 'PORT', splitting_plane, sphere: null, in_polys: [], in_portals: [], pos: null, neg: null };
    return { node, wanted: ['pos', 'neg'] };
  }
  const node = { node: tagText(tag), splitting_plane, sphere: null, in_polys: [], pos: null, neg: null };
  return { node, wanted: childrenForTag(tag) };
}

/** What follows a node's children; a leaf has nothing there. @param {Cursor} c @param {number} type @param {BspNode} node */
function readTail(c, type, node) {
  if (node.node === 'LEAF') return;
  if (node.node === 'PORT') {
    if (type !== BspTreeType.Drawing) return;
    node.sphere = readSphere(c);
    const polyCount = c.u32();
    const portalCount = c.u32();
    node.in_polys = c.u16List(polyCount);
    node.in_portals = c.fixedList(portalCount, PORTAL_POLY, (at) => ({ portal_index: c.u16At(at), poly_id: c.u16At(at + 2) }));
    return;
  }
  if (type !== BspTreeType.Cell) node.sphere = readSphere(c);
  if (type === BspTreeType.Drawing) node.in_polys = c.u16List(c.u32());
}

/**
 * A whole tree, as {nodes, root}. Nodes whose children are still being read wait on a stack;
 * each finished subtree is handed to the node waiting for it.
 * @param {Cursor} c @param {number} type
 */
export function readBspTree(c, type) {
  /** @type {{node: BspNode, wanted: string[], filled: number}[]} */
  const open = [];
  let nodes = 0;
  for (;;) {
    const { node, wanted } = readHead(c, type);
    ++nodes;
    if (wanted.length > 0) {
      open.push({ node, wanted, filled: 0 });
      continue;
    }
    readTail(c, type, node);
    let finished = node;
    while (open.length > 0) {
      const parent = open[open.length - 1];
      parent.node[parent.wanted[parent.filled++]] = finished;
      if (parent.filled < parent.wanted.length) break;
      open.pop();
      readTail(c, type, parent.node);
      finished = parent.node;
    }
    if (open.length === 0) return { nodes, root: finished };
  }
}

/** The children present in a node. @param {BspNode} node @returns {BspNode[]} */
const childrenOf = (node) => [node.pos, node.neg].filter(Boolean);

/** Nodes in the subtree under `root`, counted with a stack of their own. @param {BspNode} root */
function countNodes(root) {
  let count = 0;
  const pending = [root];
  while (pending.length > 0) {
    ++count;
    pending.push(...childrenOf(/** @type {BspNode} */ (pending.pop())));
  }
  return count;
}

/**
 * Cuts the tree below `depth` levels under the root in place: each child that would be deeper is
 * replaced by {truncated: true, nodes: N}, N counting its subtree.
 * @param {BspNode} root @param {number} depth
 */
export function truncateBspTree(root, depth) {
  /** @type {[BspNode, number][]} */
  const pending = [[root, depth]];
  while (pending.length > 0) {
    const [node, depthLeft] = /** @type {[BspNode, number]} */ (pending.pop());
    for (const slot of ['pos', 'neg']) {
      const child = node[slot];
      if (!child) continue;
      if (depthLeft === 0) node[slot] = { truncated: true, nodes: countNodes(child) };
      else pending.push([child, depthLeft - 1]);
    }
  }
}
