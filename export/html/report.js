// The profile report page: reads the document embedded by `qor-package report --html`
// (script#qor-report-data), answers first which epoch and which tile held the run back, draws
// the device over time from every step (re-binned as it zooms, down to single steps), the
// tiles by epoch, the balance by epoch and the statistics tables, and sets
// document.body.dataset.ready once everything is drawn. No request of any kind: everything
// the page shows is in the file. For tests and scripts, window.qorReport offers zoom(start_us,
// end_us) and stepAt(tile, time_us).
'use strict';

(function () {
  const KINDS = ['Exchange', 'Compute', 'Synchronization', 'Idle'];
  const KIND_COLOURS = [[224, 138, 30], [47, 101, 176], [201, 70, 61], [200, 200, 200]];
  const BUSY_KIND = [true, true, false, false];  // Compute and Exchange steps are busy
  // Canvases taller than this fail in some browsers: past it, tiles share pixel rows.
  const MAX_CANVAS_ROWS = 16384;
  const EMPTY_COLOUR = [238, 238, 238];
  // Busy share from waiting (pale) to busy (dark), a sequential ramp.
  const RAMP_STOPS = [[255, 250, 214], [161, 218, 180], [65, 182, 196], [34, 94, 168], [12, 30, 92]];

  const $ = (id) => document.getElementById(id);
  const integer = new Intl.NumberFormat('en-US', {maximumFractionDigits: 0});
  const fixed1 = new Intl.NumberFormat('en-US', {minimumFractionDigits: 1, maximumFractionDigits: 1});
  const fixed3 = new Intl.NumberFormat('en-US', {minimumFractionDigits: 3, maximumFractionDigits: 3});
  const percent = (fraction) => `${fixed1.format(100 * fraction)}%`;
  const shownText = (text) => (text === '' ? '-' : text);
  const plural = (count, word) => `${integer.format(count)} ${word}${count === 1 ? '' : 's'}`;

  // Texts from the report as a terminal line shows them: the characters that would reorder
  // or break the text around them (bidirectional controls, line and paragraph separators) as
  // \u{NNNN}, so that a name holding U+202E cannot reverse what follows it.
  const reordering = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;
  function shown(text) {
    return text.replace(reordering, (c) => `\\u{${c.codePointAt(0).toString(16).padStart(4, '0')}}`);
  }

  function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'className') node.className = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value);
    }
    for (const child of children) node.append(typeof child === 'string' ? shown(child) : child);
    return node;
  }

  // Times: microseconds at the report's clock; without a clock rate, cycles. A figure summed
  // over tiles (tile-time) is said so: "tile-us", never plain microseconds.
  function makeClock(clockHz) {
    const unit = clockHz > 0 ? 'us' : 'cycles';
    const toTime = (cycles) => (clockHz > 0 ? (cycles * 1e6) / clockHz : cycles);
    const toCycles = (time) => (clockHz > 0 ? (time * clockHz) / 1e6 : time);
    const time = (cycles) => (clockHz > 0 ? `${fixed3.format(toTime(cycles))} us` : `${integer.format(cycles)} cycles`);
    const tileTime = (cycles) =>
      (clockHz > 0 ? `${fixed3.format(toTime(cycles))} tile-us` : `${integer.format(cycles)} tile-cycles`);
    const cyclesWithTime = (cycles) =>
      clockHz > 0 ? `${integer.format(cycles)} cycles (${fixed3.format(toTime(cycles))} us)` : `${integer.format(cycles)} cycles`;
    return {unit, toTime, toCycles, time, tileTime, cyclesWithTime};
  }

  function clockText(hz) {
    if (hz === 0) return 'unknown (0 Hz)';
    if (hz >= 1e9) return `${+(hz / 1e9).toPrecision(6)} GHz`;
    if (hz >= 1e6) return `${+(hz / 1e6).toPrecision(6)} MHz`;
    return `${hz} Hz`;
  }

  // --------------------------------------------------------------------------------------
  // The steps: decoded from the packed planes that html_report.cpp writes (page_steps.hpp):
  // their description in the data, the planes in script#qor-report-steps.

  function base64Bytes(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Inflates gzip in base64 into a buffer of exactly `expected` bytes, chunk by chunk (more
  // than twice as fast as collecting the stream through a Response).
  async function inflate(text, expected) {
    const buffer = new ArrayBuffer(expected);
    const bytes = new Uint8Array(buffer);
    const inflater = new DecompressionStream('gzip');
    const writer = inflater.writable.getWriter();
    writer.write(base64Bytes(text)).catch(() => {});  // a failure shows on the reading side
    writer.close().catch(() => {});
    const reader = inflater.readable.getReader();
    let length = 0;
    for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) {
      if (chunk.value.length > expected - length) throw new Error(`steps: more than the ${expected} bytes announced`);
      bytes.set(chunk.value, length);
      length += chunk.value.length;
    }
    if (length !== expected) throw new Error(`steps: ${length} bytes where ${expected} were announced`);
    return buffer;
  }

  // Reads LEB128 numbers from `bytes` (as doubles: exact to 2^53), failing past the end.
  function leb128Reader(bytes) {
    let at = 0;
    return {
      next() {
        let value = 0;
        for (let scale = 1; ; scale *= 128) {
          if (at >= bytes.length) throw new Error('steps: the planes end before their last step');
          const byte = bytes[at++];
          value += (byte & 0x7f) * scale;
          if (byte < 0x80) return value;
        }
      },
      done: () => at === bytes.length,
    };
  }

  // Every step, in typed arrays: row r's steps are first[r] to first[r + 1], in its tile's
  // sample order (a step's position is its index in its row). Starts are cycles from the
  // origin; reach[i] is the latest end of its row's steps up to i, so that the first step of a
  // row that reaches into a window is found by bisection even when steps overlap.
  async function decodeSteps(packed) {
    const rows = packed.tiles.length;
    const first = new Float64Array(rows + 1);
    for (let r = 0; r < rows; ++r) first[r + 1] = first[r] + packed.counts[r];
    const total = first[rows];
    // The plans' sequences of ids, one after the other in the order of their numbers.
    const planLength = [];
    packed.plans.forEach((plan, r) => {
      planLength[plan] = packed.counts[r];
    });
    const planFirst = [0];
    for (let p = 0; p < planLength.length; ++p) planFirst.push(planFirst[p] + (planLength[p] ?? 0));
    const [idLength, timeLength] = packed.plane_bytes;
    if (idLength !== packed.id_bytes * planFirst[planLength.length]) {
      throw new Error(`steps: ${idLength} bytes of ids for plans of ${planFirst[planLength.length]} steps`);
    }
    const buffer = await inflate($('qor-report-steps').textContent, idLength + timeLength);
    const view = new DataView(buffer);
    const ids = new (packed.id_bytes === 2 ? Uint16Array : Uint32Array)(total);
    for (let r = 0; r < rows; ++r) {
      const from = packed.id_bytes * planFirst[packed.plans[r]];
      for (let i = first[r], at = from; i < first[r + 1]; ++i, at += packed.id_bytes) {
        ids[i] = packed.id_bytes === 2 ? view.getUint16(at, true) : view.getUint32(at, true);
      }
    }
    const times = leb128Reader(new Uint8Array(buffer, idLength, timeLength));
    const start = new Float64Array(total);
    const cycles = new Float64Array(total);
    const reach = new Float64Array(total);
    for (let r = 0; r < rows; ++r) {
      let end = packed.firsts[r];
      let latest = 0;
      for (let i = first[r]; i < first[r + 1]; ++i) {
        // 2c for c cycles starting where the step before ended, 2c + 1 when a gap follows:
        // 2g for g cycles after that end, 2g - 1 for g cycles before it.
        const length = times.next();
        cycles[i] = Math.floor(length / 2);
        let at = end;
        if (length % 2 === 1) {
          const gap = times.next();
          at = gap % 2 === 0 ? end + gap / 2 : end - (gap + 1) / 2;
        }
        start[i] = at;
        end = at + cycles[i];
        latest = Math.max(latest, end);
        reach[i] = latest;
      }
    }
    if (!times.done()) throw new Error('steps: bytes left over after the last step');
    const descriptions = packed.descriptions.map(([operation, kernel, kind, epoch]) =>
      ({operation, kernel, kind: KINDS.indexOf(kind), epoch}));
    for (let i = 0; i < total; ++i) {
      if (ids[i] >= descriptions.length) throw new Error(`steps: step ${i} names description ${ids[i]} of ${descriptions.length}`);
    }
    const kindOf = Uint8Array.from(descriptions, (d) => d.kind);
    return {tiles: packed.tiles, first, total, ids, start, cycles, reach, descriptions, kindOf};
  }

  // Per tile and epoch, the busy cycles (Compute and Exchange), as balance counts them, and
  // whether the tile has a step there; per epoch its extent on the timeline. Epochs ascending.
  function epochTable(steps) {
    const keys = [...new Set(steps.descriptions.map((d) => d.epoch))].sort((a, b) => a - b);
    const column = new Map(keys.map((key, i) => [key, i]));
    const columnOf = Uint32Array.from(steps.descriptions, (d) => column.get(d.epoch));
    const rows = steps.tiles.length;
    const busy = new Float64Array(rows * keys.length);
    const present = new Uint8Array(rows * keys.length);
    const from = new Float64Array(keys.length).fill(Infinity);
    const to = new Float64Array(keys.length).fill(-Infinity);
    const {ids, start, cycles, kindOf} = steps;
    for (let r = 0; r < rows; ++r) {
      const base = r * keys.length;
      for (let i = steps.first[r]; i < steps.first[r + 1]; ++i) {
        const e = columnOf[ids[i]];
        present[base + e] = 1;
        if (BUSY_KIND[kindOf[ids[i]]]) busy[base + e] += cycles[i];
        from[e] = Math.min(from[e], start[i]);
        to[e] = Math.max(to[e], start[i] + cycles[i]);
      }
    }
    const slowest = new Float64Array(keys.length);
    for (let r = 0; r < rows; ++r) {
      for (let e = 0; e < keys.length; ++e) slowest[e] = Math.max(slowest[e], busy[r * keys.length + e]);
    }
    return {keys, column, busy, present, slowest, from, to};
  }

  function rampColour(share) {
    const position = (share / 255) * (RAMP_STOPS.length - 1);
    const low = Math.min(Math.floor(position), RAMP_STOPS.length - 2);
    const t = position - low;
    return RAMP_STOPS[low].map((v, c) => Math.round(v + t * (RAMP_STOPS[low + 1][c] - v)));
  }
  const RAMP = Array.from({length: 256}, (_, share) => rampColour(share));
  // Colours as the 32-bit pixels of an ImageData on this machine (RGBA in memory order).
  const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  const pixel = ([r, g, b]) => (LITTLE_ENDIAN ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0
                                              : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0);
  const RAMP_PIXELS = Uint32Array.from(RAMP, pixel);
  const KIND_PIXELS = Uint32Array.from(KIND_COLOURS, pixel);
  const EMPTY_PIXEL = pixel(EMPTY_COLOUR);
  const rampStyle = () => `background: linear-gradient(to right, ${RAMP_STOPS.map((c) => `rgb(${c.join(',')})`).join(', ')})`;

  // The items [first, last) of `items` that pixel p of `pixels` shows: one at least, several
  // where they outnumber the pixels.
  function pixelSpan(p, pixels, items) {
    const first = Math.floor((p * items) / pixels);
    return [first, Math.max(first + 1, Math.floor(((p + 1) * items) / pixels))];
  }

  // Where the pointer is over `canvas` as it is shown, as fractions of its width and height;
  // null outside it.
  function pointerAt(canvas, event) {
    const box = canvas.getBoundingClientRect();
    const fx = (event.clientX - box.left) / box.width;
    const fy = (event.clientY - box.top) / box.height;
    return fx < 0 || fx >= 1 || fy < 0 || fy >= 1 ? null : {fx, fy};
  }

  // Shows the tooltip beside the pointer, inside the window.
  function placeTooltip(tooltip, event) {
    tooltip.hidden = false;
    const left = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
    const top = event.clientY + 16 + tooltip.offsetHeight > window.innerHeight ?
      event.clientY - tooltip.offsetHeight - 10 : event.clientY + 16;
    tooltip.style.left = `${left}px`;
    tooltip.style.top = `${top}px`;
  }

  // --------------------------------------------------------------------------------------
  // The device over time: one row per tile, the window of the timeline across, each pixel
  // showing the step with the most cycles in it (or the busy share), binned afresh from the
  // steps whenever the window changes.

  class TimeMap {
    constructor(steps, span, clock, epochs) {
      this.steps = steps;
      this.tiles = steps.tiles;
      this.span = Math.max(span, 1);
      this.clock = clock;
      this.epochs = epochs;
      this.colour = 'kind';
      this.window = [0, this.span];  // cycles from the origin
      this.history = [];
      this.highlighted = null;
      this.canvas = $('time-map');
      this.timeAxis = $('time-axis');
      this.tileAxis = $('tile-axis');
      this.rowOf = new Map(this.tiles.map((tile, row) => [tile, row]));
      this.bindPointer();
      this.bindControls();
    }

    layout() {
      const rows = this.tiles.length;
      const width = Math.max(200, Math.floor(this.canvas.parentElement.clientWidth));
      // One pixel row per tile at least, taller rows when there are few tiles. When the rows
      // are more than the window holds, the map shows every tile at once, neighbours sharing a
      // pixel row (each pixel then shows the busiest of them there), unless the user asks for
      // a pixel row per tile.
      const rowPixels = Math.max(1, Math.min(24, Math.floor(640 / rows)));
      if (this.canvas.width !== width) {
        this.canvas.width = width;
        this.bins = null;  // sized to the width on the next binning
      }
      const tall = Math.min(rows * rowPixels, MAX_CANVAS_ROWS);
      const fit = Math.max(320, window.innerHeight - 120);
      $('fit-control').hidden = tall <= fit;
      this.canvas.height = $('fit-rows').checked ? Math.min(tall, fit) : tall;
      const cssHeight = this.canvas.height;
      this.canvas.style.height = `${cssHeight}px`;
      this.timeAxis.width = width;
      this.timeAxis.height = 22;
      this.tileAxis.width = 64;
      this.tileAxis.height = cssHeight;
      this.tileAxis.style.height = `${cssHeight}px`;
    }

    // Cycles from the origin at the left edge of each pixel column of the window, and at its
    // right end: computed once per window and width.
    edges() {
      const width = this.canvas.width;
      const [from, to] = this.window;
      if (!this.edgeCache || this.edgeCache.width !== width || this.edgeCache.from !== from || this.edgeCache.to !== to) {
        const at = Float64Array.from({length: width + 1}, (_, x) => (x === width ? to : from + (x * (to - from)) / width));
        this.edgeCache = {width, from, to, at};
      }
      return this.edgeCache.at;
    }

    edge(x) {
      return this.edges()[x];
    }

    // The pixel column that holds `cycles` (within the window).
    columnOf(cycles) {
      const edges = this.edges();
      const width = edges.length - 1;
      let x = Math.floor(((cycles - this.window[0]) / (this.window[1] - this.window[0])) * width);
      x = Math.max(0, Math.min(width - 1, x));
      while (x > 0 && edges[x] > cycles) --x;
      while (x + 1 < width && edges[x + 1] <= cycles) ++x;
      return x;
    }

    // Bins row r's steps into pixel columns [x0, x1): per column the leading step (the one
    // with the most cycles there, the first of equals; a step of no length counts when no
    // other overlaps the column), the busy cycles and the number of steps. Drawing and stepAt
    // both go through here, so a step is named where it is drawn.
    binRow(r, x0, x1) {
      const width = this.canvas.width;
      if (!this.bins || this.bins.lead.length !== width) {
        this.bins = {lead: new Int32Array(width), leading: new Float64Array(width),
                     busy: new Float64Array(width), count: new Uint32Array(width)};
      }
      const {lead, leading, busy, count} = this.bins;
      lead.fill(-1, x0, x1);
      leading.fill(0, x0, x1);
      busy.fill(0, x0, x1);
      count.fill(0, x0, x1);
      const {start, cycles, reach, ids, kindOf} = this.steps;
      const edges = this.edges();
      const t0 = edges[x0];
      const t1 = edges[x1];
      const end = this.steps.first[r + 1];
      // The first step whose row has reached t0 by its end.
      let low = this.steps.first[r];
      let high = end;
      while (low < high) {
        const middle = (low + high) >>> 1;
        if (reach[middle] < t0) low = middle + 1;
        else high = middle;
      }
      for (let i = low; i < end && start[i] < t1; ++i) {
        const s = start[i];
        const e = s + cycles[i];
        if (e > s ? e <= t0 : s < t0) continue;  // over before the first column
        const busyStep = BUSY_KIND[kindOf[ids[i]]];
        for (let x = s <= t0 ? x0 : this.columnOf(s); x < x1; ++x) {
          const right = edges[x + 1];
          const overlap = Math.min(e, right) - Math.max(s, edges[x]);
          if (busyStep) busy[x] += overlap;
          ++count[x];
          if (lead[x] < 0 || overlap > leading[x]) {
            lead[x] = i;
            leading[x] = overlap;
          }
          if (e <= right) break;
        }
      }
      return this.bins;
    }

    // The share of column x that busy steps fill, from 0 to 1; -1 for no step.
    busyShare(bins, x, edges = this.edges()) {
      return bins.lead[x] < 0 ? -1 : Math.min(1, bins.busy[x] / Math.max(edges[x + 1] - edges[x], 1e-9));
    }

    draw() {
      this.layout();
      const {width, height} = this.canvas;
      const context = this.canvas.getContext('2d');
      const image = context.createImageData(width, height);
      const pixels = new Uint32Array(image.data.buffer);
      const line = new Uint32Array(width);
      const {ids, kindOf} = this.steps;
      const edges = this.edges();
      const share = new Float64Array(width);
      let drawn = -1;
      for (let y = 0; y < height; ++y) {
        const [r0, r1] = pixelSpan(y, height, this.tiles.length);
        if (r0 !== drawn) {
          // The busiest of the tiles that share this pixel row, column by column.
          for (let r = r0; r < r1; ++r) {
            const bins = this.binRow(r, 0, width);
            const {lead} = bins;
            for (let x = 0; x < width; ++x) {
              const busyShare = this.busyShare(bins, x, edges);
              if (r > r0 && busyShare <= share[x]) continue;
              share[x] = busyShare;
              if (lead[x] < 0) line[x] = EMPTY_PIXEL;
              else if (this.colour === 'kind') line[x] = KIND_PIXELS[kindOf[ids[lead[x]]]];
              else line[x] = RAMP_PIXELS[Math.round(255 * busyShare)];
            }
          }
          drawn = r0;
        }
        pixels.set(line, y * width);
      }
      context.putImageData(image, 0, 0);
      this.drawTimeAxis();
      this.drawTileAxis();
      this.placeHighlight();
      const [from, to] = this.window;
      const zoomed = from > 0 || to < this.span;
      $('zoom-back').disabled = this.history.length === 0;
      $('zoom-all').disabled = !zoomed;
      const perColumn = (to - from) / width;
      $('zoom-range').textContent = `${this.clock.time(from)} to ${this.clock.time(to)}` + (zoomed ? ' (zoomed)' : '');
      $('time-resolution').textContent =
        `${integer.format(width)} columns across the window, each ${this.clock.cyclesWithTime(perColumn)}. ` +
        'Each column shows the step with the most cycles in it; zoom in to see single steps.';
    }

    drawTimeAxis() {
      const context = this.timeAxis.getContext('2d');
      const {width, height} = this.timeAxis;
      context.clearRect(0, 0, width, height);
      context.fillStyle = '#5d6677';
      context.strokeStyle = '#9aa2b1';
      context.font = '11px system-ui, sans-serif';
      const start = this.clock.toTime(this.window[0]);
      const end = this.clock.toTime(this.window[1]);
      const range = Math.max(end - start, 1e-9);
      const rough = range / Math.max(1, Math.floor(width / 110));
      const magnitude = 10 ** Math.floor(Math.log10(rough));
      const step = [1, 2, 5, 10].map((m) => m * magnitude).find((s) => s >= rough);
      for (let t = Math.ceil(start / step) * step; t <= end; t += step) {
        const x = Math.round(((t - start) / range) * width) + 0.5;
        context.beginPath();
        context.moveTo(x, height - 6);
        context.lineTo(x, height);
        context.stroke();
        const label = `${+t.toPrecision(10)}${x < 60 ? ` ${this.clock.unit}` : ''}`;
        context.fillText(label, Math.min(x + 3, width - context.measureText(label).width - 2), height - 9);
      }
    }

    drawTileAxis() {
      const context = this.tileAxis.getContext('2d');
      const {width, height} = this.tileAxis;
      context.clearRect(0, 0, width, height);
      context.fillStyle = '#5d6677';
      context.font = '11px system-ui, sans-serif';
      context.textAlign = 'right';
      context.textBaseline = 'middle';
      const rows = this.tiles.length;
      const rowHeight = height / rows;
      const every = Math.max(1, Math.ceil(14 / rowHeight));
      for (let row = 0; row < rows; row += every) {
        context.fillText(`${this.tiles[row]}`, width - 8, (row + 0.5) * rowHeight);
      }
    }

    // The row drawn and the pixel column under a point of the map, from the canvas as it is
    // shown: where tiles share the pixel, the busiest of them there, as drawn.
    cellAt(event) {
      const at = pointerAt(this.canvas, event);
      if (!at) return null;
      const {fx, fy} = at;
      const column = Math.min(this.canvas.width - 1, Math.floor(fx * this.canvas.width));
      const [r0, r1] = pixelSpan(Math.min(this.canvas.height - 1, Math.floor(fy * this.canvas.height)),
                                 this.canvas.height, this.tiles.length);
      let row = r0;
      let best = -1;
      for (let r = r0; r < r1; ++r) {
        const busyShare = this.busyShare(this.binRow(r, column, column + 1), column);
        if (r === r0 || busyShare > best) {
          row = r;
          best = busyShare;
        }
      }
      return {row, column, cycles: this.window[0] + fx * (this.window[1] - this.window[0])};
    }

    // What stepAt gives for step i of row r.
    stepRecord(r, i) {
      const d = this.steps.descriptions[this.steps.ids[i]];
      const start = this.steps.start[i];
      return {tile: this.tiles[r], position: i - this.steps.first[r], operation: d.operation, kernel: d.kernel,
              kind: KINDS[d.kind], start_us: this.clock.toTime(start),
              end_us: this.clock.toTime(start + this.steps.cycles[i])};
    }

    // The step drawn at `cycles` on tile `tile`'s row, or null (no such tile, outside the
    // window, or no step there).
    stepAt(tile, cycles) {
      const r = this.rowOf.get(tile);
      if (r === undefined || !(cycles >= this.window[0] && cycles < this.window[1])) return null;
      const x = this.columnOf(cycles);
      const {lead} = this.binRow(r, x, x + 1);
      return lead[x] < 0 ? null : this.stepRecord(r, lead[x]);
    }

    describe({row, column}) {
      const lines = [`tile ${this.tiles[row]}`,
                     `${this.clock.time(this.edge(column))} to ${this.clock.time(this.edge(column + 1))}`];
      const {lead, count, busy} = this.binRow(row, column, column + 1);
      if (lead[column] < 0) {
        lines.push('no step');
        return lines.join('\n');
      }
      const step = this.stepRecord(row, lead[column]);
      const others = count[column] - 1;
      lines.push(`step ${step.position}: ${shownText(step.operation)} (${step.kind})` +
                 (step.kernel ? `, kernel ${step.kernel}` : ''));
      lines.push(`${this.clock.time(this.steps.start[lead[column]])} to ` +
                 `${this.clock.time(this.steps.start[lead[column]] + this.steps.cycles[lead[column]])}, ` +
                 this.clock.cyclesWithTime(this.steps.cycles[lead[column]]));
      if (others > 0) {
        const length = Math.max(this.edge(column + 1) - this.edge(column), 1e-9);
        lines.push(`and ${plural(others, 'other step')} here, busy ${percent(Math.min(1, busy[column] / length))} of the time`);
      }
      return lines.join('\n');
    }

    zoomTo(from, to) {
      from = Math.max(0, from);
      to = Math.min(this.span, to);
      // No window narrower than a cycle per pixel column.
      const least = Math.min(this.span, Math.max(1, this.canvas.width || 1));
      if (to - from < least) {
        const middle = (from + to) / 2;
        from = Math.max(0, Math.min(this.span - least, middle - least / 2));
        to = from + least;
      }
      if (from === this.window[0] && to === this.window[1]) return;
      this.history.push(this.window);
      this.window = [from, to];
      this.draw();
    }

    zoomBack() {
      if (this.history.length === 0) return;
      this.window = this.history.pop();
      this.draw();
    }

    showEpoch(key, tile) {
      const e = this.epochs.column.get(key);
      if (e !== undefined && this.epochs.to[e] >= this.epochs.from[e]) {
        const [from, to] = [this.epochs.from[e], this.epochs.to[e]];
        const margin = Math.max(1, 0.02 * (to - from));
        this.zoomTo(from - margin, to + margin);
      }
      this.highlight(tile);
    }

    highlight(tile) {
      this.highlighted = this.rowOf.has(tile) ? tile : null;
      this.placeHighlight();
      if (this.highlighted !== null) $('device').scrollIntoView({block: 'start'});
    }

    placeHighlight() {
      const marker = $('time-highlight');
      if (this.highlighted === null) {
        marker.hidden = true;
        return;
      }
      const cssHeight = this.canvas.getBoundingClientRect().height || this.canvas.height;
      const rowHeight = cssHeight / this.tiles.length;
      const row = this.rowOf.get(this.highlighted);
      const height = Math.max(rowHeight + 4, 5);
      marker.style.top = `${(row + 0.5) * rowHeight - height / 2}px`;
      marker.style.height = `${height}px`;
      marker.title = `tile ${this.highlighted}`;
      marker.hidden = false;
    }

    // Hover, drag and wheel over the map.
    bindPointer() {
      const tooltip = $('tooltip');
      const selection = $('time-selection');
      let drag = null;
      this.canvas.addEventListener('mousemove', (event) => {
        const cell = this.cellAt(event);
        if (drag) {
          const box = this.canvas.getBoundingClientRect();
          const x = Math.max(0, Math.min(box.width, event.clientX - box.left));
          selection.style.left = `${Math.min(drag.x, x)}px`;
          selection.style.width = `${Math.abs(x - drag.x)}px`;
          selection.hidden = false;
        }
        if (!cell) {
          tooltip.hidden = true;
          return;
        }
        tooltip.textContent = shown(this.describe(cell));
        placeTooltip(tooltip, event);
      });
      this.canvas.addEventListener('mouseleave', () => {
        tooltip.hidden = true;
      });
      this.canvas.addEventListener('mousedown', (event) => {
        const cell = this.cellAt(event);
        if (!cell || event.button !== 0) return;
        const box = this.canvas.getBoundingClientRect();
        drag = {x: event.clientX - box.left, cycles: cell.cycles};
        event.preventDefault();
      });
      window.addEventListener('mouseup', (event) => {
        if (!drag) return;
        const box = this.canvas.getBoundingClientRect();
        const x = Math.max(0, Math.min(box.width, event.clientX - box.left));
        const start = drag;
        drag = null;
        selection.hidden = true;
        if (Math.abs(x - start.x) < 4) return;  // a click, not a drag
        const cycles = this.window[0] + (x / box.width) * (this.window[1] - this.window[0]);
        this.zoomTo(Math.min(start.cycles, cycles), Math.max(start.cycles, cycles));
      });
      this.canvas.addEventListener('wheel', (event) => {
        const cell = this.cellAt(event);
        if (!cell) return;
        event.preventDefault();
        const factor = event.deltaY < 0 ? 0.8 : 1.25;
        const [from, to] = this.window;
        const width = Math.min(this.span, (to - from) * factor);
        if (width >= this.span) {
          this.zoomTo(0, this.span);
          return;
        }
        const anchor = (cell.cycles - from) / (to - from);
        const start = Math.max(0, Math.min(this.span - width, cell.cycles - anchor * width));
        this.zoomTo(start, start + width);
      }, {passive: false});
    }

    // The buttons, keys and choices around the map.
    bindControls() {
      $('fit-rows').addEventListener('change', () => this.draw());
      $('zoom-back').addEventListener('click', () => this.zoomBack());
      $('zoom-all').addEventListener('click', () => this.zoomTo(0, this.span));
      window.addEventListener('keydown', (event) => {
        if ((event.key === 'Backspace' || event.key === 'Escape') && event.target === document.body) {
          event.preventDefault();
          this.zoomBack();
        }
      });
      for (const input of document.querySelectorAll('input[name=colour]')) {
        input.addEventListener('change', () => {
          this.colour = input.value;
          this.draw();
          drawLegend(this.colour);
        });
      }
      let pending = 0;
      window.addEventListener('resize', () => {
        cancelAnimationFrame(pending);
        pending = requestAnimationFrame(() => this.draw());
      });
    }
  }

  function drawLegend(colour) {
    const legend = $('legend');
    legend.replaceChildren();
    const swatch = (rgb) => element('i', {style: `background: rgb(${rgb.join(',')})`});
    if (colour === 'busy') {
      legend.append(element('span', {}, 'waiting', element('i', {className: 'ramp', style: rampStyle()}),
                            'busy (Compute and Exchange)'));
    } else {
      KINDS.forEach((name, k) => legend.append(element('span', {}, swatch(KIND_COLOURS[k]), name)));
    }
    legend.append(element('span', {}, swatch(EMPTY_COLOUR), 'no step'));
  }

  // --------------------------------------------------------------------------------------
  // Tiles by epoch: each cell a tile's busy cycles in an epoch over those of the epoch's
  // slowest tile, so that a tile that held an epoch back is the one dark cell of a light
  // column. Drawn at the size it is shown; where tiles or epochs share a pixel, it shows the
  // highest share among them, so no straggler is lost to scaling. A click on a column zooms
  // the time map to that epoch.

  class EpochMap {
    constructor(epochs, tiles, clock, onSelect) {
      this.epochs = epochs;
      this.tiles = tiles;
      this.clock = clock;
      this.onSelect = onSelect;
      this.canvas = $('epoch-map');
      this.bind();
    }

    share(r, e) {
      const n = this.epochs.keys.length;
      if (!this.epochs.present[r * n + e]) return -1;
      const slowest = this.epochs.slowest[e];
      return slowest === 0 ? 0 : this.epochs.busy[r * n + e] / slowest;
    }

    draw() {
      const ratio = window.devicePixelRatio || 1;
      const n = this.epochs.keys.length;
      const rows = this.tiles.length;
      const cssWidth = Math.max(200, Math.floor(this.canvas.parentElement.clientWidth));
      const cssHeight = Math.max(60, Math.min(rows * Math.max(1, Math.min(12, Math.floor(320 / rows))), 420));
      this.canvas.style.width = `${cssWidth}px`;
      this.canvas.style.height = `${cssHeight}px`;
      const width = Math.min(Math.round(cssWidth * ratio), Math.max(n, 1) * 64);
      const height = Math.round(cssHeight * ratio);
      this.canvas.width = width;
      this.canvas.height = height;
      const context = this.canvas.getContext('2d');
      const image = context.createImageData(width, height);
      const pixels = new Uint32Array(image.data.buffer);
      for (let y = 0; y < height; ++y) {
        const [r0, r1] = pixelSpan(y, height, rows);
        for (let x = 0; x < width; ++x) {
          const [e0, e1] = pixelSpan(x, width, n);
          let best = -1;
          for (let r = r0; r < r1; ++r) {
            for (let e = e0; e < e1; ++e) best = Math.max(best, this.share(r, e));
          }
          pixels[y * width + x] = best < 0 ? EMPTY_PIXEL : RAMP_PIXELS[Math.round(255 * best)];
        }
      }
      context.putImageData(image, 0, 0);
      this.drawAxis(cssWidth, ratio);
    }

    // The epochs under their columns, as many as fit.
    drawAxis(cssWidth, ratio) {
      const axis = $('epoch-axis');
      axis.style.width = `${cssWidth}px`;
      axis.width = Math.round(cssWidth * ratio);
      axis.height = Math.round(18 * ratio);
      const context = axis.getContext('2d');
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.fillStyle = '#5d6677';
      context.font = '11px system-ui, sans-serif';
      context.textAlign = 'center';
      context.textBaseline = 'middle';
      const {keys} = this.epochs;
      const band = cssWidth / keys.length;
      const widest = Math.max(...keys.map((key) => context.measureText(`${key}`).width)) + 12;
      const every = Math.max(1, Math.ceil(widest / band));
      for (let e = 0; e < keys.length; e += every) context.fillText(`${keys[e]}`, (e + 0.5) * band, 9);
    }

    // The epoch column and, among the tiles under the pointer, the one with the highest share.
    cellAt(event) {
      const at = pointerAt(this.canvas, event);
      if (!at) return null;
      const {fx, fy} = at;
      const e = Math.min(this.epochs.keys.length - 1, Math.floor(fx * this.epochs.keys.length));
      const y = Math.floor(fy * this.canvas.height);
      const [r0, r1] = pixelSpan(y, this.canvas.height, this.tiles.length);
      let row = r0;
      for (let r = r0; r < r1; ++r) if (this.share(r, e) > this.share(row, e)) row = r;
      return {e, row, shared: r1 - r0};
    }

    bind() {
      const tooltip = $('tooltip');
      this.canvas.addEventListener('mousemove', (event) => {
        const cell = this.cellAt(event);
        if (!cell) {
          tooltip.hidden = true;
          return;
        }
        const {e, row, shared} = cell;
        const n = this.epochs.keys.length;
        const share = this.share(row, e);
        const lines = [`epoch ${this.epochs.keys[e]}, tile ${this.tiles[row]}` +
                       (shared > 1 ? ` (the highest of the ${shared} tiles shown here)` : '')];
        if (share < 0) lines.push('no step in this epoch');
        else {
          lines.push(`busy ${this.clock.cyclesWithTime(this.epochs.busy[row * n + e])}`);
          lines.push(`${percent(share)} of the epoch's slowest tile (${this.clock.cyclesWithTime(this.epochs.slowest[e])})`);
        }
        lines.push('click: zoom the time map to this epoch');
        tooltip.textContent = shown(lines.join('\n'));
        placeTooltip(tooltip, event);
      });
      this.canvas.addEventListener('mouseleave', () => {
        tooltip.hidden = true;
      });
      this.canvas.addEventListener('click', (event) => {
        const cell = this.cellAt(event);
        if (cell) this.onSelect(this.epochs.keys[cell.e]);
      });
      let pending = 0;
      window.addEventListener('resize', () => {
        cancelAnimationFrame(pending);
        pending = requestAnimationFrame(() => this.draw());
      });
    }
  }

  // --------------------------------------------------------------------------------------
  // Tables: one column per field, sorted by a click on a column's header.

  function sortableTable(columns, rows, initial) {
    const table = element('table');
    const head = element('tr');
    const body = element('tbody');
    let sortedBy = initial;
    const fill = () => {
      const column = columns[sortedBy.column];
      const sign = sortedBy.descending ? -1 : 1;
      const ordered = rows.map((row, index) => ({row, index}));
      ordered.sort((a, b) => {
        const x = column.value(a.row);
        const y = column.value(b.row);
        const order = x < y ? -1 : x > y ? 1 : 0;
        return order !== 0 ? sign * order : a.index - b.index;
      });
      body.replaceChildren(...ordered.map(({row}) =>
        element('tr', {}, ...columns.map((c) => {
          const cell = element('td', c.text ? {className: 'text'} : {});
          const shown = c.show(row);
          cell.append(shown);
          return cell;
        }))));
      columns.forEach((c, i) => {
        const th = head.children[i];
        if (i === sortedBy.column) th.setAttribute('aria-sort', sortedBy.descending ? 'descending' : 'ascending');
        else th.removeAttribute('aria-sort');
      });
    };
    columns.forEach((c, i) => {
      head.append(element('th', {scope: 'col', onclick: () => {
        sortedBy = {column: i, descending: sortedBy.column === i ? !sortedBy.descending : !c.text};
        fill();
      }}, c.title));
    });
    table.append(element('thead', {}, head), body);
    fill();
    return element('div', {className: 'table-frame'}, table);
  }

  function statisticsTable(statistics, clock) {
    const by = statistics.by;
    const keyValue = (row) => row.key;
    const columns = [
      {title: by, text: typeof statistics.rows[0]?.key === 'string', value: keyValue,
       show: (row) => (typeof row.key === 'string' ? shownText(row.key) : `${row.key}`)},
      {title: 'count', value: (r) => r.count, show: (r) => integer.format(r.count)},
      {title: 'cycles', value: (r) => r.total_cycles, show: (r) => integer.format(r.total_cycles)},
      {title: 'share', value: (r) => r.share, show: (r) => percent(r.share)},
      {title: 'min', value: (r) => r.min_cycles, show: (r) => integer.format(r.min_cycles)},
      {title: 'median', value: (r) => r.median_cycles, show: (r) => fixed1.format(r.median_cycles)},
      {title: 'mean', value: (r) => r.mean_cycles, show: (r) => fixed1.format(r.mean_cycles)},
      {title: 'max', value: (r) => r.max_cycles, show: (r) => integer.format(r.max_cycles)},
      {title: 'stddev', value: (r) => r.stddev_cycles, show: (r) => fixed1.format(r.stddev_cycles)},
      {title: clock.unit === 'us' ? 'tile-us' : 'tile-time', value: (r) => r.total_us ?? 0,
       show: (r) => (r.total_us === null ? '-' : fixed3.format(r.total_us))},
    ];
    return sortableTable(columns, statistics.rows, {column: 2, descending: true});
  }

  function tileLink(tile, onShow) {
    return element('a', {role: 'button', title: `show tile ${tile} on the map`, onclick: () => onShow(tile)}, `${tile}`);
  }

  // Per tile that held an epoch back: the epochs, the cycles lost waiting for it there, and
  // the operation it was busiest with in most of them.
  function slowestTiles(balance) {
    const byTile = new Map();
    for (const row of balance.rows) {
      if (row.lost_cycles === 0) continue;
      const entry = byTile.get(row.slowest_tile) ||
        {tile: row.slowest_tile, epochs: [], lost: 0, operations: new Map()};
      entry.epochs.push(row.key);
      entry.lost += row.lost_cycles;
      entry.operations.set(row.slowest_operation, (entry.operations.get(row.slowest_operation) || 0) + row.lost_cycles);
      byTile.set(row.slowest_tile, entry);
    }
    return [...byTile.values()].map((entry) => ({
      tile: entry.tile,
      epochs: entry.epochs.sort((a, b) => a - b),
      lost: entry.lost,
      operation: [...entry.operations.entries()].sort((a, b) => b[1] - a[1])[0][0],
    }));
  }

  function slowestTable(balance, clock, onShow) {
    const rows = slowestTiles(balance);
    if (rows.length === 0) return element('p', {}, 'No tile held an epoch back: every epoch is balanced.');
    const epochList = (epochs) => (epochs.length <= 8 ? epochs.join(', ') : `${epochs.slice(0, 8).join(', ')}, ...`);
    return sortableTable([
      {title: 'tile', value: (r) => r.tile, show: (r) => tileLink(r.tile, onShow)},
      {title: 'epochs held back', value: (r) => r.epochs.length, show: (r) => `${r.epochs.length}`},
      {title: 'lost cycles', value: (r) => r.lost, show: (r) => integer.format(r.lost)},
      {title: clock.unit === 'us' ? 'lost tile-us' : 'lost tile-time', value: (r) => r.lost,
       show: (r) => (clock.unit === 'us' ? fixed3.format(clock.toTime(r.lost)) : '-')},
      {title: 'busiest with', text: true, value: (r) => r.operation, show: (r) => shownText(r.operation)},
      {title: 'epochs', text: true, value: (r) => r.epochs[0], show: (r) => epochList(r.epochs)},
    ], rows, {column: 2, descending: true});
  }

  // --------------------------------------------------------------------------------------
  // The balance chart: per epoch in key order, efficiency above and, below, the cycles the
  // model says were lost waiting for the slowest tile beside the waiting the tiles measured
  // (their Synchronization and Idle steps), on a canvas (a run may have many thousands of
  // epochs). Hover names an epoch, a click selects it.
  class BalanceChart {
    constructor(balance, clock, onSelect) {
      this.rows = [...balance.rows].sort((a, b) => a.key - b.key);
      this.clock = clock;
      this.onSelect = onSelect;
      this.selected = -1;
      this.canvas = element('canvas', {'aria-label': 'efficiency and cycles lost per epoch', role: 'img'});
      $('balance-chart').append(this.canvas);
      this.maxLost = this.rows.reduce((most, r) => Math.max(most, r.lost_cycles, r.waiting_cycles), 1);
      this.left = Math.max(56, 12 + 7 * integer.format(this.maxLost).length);
      this.top = 18;
      this.half = 96;
      this.lostTop = this.top + this.half + 34;
      this.height = this.lostTop + this.half + 22;
      this.bind();
    }

    draw() {
      const ratio = window.devicePixelRatio || 1;
      const width = Math.max(400, this.canvas.parentElement.clientWidth || 800);
      this.canvas.width = Math.round(width * ratio);
      this.canvas.height = Math.round(this.height * ratio);
      this.canvas.style.width = `${width}px`;
      this.canvas.style.height = `${this.height}px`;
      this.band = (width - this.left - 8) / this.rows.length;
      // Where the bars are, for whoever drives the page.
      this.canvas.dataset.left = this.left;
      this.canvas.dataset.band = this.band;
      const context = this.canvas.getContext('2d');
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.font = '11px system-ui, sans-serif';
      const {left, top, half, lostTop, band} = this;
      const axis = (x, y, text, align = 'right') => {
        context.fillStyle = '#5d6677';
        context.textAlign = align;
        context.textBaseline = 'middle';
        context.fillText(text, x, y);
      };
      context.strokeStyle = '#d9dde5';
      for (const [fraction, label] of [[0, '0%'], [0.5, '50%'], [1, '100%']]) {
        const y = Math.round(top + half * (1 - fraction)) + 0.5;
        context.beginPath();
        context.moveTo(left, y);
        context.lineTo(width - 8, y);
        context.stroke();
        axis(left - 6, y, label);
      }
      axis(left, top - 10, 'efficiency', 'left');
      axis(left, lostTop - 10, 'tile-cycles: lost waiting for the slowest tile (red), measured waiting (grey)', 'left');
      axis(left - 6, lostTop + 4, '0');
      axis(left - 6, lostTop + half - 4, integer.format(this.maxLost));
      const bar = Math.max(1, band * 0.8);
      const halfBar = Math.max(1, bar / 2);
      const height = (cycles) => (cycles === 0 ? 0 : Math.max(1, (half * cycles) / this.maxLost));
      this.rows.forEach((row, i) => {
        const x = left + i * band + (band - bar) / 2;
        const efficiency = Math.max(1, half * row.efficiency);
        const shade = Math.round(60 + 150 * (1 - row.efficiency));
        context.fillStyle = `rgb(${shade}, ${Math.round(110 + 80 * row.efficiency)}, 190)`;
        context.fillRect(x, top + half - efficiency, bar, efficiency);
        const lost = height(row.lost_cycles);
        context.fillStyle = '#c9463d';
        context.fillRect(x, lostTop, halfBar, lost);
        const waiting = height(row.waiting_cycles);
        context.fillStyle = '#8d93a0';
        context.fillRect(x + bar - halfBar, lostTop, halfBar, waiting);
        if (i === this.selected) {
          context.strokeStyle = '#d7261e';
          context.lineWidth = 2;
          context.strokeRect(x, top + half - efficiency, bar, efficiency);
          context.strokeRect(x, lostTop, bar, Math.max(lost, waiting));
          context.lineWidth = 1;
        }
      });
      const labelEvery = Math.max(1, Math.ceil(28 / band));
      this.rows.forEach((row, i) => {
        if (i % labelEvery === 0) axis(left + (i + 0.5) * band, this.height - 10, `${row.key}`, 'center');
      });
    }

    rowAt(event) {
      const box = this.canvas.getBoundingClientRect();
      const i = Math.floor((event.clientX - box.left - this.left) / this.band);
      return i >= 0 && i < this.rows.length ? i : -1;
    }

    bind() {
      const tooltip = $('tooltip');
      this.canvas.addEventListener('mousemove', (event) => {
        const i = this.rowAt(event);
        if (i < 0) {
          tooltip.hidden = true;
          return;
        }
        const row = this.rows[i];
        tooltip.textContent = `epoch ${row.key}: efficiency ${percent(row.efficiency)}, ${plural(row.tiles, 'tile')}\n` +
          `lost waiting for the slowest: ${this.clock.tileTime(row.lost_cycles)}\n` +
          `measured waiting (Synchronization + Idle): ${this.clock.tileTime(row.waiting_cycles)}\n` +
          `slowest tile ${row.slowest_tile}: ${this.clock.cyclesWithTime(row.max_busy_cycles)} busy` +
          (row.slowest_operation ? `, mostly ${row.slowest_operation}` : '') + '\nclick: show it on the map';
        placeTooltip(tooltip, event);
      });
      this.canvas.addEventListener('mouseleave', () => {
        tooltip.hidden = true;
      });
      this.canvas.addEventListener('click', (event) => {
        const i = this.rowAt(event);
        if (i < 0) return;
        this.selected = i;
        this.draw();
        this.onSelect(this.rows[i]);
      });
    }
  }

  function balanceChart(balance, clock, onSelect) {
    if (balance.rows.length === 0) {
      $('balance-chart').append(element('p', {}, 'The report has no steps.'));
      return;
    }
    const chart = new BalanceChart(balance, clock, onSelect);
    chart.draw();
    let pending = 0;
    window.addEventListener('resize', () => {
      cancelAnimationFrame(pending);
      pending = requestAnimationFrame(() => chart.draw());
    });
  }

  // The run's tile-time: its span times its tiles, what every sum over tiles is a share of.
  const tileTimeOf = (data) => data.report.span_cycles * data.report.tiles;
  const shareOf = (cycles, whole) => (whole > 0 ? percent(cycles / whole) : '-');

  // The balance reconciled: what the model says the tiles lost waiting for each epoch's
  // slowest tile beside what they measured waiting (Synchronization and Idle), both as sums
  // over tiles and as shares of the run's tile-time.
  function balanceSummary(data, clock) {
    const balance = data.balance;
    const paragraph = $('balance-summary');
    if (balance.rows.length === 0) {
      paragraph.textContent = 'The report has no steps.';
      return;
    }
    const whole = tileTimeOf(data);
    const waiting = balance.rows.reduce((sum, row) => sum + row.waiting_cycles, 0);
    paragraph.append(
      `Over ${plural(balance.rows.length, 'epoch')}, waiting for the slowest tile of each cost the others ` +
      `${clock.tileTime(balance.total_lost_cycles)}, ${shareOf(balance.total_lost_cycles, whole)} of the run's ` +
      `tile-time (its span times its ${plural(data.report.tiles, 'tile')}, ${clock.tileTime(whole)}); the tiles ` +
      `measured ${clock.tileTime(waiting)} of waiting (their Synchronization and Idle steps), ` +
      `${shareOf(waiting, whole)}. Estimate, not a measurement: if every epoch lasted its mean busy time, the run ` +
      `would take about ${clock.cyclesWithTime(Math.round(balance.estimated_saving_cycles))} less.`);
  }

  // The answer first: how long the run took, its worst epoch, that epoch's slowest tile and
  // what it ran.
  function answer(data, clock, onEpoch, onTile) {
    const paragraph = $('answer');
    const span = data.report.span_cycles;
    paragraph.append(`The run took ${clock.cyclesWithTime(span)} on ${plural(data.report.tiles, 'tile')}. `);
    const worst = data.balance.rows[0];
    if (!worst) {
      paragraph.append('The report has no steps.');
      return;
    }
    if (worst.lost_cycles === 0) {
      paragraph.append('No tile held an epoch back: in every epoch the tiles were equally busy.');
      return;
    }
    const epoch = element('a', {role: 'button', title: `show epoch ${worst.key} on the map`,
                                onclick: () => onEpoch(worst)}, `epoch ${worst.key}`);
    const tile = element('a', {role: 'button', title: `show tile ${worst.slowest_tile} on the map`,
                               onclick: () => onTile(worst.slowest_tile)}, `tile ${worst.slowest_tile}`);
    const ran = worst.slowest_operation ?
      ` in ${worst.slowest_operation}${worst.slowest_kernel ? ` (kernel ${worst.slowest_kernel})` : ''}` : '';
    const ratio = worst.mean_busy_cycles > 0 ? ` ${fixed1.format(worst.max_busy_cycles / worst.mean_busy_cycles)}x the mean of its ${plural(worst.tiles, 'tile')};` : '';
    paragraph.append('Worst epoch: ', epoch, ', where ', tile, ` was busy ${clock.time(worst.max_busy_cycles)}${ran},` +
                     `${ratio} the others lost ${clock.tileTime(worst.lost_cycles)} waiting for it.`);
  }

  function header(data, clock) {
    const report = data.report;
    $('file').textContent = shown(report.file);
    const entries = [
      ['span', clock.time(report.span_cycles)],
      ['tiles', integer.format(report.tiles)],
      ['steps', integer.format(report.steps)],
      ['clock', clockText(report.clock_hz)],
      ['tile-cycles in steps', integer.format(data.stats.total_cycles)],
    ];
    $('summary').replaceChildren(...entries.map(([name, value]) =>
      element('div', {}, element('dt', {}, name), element('dd', {}, value))));
  }

  function statisticsTabs(data, clock) {
    const byName = {operation: data.stats, kernel: data.stats_by_kernel, kind: data.stats_by_kind};
    const target = $('statistics-table');
    const tabs = document.querySelectorAll('#statistics .tabs button');
    const show = (by) => {
      for (const tab of tabs) tab.setAttribute('aria-selected', String(tab.dataset.by === by));
      target.replaceChildren(statisticsTable(byName[by], clock));
    };
    for (const tab of tabs) tab.addEventListener('click', () => show(tab.dataset.by));
    show('operation');
  }

  // The maps of the device: the time map and the tiles by epoch; null (and a note in their
  // place) for a report without tiles.
  async function deviceMaps(data, clock) {
    if (data.steps.tiles.length === 0) {
      for (const id of ['device', 'epochs']) {
        $(id).replaceChildren(element('h2', {}, $(id).querySelector('h2').textContent),
                              element('p', {}, 'The report has no tiles.'));
      }
      return null;
    }
    const steps = await decodeSteps(data.steps);
    mark('steps');
    const epochs = epochTable(steps);
    const timeMap = new TimeMap(steps, data.report.span_cycles, clock, epochs);
    drawLegend(timeMap.colour);
    timeMap.draw();
    $('epoch-legend').append(element('span', {}, 'idle while others were busy',
                                      element('i', {className: 'ramp', style: rampStyle()}),
                                      'as busy as the slowest tile'),
                             element('span', {}, element('i', {style: `background: rgb(${EMPTY_COLOUR.join(',')})`}),
                                     'no step'));
    const slowestOf = new Map(data.balance.rows.map((row) => [row.key, row.slowest_tile]));
    const epochMap = new EpochMap(epochs, steps.tiles, clock, (key) => timeMap.showEpoch(key, slowestOf.get(key)));
    epochMap.draw();
    return timeMap;
  }

  // Marks for whoever measures the page (performance.getEntriesByType('mark')).
  const mark = (name) => performance.mark(`qor-report:${name}`);

  // For tests and scripts: zoom(start_us, end_us) draws that window of the run (microseconds
  // from the earliest reading, as SQLite's start_us; cycles without a clock rate), and
  // stepAt(tile, time_us) gives the step drawn there at the current zoom as {tile, position,
  // operation, kernel, kind, start_us, end_us}, or null; window() the window drawn and
  // epochExtent(key) the first start and last end of an epoch's steps (null for no such epoch),
  // both as [start_us, end_us].
  function scripting(timeMap, clock) {
    window.qorReport = {
      zoom(startUs, endUs) {
        timeMap?.zoomTo(clock.toCycles(startUs), clock.toCycles(endUs));
      },
      window() {
        return timeMap ? timeMap.window.map(clock.toTime) : null;
      },
      stepAt(tile, timeUs) {
        return timeMap ? timeMap.stepAt(tile, clock.toCycles(timeUs)) : null;
      },
      epochExtent(key) {
        const e = timeMap?.epochs.column.get(key);
        return e === undefined ? null : [timeMap.epochs.from[e], timeMap.epochs.to[e]].map(clock.toTime);
      },
    };
  }

  async function main() {
    mark('start');
    const data = JSON.parse($('qor-report-data').textContent);
    mark('data');
    const clock = makeClock(data.report.clock_hz);
    header(data, clock);
    const timeMap = await deviceMaps(data, clock);
    mark('map');
    const showTile = (tile) => timeMap?.highlight(tile);
    const showEpoch = (row) => timeMap?.showEpoch(row.key, row.slowest_tile);
    answer(data, clock, showEpoch, showTile);
    balanceSummary(data, clock);
    balanceChart(data.balance, clock, showEpoch);
    $('slowest-table').append(slowestTable(data.balance, clock, showTile));
    statisticsTabs(data, clock);
    scripting(timeMap, clock);
    mark('ready');
    document.body.dataset.ready = '1';
  }

  main().catch((error) => {
    document.body.prepend(element('p', {className: 'failure'}, `This page could not be drawn: ${error.message}`));
    document.body.dataset.ready = 'failed';
    throw error;
  });
})();
