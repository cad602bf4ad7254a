// Opens Trace Event files of qor-package in two viewers that run offline in headless
// Chromium, and fails unless both draw every slice:
//
//   - the trace engine of the Performance panel of Chromium's own DevTools, which the
//     browser serves itself at /devtools/ when it runs with a remote debugging port: every
//     complete ("X") event of the file must be kept and placed in its thread's slice tree
//     (a slice that partly overlaps its neighbour is kept out of the tree and not drawn);
//   - speedscope (npm package), whose importer warns "Tried to end X when Y was on top of
//     the stack" for slices that do not nest.
//
//   node check_trace.mjs [--screenshots DIR] TRACE.json...
//   QOR_PACKAGE_BROWSER_STEP_SECONDS=600 node check_trace.mjs big.json   (default 60)
//
// Prints one line per viewer and trace; exits 1 when a viewer loses a slice or a file does
// not open, 2 when the browser or the packages are missing.
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.QOR_PACKAGE_CHROMIUM || '/usr/bin/chromium';
const speedscopePage = path.join(here, 'node_modules/speedscope/dist/release/index.html');
// Each step (a page load, a trace parsed) gets a minute; more for large traces by hand.
const stepTimeout = Number(process.env.QOR_PACKAGE_BROWSER_STEP_SECONDS || 60) * 1000;

function usage(message) {
  console.error(`check_trace: ${message}`);
  process.exit(2);
}

const args = process.argv.slice(2);
let screenshots = null;
const traces = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--screenshots') screenshots = args[++i];
  else traces.push(args[i]);
}
if (traces.length === 0) usage('usage: node check_trace.mjs [--screenshots DIR] TRACE.json...');
if (!fs.existsSync(chromium)) {
  usage(`no browser at ${chromium}: install Debian's chromium (QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh)`);
}
if (!fs.existsSync(speedscopePage)) {
  usage(`speedscope is not installed in ${here}/node_modules: run npm ci there ` +
        '(QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh does)');
}
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (error) {
  usage(`puppeteer-core is not installed in ${here}/node_modules (${error.message}): run npm ci there`);
}

// The trace engine of the Performance panel, on the parsed events of one file.
async function devtoolsEngine(browser, port, text) {
  const page = await browser.newPage();
  try {
    await page.goto(`http://127.0.0.1:${port}/devtools/devtools_app.html?panel=timeline`,
                    {waitUntil: 'load', timeout: stepTimeout});
    return await page.evaluate(async (text) => {
      // The front end's own module: its path is internal to Chromium and may move with a
      // new version, in which case this import fails and so does the check.
      const Trace = await import('/devtools/models/trace/trace.js');
      const events = JSON.parse(text).traceEvents;
      const model = Trace.TraceModel.Model.createWithAllHandlers();
      await model.parse(events);
      const renderer = model.parsedTrace(0).data.Renderer;
      let kept = 0;
      const undrawn = [];
      const threads = [];
      for (const [, process] of renderer.processes) {
        for (const [, thread] of process.threads) {
          threads.push(thread.name);
          for (const entry of thread.entries || []) {
            ++kept;
            if (!renderer.entryToNode.get(entry)) undrawn.push(`${thread.name}: ${entry.name} at ${entry.ts}`);
          }
        }
      }
      return {slices: events.filter(e => e.ph === 'X').length, kept, undrawn, threads};
    }, text);
  } finally {
    await page.close();
  }
}

// The first element below the document, shadow roots included, that matches `selector`.
function findDeep(page, selector) {
  return page.evaluateHandle((selector) => {
    const walk = (node) => {
      for (const child of node.children || []) {
        if (child.matches(selector)) return child;
        const found = (child.shadowRoot && walk(child.shadowRoot)) || walk(child);
        if (found) return found;
      }
      return null;
    };
    return walk(document);
  }, selector);
}

// Waits for an element matching `selector`, one that is drawn unless `hidden`.
async function waitDeep(page, selector, hidden = false) {
  for (const start = Date.now(); Date.now() - start < stepTimeout;) {
    const element = (await findDeep(page, selector)).asElement();
    if (element && (hidden || (await element.boundingBox())?.width > 0)) return element;
    await new Promise(resolve => setTimeout(resolve, 200));
  }
  throw new Error(`DevTools: nothing matches ${selector} after ${stepTimeout / 1000} s`);
}

// The Performance panel itself, loading the file through its "Load profile" input as a user
// would (it takes .json and .json.gz); with `screenshot`, the tracks of the loaded trace.
async function devtoolsPanel(browser, port, trace, screenshot) {
  const page = await browser.newPage();
  await page.setViewport({width: 1400, height: 900});
  try {
    await page.goto(`http://127.0.0.1:${port}/devtools/devtools_app.html?panel=timeline`,
                    {waitUntil: 'load', timeout: stepTimeout});
    const input = await waitDeep(page, 'input[type=file]', true);
    await input.uploadFile(trace);
    await waitDeep(page, 'canvas[aria-label="Flame chart"]');
    if (!screenshot) return;
    // Out of the picture: the shortcuts dialog and the sidebar; then open the process's tracks.
    await new Promise(resolve => setTimeout(resolve, 2000));
    for (const label of ['Close', 'Hide sidebar']) {
      const button = (await findDeep(page, `button[aria-label="${label}"]`)).asElement();
      if (button) await button.evaluate(element => element.click());
    }
    await new Promise(resolve => setTimeout(resolve, 1000));
    const box = await (await waitDeep(page, 'canvas[aria-label="Flame chart"]')).boundingBox();
    await page.mouse.click(box.x + 12, box.y + 24);
    await new Promise(resolve => setTimeout(resolve, 1500));
    await page.screenshot({path: screenshot});
  } finally {
    await page.close();
  }
}

// The speedscope app, loading the file through its file input as a user would.
async function speedscope(browser, trace, screenshot) {
  const page = await browser.newPage();
  await page.setViewport({width: 1600, height: 900});
  const messages = [];
  page.on('console', message => messages.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', error => messages.push(`pageerror: ${error.message}`));
  try {
    await page.goto(`file://${speedscopePage}`, {waitUntil: 'load', timeout: stepTimeout});
    const input = await page.waitForSelector('input[type=file]', {timeout: stepTimeout});
    await input.uploadFile(trace);
    // Loaded when the toolbar counts the profiles ("tile 0 (1/40)"), failed on an error text.
    await page.waitForFunction(() => /\(\d+\/\d+\)/.test(document.body.innerText) ||
                                     /Something went wrong|Unrecognized format/.test(document.body.innerText),
                               {timeout: stepTimeout, polling: 100});
    const body = await page.evaluate(() => document.body.innerText);
    const profiles = body.match(/\((\d+)\/(\d+)\)/);
    if (screenshot) await page.screenshot({path: screenshot});
    return {
      profiles: profiles ? Number(profiles[2]) : 0,
      failure: profiles ? null : body.split('\n').slice(0, 3).join(' | '),
      nesting: messages.filter(m => /Tried to end|still open at end/.test(m)),
      errors: messages.filter(m => /^(error|pageerror)/.test(m)),
    };
  } finally {
    await page.close();
  }
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // Port 0: the browser picks a free one, so that parallel runs do not collide.
  args: ['--remote-debugging-port=0', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  protocolTimeout: stepTimeout * 2,
});
let failed = false;
try {
  const port = new URL(browser.wsEndpoint()).port;
  for (const trace of traces) {
    const name = path.basename(trace);
    const shot = (viewer) => screenshots ? path.join(screenshots, `${name}.${viewer}.png`) : null;
    await devtoolsPanel(browser, port, trace, shot('devtools'));
    if (trace.endsWith('.gz')) {
      console.log(`${name}: DevTools Performance panel: opened`);
      continue;  // speedscope and the engine below take plain JSON
    }
    const text = fs.readFileSync(trace, 'utf8');
    const engine = await devtoolsEngine(browser, port, text);
    const engineOk = engine.slices > 0 && engine.kept === engine.slices && engine.undrawn.length === 0;
    console.log(`${name}: DevTools Performance panel: ${engine.kept} of ${engine.slices} slices kept, ` +
                `${engine.undrawn.length} undrawn, ${engine.threads.length} tracks` +
                (engineOk ? '' : `\n  ${engine.undrawn.slice(0, 10).join('\n  ')}`));
    const threads = JSON.parse(text).traceEvents.filter(e => e.ph === 'M' && e.name === 'thread_name').length;
    const viewer = await speedscope(browser, trace, shot('speedscope'));
    const viewerOk = viewer.failure === null && viewer.profiles === threads && viewer.nesting.length === 0 &&
                     viewer.errors.length === 0;
    console.log(`${name}: speedscope: ${viewer.profiles} of ${threads} tracks, ` +
                `${viewer.nesting.length} nesting warnings, ${viewer.errors.length} errors` +
                (viewer.failure ? ` (${viewer.failure})` : '') +
                (viewerOk ? '' : `\n  ${[...viewer.nesting, ...viewer.errors].slice(0, 10).join('\n  ')}`));
    failed = failed || !engineOk || !viewerOk;
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
