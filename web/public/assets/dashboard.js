// The dashboard in the browser: customising (drag and drop of tiles; the arrow and eye buttons
// are plain htmx), the "show all" switch of the due list, the day rolling over at local
// midnight without a reload, and other windows following a changed arrangement. The tiles are
// rendered by the program (/_app/dashboard/tiles); this module only tells it what to render.

const CHANGED_KEY = "corvo.dashTiles.changed";
const DAY_CHECK_MS = 30000;

const page = () => document.querySelector("[data-dash-page]");
const refreshForm = () => document.getElementById("dash-refresh");

function localDay() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function refresh() {
  const form = refreshForm();
  if (form && window.htmx) window.htmx.trigger(form, "corvo-dash-refresh");
}

function setField(selector, value) {
  const input = document.querySelector(selector);
  if (input) input.value = value;
}

// The page counts days from the browser's local day; a new day refreshes the tiles.
function checkDay() {
  if (!page() || document.visibilityState === "hidden") return;
  const tiles = document.getElementById("dash-tiles");
  const today = localDay();
  setField("[data-dash-day]", today);
  if (tiles && tiles.dataset.dashDayShown !== today) refresh();
}

function customizing() {
  const tiles = document.getElementById("dash-tiles");
  return !!tiles && tiles.classList.contains("is-customizing");
}

function setCustomizing(on) {
  const button = document.querySelector("[data-dash-customize]");
  const hint = document.querySelector("[data-dash-hint]");
  setField("[data-dash-customizing]", on ? "1" : "");
  if (button) {
    button.textContent = on ? button.dataset.textDone : button.dataset.textCustomize;
    button.setAttribute("aria-pressed", on ? "true" : "false");
  }
  if (hint) hint.hidden = !on;
  refresh();
}

document.addEventListener("click", (e) => {
  const toggle = e.target.closest("[data-dash-customize]");
  if (toggle) {
    setCustomizing(!customizing());
    return;
  }
  const fold = e.target.closest("[data-dash-fold]");
  if (fold) {
    setField("[data-dash-all]", fold.dataset.dashFold);
    refresh();
  }
});

document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && page() && customizing()) setCustomizing(false);
});

// Drag and drop while customising: a tile dropped on another goes before it.
let dragged = "";
document.addEventListener("dragstart", (e) => {
  const tile = e.target.closest && e.target.closest(".is-customizing [data-tile]");
  if (!tile) return;
  dragged = tile.dataset.tile;
  e.dataTransfer.effectAllowed = "move";
  e.dataTransfer.setData("text/plain", dragged);
});
document.addEventListener("dragover", (e) => {
  if (dragged && e.target.closest && e.target.closest(".is-customizing [data-tile]")) e.preventDefault();
});
document.addEventListener("drop", (e) => {
  const target = e.target.closest && e.target.closest(".is-customizing [data-tile]");
  if (!dragged || !target) return;
  e.preventDefault();
  const before = target.dataset.tile;
  const key = dragged;
  dragged = "";
  if (before === key || !window.htmx) return;
  window.htmx.ajax("POST", "/_app/dashboard/arrange", {
    target: "#dash-tiles", swap: "outerHTML", values: {key, op: "before", before},
  });
});
document.addEventListener("dragend", () => { dragged = ""; });

// This window changed the arrangement: tell the others (the storage event reaches them).
window.addEventListener("corvo-dash-prefs", () => {
  try { localStorage.setItem(CHANGED_KEY, String(Date.now())); } catch (_) { /* storage off */ }
});
window.addEventListener("storage", (e) => {
  if (e.key === CHANGED_KEY && page()) refresh();
});

setInterval(checkDay, DAY_CHECK_MS);
window.addEventListener("focus", checkDay);
document.addEventListener("visibilitychange", checkDay);
document.addEventListener("htmx:afterSettle", () => {
  if (page()) setField("[data-dash-day]", localDay());
});
checkDay();
