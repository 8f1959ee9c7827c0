// Cirrad's activity on the page: one line in words of what the daemon is
// doing (or what keeps it from it), the work still to do with the running
// transfers, the conflicts it settled by keeping both versions, what it
// leaves out or holds back, and the recent changes. It asks the CGI's
// "summary", "conflicts", "left_out" and "journal" while the app view is
// shown, and "dismiss_conflict" and "retry_now" on the user's click.
//
// As app.js: everything from the daemon goes into the page as text. Rows
// are kept by key and in a fixed order between polls, so nothing jumps
// under the reader; the screen-reader region changes only when the status
// line's words change.
'use strict';

(function () {
  const EVERY_MS = 3000;
  const SHOWN_PATHS = 5;
  const C = window.Cirrad;
  if (!C) return;
  const { cgi, CgiError, formatBytes, el } = C;
  const $ = (id) => document.getElementById(id);

  // ---- words ----------------------------------------------------------------

  // The page's one time format (window.cirradFormat): HH:MM, with the date
  // when it is not today.
  function formatTime(sec) {
    if (!Number.isFinite(sec) || sec <= 0) return '';
    return window.cirradFormat.time(sec);
  }

  function formatDuration(sec) {
    if (!Number.isFinite(sec) || sec <= 0) return '';
    if (sec < 60) return 'under a minute';
    const min = Math.round(sec / 60);
    if (min < 60) return min + (min === 1 ? ' minute' : ' minutes');
    const h = Math.floor(min / 60);
    const m = min % 60;
    return h + (h === 1 ? ' hour' : ' hours') + (m ? ' ' + m + ' min' : '');
  }

  function files(n) {
    return n + (n === 1 ? ' file' : ' files');
  }

  function items(n) {
    return n + (n === 1 ? ' item' : ' items');
  }

  const SIDE = { nas: 'the NAS', drive: 'the cloud drive' };

  // ---- state ----------------------------------------------------------------

  let busy = false;
  let lastLine = '';
  let peakBytes = 0; // the most bytes seen left since the work began
  const shownText = {}; // list id -> the JSON text it was last built from

  function numberOr(v, d) {
    return Number.isFinite(v) ? v : d;
  }

  function pending(p) {
    return p && Number.isFinite(p.files) ? { files: p.files, bytes: numberOr(p.bytes, 0) } : null;
  }

  // ---- the status line ------------------------------------------------------

  function errorOf(s, kind) {
    return (Array.isArray(s.errors) ? s.errors : []).find((e) => e && e.kind === kind);
  }

  // The line, its tone and the details line, from the summary and the
  // left-out answer.
  function statusLine(s, left) {
    const up = pending(s.to_upload);
    const down = pending(s.to_download);
    const transfers = Array.isArray(s.transfers) ? s.transfers : [];
    const notes = [];
    const conflicts = numberOr(s.open_conflicts, 0);
    if (conflicts > 0) {
      notes.push('Both versions of ' + files(conflicts) + ' were kept: see Conflicts below.');
    }
    const held = numberOr(s.held_count, 0);
    const leftCount = left ? left.groups.reduce((n, g) => n + numberOr(g.count, 0), 0) : 0;
    if (leftCount > 0 || held > 0) {
      const parts = [];
      if (leftCount > 0) parts.push(items(leftCount) + ' left out');
      if (held > 0) parts.push(items(held) + ' held back');
      notes.push(parts.join(', ') + ': see below.');
    }
    const folder = errorOf(s, 'folder');
    if (folder) return { tone: 'error', text: 'Waiting for you: ' + folder.text, detail: folder.detail };
    const signedOut = errorOf(s, 'signed_out');
    if (signedOut) return { tone: 'error', text: 'Waiting for you: ' + signedOut.text, detail: signedOut.detail };
    const unreachable = errorOf(s, 'drive_unreachable');
    if (unreachable) {
      const at = formatTime(unreachable.retry);
      return {
        tone: 'error',
        text: 'Cannot reach the cloud drive' + (at ? ' (retrying at ' + at + ')' : '') +
          '. Nothing is lost: Cirrad carries on when the drive answers again. If this stays, check the NAS\'s internet connection.',
        detail: 'Details: ' + unreachable.detail +
          (unreachable.since ? ', since ' + formatTime(unreachable.since) : ''),
      };
    }
    const full = errorOf(s, 'drive_full');
    if (full) return { tone: 'error', text: full.text, detail: 'Details: ' + full.detail };
    const deletions = errorOf(s, 'deletions_held');
    if (deletions) {
      return { tone: 'warn', text: 'Waiting for you: ' + deletions.text, detail: 'Details: ' + deletions.detail };
    }
    if (s.state === 'synchronising') {
      // The counts are made once per cycle; the running transfers are
      // never fewer than what is left.
      const n = Math.max((up ? up.files : 0) + (down ? down.files : 0), transfers.length);
      const bytes = Math.max((up ? up.bytes : 0) + (down ? down.bytes : 0), transfersLeft(transfers));
      let text;
      if (s.indexing) {
        text = 'Looking through the NAS folder and the cloud drive to see what differs…';
      } else if (n > 0) {
        text = 'Synchronising ' + files(n) + ' (' + formatBytes(bytes) + ' left';
        const eta = timeLeft(bytes, transfers);
        if (eta) text += eta === formatDuration(1) ? ', ' + eta + ' to go' : ', about ' + eta + ' to go';
        text += ').';
      } else {
        text = 'Synchronising…';
      }
      return { tone: 'busy', text: [text].concat(notes).join(' '), detail: '' };
    }
    let text = 'Up to date';
    const last = formatTime(s.last_sync);
    const next = formatTime(s.next_drive_look);
    if (last) text += ': last complete synchronisation at ' + last;
    if (next) text += (last ? ', ' : ': ') + 'next look at the cloud drive at ' + next;
    text += '.';
    return { tone: notes.length ? 'warn' : 'ok', text: [text].concat(notes).join(' '), detail: '' };
  }

  function transfersLeft(transfers) {
    return transfers.reduce((n, t) => n + Math.max(0, numberOr(t.total, 0) - numberOr(t.done, 0)), 0);
  }

  function timeLeft(bytes, transfers) {
    const speed = transfers.reduce((n, t) => n + Math.max(0, numberOr(t.speed, 0)), 0);
    return speed > 0 && bytes > 0 ? formatDuration(bytes / speed) : '';
  }

  function showLine(line) {
    $('activity-line').dataset.tone = line.tone;
    $('activity-line-text').textContent = line.text;
    const detail = $('activity-line-detail');
    detail.textContent = line.detail || '';
    detail.hidden = !line.detail;
    // Announced only when the words change, not at every poll.
    if (line.text !== lastLine) {
      lastLine = line.text;
      $('activity-live').textContent = line.text;
    }
  }

  // ---- lists kept by key ----------------------------------------------------

  // Makes `list` hold one element per item, in the items' order, reusing the
  // element of a key it had (update refreshes what changes in place).
  function keepList(list, itemsIn, key, build, update) {
    const old = new Map();
    for (const child of Array.from(list.children)) old.set(child.dataset.key, child);
    let at = 0;
    for (const item of itemsIn) {
      const k = String(key(item));
      let node = old.get(k);
      if (node) {
        old.delete(k);
      } else {
        node = build(item);
        node.dataset.key = k;
      }
      if (update) update(node, item);
      if (list.children[at] !== node) list.insertBefore(node, list.children[at] || null);
      at++;
    }
    for (const node of old.values()) node.remove();
  }

  // Whether the list's source changed since it was last built.
  function changed(id, value) {
    const text = JSON.stringify(value);
    if (shownText[id] === text) return false;
    shownText[id] = text;
    return true;
  }

  // A path as its folder and its name, the whole of both shown.
  function pathNode(path, cls) {
    const p = String(path || '');
    const cut = p.lastIndexOf('/');
    const node = el('span', 'path' + (cls ? ' ' + cls : ''));
    const folder = cut > 0 ? p.slice(0, cut + 1) : '/';
    node.appendChild(el('span', 'path-folder', folder));
    node.appendChild(el('span', 'path-name', cut >= 0 ? p.slice(cut + 1) : p));
    node.title = p;
    return node;
  }

  // ---- work in progress -----------------------------------------------------

  const KIND_WORDS = {
    upload: 'Uploading',
    download: 'Downloading',
    update: 'Updating',
    verify: 'Checking',
  };

  function showWork(s) {
    const up = pending(s.to_upload);
    const down = pending(s.to_download);
    const transfers = (Array.isArray(s.transfers) ? s.transfers : []).slice()
      .sort((a, b) => String(a.path).localeCompare(String(b.path)) || String(a.kind).localeCompare(String(b.kind)));
    const bytes = Math.max((up ? up.bytes : 0) + (down ? down.bytes : 0), transfersLeft(transfers));
    const work = (up && up.files > 0) || (down && down.files > 0) || transfers.length > 0;
    $('work').hidden = !work;
    if (!work) {
      peakBytes = 0;
      return;
    }
    peakBytes = Math.max(peakBytes, bytes);
    $('work-up').textContent = up ? files(up.files) + ' (' + formatBytes(up.bytes) + ')' : 'counting…';
    $('work-down').textContent = down ? files(down.files) + ' (' + formatBytes(down.bytes) + ')' : 'counting…';
    $('work-eta').textContent = timeLeft(bytes, transfers) || 'not known yet';
    const bar = $('work-bar');
    bar.value = peakBytes > 0 ? Math.min(1, Math.max(0, 1 - bytes / peakBytes)) : 0;
    bar.setAttribute('aria-valuetext', Math.round(bar.value * 100) + '% done, ' + formatBytes(bytes) + ' left');
    keepList($('transfers'), transfers, (t) => t.kind + ' ' + t.path, (t) => {
      const li = el('li', 'transfer');
      const head = el('div', 'transfer-head');
      head.appendChild(el('span', 'transfer-kind', KIND_WORDS[t.kind] || 'Transferring'));
      head.appendChild(pathNode(t.path));
      li.appendChild(head);
      const row = el('div', 'transfer-progress');
      const bar2 = el('progress', 'bar');
      bar2.max = 100;
      bar2.setAttribute('aria-label', 'Progress of ' + t.path);
      row.appendChild(bar2);
      row.appendChild(el('span', 'transfer-figures'));
      li.appendChild(row);
      return li;
    }, (li, t) => {
      const pct = Math.max(0, Math.min(100, numberOr(t.percent, 0)));
      li.querySelector('progress').value = pct;
      const total = numberOr(t.total, 0);
      let fig = Math.floor(pct) + '%';
      if (total > 0) fig += ' · ' + formatBytes(numberOr(t.done, 0)) + ' of ' + formatBytes(total);
      if (numberOr(t.speed, 0) > 0) fig += ' · ' + formatBytes(t.speed) + '/s';
      li.querySelector('.transfer-figures').textContent = fig;
    });
  }

  // ---- conflicts ------------------------------------------------------------

  function showConflicts(list) {
    $('conflicts-block').hidden = list.length === 0;
    if (!changed('conflicts', list)) return;
    keepList($('conflicts'), list, (c) => c.id, (c) => {
      const li = el('li', 'conflict');
      const text = el('div', 'conflict-text');
      const p1 = el('p');
      p1.appendChild(el('strong', null, 'Both versions kept: '));
      p1.appendChild(pathNode(c.path));
      p1.appendChild(document.createTextNode(' (' + formatTime(c.time) + ')'));
      text.appendChild(p1);
      const p2 = el('p', 'muted');
      p2.appendChild(document.createTextNode('At the original name: the version of ' + (SIDE[c.at_path] || 'one side') + '. '));
      p2.appendChild(document.createTextNode('The version of ' + (SIDE[c.in_copy] || 'the other side') + ' is kept as '));
      p2.appendChild(pathNode(c.copy, 'path-inline'));
      p2.appendChild(document.createTextNode('.'));
      text.appendChild(p2);
      li.appendChild(text);
      const b = el('button', 'btn btn-small', 'Dismiss');
      b.type = 'button';
      b.setAttribute('aria-label', 'Dismiss the conflict of ' + c.path);
      b.addEventListener('click', () => dismiss(c.id, b));
      li.appendChild(b);
      return li;
    });
  }

  async function dismiss(id, button) {
    button.disabled = true;
    try {
      await cgi('dismiss_conflict', { id: String(id) });
    } catch (err) {
      // One dismissed elsewhere meanwhile is gone all the same.
      if (!(err instanceof CgiError && err.detail === 'no such conflict')) {
        button.disabled = false;
        C.report(err);
        return;
      }
    }
    refresh();
  }

  // ---- left out and held back -----------------------------------------------

  function showLeftOut(left) {
    const groups = left ? left.groups : [];
    const held = left ? left.held : [];
    const heldCount = left ? numberOr(left.held_count, held.length) : 0;
    $('left-out-none').hidden = groups.length > 0 || heldCount > 0;
    if (changed('left-out', groups)) {
      keepList($('left-out'), groups, (g) => g.reason, (g) => {
        const li = el('li', 'left-group');
        const head = el('p', 'left-head');
        head.appendChild(el('strong', null, g.text));
        head.appendChild(document.createTextNode(': ' + items(numberOr(g.count, 0))));
        li.appendChild(head);
        const paths = el('ul', 'left-paths');
        for (const p of (Array.isArray(g.paths) ? g.paths : []).slice(0, SHOWN_PATHS)) {
          const item = el('li');
          item.appendChild(pathNode(p));
          paths.appendChild(item);
        }
        const more = numberOr(g.count, 0) - paths.children.length;
        if (more > 0) paths.appendChild(el('li', 'muted', 'and ' + items(more) + ' more'));
        li.appendChild(paths);
        if (g.todo) li.appendChild(el('p', 'muted left-todo', g.todo));
        return li;
      });
    }
    $('held-block').hidden = heldCount === 0;
    $('held-title').textContent = 'Held back after a failure: ' + items(heldCount);
    if (changed('held', held)) {
      keepList($('held'), held, (h) => h.side + ' ' + h.path, (h) => {
        const li = el('li', 'held');
        const head = el('p');
        head.appendChild(el('strong', null, h.text + ': '));
        head.appendChild(pathNode(h.path));
        li.appendChild(head);
        const when = h.waits_for_change ? 'Tried again when it changes.'
          : 'Next try at ' + formatTime(h.retry) + '.';
        li.appendChild(el('p', 'muted', [h.todo, when].filter(Boolean).join(' ')));
        li.appendChild(el('p', 'muted activity-detail', 'Details: ' + h.detail + ' on ' + (SIDE[h.side] || h.side)));
        return li;
      });
    }
  }

  async function retryNow() {
    const b = $('retry-now');
    b.disabled = true;
    try {
      const a = await cgi('retry_now');
      const n = numberOr(a.released, 0);
      $('activity-live').textContent = n > 0 ? 'Trying ' + items(n) + ' again now.' : 'Nothing is held back.';
    } catch (err) {
      C.report(err);
    } finally {
      b.disabled = false;
    }
    refresh();
  }

  // ---- recent changes -------------------------------------------------------

  function journalWords(e) {
    switch (e.kind) {
      case 'uploaded': return 'Uploaded to the cloud drive';
      case 'downloaded': return 'Downloaded to the NAS';
      case 'moved': return 'Moved on ' + (SIDE[e.side] || 'one side') + ' from ' + e.from + ' to';
      case 'deleted_on_nas': return 'Deleted on the NAS' + (e.folder ? ' (folder)' : '');
      case 'deleted_on_drive': return 'Deleted on the cloud drive' + (e.folder ? ' (folder)' : '');
      case 'kept_both': return 'Kept both versions of';
      case 'left_out': return 'Left out (' + (e.reason || 'not synchronised') + ')';
      default: return 'Changed';
    }
  }

  function showJournal(entries) {
    $('journal-none').hidden = entries.length > 0;
    if (!changed('journal', entries)) return;
    keepList($('journal'), entries, (e) => e.id, (e) => {
      const li = el('li', 'journal-entry journal-' + e.kind);
      li.appendChild(el('span', 'journal-time muted', formatTime(e.time)));
      const what = el('span', 'journal-what');
      what.appendChild(el('span', 'journal-kind', journalWords(e) + ' '));
      what.appendChild(pathNode(e.path));
      if (e.kind === 'kept_both' && e.copy) {
        what.appendChild(document.createTextNode(': the other is '));
        what.appendChild(pathNode(e.copy));
      }
      if (Number.isFinite(e.size) && (e.kind === 'uploaded' || e.kind === 'downloaded')) {
        what.appendChild(el('span', 'muted', ' (' + formatBytes(e.size) + ')'));
      }
      li.appendChild(what);
      return li;
    });
  }

  // ---- polling --------------------------------------------------------------

  function arrayOf(a, key) {
    return a && Array.isArray(a[key]) ? a[key] : [];
  }

  async function refresh() {
    if (busy || document.body.dataset.view !== 'app' || document.visibilityState === 'hidden') return;
    busy = true;
    try {
      const [s, conflicts, left, journal] = await Promise.all([
        cgi('summary'),
        cgi('conflicts').catch(() => null),
        cgi('left_out').catch(() => null),
        cgi('journal', { limit: '50' }).catch(() => null),
      ]);
      const l = left ? { groups: arrayOf(left, 'groups'), held: arrayOf(left, 'held'), held_count: left.held_count } : null;
      showLine(statusLine(s, l));
      showWork(s);
      if (conflicts) showConflicts(arrayOf(conflicts, 'conflicts'));
      if (l) showLeftOut(l);
      if (journal) showJournal(arrayOf(journal, 'entries'));
      $('activity').hidden = false;
      $('activity-updated').textContent = 'Updated ' + formatTime(Date.now() / 1000);
    } catch (err) {
      if (err instanceof CgiError && err.code === 3201) {
        showLine({ tone: 'off', text: 'Synchronisation is off: nothing is carried between the NAS and the cloud drive.', detail: '' });
        $('work').hidden = true;
      } else if (err instanceof CgiError && err.code === 5000) {
        C.report(err);
      } else {
        showLine({
          tone: 'error',
          text: 'The NAS did not say what Cirrad is doing. This page tries again by itself.',
          detail: err instanceof CgiError ? 'Details: ' + err.message : '',
        });
      }
    } finally {
      busy = false;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('retry-now').addEventListener('click', retryNow);
    setInterval(refresh, EVERY_MS);
    // The app view appears after the sign-in checks: look at once then.
    new MutationObserver(() => refresh()).observe(document.body, { attributes: true, attributeFilter: ['data-view'] });
    document.addEventListener('visibilitychange', refresh);
  });
})();
