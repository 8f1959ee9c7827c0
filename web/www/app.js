// Cirrad's web page: talks to the app's CGI with the NAS web session id it
// was opened with, and shows sign-in, the status board, the account quota
// and the settings with the folder picker.
//
// Everything that comes from the NAS or the daemon (board, error texts,
// folder names) is put into the page as text or through elements this code
// makes itself; nothing is ever assigned as HTML. The page runs under a
// Content-Security-Policy without inline script or style.
'use strict';

(function () {
  const CGI = '/cgi-bin/cirrad.cgi';
  const STATUS_EVERY_MS = 3000;
  const QUOTA_EVERY_MS = 60000;
  const ADMIN_EVERY_MS = 15000;
  const LOGIN_POLL_MS = 1000;
  // A daemon just started needs a moment before it shows as running; asking
  // "check_enable" before that would take the user off the enabled list.
  const START_GRACE_MS = 8000;
  const INT32_MAX = 2147483647;
  const KIB_IN_KB = 1.024;
  const MIB_IN_MB = 1.048576;

  // Names offered with a box of their own; anything else the user excludes
  // is kept in "user_def_extname" as the user's own addition.
  const PRESETS = [
    { pattern: '*.tmp', label: 'Temporary files' },
    { pattern: '*.part', label: 'Unfinished downloads' },
    { pattern: '~$*', label: 'Office lock files' },
    { pattern: '*.swp', label: 'Editor swap files' },
    { pattern: '.DS_Store', label: 'Folder view settings (Mac)' },
    { pattern: 'Thumbs.db', label: 'Thumbnail caches (Windows)' },
    { pattern: 'desktop.ini', label: 'Folder settings (Windows)' },
  ];

  // What the user should read for each failure code of the CGI. Codes that
  // carry a system text add it after the message.
  const ERRORS = {
    3201: 'Synchronisation is not running. Turn it on to see what it is doing.',
    3202: 'The NAS app did not understand the request. Reload the page; if this stays, reinstall the app.',
    5000: 'Your NAS session has ended. Sign in to the NAS again and reopen Cirrad.',
    5003: 'The NAS refused a request that did not come from this page. Reload the page.',
    5004: 'The NAS app did not understand the request. Reload the page; if this stays, reinstall the app.',
    5006: 'The information could not be read.',
    5022: 'Your settings are being changed at the same moment elsewhere. Try again in a moment.',
    5025: 'The synchronised folder cannot be created, or you may not write to it. Choose another folder.',
    5026: 'The NAS storage is read-only at the moment (the system is migrating). Try again later.',
    5028: 'You are not signed in to the cloud drive. Sign in again.',
    [-2]: 'The NAS did not find a file or folder it needs. Try again; if this stays, sign out and in again.',
    5042: 'The cloud drive service gave an unexpected answer. Try again later.',
    5301: 'The NAS app did not understand the request. Reload the page; if this stays, reinstall the app.',
    5302: 'Your home folder on the NAS was not found. Ask the administrator to turn on home folders.',
    5401: 'The change could not be made.',
    5402: 'The NAS ran out of memory. Try again later.',
    5501: 'The cloud drive service refused the app\'s key. Sign in again.',
  };
  const STOP_FAILED = 'Stop Daemon error.';

  // ---- small helpers ------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function show(node, on) {
    node.hidden = !on;
  }

  // The page's one way of writing sizes and times, shared with the other
  // scripts of the page through window.cirradFormat: sizes in powers of
  // 1000 (KB, MB, GB, TB) with one decimal, times as 24-hour HH:MM, with
  // the date in front when it is not today.
  function formatBytes(n) {
    n = Number(n);
    if (!Number.isFinite(n) || n < 0) return '–';
    if (n < 1000) return Math.round(n) + (Math.round(n) === 1 ? ' byte' : ' bytes');
    const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
    let i = -1;
    do {
      n /= 1000;
      i++;
    } while (n >= 999.95 && i < units.length - 1);
    return n.toFixed(1) + ' ' + units[i];
  }

  // A time given as seconds since the epoch (or a Date).
  function formatTime(when) {
    const d = when instanceof Date ? when : new Date(Number(when) * 1000);
    if (Number.isNaN(d.getTime())) return '–';
    const two = (v) => String(v).padStart(2, '0');
    const hm = two(d.getHours()) + ':' + two(d.getMinutes());
    const now = new Date();
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
        d.getDate() === now.getDate()) {
      return hm;
    }
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + hm;
  }

  window.cirradFormat = Object.freeze({ bytes: formatBytes, time: formatTime });

  // Only web addresses may become links.
  function safeHttpUrl(text) {
    try {
      const u = new URL(String(text), location.href);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  // ---- talking to the CGI -------------------------------------------------

  class CgiError extends Error {
    constructor(code, detail) {
      super(describeError(code, detail));
      this.code = code;
      this.detail = detail;
    }
  }

  function describeError(code, detail) {
    if (code === 5401 && detail === STOP_FAILED) {
      return 'Synchronisation could not be stopped. Try again in a moment.';
    }
    let text = ERRORS[code];
    if (!text) {
      text = code === 0 ? 'The NAS did not answer. Check the connection and try again.'
        : 'Something went wrong (error ' + code + ').';
    }
    if (detail && (code === 5006 || code === 5401 || !ERRORS[code])) {
      text += ' ' + detail;
    }
    return text;
  }

  // The session id comes in the page's address; it is taken out of the
  // address at once (history, bookmarks, a copied link) and kept for this
  // tab, so a reload still works.
  const sid = (function () {
    const params = new URLSearchParams(location.search);
    let id = params.get('sid');
    try {
      if (id) {
        sessionStorage.setItem('cirrad_sid', id);
      } else {
        id = sessionStorage.getItem('cirrad_sid');
      }
    } catch (e) { /* storage off: the address was the only copy */ }
    if (params.has('sid')) {
      params.delete('sid');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    }
    return id;
  })();

  // One request to the CGI. The session id and the action go in a
  // form-encoded body, which keeps the session id out of addresses and logs.
  // Resolves with the answer object; rejects with a CgiError.
  async function cgi(act, params) {
    const body = new URLSearchParams();
    body.set('sid', sid || '');
    body.set('act', act);
    if (params) {
      for (const [k, v] of Object.entries(params)) body.set(k, v);
    }
    let res;
    try {
      res = await fetch(CGI, {
        method: 'POST',
        body: body,
        cache: 'no-store',
        credentials: 'same-origin',
      });
    } catch (e) {
      throw new CgiError(0);
    }
    const text = await res.text();
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      throw new CgiError(-1, 'The NAS sent an answer this page cannot read (HTTP ' + res.status + ').');
    }
    if (!answer || typeof answer !== 'object') {
      throw new CgiError(-1, 'The NAS sent an empty answer.');
    }
    if (answer.success !== true) {
      const code = typeof answer.error_code === 'number' ? answer.error_code : -1;
      const detail = typeof answer.error_msg === 'string' ? answer.error_msg : '';
      throw new CgiError(code, detail);
    }
    return answer;
  }

  // ---- messages -----------------------------------------------------------

  let toastTimer = null;
  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    show(t, true);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => show(t, false), 4000);
  }

  let lastBannerCode = null;
  function banner(text, code) {
    lastBannerCode = code === undefined ? null : code;
    $('banner-text').textContent = text;
    show($('banner'), true);
  }

  function clearBanner() {
    show($('banner'), false);
  }

  // Errors that change what the page can do at all; true when handled.
  function handleFatal(err) {
    if (!(err instanceof CgiError)) return false;
    if (err.code === 5000) {
      stopTimers();
      $('nosession-text').textContent = describeError(5000);
      setView('nosession');
      return true;
    }
    if (err.code === 5028) {
      confirmSignedOut(describeError(-2));
      return true;
    }
    return false;
  }

  // The NAS answers 5028 both for a lost sign-in and for any file it did not
  // find; only the sign-in check tells them apart.
  async function confirmSignedOut(otherwise) {
    let login = null;
    try {
      login = await cgi('check_login');
    } catch (e) {
      if (e instanceof CgiError && e.code === 5000) handleFatal(e);
      return;
    }
    if (login.login === true) {
      banner(otherwise);
      return;
    }
    stopTimers();
    showSignIn(login);
    banner(describeError(5028));
  }

  function report(err) {
    if (handleFatal(err)) return;
    banner(err instanceof CgiError ? err.message : 'Unexpected error: ' + err,
      err instanceof CgiError ? err.code : undefined);
  }

  // ---- views --------------------------------------------------------------

  const VIEWS = ['loading', 'nosession', 'signin', 'account', 'app'];
  let currentView = 'loading';

  function setView(name) {
    currentView = name;
    for (const v of VIEWS) show($('view-' + v), v === name);
    show($('topbar-actions'), name === 'app');
    document.body.dataset.view = name;
  }

  // ---- start --------------------------------------------------------------

  async function start() {
    if (!sid) {
      setView('nosession');
      return;
    }
    try {
      const login = await cgi('check_login');
      if (askAccount(login)) return;
      if (login.login === true) {
        await enterApp(login);
      } else {
        showSignIn(login);
      }
    } catch (err) {
      if (!handleFatal(err)) {
        setView('signin');
        report(err);
      }
    }
  }

  // ---- sign in ------------------------------------------------------------

  // The sign-in view; a sign-in the drive refused is offered again, to the
  // same account, which keeps everything.
  function showSignIn(login) {
    const refused = !!login && login.reason === 'refused';
    $('signin-title').textContent = refused ? 'Sign in again' : 'Connect your cloud drive';
    $('signin-button').textContent = refused ? 'Sign in again' : 'Sign in to the cloud drive';
    show($('signin-refused'), refused);
    setView('signin');
  }

  let loginUrl = null;
  let loginPopup = null;
  let loginTimer = null;

  async function signIn() {
    clearBanner();
    // The window is opened right away, inside the click, so that pop-up
    // blockers let it through; it learns its address a moment later.
    loginPopup = window.open('', 'cirrad_login', 'popup,width=520,height=640');
    try {
      const login = await cgi('check_login');
      if (login.login === true && !login.pending) {
        if (loginPopup) loginPopup.close();
        await enterApp(login);
        return;
      }
      // Each sign-in gets a one-time state of its own from the NAS.
      const begun = await cgi('begin_login');
      loginUrl = safeHttpUrl(begun.url);
    } catch (err) {
      if (loginPopup) loginPopup.close();
      report(err);
      return;
    }
    if (!loginUrl) {
      if (loginPopup) loginPopup.close();
      banner('The NAS did not give a sign-in address. Check the app\'s service settings.');
      return;
    }
    $('signin-link').href = loginUrl;
    if (loginPopup && !loginPopup.closed) {
      loginPopup.location.href = loginUrl;
      show($('signin-blocked'), false);
    } else {
      loginPopup = null;
      show($('signin-blocked'), true);
    }
    show($('signin-wait'), true);
    $('signin-button').disabled = true;
    watchLogin();
  }

  // The link offered when the pop-up was blocked opens the sign-in the same
  // way, from the user's own click.
  function signInByLink(ev) {
    if (!loginUrl) return;
    ev.preventDefault();
    clearBanner();
    loginPopup = window.open(loginUrl, 'cirrad_login', 'popup,width=520,height=640');
    if (!loginPopup) return;
    show($('signin-blocked'), false);
    show($('signin-wait'), true);
    $('signin-button').disabled = true;
    watchLogin();
  }

  const LOGIN_ABANDONED = 'The sign-in window was blocked or closed: allow pop-ups for this page and try again';

  // Once the pop-up closes (the app's login callback closes it) the page
  // moves on; a window that was blocked, or closed without a sign-in, ends
  // the wait after a few seconds (the callback may still be writing).
  function watchLogin() {
    clearInterval(loginTimer);
    let asking = false;
    let closedSeen = 0;
    loginTimer = setInterval(async () => {
      if (asking) return;
      const closed = !loginPopup || loginPopup.closed;
      if (closed) closedSeen++;
      asking = true;
      try {
        const login = await cgi('check_login');
        if (login.pending && closed) {
          endLoginWait();
          askAccount(login);
          return;
        }
        if (login.login === true && !login.pending) {
          endLoginWait();
          toast('Signed in to the cloud drive.');
          await enterApp(login);
          return;
        }
        if (closedSeen > 3) {
          endLoginWait();
          banner(LOGIN_ABANDONED);
        }
      } catch (err) {
        endLoginWait();
        report(err);
      } finally {
        asking = false;
      }
    }, LOGIN_POLL_MS);
  }

  // A sign-in to another account than the synchronised one waits for the
  // user's choice; true when the page asks.
  function askAccount(login) {
    const p = login && login.pending;
    if (!p || typeof p !== 'object') return false;
    stopTimers();
    const fresh = typeof p.account === 'string' && p.account ? p.account : 'another account';
    const old = typeof p.old_account === 'string' && p.old_account ? p.old_account : 'the earlier account';
    for (const id of ['account-new', 'account-new-2', 'account-new-3']) $(id).textContent = fresh;
    for (const id of ['account-old', 'account-old-2']) $(id).textContent = old;
    setView('account');
    return true;
  }

  async function chooseAccount(use) {
    $('account-use').disabled = true;
    $('account-keep').disabled = true;
    try {
      await cgi('login_choice', { use: use });
      toast(use === 'new' ? 'Now using the new account. Both sides are merged, nothing is deleted.'
        : 'Kept the account you had.');
      const login = await cgi('check_login');
      if (login.login === true) {
        await enterApp(login);
      } else {
        setView('signin');
      }
    } catch (err) {
      report(err);
    } finally {
      $('account-use').disabled = false;
      $('account-keep').disabled = false;
    }
  }

  function showAccount(login) {
    const name = login && typeof login.account === 'string' ? login.account : '';
    $('account-name').textContent = name;
    show($('account-line'), name !== '');
  }

  function endLoginWait() {
    clearInterval(loginTimer);
    loginTimer = null;
    show($('signin-wait'), false);
    $('signin-button').disabled = false;
  }

  // ---- signed in ----------------------------------------------------------

  let timers = [];
  let enabled = false;
  let settled = false;
  let startedAt = 0; // when this page last started the daemon

  function starting() {
    return Date.now() - startedAt < START_GRACE_MS;
  }

  function stopTimers() {
    for (const t of timers) clearInterval(t);
    timers = [];
  }

  async function enterApp(login) {
    stopTimers();
    if (login) showAccount(login);
    setView('app');
    const [set] = await Promise.all([
      cgi('check_set').catch((e) => e),
      refreshEnable(),
      loadSettings(),
    ]);
    if (set instanceof Error) {
      report(set);
    } else {
      settled = set.settle === true;
      show($('welcome'), !settled);
      updateDirty();
    }
    showSwitchAllowed();
    refreshStatus();
    refreshQuota();
    refreshAdmin();
    timers.push(setInterval(refreshStatus, STATUS_EVERY_MS));
    timers.push(setInterval(refreshQuota, QUOTA_EVERY_MS));
    timers.push(setInterval(refreshAdmin, ADMIN_EVERY_MS));
  }

  // ---- enable switch ------------------------------------------------------

  function showEnabled(on) {
    enabled = on;
    $('enable-switch').checked = on;
    $('enable-label').textContent = on ? 'On' : 'Off';
  }

  async function refreshEnable() {
    if (currentView !== 'app' || starting()) return;
    try {
      const a = await cgi('check_enable');
      showEnabled(a.enable === true);
    } catch (err) {
      report(err);
    }
  }

  // Before the first save there are no settings to start with: the switch
  // is off and says why, and the first save starts synchronisation.
  function showSwitchAllowed() {
    const sw = $('enable-switch');
    sw.disabled = !settled;
    if (!settled) sw.setAttribute('aria-describedby', 'enable-reason');
    else sw.removeAttribute('aria-describedby');
    show($('enable-reason'), !settled);
  }

  // The switch stays enabled while the change is made (a disabled control
  // loses the keyboard focus); a second change meanwhile is put back.
  let switchBusy = false;

  async function toggleEnable() {
    const sw = $('enable-switch');
    const want = sw.checked;
    if (switchBusy || !settled) {
      sw.checked = enabled;
      return;
    }
    switchBusy = true;
    sw.setAttribute('aria-busy', 'true');
    $('enable-label').textContent = want ? 'Starting…' : 'Stopping…';
    try {
      await cgi(want ? 'enable' : 'disable');
      if (want) startedAt = Date.now();
      showEnabled(want);
      toast(want ? 'Synchronisation is on.' : 'Synchronisation is off.');
      await refreshStatus();
    } catch (err) {
      showEnabled(!want);
      report(err);
    } finally {
      switchBusy = false;
      sw.removeAttribute('aria-busy');
    }
  }

  // ---- pause and look now -------------------------------------------------

  function showPaused(a) {
    const paused = a.paused === true;
    const until = Number(a.paused_until) || 0;
    $('paused-note').textContent = !paused ? ''
      : until > 0 ? 'Paused until ' + formatTime(until) + '. Nothing is transferred or deleted until then; changes are kept and synchronised afterwards.'
        : 'Paused. Nothing is transferred or deleted until you resume; changes are kept and synchronised afterwards.';
    show($('paused-note'), paused);
    show($('resume'), paused);
    for (const id of ['pause-hour', 'pause-tonight', 'pause-on']) show($(id), !paused);
    show($('pause-tonight'), !paused && new Date().getHours() < 21);
  }

  async function pauseAction(act, params, done) {
    try {
      const a = await cgi(act, params);
      if (act === 'pause') showPaused(a);
      if (act === 'resume') showPaused({ paused: false });
      toast(done);
      refreshStatus();
    } catch (err) {
      report(err);
    }
  }

  // ---- status board -------------------------------------------------------

  let statusBusy = false;
  let lastBoard = null;

  async function refreshStatus() {
    if (currentView !== 'app' || statusBusy) return;
    statusBusy = true;
    try {
      const a = await cgi('status');
      // A board means a running daemon. "check_enable" is asked only on
      // loading and after a change: it takes a user whose daemon is down
      // off the enabled list, which would keep the periodic restart from
      // bringing a crashed daemon back while the page is open.
      if (!enabled) showEnabled(true);
      const text = typeof a.status === 'string' ? a.status : '';
      showDeleteHold(a.delete_hold);
      if (text !== lastBoard) {
        lastBoard = text;
        renderBoard(parseBoard(text));
      }
      showPaused(a);
      if (lastBannerCode === 0) clearBanner();
      $('board-foot').textContent = 'Updated ' + formatTime(new Date());
      show($('board-foot'), true);
    } catch (err) {
      lastBoard = null;
      showDeleteHold(null);
      if (err instanceof CgiError && err.code === 3201 && starting()) {
        renderBoardMessage('off', 'Synchronisation is starting…');
      } else if (err instanceof CgiError && err.code === 3201) {
        if (enabled) showEnabled(false);
        renderBoardMessage('off', 'Synchronisation is off. Turn it on to keep your folder in step with the drive.');
        show($('board-foot'), false);
      } else if (!handleFatal(err)) {
        renderBoardMessage('error', err.message);
      }
    } finally {
      statusBusy = false;
    }
  }

  // The deletions the daemon holds back until they are confirmed: a button
  // naming them, shown only while the board shows the hold. It confirms
  // exactly that count; a hold that changed meanwhile is not confirmed.
  let heldDeletions = 0;
  function showDeleteHold(hold) {
    const count = hold && Number.isSafeInteger(hold.count) && hold.count > 0 ? hold.count : 0;
    heldDeletions = count;
    if (count > 0) {
      $('delete-hold-confirm').textContent = 'Delete ' + count + ' files ' +
        (hold.on_drive ? 'on the cloud drive' : 'on the NAS');
    }
    show($('delete-hold'), count > 0);
  }

  async function confirmDeleteHold() {
    const button = $('delete-hold-confirm');
    if (heldDeletions <= 0) return;
    button.disabled = true;
    try {
      await cgi('confirm_delete', { count: String(heldDeletions) });
      toast('Confirmed: the deletions are carried out now.');
      showDeleteHold(null);
    } catch (err) {
      report(err);
    } finally {
      button.disabled = false;
    }
    refreshStatus();
  }

  // The daemon's board is a small HTML table of up to eight rows. It is read
  // by the tokenizer below into plain records (tag, attributes, children);
  // the page then builds its own elements from their text and a few
  // attribute values (titles, progress). Nothing of it is ever parsed by the
  // browser as HTML, so nothing in it can run or load.
  const VOID_TAGS = new Set(['br', 'img', 'input', 'hr', 'meta', 'link', 'wbr', 'source']);
  const DROP_TAGS = new Set(['script', 'style', 'template', 'iframe', 'object', 'noscript']);

  function decodeEntities(text) {
    return text.replace(/&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]+);?/g, (m, e) => {
      if (e[0] === '#') {
        const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : m;
      }
      const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: '\'', nbsp: '\u00a0' };
      return Object.prototype.hasOwnProperty.call(named, e) ? named[e] : m;
    });
  }

  function parseMarkup(html) {
    const root = { tag: '#root', attrs: {}, children: [] };
    const stack = [root];
    const re = /<!--[\s\S]*?-->|<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:[^>"']|"[^"]*"|'[^']*')*)>|([^<]+)|</g;
    let m;
    while ((m = re.exec(html)) !== null) {
      const top = stack[stack.length - 1];
      if (m[4] !== undefined || m[0] === '<') {
        top.children.push({ text: decodeEntities(m[4] !== undefined ? m[4] : '<') });
      } else if (m[2] !== undefined) {
        const tag = m[2].toLowerCase();
        if (m[1] === '/') {
          const at = stack.map((n) => n.tag).lastIndexOf(tag);
          if (at > 0) stack.length = at;
        } else {
          const node = { tag: tag, attrs: parseAttrs(m[3] || ''), children: [] };
          top.children.push(node);
          if (!VOID_TAGS.has(tag) && !/\/\s*$/.test(m[3] || '')) stack.push(node);
        }
      }
    }
    return root;
  }

  function parseAttrs(text) {
    const attrs = {};
    const re = /([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
    let m;
    while ((m = re.exec(text)) !== null) {
      const v = m[2] !== undefined ? m[2] : m[3] !== undefined ? m[3] : m[4] !== undefined ? m[4] : '';
      attrs[m[1].toLowerCase()] = decodeEntities(v);
    }
    return attrs;
  }

  function textOf(node) {
    if (node.text !== undefined) return node.text;
    if (DROP_TAGS.has(node.tag)) return '';
    return node.children.map(textOf).join('');
  }

  function findAll(node, tag, out) {
    out = out || [];
    if (node.children && !DROP_TAGS.has(node.tag)) {
      for (const c of node.children) {
        if (c.tag === tag) out.push(c);
        findAll(c, tag, out);
      }
    }
    return out;
  }

  function parseBoard(html) {
    const rows = [];
    for (const tr of findAll(parseMarkup(html), 'tr')) {
      const cells = tr.children.filter((c) => c.tag === 'td');
      if (cells.length === 0) {
        const text = textOf(tr).trim();
        if (text && text !== 'Idle') rows.push({ kind: 'message', text: text });
      } else {
        rows.push(parseCells(cells));
      }
    }
    return rows;
  }

  function parseCells(cells) {
    // A message cell spanning the table.
    if (cells.length === 1 || cells[0].attrs.colspan !== undefined) {
      return { kind: 'message', text: textOf(cells[0]).trim() };
    }
    const abbr = findAll(cells[0], 'abbr')[0];
    const kind = (abbr && abbr.attrs.title) || '';
    const row = {
      kind: kind === 'ERROR' ? 'error' : 'transfer',
      verb: kind,
      mark: textOf(cells[0]).trim(),
      name: cells[1] || null,
      detail: '',
      progress: null,
    };
    const rest = cells.slice(2);
    let bar = null;
    let barCell = null;
    for (const c of rest) {
      const found = findAll(c, 'progress')[0];
      if (found) {
        bar = found;
        barCell = c;
        break;
      }
    }
    if (bar) {
      const value = parseFloat(bar.attrs.value);
      const tip = findAll(barCell, 'abbr')[0];
      const pctCell = rest[rest.indexOf(barCell) + 1];
      row.progress = {
        fraction: Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : 0,
        percent: pctCell ? textOf(pctCell).replace(/\u00a0/g, ' ').trim() : '',
        info: tip && tip.attrs.title ? tip.attrs.title.trim().replace(/\s+/g, ' ') : '',
      };
    } else if (rest.length > 0) {
      row.detail = rest.map(textOf).join(' ').trim();
    }
    return row;
  }

  // Makes the page's own elements for a parsed cell: text, bold and the
  // titles of abbreviations; any other element is reduced to its text.
  function copyInline(from, to) {
    for (const n of from.children) {
      if (n.text !== undefined) {
        to.appendChild(document.createTextNode(n.text));
      } else if (DROP_TAGS.has(n.tag)) {
        continue;
      } else if (n.tag === 'abbr') {
        const title = n.attrs.title || '';
        if (title && textOf(n).trim() === '(?)') {
          // A hint behind a question mark: a touch screen never shows a
          // tooltip, so the hint is written out instead.
          to.appendChild(el('span', 'abbr-text', title));
        } else {
          // A shortened name with the whole path as its title.
          const span = el('span');
          if (title) span.title = title;
          copyInline(n, span);
          to.appendChild(span);
        }
      } else if (n.tag === 'b' || n.tag === 'strong') {
        const b = el('strong');
        copyInline(n, b);
        to.appendChild(b);
      } else {
        copyInline(n, to);
      }
    }
  }

  // Board texts the daemon writes in its own words, as the page says them.
  const BOARD_TEXT = {
    'Initialing...': 'Starting…',
  };

  const VERB_TEXT = {
    Uploading: 'Uploading',
    Downloading: 'Downloading',
    Updating: 'Updating',
    Verifing: 'Checking',
    ERROR: 'Problem',
  };

  // The board is a live region: it is drawn again only when what it says
  // changed, so a screen reader does not read the same text out on every
  // poll.
  let boardShown = null;

  function renderBoard(rows) {
    if (rows.length === 0) {
      renderBoardMessage('idle', 'Idle: everything is up to date.');
      return;
    }
    rows = inStableOrder(rows);
    const shown = 'rows:' + JSON.stringify(rows);
    if (shown === boardShown) return;
    boardShown = shown;
    const board = $('board');
    board.replaceChildren();
    const list = el('ul', 'board-list');
    for (const r of rows) list.appendChild(renderRow(r));
    board.appendChild(list);
  }

  // The daemon may list its problems in another order on each board; the
  // page keeps them in the order it first saw them (by path among those
  // seen together), below what is being transferred.
  const problemSeen = new Map(); // row key -> order of first sighting
  let problemCount = 0;

  function inStableOrder(rows) {
    const key = (r) => (r.name ? textOf(r.name) : '') + '\u0000' + r.detail;
    const errors = rows.filter((r) => r.kind === 'error');
    const fresh = errors.map(key).filter((k) => !problemSeen.has(k)).sort();
    for (const k of fresh) problemSeen.set(k, problemCount++);
    const now = new Set(errors.map(key));
    for (const k of Array.from(problemSeen.keys())) {
      if (!now.has(k)) problemSeen.delete(k);
    }
    errors.sort((a, b) => problemSeen.get(key(a)) - problemSeen.get(key(b)));
    return rows.filter((r) => r.kind !== 'error').concat(errors);
  }

  function renderRow(r) {
    const li = el('li', 'board-row board-' + r.kind);
    if (r.kind === 'message') {
      li.appendChild(el('span', 'board-icon', ''));
      li.appendChild(el('span', 'board-text', BOARD_TEXT[r.text] || r.text));
      return li;
    }
    const icon = el('span', 'board-icon', r.mark);
    icon.setAttribute('aria-hidden', 'true');
    li.appendChild(icon);
    const body = el('div', 'board-body');
    const head = el('div', 'board-head');
    head.appendChild(el('span', 'board-verb', VERB_TEXT[r.verb] || r.verb));
    const name = el('span', 'board-name');
    if (r.name) copyInline(r.name, name);
    head.appendChild(name);
    body.appendChild(head);
    if (r.detail) body.appendChild(el('div', 'board-detail', r.detail));
    if (r.progress) {
      const line = el('div', 'board-progress');
      const bar = el('progress', 'bar');
      bar.max = 1;
      bar.value = r.progress.fraction;
      bar.setAttribute('aria-label', 'Progress of ' + name.textContent);
      line.appendChild(bar);
      line.appendChild(el('span', 'board-percent', r.progress.percent));
      body.appendChild(line);
      if (r.progress.info) body.appendChild(el('div', 'board-info', r.progress.info));
    }
    li.appendChild(body);
    return li;
  }

  function renderBoardMessage(kind, text) {
    const shown = 'message:' + kind + ':' + text;
    if (shown === boardShown) return;
    boardShown = shown;
    const board = $('board');
    board.replaceChildren();
    const box = el('div', 'board-empty board-empty-' + kind);
    box.appendChild(el('span', 'board-empty-icon'));
    box.appendChild(el('span', '', text));
    board.appendChild(box);
  }

  // ---- quota and failed uploads -------------------------------------------

  async function refreshQuota() {
    if (currentView !== 'app') return;
    try {
      const login = await cgi('check_login');
      if (login.login !== true && !login.pending) {
        stopTimers();
        showSignIn(login);
        return;
      }
      const a = await cgi('userinfo');
      const info = a.userinfo || {};
      const total = Number(info.quota);
      const free = Number(info.available);
      if (Number.isFinite(total) && total > 0 && Number.isFinite(free)) {
        const used = Math.max(total - free, 0);
        $('quota-used').textContent = formatBytes(used) + ' used';
        $('quota-total').textContent = 'of ' + formatBytes(total);
        $('quota-bar').value = Math.min(used / total, 1);
        $('quota-bar').classList.toggle('bar-high', used / total > 0.9);
        $('quota-free').textContent = formatBytes(Math.max(free, 0)) + ' free';
      }
      const link = safeHttpUrl(info.link);
      if (link) $('drive-link').href = link;
      show($('drive-link'), !!link);
      showFailedUploads(a);
    } catch (err) {
      if (!handleFatal(err)) {
        $('quota-used').textContent = '–';
        $('quota-free').textContent = err.message;
      }
    }
  }

  function showFailedUploads(a) {
    const on = a.log === true;
    show($('failed-uploads'), on);
    if (!on) return;
    const path = typeof a.path === 'string' ? a.path : '';
    const file = typeof a.file === 'string' ? a.file : '';
    $('failed-uploads-text').textContent = 'They are listed in ' + path + '/' + file +
      ' and are not tried again until synchronisation restarts (turn it off and on).';
  }

  async function showFailedList() {
    const dialog = $('failed-dialog');
    const list = $('failed-list');
    const state = $('failed-state');
    list.replaceChildren();
    state.textContent = 'Loading…';
    show(state, true);
    dialog.showModal();
    try {
      const a = await cgi('error_list');
      const paths = stringList(a.list);
      for (const p of paths) list.appendChild(el('li', '', p));
      state.textContent = paths.length === 0 ? 'The list is empty.' : '';
      show(state, paths.length === 0);
    } catch (err) {
      state.textContent = err.message;
    }
  }

  // ---- settings -----------------------------------------------------------

  let savedConf = null; // the settings as the NAS has them
  let baseline = ''; // the form's own reading of savedConf, to spot changes
  let excluded = new Set(); // "filter_path" as edited
  let ownNames = []; // "user_def_extname" as edited

  async function loadSettings() {
    try {
      const a = await cgi('get_conf');
      savedConf = normaliseConf(a.conf || {});
      fillForm(savedConf);
      $('settings-state').textContent = '';
      loadTree();
    } catch (err) {
      report(err);
      $('settings-state').textContent = 'Settings could not be read.';
    }
  }

  function stringList(v) {
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  }

  function normaliseConf(c) {
    return {
      local_root: typeof c.local_root === 'string' ? c.local_root : '',
      size_limit: Number(c.size_limit) || 0,
      upload_limit: Number(c.upload_limit) || 0,
      download_limit: Number(c.download_limit) || 0,
      upload: c.upload !== false,
      download: c.download !== false,
      delete_remote: c.delete_remote === true,
      delete_local: c.delete_local === true,
      filter_extname: sorted(stringList(c.filter_extname)),
      user_def_extname: sorted(stringList(c.user_def_extname)),
      filter_path: sorted(stringList(c.filter_path)),
    };
  }

  // Byte order, as the settings keep their lists.
  function sorted(list) {
    return Array.from(new Set(list)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  }

  function fillForm(c) {
    $('local-root').value = c.local_root;
    $('opt-upload').checked = c.upload;
    $('opt-download').checked = c.download;
    $('opt-delete-remote').checked = c.delete_remote;
    $('opt-delete-local').checked = c.delete_local;
    $('upload-limit').value = String(Math.round(c.upload_limit * KIB_IN_KB));
    $('download-limit').value = String(Math.round(c.download_limit * KIB_IN_KB));
    $('size-limit').value = String(Math.round(c.size_limit * MIB_IN_MB));
    const presetSet = new Set(PRESETS.map((p) => p.pattern));
    for (const box of $('presets').querySelectorAll('input')) {
      box.checked = c.filter_extname.includes(box.value);
    }
    // Excluded names that are neither offered nor the user's own (written
    // by hand) are shown as the user's own, so none is lost or hidden.
    ownNames = sorted(c.user_def_extname.concat(
      c.filter_extname.filter((n) => !presetSet.has(n))));
    renderOwn();
    excluded = new Set(c.filter_path.map(pickerForm));
    clearFieldErrors();
    syncDependentSwitches();
    baseline = JSON.stringify(formConf(false));
    updateDirty();
  }

  function buildPresets() {
    const box = $('presets');
    PRESETS.forEach((p, i) => {
      const label = el('label', 'check');
      const input = el('input');
      input.type = 'checkbox';
      input.value = p.pattern;
      input.id = 'preset-' + i;
      label.htmlFor = input.id;
      label.appendChild(input);
      label.appendChild(el('code', '', p.pattern));
      label.appendChild(el('span', 'muted', p.label));
      box.appendChild(label);
    });
  }

  function renderOwn() {
    const list = $('own-list');
    list.replaceChildren();
    if (ownNames.length === 0) {
      list.appendChild(el('li', 'chips-empty muted', 'None yet'));
    }
    for (const name of ownNames) {
      const li = el('li', 'chip');
      li.appendChild(el('code', '', name));
      const rm = el('button', 'chip-remove', '×');
      rm.type = 'button';
      rm.setAttribute('aria-label', 'Remove ' + name);
      rm.addEventListener('click', () => {
        ownNames = ownNames.filter((n) => n !== name);
        renderOwn();
        updateDirty();
        $('own-input').focus();
      });
      li.appendChild(rm);
      list.appendChild(li);
    }
  }

  function addOwn() {
    const input = $('own-input');
    const name = input.value.trim();
    const err = $('own-error');
    let problem = '';
    if (!name) problem = 'Type a name or a pattern first.';
    else if (name.includes('/')) problem = 'A name cannot contain "/". To leave out a folder, clear its box under Folders.';
    else if (/[\u0000-\u001f\u007f]/.test(name)) problem = 'A name cannot contain control characters.';
    else if (name === '.' || name === '..') problem = '"." and ".." are not file names.';
    else if (ownNames.includes(name) || isPresetChecked(name)) problem = 'That name is already excluded.';
    err.textContent = problem;
    show(err, !!problem);
    input.setAttribute('aria-invalid', problem ? 'true' : 'false');
    if (problem) return;
    const preset = $('presets').querySelector('input[value="' + CSS.escape(name) + '"]');
    if (preset) {
      preset.checked = true;
    } else {
      ownNames = sorted(ownNames.concat([name]));
      renderOwn();
    }
    input.value = '';
    updateDirty();
  }

  function isPresetChecked(name) {
    for (const box of $('presets').querySelectorAll('input')) {
      if (box.value === name && box.checked) return true;
    }
    return false;
  }

  function syncDependentSwitches() {
    const up = $('opt-upload').checked;
    const down = $('opt-download').checked;
    $('opt-delete-remote').disabled = !up;
    $('opt-delete-local').disabled = !down;
    const warn = (up && $('opt-delete-remote').checked) || (down && $('opt-delete-local').checked);
    show($('delete-warning'), warn);
  }

  // The settings as the form shows them, or null with the problems marked.
  function formConf(markErrors) {
    let ok = true;
    const root = $('local-root').value.trim();
    const rootErr = !root ? 'Enter the folder to keep in sync.'
      : !root.startsWith('/') ? 'Enter a full path that begins with "/".'
        : /[\u0000-\u001f\u007f]/.test(root) ? 'The path cannot contain control characters.'
          : root.split('/').some((p) => p === '..') ? 'The path cannot contain "..".' : '';
    if (rootErr) ok = false;
    // The form shows KB and MB; the settings keep KiB/s and MiB. Each
    // stored value comes back from the figure the form showed for it.
    const num = (id, per, max) => {
      const v = $(id).value.trim();
      if (v === '') return 0;
      if (!/^\d+$/.test(v)) return NaN;
      const n = Math.round(Number(v) / per);
      return n <= max ? n : NaN;
    };
    const up = num('upload-limit', KIB_IN_KB, INT32_MAX);
    const down = num('download-limit', KIB_IN_KB, INT32_MAX);
    const size = num('size-limit', MIB_IN_MB, Number.MAX_SAFE_INTEGER);
    const limitsErr = [up, down, size].some(Number.isNaN)
      ? 'Limits are whole numbers from 0 upwards (speeds up to 2199023255 KB/s).' : '';
    if (limitsErr) ok = false;
    if (markErrors) {
      setFieldError('local-root', 'local-root-error', rootErr);
      setFieldError(null, 'limits-error', limitsErr);
      for (const [id, v] of [['upload-limit', up], ['download-limit', down], ['size-limit', size]]) {
        $(id).setAttribute('aria-invalid', Number.isNaN(v) ? 'true' : 'false');
      }
    }
    if (!ok) return null;
    const upload = $('opt-upload').checked;
    const download = $('opt-download').checked;
    const presets = [];
    for (const box of $('presets').querySelectorAll('input')) {
      if (box.checked) presets.push(box.value);
    }
    return {
      local_root: root,
      size_limit: size,
      upload_limit: up,
      download_limit: down,
      upload: upload,
      download: download,
      delete_remote: upload && $('opt-delete-remote').checked,
      delete_local: download && $('opt-delete-local').checked,
      filter_extname: sorted(presets.concat(ownNames)),
      user_def_extname: sorted(ownNames),
      filter_path: sorted(Array.from(excluded)),
    };
  }

  function setFieldError(inputId, errId, text) {
    const err = $(errId);
    err.textContent = text;
    show(err, !!text);
    if (inputId) $(inputId).setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  function clearFieldErrors() {
    setFieldError('local-root', 'local-root-error', '');
    setFieldError(null, 'limits-error', '');
    show($('own-error'), false);
  }

  function isDirty() {
    if (!savedConf) return false;
    return JSON.stringify(formConf(false)) !== baseline;
  }

  function updateDirty() {
    // Before the first save there is always something to save: the
    // defaults shown are not stored yet.
    const dirty = isDirty() || (savedConf !== null && !settled);
    $('settings-save').disabled = !dirty || saving;
    $('settings-reset').disabled = !dirty || saving;
    $('savebar').classList.toggle('savebar-dirty', dirty);
    if (!saving) {
      $('savebar-text').textContent = !settled && savedConf ? 'Not saved yet'
        : dirty ? 'You have unsaved changes' : 'No unsaved changes';
    }
  }

  let saving = false;

  async function saveSettings(ev) {
    ev.preventDefault();
    const conf = formConf(true);
    if (!conf) {
      const bad = document.querySelector('#settings [aria-invalid="true"]');
      if (bad) bad.focus();
      return;
    }
    if (!settled) {
      showPlan(conf);
      return;
    }
    await storeSettings(conf);
  }

  // The first save shows what the first synchronisation will do, counted
  // on both sides, and starts it only when the user confirms.
  let planConf = null;

  function planSide(verb, on, side, complete) {
    if (!on) return verb + ' nothing (' + verb + ' is off)';
    const files = side && Number.isSafeInteger(side.files) ? side.files : 0;
    const bytes = side && Number.isFinite(side.bytes) ? side.bytes : 0;
    const more = complete ? '' : 'more than ';
    return verb + ' ' + more + files + (files === 1 && complete ? ' file, ' : ' files, ') +
      more + formatBytes(bytes);
  }

  async function showPlan(conf) {
    planConf = conf;
    const dialog = $('plan-dialog');
    $('plan-state').textContent = 'Counting the files on both sides…';
    show($('plan-both'), false);
    $('plan-confirm').disabled = true;
    dialog.returnValue = '';
    dialog.showModal();
    try {
      const a = await cgi('first_run_plan', { conf: JSON.stringify(conf) });
      if (planConf !== conf) return;
      const complete = a.complete !== false;
      $('plan-state').textContent = 'The first synchronisation will ' +
        planSide('upload', conf.upload, a.upload, complete) + '; ' +
        planSide('download', conf.download, a.download, complete) + '.';
      const both = Number.isSafeInteger(a.both) ? a.both : 0;
      $('plan-both').textContent = both === 0 ? ''
        : (complete ? '' : 'At least ') + both + (both === 1 ? ' file is' : ' files are') +
          ' on both sides already and compared first; where they differ, both versions are kept.';
      show($('plan-both'), both > 0);
    } catch (err) {
      if (planConf !== conf) return;
      if (handleFatal(err)) {
        dialog.close();
        return;
      }
      $('plan-state').textContent = 'The files could not be counted. ' + err.message +
        ' You can start anyway: nothing is deleted on either side.';
    }
    $('plan-confirm').disabled = false;
  }

  function planClosed() {
    const conf = planConf;
    planConf = null;
    if ($('plan-dialog').returnValue === 'confirm' && conf) {
      storeSettings(conf);
    } else {
      $('settings-save').focus();
    }
  }

  async function storeSettings(conf) {
    saving = true;
    updateDirty();
    $('savebar-text').textContent = 'Saving… synchronisation restarts when needed, this can take a few seconds.';
    try {
      await cgi('set_conf', { conf: JSON.stringify(conf) });
      savedConf = normaliseConf(conf);
      baseline = JSON.stringify(conf);
      // The first save starts the daemon; a later one may restart it.
      startedAt = Date.now();
      if (!settled) showEnabled(true);
      toast('Settings saved.');
      clearBanner();
      // Before the first save the picker could list the drive only.
      const relist = !settled || lastTreeRoot !== conf.local_root;
      if (!settled) {
        settled = true;
        show($('welcome'), false);
        showSwitchAllowed();
      }
      refreshEnable();
      refreshStatus();
      refreshAdmin();
      if (relist) loadTree();
    } catch (err) {
      if (err instanceof CgiError && err.code === 5025) {
        setFieldError('local-root', 'local-root-error', err.message);
        $('local-root').focus();
      } else if (err instanceof CgiError && err.code === 5028) {
        // Also what the NAS answers when the folder lies in no shared folder.
        confirmSignedOut('The synchronised folder could not be used: it must lie in a shared folder of the NAS, such as your home folder.');
      } else {
        report(err);
      }
    } finally {
      saving = false;
      updateDirty();
    }
  }

  // ---- folder picker ------------------------------------------------------

  // Excluded folders are stored as the picker names them: its paths begin
  // with two slashes below the synchronised folder ("//Photos/2015"). An
  // entry written by hand in the index form ("/Photos/2015") means the same
  // folder and is shown (and saved again) in the picker's form.
  function pickerForm(entry) {
    return entry.length > 1 && entry[0] === '/' && entry[1] !== '/' ? '/' + entry : entry;
  }

  // Prefix tests of the picker's paths, each taken with a "/" appended: a
  // folder lies inside (or is) an excluded folder, or an excluded folder lies
  // strictly inside a folder.
  function insideOrIs(folder, ex) {
    const c = folder + '/';
    const f = ex + '/';
    return f.length <= c.length && c.startsWith(f);
  }

  function strictlyInside(ex, folder) {
    const c = folder + '/';
    const f = ex + '/';
    return f.length > c.length && f.startsWith(c);
  }

  let treeNodes = []; // every rendered node: {path, box}
  let lastTreeRoot = null;
  let treeRoot = ''; // the NAS folder the picker lists

  async function loadTree() {
    const tree = $('tree');
    treeNodes = [];
    tree.replaceChildren(el('p', 'muted tree-loading', 'Loading folders…'));
    // The NAS side is the folder the form names (before the first save
    // there is no saved one); the drive side is always the whole drive.
    treeRoot = $('local-root').value.trim();
    lastTreeRoot = treeRoot;
    const asked = treeRoot;
    try {
      const a = await cgi('list_dir', { id: 'root', path: '', root: asked });
      const root = Array.isArray(a.children) ? a.children[0] : null;
      let children = root && Array.isArray(root.children) ? root.children : null;
      if (!children) {
        const b = await cgi('list_dir', { id: '/', path: '/', root: asked });
        children = Array.isArray(b.children) ? b.children : [];
      }
      tree.replaceChildren();
      const list = renderLevel(children);
      list.classList.add('tree-top');
      if (children.length === 0) {
        tree.appendChild(el('p', 'muted', 'There are no folders yet, on the NAS or on the drive.'));
      } else {
        tree.appendChild(list);
      }
      refreshTreeBoxes();
    } catch (err) {
      tree.replaceChildren(el('p', 'field-error', 'The folders could not be listed. ' + err.message));
      if (!handleFatal(err)) {
        const retry = el('button', 'btn btn-small', 'Try again');
        retry.type = 'button';
        retry.addEventListener('click', loadTree);
        tree.appendChild(retry);
      }
    }
  }

  function renderLevel(nodes) {
    const ul = el('ul', 'tree-level');
    for (const n of nodes) {
      if (!n || typeof n.path !== 'string' || typeof n.text !== 'string') continue;
      ul.appendChild(renderNode(n));
    }
    return ul;
  }

  function renderNode(n) {
    const li = el('li', 'tree-node');
    const row = el('div', 'tree-row');
    const toggle = el('button', 'tree-toggle');
    toggle.type = 'button';
    toggle.setAttribute('aria-expanded', 'false');
    toggle.setAttribute('aria-label', 'Show folders in ' + n.text);
    const box = el('input', 'tree-box');
    box.type = 'checkbox';
    box.id = 'tree-' + treeNodes.length;
    box.dataset.path = n.path;
    const label = el('label', 'tree-label');
    label.htmlFor = box.id;
    label.appendChild(el('span', 'folder-icon'));
    label.appendChild(el('span', 'tree-name', n.text));
    row.appendChild(toggle);
    row.appendChild(box);
    row.appendChild(label);
    li.appendChild(row);
    treeNodes.push({ path: n.path, box: box });

    let childList = null;
    let loaded = false;
    const expand = async (open) => {
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      toggle.setAttribute('aria-label', (open ? 'Hide folders in ' : 'Show folders in ') + n.text);
      if (childList) show(childList, open);
      if (!open || loaded) return;
      loaded = true;
      const wait = el('p', 'muted tree-loading', 'Loading…');
      li.appendChild(wait);
      try {
        const a = await cgi('list_dir', { id: n.path, path: n.path, root: treeRoot });
        wait.remove();
        setChildren(Array.isArray(a.children) ? a.children : []);
      } catch (err) {
        loaded = false;
        wait.textContent = err.message;
        wait.className = 'field-error tree-loading';
        toggle.setAttribute('aria-expanded', 'false');
        if (handleFatal(err)) return;
      }
    };
    const setChildren = (kids) => {
      if (kids.length === 0) {
        toggle.classList.add('tree-toggle-none');
        toggle.disabled = true;
        toggle.setAttribute('aria-label', n.text + ' has no folders');
        return;
      }
      childList = renderLevel(kids);
      li.appendChild(childList);
      refreshTreeBoxes();
    };
    toggle.addEventListener('click', () => {
      expand(toggle.getAttribute('aria-expanded') !== 'true');
    });
    box.addEventListener('change', () => onTreeCheck(n.path, box.checked));
    // Levels on the way to an excluded folder come with the answer.
    if (Array.isArray(n.children)) {
      loaded = true;
      toggle.setAttribute('aria-expanded', 'true');
      toggle.setAttribute('aria-label', 'Hide folders in ' + n.text);
      setChildren(n.children);
    }
    return li;
  }

  function onTreeCheck(path, checked) {
    if (checked) {
      excluded.delete(path);
    } else {
      for (const f of Array.from(excluded)) {
        if (strictlyInside(f, path)) excluded.delete(f);
      }
      excluded.add(path);
    }
    refreshTreeBoxes();
    updateDirty();
  }

  // Every box follows the excluded set: cleared inside an excluded folder
  // (and fixed there: only the excluded folder itself can be ticked again),
  // half-set when something inside is excluded.
  function refreshTreeBoxes() {
    const ex = Array.from(excluded);
    for (const { path, box } of treeNodes) {
      const out = ex.some((f) => insideOrIs(path, f));
      const underOther = ex.some((f) => f !== path && insideOrIs(path, f));
      box.checked = !out;
      box.indeterminate = !out && ex.some((f) => strictlyInside(f, path));
      box.disabled = underOther;
      box.closest('.tree-row').classList.toggle('tree-row-out', out);
    }
  }

  // ---- NAS folder chooser -------------------------------------------------

  // The synchronised folder is chosen among the user's shares ("list_nas"):
  // the first level lists the shares, each further one a folder's
  // subfolders. The trail is the way down, for "Up".
  let nasTrail = [];
  let nasAsked = 0;

  function openChooser() {
    nasTrail = [];
    $('nas-dialog').returnValue = '';
    $('nas-dialog').showModal();
    listNas();
  }

  async function listNas() {
    const here = nasTrail.length ? nasTrail[nasTrail.length - 1] : null;
    const ticket = ++nasAsked;
    $('nas-where').textContent = here ? here.path : 'Your shared folders';
    $('nas-up').disabled = !here;
    $('nas-choose').disabled = !here;
    const list = $('nas-list');
    const state = $('nas-state');
    list.replaceChildren();
    state.textContent = 'Loading…';
    show(state, true);
    try {
      const a = await cgi('list_nas', { path: here ? here.path : '' });
      if (ticket !== nasAsked) return;
      const folders = Array.isArray(a.folders) ? a.folders.filter((f) =>
        f && typeof f.name === 'string' && typeof f.path === 'string') : [];
      for (const f of folders) {
        const b = el('button');
        b.type = 'button';
        b.appendChild(el('span', 'folder-icon'));
        b.appendChild(el('span', 'nas-name', f.name));
        b.addEventListener('click', () => {
          nasTrail.push(f);
          listNas();
        });
        const li = el('li');
        li.appendChild(b);
        list.appendChild(li);
      }
      state.textContent = folders.length ? ''
        : here ? 'No folders inside. You can use this folder.' : 'You may open no shared folder of the NAS.';
      show(state, folders.length === 0);
      const first = list.querySelector('button');
      if (first) first.focus();
    } catch (err) {
      if (ticket !== nasAsked) return;
      state.textContent = err.message;
      if (handleFatal(err)) $('nas-dialog').close();
    }
  }

  function chooserClosed() {
    const dialog = $('nas-dialog');
    const here = nasTrail.length ? nasTrail[nasTrail.length - 1] : null;
    if (dialog.returnValue === 'choose' && here && here.path !== $('local-root').value.trim()) {
      $('local-root').value = here.path;
      setFieldError('local-root', 'local-root-error', '');
      updateDirty();
      loadTree();
    }
    $('local-root-choose').focus();
  }

  // ---- administrator's table ----------------------------------------------

  // Asked for every session; a user who is no administrator gets 5005 and
  // the section stays hidden for the rest of the page's life.
  let adminRefused = false;

  async function refreshAdmin() {
    if (currentView !== 'app' || adminRefused) return;
    let a;
    try {
      a = await cgi('admin_overview');
    } catch (err) {
      if (err instanceof CgiError && err.code === 5005) {
        adminRefused = true;
        show($('admin'), false);
      } else if (!handleFatal(err) && !$('admin').hidden) {
        $('admin-updated').textContent = err.message;
      }
      return;
    }
    const users = (Array.isArray(a.users) ? a.users : [])
      .filter((u) => u && typeof u.user === 'string')
      .sort((x, y) => (x.user < y.user ? -1 : x.user > y.user ? 1 : 0));
    const rows = $('admin-rows');
    rows.replaceChildren();
    for (const u of users) rows.appendChild(adminRow(u));
    if (users.length === 0) {
      const td = el('td', 'muted', 'No user has synchronisation turned on.');
      td.colSpan = 5;
      const tr = el('tr');
      tr.appendChild(td);
      rows.appendChild(tr);
    }
    $('admin-updated').textContent = 'Updated ' + formatTime(new Date());
    show($('admin'), true);
  }

  function adminRow(u) {
    const running = u.running === true;
    const board = running && typeof u.status === 'string' ? parseBoard(u.status) : [];
    const problems = board.filter((r) => r.kind === 'error').length;
    const tr = el('tr');
    tr.appendChild(el('th', '', u.user)).scope = 'row';
    // Each cell carries its column's name for the narrow layout.
    const cell = (label, cls, text) => {
      const td = el('td', cls, text);
      td.dataset.label = label;
      tr.appendChild(td);
    };
    cell('Synchronisation', running ? '' : 'admin-off', running ? 'Running' : 'Not running');
    cell('Cloud drive', u.signed_in === true ? '' : 'admin-problem',
      u.signed_in === true ? 'Signed in' : 'Not signed in');
    const last = Number(u.last_sync);
    cell('Last complete synchronisation', last > 0 ? '' : 'admin-off',
      last > 0 ? window.cirradFormat.time(last) : '–');
    cell('What it does', running ? '' : 'admin-off',
      !running ? '–' : board.length === 0 ? 'Idle: everything is up to date.' : board.map(boardLine).join('; '));
    const said = [];
    if (problems > 0) said.push(problems + (problems === 1 ? ' problem' : ' problems') + ' on the board');
    if (u.failed_uploads === true) said.push('Some files could not be uploaded');
    cell('Problems', said.length ? 'admin-problem' : 'admin-off', said.length ? said.join('; ') : 'None');
    return tr;
  }

  // One board row in words, as the status card shows it.
  function boardLine(r) {
    if (r.kind === 'message') return BOARD_TEXT[r.text] || r.text;
    const name = r.name ? textOf(r.name).trim() : '';
    return [VERB_TEXT[r.verb] || r.verb, name, r.detail].filter((x) => x).join(' ');
  }

  // ---- sign out -----------------------------------------------------------

  async function logout() {
    stopTimers();
    try {
      await cgi('logout');
      savedConf = null;
      lastBoard = null;
      showEnabled(false);
      setView('signin');
      toast('Signed out. Your files stay where they are.');
    } catch (err) {
      report(err);
      if (currentView === 'app') enterApp();
    }
  }

  // ---- wiring -------------------------------------------------------------

  function wire() {
    buildPresets();
    $('banner-close').addEventListener('click', clearBanner);
    $('signin-button').addEventListener('click', signIn);
    $('signin-link').addEventListener('click', signInByLink);
    $('local-root-choose').addEventListener('click', openChooser);
    $('nas-up').addEventListener('click', () => {
      nasTrail.pop();
      listNas();
    });
    $('nas-dialog').addEventListener('close', chooserClosed);
    $('plan-dialog').addEventListener('close', planClosed);
    $('account-use').addEventListener('click', () => chooseAccount('new'));
    $('account-keep').addEventListener('click', () => chooseAccount('old'));
    $('delete-hold-confirm').addEventListener('click', confirmDeleteHold);
    $('enable-switch').addEventListener('change', toggleEnable);
    $('settings').addEventListener('submit', saveSettings);
    $('settings').addEventListener('input', updateDirty);
    $('settings').addEventListener('change', () => {
      syncDependentSwitches();
      updateDirty();
    });
    $('settings-reset').addEventListener('click', () => {
      if (savedConf) {
        fillForm(savedConf);
        refreshTreeBoxes();
      }
    });
    $('own-add').addEventListener('click', addOwn);
    $('own-input').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        addOwn();
      }
    });
    $('failed-uploads-show').addEventListener('click', showFailedList);
    $('check-now').addEventListener('click', () => pauseAction('check_now', null, 'Looking for changes on both sides now.'));
    $('pause-hour').addEventListener('click', () => pauseAction('pause', { for: 'hour' }, 'Paused for 1 hour.'));
    $('pause-tonight').addEventListener('click', () => pauseAction('pause', { for: 'tonight' }, 'Paused until tonight.'));
    $('pause-on').addEventListener('click', () => pauseAction('pause', { for: '' }, 'Paused until you resume.'));
    $('resume').addEventListener('click', () => pauseAction('resume', null, 'Synchronisation goes on.'));
    const dialog = $('logout-dialog');
    $('logout-open').addEventListener('click', () => dialog.showModal());
    dialog.addEventListener('close', () => {
      if (dialog.returnValue === 'logout') logout();
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && currentView === 'app') refreshStatus();
    });
  }

  // What activity.js shares of this file.
  window.Cirrad = Object.freeze({ cgi, CgiError, formatBytes, el, report });

  document.addEventListener('DOMContentLoaded', () => {
    wire();
    start();
  });
})();
