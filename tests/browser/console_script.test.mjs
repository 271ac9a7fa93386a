// The home page's script in headless Chromium against the real program: "Test Print" and
// "Test Mark" show "Wait" in black, then a pass in green or a failure in red, without a reload.
// Usage: node console_script.test.mjs PATH_TO_QOR
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { chromium } from 'playwright-core';

const PROGRAM = process.argv[2];
const WAIT_MS = 15000;
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function close(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

// A loopback port on which nothing listens (it was free a moment ago).
async function unusedPort() {
  const server = net.createServer();
  const port = await listen(server);
  await close(server);
  return port;
}

// A label printer: keeps the bytes of every connection once the client has closed it.
class FakePrinter {
  constructor() {
    this.labels = [];
    this.sockets = new Set();
    this.server = net.createServer((socket) => {
      this.sockets.add(socket);
      const chunks = [];
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('end', () => {
        this.labels.push(Buffer.concat(chunks));
        socket.end();
      });
      socket.on('close', () => this.sockets.delete(socket));
    });
  }
  async start() { this.port = await listen(this.server); }
  async stop() {
    for (const socket of this.sockets) socket.destroy();
    if (this.server.listening) await close(this.server);
  }
}

// A laser server: records each request target and answers a short text.
class FakeLaser {
  constructor() {
    this.targets = [];
    this.server = http.createServer((request, response) => {
      this.targets.push(request.url);
      response.end('marked');
    });
  }
  async start() { this.port = await listen(this.server); }
  async stop() {
    this.server.closeAllConnections();
    if (this.server.listening) await close(this.server);
  }
}

// The program in a fresh folder: HOME, TMPDIR and the working folder are the test's own.
class Program {
  constructor(root, consolePort) {
    this.home = join(root, 'home');
    const temp = join(root, 'tmp');
    mkdirSync(this.home);
    mkdirSync(temp);
    this.output = '';
    this.child = spawn(PROGRAM, [], {
      cwd: root,
      env: { ...process.env, HOME: this.home, TMPDIR: temp, QOR_CONSOLE_PORT: String(consolePort) },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.child.stdout.on('data', (chunk) => { this.output += chunk; });
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
  }

  async quit() {
    this.child.stdin.end('Quit\n');
    const code = await Promise.race([this.exited, sleep(WAIT_MS).then(() => 'hung')]);
    if (code === 'hung') this.child.kill('SIGKILL');
    return code;
  }
}

function request(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {}
      : { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function waitForConsole(port, program) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    try {
      return await request(port, 'GET', '/');
    } catch (error) {
      if (Date.now() > until) throw new Error(`the console never answered:\n${program.output}`);
      await sleep(100);
    }
  }
}

// Clicks the link and gives every text and colour that "msg" took on, up to the final one.
async function click(page, id, title) {
  await page.evaluate(() => {
    const msg = document.getElementById('msg');
    window.shown = [];
    window.watch?.disconnect();
    window.watch = new MutationObserver(() => window.shown.push([msg.textContent, msg.style.color]));
    window.watch.observe(msg, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await page.click(`#${id}`);
  await page.waitForFunction((t) => /Pass$|Fail$/.test(document.getElementById('msg').textContent)
    && document.getElementById('msg').textContent.startsWith(t), title, { timeout: WAIT_MS });
  // Records the last change too: the observer runs after the text and the colour are both set.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  const shown = await page.evaluate(() => window.shown);
  const changes = shown.filter(([text, color], i) =>
    i === 0 || text !== shown[i - 1][0] || color !== shown[i - 1][1]);
  return changes;
}

test('the console script shows the outcome of the test print and the test mark', async (t) => {
  assert.ok(PROGRAM, 'usage: node console_script.test.mjs PATH_TO_QOR');
  const root = mkdtempSync(join(tmpdir(), 'qor-browser-'));
  const printer = new FakePrinter();
  const laser = new FakeLaser();
  await printer.start();
  await laser.start();
  const consolePort = await unusedPort();
  const program = new Program(root, consolePort);
  let browser;
  t.after(async () => {
    await browser?.close();
    await printer.stop();
    await laser.stop();
    const code = await program.quit();
    rmSync(root, { recursive: true, force: true });
    assert.equal(code, 0, program.output);
  });

  await waitForConsole(consolePort, program);
  // Before any click: the printer and laser server of the settings are the fakes on loopback.
  const stored = await request(consolePort, 'POST', '/settings',
    `printer_host=127.0.0.1&printer_port=${printer.port}&laser_host=127.0.0.1&laser_port=${laser.port}&machine=`);
  assert.equal(stored.status, 303, stored.body);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Exactly these flags; the pipe is how Playwright talks to the browser.
    ignoreDefaultArgs: true,
    args: [...FLAGS, `--user-data-dir=${join(root, 'profile')}`, '--remote-debugging-pipe'],
  });
  const page = await browser.newPage();
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(`http://127.0.0.1:${consolePort}/`);
  await page.evaluate(() => { window.notReloaded = true; });

  const WAIT = ['Wait', 'black'];
  assert.deepEqual(await click(page, 'test_print', 'Test Print'), [WAIT, ['Test Print Pass', 'green']]);
  assert.equal(printer.labels.length, 1);
  assert.equal(printer.labels[0].length, 1059);
  assert.deepEqual(await click(page, 'test_mark', 'Test Mark'), [WAIT, ['Test Mark Pass', 'green']]);
  assert.deepEqual(laser.targets, ['/yo?name=N/A']);

  await printer.stop();
  await laser.stop();
  assert.deepEqual(await click(page, 'test_print', 'Test Print'), [WAIT, ['Test Print Fail', 'red']]);
  assert.deepEqual(await click(page, 'test_mark', 'Test Mark'), [WAIT, ['Test Mark Fail', 'red']]);

  assert.equal(await page.evaluate(() => window.notReloaded), true);
  assert.equal(loads, 1);
});
