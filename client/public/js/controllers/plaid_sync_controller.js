// The bank-sync buttons: "Sync" pulls what changed since each item's cursor,
// "Sync from Date" backfills from a chosen date. Both ask for consent to the
// quoted cost first and end with a fresh load of the accounts screen.
import { Controller } from "@hotwired/stimulus";
import { syncFromDateModal } from "/js/mvc/views/accounts/sync_from_date_modal.js";
import { capabilityLabel, confirmCapability, shownCents } from "/js/capability_confirm.js";
import {
  backfillBankItems, bankItemsToCall, isInsufficientBalance, leavesForSignIn, SYNC_PAGE_CAPABILITIES, syncBankItems,
  todayUtc,
} from "/js/plaid_sync.js";
import { createClient } from "/js/proxy_client.js";
import { closeModalHost, fillModalHost } from "/js/mvc/controllers/application_controller.js";
import { errorText } from "/js/error_text.js";
import { leavePage, runOnce } from "/js/one_at_a_time.js";
import { report } from "/js/report.js";

export const STOPPED_TEXT = "Stopped: the transactions fetched so far are saved; the rest were not fetched.";

const serviceClient = () => createClient({ baseUrl: localStorage.getItem("qvx_base_url") || "" });

const bankName = (bank) => bank.institution_name || "Unnamed bank";
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

// A run pays for the calls of one page for every bank it calls; that is what the
// first question prices, and all that is fetched on it. How many pages follow is
// known only as they come, so before any further page the run asks again with the
// price of exactly what it will fetch next (`askForMore`).
async function confirmPages(client, items, capabilities) {
  const banks = await bankItemsToCall(items);
  const [first, ...others] = capabilities;
  const calls = capabilities.map(capabilityLabel).join(" + ");
  return confirmCapability(client, first, {
    with: others,
    times: banks.length,
    detail: (page) => [
      `${banks.length} linked bank${banks.length === 1 ? "" : "s"}, each: ${calls}, ${shownCents(page.total_charged_cents)} a page`,
      ...banks.map(bankName),
    ],
    note: `The total is one page for ${banks.length === 1 ? "the bank" : "each bank"}. ` +
      "If more pages follow, you are asked again, with their price, before they are fetched.",
  });
}

// The question before further pages: `asked` is [{ item, pages }], the pages
// that will be fetched for each bank if the user agrees, and no more.
// Reports a failed bank call; true when it has sent the page on already: to
// the sign-in page (the client did that) or, for lack of credit, to Billing.
function leftAfterFailure(err, what) {
  report("plaid_sync", what, err);
  if (leavesForSignIn(err)) return true;
  if (!isInsufficientBalance(err)) return false;
  leavePage("/billing");
  return true;
}

function askForMore(client, capabilities) {
  const [first, ...others] = capabilities;
  return (asked) => {
    const pages = asked.reduce((n, a) => n + a.pages, 0);
    return confirmCapability(client, first, {
      with: others,
      times: pages,
      detail: (page) => [
        `More transactions follow: ${plural(pages, "more page")}, ${shownCents(page.total_charged_cents)} a page`,
        ...asked.map((a) => `${bankName(a.item)}: ${plural(a.pages, "page")}`),
      ],
      note: "Cancel keeps what has been fetched so far.",
    });
  };
}

export default class extends Controller {
  static values = { items: Array };

  // Actions

  // Each runs once per press: a second click while it runs does nothing.
  sync() {
    const button = this.element.querySelector("button, input[type=submit]") ?? this.element;
    return runOnce(button, () => this.#sync(button));
  }

  openSyncFromDate() {
    if (!fillModalHost(syncFromDateModal())) return;
    document.getElementById("sync-from-date-submit")?.addEventListener("click", () => this.syncFromDate());
  }

  syncFromDate() {
    const submit = document.getElementById("sync-from-date-submit");
    return runOnce(submit, () => this.#syncFromDate(submit));
  }

  // Internal

  async #sync(button) {
    const label = button.textContent;
    try {
      const client = serviceClient();
      if (!(await confirmPages(client, this.itemsValue, SYNC_PAGE_CAPABILITIES))) return;
      button.disabled = true;
      button.textContent = "Syncing…";
      // Stopped before further pages or done: either way what came in is shown afresh.
      await syncBankItems(client, this.itemsValue, {
        onMorePages: () => { button.textContent = "Syncing (more pages)…"; },
        confirmMore: askForMore(client, SYNC_PAGE_CAPABILITIES),
      });
      leavePage("/accounts");
    } catch (err) {
      if (leftAfterFailure(err, "")) return;
      alert(`Sync failed: ${errorText(err)}`);
      button.disabled = false;
      button.textContent = label;
    }
  }

  async #syncFromDate(submit) {
    const input = document.getElementById("sync-from-date-input");
    const status = document.getElementById("sync-from-date-status");
    const startDate = input?.value ?? "";
    if (!startDate) return;
    const showStatus = (text) => {
      if (!status) return;
      status.textContent = text;
      status.classList.remove("hidden");
    };
    try {
      const client = serviceClient();
      if (!(await confirmPages(client, this.itemsValue, ["get_transactions"]))) return;
      if (submit) submit.disabled = true;
      showStatus("Fetching…");
      const done = await backfillBankItems(client, this.itemsValue, startDate, todayUtc(), {
        onPage: (offset, total) => showStatus(`Fetching… (${offset} of ${total})`),
        confirmMore: askForMore(client, ["get_transactions"]),
      });
      if (!done) {
        // As an interrupted backfill ends: what was fetched stays, the modal stays open.
        showStatus(STOPPED_TEXT);
        if (submit) submit.disabled = false;
        return;
      }
      closeModalHost();
      leavePage("/accounts");
    } catch (err) {
      if (leftAfterFailure(err, "syncFromDate")) return;
      showStatus(`Error: ${errorText(err)}`);
      if (submit) submit.disabled = false;
    }
  }
}
