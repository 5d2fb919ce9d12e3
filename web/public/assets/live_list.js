// Live lists in the browser: a list that follows changes of its table while it is shown.
// Loaded once by the layout; it acts on the page's element with `data-live` (one live list a
// page), which the program renders (web/app/live_list.h):
//
//   <form id="contact-filters" hx-get="/contacts" hx-target="#contact-results"
//         hx-trigger="change, corvo-live-refresh"> … </form>
//   <div id="contact-results" data-live="/_app/live/contacts" data-live-version="7"
//        data-live-refresh="#contact-filters" data-live-fields="updated status">
//     <tr data-live-row data-id="…" data-updated="…" data-status="…" data-own> …
//
// - data-live: the event stream's address ("changed" events carry the table's version);
//   `<address>/version` answers the version as text for polling.
// - data-live-version: the version the list shows. A newer one refetches the list, at most
//   every 1.5 s, by raising `corvo-live-refresh` on the element data-live-refresh names (the
//   list itself when none).
// - rows (data-live-row, by data-id) whose data-* fields named in data-live-fields changed,
//   or that are new, light up for 1.8 s once the list shows a newer version (`ks-changed`,
//   plus `ks-changed-<field>` per changed field); rows marked data-own (this window's own
//   writes) do not. The list then carries `data-live-seen` with the version it compared.
// - when the stream is lost the version is asked at once and then every 10 s; while the
//   window is hidden nothing runs, and when it is shown again the list is refetched.
//
// refreshList() refetches the shown list at once (e.g. when another window changed
// favourites).

const HIGHLIGHT_MS = 1800;
const REFRESH_GAP_MS = 1500;
const POLL_MS = 10000;

let source = '';  // data-live of the list followed
let stream = null;
let pollTimer = 0;
let lastVersion = '';  // newest version heard of
let refreshTimer = 0;
let lastRefresh = 0;
let kept = null;       // id → the row's fields, of every row shown since the list was opened
let keptVersion = '';  // the version those rows are of

const list = () => document.querySelector('[data-live]');

function fieldsOf(l) { return (l.dataset.liveFields || 'updated').split(/\s+/).filter(Boolean); }

const rowFields = (tr, fields) => fields.map((f) => tr.dataset[f] || '');

// Rows that are new or whose fields differ light up once the list shows a newer version;
// this window's own writes do not. Rows that only came into view (filters, paging) do not.
function highlightChanges(l) {
    const fields = fieldsOf(l);
    const version = l.dataset.liveVersion || '';
    const rows = l.querySelectorAll('[data-live-row]');
    if (kept && kept.size > 0 && version !== keptVersion) {
        rows.forEach((tr) => {
            const before = kept.get(tr.dataset.id);
            const now = rowFields(tr, fields);
            if (tr.hasAttribute('data-own')) return;
            if (before && before.every((v, i) => v === now[i])) return;
            const classes = ['ks-changed'];
            if (before)
                fields.forEach((f, i) => {
                    if (before[i] !== now[i]) classes.push(`ks-changed-${f}`);
                });
            tr.classList.add(...classes);
            setTimeout(() => tr.classList.remove(...classes), HIGHLIGHT_MS);
        });
    }
    if (!kept) kept = new Map();
    rows.forEach((tr) => kept.set(tr.dataset.id, rowFields(tr, fields)));
    keptVersion = version;
    l.dataset.liveSeen = version;
}

export function refreshList() {
    const l = list();
    if (!l || !window.htmx) return;
    const target = (l.dataset.liveRefresh && document.querySelector(l.dataset.liveRefresh)) || l;
    lastRefresh = Date.now();
    window.htmx.trigger(target, 'corvo-live-refresh');
}

// Changes refetch the list at most once per 1.5 s.
function scheduleRefresh() {
    if (refreshTimer) return;
    const wait = Math.max(0, lastRefresh + REFRESH_GAP_MS - Date.now());
    refreshTimer = setTimeout(() => {
        refreshTimer = 0;
        if (document.visibilityState === 'visible' && list()) refreshList();
    }, wait);
}

function onVersion(v) {
    if (!v || v === lastVersion) return;
    const l = list();
    lastVersion = v;
    if (l && l.dataset.liveVersion !== v) scheduleRefresh();
}

async function poll() {
    const l = list();
    if (!l || l.dataset.live !== source) return stop();
    if (document.visibilityState !== 'visible') return;
    try {
        const r = await fetch(`${source}/version`, {headers: {'HX-Request': 'true'}});
        if (r.ok) onVersion((await r.text()).trim());
    } catch (_) { /* offline: try again later */
    }
}

// Changes may have been missed while the stream went down: ask at once, then every 10 s.
function startPolling() {
    if (pollTimer) return;
    pollTimer = setInterval(poll, POLL_MS);
    poll();
}

function start() {
    if (!source || stream || pollTimer || document.visibilityState !== 'visible') return;
    if (typeof EventSource !== 'function') return startPolling();
    stream = new EventSource(source);
    stream.addEventListener('changed', (e) => onVersion(String(e.data)));
    stream.onerror = () => {
        // A lost stream ends live updates for this visit; the list keeps itself fresh by polling.
        if (stream) stream.close();
        stream = null;
        startPolling();
    };
}

function stop() {
    if (stream) stream.close();
    stream = null;
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = 0;
}

function setUp() {
    const l = list();
    if (!l || l.dataset.live !== source) {
        stop();
        kept = null;
        keptVersion = '';
        lastVersion = '';
        source = l ? l.dataset.live : '';
    }
    if (!l) return;
    highlightChanges(l);
    start();
}

document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
        start();
        if (list()) scheduleRefresh();
    } else {
        stop();
    }
});

document.addEventListener('htmx:afterSettle', setUp);
document.addEventListener('htmx:load', (e) => {
    if (e.target === document.body) setUp();
});
if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', setUp);
else
    setUp();
