// Opens the HTML page of `qor-package report --html` from disk in headless Chromium with every
// network request refused, and fails unless:
//
//   - the page asks for nothing but itself (request interception: any other request is
//     aborted and reported) and logs no console error or page error;
//   - it sets document.body.dataset.ready to "1" (drawn) within the step's time;
//   - the data it embeds equal the tool's own JSON documents for the same report (each given
//     as KEY=FILE: stats=stats.json balance=balance.json ...);
//   - hovering the middle of a time-map row names that row's tile, for the first, middle and
//     last rows;
//   - a drag across the map zooms into that time range and "back" returns to the whole run;
//   - a click on the worst epoch of the balance chart marks its slowest tile's row;
//   - the answer above the maps names the worst epoch, its slowest tile and the run's span;
//   - a click on the worst epoch's column of the tiles-by-epoch map zooms the time map to that
//     epoch and marks its slowest tile;
//   - with --sqlite DB (the same report's `report --sqlite`), after window.qorReport.zoom to the
//     worst epoch and to a narrow window of it (steps wider than a pixel), stepAt at random
//     points gives the step that SQL holds at that tile and position, field for field, lying at
//     the point (or within the pixel column that shows it), and null only where SQL has no
//     step at the point.
//
//   node check_page.mjs [--screenshot FILE] [--screenshot-top FILE] [--sqlite DB] [--points N] PAGE.html KEY=FILE...
//
// --screenshot takes the whole page, --screenshot-top the header, the answer and both maps.
//   QOR_PACKAGE_BROWSER_STEP_SECONDS=60 node check_page.mjs page.html   (default 30)
//
// Prints what it checked, the time until the page was ready and the time a zoom to one epoch
// took to draw; exits 1 on a failed check, 2 when the browser or the packages are missing.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import {isDeepStrictEqual} from 'node:util';

import {launchBrowser, openOffline, tally, usage as stop} from './offline_page.mjs';

const usage = (message) => stop('check_page', message);

const args = process.argv.slice(2);
let screenshot = null;
let screenshotTop = null;
let sqlite = null;
let points = 200;
let page = null;
const expected = {};
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--screenshot') screenshot = args[++i];
  else if (args[i] === '--screenshot-top') screenshotTop = args[++i];
  else if (args[i] === '--sqlite') sqlite = args[++i];
  else if (args[i] === '--points') points = Number(args[++i]);
  else if (args[i].includes('=')) {
    const [key, file] = args[i].split(/=(.*)/s);
    expected[key] = JSON.parse(fs.readFileSync(file, 'utf8'));
  } else page = args[i];
}
if (!page) {
  usage('usage: node check_page.mjs [--screenshot FILE] [--screenshot-top FILE] [--sqlite DB] [--points N] PAGE.html KEY=FILE...');
}
const {check, failures} = tally();

// Moves the mouse over the middle of a row of the map (from the map as it is shown); the
// tooltip's text then, "" when it is hidden.
async function pointAtRow(tab, tiles, row) {
  const shown = await (await tab.$('#time-map')).boundingBox();
  // The first whole pixel inside the row: the map may start at a fraction of a pixel.
  const rowHeight = shown.height / tiles.length;
  const inside = Math.ceil(shown.y + row * rowHeight + 1e-6);
  const y = inside < shown.y + (row + 1) * rowHeight ? inside : shown.y + (row + 0.5) * rowHeight;
  await tab.mouse.move(shown.x + shown.width * 0.37, y);
  return tab.evaluate(() => {
    const tooltip = document.getElementById('tooltip');
    return tooltip.hidden ? '' : tooltip.textContent;
  });
}

// Hovering the first, middle and last rows names their tiles; with more tiles than the window
// holds, at one pixel row per tile (mouse positions are whole pixels).
async function checkHover(tab, tiles) {
  if (await tab.evaluate(() => !document.getElementById('fit-control').hidden)) await tab.click('#fit-rows');
  for (const row of new Set([0, Math.floor(tiles.length / 2), tiles.length - 1])) {
    await tab.evaluate((row, rows) => {  // the row in the middle of the window
      const map = document.getElementById('time-map').getBoundingClientRect();
      window.scrollBy(0, map.top + ((row + 0.5) * map.height) / rows - window.innerHeight / 2);
    }, row, tiles.length);
    const tip = await pointAtRow(tab, tiles, row);
    check(tip.split('\n')[0] === `tile ${tiles[row]}`,
          `hovering row ${row} names tile ${tiles[row]} (${JSON.stringify(tip.split('\n').slice(0, 3).join(' | '))})`);
  }
}

// A drag across the middle fifth of the map, near its top (in the window), zooms in; back returns.
async function checkZoom(tab) {
  const range = () => tab.evaluate(() => document.getElementById('zoom-range').textContent);
  const whole = await range();
  await tab.evaluate(() => document.getElementById('time-map').scrollIntoView({block: 'start'}));
  const shown = await (await tab.$('#time-map')).boundingBox();
  const y = shown.y + Math.min(shown.height / 2, 300);
  await tab.mouse.move(shown.x + shown.width * 0.4, y);
  await tab.mouse.down();
  await tab.mouse.move(shown.x + shown.width * 0.6, y, {steps: 4});
  await tab.mouse.up();
  const zoomed = await range();
  await tab.click('#zoom-back');
  check(zoomed.endsWith('(zoomed)') && zoomed !== whole && (await range()) === whole,
        `a drag zooms in ("${zoomed}") and back returns ("${whole}")`);
}

// A click on the worst epoch's bars marks its slowest tile's row.
async function checkEpochClick(tab, balance, tiles) {
  const worst = balance.rows[0];
  if (!worst) return;
  const chart = await tab.$('#balance-chart canvas');
  await chart.scrollIntoView();
  const place = await chart.evaluate((canvas) => ({left: Number(canvas.dataset.left), band: Number(canvas.dataset.band)}));
  const index = [...balance.rows].sort((a, b) => a.key - b.key).findIndex((row) => row.key === worst.key);
  const bars = await chart.boundingBox();
  await tab.mouse.click(bars.x + place.left + (index + 0.5) * place.band, bars.y + 60);
  const marked = await tab.evaluate(() => {
    const marker = document.getElementById('time-highlight');
    const map = document.getElementById('time-map').getBoundingClientRect();
    const box = marker.getBoundingClientRect();
    return {hidden: marker.hidden, middle: (box.top + box.height / 2 - map.top) / map.height};
  });
  const row = Math.floor(marked.middle * tiles.length);
  check(!marked.hidden && tiles[row] === worst.slowest_tile,
        `a click on epoch ${worst.key} marks tile ${worst.slowest_tile} (row ${row})`);
  await tab.click('#zoom-all');
}

// The answer names the worst epoch, its slowest tile and the span.
async function checkAnswer(tab, data) {
  const text = await tab.evaluate(() => document.getElementById('answer').textContent);
  const worst = data.balance.rows[0];
  const span = new Intl.NumberFormat('en-US').format(data.report.span_cycles);
  const named = worst ? text.includes(`epoch ${worst.key}`) && text.includes(`tile ${worst.slowest_tile}`) : true;
  check(named && text.includes(`${span} cycles`), `the answer names the span and the worst epoch's slowest tile ("${text}")`);
  const answer = await (await tab.$('#answer')).boundingBox();
  const map = await (await tab.$('#time-map')).boundingBox();
  check(answer.y < map.y, 'the answer stands above the maps');
}

// A click on the worst epoch's column of the tiles-by-epoch map zooms the time map to it.
async function checkEpochColumn(tab, data) {
  const worst = data.balance.rows[0];
  if (!worst) return;
  const canvas = await tab.$('#epoch-map');
  await canvas.scrollIntoView();
  const keys = [...new Set(data.steps.descriptions.map((d) => d[3]))].sort((a, b) => a - b);
  const box = await canvas.boundingBox();
  await tab.mouse.click(box.x + ((keys.indexOf(worst.key) + 0.5) / keys.length) * box.width, box.y + box.height / 2);
  const shown = await tab.evaluate(() => ({window: window.qorReport.window(),
                                           range: document.getElementById('zoom-range').textContent,
                                           marked: !document.getElementById('time-highlight').hidden}));
  // The epoch's steps, as the page has them, lie in the window, which is not the whole run.
  const extent = await tab.evaluate((key) => window.qorReport.epochExtent(key), worst.key);
  check(shown.range.endsWith('(zoomed)') && shown.marked && extent !== null &&
        shown.window[0] <= extent[0] && extent[1] <= shown.window[1] &&
        shown.window[1] - shown.window[0] < 1.2 * (extent[1] - extent[0]) + 1e-6,
        `a click on epoch ${worst.key}'s column zooms the time map to it (${shown.range}, epoch ${extent?.map((t) => t.toFixed(3)).join(' to ')})`);
  await tab.click('#zoom-all');
}

// A little generator of its own, so that a failure can be run again with the same points.
function random(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// stepAt at random points of the window drawn agrees with SQL: the step it names is the one
// SQL holds at that tile and position, field for field, and lies at the point or within the
// pixel column that shows it; where SQL has a step at the point, stepAt names one, and where
// that step fills the column, stepAt names it.
async function stepAtAgrees(tab, data, database, what, seed) {
  const view = await tab.evaluate(() => ({window: window.qorReport.window(),
                                          columns: document.getElementById('time-map').width}));
  const column = (view.window[1] - view.window[0]) / view.columns;
  const next = random(seed);
  const tiles = data.steps.tiles;
  const asked = Array.from({length: points}, () => ({tile: tiles[Math.floor(next() * tiles.length)],
                                                     time: view.window[0] + next() * (view.window[1] - view.window[0])}));
  const answers = await tab.evaluate((asked) => asked.map(({tile, time}) => window.qorReport.stepAt(tile, time)), asked);
  const values = asked.map(({tile, time}, k) => `(${k}, ${tile}, ${time})`).join(', ');
  const near = JSON.parse(execFileSync('sqlite3', ['-json', database,
    `WITH points(k, tile, t) AS (VALUES ${values}) ` +
    'SELECT k, p.t, s.tile, s.position, s.operation, s.kernel, s.kind, s.start_us, s.start_us + s.duration_us AS end_us ' +
    `FROM points p JOIN samples s ON s.tile = p.tile AND s.start_us <= p.t + ${column} AND p.t - ${column} < s.start_us + s.duration_us ` +
    'ORDER BY k, s.position'], {encoding: 'utf8', maxBuffer: 1 << 28}) || '[]');
  const byPoint = new Map();
  for (const row of near) byPoint.set(row.k, [...(byPoint.get(row.k) || []), row]);
  const close = (a, b) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a), Math.abs(b));
  const wrong = [];
  let inside = 0;
  let empty = 0;
  asked.forEach(({tile, time}, k) => {
    const rows = byPoint.get(k) || [];
    const containing = rows.filter((row) => row.start_us <= time && time < row.end_us);
    const got = answers[k];
    if (got === null) {
      if (containing.length > 0) wrong.push(`tile ${tile} at ${time} us: null, SQL has step ${containing[0].position}`);
      else ++empty;
      return;
    }
    const row = rows.find((r) => r.position === got.position);
    const same = row && got.tile === tile && got.operation === row.operation && got.kernel === row.kernel &&
      got.kind === row.kind && close(got.start_us, row.start_us) && close(got.end_us, row.end_us);
    if (!same) wrong.push(`tile ${tile} at ${time} us: ${JSON.stringify(got)}, SQL: ${JSON.stringify(row ?? rows)}`);
    else if (containing.some((r) => r.position === got.position)) ++inside;
    else if (containing.length > 0 && containing.every((r) => r.start_us <= time - column && time + column <= r.end_us)) {
      wrong.push(`tile ${tile} at ${time} us: step ${got.position}, where SQL's step ${containing[0].position} fills the column`);
    }
  });
  check(wrong.length === 0, `stepAt ${what} agrees with SQL at ${points} random points (seed ${seed}: ${inside} inside ` +
        `the step named, ${empty} with no step, ${points - inside - empty - wrong.length} at a step's edge within the ` +
        `column of ${column.toPrecision(3)} us)${wrong.length ? `: ${wrong.slice(0, 5).join('; ')}` : ''}`);
}

// After window.qorReport.zoom to the worst epoch (timed), and then to a window of it where
// steps are wider than a pixel column, stepAt agrees with SQL.
async function checkStepAt(tab, data, database) {
  const worst = data.balance.rows[0];
  if (!worst) return;
  const extent = await tab.evaluate((key) => window.qorReport.epochExtent(key), worst.key);
  const zoom = (window) => tab.evaluate(([from, to]) => {
    const began = performance.now();
    window.qorReport.zoom(from, to);
    return performance.now() - began;
  }, window);
  const drawMs = await zoom(extent);
  await stepAtAgrees(tab, data, database, `after a zoom to epoch ${worst.key}`, 20270104);
  // The window of the epoch's middle that holds about as many steps of a tile as the map has
  // columns over twenty.
  const columns = await tab.evaluate(() => document.getElementById('time-map').width);
  const stepsPerTile = data.report.steps / Math.max(1, data.report.tiles);
  const span = data.report.span_cycles / (data.report.clock_hz || 1e6) * 1e6;
  const width = Math.min(extent[1] - extent[0], (span / Math.max(1, stepsPerTile)) * (columns / 20));
  const middle = (extent[0] + extent[1]) / 2;
  await zoom([middle - width / 2, middle + width / 2]);
  await stepAtAgrees(tab, data, database, `after a zoom to ${width.toPrecision(3)} us of it`, 20270105);
  console.log(`a zoom to epoch ${worst.key} (${(extent[1] - extent[0]).toFixed(3)} us) drew in ${drawMs.toFixed(1)} ms`);
  await tab.click('#zoom-all');
}

const browser = await launchBrowser('check_page');
try {
  const {tab, state, readyMs, refused, messages} = await openOffline(browser, page);
  const marks = await tab.evaluate(() => performance.getEntriesByType('mark')
    .filter((m) => m.name.startsWith('qor-report:')).map((m) => `${m.name.slice(11)} ${Math.round(m.startTime)}`));
  check(state === '1', `the page is drawn (ready "${state}") in ${readyMs} ms, ${fs.statSync(page).size} bytes ` +
                       `(ms since navigation: ${marks.join(', ')})`);
  check(refused.length === 0, `no request but the page itself${refused.length ? `: ${refused.join(', ')}` : ''}`);
  check(messages.length === 0, `no console or page error${messages.length ? `: ${messages.join('; ')}` : ''}`);

  const data = await tab.evaluate(() => JSON.parse(document.getElementById('qor-report-data').textContent));
  for (const [key, value] of Object.entries(expected)) {
    check(isDeepStrictEqual(data[key], value), `the page's "${key}" equals the tool's JSON`);
  }

  const tiles = data.steps.tiles;
  if (tiles.length === 0) {
    const note = await tab.evaluate(() => document.getElementById('device').textContent);
    check(note.includes('The report has no tiles.'), 'a report without tiles says so in place of the map');
  } else {
    const box = await (await tab.$('#time-map')).boundingBox();
    await checkHover(tab, tiles);
    await checkZoom(tab);
    await checkEpochClick(tab, data.balance, tiles);
    await checkAnswer(tab, data);
    await checkEpochColumn(tab, data);
    if (sqlite) await checkStepAt(tab, data, sqlite);
    console.log(`map ${Math.round(box.width)}x${Math.round(box.height)} px shown for ${tiles.length} tiles, ` +
                `${data.report.steps} steps`);
  }
  if (screenshot || screenshotTop) {
    if (await tab.evaluate(() => !document.getElementById('fit-control')?.hidden)) await tab.click('#fit-rows');
    await tab.evaluate(() => window.scrollTo(0, 0));
    if (tiles.length > 0) await pointAtRow(tab, tiles, Math.floor(tiles.length / 2));
    if (screenshot) await tab.screenshot({path: screenshot, fullPage: true});
  }
  if (screenshotTop) {
    // The worst epoch zoomed in from its column of the tiles-by-epoch map, its slowest tile's
    // row hovered.
    const worst = data.balance.rows[0];
    if (worst && tiles.length > 0) {
      const keys = [...new Set(data.steps.descriptions.map((d) => d[3]))].sort((a, b) => a - b);
      const canvas = await tab.$('#epoch-map');
      await canvas.scrollIntoView();
      const box = await canvas.boundingBox();
      await tab.mouse.click(box.x + ((keys.indexOf(worst.key) + 0.5) / keys.length) * box.width, box.y + box.height / 2);
      await tab.evaluate(() => window.scrollTo(0, 0));
      await pointAtRow(tab, tiles, tiles.indexOf(worst.slowest_tile));
    } else {
      await tab.evaluate(() => window.scrollTo(0, 0));
    }
    const bottom = await tab.evaluate(() => document.getElementById('epochs').getBoundingClientRect().bottom);
    await tab.screenshot({path: screenshotTop, clip: {x: 0, y: 0, width: 1400, height: Math.ceil(bottom) + 8},
                          captureBeyondViewport: true});
  }
} finally {
  await browser.close();
}
process.exit(failures.length === 0 ? 0 : 1);
