// The stock page in the browser: selection and the bulk bar, the header checkbox, the scroll
// position restored on Back, favourites across windows, and the row menu's copy action. Live
// refresh and change highlighting are the shared live list's (live_list.js); everything else
// is rendered by the program.
import {refreshList} from './live_list.js';
import {keepScroll} from './list_scroll.js';

const SCROLL_KEY = "corvo.view.stock.scroll";

const page = () => document.querySelector("[data-stock-page]");
const results = () => document.getElementById("stock-results");

function selectionChanged() {
  const boxes = [...document.querySelectorAll("#stock-bulk input[name=ids]")];
  const checked = boxes.filter((b) => b.checked).length;
  const bar = document.querySelector("[data-stock-bulk]");
  const all = document.querySelector("[data-stock-all]");
  if (bar) {
    bar.hidden = checked === 0;
    const label = bar.querySelector("[data-stock-selected]");
    if (label) label.textContent = (label.dataset.text || "{n}").replace("{n}", String(checked));
  }
  if (all) {
    all.checked = checked > 0 && checked === boxes.length;
    all.indeterminate = checked > 0 && checked < boxes.length;
  }
  document.querySelectorAll("[data-stock-toggle]").forEach((b) => {
    const box = document.querySelector(`#stock-bulk input[name=ids][value="${CSS.escape(b.dataset.stockToggle)}"]`);
    b.textContent = box && box.checked ? b.dataset.deselect : b.dataset.select;
  });
}

function setUp() {
  const p = page();
  if (!p) return;
  // The address the filters stand for, carried by the page or by a fresh list; applied only
  // here, while the page is shown.
  const list = results();
  const to = (list && list.dataset.stockReplaceUrl) || p.dataset.stockReplaceUrl;
  if (list) delete list.dataset.stockReplaceUrl;
  delete p.dataset.stockReplaceUrl;
  if (to && to.startsWith("/stock")) history.replaceState(history.state, "", to);
  // A list answer that arrives after the page was left has nothing to replace. Its events fire
  // on the detached form and never reach the document, so the form itself drops it.
  const form = document.getElementById("stock-filters");
  if (form && !form.dataset.stockGuarded) {
    form.dataset.stockGuarded = "1";
    form.addEventListener("htmx:beforeSwap", (e) => {
      if (!form.isConnected) e.detail.shouldSwap = false;
    });
  }
  selectionChanged();
  showAskStrip();
  typeExamples();
}

// ---- the typed question ----------------------------------------------------------------------

const ASK_STEP_MS = 120;
const ASK_FADE_MS = 240;
const ASK_TOTAL_MS = 1000;
const EXAMPLE_STEP_MS = 40;
const EXAMPLE_HOLD_MS = 1800;

// Enter in the search box asks the assistant (while it is offered and the device is online);
// the answer is the page again, with the filters it understood and its strip.
document.addEventListener("keydown", (e) => {
  const box = e.target;
  if (e.key !== "Enter" || !box.matches || !box.matches("[data-stock-ask]")) return;
  e.preventDefault();
  const question = box.value.trim();
  if (!question || !navigator.onLine || !window.htmx) return;
  try { localStorage.setItem("corvo.aiAsk.used", "1"); } catch (_) {}
  delete box.dataset.askExamples;
  window.htmx.ajax("POST", "/_app/stock/ask", {
    source: box, values: { q: question }, target: ".ks-stock", select: ".ks-stock", swap: "outerHTML",
  });
});

// The strip's parts appear one after another, the whole build within a second; a press of a
// pointer or a key shows it all at once.
function showAskStrip() {
  const strip = document.querySelector("[data-ask-strip]:not(.is-started)");
  if (!strip) return;
  strip.classList.add("is-started");
  const parts = [...strip.querySelectorAll(".ks-ask-part")];
  parts.forEach((part, i) => {
    part.style.animationDelay = `${Math.min(i * ASK_STEP_MS, ASK_TOTAL_MS - ASK_FADE_MS)}ms`;
  });
  const finish = () => {
    strip.classList.add("is-done");
    document.removeEventListener("pointerdown", finish, true);
    document.removeEventListener("keydown", finish, true);
  };
  document.addEventListener("pointerdown", finish, true);
  document.addEventListener("keydown", finish, true);
  setTimeout(finish, ASK_TOTAL_MS + 50);
}

// Until the question was first used, the empty search box types examples as its placeholder.
let examplesRunning = null;
function typeExamples() {
  const box = document.querySelector("[data-stock-ask][data-ask-examples]");
  if (!box || examplesRunning === box) return;
  let examples = [];
  try { examples = JSON.parse(box.dataset.askExamples); } catch (_) { return; }
  try { if (localStorage.getItem("corvo.aiAsk.used") === "1") return; } catch (_) {}
  if (!examples.length || window.matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  examplesRunning = box;
  const original = box.placeholder;
  let which = 0;
  let shown = 0;
  const step = () => {
    if (!box.isConnected || !box.dataset.askExamples) {
      box.placeholder = original;
      if (examplesRunning === box) examplesRunning = null;
      return;
    }
    const text = examples[which % examples.length];
    if (shown < text.length) {
      shown += 1;
      box.placeholder = text.slice(0, shown);
      setTimeout(step, EXAMPLE_STEP_MS);
    } else {
      setTimeout(() => { which += 1; shown = 0; step(); }, EXAMPLE_HOLD_MS);
    }
  };
  step();
}

document.addEventListener("change", (e) => {
  const t = e.target;
  if (t.matches && t.matches("[data-stock-all]")) {
    document.querySelectorAll("#stock-bulk input[name=ids]").forEach((b) => { b.checked = t.checked; });
    selectionChanged();
  } else if (t.matches && t.matches("#stock-bulk input[name=ids]")) {
    selectionChanged();
  } else if (t.matches && t.matches("#stock-filters input[type=radio]")) {
    t.closest(".ks-tabs").querySelectorAll(".ks-tab").forEach((l) =>
      l.classList.toggle("is-active", l.contains(t)));
  }
});

document.addEventListener("click", async (e) => {
  const clear = e.target.closest && e.target.closest("[data-stock-clear]");
  if (clear) {
    document.querySelectorAll("#stock-bulk input[name=ids], [data-stock-all]").forEach((b) => { b.checked = false; });
    selectionChanged();
    return;
  }
  const toggle = e.target.closest && e.target.closest("[data-stock-toggle]");
  if (toggle) {
    const box = document.querySelector(`#stock-bulk input[name=ids][value="${CSS.escape(toggle.dataset.stockToggle)}"]`);
    if (box) box.checked = !box.checked;
    toggle.closest("details")?.removeAttribute("open");
    selectionChanged();
    return;
  }
  const copy = e.target.closest && e.target.closest("[data-stock-copy]");
  if (copy) {
    copy.closest("details")?.removeAttribute("open");
    let ok = false;
    try {
      await navigator.clipboard.writeText(copy.dataset.stockCopy);
      ok = true;
    } catch (_) { ok = false; }
    const text = ok ? (copy.dataset.done || "").replace("{n}", copy.dataset.stockCopy) : copy.dataset.failed;
    document.dispatchEvent(new CustomEvent("corvo-toast", {
      detail: { toasts: [{ kind: ok ? "success" : "error", title: text }] },
    }));
  }
});

keepScroll(page, SCROLL_KEY);

// Favourites changed in another window (the program keeps them): show the new stars.
window.addEventListener('storage', (e) => {
    if (e.key && e.key.startsWith('corvo.favorites') && page()) refreshList();
});
document.addEventListener("corvo:favorites-changed", () => {
  try { localStorage.setItem("corvo.favorites.changed", String(Date.now())); } catch (_) {}
});
document.addEventListener("corvo-saved-views", () => {
  try { localStorage.setItem("corvo.favorites.views", String(Date.now())); } catch (_) {}
});

document.addEventListener("htmx:afterSettle", setUp);
document.addEventListener("htmx:load", (e) => {
  if (e.target === document.body) setUp();
});
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", setUp);
else setUp();
