// Starts one bank link and waits for its result: on the desktop in the second
// window "plaid-link", in a browser in a popup. The main page stays as it is
// while the user deals with the bank.
import { ApplicationController, navigate } from "/js/mvc/controllers/application_controller.js";
import { errorBox, link, linkWaiting } from "/js/mvc/views/banks/link.js";
import { runOnce } from "/js/one_at_a_time.js";
import { storePlaidConnection } from "/js/plaid_store.js";
import { authStoreDesktop } from "/js/auth_store_desktop.js";
import { isTokenValid } from "/js/jwt_claims.js";
import { createClient } from "/js/proxy_client.js";
import { errorText } from "/js/error_text.js";
import { isDesktop } from "/js/is_desktop.js";
import { report } from "/js/report.js";

export const LINK_FLOW_KEY = "plaid_link_flow";
const POPUP_FEATURES = "noopener,width=500,height=700,left=200,top=100";

// One subscriber per road, so a link window or popup that the user closed
// without a result cannot leave a second listener behind: the next result is
// handled (and stored) once.
let desktopUnlisten = null;
let webChannel = null;

/** 16 random bytes as 32 lower-case hex characters. */
export function newLinkFlow() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The link window may not read the token file: it gets the access token in
// its address (inside the program, on no command line), renewed first when it
// has run out. The refresh token stays here.
async function accessTokenForLinkWindow() {
  const token = authStoreDesktop.getItem("qvx_token");
  if (isTokenValid(token)) return token;
  const renewed = await createClient().auth.refresh();
  return renewed?.token || token || "";
}

function showError(prefix, message) {
  const status = document.getElementById("plaid-status");
  if (status) status.innerHTML = errorBox(prefix, message);
  return !!status;
}

export class BanksController extends ApplicationController {
  // Opening a link is a paid call at the service: it starts at once only on the
  // user's own click of a link to this screen. Reached any other way (an address
  // returned to after sign-in, Back or Forward, the deep-link receiver after a
  // failed store) the screen waits for a press of its "Link" button.
  async link() {
    if (this.byClick) {
      if (this.render(link())) await this._start();
      return;
    }
    if (!this.render(linkWaiting())) return;
    const button = document.getElementById("plaid-link-btn");
    button?.addEventListener("click", () => runOnce(button, async () => {
      button.remove();
      await this._start();
    }));
  }

  async _start() {
    const text = document.getElementById("plaid-status-text");
    if (text) text.textContent = "Opening bank connection…";
    if (isDesktop) await this._linkDesktop();
    else this._linkWeb();
  }

  async _linkDesktop() {
    const text = document.getElementById("plaid-status-text");
    if (text) text.textContent = "Opening bank connection…";

    let bindings;
    let unlisten = null;
    try {
      bindings = await import("/js/vendor/shell-bindings.js");
      const flow = newLinkFlow();
      const accessToken = await accessTokenForLinkWindow();
      let done = false;
      unlisten = await bindings.listen("plaid-link-result", (event) => {
        if (done) return;
        done = true;
        if (desktopUnlisten === unlisten) desktopUnlisten = null;
        Promise.resolve(unlisten?.()).catch(() => {});
        this._handleResult(event?.payload);
      });

      const win = new bindings.WebviewWindow("plaid-link", {
        url: `/plaid_link_window.html#flow=${flow}` + (accessToken ? `&access_token=${encodeURIComponent(accessToken)}` : ""),
        title: "Connect a Bank",
        width: 500,
        height: 700,
      });
      win.once("created", () => {
        localStorage.setItem(LINK_FLOW_KEY, flow);
        // The window of an earlier start is gone (the label was free), so its
        // listener can never hear a result of its own.
        const earlier = desktopUnlisten;
        desktopUnlisten = unlisten;
        if (earlier && earlier !== unlisten) Promise.resolve(earlier()).catch(() => {});
      });
      win.once("error", (event) => {
        done = true;
        Promise.resolve(unlisten()).catch(() => {});
        showError("Could not open bank connection window: ", errorText(event?.payload));
      });
    } catch (err) {
      if (unlisten) Promise.resolve(unlisten()).catch(() => {});
      report("banks", "could not open bank connection window", err);
      showError("Could not open bank connection window: ", errorText(err));
    }
  }

  _linkWeb() {
    window.open("/banks-link.html", "plaid-link", POPUP_FEATURES);
    // A popup closed without a result left its channel open; only the newest listens.
    webChannel?.close();
    const channel = new BroadcastChannel("plaid-link");
    webChannel = channel;
    channel.onmessage = (event) => {
      channel.close();
      if (webChannel === channel) webChannel = null;
      this._handleResult(event.data);
    };
  }

  async _handleResult(result) {
    switch (result?.type) {
      case "plaid-link-exit":
        if (window.location.pathname === "/banks/link") navigate("/accounts");
        return;
      case "plaid-link-billing":
        navigate("/billing");
        return;
      case "plaid-link-success": {
        const text = document.getElementById("plaid-status-text");
        if (text) text.textContent = "Saving data…";
        try {
          await storePlaidConnection({
            external_id: result.external_id,
            institution_name: result.institution_name,
            accounts: result.accounts,
          });
        } catch (err) {
          report("banks", "saving the bank link failed", err);
          showError("Error saving data: ", errorText(err));
          return;
        }
        navigate("/accounts");
        return;
      }
      default:
    }
  }
}
