// The size page: a grid of the tiles coloured by how full they are (or by how much they changed),
// a tile's address map drawn to scale, and the largest keys. Everything comes from the page's own
// script elements: qor-size-data (what `size --json` prints), qor-size-names and qor-size-maps
// (the packed address maps, laid out as size_page.cpp says). No request of any kind.
'use strict';

const USES = ['input', 'output', 'weight', 'region', 'symbol', 'segment', 'free'];
const COLOURS = {
  input: '#3b7dd8', output: '#e07b24', weight: '#7a52c7', region: '#d7261e',
  symbol: '#2e9e5b', segment: '#a9c79b', free: '#eceef2',
};
const WINDOW_BASE = 0x4c000;
const WINDOW_END = 0xe8000;
const WINDOW = WINDOW_END - WINDOW_BASE;

const data = JSON.parse(document.getElementById('qor-size-data').textContent);
const names = JSON.parse(document.getElementById('qor-size-names').textContent);
const tooltip = document.getElementById('tooltip');

const grouped = (n) => Number(n).toLocaleString('en-US');
const signed = (n) => (n > 0 ? '+' : n < 0 ? '-' : '') + grouped(Math.abs(n));
const hex = (n) => '0x' + n.toString(16);
const percent = (part, whole) => (whole ? ((100 * part) / whole).toFixed(1) + '%' : '-');

// A key as the tool's tables show it.
function keyLabel(key) {
  if (key.segment !== null) return `[segment ${hex(key.segment)} flags ${hex(key.flags)}]`;
  return key.name === '' ? `[${key.use}]` : key.name;
}

function element(tag, properties = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, properties);
  for (const child of children) node.append(child);
  return node;
}

function showTooltip(event, text) {
  tooltip.textContent = text;
  tooltip.hidden = false;
  const x = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
  const y = Math.min(event.clientY + 14, window.innerHeight - tooltip.offsetHeight - 8);
  tooltip.style.left = `${Math.max(0, x)}px`;
  tooltip.style.top = `${Math.max(0, y)}px`;
}
const hideTooltip = () => { tooltip.hidden = true; };

// A canvas sized in CSS pixels, drawn at the device's resolution.
function prepare(canvas, width, height) {
  const ratio = window.devicePixelRatio || 1;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  return context;
}

// ---- The packed maps ----

async function inflate(text, expected) {
  const binary = atob(text.trim());
  const packed = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) packed[i] = binary.charCodeAt(i);
  const bytes = new Uint8Array(expected);
  const stream = new DecompressionStream('gzip');
  const writer = stream.writable.getWriter();
  writer.write(packed).catch(() => {});  // a failure shows on the reading side
  writer.close().catch(() => {});
  const reader = stream.readable.getReader();
  let length = 0;
  for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) {
    if (chunk.value.length > expected - length) throw new Error(`maps: more than ${expected} bytes`);
    bytes.set(chunk.value, length);
    length += chunk.value.length;
  }
  if (length !== expected) throw new Error(`maps: ${length} bytes, not ${expected}`);
  return bytes;
}

class Maps {
  constructor(bytes) {
    this.bytes = bytes;
    this.at = 0;
    this.offsets = new Map();  // tile -> where its record starts
    this.cache = new Map();
    while (this.at < bytes.length) {
      const start = this.at;
      const tile = this.next();
      for (let s = this.next() * 2; s > 0; --s) this.next();
      for (let r = this.next(); r > 0; --r) {
        this.next();
        this.at += 1;
        this.next();
        this.next();
      }
      this.offsets.set(tile, start);
    }
  }

  next() {
    let value = 0;
    let scale = 1;
    for (;;) {
      const byte = this.bytes[this.at++];
      value += (byte & 0x7f) * scale;
      if (byte < 0x80) return value;
      scale *= 128;
    }
  }

  // The ranges of a tile as columns; null for a tile the page lacks.
  tile(tile) {
    if (this.cache.has(tile)) return this.cache.get(tile);
    if (!this.offsets.has(tile)) return null;
    this.at = this.offsets.get(tile);
    this.next();
    const segments = [];
    for (let s = this.next(); s > 0; --s) segments.push({address: this.next(), flags: this.next()});
    const count = this.next();
    const map = {
      segments, count, address: new Uint32Array(count), size: new Uint32Array(count),
      use: new Uint8Array(count), name: new Uint32Array(count), segment: new Uint32Array(count),
    };
    let address = WINDOW_BASE;
    for (let i = 0; i < count; ++i) {
      map.address[i] = address;
      map.size[i] = this.next();
      map.use[i] = this.bytes[this.at++];
      map.name[i] = this.next();
      map.segment[i] = this.next();
      address += map.size[i];
    }
    if (this.cache.size > 64) this.cache.clear();
    this.cache.set(tile, map);
    return map;
  }
}

function rangeOf(map, i) {
  const segment = map.segment[i] === 0 ? null : map.segments[map.segment[i] - 1];
  return {
    address: map.address[i], size: map.size[i], use: USES[map.use[i]], name: names[map.name[i]],
    segment: segment ? segment.address : null, flags: segment ? segment.flags : 0,
  };
}

// The index of the range that holds `address`, or -1.
function indexAt(map, address) {
  let low = 0;
  let high = map.count - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (address < map.address[middle]) high = middle - 1;
    else if (address >= map.address[middle] + map.size[middle]) low = middle + 1;
    else return middle;
  }
  return -1;
}

// ---- The page ----

function summary() {
  const size = data.size;
  const bytes = size.bytes;
  document.getElementById('file').textContent = data.file;
  const entries = [
    ['tiles', grouped(size.tiles.length)],
    ['held', `${grouped(bytes.held)} bytes (${percent(bytes.held, size.window_bytes)})`],
    ['free', grouped(bytes.free)],
    ['in segments', grouped(bytes.in_segments)],
    ['rows by', size.by],
  ];
  if (data.diff) {
    entries.push(['against', data.old_file]);
    entries.push(['held changed by', signed(data.diff.held.delta_bytes)]);
    entries.push(['file changed by', signed(data.diff.file.delta_bytes)]);
  }
  if (size.overlaps.length) entries.push(['overlaps', `${size.overlaps.length} (bytes counted once)`]);
  const list = document.getElementById('summary');
  for (const [term, value] of entries) {
    list.append(element('div', {}, [element('dt', {textContent: term}), element('dd', {textContent: value})]));
  }
}

// The grid: one square per tile in tile order, the fullest darkest (or the change, red up, blue down).
function drawGrid(openTile) {
  const tiles = [...data.size.tiles].sort((a, b) => a.physical_tile - b.physical_tile);
  const deltas = new Map();
  let largest = 0;
  if (data.diff) {
    for (const tile of data.diff.tiles) {
      deltas.set(tile.physical_tile, tile);
      largest = Math.max(largest, Math.abs(tile.delta_bytes));
    }
  }
  const canvas = document.getElementById('tile-grid');
  const width = Math.min(document.querySelector('main').clientWidth, 1400);
  const cell = Math.max(8, Math.min(28, Math.floor(Math.sqrt((width * 360) / Math.max(1, tiles.length)))));
  const columns = Math.max(1, Math.floor(width / cell));
  const rows = Math.ceil(tiles.length / columns);
  const context = prepare(canvas, columns * cell, rows * cell);
  const colour = (tile) => {
    if (data.diff) {
      const delta = deltas.get(tile.physical_tile)?.delta_bytes ?? 0;
      if (delta === 0 || largest === 0) return '#e4e6eb';
      const strength = 0.25 + 0.75 * (Math.abs(delta) / largest);
      return delta > 0 ? `rgba(179, 38, 30, ${strength})` : `rgba(31, 95, 191, ${strength})`;
    }
    const full = tile.bytes.held / WINDOW;
    return `rgba(31, 95, 191, ${0.08 + 0.92 * full})`;
  };
  tiles.forEach((tile, i) => {
    context.fillStyle = colour(tile);
    context.fillRect((i % columns) * cell, Math.floor(i / columns) * cell, cell - 1, cell - 1);
  });
  document.getElementById('grid-note').textContent = data.diff
    ? `${tiles.length} tiles in tile order, coloured by the change of their held bytes against ${data.old_file}: ` +
      'red grew, blue shrank, grey unchanged. Click a tile to open its address map.'
    : `${tiles.length} tiles in tile order, darker the fuller (held bytes of the window). Click a tile to open its address map.`;
  const legend = document.getElementById('grid-legend');
  legend.replaceChildren(data.diff
    ? element('span', {textContent: `up to ${signed(largest)} bytes either way`})
    : element('span', {textContent: 'empty to full'}));
  const tileAt = (event) => {
    const box = canvas.getBoundingClientRect();
    const column = Math.floor((event.clientX - box.left) / cell);
    const row = Math.floor((event.clientY - box.top) / cell);
    const index = row * columns + column;
    return column < columns && index >= 0 && index < tiles.length ? tiles[index] : null;
  };
  canvas.addEventListener('mousemove', (event) => {
    const tile = tileAt(event);
    if (!tile) return hideTooltip();
    const lines = [`tile ${tile.physical_tile}`,
      `held ${grouped(tile.bytes.held)} (${percent(tile.bytes.held, WINDOW)}), free ${grouped(tile.bytes.free)}`];
    const delta = deltas.get(tile.physical_tile);
    if (delta) lines.push(`${signed(delta.delta_bytes)} bytes (${grouped(delta.old_bytes)} before)`);
    showTooltip(event, lines.join('\n'));
  });
  canvas.addEventListener('mouseleave', hideTooltip);
  canvas.addEventListener('click', (event) => {
    const tile = tileAt(event);
    if (tile) openTile(tile.physical_tile);
  });
}

// A sortable table: `columns` of {title, value(row), text(row), kind: 'text'|'number'}.
function sortableTable(container, columns, rows, initial) {
  let sortBy = initial;
  let descending = columns[initial].kind !== 'text';
  const draw = () => {
    const column = columns[sortBy];
    const sorted = [...rows].sort((a, b) => {
      const x = column.value(a);
      const y = column.value(b);
      const order = x < y ? -1 : x > y ? 1 : 0;
      return descending ? -order : order;
    });
    const head = element('tr', {}, columns.map((c, i) => {
      const th = element('th', {textContent: c.title, className: c.kind === 'text' ? 'text' : ''});
      if (i === sortBy) th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      th.addEventListener('click', () => {
        descending = i === sortBy ? !descending : c.kind !== 'text';
        sortBy = i;
        draw();
      });
      return th;
    }));
    const body = sorted.map((row) => element('tr', {}, columns.map((c) => {
      const td = element('td', {className: (c.kind === 'text' ? 'text ' : '') + (c.className ? c.className(row) : '')});
      td.append(...(c.cells ? c.cells(row) : [c.text ? c.text(row) : String(c.value(row))]));
      return td;
    })));
    container.replaceChildren(element('table', {}, [element('thead', {}, [head]), element('tbody', {}, body)]));
  };
  draw();
}

function swatch(use) {
  const mark = element('i');
  mark.style.background = COLOURS[use];
  return mark;
}

function drawKeys() {
  const size = data.size;
  const container = document.getElementById('key-table');
  const title = document.getElementById('keys-title');
  const text = (title, value) => ({title, value, kind: 'text'});
  const number = (title, value, show = (row) => grouped(value(row))) => ({title, value, text: show, kind: 'number'});
  const key = {title: size.by, value: (row) => keyLabel(row.key), kind: 'text',
               cells: (row) => [swatch(row.key.use), keyLabel(row.key)]};
  if (data.diff && size.by !== 'tile') {
    title.textContent = `What changed, by ${size.by}`;
    const delta = number('delta', (row) => row.delta_bytes, (row) => signed(row.delta_bytes));
    delta.className = (row) => (row.delta_bytes > 0 ? 'grew' : row.delta_bytes < 0 ? 'shrank' : '');
    sortableTable(container, [key, text('use', (row) => row.key.use), number('old', (row) => row.old_bytes),
                              number('new', (row) => row.new_bytes), delta],
                  data.diff.rows.map((row) => ({...row, magnitude: Math.abs(row.delta_bytes)})), 4);
    return;
  }
  if (size.by === 'tile') {
    title.textContent = 'The tiles, by what holds their memory';
    sortableTable(container, [number('tile', (row) => row.physical_tile, (row) => String(row.physical_tile)),
                              number('held', (row) => row.bytes.held),
                              ...USES.map((use) => number(use, (row) => row.bytes[use])),
                              number('in segments', (row) => row.bytes.in_segments)],
                  size.tiles, 1);
    return;
  }
  title.textContent = `The largest keys, by ${size.by}`;
  sortableTable(container, [key, text('use', (row) => row.key.use), number('bytes', (row) => row.bytes),
                            number('share', (row) => row.share, (row) => (100 * row.share).toFixed(2) + '%'),
                            number('tiles', (row) => row.tiles)],
                size.rows, 2);
}

function describe(range) {
  const what = range.name === '' ? range.use : `${range.use} ${range.name}`;
  const where = range.segment === null ? 'in no segment' : `in segment ${hex(range.segment)} flags ${hex(range.flags)}`;
  return `${hex(range.address)}..${hex(range.address + range.size)}  ${what}\n${grouped(range.size)} bytes, ${where}`;
}

function makeTileView(maps) {
  const canvas = document.getElementById('tile-map');
  const legend = document.getElementById('map-legend');
  legend.replaceChildren(...USES.map((use) => element('span', {}, [swatch(use), use])));
  let current = null;
  const open = (tile) => {
    const map = maps.tile(tile);
    if (!map) return false;
    current = {tile, map};
    document.getElementById('tile-title').replaceChildren('Tile ', element('span', {textContent: String(tile)}));
    const width = canvas.parentElement.clientWidth;
    const context = prepare(canvas, width, 56);
    context.fillStyle = COLOURS.free;
    context.fillRect(0, 0, width, 56);
    for (let i = 0; i < map.count; ++i) {
      if (map.use[i] === 6) continue;
      const x0 = ((map.address[i] - WINDOW_BASE) / WINDOW) * width;
      const x1 = ((map.address[i] + map.size[i] - WINDOW_BASE) / WINDOW) * width;
      context.fillStyle = COLOURS[USES[map.use[i]]];
      context.fillRect(x0, 0, Math.max(x1 - x0, 0.5), 56);
    }
    const overlaps = data.size.overlaps.filter((o) => o.first_tile === tile);
    document.getElementById('overlaps').textContent = overlaps.length
      ? 'Overlaps first met here: ' + overlaps.map((o) => `${o.use} ${o.name} yields ${grouped(o.bytes)} bytes to ` +
        `${o.held_by_use} ${o.held_by}`).join('; ')
      : '';
    const rows = [];
    for (let i = 0; i < map.count; ++i) rows.push({...rangeOf(map, i), index: i});
    const text = (title, value) => ({title, value, kind: 'text'});
    sortableTable(document.getElementById('range-table'), [
      {title: 'address', value: (r) => r.address, text: (r) => hex(r.address), kind: 'number'},
      {title: 'size', value: (r) => r.size, text: (r) => grouped(r.size), kind: 'number'},
      {title: 'use', value: (r) => r.use, kind: 'text', cells: (r) => [swatch(r.use), r.use]},
      text('name', (r) => r.name),
      {title: 'segment', value: (r) => (r.segment === null ? -1 : r.segment),
       text: (r) => (r.segment === null ? '' : hex(r.segment)), kind: 'number'},
    ], rows, 0);
    // Sorted by address ascending, as the map reads.
    document.querySelector('#range-table th').click();
    return true;
  };
  canvas.addEventListener('mousemove', (event) => {
    if (!current) return;
    const box = canvas.getBoundingClientRect();
    const address = WINDOW_BASE + Math.floor(((event.clientX - box.left) / box.width) * WINDOW);
    const i = indexAt(current.map, Math.min(Math.max(address, WINDOW_BASE), WINDOW_END - 1));
    if (i < 0) return hideTooltip();
    showTooltip(event, describe(rangeOf(current.map, i)));
  });
  canvas.addEventListener('mouseleave', hideTooltip);
  return {open, current: () => current && current.tile};
}

async function main() {
  summary();
  const maps = new Maps(await inflate(document.getElementById('qor-size-maps').textContent, data.maps_bytes));
  const view = makeTileView(maps);
  window.qorSize = {
    // The range of tile `tile`'s map that holds `address`: {address, size, use, name, segment,
    // flags}; null for a tile the page lacks or an address outside the window.
    rangeAt(tile, address) {
      const map = maps.tile(tile);
      if (!map) return null;
      const i = indexAt(map, address);
      return i < 0 ? null : rangeOf(map, i);
    },
    openTile: (tile) => view.open(tile),
    shownTile: () => view.current(),
  };
  drawGrid((tile) => {
    view.open(tile);
    document.getElementById('tile').scrollIntoView({block: 'start'});
  });
  drawKeys();
  if (data.size.tiles.length) view.open(data.size.tiles[0].physical_tile);  // the fullest
  document.body.dataset.ready = '1';
}

main().catch((error) => {
  document.body.dataset.ready = 'error';
  console.error(error);
});
