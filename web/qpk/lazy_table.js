// @ts-check
// The entry table read page by page, for archives too large to load whole before the first read.
//
// The table is sorted by (namespace, id) in fixed records, and the namespace table gives each
// group's first record and count, so an entry is found by searching its group's records. Pages
// are fetched only as the search needs them and kept in a bounded cache, least recently used
// first out. The first and last id of every page seen stay known after the page itself is
// dropped (16 bytes a page), so later searches start from a narrower bracket.
//
// Each fetched page is held to the rules one page can break (order, namespace groups, flags,
// reserved bytes, payloads inside their region) before anything is read from it; a page that
// breaks one is reported, naming its entries, to every lookup that needs it.
import { ENTRY_RECORD_SIZE } from './layout.js';
import { QpkError, corrupt } from './errors.js';
import { pageProblems, parseRecords } from './format.js';
import { mergeRanges } from './ranges.js';

/**
 * Records per page: 512 records are 30,720 bytes, a size at which a request's round trip, not
 * its bytes, is most of its cost, while a page still holds few entries a reader does not want.
 */
export const PAGE_RECORDS = 512;
/** How far around a guess its request reaches, in square roots of the bracket (see guessPages). */
const SPREAD = 5;
/** Records fetched on each side of a guess at most: about 1 MiB of table. */
const MAX_REACH_RECORDS = 16384;
/** A bracket this small is fetched whole, in one request. */
const WHOLE_BRACKET_BYTES = 128 * 1024;
/** The page cache's bound in bytes of table. */
export const CACHE_BYTES = 16 * 1024 * 1024;

/** @typedef {import('./format.js').Header} Header */
/** @typedef {import('./format.js').QpkGroup} QpkGroup */
/** @typedef {import('./format.js').QpkEntry} QpkEntry */
/** @typedef {{length: number, read: (offset: number, length: number) => Promise<Uint8Array>}} ByteSource */

/** One page of the table: its records' bytes and ids, or the damage that keeps it from being read. */
class Page {
  /** @param {number} base index of its first record @param {Uint8Array} bytes @param {QpkError | null} damage */
  constructor(base, bytes, damage) {
    this.base = base;
    this.bytes = bytes;
    this.damage = damage;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.ids = Uint32Array.from({ length: bytes.length / ENTRY_RECORD_SIZE }, (_, i) => view.getUint32(i * ENTRY_RECORD_SIZE + 32, true));
  }

  /** The entry at table index `i`, which the page holds. @param {number} i @returns {QpkEntry} */
  entry(i) {
    const at = (i - this.base) * ENTRY_RECORD_SIZE;
    return parseRecords(this.bytes.subarray(at, at + ENTRY_RECORD_SIZE), i)[0].entry;
  }

  /** Every entry of the page, in table order. */
  entries() {
    this.throwIfDamaged();
    return parseRecords(this.bytes, this.base).map((r) => r.entry);
  }

  throwIfDamaged() {
    if (this.damage) throw this.damage;
  }
}

/**
 * A group as the search sees it: its records [first, end) and what is known of the pages it spans.
 * @typedef {object} GroupView
 * @property {number} first
 * @property {number} end
 * @property {number} firstPage
 * @property {Float64Array} firstIds  per page of the group: its first id in the group, NaN until seen
 * @property {Float64Array} lastIds   likewise its last id
 */

/**
 * One lookup under way. The entry lies strictly between records `lo` and `hi`, whose ids are
 * `loId` and `hiId` (-1 and 2^32 stand for the group's ends).
 * @typedef {object} Search
 * @property {GroupView} group
 * @property {number} id
 * @property {number} lo
 * @property {number} loId
 * @property {number} hi
 * @property {number} hiId
 * @property {number} interpolatedWidth  the bracket's width at the last interpolation, Infinity before
 * @property {QpkEntry | undefined} found
 * @property {boolean} done
 */

export class LazyTable {
  /**
   * @param {ByteSource} source @param {Header} header @param {QpkGroup[]} groups
   * @param {{pageRecords?: number, cacheBytes?: number}} [options]
   */
  constructor(source, header, groups, { pageRecords = PAGE_RECORDS, cacheBytes = CACHE_BYTES } = {}) {
    this.source = source;
    this.header = header;
    this.groups = groups;
    this.pageRecords = Math.max(1, Math.floor(pageRecords));
    this.cacheBytes = cacheBytes;
    this.pageCount = Math.ceil(header.entryCount / this.pageRecords);
    /** @type {Map<string, GroupView>} */
    this.groupViews = new Map();
    for (const g of groups) {
      const end = g.first + g.count;
      const firstPage = this.pageOf(g.first);
      const pages = g.count === 0 ? 0 : this.pageOf(end - 1) - firstPage + 1;
      this.groupViews.set(g.namespace, { first: g.first, end, firstPage, firstIds: new Float64Array(pages).fill(NaN), lastIds: new Float64Array(pages).fill(NaN) });
    }
    /** Cached pages, least recently used first. @type {Map<number, Page>} */
    this.cache = new Map();
    this.cachedBytes = 0;
    /** Page fetches under way, shared by every lookup that needs them. @type {Map<number, Promise<Page>>} */
    this.inflight = new Map();
  }

  /** @param {number} index */
  pageOf(index) {
    return Math.floor(index / this.pageRecords);
  }

  /** Where page `p` lies in the file. @param {number} p */
  pageSpan(p) {
    const first = p * this.pageRecords;
    const count = Math.min(this.pageRecords, this.header.entryCount - first);
    return { offset: this.header.indexOffset + first * ENTRY_RECORD_SIZE, length: count * ENTRY_RECORD_SIZE };
  }

  /**
   * Takes in the bytes of page `p`, read from the file, checked and cached.
   * @param {number} p @param {Uint8Array} bytes
   */
  addPage(p, bytes) {
    const base = p * this.pageRecords;
    let damage = null;
    try {
      const problems = pageProblems(this.header, this.groups, parseRecords(bytes, base), base);
      if (problems.length) damage = corrupt(problems);
    } catch (error) {
      if (!(error instanceof QpkError)) throw error;
      damage = error;
    }
    const page = new Page(base, bytes, damage);
    if (!damage) this.learnFences(page);
    this.remember(p, page);
    return page;
  }

  /** Records each group's first and last id on the page. @param {Page} page */
  learnFences(page) {
    const end = page.base + page.ids.length;
    for (const view of this.groupViews.values()) {
      const from = Math.max(view.first, page.base);
      const to = Math.min(view.end, end);
      if (from >= to) continue;
      const q = this.pageOf(page.base) - view.firstPage;
      view.firstIds[q] = page.ids[from - page.base];
      view.lastIds[q] = page.ids[to - 1 - page.base];
    }
  }

  /** @param {number} p @param {Page} page */
  remember(p, page) {
    const previous = this.cache.get(p);
    if (previous) this.cachedBytes -= previous.bytes.length;
    this.cache.delete(p);
    this.cache.set(p, page);
    this.cachedBytes += page.bytes.length;
    for (const [oldest, old] of this.cache) {
      if (this.cachedBytes <= this.cacheBytes || this.cache.size <= 1) break;
      this.cache.delete(oldest);
      this.cachedBytes -= old.bytes.length;
    }
  }

  /** The cached page `p`, now the most recently used, or undefined. @param {number} p */
  cached(p) {
    const page = this.cache.get(p);
    if (page) {
      this.cache.delete(p);
      this.cache.set(p, page);
    }
    return page;
  }

  /**
   * The pages asked for, from the cache, from fetches under way, or fetched now with nearby
   * pages merged into one request.
   * @param {number[]} pages @returns {Promise<Map<number, Page>>}
   */
  async pages(pages) {
    /** @type {Map<number, Page>} */
    const found = new Map();
    const missing = [];
    /** @type {Promise<unknown>[]} */
    const waits = [];
    for (const p of new Set(pages)) {
      const page = this.cached(p);
      const pending = this.inflight.get(p);
      if (page) found.set(p, page);
      else if (pending) waits.push(pending.then((fetched) => found.set(p, fetched)));
      else missing.push(p);
    }
    for (const run of mergeRanges(missing.map((p) => this.pageSpan(p)))) {
      const members = run.members.map((m) => missing[m]);
      const fetched = this.fetchRun(Math.min(...members), run.offset, run.length);
      for (const p of members) {
        const one = fetched.then((all) => /** @type {Page} */ (all.get(p)));
        this.inflight.set(p, one);
        one.catch(() => {}).finally(() => this.inflight.delete(p));
        waits.push(one.then((page) => found.set(p, page)));
      }
    }
    await Promise.all(waits);
    return found;
  }

  /**
   * Fetches the consecutive pages from `first` that `length` bytes at `offset` hold.
   * @param {number} first @param {number} offset @param {number} length @returns {Promise<Map<number, Page>>}
   */
  async fetchRun(first, offset, length) {
    const bytes = await this.source.read(offset, length);
    const pageBytes = this.pageRecords * ENTRY_RECORD_SIZE;
    const got = new Map();
    for (let at = 0, p = first; at < bytes.length; at += pageBytes, ++p) got.set(p, this.addPage(p, bytes.subarray(at, at + pageBytes)));
    return got;
  }

  /**
   * The entries stored under each (namespace, id), undefined where there is none. All the
   * searches advance together, so the pages each round needs are fetched in merged requests.
   * @param {[string, number][]} keys @returns {Promise<(QpkEntry | undefined)[]>}
   */
  async lookupMany(keys) {
    /** @type {Map<string, Search>} */
    const searches = new Map();
    for (const [namespace, id] of keys) {
      const key = `${namespace}\0${id >>> 0}`;
      if (!searches.has(key)) searches.set(key, this.startSearch(namespace, id >>> 0));
    }
    /** @type {Map<number, Page>} */
    let held = new Map();
    for (;;) {
      /** @type {number[]} */
      const needed = [];
      for (const search of searches.values()) if (!search.done) needed.push(...this.step(search, held));
      if (!needed.length) break;
      held = await this.pages(needed);
    }
    return keys.map(([namespace, id]) => /** @type {Search} */ (searches.get(`${namespace}\0${id >>> 0}`)).found);
  }

  /** @param {string} namespace @param {number} id @returns {Search} */
  startSearch(namespace, id) {
    const group = this.groupViews.get(namespace);
    if (!group) return /** @type {Search} */ ({ done: true, found: undefined });
    return { group, id, lo: group.first - 1, loId: -1, hi: group.end, hiId: 2 ** 32, interpolatedWidth: Infinity, found: undefined, done: false };
  }

  /**
   * Advances one search with what is known: it ends, or names the pages it needs next.
   * @param {Search} s @param {Map<number, Page>} held pages fetched for this round
   * @returns {number[]}
   */
  step(s, held) {
    const answer = this.narrow(s);
    if (answer === undefined) {
      if (s.hi - s.lo > 1) return this.guessPages(s, held);
      s.done = true;
      return [];
    }
    const page = held.get(answer) ?? this.cached(answer);
    if (!page) return [answer];
    page.throwIfDamaged();
    s.found = this.findOnPage(page, s);
    s.done = true;
    return [];
  }

  /**
   * The pages to fetch for the next guess. A bracket of a few pages comes whole. Otherwise ids
   * stray from their interpolation about as a random walk does, by some multiple of the square
   * root of the records between known ids, so the unseen pages within SPREAD square roots of the
   * guess come in the same request: one wider request instead of several round trips. A
   * bisection takes its one page.
   * @param {Search} s @param {Map<number, Page>} held
   */
  guessPages(s, held) {
    const bisecting = this.willBisect(s);
    const at = this.guess(s);
    // A guess never lands on a sound page already seen: narrow() took its ids into the bracket.
    (held.get(this.pageOf(at)) ?? this.cached(this.pageOf(at)))?.throwIfDamaged();
    const records = s.hi - s.lo - 1;
    let reach = bisecting ? 0 : Math.min(MAX_REACH_RECORDS, Math.ceil(SPREAD * Math.sqrt(records)));
    if (records * ENTRY_RECORD_SIZE <= WHOLE_BRACKET_BYTES) reach = records;
    const first = this.pageOf(Math.max(s.lo + 1, at - reach));
    const last = this.pageOf(Math.min(s.hi - 1, at + reach));
    const pages = [this.pageOf(at)];
    const g = s.group;
    for (let p = first; p <= last; ++p) if (p !== pages[0] && Number.isNaN(g.firstIds[p - g.firstPage])) pages.push(p);
    return pages;
  }

  /**
   * Narrows the bracket with every page known inside it; the page that must hold the id, if any.
   * @param {Search} s @returns {number | undefined}
   */
  narrow(s) {
    const g = s.group;
    const lastPage = this.pageOf(s.hi - 1);
    for (let p = this.pageOf(s.lo + 1); p <= lastPage && s.hi - s.lo > 1; ++p) {
      const q = p - g.firstPage;
      const first = g.firstIds[q];
      if (Number.isNaN(first)) continue;
      const last = g.lastIds[q];
      if (last < s.id) {
        s.lo = Math.min(g.end, (p + 1) * this.pageRecords) - 1;
        s.loId = last;
      } else if (first > s.id) {
        s.hi = Math.max(g.first, p * this.pageRecords);
        s.hiId = first;
        break; // every later page holds larger ids
      } else return p;
    }
    return undefined;
  }

  /**
   * The record to look at next. Ids strictly increase, so the entry lies within `id - loId`
   * records after `lo` and `hiId - id` records before `hi`; inside that, interpolation on the ids
   * finds it at once where they are evenly spread, and a halving whenever the last interpolation
   * did not halve the bracket keeps the worst case logarithmic where they are not.
   * @param {Search} s
   */
  guess(s) {
    const low = Math.max(s.lo + 1, s.hi - (s.hiId - s.id));
    const high = Math.min(s.hi - 1, s.lo + (s.id - s.loId));
    const width = s.hi - s.lo;
    if (this.willBisect(s)) {
      s.interpolatedWidth = Infinity;
      return Math.floor((low + high) / 2);
    }
    s.interpolatedWidth = width;
    // Where one bound binds, the ids next to that end are as dense as ids can be: a run of
    // consecutive ids (a DAT's files of one type) puts the entry right at the bound.
    if (high < s.hi - 1 && low === s.lo + 1) return high;
    if (low > s.lo + 1 && high === s.hi - 1) return low;
    const at = Math.round(s.lo + ((s.id - s.loId) / (s.hiId - s.loId)) * width);
    return Math.min(high, Math.max(low, at));
  }

  /** @param {Search} s */
  willBisect(s) {
    return s.hi - s.lo > s.interpolatedWidth / 2;
  }

  /** @param {Page} page @param {Search} s */
  findOnPage(page, s) {
    let lo = Math.max(s.group.first, page.base) - page.base;
    let hi = Math.min(s.group.end, page.base + page.ids.length) - page.base;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (page.ids[mid] < s.id) lo = mid + 1;
      else hi = mid;
    }
    return lo < page.ids.length && page.ids[lo] === s.id && page.base + lo < s.group.end ? page.entry(page.base + lo) : undefined;
  }

  /** The entries of page `p`, checked. @param {number} p */
  async pageEntries(p) {
    const page = /** @type {Page} */ ((await this.pages([p])).get(p));
    return page.entries();
  }
}
