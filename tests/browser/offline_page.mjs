// What the browser checks of the HTML pages share: headless Chromium launched with the
// network refused, a page opened from disk until it says it is drawn, and the tally of checks.
//
//   const {check, failures} = tally();
//   const browser = await launchBrowser('check_page');         // exits 2 without a browser
//   const opened = await openOffline(browser, 'page.html');    // {tab, state, readyMs, refused, messages}
//
// QOR_PACKAGE_CHROMIUM names the browser (/usr/bin/chromium), QOR_PACKAGE_BROWSER_STEP_SECONDS
// the time each step may take (30).
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.QOR_PACKAGE_CHROMIUM || '/usr/bin/chromium';
export const stepTimeout = Number(process.env.QOR_PACKAGE_BROWSER_STEP_SECONDS || 30) * 1000;

// Says what is wrong and exits 2: the check cannot run.
export function usage(tool, message) {
  console.error(`${tool}: ${message}`);
  process.exit(2);
}

// check(ok, what) prints the outcome and keeps the failures.
export function tally() {
  const failures = [];
  const check = (ok, what) => {
    console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
    if (!ok) failures.push(what);
  };
  return {check, failures};
}

export async function launchBrowser(tool) {
  if (!fs.existsSync(chromium)) {
    usage(tool, `no browser at ${chromium}: install Debian's chromium (QOR_PACKAGE_SETUP_BROWSER=1 bash scripts/setup.sh)`);
  }
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch (error) {
    usage(tool, `puppeteer-core is not installed in ${here}/node_modules (${error.message}): run npm ci there`);
  }
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    protocolTimeout: stepTimeout * 2,
  });
}

// Opens `page` from disk in a new tab of 1400 x 1000 pixels, every request but the page's own
// refused (and listed in `refused`), console errors and page errors listed in `messages`, and
// waits until it sets document.body.dataset.ready (`state`), `readyMs` after navigating.
export async function openOffline(browser, page) {
  const tab = await browser.newPage();
  await tab.setViewport({width: 1400, height: 1000});
  const url = pathToFileURL(path.resolve(page)).href;
  const refused = [];
  const messages = [];
  await tab.setRequestInterception(true);
  tab.on('request', (request) => {
    if (request.url() === url) {
      request.continue();
    } else {
      refused.push(request.url().slice(0, 120));
      request.abort('blockedbyclient');
    }
  });
  tab.on('console', (message) => {
    if (message.type() === 'error') messages.push(`console error: ${message.text()}`);
  });
  tab.on('pageerror', (error) => messages.push(`page error: ${error.message}`));
  const start = Date.now();
  await tab.goto(url, {waitUntil: 'load', timeout: stepTimeout});
  await tab.waitForFunction(() => document.body.dataset.ready, {timeout: stepTimeout, polling: 50});
  const readyMs = Date.now() - start;
  const state = await tab.evaluate(() => document.body.dataset.ready);
  return {tab, state, readyMs, refused, messages};
}
