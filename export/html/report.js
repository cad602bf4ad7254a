// The profile report page: reads the document embedded by `qor-package report --html`
// (script#qor-report-data), draws the device's heat map, the balance by epoch and the
// statistics tables, and sets document.body.dataset.ready once everything is drawn. No
// request of any kind: everything the page shows is in the file.
'use strict';

(function () {
  const KINDS = ['Exchange', 'Compute', 'Synchronization', 'Idle'];
  const KIND_COLOURS = [[224, 138, 30], [47, 101, 176], [201, 70, 61], [200, 200, 200]];
  const NO_STEP = 255;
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

  function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'className') node.className = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value);
    }
    for (const child of children) node.append(child);
    return node;
  }

  // Times: microseconds at the report's clock; without a clock rate, cycles.
  function makeClock(clockHz) {
    const unit = clockHz > 0 ? 'us' : 'cycles';
    const toTime = (cycles) => (clockHz > 0 ? (cycles * 1e6) / clockHz : cycles);
    const time = (cycles) => (clockHz > 0 ? `${fixed3.format(toTime(cycles))} us` : `${integer.format(cycles)} cycles`);
    const cyclesWithTime = (cycles) =>
      clockHz > 0 ? `${integer.format(cycles)} cycles (${fixed3.format(toTime(cycles))} us)` : `${integer.format(cycles)} cycles`;
    return {unit, toTime, time, cyclesWithTime};
  }

  function clockText(hz) {
    if (hz === 0) return 'unknown (0 Hz)';
    if (hz >= 1e9) return `${+(hz / 1e9).toPrecision(6)} GHz`;
    if (hz >= 1e6) return `${+(hz / 1e6).toPrecision(6)} MHz`;
    return `${hz} Hz`;
  }

  // The cells of the heat map: gzip, base64, planes one after the other (see html_report.cpp):
  // labels (little-endian, `labelBytes` each), busy shares, kinds, step counts.
  async function decodeCells(base64, count, labelBytes) {
    const binary = atob(base64);
    const packed = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) packed[i] = binary.charCodeAt(i);
    // Read chunk by chunk into a buffer of the known size: more than twice as fast as
    // collecting the stream through a Response (a full device's 10 MB of cells).
    const expected = (labelBytes + 3) * count;
    const buffer = new ArrayBuffer(expected);
    const bytes = new Uint8Array(buffer);
    const inflate = new DecompressionStream('gzip');
    const writer = inflate.writable.getWriter();
    writer.write(packed).catch(() => {});  // a failure shows on the reading side
    writer.close().catch(() => {});
    const reader = inflate.readable.getReader();
    let length = 0;
    for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) {
      if (chunk.value.length > expected - length) {
        throw new Error(`heat map: more than ${expected} bytes for ${count} cells`);
      }
      bytes.set(chunk.value, length);
      length += chunk.value.length;
    }
    if (length !== expected) throw new Error(`heat map: ${length} bytes for ${count} cells`);
    const Labels = labelBytes === 2 ? Uint16Array : Uint32Array;
    let labels = new Labels(buffer, 0, count);
    if (new Uint8Array(new Uint16Array([1]).buffer)[0] !== 1) {  // a big-endian machine
      const view = new DataView(buffer);
      labels = Labels.from({length: count}, (_, i) => (labelBytes === 2 ? view.getUint16(2 * i, true) : view.getUint32(4 * i, true)));
    }
    const at = labelBytes * count;
    return {
      labels,
      busy: new Uint8Array(buffer, at, count),
      kind: new Uint8Array(buffer, at + count, count),
      steps: new Uint8Array(buffer, at + 2 * count, count),
    };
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
  // The heat map.

  class HeatMap {
    constructor(data, cells, clock) {
      this.tiles = data.tiles;
      this.bins = data.bins;
      this.span = data.span_cycles;
      this.labels = data.labels;
      this.epochs = data.epochs;
      this.cells = cells;
      this.clock = clock;
      this.colour = 'kind';
      this.window = [0, this.bins];  // in bins, fractional
      this.history = [];
      this.highlighted = null;
      this.canvas = $('heat-map');
      this.timeAxis = $('time-axis');
      this.tileAxis = $('tile-axis');
      this.rowOf = new Map(this.tiles.map((tile, row) => [tile, row]));
      this.bindPointer();
      this.bindControls();
    }

    // Cycles from the origin at the start of bin `b` (fractional bins between edges).
    edge(b) {
      const whole = Math.floor(b);
      const at = (i) => Math.floor((this.span * i) / this.bins);
      if (whole >= this.bins) return this.span;
      return at(whole) + (b - whole) * (at(whole + 1) - at(whole));
    }

    layout() {
      const rows = this.tiles.length;
      const width = Math.max(200, Math.floor(this.canvas.parentElement.clientWidth));
      // One pixel row per tile at least, taller rows when there are few tiles. When the rows
      // are more than the window holds, the browser scales the map down to show every tile
      // at once (neighbours share a pixel), unless the user asks for a pixel per tile.
      const rowPixels = Math.max(1, Math.min(24, Math.floor(640 / rows)));
      this.canvas.width = width;
      this.canvas.height = Math.min(rows * rowPixels, MAX_CANVAS_ROWS);
      const fit = Math.max(320, window.innerHeight - 120);
      $('fit-control').hidden = this.canvas.height <= fit;
      const cssHeight = $('fit-rows').checked ? Math.min(this.canvas.height, fit) : this.canvas.height;
      this.canvas.style.height = `${cssHeight}px`;
      this.rowPixels = rowPixels;
      this.timeAxis.width = width;
      this.timeAxis.height = 22;
      this.tileAxis.width = 64;
      this.tileAxis.height = cssHeight;
      this.tileAxis.style.height = `${cssHeight}px`;
    }

    draw() {
      this.layout();
      const {width, height} = this.canvas;
      const context = this.canvas.getContext('2d');
      const image = context.createImageData(width, height);
      const pixels = new Uint32Array(image.data.buffer);
      const [first, last] = this.window;
      const perPixel = (last - first) / width;
      const row = new Uint32Array(width);
      const rows = this.tiles.length;
      let drawn = -1;
      for (let y = 0; y < height; ++y) {
        const r = Math.floor((y * rows) / height);  // the tile row this pixel row shows
        if (r !== drawn) {
          this.fillRow(row, r * this.bins, perPixel);
          drawn = r;
        }
        pixels.set(row, y * width);
      }
      context.putImageData(image, 0, 0);
      this.drawTimeAxis();
      this.drawTileAxis();
      this.placeHighlight();
      const zoomed = first > 0 || last < this.bins;
      $('zoom-back').disabled = this.history.length === 0;
      $('zoom-all').disabled = !zoomed;
      $('zoom-range').textContent =
        `${this.clock.time(this.edge(first))} to ${this.clock.time(this.edge(last))}` + (zoomed ? ' (zoomed)' : '');
    }

    // The pixels of one tile's row at the current zoom, from its first cell at `base`.
    fillRow(row, base, perPixel) {
      const {busy, kind} = this.cells;
      const first = this.window[0];
      for (let x = 0; x < row.length; ++x) {
        const from = first + x * perPixel;
        if (this.colour === 'busy' && perPixel > 1) {
          // Several bins in a pixel: their mean busy share, empty only when all are.
          const begin = Math.floor(from);
          const end = Math.min(this.bins, Math.max(begin + 1, Math.floor(from + perPixel)));
          let sum = 0;
          let counted = 0;
          for (let b = begin; b < end; ++b) {
            if (kind[base + b] === NO_STEP) continue;
            sum += busy[base + b];
            ++counted;
          }
          row[x] = counted === 0 ? EMPTY_PIXEL : RAMP_PIXELS[Math.round(sum / counted)];
        } else {
          const cell = base + Math.min(this.bins - 1, Math.floor(from + perPixel / 2));
          if (kind[cell] === NO_STEP) row[x] = EMPTY_PIXEL;
          else row[x] = this.colour === 'busy' ? RAMP_PIXELS[busy[cell]] : KIND_PIXELS[kind[cell]];
        }
      }
    }

    drawTimeAxis() {
      const context = this.timeAxis.getContext('2d');
      const {width, height} = this.timeAxis;
      context.clearRect(0, 0, width, height);
      context.fillStyle = '#5d6677';
      context.strokeStyle = '#9aa2b1';
      context.font = '11px system-ui, sans-serif';
      const start = this.clock.toTime(this.edge(this.window[0]));
      const end = this.clock.toTime(this.edge(this.window[1]));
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

    // The row and the bin under a point of the map, from the canvas as it is shown.
    cellAt(event) {
      const box = this.canvas.getBoundingClientRect();
      const x = (event.clientX - box.left) / box.width;
      const y = (event.clientY - box.top) / box.height;
      if (x < 0 || x >= 1 || y < 0 || y >= 1) return null;
      const row = Math.min(this.tiles.length - 1, Math.floor(y * this.tiles.length));
      const position = this.window[0] + x * (this.window[1] - this.window[0]);
      return {row, bin: Math.min(this.bins - 1, Math.floor(position)), position};
    }

    describe({row, bin}) {
      const cell = row * this.bins + bin;
      const lines = [`tile ${this.tiles[row]}`,
                     `${this.clock.time(this.edge(bin))} to ${this.clock.time(this.edge(bin + 1))}`];
      const kind = this.cells.kind[cell];
      if (kind === NO_STEP) {
        lines.push('no step');
        return lines.join('\n');
      }
      const steps = this.cells.steps[cell];
      const [operation, kernel] = this.labels[this.cells.labels[cell] - 1] || ['', ''];
      const others = steps > 1 ? ` and ${steps === 255 ? '254 or more' : steps - 1} other step${steps > 2 ? 's' : ''}` : '';
      lines.push(`${shownText(operation)} (${KINDS[kind]})${kernel ? `, kernel ${kernel}` : ''}${others}`);
      lines.push(`busy ${percent(this.cells.busy[cell] / 255)} of the time`);
      return lines.join('\n');
    }

    zoomTo(first, last) {
      first = Math.max(0, first);
      last = Math.min(this.bins, last);
      if (last - first < 1) {
        const middle = (first + last) / 2;
        first = Math.max(0, Math.min(this.bins - 1, middle - 0.5));
        last = first + 1;
      }
      if (first === this.window[0] && last === this.window[1]) return;
      this.history.push(this.window);
      this.window = [first, last];
      this.draw();
    }

    zoomBack() {
      if (this.history.length === 0) return;
      this.window = this.history.pop();
      this.draw();
    }

    // The cycles from the origin as a fractional bin.
    binOf(cycles) {
      if (this.span === 0) return 0;
      return Math.max(0, Math.min(this.bins, (cycles / this.span) * this.bins));
    }

    showEpoch(key, tile) {
      const epoch = this.epochs.find((entry) => entry[0] === key);
      if (epoch) {
        const margin = Math.max(1, 0.02 * (epoch[2] - epoch[1]));
        this.zoomTo(this.binOf(epoch[1] - margin), this.binOf(epoch[2] + margin));
      }
      this.highlight(tile);
    }

    highlight(tile) {
      this.highlighted = this.rowOf.has(tile) ? tile : null;
      this.placeHighlight();
      if (this.highlighted !== null) $('device').scrollIntoView({block: 'start'});
    }

    placeHighlight() {
      const marker = $('heat-highlight');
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
      const selection = $('heat-selection');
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
        tooltip.textContent = this.describe(cell);
        placeTooltip(tooltip, event);
      });
      this.canvas.addEventListener('mouseleave', () => {
        tooltip.hidden = true;
      });
      this.canvas.addEventListener('mousedown', (event) => {
        const cell = this.cellAt(event);
        if (!cell || event.button !== 0) return;
        const box = this.canvas.getBoundingClientRect();
        drag = {x: event.clientX - box.left, position: cell.position};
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
        const position = this.window[0] + (x / box.width) * (this.window[1] - this.window[0]);
        this.zoomTo(Math.min(start.position, position), Math.max(start.position, position));
      });
      this.canvas.addEventListener('wheel', (event) => {
        const cell = this.cellAt(event);
        if (!cell) return;
        event.preventDefault();
        const factor = event.deltaY < 0 ? 0.8 : 1.25;
        const [first, last] = this.window;
        const width = Math.min(this.bins, (last - first) * factor);
        if (width >= this.bins) {
          this.zoomTo(0, this.bins);
          return;
        }
        const anchor = (cell.position - first) / (last - first);
        let start = cell.position - anchor * width;
        start = Math.max(0, Math.min(this.bins - width, start));
        this.zoomTo(start, start + width);
      }, {passive: false});
    }

    // The buttons, keys and choices around the map.
    bindControls() {
      $('fit-rows').addEventListener('change', () => this.draw());
      $('zoom-back').addEventListener('click', () => this.zoomBack());
      $('zoom-all').addEventListener('click', () => this.zoomTo(0, this.bins));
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
      const ramp = element('i', {className: 'ramp',
                                 style: `background: linear-gradient(to right, ${RAMP_STOPS.map((c) => `rgb(${c.join(',')})`).join(', ')})`});
      legend.append(element('span', {}, 'waiting', ramp, 'busy (Compute and Exchange)'));
    } else {
      KINDS.forEach((name, k) => legend.append(element('span', {}, swatch(KIND_COLOURS[k]), name)));
    }
    legend.append(element('span', {}, swatch(EMPTY_COLOUR), 'no step'));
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
      {title: clock.unit === 'us' ? 'us' : 'time', value: (r) => r.total_us ?? 0,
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
      {title: clock.unit === 'us' ? 'lost us' : 'lost', value: (r) => r.lost,
       show: (r) => (clock.unit === 'us' ? fixed3.format(clock.toTime(r.lost)) : '-')},
      {title: 'busiest with', text: true, value: (r) => r.operation, show: (r) => shownText(r.operation)},
      {title: 'epochs', text: true, value: (r) => r.epochs[0], show: (r) => epochList(r.epochs)},
    ], rows, {column: 2, descending: true});
  }

  // --------------------------------------------------------------------------------------
  // The balance chart: per epoch in key order, efficiency above and lost cycles below, on a
  // canvas (a run may have many thousands of epochs). Hover names an epoch, a click selects it.
  class BalanceChart {
    constructor(balance, clock, onSelect) {
      this.rows = [...balance.rows].sort((a, b) => a.key - b.key);
      this.clock = clock;
      this.onSelect = onSelect;
      this.selected = -1;
      this.canvas = element('canvas', {'aria-label': 'efficiency and cycles lost per epoch', role: 'img'});
      $('balance-chart').append(this.canvas);
      this.maxLost = this.rows.reduce((most, r) => Math.max(most, r.lost_cycles), 1);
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
      axis(left, lostTop - 10, 'cycles lost waiting for the slowest tile', 'left');
      axis(left - 6, lostTop + 4, '0');
      axis(left - 6, lostTop + half - 4, integer.format(this.maxLost));
      const bar = Math.max(1, band * 0.8);
      this.rows.forEach((row, i) => {
        const x = left + i * band + (band - bar) / 2;
        const efficiency = Math.max(1, half * row.efficiency);
        const shade = Math.round(60 + 150 * (1 - row.efficiency));
        context.fillStyle = `rgb(${shade}, ${Math.round(110 + 80 * row.efficiency)}, 190)`;
        context.fillRect(x, top + half - efficiency, bar, efficiency);
        const lost = row.lost_cycles === 0 ? 0 : Math.max(1, (half * row.lost_cycles) / this.maxLost);
        context.fillStyle = '#c9463d';
        context.fillRect(x, lostTop, bar, lost);
        if (i === this.selected) {
          context.strokeStyle = '#d7261e';
          context.lineWidth = 2;
          context.strokeRect(x, top + half - efficiency, bar, efficiency);
          context.strokeRect(x, lostTop, bar, lost);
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
        tooltip.textContent = `epoch ${row.key}: efficiency ${percent(row.efficiency)}\n` +
          `${this.clock.cyclesWithTime(row.lost_cycles)} lost over ${row.tiles} tiles\n` +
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

  function balanceSummary(balance, clock, onShow) {
    const paragraph = $('balance-summary');
    const worst = balance.rows[0];
    if (!worst) {
      paragraph.textContent = 'The report has no steps.';
      return;
    }
    paragraph.append(
      `Over ${balance.rows.length} epoch${balance.rows.length === 1 ? '' : 's'} the tiles lost ` +
      `${clock.cyclesWithTime(balance.total_lost_cycles)} waiting for the slowest tile of each. ` +
      `The worst is epoch ${worst.key} (efficiency ${percent(worst.efficiency)}), held back by tile `,
      tileLink(worst.slowest_tile, () => onShow(worst)),
      worst.slowest_operation ? ` in ${worst.slowest_operation}. ` : '. ',
      `Estimate, not a measurement: if every epoch lasted its mean busy time, the run would take about ` +
      `${clock.cyclesWithTime(Math.round(balance.estimated_saving_cycles))} less.`);
  }

  // --------------------------------------------------------------------------------------

  function header(data, clock) {
    const report = data.report;
    $('file').textContent = report.file;
    const entries = [
      ['tiles', integer.format(report.tiles)],
      ['steps', integer.format(report.steps)],
      ['clock', clockText(report.clock_hz)],
      ['total time', clock.time(report.span_cycles)],
      ['cycles in steps', integer.format(data.stats.total_cycles)],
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

  // The heat map of the device, drawn; null (and a note in its place) for a report without tiles.
  async function deviceMap(map, clock) {
    if (map.tiles.length === 0) {
      $('device').replaceChildren(element('h2', {}, 'The device over time'),
                                  element('p', {}, 'The report has no tiles.'));
      return null;
    }
    const cells = await decodeCells(map.cells, map.tiles.length * map.bins, map.label_bytes);
    mark('cells');
    const heatMap = new HeatMap(map, cells, clock);
    drawLegend(heatMap.colour);
    heatMap.draw();
    $('heat-resolution').textContent =
      `${integer.format(map.bins)} columns across the run, each ${clock.cyclesWithTime(map.span_cycles / map.bins)}; ` +
      'for single steps, export a trace of the part you need (report --chrome-trace --tiles ... --epochs ...).';
    return heatMap;
  }

  // Marks for whoever measures the page (performance.getEntriesByType('mark')).
  const mark = (name) => performance.mark(`qor-report:${name}`);

  async function main() {
    mark('start');
    const data = JSON.parse($('qor-report-data').textContent);
    mark('data');
    const clock = makeClock(data.report.clock_hz);
    header(data, clock);
    const heatMap = await deviceMap(data.heat_map, clock);
    mark('map');
    const showTile = (tile) => heatMap?.highlight(tile);
    const showEpoch = (row) => heatMap?.showEpoch(row.key, row.slowest_tile);
    balanceSummary(data.balance, clock, showEpoch);
    balanceChart(data.balance, clock, showEpoch);
    $('slowest-table').append(slowestTable(data.balance, clock, showTile));
    statisticsTabs(data, clock);
    mark('ready');
    document.body.dataset.ready = '1';
  }

  main().catch((error) => {
    document.body.prepend(element('p', {className: 'failure'}, `This page could not be drawn: ${error.message}`));
    document.body.dataset.ready = 'failed';
    throw error;
  });
})();
