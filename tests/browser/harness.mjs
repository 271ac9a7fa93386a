// What the browser tests share: the real program in a fresh folder, a fake label printer and
// laser server on loopback, plain requests to the console and Chromium with its fixed flags.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const WAIT_MS = 15000;
export const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function listen(server, address = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, address, () => resolve(server.address().port));
  });
}

export function close(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

// A loopback port on which nothing listens (it was free a moment ago).
export async function unusedPort() {
  const server = net.createServer();
  const port = await listen(server);
  await close(server);
  return port;
}

// A label printer: keeps the bytes of every connection once the client has closed it.
export class FakePrinter {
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
export class FakeLaser {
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
export class Program {
  constructor(program, root, consolePort) {
    this.home = join(root, 'home');
    const temp = join(root, 'tmp');
    mkdirSync(this.home);
    mkdirSync(temp);
    this.output = '';
    this.child = spawn(program, [], {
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

export function request(port, method, path, body) {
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

export async function waitForConsole(port, program) {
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

// Headless Chromium with a fresh profile in the folder.
export function launchBrowser(root) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Exactly these flags; the pipe is how Playwright talks to the browser.
    ignoreDefaultArgs: true,
    args: [...FLAGS, `--user-data-dir=${join(root, 'profile')}`, '--remote-debugging-pipe'],
  });
}
