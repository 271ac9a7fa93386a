// Pages of other sites change nothing through the browser: their forms to the console's
// settings and job routes and their requests to the test routes are refused, while the
// console's own pages, the tray's job form and the script's test links are served.
// Usage: node cross_site.test.mjs PATH_TO_QOR [own-network]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  FakeLaser, FakePrinter, Program, WAIT_MS, close, launchBrowser, listen, request, sleep,
  unusedPort, waitForConsole,
} from './harness.mjs';

const PROGRAM = process.argv[2];
const OWN_NETWORK = process.argv[3] === 'own-network';
// Another site: a second loopback address, which Chromium treats as a site of its own.
const FOREIGN_ADDRESS = '127.0.0.2';
// The console's address on the network, as another computer reaches it.
const NETWORK_ADDRESS = '192.0.2.10';

// A page of another site: a settings form and a job form posting to the console, and images
// whose addresses are the test routes.
class ForeignSite {
  constructor(consoleUrl) {
    const hidden = (fields) => Object.entries(fields)
      .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`).join('');
    const settings = { printer_host: '203.0.113.9', printer_port: 9100, laser_host: '203.0.113.9',
      laser_port: 4242, machine: 'taken' };
    const job = { jid: 1, job: 'forged', part: 'P', qty: 1, start: 's', stop: 't', checksum: 'c',
      chip: 'x', vendor: 'v', part_type: 'p', date: 'd', lot: 'l', user: 'u', machine: 'm' };
    this.pages = {
      '/forms': `<form id="settings" method="post" action="${consoleUrl}/settings">${hidden(settings)}`
        + '<button>settings</button></form>'
        + `<form id="job" method="post" action="${consoleUrl}/job">${hidden(job)}`
        + '<button>job</button></form>',
      '/images': `<img src="${consoleUrl}/test_print"><img src="${consoleUrl}/test_mark">`,
    };
    this.server = http.createServer((req, response) => {
      response.setHeader('Content-Type', 'text/html; charset=utf-8');
      response.end(this.pages[req.url] ?? '');
    });
  }
  async start() {
    this.port = await listen(this.server, FOREIGN_ADDRESS);
    this.origin = `http://${FOREIGN_ADDRESS}:${this.port}`;
  }
  async stop() {
    this.server.closeAllConnections();
    if (this.server.listening) await close(this.server);
  }
}

// The program with the fakes, a foreign site posting to `consoleHost` and a browser.
async function start(t, consoleHost) {
  const root = mkdtempSync(join(tmpdir(), 'qor-browser-'));
  const printer = new FakePrinter();
  const laser = new FakeLaser();
  await printer.start();
  await laser.start();
  const port = await unusedPort();
  const program = new Program(PROGRAM, root, port);
  const consoleUrl = `http://${consoleHost}:${port}`;
  const foreign = new ForeignSite(consoleUrl);
  await foreign.start();
  const world = { printer, laser, port, program, consoleUrl, foreign };
  t.after(async () => {
    await world.browser?.close();
    await foreign.stop();
    await printer.stop();
    await laser.stop();
    const code = await program.quit();
    rmSync(root, { recursive: true, force: true });
    assert.equal(code, 0, program.output);
  });
  await waitForConsole(port, program);
  world.browser = await launchBrowser(root);
  world.page = await world.browser.newPage();
  return world;
}

// Runs the action and gives the request it made to the path, the headers Chromium sent with it
// and the status it was answered with.
async function requestTo(page, path, action) {
  const [sent] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === path, { timeout: WAIT_MS }),
    action(),
  ]);
  const response = await sent.response();
  assert.ok(response, `${sent.url()}: ${sent.failure()?.errorText}`);
  const headers = await sent.allHeaders();
  return { status: response.status(), origin: headers.origin, site: headers['sec-fetch-site'] };
}

async function waitFor(condition, what) {
  const until = Date.now() + WAIT_MS;
  while (!condition()) {
    if (Date.now() > until) assert.fail(`never came: ${what()}`);
    await sleep(50);
  }
}

async function waitForOutput(program, text) {
  await waitFor(() => program.output.includes(text), () => `${text}\n${program.output}`);
}

async function waitForLabels(printer, count) {
  await waitFor(() => printer.labels.length >= count, () => `${count} labels`);
  assert.equal(printer.labels.length, count);
}

// The settings form as the console shows it, filled and submitted in the page.
async function postSettings(page, consoleUrl, fields) {
  await page.goto(`${consoleUrl}/settings`);
  for (const [name, value] of Object.entries(fields)) {
    await page.fill(`input[name="${name}"]`, String(value));
  }
  return requestTo(page, '/settings', () => page.click('input[type="submit"]'));
}

// The console's pages that show what is stored: the settings and the job list.
async function storedPages(port) {
  const settings = await request(port, 'GET', '/settings');
  const home = await request(port, 'GET', '/');
  return [settings.body, home.body.replace(/<div>built at: [^<]*<\/div>/, '')];
}

async function clickTest(page, id, shown) {
  await page.click(`#${id}`);
  await page.waitForFunction((text) => document.getElementById('msg').textContent === text,
    shown, { timeout: WAIT_MS });
}

test('the console at localhost serves its own pages and refuses another site\'s', async (t) => {
  assert.ok(PROGRAM, 'usage: node cross_site.test.mjs PATH_TO_QOR [own-network]');
  const { printer, laser, port, program, consoleUrl, foreign, page } = await start(t, 'localhost');

  // The console's own settings form, as the operator submits it.
  const own = await postSettings(page, consoleUrl, {
    printer_host: '127.0.0.1', printer_port: printer.port, laser_host: '127.0.0.1',
    laser_port: laser.port, machine: 'line-7',
  });
  assert.deepEqual(own, { status: 303, origin: consoleUrl, site: 'same-origin' });
  // The answer came; the page it leads to may still be loading.
  await page.waitForURL(`${consoleUrl}/`, { timeout: WAIT_MS });
  assert.match(await page.content(), /line-7/);

  // The home page's test links.
  await clickTest(page, 'test_print', 'Test Print Pass');
  await clickTest(page, 'test_mark', 'Test Mark Pass');
  await waitForLabels(printer, 1);
  assert.equal(printer.labels[0].length, 1059);
  assert.deepEqual(laser.targets, ['/yo?name=N/A']);

  // The job form as the tray opens it.
  await page.goto(`${consoleUrl}/job?jid=42&job=WO-1001&part=P-77&qty=5990&start=a&stop=b`
    + '&checksum=C0FFEE&chip=CHIP-9&vendor=V&part_type=sensor&date=d&lot=&user=&machine=line-7');
  const printed = await requestTo(page, '/job', () => page.click('input[type="submit"]'));
  assert.deepEqual(printed, { status: 200, origin: consoleUrl, site: 'same-origin' });
  await page.waitForURL(`${consoleUrl}/job`, { timeout: WAIT_MS });
  assert.match(await page.content(), /job: 1 - Printed!/);
  await waitForLabels(printer, 2);
  assert.match(printer.labels[1].toString(), /WO-1001/);

  // Another site's page: its forms and its images of the test routes are refused.
  const before = await storedPages(port);
  await page.goto(`${foreign.origin}/forms`);
  const refusedSettings = await requestTo(page, '/settings', () => page.click('#settings button'));
  assert.deepEqual(refusedSettings, { status: 403, origin: foreign.origin, site: 'cross-site' });
  await page.goto(`${foreign.origin}/forms`);
  const refusedJob = await requestTo(page, '/job', () => page.click('#job button'));
  assert.deepEqual(refusedJob, { status: 403, origin: foreign.origin, site: 'cross-site' });
  // An image carries no origin, but Chromium tells localhost the site. The browser keeps the
  // refusal's page from the image, so the console's log tells of it.
  await page.goto(`${foreign.origin}/images`);
  for (const route of ['test_print', 'test_mark']) {
    await waitForOutput(program,
      `console warning: route ${route} refused a request from another site.`);
  }

  assert.deepEqual(await storedPages(port), before);
  assert.equal(printer.labels.length, 2);
  assert.deepEqual(laser.targets, ['/yo?name=N/A']);
});

test('the console at its network address refuses another site\'s form by its origin',
  { skip: !OWN_NETWORK && 'needs a network namespace of its own' }, async (t) => {
    // Only in a network of the test's own, never on the machine's.
    execFileSync('ip', ['addr', 'add', `${NETWORK_ADDRESS}/32`, 'dev', 'lo']);
    const { printer, laser, port, consoleUrl, foreign, page } = await start(t, NETWORK_ADDRESS);

    // Another computer's browser uses the console's own form; Chromium sends only the origin.
    const own = await postSettings(page, consoleUrl, {
      printer_host: '127.0.0.1', printer_port: printer.port, laser_host: '127.0.0.1',
      laser_port: laser.port, machine: 'line-7',
    });
    assert.deepEqual(own, { status: 303, origin: consoleUrl, site: undefined });

    const before = await storedPages(port);
    await page.goto(`${foreign.origin}/forms`);
    const refused = await requestTo(page, '/settings', () => page.click('#settings button'));
    assert.deepEqual(refused, { status: 403, origin: foreign.origin, site: undefined });
    await page.goto(`${foreign.origin}/forms`);
    const refusedJob = await requestTo(page, '/job', () => page.click('#job button'));
    assert.deepEqual(refusedJob, { status: 403, origin: foreign.origin, site: undefined });
    assert.deepEqual(await storedPages(port), before);
    assert.equal(printer.labels.length, 0);

    // An image carries neither header, so nothing tells it from a plain client: served.
    const [print] = await Promise.all([
      requestTo(page, '/test_print', async () => {}),
      page.goto(`${foreign.origin}/images`),
    ]);
    assert.deepEqual([print.origin, print.site], [undefined, undefined]);
    assert.notEqual(print.status, 403);
    await waitForLabels(printer, 1);
    assert.equal(printer.labels[0].length, 1059);
  });
