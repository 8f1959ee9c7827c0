// The page's activity section in the states a user meets, each made real
// (files on the NAS, the emulator's fault and quota controls) and checked
// by what the page shows: names left out, the service not answering, a
// conflict kept as both versions and its dismissal, the drive full and
// "Try again now". Run by page_test.js in its round, with its daemon
// running and everything synchronised; the scene is left as it found it
// (faults cleared, quota back).
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');

// An emulator control request; throws unless it was taken.
async function control(s, what, params) {
  const url = s.emu + '/_emu/' + what + '?' + new URLSearchParams(params || {}).toString();
  const res = await fetch(url, { method: 'POST' });
  if (res.status !== 200) throw new Error('emulator ' + what + ': ' + res.status + ' ' + await res.text());
}

function lineText(page) {
  return page.locator('#activity-line-text').innerText();
}

// The status line once it holds the words (a lasting state of the daemon).
async function waitForLine(page, re, timeoutMs) {
  await page.locator('#activity-line-text', { hasText: re }).waitFor({ timeout: timeoutMs });
  return lineText(page);
}

// Screenshots at a desktop's and a phone's width.
async function shotBoth(page, h, name) {
  await h.shot(page, name + '-desktop');
  const vp = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await h.shot(page, name + '-phone');
  await page.setViewportSize(vp);
}

async function leftOutNames(s, page, h) {
  // Names the drive refuses and a system file (page_test.js puts them in
  // the folder before the daemon starts): left alone and said so, also
  // while nothing else is to do.
  const notAllowed = page.locator('#left-out li.left-group', { hasText: 'Name not allowed on the cloud drive' });
  await notAllowed.locator('.path', { hasText: 'a<b.txt' }).waitFor({ timeout: 60000 });
  const system = page.locator('#left-out li.left-group', { hasText: 'never synchronised' });
  await system.locator('.path', { hasText: 'Thumbs.db' }).waitFor({ timeout: 60000 });
  // The whole path, folder included.
  assert.strictEqual(await system.locator('.path', { hasText: 'Thumbs.db' }).first().getAttribute('title'),
    '/Shared/Thumbs.db');
  await page.locator('#left-out-none').waitFor({ state: 'hidden' });
  // Never "everything is up to date" alone while items are left out.
  const line = await waitForLine(page, /left out/, 60000);
  assert.doesNotMatch(line, /^Idle/);
  assert.ok(!fs.existsSync(path.join(s.drive, 'disk', 'a<b.txt')), 'a refused name went to the drive');
  await shotBoth(page, h, '10-left-out');
}

async function serviceStoppedThenConflict(s, page, h) {
  // Every request of the service fails: the next look at the drive says so.
  await control(s, 'fault', { name: 'burst', value: '503' });
  // Meanwhile the same new name on both sides, different content: the NAS
  // one cannot go up while the service is down.
  h.writeFile(path.join(s.local, 'plan.txt'), 'the NAS version\n', s.pw);
  const line = await waitForLine(page, /Cannot reach the cloud drive/, 120000);
  assert.match(line, /retrying at \d{1,2}:\d{2}/);
  // The error code only in the details line.
  assert.doesNotMatch(line, /-?503|error/i);
  assert.match(await page.locator('#activity-line-detail').innerText(), /^Details: error -\d+/);
  await shotBoth(page, h, '11-service-stopped');
  h.writeFile(path.join(s.drive, 'disk', 'plan.txt'), 'the drive version, longer\n');
  await control(s, 'clear_faults');

  // The service is back: both versions are kept, and the page names both.
  await waitForLine(page, /^(?!Cannot reach)/, 120000);
  const conflict = page.locator('#conflicts li.conflict', { hasText: 'plan.txt' });
  await conflict.waitFor({ timeout: 120000 });
  const text = await conflict.innerText();
  assert.match(text, /plan\.txt/);
  assert.match(text, /plan\(1\)\.txt/);
  assert.match(text, /At the original name: the version of the cloud drive/);
  assert.match(await lineText(page), /Both versions of 1 file were kept/);
  await page.locator('#journal li.journal-kept_both', { hasText: 'plan.txt' }).waitFor({ timeout: 30000 });
  await shotBoth(page, h, '12-conflict');
  await conflict.getByRole('button', { name: /Dismiss/ }).click();
  await page.locator('#conflicts-block').waitFor({ state: 'hidden', timeout: 30000 });
  assert.strictEqual(await page.locator('#conflicts li').count(), 0);
}

async function driveFullThenRetry(s, page, h) {
  // A drive with no room left: uploads are refused and the page says what
  // to do; the file waits, held back.
  await control(s, 'quota', { total: '1' });
  h.writeFile(path.join(s.local, 'Shared', 'scan.pdf'), Buffer.alloc(64 * 1024, 7), s.pw);
  const line = await waitForLine(page, /The cloud drive is full/, 120000);
  assert.match(line, /free space on the drive or raise its quota; \d+ files? waits?\./);
  assert.doesNotMatch(line, /-28/);
  const held = page.locator('#held li.held', { hasText: 'scan.pdf' });
  await held.waitFor({ timeout: 30000 });
  assert.match(await held.innerText(), /The cloud drive is full/);
  assert.match(await held.innerText(), /Next try at \d{1,2}:\d{2}/);
  await shotBoth(page, h, '13-drive-full');

  // Room again, and the user does not wait for the next try.
  await control(s, 'quota', { total: String(2 ** 40) });
  await page.click('#retry-now');
  await h.waitFor('the file on the drive after Try again now', () =>
    fs.existsSync(path.join(s.drive, 'disk', 'Shared', 'scan.pdf')), 60000);
  await page.locator('#held-block').waitFor({ state: 'hidden', timeout: 60000 });
  await page.locator('#journal li.journal-uploaded', { hasText: 'scan.pdf' }).waitFor({ timeout: 30000 });
}

// The live region repeats the status line, and only that.
async function announcements(page) {
  const live = await page.locator('#activity-live').innerText();
  const line = await lineText(page);
  assert.ok(live === line || /again now/.test(live), 'live region: ' + live + ' / line: ' + line);
}

// The daemon again, looking at the drive every few seconds (it looks every
// ten minutes after a complete merge otherwise), so that what the service
// does shows within a test's patience.
async function restartLookingOften(s, h) {
  const ctl = path.join(s.app, 'bin', 'cirradctl');
  h.run(ctl, ['stopall'], { env: s.env });
  await h.waitFor('the daemon to stop', () => h.daemonPid(s) === 0, 30000);
  h.run(ctl, ['startall'], { env: Object.assign({}, s.env, { CIRRAD_REMOTE_CHECK_SECONDS: '3' }) });
  await h.waitFor('the daemon to start', () => h.daemonPid(s) !== 0, 30000);
}

async function activityStates(s, page, h) {
  await leftOutNames(s, page, h);
  await restartLookingOften(s, h);
  await serviceStoppedThenConflict(s, page, h);
  await driveFullThenRetry(s, page, h);
  await announcements(page);
}

module.exports = { activityStates, shotBoth, waitForLine };
