// Applies the stored theme before the first paint, so a dark choice never flashes light.
(function () {
  try {
    var t = window.localStorage.getItem("brevane-theme");
    if (t === "light" || t === "dark") document.documentElement.setAttribute("data-theme", t);
  } catch (e) {
    // Storage can be blocked; the system preference applies then.
  }
})();
