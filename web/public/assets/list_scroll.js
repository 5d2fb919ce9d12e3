// A list page's scroll position kept for the window (session storage), written at most once
// per frame and restored when the user comes back (Back, or htmx restoring the history):
//
//   import {keepScroll} from './list_scroll.js';
//   keepScroll(() => document.querySelector("[data-stock-page]"), "corvo.view.stock.scroll");
export function keepScroll(onPage, key) {
  let pending = false;
  window.addEventListener("scroll", () => {
    if (!onPage() || pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      try { sessionStorage.setItem(key, String(Math.round(window.scrollY))); } catch (_) {}
    });
  }, { passive: true });

  const restore = () => {
    if (!onPage()) return;
    try {
      const y = Number(sessionStorage.getItem(key) || 0);
      if (y > 0) requestAnimationFrame(() => window.scrollTo(0, y));
    } catch (_) {}
  };
  window.addEventListener("pageshow", () => {
    const nav = performance.getEntriesByType && performance.getEntriesByType("navigation")[0];
    if (nav && nav.type === "back_forward") restore();
  });
  document.addEventListener("htmx:historyRestore", restore);
}
