// Opens the HTML page of `qor-package size --html` from disk in headless Chromium with every
// network request refused, and fails unless:
//
//   - the page asks for nothing but itself and logs no console or page error;
//   - it sets document.body.dataset.ready to "1" within the step's time;
//   - its data equal the tool's own JSON documents (size=FILE: `size --json --by BY`,
//     diff=FILE: `size --json --by BY OLD PACKAGE`);
//   - window.qorSize.rangeAt agrees with the tool's `size --map TILE --json` (map=FILE, as many as
//     given) at the first and the last byte of every range, and is null outside the window;
//   - a click on the grid's first square opens that tile's map, pointing at the map names the
//     range under the mouse, and a click on a column sorts the table of keys by it.
//
//   node check_size_page.mjs [--screenshot FILE] PAGE.html size=FILE [diff=FILE] map=FILE...
//   QOR_PACKAGE_BROWSER_STEP_SECONDS=60 node check_size_page.mjs ...   (default 30)
//
// Prints what it checked and the time until the page was ready; exits 1 on a failed check, 2
// when the browser or the packages are missing.
import fs from 'node:fs';
import {isDeepStrictEqual} from 'node:util';

import {launchBrowser, openOffline, tally, usage} from './offline_page.mjs';

const args = process.argv.slice(2);
let screenshot = null;
let page = null;
const expected = {};
const maps = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--screenshot') {
    screenshot = args[++i];
  } else if (args[i].includes('=')) {
    const [key, file] = args[i].split(/=(.*)/s);
    const document = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (key === 'map') maps.push(document);
    else expected[key] = document;
  } else {
    page = args[i];
  }
}
if (!page || !expected.size) {
  usage('check_size_page', 'usage: node check_size_page.mjs [--screenshot FILE] PAGE.html size=FILE [diff=FILE] map=FILE...');
}
const {check, failures} = tally();
const browser = await launchBrowser('check_size_page');
try {
  const {tab, state, readyMs, refused, messages} = await openOffline(browser, page);
  check(state === '1', `the page is drawn (ready "${state}") in ${readyMs} ms, ${fs.statSync(page).size} bytes`);
  check(refused.length === 0, `no request but the page itself${refused.length ? `: ${refused.join(', ')}` : ''}`);
  check(messages.length === 0, `no console or page error${messages.length ? `: ${messages.join('; ')}` : ''}`);

  const data = await tab.evaluate(() => JSON.parse(document.getElementById('qor-size-data').textContent));
  check(isDeepStrictEqual(data.size, expected.size), 'the page\'s "size" equals the tool\'s size --json');
  check(isDeepStrictEqual(data.diff, expected.diff ?? null),
        `the page's "diff" equals ${expected.diff ? 'the tool\'s size --json OLD PACKAGE' : 'null'}`);

  for (const map of maps) {
    const wrong = await tab.evaluate((map) => {
      const wrong = [];
      for (const range of map.ranges) {
        for (const address of [range.address, range.address + range.size - 1]) {
          const got = window.qorSize.rangeAt(map.physical_tile, address);
          if (JSON.stringify(got) !== JSON.stringify(range)) {
            wrong.push(`0x${address.toString(16)}: ${JSON.stringify(got)} for ${JSON.stringify(range)}`);
          }
        }
      }
      for (const outside of [0x4bfff, 0xe8000]) {
        if (window.qorSize.rangeAt(map.physical_tile, outside) !== null) wrong.push(`0x${outside.toString(16)} is not null`);
      }
      return wrong;
    }, map);
    check(wrong.length === 0, `rangeAt agrees with size --map ${map.physical_tile} at both ends of its ` +
                              `${map.ranges.length} ranges${wrong.length ? `: ${wrong.slice(0, 3).join('; ')}` : ''}`);
  }

  // The grid's first square is the lowest tile.
  const first = Math.min(...data.size.tiles.map((tile) => tile.physical_tile));
  const grid = await (await tab.$('#tile-grid')).boundingBox();
  await tab.mouse.click(grid.x + 3, grid.y + 3);
  const opened = await tab.evaluate(() => [window.qorSize.shownTile(), document.getElementById('tile-title').textContent]);
  check(opened[0] === first && opened[1] === `Tile ${first}`, `a click on the first square opens tile ${first} (${opened[1]})`);

  // Pointing at the middle of the tile's widest range that something holds names it.
  const widest = await tab.evaluate((tile) => {
    let best = null;
    for (let address = 0x4c000; address < 0xe8000;) {
      const range = window.qorSize.rangeAt(tile, address);
      if (range.use !== 'free' && (!best || range.size > best.size)) best = range;
      address = range.address + range.size;
    }
    return best;
  }, first);
  if (widest) {
    const bar = await (await tab.$('#tile-map')).boundingBox();
    await tab.mouse.move(bar.x + ((widest.address + widest.size / 2 - 0x4c000) / 0x9c000) * bar.width, bar.y + bar.height / 2);
    const tip = await tab.evaluate(() => (document.getElementById('tooltip').hidden ? '' : document.getElementById('tooltip').textContent));
    const named = `${widest.use}${widest.name ? ' ' + widest.name : ''}`;
    check(tip.split('\n')[0].endsWith(named), `pointing at the map names ${named} (${JSON.stringify(tip.split('\n')[0])})`);
  }

  // A click on a column of numbers (twice when another is sorted by) sorts the keys by it, ascending.
  const column = data.diff && data.size.by !== 'tile' ? 'delta' : data.size.by === 'tile' ? 'region' : 'bytes';
  const sortedBy = () => tab.evaluate((column) => {
    const headers = [...document.querySelectorAll('#key-table th')];
    const index = headers.findIndex((th) => th.textContent === column);
    return {order: headers[index].getAttribute('aria-sort'),
            cells: [...document.querySelectorAll('#key-table tbody tr')].map((tr) => tr.children[index].textContent)};
  }, column);
  const click = () => tab.evaluate((column) =>
    [...document.querySelectorAll('#key-table th')].find((th) => th.textContent === column).click(), column);
  for (let clicks = 0; clicks < 2 && (await sortedBy()).order !== 'ascending'; ++clicks) await click();
  const sorted = await sortedBy();
  const values = sorted.cells.map((cell) => Number(cell.replace(/[,+]/g, '')));
  check(sorted.order === 'ascending' && values.every((value, i) => i === 0 || values[i - 1] <= value) &&
        values[0] < values[values.length - 1],
        `a click on "${column}" sorts the keys ascending (${sorted.cells.slice(0, 3).join(', ')} ...)`);

  if (screenshot) {
    await click();
    await tab.evaluate(() => window.scrollTo(0, 0));
    await tab.screenshot({path: screenshot, fullPage: true});
  }
} finally {
  await browser.close();
}
process.exit(failures.length === 0 ? 0 : 1);
