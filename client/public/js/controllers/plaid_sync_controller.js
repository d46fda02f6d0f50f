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

const serviceClient = () => createClient({ baseUrl: localStorage.getItem("qvx_base_url") || "" });

// A run pays for the calls of one page for every bank it calls, and how many pages
// follow is known only as they come: say the price of a page, name each bank, and
// that more pages cost the same again. The banks are the ones the run will call.
async function confirmPages(client, items, capabilities) {
  const banks = await bankItemsToCall(items);
  const [first, ...others] = capabilities;
  const calls = capabilities.map(capabilityLabel).join(" + ");
  return confirmCapability(client, first, {
    with: others,
    times: banks.length,
    detail: (page) => [
      `${banks.length} linked bank${banks.length === 1 ? "" : "s"}, each: ${calls}, ${shownCents(page.total_charged_cents)} a page`,
      ...banks.map((bank) => bank.institution_name || "Unnamed bank"),
    ],
    note: `The total is one page for ${banks.length === 1 ? "the bank" : "each bank"}. ` +
      "Each further page of transactions costs the same again.",
  });
}

export default class extends Controller {
  static values = { items: Array };

  // Actions

  async sync() {
    const button = this.element.querySelector("button, input[type=submit]") ?? this.element;
    const label = button.textContent;
    try {
      const client = serviceClient();
      if (!(await confirmPages(client, this.itemsValue, SYNC_PAGE_CAPABILITIES))) return;
      button.disabled = true;
      button.textContent = "Syncing…";
      await syncBankItems(client, this.itemsValue, {
        onMorePages: () => { button.textContent = "Syncing (more pages)…"; },
      });
      window.location.assign("/accounts");
    } catch (err) {
      console.error("[plaid_sync]", errorText(err));
      if (leavesForSignIn(err)) return;
      if (isInsufficientBalance(err)) {
        window.location.assign("/billing");
        return;
      }
      alert(`Sync failed: ${errorText(err)}`);
      button.disabled = false;
      button.textContent = label;
    }
  }

  openSyncFromDate() {
    if (!fillModalHost(syncFromDateModal())) return;
    document.getElementById("sync-from-date-submit")?.addEventListener("click", () => this.syncFromDate());
  }

  async syncFromDate() {
    const input = document.getElementById("sync-from-date-input");
    const submit = document.getElementById("sync-from-date-submit");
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
      await backfillBankItems(client, this.itemsValue, startDate, todayUtc(), {
        onPage: (offset, total) => showStatus(`Fetching… (${offset} of ${total})`),
      });
      closeModalHost();
      window.location.assign("/accounts");
    } catch (err) {
      console.error("[plaid_sync] syncFromDate", errorText(err));
      if (leavesForSignIn(err)) return;
      if (isInsufficientBalance(err)) {
        window.location.assign("/billing");
        return;
      }
      showStatus(`Error: ${errorText(err)}`);
      if (submit) submit.disabled = false;
    }
  }
}
