// Small browser-side helpers of the interface. Pages are rendered by the program; this
// module only does what needs the browser: history, appearance after partial navigation,
// and, inside the desktop shell, handing links and printing to the shell.

const root = document.documentElement;
const inDesktop = root.dataset.host === "desktop";

// The desktop shell's command bridge: window.__corvantaInvoke(command, args) → Promise.
function shell() {
  const invoke = window.__corvantaInvoke;
  return typeof invoke === "function" ? { invoke } : null;
}

// A guard replaced the address: show the final one without a new history entry.
function applyReplacedUrl() {
  const frame = document.getElementById("frame");
  const to = frame && frame.dataset.replaceUrl;
  if (to && to.startsWith("/") && !to.startsWith("//")) {
    history.replaceState(history.state, "", to);
  }
}

// The same rules as the pre-paint script, for pages reached by partial navigation.
const GROUNDS = {
  standard: ["hsl(36 33% 97%)", "#F7F5F0", "hsl(20 20% 8%)", "#181310"],
  modern: ["hsl(40 28% 98%)", "#FBFAF8", "hsl(30 6% 10%)", "#1B1A18"],
  glass: ["hsl(240 14% 96%)", "#F3F3F6", "hsl(240 5% 11%)", "#1B1B1D"],
};
const LISTS = {
  text: ["standard", "large", "larger"],
  density: ["normal", "compact", "roomy"],
  accent: ["auto", "gold", "blue", "green", "copper"],
};
function applyAppearance() {
  try {
    const get = (n) => root.getAttribute("data-corvo-" + n) || "";
    const outsider = /^\/(public|s|m)\//.test(location.pathname);
    const theme = get("theme");
    const dark = !outsider && (theme === "dark" ||
      (theme !== "light" && matchMedia("(prefers-color-scheme: dark)").matches));
    let design = outsider ? "standard" : get("design");
    if (!GROUNDS[design]) design = "standard";
    root.classList.toggle("dark", dark);
    root.classList.toggle("outsider", outsider);
    if (design !== "standard") root.setAttribute("data-design", design);
    else root.removeAttribute("data-design");
    for (const [k, list] of Object.entries(LISTS)) {
      const v = get(k);
      if (!outsider && list.indexOf(v) > 0 && (k !== "accent" || design !== "standard")) {
        root.setAttribute("data-" + k, v);
      } else {
        root.removeAttribute("data-" + k);
      }
    }
    const g = GROUNDS[design];
    root.style.backgroundColor = dark ? g[2] : g[0];
    const meta = document.querySelector("meta[name=theme-color]");
    if (meta) meta.setAttribute("content", dark ? g[3] : g[1]);
  } catch (e) {
    console.warn("appearance failed:", e);
  }
}

// "Back" buttons.
document.addEventListener("click", (event) => {
  const back = event.target.closest && event.target.closest("[data-action=back]");
  if (back) {
    event.preventDefault();
    history.back();
  }
});

// Links leaving the application open with the system's handlers (desktop shell only).
if (inDesktop) {
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey) return;
    const anchor = event.target.closest && event.target.closest("a[href]");
    if (!anchor) return;
    const href = anchor.getAttribute("href") || "";
    if (!/^(https?:|webcal:|mailto:|tel:)/i.test(href)) return;
    event.preventDefault();
    setTimeout(async () => {
      if (event.__ksHandledInApp) return;
      const bridge = shell();
      try {
        if (!bridge) throw new Error("no shell");
        await bridge.invoke("plugin:opener|open_url", { url: anchor.href });
      } catch (e) {
        window.open(anchor.href, "_blank", "noopener");
      }
    }, 0);
  }, true);

  // Printing goes through the shell.
  const bridge = shell();
  if (bridge) {
    window.print = () => {
      bridge.invoke("print_page", {}).catch((e) => console.warn("print_page failed", e));
    };
  }
}

document.addEventListener("htmx:afterSettle", () => {
  applyReplacedUrl();
  applyAppearance();
});
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyAppearance);

// The light/dark toggle sets the explicit opposite of what is shown, revealed as a circle
// growing from the pressed control. The device keeps the choice for the next start and
// other windows follow it at once.
const THEMES = ["system", "light", "dark"];
let revealing = false;
function showTheme(theme) {
  root.setAttribute("data-corvo-theme", theme);
  applyAppearance();
}
document.addEventListener("click", (event) => {
  const button = event.target.closest && event.target.closest("[data-theme-toggle]");
  if (!button) return;
  event.preventDefault();
  if (revealing) return;
  const next = root.classList.contains("dark") ? "light" : "dark";
  const box = button.getBoundingClientRect();
  const x = box.width ? box.left + box.width / 2 : innerWidth / 2;
  const y = box.height ? box.top + box.height / 2 : innerHeight / 2;
  const menu = button.closest("[popover]");
  if (menu && menu.matches(":popover-open")) menu.hidePopover();
  const motion = typeof document.startViewTransition === "function" &&
    document.visibilityState === "visible" &&
    !matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (motion) {
    revealing = true;
    root.classList.add("ks-wave");
    const transition = document.startViewTransition(() => showTheme(next));
    transition.ready.then(() => {
      const radius = Math.hypot(Math.max(x, innerWidth - x), Math.max(y, innerHeight - y));
      root.animate(
        { clipPath: [`circle(0px at ${x}px ${y}px)`, `circle(${radius}px at ${x}px ${y}px)`] },
        { duration: 760, easing: "cubic-bezier(0.33, 1, 0.68, 1)",
          pseudoElement: "::view-transition-new(root)" });
    }).catch(() => {});
    transition.finished.finally(() => {
      root.classList.remove("ks-wave");
      revealing = false;
    });
  } else {
    showTheme(next);
  }
  try { localStorage.setItem("corvo-theme", next); } catch (e) { /* storage refused */ }
  // The small confirmation sound, when this device has sounds on.
  if (window.corvoToasts && window.corvoToasts.tick) window.corvoToasts.tick();
  // Through htmx, so that a failure to store shows as the usual toast.
  if (window.htmx) {
    window.htmx.ajax("POST", "/_app/appearance/theme", { values: { theme: next }, swap: "none" });
  }
});
window.addEventListener("storage", (e) => {
  if (e.key === "corvo-theme" && THEMES.includes(e.newValue)) showTheme(e.newValue);
});
applyReplacedUrl();

// Sign-in re-checks: when the window gets focus, becomes visible again or comes back
// online, the program re-checks the session (it decides whether enough time passed);
// a changed sign-in state answers with HX-Refresh and the page reloads.
if (!/^\/(public|s|m)\//.test(location.pathname)) {
  let hiddenSince = document.visibilityState === "hidden" ? Date.now() : 0;
  const recheck = (event, hiddenMs) => {
    const body = new URLSearchParams({ event, hiddenMs: String(hiddenMs || 0) }).toString();
    fetch("/_app/auth/recheck", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", "HX-Request": "true" },
      body,
    }).then((r) => {
      if (r.headers.get("HX-Refresh") === "true") location.reload();
    }).catch((e) => console.warn("session re-check failed:", e));
  };
  window.addEventListener("focus", () => recheck("focus"));
  window.addEventListener("online", () => recheck("online"));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
      hiddenSince = Date.now();
    } else if (hiddenSince) {
      const hidden = Date.now() - hiddenSince;
      hiddenSince = 0;
      recheck("visible", hidden);
    }
  });
}
