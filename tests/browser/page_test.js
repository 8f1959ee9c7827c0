// The app's web page in a real browser (Debian's Chromium, driven through
// playwright-core), against the real parts: lighttpd serving the page and
// running the CGI, the CGI acting for a throw-away NAS user, that user's
// daemon, and the emulator of the cloud drive service.
//
// One user's round: a blocked sign-in window, sign in through the service's
// pop-up, choose the folder among the NAS's shares, leave a folder out in
// the picker that lists both sides, read the first synchronisation's plan
// and confirm it, the administrator's table of three users, watch the board
// while files go up and a conflict is reported, pause and resume, turn
// synchronisation off from the keyboard, the dark colours' contrast, a
// sign-in the drive withdrew, sign out. Screenshots of each state, at a
// desktop's and a phone's width, go to BUILD/browser-artifacts/.
//
// Needs root (it makes a Unix user). Exit status: 0 passed, 1 failed,
// 77 skipped (not root, no browser, or its npm packages not installed).
'use strict';

const assert = require('assert');
const { spawn, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const activity = require('./activity_states');

const BUILD = process.env.CIRRAD_BUILD_DIR;
const SOURCE = process.env.CIRRAD_SOURCE_DIR || path.resolve(__dirname, '../..');
const CHROMIUM = process.env.CIRRAD_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(BUILD || '.', 'browser-artifacts');
const SKIP = 77;
// A folder name that reads differently when taken as HTML (the engine
// leaves out names with < and >, so none can carry a tag).
const MARKUP_NAME = 'R&amp;D "plans" & \'ideas\'';

let playwright;
try {
  playwright = require('playwright-core');
} catch (e) {
  // Without its npm packages the test cannot run at all: it says why and
  // is counted as skipped, not failed.
  console.error('skipped: playwright-core is missing: run "npm ci" in tests/browser (scripts/install-deps.sh does)');
  process.exit(SKIP);
}

// ---- processes and files ---------------------------------------------------

const children = [];

function start(cmd, args, opts) {
  const log = fs.openSync(opts.log, 'a');
  const child = spawn(cmd, args, {
    env: opts.env,
    stdio: ['ignore', log, log],
  });
  children.push(child);
  return child;
}

function run(cmd, args, opts) {
  const r = spawnSync(cmd, args, Object.assign({ encoding: 'utf8' }, opts || {}));
  if (r.status !== 0) {
    throw new Error(cmd + ' ' + args.join(' ') + ' failed (' + r.status + '): ' + r.stderr);
  }
  return r.stdout;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

function connects(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

function writeFile(p, content, owner) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  if (owner) fs.chownSync(p, owner.uid, owner.gid);
}

// ---- the scene -------------------------------------------------------------

async function setUp() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'cirrad-browser-'));
  fs.chmodSync(root, 0o755);
  const s = { root: root, app: path.join(root, 'app'), drive: path.join(root, 'drive') };
  s.log = path.join(root, 'log');
  fs.mkdirSync(s.log);

  // The app as a NAS would have it installed.
  run('cmake', ['--install', BUILD, '--prefix', s.app]);
  s.env = Object.assign({}, process.env, {
    CIRRAD_APP_ROOT: s.app,
    CIRRAD_PLATFORM_ROOT: path.join(root, 'platform'),
    CIRRAD_VOLUME_ROOT: path.join(root, 'volumes'),
    CIRRAD_CRON_DIR: path.join(root, 'cron.d'),
  });
  for (const d of [s.env.CIRRAD_PLATFORM_ROOT, s.env.CIRRAD_CRON_DIR, path.join(root, 'home')]) {
    fs.mkdirSync(d, { recursive: true, mode: 0o755 });
  }
  // The home folders are a share of the NAS, as the app registers the
  // synchronised folder's share.
  fs.writeFileSync(path.join(s.env.CIRRAD_PLATFORM_ROOT, 'shares.json'),
    JSON.stringify({ shares: [{ name: 'Home', path: path.join(root, 'home') }] }));
  const staging = path.join(s.env.CIRRAD_VOLUME_ROOT, 'volume1', '.@tmp');
  fs.mkdirSync(staging, { recursive: true });
  fs.chmodSync(staging, 0o1777);

  // The service, sending the browser back to the CGI's login callback.
  s.webPort = await freePort();
  const clientId = crypto.randomBytes(16).toString('hex');
  const secret = crypto.randomBytes(16).toString('hex');
  const redirect = 'http://127.0.0.1:' + s.webPort + '/cgi-bin/cirrad.cgi?act=login';
  const portFile = path.join(root, 'emu.port');
  start(path.join(BUILD, 'tools', 'cirrad_emu'),
    ['--data', s.drive, '--port', '0', '--port-file', portFile, '--client-id', clientId,
      '--client-secret', secret, '--redirect-url', redirect],
    { env: process.env, log: path.join(s.log, 'emulator.log') });
  const emuPort = await waitFor('the emulator', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 60000);
  s.emu = 'http://127.0.0.1:' + emuPort;
  fs.mkdirSync(path.join(s.app, 'etc'), { recursive: true });
  fs.writeFileSync(path.join(s.app, 'etc', 'service.json'), JSON.stringify({
    oauth_url: s.emu, api_url: s.emu, web_url: s.emu, redirect_url: redirect, client_id: clientId,
  }));
  fs.chmodSync(path.join(s.app, 'etc', 'service.json'), 0o644);
  fs.writeFileSync(path.join(s.app, 'etc', 'service_secret.json'), JSON.stringify({ client_secret: secret }), { mode: 0o600 });

  // A NAS user with files in the default synchronised folder: one to go up,
  // a larger one that goes up slowly (for the progress bar) and a name that
  // is a folder on the drive (a conflict). The drive has a file to come
  // down and a folder the user leaves out.
  s.user = 'cirbrw' + process.pid;
  s.home = path.join(root, 'home', s.user);
  // The back end takes members of "administrators" for the NAS's
  // administrators; the group is made when the machine has none.
  spawnSync('groupadd', ['-f', 'administrators'], { stdio: 'ignore' });
  s.users = [];
  await addUser(s, s.user, s.home, ['-G', 'administrators']);
  const pw = { uid: Number(run('id', ['-u', s.user]).trim()), gid: Number(run('id', ['-g', s.user]).trim()) };
  const local = path.join(s.home, 'cirrad');
  for (const d of [s.home, local, path.join(local, 'Shared')]) {
    fs.mkdirSync(d, { recursive: true });
    fs.chownSync(d, pw.uid, pw.gid);
  }
  writeFile(path.join(local, 'from-nas.txt'), 'hello from the NAS\n', pw);
  writeFile(path.join(local, 'Shared', 'notes.txt'), 'shared notes\n', pw);
  writeFile(path.join(local, 'clash'), 'a file here, a folder there\n', pw);
  writeFile(path.join(local, 'big.bin'), crypto.randomBytes(6 * 1024 * 1024), pw);
  // Long names in a folder, for the first synchronisation's totals.
  for (let i = 1; i <= 3; i++) {
    writeFile(path.join(local, 'Videos', 'Summer holiday 2026', 'holiday-video-with-a-long-name-' + i + '.mp4'),
      crypto.randomBytes(1024 * 1024), pw);
  }
  for (const d of [path.join(local, 'Videos'), path.join(local, 'Videos', 'Summer holiday 2026')]) {
    fs.chownSync(d, pw.uid, pw.gid);
  }
  // Names the daemon leaves alone: one the drive refuses, a system file.
  writeFile(path.join(local, 'a<b.txt'), 'angle brackets\n', pw);
  writeFile(path.join(local, 'Shared', 'Thumbs.db'), 'thumbnails\n', pw);
  s.local = local;
  s.pw = pw;
  // The failed-upload log sits at /home/USER/.cirrad/error.log (the place the
  // NAS's /home gives every user); one from an earlier run of the daemon.
  s.nasHome = path.join('/home', s.user);
  assert.ok(!fs.existsSync(s.nasHome), s.nasHome + ' exists already');
  s.nasHomeMade = true;
  for (const d of [s.nasHome, path.join(s.nasHome, '.cirrad')]) {
    fs.mkdirSync(d);
    fs.chownSync(d, pw.uid, pw.gid);
  }
  writeFile(path.join(s.nasHome, '.cirrad', 'error.log'),
    'upload /Shared/report.pdf failed\nupload /Photos/R&amp;D <draft>.jpg failed\n', pw);
  writeFile(path.join(s.drive, 'disk', 'from-drive.txt'), 'hello from the drive\n');
  writeFile(path.join(s.drive, 'disk', 'clash', 'inside.txt'), 'in the drive folder\n');
  writeFile(path.join(s.drive, 'disk', 'Private', 'secret.txt'), 'stays on the drive\n');
  writeFile(path.join(s.drive, 'disk', MARKUP_NAME, 'x.txt'), 'a name with character references\n');

  // The web server, as the NAS runs it, and a web session of the user.
  start('bash', [path.join(SOURCE, 'scripts', 'run-web.sh'), '--port', String(s.webPort),
    '--app-root', s.app, '--state-dir', path.join(root, 'web')],
  { env: s.env, log: path.join(s.log, 'lighttpd.log') });
  await waitFor('lighttpd', () => connects(s.webPort), 60000);
  s.sid = run(path.join(s.app, 'bin', 'cirrad_adminlogin'), ['--no-password', s.user], { env: s.env }).trim();
  assert.match(s.sid, /^[A-Za-z0-9]+$/);
  s.base = 'http://127.0.0.1:' + s.webPort + '/';

  // Two more users with synchronisation on (not signed in to the drive),
  // for the administrator's table, set up through the CGI as their pages
  // would.
  s.others = [];
  for (const n of ['a', 'b']) {
    const name = 'cirbr' + n + process.pid;
    const home = path.join(root, 'home', name);
    await addUser(s, name, home, []);
    const owner = { uid: Number(run('id', ['-u', name]).trim()), gid: Number(run('id', ['-g', name]).trim()) };
    fs.mkdirSync(home);
    fs.chownSync(home, owner.uid, owner.gid);
    const sid = run(path.join(s.app, 'bin', 'cirrad_adminlogin'), ['--no-password', name], { env: s.env }).trim();
    const conf = { local_root: path.join(home, 'cirrad'), size_limit: 0, upload_limit: 0, download_limit: 0,
      upload: true, download: true, delete_remote: false, delete_local: false,
      filter_extname: [], user_def_extname: [], filter_path: [] };
    const answer = await cgiAct(s, sid, 'set_conf', { conf: JSON.stringify(conf) });
    assert.strictEqual(answer.success, true, name + ': ' + JSON.stringify(answer));
    s.others.push(name);
  }
  return s;
}

async function addUser(s, name, home, extra) {
  // useradd refuses while another test holds the user database's lock.
  for (let i = 0; ; i++) {
    const r = spawnSync('useradd', ['-M', '-N', '-g', 'nogroup'].concat(extra,
      ['-d', home, '-s', '/usr/sbin/nologin', name]), { encoding: 'utf8' });
    if (r.status === 0) break;
    if (i >= 40) throw new Error('useradd failed (' + r.status + '): ' + r.stderr);
    await sleep(250);
  }
  s.users.push(name);
}

// One action of the CGI as a script sends it (no Origin header).
async function cgiAct(s, sid, act, params) {
  const body = new URLSearchParams(Object.assign({ sid: sid, act: act }, params || {}));
  const res = await fetch(s.base + 'cgi-bin/cirrad.cgi', { method: 'POST', body: body });
  return JSON.parse(await res.text());
}

// Withdraws every token of the user's stored sign-in at the service.
async function revokeTokens(s) {
  for (const f of ['auth.json', 'access_token.json']) {
    const p = path.join(s.home, '.cirrad', f);
    if (!fs.existsSync(p)) continue;
    const rec = JSON.parse(fs.readFileSync(p, 'utf8'));
    for (const key of ['access_token', 'refresh_token']) {
      if (typeof rec[key] !== 'string') continue;
      const res = await fetch(s.emu + '/_emu/revoke?token=' + encodeURIComponent(rec[key]), { method: 'POST' });
      assert.strictEqual(res.status, 200);
    }
  }
}

// The user's daemon, by its pid file, or 0.
function daemonPid(s) {
  try {
    const pid = Number(fs.readFileSync(path.join(s.home, '.cirrad', 'pid'), 'utf8').trim());
    if (pid > 0) {
      process.kill(pid, 0);
      return pid;
    }
  } catch (e) {
    // no file, or no such process
  }
  return 0;
}

function tearDown(s) {
  if (!s) return;
  spawnSync(path.join(s.app, 'bin', 'cirradctl'), ['stopall'], { env: s.env, stdio: 'ignore' });
  // A daemon the round left running (it failed half-way).
  const pid = s.home ? daemonPid(s) : 0;
  if (pid) process.kill(pid, 'SIGTERM');
  for (const c of children) {
    if (c.exitCode === null) c.kill('SIGTERM');
  }
  for (const name of s.users || []) {
    for (let i = 0; i < 40; i++) {
      if (spawnSync('userdel', [name], { stdio: 'ignore' }).status === 0) break;
      spawnSync('sleep', ['0.25']);
    }
  }
  if (s.nasHomeMade) fs.rmSync(s.nasHome, { recursive: true, force: true });
  if (!process.env.CIRRAD_KEEP) fs.rmSync(s.root, { recursive: true, force: true });
  else console.log('kept ' + s.root);
}

// ---- the browser -----------------------------------------------------------

const WIDTHS = [['desktop', 1280, 800], ['phone', 390, 844]];

// The page taken whole, at a desktop's and at a phone's width; making the
// viewport as tall as the page keeps the sticky bars where a reader sees
// them. A dialog is taken at the screen's height, where it is shown.
async function shot(page, name, opts) {
  const vp = page.viewportSize();
  for (const [kind, width, height] of WIDTHS) {
    await page.setViewportSize({ width: width, height: height });
    if (!(opts && opts.screen)) {
      const h = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.setViewportSize({ width: width, height: Math.max(h, height) });
    }
    await page.screenshot({ path: path.join(ARTIFACTS, name + '-' + kind + '.png') });
  }
  await page.setViewportSize(vp);
}

// WCAG contrast of every enabled filled button: its text on its fill.
async function buttonContrasts(page) {
  return page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const out = [];
    for (const b of document.querySelectorAll('.btn-primary, .btn-danger')) {
      if (b.disabled) continue;
      const st = getComputedStyle(b);
      const a = lum(rgb(st.color));
      const c = lum(rgb(st.backgroundColor));
      out.push({ id: b.id, ratio: (Math.max(a, c) + 0.05) / (Math.min(a, c) + 0.05) });
    }
    return out;
  });
}

async function boardText(page) {
  return page.locator('#board').innerText();
}

// A toast and a running transfer are gone again after some seconds, which
// a busy machine may spend before the test looks. The page itself notes
// each one the moment it appears (window.seen[name] = true), and the test
// waits for that note, which stays.
async function noteWhenShown(page, name, selector, text) {
  await page.evaluate(([name, selector, text]) => {
    window.seen = window.seen || {};
    const check = () => {
      for (const el of document.querySelectorAll(selector)) {
        if (!el.closest('[hidden]') && el.textContent.includes(text)) window.seen[name] = true;
      }
    };
    new MutationObserver(check).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
    check();
  }, [name, selector, text]);
}

async function waitShown(page, name, timeoutMs) {
  await page.waitForFunction((n) => window.seen && window.seen[n] === true, name,
    { timeout: timeoutMs });
}

async function signInThroughPopUp(page) {
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#signin-button')]);
  await popup.waitForURL(/\/authorize\?/);
  await popup.locator('button[value="allow"]').waitFor();
  await popup.screenshot({ path: path.join(ARTIFACTS, '02-consent-pop-up.png') });
  await Promise.all([popup.waitForEvent('close', { timeout: 60000 }), popup.click('button[value="allow"]')]);
  await page.locator('#view-app').waitFor({ state: 'visible', timeout: 60000 });
}

const helpers = { shot, waitFor, writeFile, run, daemonPid };

async function round(s, browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push('uncaught: ' + e.message));
  page.on('dialog', (d) => {
    problems.push('dialog: ' + d.message());
    d.dismiss();
  });

  // The page carries a strict policy: no inline script or style of ours.
  const res = await page.goto(s.base + '?sid=' + encodeURIComponent(s.sid));
  const csp = res.headers()['content-security-policy'] || '';
  assert.match(csp, /script-src 'self'/);
  assert.match(csp, /style-src 'self'/);

  // Not signed in to the drive yet.
  await page.locator('#view-signin').waitFor({ state: 'visible' });
  await shot(page, '01-sign-in');
  // The session id leaves the address (history, bookmarks) at once.
  assert.ok(!page.url().includes(s.sid), 'the address still carries the session id: ' + page.url());

  // A blocked sign-in window: the page stops waiting and says what to do.
  await page.evaluate(() => {
    window.realOpen = window.open;
    window.open = () => null;
  });
  await page.click('#signin-button');
  await page.locator('#banner-text', { hasText: 'The sign-in window was blocked or closed: allow pop-ups for this page and try again' })
    .waitFor({ timeout: 15000 });
  await page.locator('#signin-wait').waitFor({ state: 'hidden' });
  assert.ok(await page.locator('#signin-button').isEnabled());
  await shot(page, '01b-sign-in-blocked');
  await page.evaluate(() => {
    window.open = window.realOpen;
  });
  await page.click('#banner-close');

  // The pop-up shows the service's consent page; "Allow" sends it to the
  // CGI's login callback, which closes it; the page notices the login.
  await signInThroughPopUp(page);
  assert.ok(fs.existsSync(path.join(s.home, '.cirrad', 'auth.json')), 'the login stored the tokens');
  // The page names the drive account it is connected to.
  await page.locator('#account-name', { hasText: 'test-user' }).waitFor({ timeout: 20000 });

  // First setup: the defaults are shown, and the switch cannot start a
  // daemon on them before they are saved. The picker lists the NAS
  // folder's folders and the drive's.
  await page.locator('#welcome').waitFor({ state: 'visible' });
  assert.strictEqual(await page.inputValue('#local-root'), s.local);
  assert.ok(await page.locator('#enable-switch').isDisabled(), 'the switch is off before the first save');
  assert.strictEqual(await page.locator('#enable-reason').innerText(),
    'Synchronisation starts when you save the settings below for the first time.');
  const privateBox = page.locator('#tree input[data-path="//Private"]');
  await privateBox.waitFor();
  for (const side of ['//clash', '//Shared']) {
    assert.strictEqual(await page.locator('#tree input[data-path="' + side + '"]').count(), 1, side + ' listed');
  }
  assert.ok(await privateBox.isChecked());
  // Names are shown as text, never taken as markup.
  const names = await page.locator('#tree .tree-name').allTextContents();
  assert.ok(names.includes(MARKUP_NAME), 'folder name shown as it is: ' + JSON.stringify(names));
  await shot(page, '03-first-setup');

  // The synchronised folder is chosen among the user's shares, not typed.
  assert.ok(await page.locator('#local-root').getAttribute('readonly') !== null);
  await page.click('#local-root-choose');
  await page.locator('#nas-list button', { hasText: 'Home' }).click();
  await page.locator('#nas-list button', { hasText: s.user }).click();
  await page.locator('#nas-where', { hasText: s.home }).waitFor();
  await page.locator('#nas-list button', { hasText: 'cirrad' }).click();
  await page.locator('#nas-list button', { hasText: 'Shared' }).waitFor();
  await shot(page, '03a-folder-chooser', { screen: true });
  await page.click('#nas-choose');
  await page.locator('#nas-dialog').waitFor({ state: 'hidden' });
  assert.strictEqual(await page.inputValue('#local-root'), s.local);

  // The failed-upload notice and its list.
  await page.locator('#failed-uploads').waitFor({ state: 'visible' });
  await page.click('#failed-uploads-show');
  await page.locator('#failed-list li').nth(1).waitFor();
  assert.deepStrictEqual(await page.locator('#failed-list li').allTextContents(),
    ['/Shared/report.pdf', '/Photos/R&amp;D <draft>.jpg']);
  await shot(page, '03b-failed-uploads', { screen: true });
  await page.keyboard.press('Escape');
  await page.locator('#failed-dialog').waitFor({ state: 'hidden' });

  // Leave Private out, slow uploads down so that a transfer can be watched
  // (262 KB/s is 256 KiB/s, as the settings keep it), add a name of our
  // own, and save: the first synchronisation's plan is shown, and nothing
  // starts before it is confirmed.
  await privateBox.waitFor();
  await page.click('label[for="' + await privateBox.getAttribute('id') + '"]');
  assert.ok(!(await privateBox.isChecked()));
  await page.fill('#upload-limit', '262');
  await page.fill('#own-input', '*.bak');
  await page.press('#own-input', 'Enter');
  await page.locator('#own-list code', { hasText: '*.bak' }).waitFor();
  const planText = 'The first synchronisation will upload 7 files, 9.4 MB; download 3 files, 74 bytes.';
  const settingsFile = path.join(s.home, '.cirrad', 'cirrad_setting.json');
  await page.locator('#settings-save').click();
  await page.locator('#plan-state', { hasText: planText }).waitFor({ timeout: 60000 });
  await shot(page, '04-first-sync-plan', { screen: true });
  await page.click('#plan-cancel');
  await page.locator('#plan-dialog').waitFor({ state: 'hidden' });
  await page.locator('#settings-save').click();
  await page.locator('#plan-state', { hasText: planText }).waitFor({ timeout: 60000 });
  await sleep(2000);
  assert.ok(!fs.existsSync(settingsFile), 'nothing saved before the confirmation');
  assert.strictEqual(daemonPid(s), 0, 'no daemon before the confirmation');
  assert.ok(!fs.existsSync(path.join(s.drive, 'disk', 'from-nas.txt')), 'nothing uploaded before the confirmation');
  await noteWhenShown(page, 'saved', '#toast', 'Settings saved.');
  await noteWhenShown(page, 'uploading', '#board .board-transfer progress', '');
  await page.click('#plan-confirm');
  await waitShown(page, 'saved', 60000);
  const conf = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  assert.deepStrictEqual(conf.filter_path, ['//Private']);
  assert.deepStrictEqual(conf.user_def_extname, ['*.bak']);
  assert.ok(conf.filter_extname.includes('*.bak'));
  assert.strictEqual(conf.upload_limit, 256);
  await page.locator('#enable-switch:checked').waitFor({ timeout: 60000 });
  assert.ok(await page.locator('#enable-switch').isEnabled());
  await page.locator('#enable-reason').waitFor({ state: 'hidden' });

  // The administrator's table: every enabled user's daemon, one row each.
  const adminRows = page.locator('#admin-rows tr');
  await waitFor('three users in the administrator\'s table', async () => (await adminRows.count()) === 3, 60000);
  const cells = await adminRows.evaluateAll((trs) => trs.map((tr) =>
    Array.from(tr.children).map((c) => c.textContent)));
  const expected = [s.user].concat(s.others).sort();
  assert.deepStrictEqual(cells.map((c) => c[0]), expected);
  for (const c of cells) {
    assert.strictEqual(c[2], c[0] === s.user ? 'Signed in' : 'Not signed in', JSON.stringify(c));
  }

  // The board follows the daemon: a running upload with its progress bar.
  await waitShown(page, 'uploading', 120000);
  await shot(page, '05-uploading');
  // The first synchronisation says how much is left and what goes now,
  // each transfer by its whole path.
  await Promise.all([
    page.locator('#work-up', { hasText: /^\d+ files? \(/ }).waitFor({ timeout: 60000 }),
    page.locator('#activity-line-text', { hasText: /^Synchronising \d+ files? \(.* left/ }).waitFor({ timeout: 60000 }),
    page.locator('#transfers li.transfer .path[title^="/"]').first().waitFor({ timeout: 60000 }),
  ]);
  const running = await page.locator('#transfers li.transfer .path').first();
  const whole = await running.getAttribute('title');
  assert.strictEqual(await running.innerText(), whole, 'the transfer shows its whole path');
  await activity.shotBoth(page, helpers, '04b-first-sync');

  // Files arrive on the drive; the left-out folder does not; the drive's
  // file comes down; the conflict is reported on the board.
  const disk = path.join(s.drive, 'disk');
  await waitFor('files on the drive', () => fs.existsSync(path.join(disk, 'from-nas.txt')) &&
    fs.existsSync(path.join(disk, 'Shared', 'notes.txt')), 60000);
  assert.strictEqual(fs.readFileSync(path.join(disk, 'from-nas.txt'), 'utf8'), 'hello from the NAS\n');
  await waitFor('the drive\'s file on the NAS', () => fs.existsSync(path.join(s.local, 'from-drive.txt')), 60000);
  await page.locator('#board .board-error', { hasText: 'A file on one side is a folder on the other' })
    .waitFor({ timeout: 60000 });
  assert.match(await boardText(page), /clash/);
  await waitFor('the big file on the drive', () => {
    try {
      return fs.statSync(path.join(disk, 'big.bin')).size === 6 * 1024 * 1024;
    } catch (e) {
      return false;
    }
  }, 180000);
  // The daemon leaves out what lies inside an excluded folder.
  assert.ok(!fs.existsSync(path.join(s.local, 'Private', 'secret.txt')), 'the left-out folder\'s file stays on the drive');
  // Once set up, the picker lists both sides, the left-out folder cleared.
  await page.locator('#tree input[data-path="//Shared"]').waitFor();
  assert.ok(!(await page.locator('#tree input[data-path="//Private"]').isChecked()));
  await page.locator('#quota-used', { hasText: 'used' }).waitFor();
  assert.match(await page.locator('#quota-used').innerText(), /^\d+(\.\d)? (bytes|KB|MB|GB|TB) used$/);
  await page.locator('#admin-rows tr th', { hasText: s.user }).waitFor();
  // Once the daemon is through, its row tells when it last finished.
  await waitFor('the last complete synchronisation in the administrator\'s table', async () => {
    const row = page.locator('#admin-rows tr', { has: page.locator('th', { hasText: s.user }) });
    return /\d\d:\d\d/.test(await row.locator('td').nth(2).innerText());
  }, 90000);
  await shot(page, '06-conflict-reported');
  // The README's picture of the page: the top of it, as a screen shows it.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(ARTIFACTS, 'page.png') });

  // Pause until resumed: the note says so and only "Resume" is offered;
  // resume brings the pause buttons back.
  await page.click('#pause-on');
  await page.locator('#paused-note', { hasText: 'Paused. Nothing is transferred or deleted until you resume' })
    .waitFor({ timeout: 20000 });
  await page.locator('#resume').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#pause-on').isHidden());
  assert.ok(await page.locator('#pause-hour').isHidden());
  assert.ok(fs.existsSync(path.join(s.home, '.cirrad', 'pause.json')), 'the pause is stored');
  await shot(page, '07-paused');
  await page.click('#resume');
  await page.locator('#paused-note').waitFor({ state: 'hidden', timeout: 20000 });
  await page.locator('#pause-on').waitFor({ state: 'visible' });
  assert.ok(await page.locator('#resume').isHidden());

  // What the page tells the user in the states they meet.
  await activity.activityStates(s, page, helpers);

  // Off from the keyboard: the daemon stops, the board says so, and the
  // focus stays on the switch.
  await page.focus('#enable-switch');
  await page.keyboard.press('Space');
  await page.locator('#enable-switch:not(:checked)').waitFor();
  await page.locator('#board .board-empty-off').waitFor({ timeout: 60000 });
  await page.locator('#enable-label', { hasText: 'Off' }).waitFor();
  await waitFor('the daemon to stop', () => daemonPid(s) === 0, 60000);
  assert.strictEqual(await page.evaluate(() => document.activeElement && document.activeElement.id), 'enable-switch');
  await shot(page, '08-off');

  // Dark colours: the filled buttons keep their text readable.
  const dark = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  const darkPage = await dark.newPage();
  await darkPage.goto(s.base + '?sid=' + encodeURIComponent(s.sid));
  await darkPage.locator('#admin').waitFor({ state: 'visible', timeout: 60000 });
  await darkPage.locator('#board .board-empty-off').waitFor({ timeout: 60000 });
  const ratios = await buttonContrasts(darkPage);
  assert.ok(ratios.some((r) => r.id === 'resume'), JSON.stringify(ratios));
  for (const r of ratios) assert.ok(r.ratio >= 4.5, 'contrast of #' + r.id + ': ' + r.ratio.toFixed(2));
  await shot(darkPage, '09-dark');
  await dark.close();

  // A sign-in the drive withdrew: the page asks to sign in again, and that
  // sign-in brings the settings back as they were.
  await revokeTokens(s);
  await page.reload();
  await page.locator('#signin-title', { hasText: 'Sign in again' }).waitFor({ timeout: 60000 });
  await page.locator('#signin-refused').waitFor({ state: 'visible' });
  assert.strictEqual(await page.locator('#signin-button').innerText(), 'Sign in again');
  await shot(page, '10-sign-in-again');
  await signInThroughPopUp(page);
  assert.strictEqual(await page.inputValue('#upload-limit'), '262');
  await page.locator('#welcome').waitFor({ state: 'hidden' });

  // Sign out: the app forgets the user's sign-in and settings.
  await page.click('#logout-open');
  await page.locator('#logout-dialog').waitFor({ state: 'visible' });
  await shot(page, '11-sign-out-dialog', { screen: true });
  await page.click('#logout-confirm');
  await page.locator('#view-signin').waitFor({ state: 'visible', timeout: 60000 });
  assert.ok(!fs.existsSync(path.join(s.home, '.cirrad', 'auth.json')), 'sign-out removed the tokens');
  await shot(page, '12-signed-out');

  assert.deepStrictEqual(problems, [], 'no script errors or policy violations');
  await context.close();
}

async function main() {
  if (!BUILD) {
    console.error('CIRRAD_BUILD_DIR is not set');
    return 1;
  }
  if (process.getuid() !== 0) {
    console.log('skipped: the browser test makes a Unix user and must run as root');
    return SKIP;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log('skipped: no browser at ' + CHROMIUM);
    return SKIP;
  }
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  let s = null;
  let browser = null;
  try {
    s = await setUp();
    browser = await playwright.chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    await round(s, browser);
    console.log('browser round: 1 passed, 0 failed');
    return 0;
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    if (s) {
      for (const p of [path.join(s.log, 'emulator.log'), path.join(s.log, 'lighttpd.log'),
        path.join(s.root, 'web', 'error.log')]) {
        if (fs.existsSync(p)) console.error('--- ' + p + '\n' + fs.readFileSync(p, 'utf8').slice(-4000));
      }
    }
    console.log('browser round: 0 passed, 1 failed');
    return 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    tearDown(s);
  }
}

main().then((code) => process.exit(code));
