// Stand-in of the bank-link provider's hosted Link script, served from the
// built-in files so nothing loads from a remote host. It offers the
// development service's demo institutions in a small in-page dialog and
// answers the page's callbacks as the hosted Link does: a public token and
// metadata on success, an exit (with or without an error) otherwise.
//
// The "OAuth" institution sends the tab to the bank and back: it announces
// OPEN_OAUTH, then reloads the page's own address with an oauth_state_id, and
// the resumed Link (created with receivedRedirectUri) finishes the link.
(function () {
  "use strict";

  var INSTITUTIONS = [
    { institution_id: "ins_fern_demo", name: "Fern Demo Bank", oauth: false },
    { institution_id: "ins_fern_demo_oauth", name: "Fern Demo OAuth Bank", oauth: true },
  ];
  var OAUTH_KEY = "fern_link_standin_oauth";
  var MONO = "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";
  var REDIRECT_DELAY_MS = 1500;

  function randomHex(bytes) {
    var a = new Uint8Array(bytes);
    crypto.getRandomValues(a);
    return Array.prototype.map.call(a, function (b) { return (b < 16 ? "0" : "") + b.toString(16); }).join("");
  }

  function el(tag, style, text) {
    var node = document.createElement(tag);
    Object.assign(node.style, style || {});
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function button(label, onClick, primary) {
    var b = el("button", {
      display: "block",
      width: "100%",
      marginTop: "8px",
      padding: "10px",
      border: "2px solid #000",
      background: primary ? "#facc15" : "#fff",
      color: "#000",
      fontFamily: MONO,
      fontSize: "13px",
      fontWeight: "900",
      textTransform: "uppercase",
      cursor: "pointer",
      textAlign: "left",
    }, label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function later(fn) {
    setTimeout(fn, 0);
  }

  function create(config) {
    config = config || {};
    var overlay = null;
    var finished = false;
    var sessionId = "link-session-" + randomHex(8);

    function close() {
      if (overlay) overlay.remove();
      overlay = null;
    }

    function finish(fn) {
      if (finished) return;
      finished = true;
      close();
      later(fn);
    }

    function exit(err, status) {
      finish(function () {
        if (typeof config.onExit === "function") {
          config.onExit(err || null, { status: status || null, link_session_id: sessionId, institution: null });
        }
      });
    }

    function succeed(institution) {
      var publicToken = "public-dev-" + randomHex(12);
      finish(function () {
        if (typeof config.onSuccess === "function") {
          config.onSuccess(publicToken, {
            institution: { name: institution.name, institution_id: institution.institution_id },
            accounts: [],
            link_session_id: sessionId,
            public_token: publicToken,
          });
        }
      });
    }

    function event(name, metadata) {
      if (typeof config.onEvent === "function") {
        try {
          config.onEvent(name, Object.assign({ link_session_id: sessionId, timestamp: new Date().toISOString() }, metadata || {}));
        } catch (e) {
          // the page's handler is its own business
        }
      }
    }

    function dialog(title, children) {
      close();
      overlay = el("div", {
        position: "fixed",
        inset: "0",
        zIndex: "10000",
        background: "rgba(0, 0, 0, 0.5)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      });
      overlay.setAttribute("data-link-standin", "");
      var box = el("div", {
        background: "#fff",
        width: "100%",
        maxWidth: "360px",
        margin: "1rem",
        border: "3px solid #000",
        fontFamily: MONO,
        color: "#000",
      });
      box.setAttribute("role", "dialog");
      box.setAttribute("aria-label", title);
      var strip = el("div", {
        background: "#000",
        color: "#facc15",
        padding: "12px 16px",
        display: "flex",
        justifyContent: "space-between",
        alignItems: "center",
        fontSize: "11px",
        fontWeight: "900",
        textTransform: "uppercase",
        letterSpacing: "0.1em",
      });
      strip.append(el("span", {}, title));
      var x = el("button", {
        border: "0",
        background: "transparent",
        color: "#fff",
        fontSize: "16px",
        fontWeight: "900",
        cursor: "pointer",
      }, "\u2715");
      x.type = "button";
      x.setAttribute("aria-label", "Exit");
      x.setAttribute("data-link-exit", "");
      x.addEventListener("click", function () {
        event("EXIT");
        exit(null, "choose_institution");
      });
      strip.append(x);
      var body = el("div", { padding: "16px" });
      children.forEach(function (c) { body.append(c); });
      box.append(strip, body);
      overlay.append(box);
      document.body.append(overlay);
    }

    function pick(institution) {
      event("SELECT_INSTITUTION", { institution_id: institution.institution_id, institution_name: institution.name });
      if (!institution.oauth) {
        dialog("Connect", [
          el("p", { fontSize: "13px", margin: "0 0 8px" }, "Log in to " + institution.name + " with the demo credentials."),
          button("Connect " + institution.name, function () {
            event("HANDOFF");
            succeed(institution);
          }, true),
        ]);
        return;
      }
      // The bank's login happens on its own site; remember what the resumed
      // Link needs. The hosted Link keeps this on its own origin: here it
      // shares the page's storage, so it keeps no token, the state alone.
      var state = "oauth-state-" + randomHex(8);
      try {
        sessionStorage.setItem(OAUTH_KEY, JSON.stringify({ institution: institution, state: state }));
      } catch (e) {
        // without session storage the resumed Link starts over
      }
      dialog("Redirecting", [el("p", { fontSize: "13px", margin: "0" }, "Taking you to " + institution.name + "…")]);
      event("OPEN_OAUTH", { institution_id: institution.institution_id });
      setTimeout(function () {
        if (finished) return;
        window.location.assign(window.location.origin + window.location.pathname + "?oauth_state_id=" + encodeURIComponent(state));
      }, REDIRECT_DELAY_MS);
    }

    function resumed() {
      var uri = config.receivedRedirectUri;
      if (!uri) return null;
      var stateId;
      try {
        stateId = new URL(uri, window.location.href).searchParams.get("oauth_state_id");
      } catch (e) {
        return null;
      }
      if (!stateId) return null;
      try {
        var saved = JSON.parse(sessionStorage.getItem(OAUTH_KEY) || "null");
        if (saved && saved.state === stateId) return saved.institution;
      } catch (e) {
        // fall through: the bank came back to a tab that did not start this link
      }
      return null;
    }

    function open() {
      if (finished) return;
      if (typeof config.token !== "string" || config.token.indexOf("link-") !== 0) {
        exit({
          error_type: "INVALID_INPUT",
          error_code: "INVALID_LINK_TOKEN",
          error_message: "link token is missing or malformed",
          display_message: null,
        }, "requires_credentials");
        return;
      }
      event("OPEN");
      var back = resumed();
      if (back) {
        try { sessionStorage.removeItem(OAUTH_KEY); } catch (e) { /* nothing kept */ }
        dialog("Connect", [
          el("p", { fontSize: "13px", margin: "0 0 8px" }, "Back from " + back.name + "."),
          button("Continue", function () { succeed(back); }, true),
        ]);
        return;
      }
      if (config.receivedRedirectUri) {
        exit({
          error_type: "INVALID_INPUT",
          error_code: "INVALID_OAUTH_STATE_ID",
          error_message: "the OAuth state of this link is unknown",
          display_message: "This bank connection could not be resumed. Please start again.",
        }, "requires_oauth");
        return;
      }
      dialog("Select your bank", INSTITUTIONS.map(function (inst) {
        return button(inst.name, function () { pick(inst); }, false);
      }));
    }

    return {
      open: open,
      exit: function () {
        event("EXIT");
        exit(null, null);
      },
      destroy: function () {
        finished = true;
        close();
      },
    };
  }

  window.Plaid = { create: create, version: "fern-standin-1" };
})();
