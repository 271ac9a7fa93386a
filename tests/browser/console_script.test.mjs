// The home page's script in headless Chromium against the real program: "Test Print" and
// "Test Mark" show "Wait" in black, then a pass in green or a failure in red, without a reload.
// Usage: node console_script.test.mjs PATH_TO_QOR
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  FakeLaser, FakePrinter, Program, WAIT_MS, launchBrowser, request, unusedPort, waitForConsole,
} from './harness.mjs';

const PROGRAM = process.argv[2];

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
  const program = new Program(PROGRAM, root, consolePort);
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

  browser = await launchBrowser(root);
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
