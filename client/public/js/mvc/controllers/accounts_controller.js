// The Connected Accounts screen and disconnecting a bank item.
import { runOnce } from "/js/one_at_a_time.js";
import { ApplicationController, attemptSave } from "/js/mvc/controllers/application_controller.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { index } from "/js/mvc/views/accounts/index.js";

const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The question asked before a bank item and everything under it is deleted. */
export function disconnectMessage(institution, accountCount, transactionCount) {
  return [
    `Disconnect ${institution}?`,
    "",
    `This will permanently delete ${plural(accountCount, "account")} and ${plural(transactionCount, "transaction")}.`,
    "",
    "This cannot be undone.",
  ].join("\n");
}

export function groupByItem(accounts) {
  const map = new Map();
  for (const account of accounts) {
    if (!map.has(account.plaid_item_id)) map.set(account.plaid_item_id, []);
    map.get(account.plaid_item_id).push(account);
  }
  return map;
}

export class AccountsController extends ApplicationController {
  async index() {
    const [items, accounts] = await Promise.all([PlaidItem.all(), Account.all()]);
    const accountsByItem = groupByItem(accounts);
    this.render(index(items, accountsByItem));
    if (this.isStale) return;
    for (const button of this.mainContent.querySelectorAll("[data-disconnect-item]")) {
      button.addEventListener("click", () => runOnce(button, () => this.#disconnect(button, accountsByItem)));
    }
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/accounts", { replace: true });
  }

  async #disconnect(button, accountsByItem) {
    const itemId = parseInt(button.getAttribute("data-item-id"), 10);
    const institution = button.getAttribute("data-institution") ?? "";
    const accounts = accountsByItem.get(itemId) ?? [];
    await attemptSave(button.closest(".card") ?? button, "accounts", async () => {
      const counts = await Promise.all(accounts.map((a) => Transaction.forAccount(a.id)));
      const transactionCount = counts.reduce((n, rows) => n + rows.length, 0);
      if (!(await confirmDialog(disconnectMessage(institution, accounts.length, transactionCount)))) return;
      await PlaidItem.disconnect(itemId, accounts.map((a) => a.id));
      this.navigate("/accounts");
    }, { verb: "Disconnect", position: "beforeend", margin: "m-4" });
  }
}
