import puppeteer from 'puppeteer-core';
const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage']});
const tab = await browser.newPage();
await tab.setViewport({width: 1400, height: 1000});
for (let i = 0; i < 2; ++i) {
const t0 = Date.now();
await tab.goto('file://' + process.argv[2], {waitUntil: 'load'});
await tab.waitForFunction(() => document.body.dataset.ready, {polling: 20});
console.log('ready', Date.now() - t0, await tab.evaluate(() => JSON.stringify(performance.getEntriesByType('mark').map(m => [m.name, Math.round(m.startTime)]))));
}
await browser.close();
