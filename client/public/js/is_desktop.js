// Whether this page runs in the desktop shell. The shell puts its bridge object
// on every page before the page's scripts run, so testing once at load is enough;
// only its presence counts.
export const isDesktop = "__FERN_BRIDGE__" in window;
